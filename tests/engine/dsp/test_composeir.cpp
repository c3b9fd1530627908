/*
 * Tests three pieces: ComposeIR's staged product of spectra, Trunc's energy profile and window
 * choice, and loadBeamTaps reading beam kernels from WAV files named in a JSON configuration. A
 * ComposeIR keeps one row of size / 2 + 1 bins per stage; setH fills a stage, and composed()
 * returns the product through the highest stage set, with top naming that stage. Trunc sums
 * per-tap energies of inverse transforms, then reports their centroid or the start of a T-tap
 * window. loadBeamTaps builds on fixture::FakeConfig, which serves file text from memory and logs
 * each file load, and reports every fault as error_code 9.
 */
#include "dsp/composeir.h"

#include "core/errorcodes.h"
#include "engine/filterset_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace composeir_tests
{

namespace
{
using cf = std::complex<float>;
constexpr double kPi = std::numbers::pi;

// Seeded, so each call with the same seed gives the same spectrum, with real and imaginary parts
// drawn uniformly from [-2, 2).
std::vector<cf> randomSpectrum(int bins, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<cf> x(static_cast<std::size_t>(bins));
    for (auto& v : x)
        v = {u(gen), u(gen)};
    return x;
}

TEST(ComposeIR, StagesInAnyOrderComposeTheProductAndTheLastIsReplaceable)
{
    tervik::ComposeIR ir;
    ir.size = 10;
    ir.stages = 3;
    ir.reset();
    // 18 = 3 stages times 10 / 2 + 1 = 6 bins.
    ASSERT_EQ(ir.prefix.size(), 18u);
    // Before any stage is set, the product is the identity: 1 in every bin.
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ir.composed()[k], cf(1.0f, 0.0f));

    const auto X0 = randomSpectrum(6, 1), X1 = randomSpectrum(6, 2), X2 = randomSpectrum(6, 3),
               Y2 = randomSpectrum(6, 4);
    // The set-up's order: presence, temperature, then the shift.
    ir.setH(1, X1.data());
    // top follows the highest stage set so far.
    EXPECT_EQ(ir.top, 1);
    ir.setH(2, X2.data());
    EXPECT_EQ(ir.top, 2);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ir.composed()[k], X1[k] * X2[k]) << k;
    // Setting an earlier stage after later ones must carry through to the product. The expected
    // value is grouped (X0 X1) X2 because EXPECT_EQ compares floats exactly, so it holds only for
    // this order of multiplication.
    ir.setH(0, X0.data());
    // Setting a lower stage does not lower top.
    EXPECT_EQ(ir.top, 2);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ir.composed()[k], (X0[k] * X1[k]) * X2[k]) << k;
    // The refresh replaces stage 2 alone.
    ir.setH(2, Y2.data());
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ir.composed()[k], (X0[k] * X1[k]) * Y2[k]) << k;
    // Out of range: nothing changes.
    const auto before = ir.prefix;
    ir.setH(3, X0.data());
    ir.setH(-1, X0.data());
    EXPECT_EQ(ir.prefix, before);

    // Skipping stage 1: its row takes stage 0's.
    tervik::ComposeIR skip;
    skip.size = 10;
    skip.stages = 3;
    skip.reset();
    skip.setH(0, X0.data());
    skip.setH(2, X2.data());
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(skip.composed()[k], X0[k] * X2[k]) << k;

    // reset() brings back top 0 and the identity product.
    ir.reset();
    EXPECT_EQ(ir.top, 0);
    EXPECT_EQ(ir.composed()[3], cf(1.0f, 0.0f));
}

// Spectrum (N/2 + 1 bins) of amplitude a at tap d.
std::vector<cf> impulseAt(int N, int d, float a)
{
    // Bin k is a e^(-2 pi i k d / N); for N 486 and d 5, bin 1 has phase -10 pi / 486.
    std::vector<cf> H(std::size_t(N / 2 + 1));
    for (int k = 0; k <= N / 2; ++k)
        H[std::size_t(k)] = std::polar(a, float(-2.0 * kPi * k * d / N));
    return H;
}

