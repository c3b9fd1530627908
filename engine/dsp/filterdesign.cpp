#include "dsp/filterdesign.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tervik
{
namespace
{
constexpr double pi = std::numbers::pi;

// Single-precision value of 10^(-1/2): the LFE channel's -10 dB.
constexpr double lfeGain = 0.3162277638912201;

bool isReal(Root r)
{
    return r.imag() == 0.0;
}

// cplxpair, also telling whether some complex entry found no complex partner.
std::vector<Root> pairConjugates(const std::vector<Root>& roots, bool* lone)
{
    std::vector<Root> out;
    std::vector<char> taken(roots.size(), 0);
    for (std::size_t i = 0; i < roots.size(); ++i)
    {
        if (taken[i]) continue;
        const Root r = roots[i];
        if (!isReal(r))
        {
            // Only a complex entry can be the partner: pairing with a real root
            // would silently drop that root from the design.
            std::size_t best = roots.size();
            double bestDist = 0.0;
            for (std::size_t j = i + 1; j < roots.size(); ++j)
            {
                if (taken[j] || isReal(roots[j])) continue;
                const double d = std::hypot(r.real() - roots[j].real(), roots[j].imag() + r.imag());
                if (best == roots.size() || d < bestDist)
                {
                    best = j;
                    bestDist = d;
                }
            }
            if (best != roots.size())
                taken[best] = 1;
            else if (lone)
                *lone = true;
        }
        out.push_back(r);
    }
    return out;
}

// True when every pair position (0,1), (2,3), ... holds two real roots or a
// conjugate pair, and a single last entry is real.
bool pairsAdjacent(const std::vector<Root>& v)
{
    for (std::size_t i = 0; i < v.size(); i += 2)
    {
        const bool hasNext = i + 1 < v.size();
        if (isReal(v[i]))
        {
            if (hasNext && !isReal(v[i + 1])) return false;
        }
        else if (!hasNext || v[i + 1] != std::conj(v[i]))
            return false;
    }
    return true;
}

// Brings real roots together in pairs. The first pass moves, for every real root,
// the next real root in front of it. That keeps conjugate pairs aligned when the
// list holds at most two real roots that meet, or only real roots; when it does not
// (a single real root between complex pairs, three real roots among them), the
// list is regrouped instead: conjugate pairs stay in order, real roots pair up in
// order, and a last unpaired real root goes to the end.
void gatherReals(std::vector<Root>& v)
{
    std::vector<Root> first = v;
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        if (!isReal(first[i])) continue;
        for (std::size_t k = i + 1; k < first.size(); ++k)
            if (isReal(first[k]))
            {
                std::rotate(first.begin() + static_cast<std::ptrdiff_t>(i),
                            first.begin() + static_cast<std::ptrdiff_t>(k),
                            first.begin() + static_cast<std::ptrdiff_t>(k + 1));
                break;
            }
    }
    if (pairsAdjacent(first))
    {
        v = std::move(first);
        return;
    }
    // Entries come from doubleUp, so every complex root is followed by its conjugate.
    std::size_t i = 0;
    while (i < v.size())
    {
        if (!isReal(v[i]))
        {
            i += 2;
            continue;
        }
        std::size_t k = i + 1;
        while (k < v.size() && !isReal(v[k]))
            ++k;
        const auto at = [&](std::size_t n) { return v.begin() + static_cast<std::ptrdiff_t>(n); };
        if (k < v.size())
        {
            std::rotate(at(i + 1), at(k), at(k + 1));
            i += 2;
        }
        else
        {
            std::rotate(at(i), at(i + 1), v.end());
            break;
        }
    }
}
} // namespace

Root noRoot()
{
    return {std::numeric_limits<double>::quiet_NaN(), 0.0};
}

bool isNoRoot(Root r)
{
    return std::isnan(r.real()) && r.imag() == 0.0;
}

