// Block convolution: our input half and one output half against a straightforward
// peer (the same uniformly partitioned convolution with FFTW's real transforms
// and a plain complex multiply-accumulate), 84 channels at 96000 Hz, kernels of
// 476 taps, for 1, 16 and 32 outputs and input blocks of 131, 960 and 1045
// frames; then the split-complex dot product alone against this core's peak.
//
// Every figure is one thread. The real-time factor is audio seconds rendered per
// second. Ours, the peer and a plain read of as many bytes as our kernel store
// holds run interleaved in one process (measure.h): 21 repetitions, the order
// rotating, each of 24 blocks back to back after one untimed block (warm
// caches) or, for the 1045-frame blocks, of 8 blocks each after the caches were
// evicted (cold, what a device callback may meet after other work). Reported:
// the median real-time factor of the repetitions with the worst beside it, the
// median ratio ours / peer with its range, and the real-time factor the plain
// read of the store alone would allow (the memory bound: every block streams
// the whole store once). After the runs the program prints the tables and the
// peak figures.
#include "dsp/convolution.h"
#include "fft/fft.h"
#include "fft/zdotpr.h"
#include "measure.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using cf = std::complex<float>;
constexpr int kChannels = 84;
constexpr int kTaps = 476;
constexpr double kRate = 96000.0;
constexpr int kInputFrames = 24000; // a quarter second of input, played in a loop

struct FftwFree
{
    void operator()(void* p) const { fftwf_free(p); }
};
template <typename T> using FftwArray = std::unique_ptr<T[], FftwFree>;
template <typename T> FftwArray<T> fftwArray(std::size_t n)
{
    auto a = FftwArray<T>(static_cast<T*>(fftwf_malloc(n * sizeof(T))));
    std::memset(static_cast<void*>(a.get()), 0, n * sizeof(T));
    return a;
}

// The peer: blocks left-aligned in L-point real transforms (FFTW, channel after
// channel), a complex multiply-accumulate over the capsules per output and bin,
// one inverse per output and an overlap-add of the T - 1 tail frames.
class Peer
{
public:
    Peer(int L, int outputs, const std::vector<float>& taps) // taps: (b * C + c) * T + t
        : L(L), bins(L / 2 + 1), outputs(outputs), x(fftwArray<float>(std::size_t(kChannels) * L)),
          X(fftwArray<fftwf_complex>(std::size_t(kChannels) * bins)),
          H(fftwArray<fftwf_complex>(std::size_t(outputs) * kChannels * bins)),
          Y(fftwArray<fftwf_complex>(std::size_t(outputs) * bins)),
          y(fftwArray<float>(std::size_t(outputs) * L)), tail(std::size_t(outputs) * (kTaps - 1), 0.0f)
    {
        forward = fftwf_plan_many_dft_r2c(1, &L, kChannels, x.get(), nullptr, 1, L, X.get(), nullptr, 1, bins,
                                          FFTW_MEASURE);
        inverse = fftwf_plan_many_dft_c2r(1, &L, outputs, Y.get(), nullptr, 1, bins, y.get(), nullptr, 1, L,
                                          FFTW_MEASURE);
        // Kernel spectra with the inverse transform's gain 1/L removed.
        auto t = fftwArray<float>(L);
        auto T = fftwArray<fftwf_complex>(bins);
        fftwf_plan one = fftwf_plan_dft_r2c_1d(L, t.get(), T.get(), FFTW_ESTIMATE);
        for (int b = 0; b < outputs; ++b)
            for (int c = 0; c < kChannels; ++c)
            {
                std::fill_n(t.get(), L, 0.0f);
                std::copy_n(&taps[(std::size_t(b) * kChannels + c) * kTaps], kTaps, t.get());
                fftwf_execute(one);
                fftwf_complex* h = H.get() + (std::size_t(b) * kChannels + c) * bins;
                for (int k = 0; k < bins; ++k)
                {
                    h[k][0] = T[k][0] / L;
                    h[k][1] = T[k][1] / L;
                }
            }
        fftwf_destroy_plan(one);
        std::fill_n(x.get(), std::size_t(kChannels) * L, 0.0f);
    }
    ~Peer()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }

    // a frames of interleaved input in, a frames of interleaved output out.
    void block(const float* in, int a, float* out)
    {
        for (int c = 0; c < kChannels; ++c)
        {
            float* xc = x.get() + std::size_t(c) * L;
            for (int t = 0; t < a; ++t)
                xc[t] = in[t * kChannels + c];
            std::fill(xc + a, xc + L, 0.0f);
        }
        fftwf_execute(forward);
        for (int b = 0; b < outputs; ++b)
        {
            float* yb = reinterpret_cast<float*>(Y.get() + std::size_t(b) * bins);
            std::fill_n(yb, 2 * bins, 0.0f);
            for (int c = 0; c < kChannels; ++c)
            {
                const float* xc = reinterpret_cast<const float*>(X.get() + std::size_t(c) * bins);
                const float* h =
                    reinterpret_cast<const float*>(H.get() + (std::size_t(b) * kChannels + c) * bins);
                for (int k = 0; k < bins; ++k)
                {
                    const float xr = xc[2 * k], xi = xc[2 * k + 1], hr = h[2 * k], hi = h[2 * k + 1];
                    yb[2 * k] += xr * hr - xi * hi;
                    yb[2 * k + 1] += xr * hi + xi * hr;
                }
            }
        }
        fftwf_execute(inverse);
        const int tl = kTaps - 1;
        for (int b = 0; b < outputs; ++b)
        {
            const float* yb = y.get() + std::size_t(b) * L;
            float* tb = tail.data() + std::size_t(b) * tl;
            for (int t = 0; t < a; ++t)
                out[t * outputs + b] = yb[t] + (t < tl ? tb[t] : 0.0f);
            for (int t = 0; t < tl; ++t)
                tb[t] = yb[a + t] + (a + t < tl ? tb[a + t] : 0.0f);
        }
    }