TEST(Trunc, EnergyAndCentroidOfImpulses)
{
    const int N = 486;
    struct Case
    {
        int tap;
        float centroid;
    };
    // The centroid is signed: a tap past N / 2 counts as t - N, so 244 gives 244 - 486 = -242 and
    // 480 gives -6, while 242 stays 242.
    for (const Case row :
         {Case{0, 0.0f}, Case{5, 5.0f}, Case{242, 242.0f}, Case{244, -242.0f}, Case{480, -6.0f}})
    {
        tervik::Trunc trunc(N);
        auto H = impulseAt(N, row.tap, 1.0f);
        ASSERT_TRUE(trunc.add(H.data()));
        // The inverse transform is unnormalised: the tap is N, its energy N^2.
        EXPECT_NEAR(trunc.energy[std::size_t(row.tap)], float(N) * N, 0.5f) << row.tap;
        EXPECT_NEAR(trunc.getCentroid(), row.centroid, 0.01f) << row.tap;
    }
    tervik::Trunc trunc(N);
    auto H = impulseAt(N, 3, 1.0f);
    // One NaN bin makes add() refuse the whole spectrum: it returns false and leaves tap 3's
    // energy at zero.
    H[7] = {std::nanf(""), 0.0f};
    EXPECT_FALSE(trunc.add(H.data()));
    EXPECT_EQ(trunc.energy[3], 0.0f);
}

// Several spectra at once (a beam's kernels): the energy of adding them one by
// one, bit for bit; a NaN anywhere adds nothing.
TEST(Trunc, ManySpectraAtOnceMatchOneByOne)
{
    // C spectra interleaved by bin: bin k of spectrum c sits at H[k * C + c].
    const int N = 486, C = 9;
    const std::size_t bins = std::size_t(N / 2 + 1);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    tervik::Trunc one(N), many(N);
    for (int beam = 0; beam < 3; ++beam)
    {
        std::vector<cf> H(bins * C);
        for (cf& h : H)
            h = cf(u(rng), u(rng));
        std::vector<cf> column(bins);
        for (int c = 0; c < C; ++c)
        {
            // Pulls spectrum c out of the interleaved block so it can go through add() alone.
            for (std::size_t k = 0; k < bins; ++k)
                column[k] = H[k * C + std::size_t(c)];
            ASSERT_TRUE(one.add(column.data()));
        }
        ASSERT_TRUE(many.addEach(H.data(), C));
    }
    // memcmp demands bit-equal sums, so addEach must add the spectra' energies in the same order
    // as the one-by-one adds.
    EXPECT_EQ(std::memcmp(one.energy.data(), many.energy.data(), sizeof(float) * std::size_t(N)), 0);

    std::vector<cf> bad(bins * C, cf(1.0f, 0.0f));
    // A single NaN, at bin 17 of spectrum 4, must keep addEach from adding any of the other eight
    // spectra.
    bad[17 * C + 4] = {std::nanf(""), 0.0f};
    const std::vector<float> before = many.energy;
    EXPECT_FALSE(many.addEach(bad.data(), C));
    EXPECT_EQ(many.energy, before);
}

TEST(Trunc, WindowKeepsTheMostEnergyOfASingleBump)
{
    // Against a brute-force search over every T-tap window: for one bump the
    // narrowing from the ends keeps the window of largest energy.
    const int N = 486;
    for (int T : {476, 300, 60})
        for (int centre : {0, 3, 100, 243, 470})
        {
            tervik::Trunc trunc(N);
            for (int t = 0; t < N; ++t)
            {
                // Distance around the circle: the energies wrap, so tap 480 is 6 taps from tap 0
                // when N is 486.
                int d = std::abs(t - centre);
                d = std::min(d, N - d);
                // Skewed so that no two windows tie.
                const double skew = ((t - centre + N) % N) < N / 2 ? 9.0 : 14.0;
                trunc.energy[std::size_t(t)] = float(std::exp(-double(d) / skew));
            }
            // Windows wrap too: a window starting at l covers taps l to l + T - 1, each taken mod
            // N.
            const auto windowEnergy = [&](int l)
            {
                double e = 0;
                for (int i = 0; i < T; ++i)
                    e += trunc.energy[std::size_t((l + i) % N)];
                return e;
            };
            double best = 0;
            // Brute force over all N starting taps gives the largest energy any window can hold.
            for (int l = 0; l < N; ++l)
                best = std::max(best, windowEnergy(l));
            const int l = trunc.window(T);
            ASSERT_GE(l, 0);
            ASSERT_LT(l, N);
            // Energies are compared rather than starting taps, with a relative tolerance for the
            // float sums.
            EXPECT_NEAR(windowEnergy(l), best, 1e-6 * best) << "T " << T << " centre " << centre;
        }
}

