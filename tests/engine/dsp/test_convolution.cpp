#include "dsp/bandlimit.h"
#include "dsp/convolution.h"

#include "engine/allocationguard.h"
#include "formats/configfile.h"
#include "formats/decodeJSON.h"
#include "formats/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using cf = std::complex<float>;
using cd = std::complex<double>;
using tervik::ConvMtxIn;
using tervik::ConvMtxOut;
constexpr double pi = std::numbers::pi;
tervik::ParallelPool& pool = tervik::ParallelPool::single;

// Spectrum at size N of a gain times a unit impulse at tap d, with the transform
// pair's gain 1 / (N * L) removed: the kernel that delays by d frames.
std::vector<cf> delayKernel(int N, int L, int d, double gain = 1.0)
{
    std::vector<cf> H(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k)
        H[k] = cf(std::polar(gain / (static_cast<double>(N) * L), -2 * pi * k * d / N));
    return H;
}

// Spectrum at size N of taps h (direct DFT in double), with 1 / (N * L).
std::vector<cf> tapsKernel(const std::vector<double>& h, int N, int L)
{
    std::vector<cf> H(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k)
    {
        cd sum = 0;
        for (std::size_t t = 0; t < h.size(); ++t)
            sum += h[t] * std::polar(1.0, -2 * pi * k * static_cast<double>(t) / N);
        H[k] = cf(sum / (static_cast<double>(N) * L));
    }
    return H;
}

std::vector<float> randomFrames(int frames, int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(frames) * channels);
    for (float& v : x)
        v = u(rng);
    return x;
}

// Feeds `x` (frames x C, interleaved) to the input half in chunks of the given
// sizes, in turn, and after each chunk renders everything waiting; returns all
// rendered frames (U per input frame, outChannels floats each).
std::vector<float> streamThrough(ConvMtxIn& in, ConvMtxOut& out, const std::vector<float>& x,
                                 const std::vector<int>& chunks)
{
    const int C = in.channels, frames = static_cast<int>(x.size()) / std::max(C, 1);
    std::vector<float> y, buf;
    for (int done = 0, i = 0; done < frames; ++i)
    {
        const int a = std::min(chunks[i % chunks.size()], frames - done);
        in.proc(x.data() + static_cast<std::size_t>(done) * C, a, pool);
        done += a;
        const int F = out.getNframes();
        buf.assign(static_cast<std::size_t>(F) * out.oversample * out.outChannels, -99.0f);
        EXPECT_EQ(out.proc(buf.data(), F, pool), F);
        y.insert(y.end(), buf.begin(), buf.end());
    }
    return y;
}
} // namespace

TEST(Convolution, LanePadding)
{
    const int table[][2] = {{0, 0}, {1, 1}, {2, 4},  {3, 4},   {4, 4},
                            {5, 8}, {8, 8}, {9, 16}, {84, 88}, {88, 88}};
    for (const auto& row : table)
        EXPECT_EQ(tervik::padLanes(row[0]), row[1]) << row[0];
}

// The live input's sizes: 199 taps at 40202 Hz give T = 476 at 96000 Hz; the
// 1045-frame live block gives L = 1536 and n = 1061 frames per row.
TEST(Convolution, InputHalfSizes)
{
    tervik::Metadata md(84);
    const float k = static_cast<float>(40202.0 * 2 * pi / 346.12921142578125);
    tervik::MetaFilterIn filter(96000.0f, 1045, 5, md, 199, k);
    EXPECT_EQ(filter.T, 476);
    EXPECT_EQ(filter.channels, 84);
    EXPECT_EQ(filter.metadata, &md);
    const ConvMtxIn& conv = *filter.conv;
    EXPECT_EQ(conv.L, 1536);
    EXPECT_EQ(conv.n, 1061);
    EXPECT_EQ(conv.Cpad, 88);
    EXPECT_EQ(conv.rowWidth(), 769 * 88 + 8);
    EXPECT_EQ(conv.ring.getCapacity(), 5u);
    EXPECT_EQ(conv.ring.getAlignment(), 32u);

    // No usable filter set: the text the rebuild catches.
    for (auto [frames, kk] : {std::pair{0, k}, {199, 0.0f}, {199, -k}, {199, std::nanf("")}})
        EXPECT_THROW(tervik::MetaFilterIn::kernelLength(frames, kk, 96000.0f), const char*) << frames << kk;
    EXPECT_THROW(ConvMtxIn(3, 0, 10, 4), std::invalid_argument);
}

