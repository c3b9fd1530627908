// Multichannel real FFT against FFTW (single precision, FFTW_MEASURE, one thread)
// in both of FFTW's batch layouts, on the same data, at the sizes and channel
// counts the engine transforms (the table says where each is used). Ours and
// the two FFTW layouts run interleaved in one process (measure.h): 15
// repetitions, the order rotating, each a batch of calls of about a millisecond
// with warm caches. Prints per case the median time per call [worst] of each and
// the ratio ours / FFTW's better layout of the same repetition: median [lowest ..
// highest].
//
// FFTW's complex-to-real transform destroys its input, so every timed call (ours
// too) is timed by hand around the transform alone while the input is restored
// outside the timed span.
#include "fft/fft.h"
#include "measure.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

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

struct FftwFree
{
    void operator()(void* p) const { fftwf_free(p); }
};
template <typename T> using FftwArray = std::unique_ptr<T[], FftwFree>;
template <typename T> FftwArray<T> fftwArray(std::size_t n)
{
    return FftwArray<T>(static_cast<T*>(fftwf_malloc(n * sizeof(T))));
}

enum class Impl
{
    ours,
    fftwPlanar,     // channel after channel: howmany = C, stride 1, dist = n
    fftwInterleaved // our layout: howmany = C, stride = C, dist = 1
};
// One case: n points, C channels, both directions, all three implementations.
struct Case
{
    Case(int size, int channels) : n(size), C(channels), bins(n / 2 + 1)
    {
        const std::size_t real = static_cast<std::size_t>(n) * C, cplx = static_cast<std::size_t>(bins) * C;
        x = fftwArray<float>(real);
        y = fftwArray<float>(real);
        X = fftwArray<cf>(cplx);
        Xsrc = fftwArray<cf>(cplx);
        xp = fftwArray<float>(real);
        yp = fftwArray<float>(real);
        Xp = fftwArray<cf>(cplx);
        Xpsrc = fftwArray<cf>(cplx);

        auto* fX = reinterpret_cast<fftwf_complex*>(X.get());
        auto* fXp = reinterpret_cast<fftwf_complex*>(Xp.get());
        // Planar: channel c's samples at xp[c * n + t], its bins at Xp[c * bins + k].
        planarF =
            fftwf_plan_many_dft_r2c(1, &n, C, xp.get(), nullptr, 1, n, fXp, nullptr, 1, bins, FFTW_MEASURE);
        planarB =
            fftwf_plan_many_dft_c2r(1, &n, C, fXp, nullptr, 1, bins, yp.get(), nullptr, 1, n, FFTW_MEASURE);
        // Interleaved: sample t of channel c at x[t * C + c], bin k at X[k * C + c].
        interF = fftwf_plan_many_dft_r2c(1, &n, C, x.get(), nullptr, C, 1, fX, nullptr, C, 1, FFTW_MEASURE);
        interB = fftwf_plan_many_dft_c2r(1, &n, C, fX, nullptr, C, 1, y.get(), nullptr, C, 1, FFTW_MEASURE);

        // The same signal in both layouts (planning overwrote the arrays).
        std::mt19937 rng(static_cast<unsigned>(n * 100 + C));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < C; ++c)
                xp[static_cast<std::size_t>(c) * n + t] = x[static_cast<std::size_t>(t) * C + c] = u(rng);
        // A spectrum for the inverse: ours of the signal.
        ours.fft(x.get(), Xsrc.get(), tervik::ParallelPool::single);
        for (int k = 0; k < bins; ++k)
            for (int c = 0; c < C; ++c)
                Xpsrc[static_cast<std::size_t>(c) * bins + k] = Xsrc[static_cast<std::size_t>(k) * C + c];
        checkAgreement();
    }
    ~Case()
    {
        fftwf_destroy_plan(planarF);
        fftwf_destroy_plan(planarB);
        fftwf_destroy_plan(interF);
        fftwf_destroy_plan(interB);
    }
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    // Relative RMS difference ours vs FFTW, both directions, to show the timed
    // transforms compute the same thing.
    void checkAgreement()
    {
        const std::size_t cplx = static_cast<std::size_t>(bins) * C, real = static_cast<std::size_t>(n) * C;
        fftwf_execute(interF);
        double e = 0, r = 0;
        for (std::size_t i = 0; i < cplx; ++i)
            e += std::norm(std::complex<double>(X[i]) - std::complex<double>(Xsrc[i])), r += std::norm(X[i]);
        agreeForward = std::sqrt(e / r);
        std::copy(Xsrc.get(), Xsrc.get() + cplx, X.get());
        fftwf_execute(interB);
        ours.ifft(Xsrc.get(), yp.get(), tervik::ParallelPool::single); // yp is only ever an output
        e = r = 0;
        for (std::size_t i = 0; i < real; ++i)
            e += std::pow(double(y[i]) - yp[i], 2), r += double(y[i]) * y[i];
        agreeBackward = std::sqrt(e / r);
    }

    // One timed transform; returns seconds.
    double run(Impl impl, bool forward)
    {
        const std::size_t cplx = static_cast<std::size_t>(bins) * C;
        using clock = std::chrono::steady_clock;
        clock::time_point t0, t1;
        if (forward)
        {
            t0 = clock::now();
            if (impl == Impl::ours)
                ours.fft(x.get(), X.get(), tervik::ParallelPool::single);
            else
                fftwf_execute(impl == Impl::fftwPlanar ? planarF : interF);
            t1 = clock::now();
        }
        else if (impl == Impl::ours)
        {
            t0 = clock::now();
            ours.ifft(Xsrc.get(), y.get(), tervik::ParallelPool::single);
            t1 = clock::now();
        }
        else
        {
            // restore the input FFTW destroys, untimed
            if (impl == Impl::fftwPlanar)
                std::memcpy(Xp.get(), Xpsrc.get(), cplx * sizeof(cf));
            else
                std::memcpy(X.get(), Xsrc.get(), cplx * sizeof(cf));
            t0 = clock::now();
            fftwf_execute(impl == Impl::fftwPlanar ? planarB : interB);
            t1 = clock::now();
        }
        return std::chrono::duration<double>(t1 - t0).count();
    }

    int n, C, bins;
    tervik::FFT ours{static_cast<std::size_t>(n), static_cast<std::size_t>(C)};
    FftwArray<float> x, y, xp, yp;
    FftwArray<cf> X, Xsrc, Xp, Xpsrc;
    fftwf_plan planarF, planarB, interF, interB;
    double agreeForward = 0, agreeBackward = 0;
};