FilterDesign FilterDesign::butterworth(double wc, int order, bool highpass)
{
    FilterDesign d;
    if (order <= 0) return d;
    if (!(wc > 0.0 && wc < pi))
        throw std::invalid_argument(
            "Butterworth cut-off must lie strictly between 0 and the Nyquist frequency");
    const int n = order;
    const bool odd = n % 2 != 0;
    std::vector<Root> sp;
    sp.reserve(static_cast<std::size_t>(n));
    if (odd) sp.emplace_back(-wc, 0.0);
    for (int i = 0; i < n / 2; ++i)
    {
        const double alpha = i * pi / n + (odd ? pi / n : pi / (2.0 * n));
        const double re = -wc * std::cos(alpha), im = wc * std::sin(alpha);
        sp.emplace_back(re, im);
        sp.emplace_back(re, -im);
    }
    d.splane_append(sp, {});
    d.zeros.assign(static_cast<std::size_t>(n), Root(highpass ? 1.0 : -1.0, 0.0));
    d.gain /= std::abs(d.eval(Root(highpass ? -1.0 : 1.0, 0.0)));
    return d;
}

void FilterDesign::splane_append(const std::vector<Root>& sPoles, const std::vector<Root>& sZeros)
{
    for (const Root& s : sPoles)
        poles.push_back(std::exp(s));
    for (const Root& s : sZeros)
        zeros.push_back(std::exp(s));
}

Root FilterDesign::eval(Root z) const
{
    Root num(1.0, 0.0), den(1.0, 0.0);
    for (const Root& r : zeros)
        num *= z - r;
    for (const Root& r : poles)
        den *= z - r;
    return gain * (num / den);
}

std::vector<double> FilterDesign::getSOS() const
{
    // Cancellation walk: merge both lists in design order, dropping a pole and a
    // zero that meet exactly equal (the de-emphasis pole at z = 1 and a high-pass zero).
    std::vector<Root> P, Z;
    {
        std::size_t i = 0, j = 0;
        for (;;)
        {
            while (i < poles.size() && j < zeros.size() && poles[i] == zeros[j])
            {
                ++i;
                ++j;
            }
            if (i >= poles.size())
            {
                while (j < zeros.size())
                    Z.push_back(zeros[j++]);
                break;
            }
            if (j >= zeros.size())
            {
                P.push_back(poles[i++]);
                continue;
            }
            const Root p = poles[i], z = zeros[j];
            if (p.real() < z.real() || (p.real() == z.real() && p.imag() < z.imag()))
                P.push_back(poles[i++]);
            else
                Z.push_back(zeros[j++]);
        }
    }

    std::vector<double> sos;
    if (P.empty() && Z.empty())
    {
        // Nothing left to filter, but a gain of its own (an LFE level without a
        // crossover) must not be lost.
        if (gain != 1.0) sos = {gain, 0.0, 0.0, 1.0, 0.0, 0.0};
        return sos;
    }

    bool lone = false;
    std::vector<Root> pr = pairConjugates(P, &lone);
    std::stable_sort(pr.begin(), pr.end(), unitCircleDistance);
    const std::vector<Root> zr = pairConjugates(Z, &lone);
    if (lone) throw std::invalid_argument("complex root without its conjugate: no real sections exist");
    std::vector<Root> pp = doubleUp(pr), zz = doubleUp(zr);
    gatherReals(pp);
    gatherReals(zz);

    // Match every pole pair with the nearest zero pair still free.
    std::vector<Root> m;
    std::vector<char> taken((zz.size() + 1) / 2, 0);
    const auto takeZeros = [&](std::size_t k)
    {
        taken[k / 2] = 1;
        m.push_back(zz[k]);
        m.push_back(k + 1 < zz.size() ? zz[k + 1] : noRoot());
    };
    for (std::size_t p = 0; p < pp.size(); p += 2)
    {
        std::size_t best = zz.size();
        double bestDist = 0.0;
        for (std::size_t k = 0; k < zz.size(); k += 2)
        {
            if (taken[k / 2]) continue;
            const double d = std::abs(zz[k] - pp[p]);
            if (best == zz.size() || d < bestDist)
            {
                best = k;
                bestDist = d;
            }
        }
        if (best < zz.size())
            takeZeros(best);
        else
        {
            // No zeros left: keep the pole pair's section aligned with an empty numerator.
            m.push_back(noRoot());
            m.push_back(noRoot());
        }
    }
    for (std::size_t k = 0; k < zz.size(); k += 2)
        if (!taken[k / 2]) takeZeros(k);
    // Both sides to one even length; a missing root is the marker, which realises
    // the design up to a pure delay when pole and zero counts differ.
    const std::size_t len = std::max(pp.size() + (pp.size() & 1), m.size() + (m.size() & 1));
    pp.resize(len, noRoot());
    m.resize(len, noRoot());

    sos.reserve(len * 3);
    for (std::size_t s = len; s >= 2;)
    {
        s -= 2;
        std::vector<double> b = poly({m[s], m[s + 1]});
        std::vector<double> a = poly({pp[s], pp[s + 1]});
        double u = 1.0 / a[0];
        for (double& v : a)
            v *= u;
        if (s == 0) u *= gain;
        for (double& v : b)
            v *= u;
        b.resize(3, 0.0);
        a.resize(3, 0.0);
        sos.insert(sos.end(), b.begin(), b.end());
        sos.insert(sos.end(), a.begin(), a.end());
    }
    return sos;
}

