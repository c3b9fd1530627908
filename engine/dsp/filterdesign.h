// IIR filter design in the z-plane (poles, zeros, gain), its conversion to
// second-order sections, and the sections that run it.
//
// Designs are built once at set-up in double precision; the sections run on
// the rendering thread and neither allocate nor fail.
#pragma once

#include <complex>
#include <vector>

namespace tervik
{
using Root = std::complex<double>;

// H(z) = gain * prod(z - zero) / prod(z - pole). Root lists keep their insertion
// order (the section list depends on it); a conjugate pair is two entries.
// Plain value type; built and read on one thread, allocates.
struct FilterDesign
{
    std::vector<Root> poles;
    std::vector<Root> zeros;
    double gain = 1.0;

    // Digital Butterworth of `order`, s-plane radius wc in radians per sample,
    // poles mapped by z = exp(s); n zeros at z = +1 (high-pass) or z = -1 (low-pass);
    // unit gain at Nyquist (high-pass) or DC (low-pass). Order <= 0: empty, gain 1.
    // Throws std::invalid_argument when order > 0 and wc is not in (0, pi).
    static FilterDesign butterworth(double wc, int order, bool highpass);

    // Appends exp(s) of every s-plane pole to `poles` and of every s-plane zero to
    // `zeros`, in order (unit sample time, no pre-warping, gain unchanged).
    void splane_append(const std::vector<Root>& sPoles, const std::vector<Root>& sZeros);

    // gain * prod(z - zero) / prod(z - pole); an empty list contributes 1.
    Root eval(Root z) const;

    // Second-order sections, six values each: b0 b1 b2 a0 a1 a2 (a0 = 1), in cascade
    // order from the poles farthest from the unit circle to the closest; the whole
    // gain sits in the numerator of the last section; a first-order section has
    // b2 = a2 = 0. A pole and zero that are exactly equal cancel. With unequal pole
    // and zero counts the cascade is z^(poles - zeros) * H(z): the design without
    // its pure delay (or advance). No roots: empty list, or one plain-gain section
    // when the gain is not 1. Throws std::invalid_argument for a complex root
    // without a complex partner (no real-coefficient realisation).
    std::vector<double> getSOS() const;
};

// Output-stage design at sample rate fs (Hz):
//   third-order Butterworth high-pass at LF, and a de-emphasis shelf
//   (z - exp(-2 pi fe / fs)) / (z - 1) at fe whose pole cancels one of the
//   high-pass zeros; the two normalised to unit gain at Nyquist; then, with
//   crossover > 0, a Butterworth of order/2 at the crossover, squared: high-pass
//   for ordinary channels, low-pass times 10^(-1/2) (-10 dB) for the LFE channel.
// A frequency of 0 switches its stage off. So does one that cannot be designed:
// not finite, negative, or (LF, crossover) at or above fs/2; a rate that is not
// finite and positive gives the empty design (pass-through). When an LF stage was
// asked for but switched off, the shelf goes with it, since nothing would then
// cancel its pole at DC. Message thread (set-up); allocates.
struct Deemphasis : FilterDesign
{
    Deemphasis(float LF, float crossover, int order, bool lfe, float emphasis, float fs);
};

// Closer to the unit circle first: | |a| - 1 | < | |b| - 1 |.
bool unitCircleDistance(Root a, Root b);

// One entry per conjugate pair: each complex entry takes as partner the later
// untaken complex entry nearest to its conjugate; real entries pass unchanged.
std::vector<Root> cplxpair(const std::vector<Root>& roots);

// Each complex entry becomes (re, +|im|), (re, -|im|); real entries are copied.
std::vector<Root> doubleUp(const std::vector<Root>& roots);

// Real coefficients of the monic polynomial with these roots, highest power first;
// no-root markers are skipped ({} -> [1], {r} -> [1, -r]).
std::vector<double> poly(const std::vector<Root>& roots);

// Stands for a missing root in a root pair: NaN real part, zero imaginary part.
Root noRoot();
bool isNoRoot(Root r);

// One IIR section, transposed direct form II, double precision.
// state: rows x channels, row-major (row i of channel c at i*channels + c),
// rows = max(|a|, |b|); for a second-order section the last row stays 0.
struct RationalFilter
{
    std::vector<double> a{1.0}; // a0 (= 1), a1, a2
    std::vector<double> b{1.0}; // b0, b1, b2
    std::vector<double> state;
    int channels = 1;

    // Primes the section to the steady state of the constant input x[c] (one value
    // per channel) and writes the matching output x[c] * sum(b) / sum(a), rounded to
    // T, to y[c]. y may be null or the same buffer as x. A section without a finite
    // DC gain (a pole at z = 1) has no steady state: it is set to rest and reports 0.
    // Rendering thread; no allocation. Instantiated for float.
    template <typename T> void initProc(const T* x, T* y) noexcept;

    // Filters `frames` frames in place; sample t of channel c at data[t*stride + c],
    // c < channels. Rendering thread; no allocation.
    void proc(float* data, int frames, int stride) noexcept;
};

// A cascade of sections applied in order.
struct SOSFilter
{
    std::vector<RationalFilter> sections;
    int channels = 1;

    // Loads a section list (six values per section, see FilterDesign::getSOS); a
    // trailing partial section is ignored. States of existing sections are kept,
    // new ones start at rest. Set-up thread; allocates.
    void init(const std::vector<double>& sos, int nChannels);

    // Primes every section to the steady state of the constant input xy[c] and
    // leaves the cascade's steady output in xy (channels values). The first
    // section takes the input, each further one its predecessor's output.
    // Rendering thread; no allocation.
    void initProc(float* xy) noexcept;

    // Runs every section in order over the block in place (layout as
    // RationalFilter::proc). Rendering thread; no allocation.
    void proc(float* data, int frames, int stride) noexcept;
};

// The cascades of all channels of one interleaved block: channel c (sample t at
// data[t * count + c]) through filters[c], a one-channel cascade. The same as
// filters[c].proc(data + c, frames, count) for every c, bit for bit: with AVX2,
// four adjacent channels whose sections are all biquads (what init builds) run
// at once, one channel per double-precision lane with its own coefficients, and
// a frame goes through all sections before the next (each section's output
// still rounded to float, as in place); the rest run one by one. Rendering
// thread; no allocation, no lock.
void procCascades(SOSFilter* filters, int count, float* data, int frames) noexcept;
// The one-by-one form, always built: the reference the vector path is tested
// against.
void procCascadesScalar(SOSFilter* filters, int count, float* data, int frames) noexcept;
} // namespace tervik