private:
    int L, bins, outputs;
    FftwArray<float> x;
    FftwArray<fftwf_complex> X, H, Y;
    FftwArray<float> y;
    std::vector<float> tail;
    fftwf_plan forward = nullptr, inverse = nullptr;
};

// One benchmark case: our halves and the peer on the same input and kernels.
struct Case
{
    Case(int B, int outputs) : B(B), outputs(outputs)
    {
        std::mt19937 rng(static_cast<unsigned>(B * 100 + outputs));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        input.resize(std::size_t(kInputFrames) * kChannels);
        for (float& v : input)
            v = u(rng);
        taps.resize(std::size_t(outputs) * kChannels * kTaps);
        for (float& v : taps)
            v = u(rng) * 0.05f;

        in = std::make_shared<tervik::ConvMtxIn>(kChannels, B, kTaps, 4);
        out.configure(in, outputs, false, 1);
        const int L = in->L, N = tervik::FFT::roundup(kTaps);
        tervik::FFT fft(N, 1);
        std::vector<float> t(N);
        std::vector<cf> H(N / 2 + 1);
        for (int c = 0; c < kChannels; ++c)
            for (int b = 0; b < outputs; ++b)
            {
                std::fill(t.begin(), t.end(), 0.0f);
                std::copy_n(&taps[(std::size_t(b) * kChannels + c) * kTaps], kTaps, t.begin());
                fft.fft(t.data(), H.data(), tervik::ParallelPool::single);
                for (cf& h : H)
                    h /= static_cast<float>(N) * static_cast<float>(L);
                out.setKernel(c, b, N, H.data());
            }
        peer = std::make_unique<Peer>(L, outputs, taps);
        rendered.resize(std::size_t(B) * outputs);
        // As many bytes as the kernel store: (L/2 + 1) bins x outputs x 2 C floats.
        store.assign(std::size_t(L / 2 + 1) * outputs * 2 * kChannels * sizeof(float) / 8, 1);
    }