Deemphasis::Deemphasis(float LF, float crossover, int order, bool lfe, float emphasis, float fs)
{
    const double rate = fs;
    if (!(std::isfinite(rate) && rate > 0.0)) return;
    const auto omega = [rate](float f) { return 2.0 * pi * static_cast<double>(f) / rate; };
    const auto designable = [&](float f) { return std::isfinite(f) && f > 0.0f && omega(f) < pi; };

    const bool lfOn = designable(LF);
    if (lfOn)
    {
        const FilterDesign hp = butterworth(omega(LF), 3, true);
        poles.insert(poles.end(), hp.poles.begin(), hp.poles.end());
        zeros.insert(zeros.end(), hp.zeros.begin(), hp.zeros.end());
        gain *= hp.gain;
    }
    // The shelf's pole at z = 1 relies on the high-pass zero to cancel it; an LF
    // stage that was asked for but could not be built takes the shelf with it.
    const bool lfRefused = LF != 0.0f && !lfOn;
    if (std::isfinite(emphasis) && emphasis > 0.0f && !lfRefused)
        splane_append({Root(0.0, 0.0)}, {Root(-omega(emphasis), 0.0)});
    gain /= std::abs(eval(Root(-1.0, 0.0)));

    if (designable(crossover))
    {
        const FilterDesign xo = butterworth(omega(crossover), order / 2, !lfe);
        for (int twice = 0; twice < 2; ++twice)
        {
            poles.insert(poles.end(), xo.poles.begin(), xo.poles.end());
            zeros.insert(zeros.end(), xo.zeros.begin(), xo.zeros.end());
        }
        gain *= xo.gain * xo.gain;
        if (lfe) gain *= lfeGain;
    }
}

bool unitCircleDistance(Root a, Root b)
{
    return std::abs(std::abs(a) - 1.0) < std::abs(std::abs(b) - 1.0);
}

std::vector<Root> cplxpair(const std::vector<Root>& roots)
{
    return pairConjugates(roots, nullptr);
}

std::vector<Root> doubleUp(const std::vector<Root>& roots)
{
    std::vector<Root> out;
    out.reserve(roots.size() * 2);
    for (const Root& r : roots)
    {
        if (isReal(r))
            out.push_back(r);
        else
        {
            out.emplace_back(r.real(), std::abs(r.imag()));
            out.emplace_back(r.real(), -std::abs(r.imag()));
        }
    }
    return out;
}

std::vector<double> poly(const std::vector<Root>& roots)
{
    std::vector<Root> c{Root(1.0, 0.0)};
    for (const Root& r : roots)
    {
        if (isNoRoot(r)) continue;
        c.push_back(Root(0.0, 0.0));
        for (std::size_t k = c.size() - 1; k > 0; --k)
            c[k] -= r * c[k - 1];
    }
    std::vector<double> out(c.size());
    for (std::size_t k = 0; k < c.size(); ++k)
        out[k] = c[k].real();
    return out;
}

template <typename T> void RationalFilter::initProc(const T* x, T* y) noexcept
{
    const int C = channels;
    if (C <= 0 || x == nullptr) return;
    const std::size_t nc = static_cast<std::size_t>(C);
    const std::size_t rows = state.size() / nc;
    double sa = 0.0, sb = 0.0;
    for (double v : a)
        sa += v;
    for (double v : b)
        sb += v;
    const double G = sb / sa;
    const bool steady = std::isfinite(G);
    for (std::size_t c = 0; c < nc; ++c)
    {
        // Read before writing: y may be x.
        const double xc = static_cast<double>(x[c]);
        const T yc = steady ? static_cast<T>(xc * G) : T(0);
        if (y) y[c] = yc;
        for (std::size_t i = rows; i-- > 0;)
        {
            double s = 0.0;
            if (steady)
            {
                s = (i + 1 < rows ? state[(i + 1) * nc + c] : 0.0) +
                    (i + 1 < b.size() ? b[i + 1] * xc : 0.0) -
                    (i + 1 < a.size() ? a[i + 1] * static_cast<double>(yc) : 0.0);
            }
            state[i * nc + c] = s;
        }
    }
}

