#include "dsp/bandlimit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik
{
namespace
{
constexpr double kPi = std::numbers::pi;

// Kaiser's estimates: taps less one for a transition of dw rad per sample at A
// dB, and the transition that `taps` taps less one give.
double kaiserOrder(double A, double dw)
{
    return (A - 7.95) / (2.285 * dw);
}
double kaiserTransition(double A, int order)
{
    return (A - 7.95) / (2.285 * double(order));
}

double kaiserBeta(double A)
{
    if (A > 50.0) return 0.1102 * (A - 8.7);
    if (A >= 21.0) return 0.5842 * std::pow(A - 21.0, 0.4) + 0.07886 * (A - 21.0);
    return 0.0;
}

// I0, the modified Bessel function of order 0 (power series; converges for the
// arguments of Kaiser windows, beta up to about 20).
double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The windowed sinc of `order` + 1 taps (order even), cutoff fc cycles per
// sample, normalised to unit gain at DC.
std::vector<double> kaiserLowPass(int order, double fc, double A)
{
    const double beta = kaiserBeta(A);
    const int half = order / 2;
    std::vector<double> h(std::size_t(order) + 1);
    double sum = 0.0;
    for (int t = 0; t <= order; ++t)
    {
        const int k = t - half;
        const double sinc = k == 0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * k) / (kPi * k);
        const double r = half > 0 ? double(k) / half : 0.0;
        h[std::size_t(t)] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        sum += h[std::size_t(t)];
    }
    for (double& v : h)
        v /= sum;
    return h;
}
} // namespace

int bandLimitRoom(double fs) noexcept
{
    if (!(fs > 0.0) || !std::isfinite(fs)) return 0;
    const double stop = std::min(kBandSharpestStop, fs / 2);
    const double pass = stop > kBandPass ? kBandPass : 0.9 * stop;
    const int order = int(std::ceil(kaiserOrder(kBandAttenuation, 2.0 * kPi * (stop - pass) / fs)));
    return order + order % 2;
}

BandLimit bandLimitFor(double fs, int U, double readerRate, bool raw, int room)
{
    BandLimit b;
    if (room < 2 || !(fs > 0.0) || U < 1 || !(readerRate > 0.0) || !std::isfinite(readerRate)) return b;
    double stop = std::min(fs / 2, readerRate / 2);
    if (raw)
    {
        if (!(stop < fs / 2)) return b; // read at the capsules' own rate or above: untouched
    }
    else
        stop = std::min(stop, kBandDesignStop);

    const int order = room - room % 2;
    // The narrowest transition the room holds at kBandAttenuation.
    const double narrowest = kaiserTransition(kBandAttenuation, order) * fs / (2.0 * kPi);
    b.stop = stop;
    b.pass = std::min(kBandPass, stop - narrowest);
    if (!(b.pass > 0.0)) return BandLimit{};
    const double dw = 2.0 * kPi * (b.stop - b.pass) / fs;
    b.attenuation = std::min(kBandMaxAttenuation, 7.95 + 2.285 * dw * order);
    const int needed = int(std::ceil(kaiserOrder(b.attenuation, dw)));
    const int used = std::min(order, needed + needed % 2);
    b.lowPass = kaiserLowPass(used, (b.pass + b.stop) / (2.0 * fs), b.attenuation);
    return b;
}

int BandLimit::topBin(int L, double fs) const noexcept
{
    if (lowPass.empty() || L < 1) return L / 2;
    const int first = int(std::ceil(stop * L / fs)); // first bin at or above stop
    return std::clamp(first - 1, 0, L / 2);
}

std::vector<std::complex<float>> BandLimit::response(int L, double fs, int delay) const
{
    std::vector<std::complex<float>> H(std::size_t(std::max(L, 0) / 2 + 1));
    const int top = topBin(L, fs);
    const int centre = int(lowPass.size() / 2);
    for (int k = 0; k <= top; ++k)
    {
        // Symmetric taps: a real sum (cos(w t) by rotation), then the delay's phase.
        double sum = lowPass.empty() ? 1.0 : lowPass[std::size_t(centre)];
        const std::complex<double> turn = std::polar(1.0, 2.0 * kPi * double(k) / L);
        std::complex<double> at = turn;
        for (int t = 1; t <= centre; ++t, at *= turn)
            sum += 2.0 * lowPass[std::size_t(centre + t)] * at.real();
        const double phase = -2.0 * kPi * double(k) * std::fmod(double(delay), double(L)) / L;
        H[std::size_t(k)] = std::complex<float>(std::polar(sum, phase));
    }
    return H;
}
} // namespace tervik