    const float* nextBlock()
    {
        if (cursor + B > kInputFrames) cursor = 0;
        const float* p = input.data() + std::size_t(cursor) * kChannels;
        cursor += B;
        return p;
    }
    void oursBlock()
    {
        in->proc(nextBlock(), B, tervik::ParallelPool::single);
        out.proc(rendered.data(), B, tervik::ParallelPool::single);
    }
    void peerBlock() { peer->block(nextBlock(), B, rendered.data()); }
    void readStore() { benchmark::DoNotOptimize(tervik::bench::streamRead(store)); }

    int B, outputs, cursor = 0;
    std::vector<std::uint64_t> store; // the plain read's buffer
    std::vector<float> input, taps, rendered;
    std::shared_ptr<tervik::ConvMtxIn> in;
    tervik::ConvMtxOut out;
    std::unique_ptr<Peer> peer;
};

std::map<std::pair<int, int>, std::unique_ptr<Case>>& cases()
{
    static std::map<std::pair<int, int>, std::unique_ptr<Case>> all;
    return all;
}
Case& getCase(int B, int outputs)
{
    auto& c = cases()[{B, outputs}];
    if (!c) c = std::make_unique<Case>(B, outputs);
    return *c;
}

// One case measured: per repetition the real-time factor of ours and of the
// peer, and their ratio.
struct Measured
{
    std::vector<double> ours, peer, ratio, bound;
};
std::map<std::string, Measured> measured;

std::string caseKey(int B, int outputs, bool cold)
{
    return std::to_string(B) + "/" + std::to_string(outputs) + (cold ? "/cold" : "/warm");
}

void BM_Interleaved(benchmark::State& state, bool cold)
{
    const int B = static_cast<int>(state.range(0)), outputs = static_cast<int>(state.range(1));
    Case& c = getCase(B, outputs);
    const int repetitions = 21, blocks = cold ? 8 : 24;
    // The seconds of `blocks` blocks of one side, after one untimed block when warm.
    auto run = [&](auto&& block)
    {
        return [&, block]() mutable
        {
            if (!cold) block();
            double total = 0;
            for (int i = 0; i < blocks; ++i)
            {
                if (cold) tervik::bench::evictCaches();
                const auto t0 = tervik::bench::Clock::now();
                block();
                total += tervik::bench::seconds(t0, tervik::bench::Clock::now());
                benchmark::DoNotOptimize(c.rendered.data());
            }
            return total;
        };
    };
    std::vector<double> oursSeconds, peerSeconds, readSeconds;
    auto ours = run([&] { c.oursBlock(); });
    auto peer = run([&] { c.peerBlock(); });
    auto read = run([&] { c.readStore(); });
    for (auto _ : state)
        for (int r = 0; r < repetitions; ++r)
            for (int i = 0; i < 3; ++i)
                switch ((r + i) % 3)
                {
                case 0:
                    oursSeconds.push_back(ours());
                    break;
                case 1:
                    peerSeconds.push_back(peer());
                    break;
                default:
                    readSeconds.push_back(read());
                }
    Measured& m = measured[caseKey(B, outputs, cold)];
    const double audio = static_cast<double>(blocks) * B / kRate;
    for (std::size_t r = 0; r < oursSeconds.size(); ++r)
    {
        m.ours.push_back(audio / oursSeconds[r]);
        m.peer.push_back(audio / peerSeconds[r]);
        m.ratio.push_back(peerSeconds[r] / oursSeconds[r]);
        m.bound.push_back(audio / readSeconds[r]);
    }
    state.counters["ours_rtf"] = tervik::bench::stats(m.ours, true).median;
    state.counters["peer_rtf"] = tervik::bench::stats(m.peer, true).median;
    state.counters["ratio"] = tervik::bench::stats(m.ratio, true).median;
}