// A configuration with one beamformer "Set" (orientation "o"), whose beams are
// given as JSON text, and nchin given as JSON text.
fixture::FakeConfig makeConfig(const std::string& beams, const std::string& nchin = "3",
                               const std::string& name = "Set")
{
    fixture::FakeConfig f;
    // With the defaults the text reads
    // {"nchin":3,"beamformers":[{"name":"Set","orientations":[{"name":"o","beams":...}]}]}.
    f.json = R"({"nchin":)" + nchin + R"(,"beamformers":[{"name":")" + name +
             R"(","orientations":[{"name":"o","beams":)" + beams + "}]}]}";
    return f;
}

// frames x (beams * 3) samples: value = 1000 * beam + 10 * capsule + frame.
std::vector<float> numbered(int frames, int beams)
{
    // Frame-major, then beam, then capsule. Each value encodes its place: beam 1, capsule 2, frame
    // 4 gives 1024.
    std::vector<float> s;
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < beams; ++b)
            for (int c = 0; c < 3; ++c)
                s.push_back(float(1000 * b + 10 * c + t));
    return s;
}

TEST(BeamTaps, ReadsEveryBeamFromItsFileAndChannel)
{
    // a.wav holds 2 beams of 3 capsules in its 6 channels, and b.wav holds one. The third beam
    // names no channel, and the test expects it to read beam 0 of its file.
    auto f = makeConfig(R"([{"filename":"a.wav","channel":1},{"filename":"a.wav","channel":0,"LFE":true},
                            {"filename":"b.wav"},{"filename":"a.wav","channel":1}])");
    f.files["a.wav"] = fixture::floatWave(5, 6, 40202, numbered(5, 2));
    f.files["b.wav"] = fixture::floatWave(5, 3, 40202, numbered(5, 1));
    const tervik::ConfigFile config = f.config();
    // The set's taps come from the files' frame count and its beam count from the beams list.
    const tervik::BeamTaps set = tervik::loadBeamTaps(config, 0, 0, 3);
    EXPECT_EQ(set.taps, 5);
    EXPECT_EQ(set.nchin, 3);
    EXPECT_EQ(set.beams, 4);
    EXPECT_FALSE(set.raw);
    EXPECT_FLOAT_EQ(set.k, float(40202.0 * 2 * kPi / 346.12921142578125));
    EXPECT_EQ(set.lfe, (std::vector<bool>{false, true, false, false}));
    // The beam within its file that each of the four beams reads. Beam 2 reads b.wav's only beam,
    // whose values match beam 0's pattern.
    const int fileBeam[4] = {1, 0, 0, 1};
    ASSERT_EQ(set.data.size(), 5u * 4 * 3);
    // set.data is laid out frame, then beam, then capsule: (t * 4 + b) * 3 + c.
    for (int t = 0; t < 5; ++t)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(set.data[std::size_t((t * 4 + b) * 3 + c)], float(1000 * fileBeam[b] + 10 * c + t))
                    << t << " " << b << " " << c;
    // The dimensions read a.wav once; the beams read a, b and a again.
    EXPECT_EQ(*f.loads, (std::vector<std::string>{"a.wav", "a.wav", "b.wav", "a.wav"}));
}

TEST(BeamTaps, ConsecutiveBeamsNamingOneFileLoadItOnce)
{
    // All three beams name a.wav with nothing in between, so after the load for the dimensions it
    // is loaded only once. The previous test loaded a.wav again after b.wav.
    auto f = makeConfig(R"([{"filename":"a.wav"},{"filename":"a.wav","channel":1},{"filename":"a.wav"}])");
    f.files["a.wav"] = fixture::floatWave(4, 6, 40202, numbered(4, 2));
    const tervik::ConfigFile config = f.config();
    (void)tervik::loadBeamTaps(config, 0, 0, 3);
    EXPECT_EQ(*f.loads, (std::vector<std::string>{"a.wav", "a.wav"})); // dimensions, then the beams
}

