// Real transforms of a prime size by Rader's algorithm (internal to engine/fft).
//
// For a prime p the bins 1 .. p-1 of the transform, taken in the order of the
// powers of a primitive root g, are a cyclic convolution of length p - 1 of the
// samples taken in the order of g's powers with a fixed sequence of unit
// phasors. The convolution runs through the fast multichannel transform of a
// size M = roundup(2 (p - 1) - 1) (432 for the filter sets' 199 taps): one
// forward and one inverse of twice the channels per direction, against kernel
// spectra computed once in double precision. The generic radix pass costs
// about p^2 / 4 multiply-adds per channel; this about three transforms of size M.
//
// Layouts, scaling and threads as FFT's (fft.h): every lane gets the same
// arithmetic whatever the channel count, so a channel's result is the same
// alone or among others, and the same in the AVX2 and the baseline build.
#pragma once

#include <complex>
#include <memory>
#include <vector>

namespace tervik
{
class FFT;

class RaderPlan
{
public:
    // Whether FFT transforms size n through this plan: n prime and at least
    // kMinPrime (below it the generic pass is as fast).
    static bool applies(int n) noexcept;
    static constexpr int kMinPrime = 41;

    // Plans prime size p for C >= 1 channels. Set-up; allocates, throws
    // std::bad_alloc.
    RaderPlan(int p, int C);
    ~RaderPlan();
    RaderPlan(const RaderPlan&) = delete;
    RaderPlan& operator=(const RaderPlan&) = delete;

    // FFT::fft and FFT::ifft of all C channels; no allocation, no lock.
    void forward(const float* in, std::complex<float>* out) noexcept;
    void backward(const std::complex<float>* in, float* out) noexcept;

    int size() const noexcept { return p; }
    int channels() const noexcept { return C; }

private:
    int p = 0, C = 0, M = 0;
    std::vector<int> power;           // p - 1: g^q mod p, the sample order of the convolution
    std::vector<int> inverse;         // p - 1: g^-m mod p, the bin the convolution's entry m lands in
    std::vector<float> kernel;        // 4 x (M/2 + 1) complex as float pairs: forward Re, forward Im,
                                      // backward Re, backward Im parts' spectra, each divided by M
    std::unique_ptr<FFT> fftC, fft2C; // size M, C and 2C channels
    // Work arrays, channel-interleaved rows; the time-domain inputs keep rows
    // p - 1 .. M - 1 zero (the transforms never write their input).
    std::vector<float> timeC, time2C, outC, out2C;          // M rows of C or 2C floats
    std::vector<std::complex<float>> spectrumC, spectrum2C; // M/2 + 1 rows
};
} // namespace tervik