void caseArgs(benchmark::internal::Benchmark* b)
{
    for (int B : {131, 960, 1045})
        for (int outputs : {1, 16, 32})
            b->Args({B, outputs});
}
void coldArgs(benchmark::internal::Benchmark* b)
{
    for (int outputs : {1, 16, 32})
        b->Args({1045, outputs});
}
BENCHMARK_CAPTURE(BM_Interleaved, warm, false)->Apply(caseArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Interleaved, cold, true)->Apply(coldArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

// The dot product alone: 88 lanes, `count` bins per call (769 is one output
// channel of a 1536-point block: both operands stream from L2; 8 stays in L1).
template <bool vectorised> void BM_Zdotpr(benchmark::State& state)
{
    const int n = 88, count = static_cast<int>(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> a(std::size_t(2) * n * count), b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        a[i] = u(rng);
        b[i] = u(rng);
    }
    std::vector<cf> out(count);
    for (auto _ : state)
    {
        if (vectorised)
            tervik::zdotprBlocks(a.data(), b.data(), n, count, out.data(), 1);
        else
            tervik::zdotprBlocksScalar(a.data(), b.data(), n, count, out.data(), 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // 8 flops per complex multiply-accumulate (4 multiplies, 4 adds).
    state.counters["flops"] = benchmark::Counter(static_cast<double>(state.iterations()) * 8.0 * n * count,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_Zdotpr, true)->Arg(8)->Arg(769)->MinTime(0.3);
BENCHMARK_TEMPLATE(BM_Zdotpr, false)->Arg(8)->Arg(769)->MinTime(0.3);

// This core's clock: a chain of dependent integer multiplies, 3 cycles each on
// every Intel core since Sandy Bridge (immediate adds would be folded at rename).
void BM_CoreClock(benchmark::State& state)
{
    std::uint64_t x = 1, one = 1;
    const int reps = 1 << 14;
    for (auto _ : state)
    {
        for (int i = 0; i < reps; ++i)
            asm volatile("imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\t"
                         "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0"
                         : "+r"(x)
                         : "r"(one));
    }
    benchmark::DoNotOptimize(x);
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(state.iterations()) * reps * 8 * 3,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreClock)->MinTime(0.3);

#if defined(__AVX2__)
// Peak of 8-lane multiplies and adds in equal numbers (the dot product's mix, no
// fused multiply-add as the build forbids it): 7 independent chains of each, so
// that all fit the 16 vector registers with the two constants.
void BM_PeakMulAdd(benchmark::State& state)
{
    volatile float one = 1.0f, zero = 0.0f;
    const __m256 m = _mm256_set1_ps(one), z = _mm256_set1_ps(zero);
    constexpr int chains = 7;
    __m256 a[chains], p[chains];
    for (int i = 0; i < chains; ++i)
        a[i] = p[i] = _mm256_set1_ps(static_cast<float>(i));
    const int reps = 1 << 12;
    for (auto _ : state)
    {
        for (int r = 0; r < reps; ++r)
            for (int i = 0; i < chains; ++i)
            {
                a[i] = _mm256_add_ps(a[i], z);
                p[i] = _mm256_mul_ps(p[i], m);
            }
        for (int i = 0; i < chains; ++i)
        {
            benchmark::DoNotOptimize(a[i]);
            benchmark::DoNotOptimize(p[i]);
        }
    }
    state.counters["flops"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * reps * chains * 2 * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakMulAdd)->MinTime(0.3);

// The same with fused multiply-adds, for reference (2 flops per lane each).
void BM_PeakFma(benchmark::State& state)
{
    volatile float one = 1.0f, zero = 0.0f;
    const __m256 m = _mm256_set1_ps(one), z = _mm256_set1_ps(zero);
    constexpr int chains = 12;
    __m256 a[chains];
    for (int i = 0; i < chains; ++i)
        a[i] = _mm256_set1_ps(static_cast<float>(i));
    const int reps = 1 << 12;
    for (auto _ : state)
    {
        for (int r = 0; r < reps; ++r)
            for (int i = 0; i < chains; ++i)
                a[i] = _mm256_fmadd_ps(a[i], m, z);
        for (int i = 0; i < chains; ++i)
            benchmark::DoNotOptimize(a[i]);
    }
    state.counters["flops"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * reps * chains * 2 * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakFma)->MinTime(0.3);
#endif

// Keeps every run's counters by name for the summary.
class Collector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
        {
            // The median of repeated runs, or the one run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
            for (const auto& [name, counter] : r.counters)
                values[key + "#" + name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::nan("") : it->second;
    }
    std::map<std::string, double> values;
};

// Ours and the peer compute the same convolution: their outputs over the first
// blocks, from fresh state, must agree.
void crossCheck()
{
    Case c(960, 16);
    std::vector<float> a, b;
    for (int i = 0; i < 6; ++i)
    {
        c.oursBlock();
        a.insert(a.end(), c.rendered.begin(), c.rendered.end());
    }
    c.cursor = 0;
    for (int i = 0; i < 6; ++i)
    {
        c.peerBlock();
        b.insert(b.end(), c.rendered.begin(), c.rendered.end());
    }
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        err += (a[i] - b[i]) * double(a[i] - b[i]);
        ref += double(b[i]) * b[i];
    }
    std::printf("cross-check, 960-frame blocks, 16 outputs: relative RMS difference ours vs peer %.2g\n",
                std::sqrt(err / ref));
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    crossCheck();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf(
        "\nReal-time factor (audio s per s, one thread), 84 channels at 96 kHz, T = %d; ours, the\n"
        "FFTW-based peer and a plain read of our kernel store interleaved, median of the repetitions\n"
        "[worst]; ratio ours / peer: median [lowest .. highest]; store read: the real-time factor that\n"
        "reading the store's bytes once per block alone would allow (the memory bound)\n",
        kTaps);
    std::printf("%5s %8s %7s %18s %18s %24s %18s\n", "block", "outputs", "caches", "ours", "fftw peer",
                "ratio", "store read");
    for (bool cold : {false, true})
        for (int B : {131, 960, 1045})
            for (int outputs : {1, 16, 32})
            {
                const auto it = measured.find(caseKey(B, outputs, cold));
                if (it == measured.end()) continue;
                const auto o = tervik::bench::stats(it->second.ours, true);
                const auto p = tervik::bench::stats(it->second.peer, true);
                const auto r = tervik::bench::stats(it->second.ratio, true);
                const auto b = tervik::bench::stats(it->second.bound, true);
                std::printf("%5d %8d %7s %9.1f [%6.1f] %9.1f [%6.1f] %8.2f [%5.2f .. %5.2f] %9.1f [%6.1f]\n",
                            B, outputs, cold ? "cold" : "warm", o.median, o.worst, p.median, p.worst,
                            r.median, r.low, r.high, b.median, b.worst);
            }
    const double hz = collector.get("BM_CoreClock#cycles");
    const double peak = collector.get("BM_PeakMulAdd#flops");
    const double fma = collector.get("BM_PeakFma#flops");
    std::printf("\ncore clock %.2f GHz; 8-lane peak, multiplies + adds: %.1f GFLOP/s (%.1f flop/cycle); "
                "with FMA: %.1f GFLOP/s\n",
                hz * 1e-9, peak * 1e-9, peak / hz, fma * 1e-9);
    for (const char* name : {"BM_Zdotpr<true>", "BM_Zdotpr<false>"})
        for (int count : {8, 769})
        {
            char key[64];
            std::snprintf(key, sizeof key, "%s/%d#flops", name, count);
            const double f = collector.get(key);
            if (std::isnan(f)) continue;
            std::printf("%-17s 88 lanes x %3d bins: %6.1f GFLOP/s, %3.0f%% of the mul+add peak\n", name,
                        count, f * 1e-9, 100.0 * f / peak);
        }
    benchmark::Shutdown();
    return 0;
}