TEST(BeamTaps, RawArrayAndEmptyOrientations)
{
    // The beamformer's name alone marks it raw: beams equal nchin, no taps are read and no file is
    // loaded.
    auto raw = makeConfig("[]", "3", "Raw array input");
    const tervik::BeamTaps r = tervik::loadBeamTaps(raw.config(), 0, 0, 3);
    EXPECT_TRUE(r.raw);
    EXPECT_EQ(r.beams, 3);
    EXPECT_EQ(r.taps, 0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(raw.loads->empty());

    // An empty beams list under any other name is no error: zero beams, zero taps.
    auto none = makeConfig("[]");
    const tervik::BeamTaps n = tervik::loadBeamTaps(none.config(), 0, 0, 3);
    EXPECT_FALSE(n.raw);
    EXPECT_EQ(n.beams, 0);
    EXPECT_EQ(n.taps, 0);
}

TEST(BeamTaps, EveryFaultOfTheSetIsError9)
{
    const std::string good = fixture::floatWave(5, 6, 40202, numbered(5, 2));
    struct Case
    {
        const char* what;
        std::string beams;
        std::string nchin;
        std::map<std::string, std::string> files;
    };
    const std::string a = R"([{"filename":"a.wav"}])";
    const std::string ab = R"([{"filename":"a.wav"},{"filename":"b.wav"}])";
    // One fault per row. The files map replaces the fixture's files whole, so an empty map leaves
    // every named file absent.
    const Case table[] = {
        {"no beams member", "null", "3", {{"a.wav", good}}},
        {"beams false", "false", "3", {{"a.wav", good}}},
        {"beams a number", "5", "3", {{"a.wav", good}}},
        {"nchin missing", a, "null", {{"a.wav", good}}},
        {"nchin 0", a, "0", {{"a.wav", good}}},
        {"nchin not the input's channels", a, "4", {{"a.wav", good}}},
        {"nchin a text", a, R"("x")", {{"a.wav", good}}},
        {"file missing", a, "3", {}},
        {"second file missing", ab, "3", {{"a.wav", good}}},
        {"not WAVE", a, "3", {{"a.wav", "RIFF1234WAVEjunk"}}},
        {"no frames", a, "3", {{"a.wav", fixture::floatWave(0, 6, 40202, {})}}},
        {"frame count differs from the first file's",
         ab,
         "3",
         {{"a.wav", good}, {"b.wav", fixture::floatWave(6, 6, 40202, numbered(6, 2))}}},
        {"fewer frames than the first file",
         ab,
         "3",
         {{"a.wav", good}, {"b.wav", fixture::floatWave(4, 6, 40202, numbered(4, 2))}}},
        {"channels not a multiple of nchin",
         a,
         "3",
         {{"a.wav", fixture::floatWave(5, 7, 40202, std::vector<float>(35))}}},
        // The header claims 5 frames; the data holds 2 frames and a bit.
        {"data shorter than the header says",
         a,
         "3",
         {{"a.wav", fixture::floatWave(5, 6, 40202, std::vector<float>(13), 5 * 6 * 4)}}},
        {"channel past the file's beams", R"([{"filename":"a.wav","channel":2}])", "3", {{"a.wav", good}}},
        {"negative channel", R"([{"filename":"a.wav","channel":-1}])", "3", {{"a.wav", good}}},
        {"channel a text", R"([{"filename":"a.wav","channel":"one"}])", "3", {{"a.wav", good}}},
        {"beam not an object", R"([{"filename":"a.wav"}, 7])", "3", {{"a.wav", good}}},
    };
    for (const auto& row : table)
    {
        auto f = makeConfig(row.beams, row.nchin);
        f.files = row.files;
        const tervik::ConfigFile config = f.config();
        // A row passes only if loadBeamTaps throws a std::error_code equal to 9 in
        // VelmoraErrorCategory. Returning normally or throwing anything else counts as a failure.
        try
        {
            (void)tervik::loadBeamTaps(config, 0, 0, 3);
            ADD_FAILURE() << row.what << ": no error";
        }
        catch (const std::error_code& e)
        {
            EXPECT_EQ(e, std::error_code(9, VelmoraErrorCategory::instance)) << row.what;
        }
        catch (...)
        {
            ADD_FAILURE() << row.what << ": another exception";
        }
    }
}
} // namespace
} // namespace composeir_tests