// Where the engine runs a case; "" for sizes kept for comparison only.
struct Use
{
    int n, C;
    bool forward, backward; // the directions the engine runs
    const char* where;
};
const Use kUses[] = {
    {1944, 88, true, false, "input half (1045-frame blocks at 96 kHz, room for band limits)"},
    {1944, 1, true, true, "kernel refresh; 1-channel output (band limits)"},
    {1944, 4, false, true, "output of 2..4 channels (band limits)"},
    {1944, 16, false, true, "output of 16 channels (band limits)"},
    {1944, 32, false, true, "output of 32 channels (band limits)"},
    {1536, 88, true, false, "input half (1045-frame blocks at 96 kHz, no room)"},
    {1296, 88, true, false, "input half (48 kHz files)"},
    {1536, 1, true, true, "kernel refresh; 1-channel output (no room)"},
    {1536, 4, false, true, "output of 2..4 channels"},
    {1536, 8, false, true, "output of 5..8 channels"},
    {1536, 16, false, true, "output of 16 channels"},
    {1536, 24, false, true, "output of 24 channels"},
    {1536, 32, false, true, "output of 32 channels"},
    {1536, 88, false, true, "raw array output"},
    {3072, 16, false, true, "16 channels, 2x oversampled"},
    {1536, 84, true, false, "kernel set-up, a beam's kernels"},
    {486, 84, false, true, "kernel set-up, a beam's kernels"},
    {486, 1, false, true, "kernel refresh"},
    {512, 1, false, true, "kernel refresh (colder)"},
    {1296, 84, true, false, "kernel set-up, a beam's responses"},
    {199, 84, true, true, "kernel set-up, compaction (prime)"},
    {1296, 1, true, true, ""},
    {199, 1, true, true, ""},
};