template void RationalFilter::initProc<float>(const float*, float*) noexcept;
template void RationalFilter::initProc<double>(const double*, double*) noexcept;

void RationalFilter::proc(float* data, int frames, int stride) noexcept
{
    const int C = channels;
    if (data == nullptr || frames <= 0 || C <= 0) return;
    const std::size_t nc = static_cast<std::size_t>(C);
    const std::size_t rows = state.size() / nc;
    const std::ptrdiff_t step = stride;

    if (rows == 3 && a.size() == 3 && b.size() == 3)
    {
        // The sections built by init: coefficients and state in registers.
        const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
        for (std::size_t c = 0; c < nc; ++c)
        {
            double s0 = state[c], s1 = state[nc + c];
            const double s2 = state[2 * nc + c];
            float* p = data + c;
            for (int t = 0; t < frames; ++t, p += step)
            {
                const double xv = *p;
                const double yv = b0 * xv + s0;
                s0 = s1 + b1 * xv - a1 * yv;
                s1 = s2 + b2 * xv - a2 * yv;
                *p = static_cast<float>(yv);
            }
            state[c] = s0;
            state[nc + c] = s1;
        }
        return;
    }

    const double b0 = b.empty() ? 0.0 : b[0];
    for (std::size_t c = 0; c < nc; ++c)
    {
        float* p = data + c;
        for (int t = 0; t < frames; ++t, p += step)
        {
            const double xv = *p;
            const double yv = b0 * xv + (rows > 0 ? state[c] : 0.0);
            for (std::size_t i = 0; i + 1 < rows; ++i)
                state[i * nc + c] = state[(i + 1) * nc + c] + (i + 1 < b.size() ? b[i + 1] * xv : 0.0) -
                                    (i + 1 < a.size() ? a[i + 1] * yv : 0.0);
            *p = static_cast<float>(yv);
        }
    }
}

void SOSFilter::init(const std::vector<double>& sos, int nChannels)
{
    channels = nChannels;
    sections.resize(sos.size() / 6);
    const std::size_t nc = static_cast<std::size_t>(std::max(nChannels, 0));
    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        RationalFilter& s = sections[i];
        s.channels = nChannels;
        s.a.assign(sos.begin() + static_cast<std::ptrdiff_t>(6 * i + 3),
                   sos.begin() + static_cast<std::ptrdiff_t>(6 * i + 6));
        s.b.assign(sos.begin() + static_cast<std::ptrdiff_t>(6 * i),
                   sos.begin() + static_cast<std::ptrdiff_t>(6 * i + 3));
        s.state.resize(std::max(s.a.size(), s.b.size()) * nc, 0.0);
    }
}

void SOSFilter::initProc(float* xy) noexcept
{
    for (RationalFilter& s : sections)
        s.initProc(xy, xy);
}

void SOSFilter::proc(float* data, int frames, int stride) noexcept
{
    for (RationalFilter& s : sections)
        s.proc(data, frames, stride);
}

void procCascadesScalar(SOSFilter* filters, int count, float* data, int frames) noexcept
{
    for (int c = 0; c < count; ++c)
        filters[c].proc(data + c, frames, count);
}