// The kernel length from the product configuration: the embedded filter sets (199
// taps at 40202 Hz) give T = 476 at 96000 Hz. Beamformers without a filter set, or
// whose set cannot be read, are passed over; with none left the input half is
// refused with "beamDims".
TEST(Convolution, KernelLengthFromConfiguration)
{
    tervik::Metadata md(84);
    const tervik::ConfigFile* embedded = tervik::getConfigFile();
    tervik::MetaFilterIn live(96000.0f, 1045, 5, md, *embedded);
    EXPECT_EQ(live.T, 476);
    EXPECT_EQ(live.config, embedded);
    tervik::MetaFilterIn file(48000.0f, 480, 5, md, *embedded);
    EXPECT_EQ(file.T, 238);

    // A 40202 Hz float filter set of 199 frames and 84 channels, or a broken one.
    const auto le = [](std::uint32_t v, int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += char((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string wav = "RIFF" + le(36 + 199 * 84 * 4, 4) + "WAVE";
    wav += "fmt " + le(16, 4) + le(3, 2) + le(84, 2) + le(40202, 4) + le(40202 * 84 * 4, 4) + le(84 * 4, 2) +
           le(32, 2);
    wav += "data" + le(199 * 84 * 4, 4) + std::string(199 * 84 * 4, '\0');
    tervik::ConfigFile fake;
    fake.loader = [&](std::string name) {
        return name == "good.wav" ? wav : name == "bad.wav" ? "RIFX" : "";
    };
    const auto beamformer = [](const char* file)
    {
        return std::string(R"({"name":"x","orientations":[{"name":"o","beams":)") +
               (file ? std::string(R"([{"filename":")") + file + R"(","channel":0}])" : "[]") + "}]}";
    };
    fake.root =
        JSON::decode(R"({"nchin":84,"beamformers":[)" + beamformer("missing.wav") + "," +
                     beamformer(nullptr) + "," + beamformer("bad.wav") + "," + beamformer("good.wav") + "]}");
    tervik::MetaFilterIn fromFake(96000.0f, 1045, 2, md, fake);
    EXPECT_EQ(fromFake.T, 476);

    fake.root = JSON::decode(R"({"nchin":84,"beamformers":[)" + beamformer("missing.wav") + "," +
                             beamformer(nullptr) + "]}");
    EXPECT_THROW(tervik::MetaFilterIn(96000.0f, 1045, 2, md, fake), const char*);
    fake.root = JSON::decode(std::string(R"({"nchin":84})"));
    EXPECT_THROW(tervik::MetaFilterIn(96000.0f, 1045, 2, md, fake), const char*);
}

// 0 frames write no row; 2.5 n frames write rows of n, n and n/2 frames, each
// block right-aligned in the first n frames of its transform (checked against a
// direct DFT in double), the padding lanes zero.
TEST(Convolution, InputRows)
{
    const int C = 3;
    ConvMtxIn in(C, 20, 13, 8); // L = 32, n = 20
    ASSERT_EQ(in.L, 32);
    ASSERT_EQ(in.n, 20);
    const std::vector<float> x = randomFrames(50, C, 5);
    in.proc(x.data(), 0, pool);
    EXPECT_EQ(in.ring.loadWriteCount(), 0);
    in.proc(x.data(), 50, pool);
    ASSERT_EQ(in.ring.loadWriteCount(), 3);

    tervik::CyclicalBufferReader<cf> reader(&in.ring, 0);
    std::vector<cf> rows(3 * static_cast<std::size_t>(in.rowWidth()));
    reader.extractRaw(3, rows.data());
    const int counts[3] = {20, 20, 10};
    for (int r = 0, first = 0; r < 3; first += counts[r], ++r)
    {
        const cf* row = rows.data() + static_cast<std::size_t>(r) * in.rowWidth();
        EXPECT_EQ(row[0], cf(static_cast<float>(counts[r]), 0.0f)) << r;
        const int a = counts[r];
        for (int k = 0; k <= in.L / 2; ++k)
            for (int c = 0; c < in.Cpad; ++c)
            {
                cd expect = 0;
                if (c < C)
                    for (int i = 0; i < a; ++i)
                        expect += static_cast<double>(x[(first + i) * C + c]) *
                                  std::polar(1.0, -2 * pi * k * (in.n - a + i) / in.L);
                const cf got = in.bin(row, k, c);
                EXPECT_LT(std::abs(cd(got) - expect), 2e-5) << "row " << r << " bin " << k << " lane " << c;
            }
    }

    // A null source is silence, still counted.
    in.proc(nullptr, 7, pool);
    reader.extractRaw(1, rows.data());
    EXPECT_EQ(rows[0], cf(7.0f, 0.0f));
    for (int e = 8; e < in.rowWidth(); ++e)
        EXPECT_EQ(rows[e], cf(0.0f));
}

// A diagonal unit kernel (1 / (N L) at every bin) reproduces the input frame for
// frame across block boundaries; a delay of T - 1 taps crosses them through the
// overlap-add. At U = 2 every input frame yields two output frames, the carried
// tail spans 2 (T - 1) of them, and the frames at the input's instants are the
// input itself, also for full-band input (bin L/2 of the longer transform).
TEST(Convolution, DiagonalUnitKernel)
{
    const int C = 5, T = 40, frames = 1500;
    const std::vector<int> chunks = {13, 57, 100, 1, 200, 56, 58};
    for (int U : {1, 2})
        for (int d : {0, T - 1})
        {
            auto in = std::make_shared<ConvMtxIn>(C, 50, T, 64);
            ConvMtxOut out;
            out.configure(in, C, true, U);
            const int N = 2 * T; // the kernel's own transform size differs from L
            for (int ch = 0; ch < C; ++ch)
                out.setKernel(ch, ch, N, delayKernel(N, in->L, d).data());
            EXPECT_FLOAT_EQ(out.bandwidth, 0.5f);

            const std::vector<float> x = randomFrames(frames, C, 17);
            const std::vector<float> y = streamThrough(*in, out, x, chunks);
            ASSERT_EQ(y.size(), static_cast<std::size_t>(U) * frames * C);
            double err = 0;
            for (int t = 0; t < frames; ++t)
                for (int c = 0; c < C; ++c)
                {
                    const double expect = t >= d ? x[(t - d) * C + c] : 0.0;
                    err = std::max(err, std::abs(y[(U * t) * C + c] - expect));
                }
            EXPECT_LT(err, 2e-6) << "U " << U << " delay " << d;
        }
}

// 84 capsules into 16 beams through random kernels, against a direct time-domain
// convolution in double precision, with blocks that divide neither the signal
// nor each other.
TEST(Convolution, MatrixAgainstDirectConvolution)
{
    const int C = 84, beams = 16, T = 64, frames = 1200;
    auto in = std::make_shared<ConvMtxIn>(C, 100, T, 32); // L = 192, n = 129
    ConvMtxOut out;
    out.configure(in, beams, false, 1);
    ASSERT_EQ(out.getCout(), 16);

    std::mt19937 rng(2024);
    std::normal_distribution<double> g;
    std::vector<double> h(static_cast<std::size_t>(beams) * C * T); // tap t of (b, c) at (b * C + c) * T + t
    for (double& v : h)
        v = g(rng);
    const int N = 2 * T;
    for (int c = 0; c < C; ++c)
        for (int b = 0; b < beams; ++b)
        {
            const std::vector<double> taps(h.begin() + (b * C + c) * T, h.begin() + (b * C + c + 1) * T);
            out.setKernel(c, b, N, tapsKernel(taps, N, in->L).data());
        }

    const std::vector<float> x = randomFrames(frames, C, 77);
    const std::vector<float> y = streamThrough(*in, out, x, {37, 129, 250, 3, 90});
    ASSERT_EQ(y.size(), static_cast<std::size_t>(frames) * beams);

    double worst = 0;
    for (int b = 0; b < beams; ++b)
    {
        double errSq = 0, refSq = 0;
        for (int t = 0; t < frames; ++t)
        {
            double ref = 0;
            for (int c = 0; c < C; ++c)
            {
                const double* hk = &h[(b * C + c) * T];
                for (int tau = 0; tau < T && tau <= t; ++tau)
                    ref += hk[tau] * x[(t - tau) * C + c];
            }
            errSq += (y[t * beams + b] - ref) * (y[t * beams + b] - ref);
            refSq += ref * ref;
        }
        const double rel = std::sqrt(errSq / refSq);
        EXPECT_LT(rel, 1e-5) << "beam " << b;
        worst = std::max(worst, rel);
    }
    std::printf("worst relative RMS error over the beams: %.3g\n", worst);
}

// A band limit (dsp/bandlimit.h) on the stored kernels: each kernel cut to its
// own Tk taps, delayed by half the room and convolved with the low-pass, against
// a direct time-domain convolution in double with exactly that kernel, through
// setKernel, setKernels and the diagonal form. The product stops at the band's
// last bin; the bins above it (-128 dB and less in the low-pass) are neither
// stored nor multiplied, and the output does not notice. configure() removes it.
TEST(Convolution, BandLimitedKernelsAgainstDirectConvolution)
{
    const double fs = 96000.0;
    const int C = 6, beams = 3, Tk = 40, room = 200, frames = 2400;
    const tervik::BandLimit band = tervik::bandLimitFor(fs, 1, 48000.0, false, room);
    ASSERT_TRUE(band);
    const int delay = room / 2, M = static_cast<int>(band.lowPass.size());
    for (int form = 0; form < 3; ++form) // setKernel, setKernels, diagonal
    {
        SCOPED_TRACE(form);
        const bool diagonal = form == 2;
        const int outputs = diagonal ? C : beams;
        auto in = std::make_shared<ConvMtxIn>(C, 300, Tk + room, 16);
        ConvMtxOut out;
        out.configure(in, outputs, diagonal, 1);
        out.setBandLimit(Tk, band.response(in->L, fs, delay));

        // Random kernels of Tk taps, handed over at a size N above Tk: the taps
        // past Tk (the next kernel's noise) are cut off.
        std::mt19937 rng(7 + form);
        std::normal_distribution<double> g;
        const int N = 2 * Tk;
        std::vector<double> h(static_cast<std::size_t>(outputs) * C * N);
        for (double& v : h)
            v = g(rng);
        std::vector<cf> all(static_cast<std::size_t>(N / 2 + 1) * C);
        for (int b = 0; b < outputs; ++b)
            for (int c = 0; c < C; ++c)
            {
                if (diagonal && c != b) continue;
                const std::vector<double> taps(h.begin() + (b * C + c) * N, h.begin() + (b * C + c + 1) * N);
                const std::vector<cf> H = tapsKernel(taps, N, in->L);
                if (form == 1)
                    for (int k = 0; k <= N / 2; ++k)
                        all[static_cast<std::size_t>(k) * C + c] = H[static_cast<std::size_t>(k)];
                else
                    out.setKernel(c, b, N, H.data());
                if (form == 1 && c == C - 1) out.setKernels(b, N, all.data());
            }
        EXPECT_EQ(out.getKmax(), band.topBin(in->L, fs));
        EXPECT_LT(out.getKmax(), in->L / 4 + 1);
        const std::vector<float> x = randomFrames(frames, C, 11);
        const std::vector<float> y = streamThrough(*in, out, x, {300, 41, 177});
        ASSERT_EQ(y.size(), static_cast<std::size_t>(frames) * outputs);

        // The effective kernel of (b, c): taps 0 .. Tk-1 of h convolved with the
        // low-pass centred on tap `delay`.
        std::vector<double> eff(static_cast<std::size_t>(Tk + room));
        for (int b = 0; b < outputs; ++b)
        {
            double errSq = 0, refSq = 0;
            std::vector<double> ref(static_cast<std::size_t>(frames), 0.0);
            for (int c = 0; c < C; ++c)
            {
                if (diagonal && c != b) continue;
                std::fill(eff.begin(), eff.end(), 0.0);
                for (int t = 0; t < Tk; ++t)
                    for (int m = 0; m < M; ++m)
                        eff[static_cast<std::size_t>(t + m - M / 2 + delay)] +=
                            h[static_cast<std::size_t>((b * C + c) * N + t)] *
                            band.lowPass[static_cast<std::size_t>(m)];
                for (int t = 0; t < frames; ++t)
                    for (int tau = 0; tau < Tk + room && tau <= t; ++tau)
                        ref[static_cast<std::size_t>(t)] +=
                            eff[static_cast<std::size_t>(tau)] * x[(t - tau) * C + c];
            }
            for (int t = 0; t < frames; ++t)
            {
                const double e =
                    y[static_cast<std::size_t>(t) * outputs + b] - ref[static_cast<std::size_t>(t)];
                errSq += e * e;
                refSq += ref[static_cast<std::size_t>(t)] * ref[static_cast<std::size_t>(t)];
            }
            EXPECT_LT(std::sqrt(errSq / refSq), 1e-5) << "output " << b;
        }
        out.configure(in, outputs, diagonal, 1);
        EXPECT_EQ(out.getKmax(), 0) << "no kernel, no band limit";
    }
}

// Which kernels are stored: one with nothing above bin 0 leaves the slot as it
// was; an all-zero one is stored as zeros and does not raise the bandwidth.
TEST(Convolution, KernelStorageRules)
{
    const int C = 2, T = 16;
    auto in = std::make_shared<ConvMtxIn>(C, 30, T, 16);
    ConvMtxOut out;
    out.configure(in, C, true, 1);
    const int N = 32, L = in->L;

    std::vector<cf> zeros(N / 2 + 1), dcOnly(N / 2 + 1);
    dcOnly[0] = cf(5.0f / (N * L));
    out.setKernel(0, 0, N, zeros.data());
    EXPECT_EQ(out.bandwidth, 0.0f);
    out.setKernel(0, 1, N, delayKernel(N, L, 3).data());
    EXPECT_EQ(out.bandwidth, 0.5f);
    out.setKernel(0, 1, N, dcOnly.data()); // ignored: channel 1 keeps its delay
    out.setKernel(0, 0, N, delayKernel(N, L, 0).data());
    out.setKernel(0, 0, N, zeros.data()); // stored: channel 0 is silent

    // Out-of-range slots, a bad size and a null spectrum store nothing.
    out.setKernel(0, 2, N, dcOnly.data());
    out.setKernel(0, -1, N, dcOnly.data());
    out.setKernel(0, 1, 0, dcOnly.data());
    out.setKernel(0, 1, N, nullptr);

    const std::vector<float> x = randomFrames(200, C, 3);
    const std::vector<float> y = streamThrough(*in, out, x, {45});
    for (int t = 0; t < 200; ++t)
    {
        EXPECT_EQ(y[t * C], 0.0f) << t;
        EXPECT_NEAR(y[t * C + 1], t >= 3 ? x[(t - 3) * C + 1] : 0.0f, 2e-6f) << t;
    }

    // A kernel with energy beyond T taps is cut to its first T taps.
    ConvMtxOut cut;
    cut.configure(in, 1, false, 1);
    std::vector<double> taps(N, 0.0);
    taps[2] = 1.0;
    taps[T + 3] = 1.0; // dropped
    cut.setKernel(1, 0, N, tapsKernel(taps, N, L).data());
    const std::vector<float> z = streamThrough(*in, cut, x, {60});
    for (int t = 0; t < 200; ++t)
        EXPECT_NEAR(z[t], t >= 2 ? x[(t - 2) * C + 1] : 0.0f, 2e-6f) << t;

    // A kernel shorter than T after a longer one leaves none of the old taps.
    ConvMtxOut shorter;
    shorter.configure(in, 1, false, 1);
    std::vector<double> late(N, 0.0);
    late[T - 2] = 1.0;
    shorter.setKernel(0, 0, N, tapsKernel(late, N, L).data());
    shorter.setKernel(0, 0, 8, delayKernel(8, L, 1).data());
    const std::vector<float> w = streamThrough(*in, shorter, x, {60});
    for (int t = 0; t < 200; ++t)
        EXPECT_NEAR(w[t], t >= 1 ? x[(t - 1) * C] : 0.0f, 2e-6f) << t;
}

// All capsules of one output at once: the same kernels as one setKernel per
// capsule, bit for bit (rendered through both), with setKernel's storage rules
// per capsule: one with nothing above bin 0 keeps the slot's kernel, an
// all-zero one is stored as zeros; the bandwidth follows alike. Sizes N below,
// at and above the kernel length T.
TEST(Convolution, AllCapsulesOfAnOutputAtOnceMatchOneByOne)
{
    const int C = 12, T = 40, outputs = 3;
    auto in = std::make_shared<ConvMtxIn>(C, 90, T, 16), in2 = std::make_shared<ConvMtxIn>(C, 90, T, 16);
    const int L = in->L;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int N : {24, 40, 64})
    {
        ConvMtxOut single, batch;
        single.configure(in, outputs, false, 1);
        batch.configure(in2, outputs, false, 1);
        const std::size_t bins = std::size_t(N / 2 + 1);
        for (int pass = 0; pass < 2; ++pass)
            for (int b = 0; b < outputs; ++b)
            {
                std::vector<cf> H(bins * C);
                for (cf& h : H)
                    h = cf(u(rng), u(rng)) / float(N * L);
                for (std::size_t k = 0; k < bins; ++k)
                {
                    if (k > 0) H[k * C + 3] = 0.0f;        // bin 0 only: not stored
                    H[k * C + 5] = 0.0f;                   // stored as zeros
                    if (k > bins / 2) H[k * C + 7] = 0.0f; // half the band
                }
                std::vector<cf> column(bins);
                for (int c = 0; c < C; ++c)
                {
                    for (std::size_t k = 0; k < bins; ++k)
                        column[k] = H[k * C + std::size_t(c)];
                    single.setKernel(c, b, N, column.data());
                }
                batch.setKernels(b, N, H.data());
            }
        EXPECT_EQ(single.bandwidth, batch.bandwidth) << N;
        const std::vector<float> x = randomFrames(300, C, 9);
        const std::vector<float> ys = streamThrough(*in, single, x, {70, 33});
        const std::vector<float> yb = streamThrough(*in2, batch, x, {70, 33});
        ASSERT_EQ(ys.size(), yb.size());
        EXPECT_EQ(std::memcmp(ys.data(), yb.data(), ys.size() * sizeof(float)), 0) << N;
    }
}

// A reader more than the ring's capacity behind: the lost rows render nothing and
// are not counted; the rows still held render as if nothing had happened. Rows
// below row 0 (a reader set before the start) are absent as well, whatever the
// capacity.
TEST(Convolution, LostRowsRenderNothing)
{
    const int C = 2;
    for (int capacity : {3, 4})
    {
        auto in = std::make_shared<ConvMtxIn>(C, 10, 5, capacity); // L = 16, n = 12
        ASSERT_EQ(in->n, 12);
        ConvMtxOut out;
        out.configure(in, C, true, 1);
        for (int ch = 0; ch < C; ++ch)
            out.setKernel(ch, ch, 16, delayKernel(16, in->L, 0).data());

        const std::vector<float> x = randomFrames(7 * 12, C, 8);
        in->proc(x.data(), 7 * 12, pool); // rows 0 .. 6
        EXPECT_EQ(out.getNframes(), capacity * 12);
        EXPECT_EQ(out.reader.loadReadPosition(), 0);
        std::vector<float> y(7 * 12 * C, -1.0f);
        EXPECT_EQ(out.proc(y.data(), 7 * 12, pool), capacity * 12);
        EXPECT_EQ(out.reader.loadReadPosition(), 7);
        const int first = (7 - capacity) * 12;
        for (int i = 0; i < capacity * 12 * C; ++i)
            EXPECT_NEAR(y[i], x[first * C + i], 2e-6f) << capacity << " " << i;
        for (int i = capacity * 12 * C; i < 7 * 12 * C; ++i)
            EXPECT_EQ(y[i], 0.0f) << "frames past the rendered ones are zero";

        // A reader placed below row 0.
        auto in2 = std::make_shared<ConvMtxIn>(C, 10, 5, capacity);
        ConvMtxOut out2;
        out2.configure(in2, C, true, 1);
        for (int ch = 0; ch < C; ++ch)
            out2.setKernel(ch, ch, 16, delayKernel(16, in2->L, 0).data());
        in2->proc(x.data(), 2 * 12, pool); // rows 0, 1
        out2.reader.storeReadPosition(-2);
        EXPECT_EQ(out2.getNframes(), 24);
        y.assign(4 * 12 * C, -1.0f);
        EXPECT_EQ(out2.proc(y.data(), 48, pool), 24);
        for (int i = 0; i < 24 * C; ++i)
            EXPECT_NEAR(y[i], x[i], 2e-6f) << capacity << " " << i;
    }
}

// proc asked for fewer frames than a row holds takes the row's last frames;
// asked for more than are waiting it zeroes the rest; a null output consumes the
// rows; an output without channels consumes them and writes nothing; a half never
// configured renders nothing.
TEST(Convolution, ProcBoundaries)
{
    const int C = 3;
    auto in = std::make_shared<ConvMtxIn>(C, 10, 5, 8); // n = 12
    ConvMtxOut out;
    out.configure(in, C, true, 1);
    for (int ch = 0; ch < C; ++ch)
        out.setKernel(ch, ch, 16, delayKernel(16, in->L, 0).data());
    const std::vector<float> x = randomFrames(24, C, 4);

    in->proc(x.data(), 12, pool);
    std::vector<float> y(20 * C, -1.0f);
    EXPECT_EQ(out.proc(y.data(), 5, pool), 5);
    for (int i = 0; i < 5 * C; ++i)
        EXPECT_NEAR(y[i], x[7 * C + i], 2e-6f);
    EXPECT_EQ(out.getNframes(), 0);

    in->proc(x.data() + 12 * C, 12, pool);
    y.assign(20 * C, -1.0f);
    EXPECT_EQ(out.proc(y.data(), 20, pool), 12);
    for (int i = 12 * C; i < 20 * C; ++i)
        EXPECT_EQ(y[i], 0.0f);

    in->proc(x.data(), 12, pool);
    EXPECT_EQ(out.proc(nullptr, 12, pool), 0);
    EXPECT_EQ(out.reader.loadReadPosition(), in->ring.loadWriteCount());

    ConvMtxOut none;
    none.configure(in, 0, false, 1);
    in->proc(x.data(), 24, pool);
    EXPECT_EQ(none.getNframes(), 24);
    float sentinel = 7.0f;
    EXPECT_EQ(none.proc(&sentinel, 24, pool), 24);
    EXPECT_EQ(sentinel, 7.0f);
    EXPECT_EQ(none.getNframes(), 0);

    ConvMtxOut unconfigured;
    EXPECT_EQ(unconfigured.getNframes(), 0);
    EXPECT_EQ(unconfigured.proc(&sentinel, 10, pool), 0);
    unconfigured.setKernel(0, 0, 16, delayKernel(16, 16, 0).data());
    EXPECT_EQ(sentinel, 7.0f);

    EXPECT_THROW(none.configure(nullptr, 1, false, 1), std::invalid_argument);
    EXPECT_THROW(none.configure(in, C + 1, true, 1), std::invalid_argument);
    EXPECT_THROW(none.configure(in, 1, false, 0), std::invalid_argument);
}

struct alignas(32) AlignedProbe
{
    float v[8];
};

// The render path allocates nothing once set up: input rows, counting, rendering
// and a kernel refresh at the size already in use.
TEST(Convolution, RenderPathDoesNotAllocate)
{
    const int C = 84, beams = 4, T = 476;
    auto in = std::make_shared<ConvMtxIn>(C, 1045, T, 5);
    ConvMtxOut out;
    out.configure(in, beams, false, 2);
    const int N = 486;
    const std::vector<cf> H = delayKernel(N, in->L, 7);
    for (int b = 0; b < beams; ++b)
        out.setKernel(b, b, N, H.data());
    const std::vector<float> x = randomFrames(2 * in->n, C, 1);
    std::vector<float> y(2 * static_cast<std::size_t>(in->n) * 2 * beams);

    {
        tervik::test::CountAllocations probe; // the guard sees what it must catch
        auto held = std::make_unique<AlignedProbe>();
        EXPECT_EQ(probe.count(), 1);
    }
    tervik::test::CountAllocations guard;
    for (int i = 0; i < 3; ++i)
    {
        in->proc(x.data(), 2 * in->n, pool);
        const int F = out.getNframes();
        out.proc(y.data(), F, pool);
        out.setKernel(i, 1, N, H.data());
    }
    EXPECT_EQ(guard.count(), 0);
}

// One writer feeding the ring on its thread, two outputs rendering it on theirs
// (U = 1 and U = 2), each keeping well inside the ring: both get the input back.
TEST(ConvolutionConcurrency, WriterAndTwoReaders)
{
    const int C = 4, T = 8, frames = 16000, block = 32;
    auto in = std::make_shared<ConvMtxIn>(C, block, T, 16);
    ConvMtxOut outs[2];
    for (int i = 0; i < 2; ++i)
    {
        outs[i].configure(in, C, true, i + 1);
        for (int ch = 0; ch < C; ++ch)
            outs[i].setKernel(ch, ch, 16, delayKernel(16, in->L, 0).data());
    }
    const std::vector<float> x = randomFrames(frames, C, 21);

    std::thread writer(
        [&]
        {
            for (int done = 0; done < frames; done += block)
            {
                // Stay at least half the ring ahead of the slower reader.
                auto lag = [&]
                {
                    const std::int64_t w = in->ring.loadWriteCount();
                    return std::max(w - outs[0].reader.loadReadPosition(),
                                    w - outs[1].reader.loadReadPosition());
                };
                while (lag() > 8)
                    std::this_thread::yield();
                in->proc(x.data() + static_cast<std::size_t>(done) * C, block, pool);
            }
        });
    std::vector<float> got[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back(
            [&, i]
            {
                const int U = i + 1;
                std::vector<float> buf(16 * block * U * C);
                while (static_cast<int>(got[i].size()) < frames * U * C)
                {
                    const int F = std::min(outs[i].getNframes(), 16 * block);
                    if (F == 0)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    const int r = outs[i].proc(buf.data(), F, pool);
                    got[i].insert(got[i].end(), buf.begin(), buf.begin() + r * U * C);
                }
            });
    writer.join();
    for (auto& r : readers)
        r.join();
    for (int i = 0; i < 2; ++i)
    {
        const int U = i + 1;
        ASSERT_EQ(got[i].size(), static_cast<std::size_t>(frames) * U * C);
        double err = 0;
        for (int t = 0; t < frames; ++t)
            for (int c = 0; c < C; ++c)
                err = std::max(err, static_cast<double>(std::abs(got[i][(U * t) * C + c] - x[t * C + c])));
        EXPECT_LT(err, 2e-6) << "U " << U;
    }
}