std::vector<std::unique_ptr<Case>> cases; // parallel to kUses

// Per case and direction: seconds per call of each implementation in each
// repetition.
struct Timings
{
    std::vector<double> ours, planar, inter;
};
std::map<std::pair<int, bool>, Timings> timings;

void BM_Interleaved(benchmark::State& state, int index, bool forward)
{
    Case& c = *cases[std::size_t(index)];
    // Calls per batch: about a millisecond of ours.
    double one = 0;
    for (int i = 0; i < 5; ++i)
        one += c.run(Impl::ours, forward);
    const int calls = std::max(1, static_cast<int>(1e-3 / (one / 5)));
    const auto batch = [&](Impl impl)
    {
        c.run(impl, forward); // untimed: the implementation's data back in cache
        double total = 0;
        for (int i = 0; i < calls; ++i)
            total += c.run(impl, forward);
        return total / calls;
    };
    Timings& t = timings[{index, forward}];
    const Impl order[3] = {Impl::ours, Impl::fftwPlanar, Impl::fftwInterleaved};
    for (auto _ : state)
        for (int r = 0; r < 15; ++r)
            for (int i = 0; i < 3; ++i)
            {
                const Impl impl = order[(r + i) % 3];
                const double sec = batch(impl);
                (impl == Impl::ours ? t.ours : impl == Impl::fftwPlanar ? t.planar : t.inter).push_back(sec);
            }
    state.counters["ours_us"] = tervik::bench::stats(t.ours, false).median * 1e6;
}

void printTable()
{
    std::printf(
        "\nours / FFTW's better layout of the same repetition (below 1.0: ours faster); microseconds per "
        "call, median of 15 repetitions [worst]\n");
    std::printf("%5s %3s %-8s %17s %17s %17s %24s  %-8s %s\n", "n", "C", "dir", "ours", "fftw planar",
                "fftw interleaved", "ours / best", "diff", "used by the engine");
    for (std::size_t i = 0; i < std::size(kUses); ++i)
        for (bool forward : {true, false})
        {
            const auto it = timings.find({int(i), forward});
            if (it == timings.end()) continue;
            const Timings& t = it->second;
            std::vector<double> ratio;
            for (std::size_t r = 0; r < t.ours.size(); ++r)
                ratio.push_back(t.ours[r] / std::min(t.planar[r], t.inter[r]));
            const auto o = tervik::bench::stats(t.ours, false), p = tervik::bench::stats(t.planar, false),
                       q = tervik::bench::stats(t.inter, false), x = tervik::bench::stats(ratio, false);
            const Use& u = kUses[i];
            const bool used = forward ? u.forward : u.backward;
            std::printf(
                "%5d %3d %-8s %7.2f [%7.2f] %7.2f [%7.2f] %7.2f [%7.2f] %7.3f [%6.3f .. %6.3f]  %-8.2g %s\n",
                u.n, u.C, forward ? "forward" : "backward", o.median * 1e6, o.worst * 1e6, p.median * 1e6,
                p.worst * 1e6, q.median * 1e6, q.worst * 1e6, x.median, x.low, x.high,
                forward ? cases[i]->agreeForward : cases[i]->agreeBackward, used ? u.where : "");
        }
    std::printf("(diff: relative RMS difference ours vs FFTW on the timed data)\n");
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (std::size_t i = 0; i < std::size(kUses); ++i)
    {
        cases.push_back(std::make_unique<Case>(kUses[i].n, kUses[i].C));
        for (bool forward : {true, false})
        {
            const std::string name = std::string(forward ? "forward" : "backward") +
                                     "/n=" + std::to_string(kUses[i].n) + "/C=" + std::to_string(kUses[i].C);
            benchmark::RegisterBenchmark(name.c_str(), BM_Interleaved, int(i), forward)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    printTable();
    benchmark::Shutdown();
    return 0;
}