namespace
{
#if defined(__AVX2__)
// Whether a cascade is one channel of biquads in init's form (three state rows,
// the last one staying 0), with at most kMaxSections sections.
constexpr int kMaxSections = 8;
bool biquads(const SOSFilter& f) noexcept
{
    if (f.channels != 1 || f.sections.size() > std::size_t(kMaxSections)) return false;
    for (const RationalFilter& s : f.sections)
        if (s.channels != 1 || s.a.size() != 3 || s.b.size() != 3 || s.state.size() != 3) return false;
    return true;
}

// Four channels c0 .. c0+3 through NS sections each (a lane without section i
// keeps its value through it). Per lane the operations and roundings of
// RationalFilter::proc.
template <int NS> void fourChannels(SOSFilter* f, int count, float* data, int frames) noexcept
{
    __m256d b0[NS], b1[NS], b2[NS], a1[NS], a2[NS], s0[NS], s1[NS], s2[NS], active[NS];
    for (int i = 0; i < NS; ++i)
    {
        alignas(32) double c[9][4] = {};
        for (int l = 0; l < 4; ++l)
        {
            if (f[l].sections.size() <= std::size_t(i)) continue;
            const RationalFilter& s = f[l].sections[std::size_t(i)];
            c[0][l] = s.b[0];
            c[1][l] = s.b[1];
            c[2][l] = s.b[2];
            c[3][l] = s.a[1];
            c[4][l] = s.a[2];
            c[5][l] = s.state[0];
            c[6][l] = s.state[1];
            c[7][l] = s.state[2];
            std::memset(&c[8][l], 0xFF, sizeof(double));
        }
        b0[i] = _mm256_load_pd(c[0]);
        b1[i] = _mm256_load_pd(c[1]);
        b2[i] = _mm256_load_pd(c[2]);
        a1[i] = _mm256_load_pd(c[3]);
        a2[i] = _mm256_load_pd(c[4]);
        s0[i] = _mm256_load_pd(c[5]);
        s1[i] = _mm256_load_pd(c[6]);
        s2[i] = _mm256_load_pd(c[7]);
        active[i] = _mm256_load_pd(c[8]);
    }
    float* p = data;
    for (int t = 0; t < frames; ++t, p += count)
    {
        __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(p));
        for (int i = 0; i < NS; ++i)
        {
            const __m256d y = _mm256_add_pd(_mm256_mul_pd(b0[i], x), s0[i]);
            s0[i] = _mm256_sub_pd(_mm256_add_pd(s1[i], _mm256_mul_pd(b1[i], x)), _mm256_mul_pd(a1[i], y));
            s1[i] = _mm256_sub_pd(_mm256_add_pd(s2[i], _mm256_mul_pd(b2[i], x)), _mm256_mul_pd(a2[i], y));
            // The section's output as stored in place, read back by the next.
            x = _mm256_blendv_pd(x, _mm256_cvtps_pd(_mm256_cvtpd_ps(y)), active[i]);
        }
        _mm_storeu_ps(p, _mm256_cvtpd_ps(x));
    }
    for (int i = 0; i < NS; ++i)
    {
        alignas(32) double c0[4], c1[4];
        _mm256_store_pd(c0, s0[i]);
        _mm256_store_pd(c1, s1[i]);
        for (int l = 0; l < 4; ++l)
            if (f[l].sections.size() > std::size_t(i))
            {
                f[l].sections[std::size_t(i)].state[0] = c0[l];
                f[l].sections[std::size_t(i)].state[1] = c1[l];
            }
    }
}
#endif
} // namespace

void procCascades(SOSFilter* filters, int count, float* data, int frames) noexcept
{
    if (data == nullptr || frames <= 0 || count <= 0) return;
    int c = 0;
#if defined(__AVX2__)
    for (; c + 4 <= count; c += 4)
    {
        SOSFilter* f = filters + c;
        std::size_t sections = 0;
        bool vector = true;
        for (int l = 0; l < 4; ++l)
        {
            vector = vector && biquads(f[l]);
            sections = std::max(sections, f[l].sections.size());
        }
        if (!vector)
        {
            for (int l = 0; l < 4; ++l)
                f[l].proc(data + c + l, frames, count);
            continue;
        }
        float* d = data + c;
        switch (sections)
        {
        case 0:
            break;
        case 1:
            fourChannels<1>(f, count, d, frames);
            break;
        case 2:
            fourChannels<2>(f, count, d, frames);
            break;
        case 3:
            fourChannels<3>(f, count, d, frames);
            break;
        case 4:
            fourChannels<4>(f, count, d, frames);
            break;
        case 5:
            fourChannels<5>(f, count, d, frames);
            break;
        case 6:
            fourChannels<6>(f, count, d, frames);
            break;
        case 7:
            fourChannels<7>(f, count, d, frames);
            break;
        default:
            fourChannels<8>(f, count, d, frames);
            break;
        }
    }
#endif
    for (; c < count; ++c)
        filters[c].proc(data + c, frames, count);
}
} // namespace tervik
