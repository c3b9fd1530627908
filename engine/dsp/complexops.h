// Complex division and magnitude in single precision, bit for bit as this
// platform's library computes them (GCC's complex float division and glibc's
// hypotf both form the result in double precision and round it once), inline
// and several times faster for finite operands: the kernel set-up runs them
// some two million times per beamformer switch.
//
// Any thread; no allocation.
#pragma once

#include <cmath>
#include <complex>

namespace tervik
{
// a / b. In double precision the products and their sum of finite floats
// neither overflow nor underflow; what is not finite goes to the library.
inline std::complex<float> divideExact(std::complex<float> a, std::complex<float> b) noexcept
{
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    const double den = br * br + bi * bi;
    const std::complex<float> q(static_cast<float>((ar * br + ai * bi) / den),
                                static_cast<float>((ai * br - ar * bi) / den));
    if (std::isnan(q.real()) || std::isnan(q.imag())) return a / b;
    return q;
}

// |z|, as std::hypot(z.real(), z.imag()).
inline float magnitudeExact(std::complex<float> z) noexcept
{
    const double re = z.real(), im = z.imag();
    if (!std::isfinite(re) || !std::isfinite(im)) return std::hypot(z.real(), z.imag());
    return static_cast<float>(std::sqrt(re * re + im * im));
}
} // namespace tervik
