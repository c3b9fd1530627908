// Multichannel real FFT against FFTW (single precision, FFTW_MEASURE, one thread)
// in both of FFTW's batch layouts, on the same data. Prints the ratio table
// ours / FFTW after the runs.
//
// FFTW's complex-to-real transform destroys its input, so every timed call (ours
// too) is timed by hand around the transform alone while the input is restored
// outside the timed span.
#include "fft/fft.h"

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
const char* implName(Impl i)
{
    return i == Impl::ours ? "ours" : i == Impl::fftwPlanar ? "fftw_planar" : "fftw_interleaved";
}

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

struct Key
{
    int n, C;
    bool operator<(const Key& o) const { return C != o.C ? C > o.C : n < o.n; }
};

std::map<Key, std::unique_ptr<Case>> cases;
// Seconds per call of each benchmark: the lowest mean over its runs.
std::map<std::string, double> seconds;

std::string benchName(Key k, Impl impl, bool forward)
{
    return std::string(forward ? "forward" : "backward") + "/n=" + std::to_string(k.n) +
           "/C=" + std::to_string(k.C) + "/" + implName(impl);
}

void registerCase(Key k)
{
    cases[k] = std::make_unique<Case>(k.n, k.C);
    for (bool forward : {true, false})
        for (Impl impl : {Impl::ours, Impl::fftwPlanar, Impl::fftwInterleaved})
        {
            const std::string name = benchName(k, impl, forward);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [k, impl, forward, name](benchmark::State& state)
                                         {
                                             Case& c = *cases.at(k);
                                             double total = 0;
                                             for (auto _ : state)
                                             {
                                                 const double s = c.run(impl, forward);
                                                 state.SetIterationTime(s);
                                                 total += s;
                                             }
                                             // best of the runs (repetitions), for every
                                             // implementation alike: the machine may be shared
                                             const double mean =
                                                 total / static_cast<double>(state.iterations());
                                             const auto it = seconds.find(name);
                                             if (it == seconds.end() || mean < it->second)
                                                 seconds[name] = mean;
                                             state.SetItemsProcessed(state.iterations() * c.C);
                                         })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
}

void printTable()
{
    std::printf("\nours / FFTW (below 1.0: ours faster); microseconds per call, best run of each\n");
    std::printf("%5s %3s %-8s %9s %9s %9s %8s %8s %8s   %s\n", "n", "C", "dir", "ours", "planar", "interl",
                "/planar", "/interl", "/best", "max rel. RMS diff");
    for (const auto& [k, c] : cases)
        for (bool forward : {true, false})
        {
            const auto ours = seconds.find(benchName(k, Impl::ours, forward));
            const auto planar = seconds.find(benchName(k, Impl::fftwPlanar, forward));
            const auto inter = seconds.find(benchName(k, Impl::fftwInterleaved, forward));
            if (ours == seconds.end() || planar == seconds.end() || inter == seconds.end())
                continue; // filtered out
            const double o = ours->second, p = planar->second, i = inter->second;
            std::printf("%5d %3d %-8s %9.2f %9.2f %9.2f %8.3f %8.3f %8.3f   %.2g\n", k.n, k.C,
                        forward ? "forward" : "backward", o * 1e6, p * 1e6, i * 1e6, o / p, o / i,
                        o / std::min(p, i), forward ? c->agreeForward : c->agreeBackward);
        }
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int n : {648, 729, 1296, 1458, 1536, 2916})
        registerCase({n, 88});
    for (int C : {1, 8, 32})
        registerCase({1296, C});
    benchmark::RunSpecifiedBenchmarks();
    printTable();
    benchmark::Shutdown();
    return 0;
}
