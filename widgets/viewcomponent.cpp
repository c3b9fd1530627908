#include "viewcomponent.h"

#include "lookandfeel.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace
{
int checkedLength(int n)
{
    if (n < 16) throw std::invalid_argument("ViewComponent: the analysis length must be at least 16 frames");
    return n;
}

float checkedRate(float fs)
{
    if (!(fs > 0.0f) || !std::isfinite(fs))
        throw std::invalid_argument("ViewComponent: the analysis rate must be a positive number");
    return fs;
}

std::uint8_t saturatingAdd(std::uint8_t a, std::uint8_t b) noexcept
{
    const int s = a + b;
    return static_cast<std::uint8_t>(s > 255 ? 255 : s);
}

// 3/4 and 1/4 of a byte by shifts, truncating: no sum of the two exceeds 253.
inline int threeQuarters(int x) noexcept
{
    return (x >> 1) + (x >> 2);
}
inline int quarter(int x) noexcept
{
    return x >> 2;
}

// One line of m bytes doubled to 2m: each byte becomes two, each 3/4 of itself
// and 1/4 of its neighbour on that side; the end bytes are copied.
void doubleLine(const std::uint8_t* src, std::uint8_t* dst, int m) noexcept
{
    dst[0] = src[0];
    for (int k = 1; k < m; ++k)
        dst[2 * k] = static_cast<std::uint8_t>(threeQuarters(src[k]) + quarter(src[k - 1]));
    for (int k = 0; k < m - 1; ++k)
        dst[2 * k + 1] = static_cast<std::uint8_t>(threeQuarters(src[k]) + quarter(src[k + 1]));
    dst[2 * m - 1] = src[m - 1];
}

// dst = 3/4 a + 1/4 b, byte by byte over n bytes.
void mixRows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* dst, int n) noexcept
{
    for (int x = 0; x < n; ++x)
        dst[x] = static_cast<std::uint8_t>(threeQuarters(a[x]) + quarter(b[x]));
}
// The waves of one bin from its complex values c_k = a_k + i b_k in the
// channel order W, Y, Z, X; each wave is stored as its direction (X, Y, Z) =
// (front, left, up) and its strength.
struct BinWaves
{
    std::vector<std::array<float, 3>>& dirs;
    std::vector<float>& ws;
    float a[4] = {}, b[4] = {};

    // Takes the components of channels Y, Z and X.
    void store(float y, float z, float x, float w)
    {
        dirs.push_back({x, y, z});
        ws.push_back(w);
    }

    // Two plane waves: the real and imaginary parts span a plane of the 4-space
    // that holds both waves' (1, u) vectors; those are the plane's two null
    // directions of w^2 - |u|^2, and the bin's value splits into them with
    // complex amplitudes s1, s2. False (nothing stored) where the split is
    // ill-conditioned.
    bool two()
    {
        const float sumA = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
        const float G = static_cast<float>(std::sqrt(static_cast<double>(sumA) + 1e-20));
        if (!(G >= 1e-5f)) return false;
        float ah[4], bp[4], bh[4];
        for (int k = 0; k < 4; ++k)
            ah[k] = a[k] / G;
        const float p = ah[0] * b[0] + ah[1] * b[1] + ah[2] * b[2] + ah[3] * b[3];
        for (int k = 0; k < 4; ++k)
            bp[k] = b[k] - p * ah[k];
        const float sumB = bp[0] * bp[0] + bp[1] * bp[1] + bp[2] * bp[2] + bp[3] * bp[3];
        const float L = static_cast<float>(std::sqrt(static_cast<double>(sumB) + 1e-20));
        if (!(L >= 1e-5f)) return false;
        for (int k = 0; k < 4; ++k)
            bh[k] = bp[k] / L;
        const float s = 2 * (ah[0] * ah[0] + bh[0] * bh[0]) - 1;
        if (!(s >= 1e-5f)) return false;
        const float e = static_cast<float>(std::sqrt(static_cast<double>(s) + 1e-20));
        const float alpha1 = ah[0] + e * bh[0], beta1 = bh[0] - e * ah[0];
        const float alpha2 = ah[0] - e * bh[0], beta2 = bh[0] + e * ah[0];
        float q1[4], q2[4];
        for (int k = 0; k < 4; ++k)
        {
            q1[k] = alpha1 * ah[k] + beta1 * bh[k];
            q2[k] = alpha2 * ah[k] + beta2 * bh[k];
        }
        if (!(std::abs(q1[0]) >= 1e-5f) || !(std::abs(q2[0]) >= 1e-5f)) return false;
        const float d = alpha1 * beta2 - alpha2 * beta1;
        if (!(d * d >= 1e-12f)) return false;
        const std::complex<float> gp(G, p), iL(0.0f, L);
        const std::complex<float> s1 = (gp * beta2 - iL * alpha2) / d;
        const std::complex<float> s2 = (iL * alpha1 - gp * beta1) / d;
        const float u1[3] = {q1[1] / q1[0], q1[2] / q1[0], q1[3] / q1[0]};
        const float u2[3] = {q2[1] / q2[0], q2[2] / q2[0], q2[3] / q2[0]};
        if (!(u1[0] * u1[0] + u1[1] * u1[1] + u1[2] * u1[2] >= 0.5f)) return false;
        if (!(u2[0] * u2[0] + u2[1] * u2[1] + u2[2] * u2[2] >= 0.5f)) return false;
        const float w1 = static_cast<float>(std::sqrt(static_cast<double>(std::norm(s1 * q1[0])) + 1e-20));
        const float w2 = static_cast<float>(std::sqrt(static_cast<double>(std::norm(s2 * q2[0])) + 1e-20));
        store(u1[0], u1[1], u1[2], w1);
        store(u2[0], u2[1], u2[2], w2);
        return true;
    }

    // One wave: the longer semi-axis of the ellipse that Re((A + iB) e^(i phase))
    // traces, turned to where its W part is not negative; silence gives the
    // direction of channel Y with strength 0.
    void one()
    {
        const float A[3] = {a[1], a[2], a[3]}, B[3] = {b[1], b[2], b[3]};
        const float l = A[0] * B[0] + A[1] * B[1] + A[2] * B[2];
        const float h = (A[0] * A[0] + A[1] * A[1] + A[2] * A[2]) - (B[0] * B[0] + B[1] * B[1] + B[2] * B[2]);
        const float f = std::sqrt(4 * l * l + h * h);
        if (!(f >= 1e-12f)) return store(1.0f, 0.0f, 0.0f, 0.0f);
        const float phi = 0.5f * std::atan2(2 * l / f, h / f);
        const float cp = std::cos(phi), sp = std::sin(phi);
        float U[3], V[3];
        for (int k = 0; k < 3; ++k)
        {
            U[k] = cp * A[k] + sp * B[k];
            V[k] = -sp * A[k] + cp * B[k];
        }
        const float U0 = cp * a[0] + sp * b[0], V0 = -sp * a[0] + cp * b[0];
        if (U0 < 0)
            for (float& u : U)
                u = -u;
        if (V0 < 0)
            for (float& v : V)
                v = -v;
        const float lu = std::sqrt(U[0] * U[0] + U[1] * U[1] + U[2] * U[2]);
        const float lv = std::sqrt(V[0] * V[0] + V[1] * V[1] + V[2] * V[2]);
        const float* cand = lv > lu ? V : U; // U, the major axis, on a tie
        const float len = lv > lu ? lv : lu;
        if (!(len >= 1e-5f)) return store(1.0f, 0.0f, 0.0f, 0.0f);
        store(cand[0] / len, cand[1] / len, cand[2] / len, len);
    }
};
} // namespace

ViewComponent::InnerComp::InnerComp(ViewComponent& view) : owner(&view) {}

ViewComponent::InnerComp::~InnerComp() = default;

void ViewComponent::InnerComp::paint(juce::Graphics& g)
{
    ++owner->paints;
    owner->paintView(g);
}

ViewComponent::ViewComponent(int n, float fs, int size)
    : inner(*this), displaySize(size > 0 ? size : 256), analysisLength(checkedLength(n)),
      analysisRate(checkedRate(fs)), fft(static_cast<std::size_t>(n), 4)
{
    makeWindow();
    makeBinTables();
    makeBlendTable();
    makeBackdrops();
    const std::size_t S = static_cast<std::size_t>(side);
    planes.assign(static_cast<std::size_t>(levels + 1), std::vector<std::uint8_t>(S * 6 * S, 0));
    trail.assign(S * 3 * S, 0);
    for (auto& row : rowPlanes)
        row.assign(S, 0);
    makeMask();
    picture = juce::Image(juce::Image::ARGB, side, side, true);
    frontPicture = juce::Image(juce::Image::ARGB, side, side, true);
    makeScaleTables();

    // The picture covers the component: nothing behind it is painted again
    // when the view repaints.
    setOpaque(true);
    inner.setOpaque(true);
    inner.setSize(displaySize, displaySize);
    addAndMakeVisible(inner);
    addAndMakeVisible(mask);
}

void ViewComponent::makeWindow()
{
    // Hann window of length n + 2 without its two zeros: both ends non-zero.
    const std::size_t N = static_cast<std::size_t>(analysisLength);
    window.resize(N * 4);
    for (std::size_t i = 0; i < N; ++i)
    {
        const float q = static_cast<float>(i + 1) / static_cast<float>(N + 1);
        const float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(q))));
        std::fill_n(window.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, w);
    }
}

void ViewComponent::makeBinTables()
{
    const int n = analysisLength;
    const std::size_t N = static_cast<std::size_t>(n), bins = N / 2 + 1;
    // The first bin at or above 100 Hz, rounded down (bin 6 of 15 Hz); kept
    // inside the bins for odd rates and lengths.
    const float binWidth = analysisRate / static_cast<float>(n);
    const float first = 100.0f / binWidth;
    minBin = first < static_cast<float>(n / 2) ? static_cast<int>(first) : n / 2;

    directions.resize(bins);
    weights.resize(bins);
    for (std::size_t m = 0; m < bins; ++m)
    {
        directions[m].reserve(2);
        weights[m].reserve(2);
    }
    windowed.assign(N * 4, 0.0f);
    spectrum.assign(bins * 4, {});

    // Colour by frequency: red below 200 Hz, green around 1 kHz, blue above 4.9 kHz.
    binColours.resize(bins);
    for (std::size_t i = 0; i < bins; ++i)
    {
        const float f = static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(binWidth));
        const float t = std::clamp((std::log(f) - 6.9f) / 1.6f + 1.0f, 0.0f, 2.0f);
        binColours[i] = t < 1.0f ? std::array<float, 3>{1.0f - t, t, 0.0f}
                                 : std::array<float, 3>{0.0f, 2.0f - t, t - 1.0f};
    }
}

void ViewComponent::makeBlendTable()
{
    // Sum of two coded intensities; code 0 is nothing and adds nothing.
    blendTable.resize(256 * 256);
    const float slope = codeSlope / 2, offset = -codeOffset / 2; // 28.5 and 234
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
        {
            std::uint8_t v;
            if (a == 0)
                v = static_cast<std::uint8_t>(b);
            else if (b == 0)
                v = static_cast<std::uint8_t>(a);
            else
                v = code(std::exp((static_cast<float>(a) - offset) / slope) +
                         std::exp((static_cast<float>(b) - offset) / slope));
            blendTable[static_cast<std::size_t>(a) * 256 + static_cast<std::size_t>(b)] = v;
        }
}

void ViewComponent::makeBackdrops()
{
    // Bright in the middle, mid-grey on the rim; the lower hemisphere's has a
    // dark grid (every 4th column, and the rows y mod 4 = 3).
    static const char txtpattern[] = "*   *   *   ****";
    const std::size_t S = static_cast<std::size_t>(side);
    plainBackground.resize(S * S);
    hatchedBackground.resize(S * S);
    const double half = side / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
        {
            const double r = 1.0 - std::sqrt((x - half) * (x - half) + (y - half) * (y - half)) / half;
            const double t = txtpattern[(x % 4) + 4 * (y % 4)] == '*' ? 0.0 : 1.0;
            const std::size_t i = static_cast<std::size_t>(y) * S + static_cast<std::size_t>(x);
            plainBackground[i] = static_cast<std::uint8_t>((r + (1 - r) * 0.5) * 255);
            hatchedBackground[i] = static_cast<std::uint8_t>((t * r + (1 - r) * 0.5) * 255);
        }
}

void ViewComponent::makeMask()
{
    // The square, and the circle as a second sub-path the other way round, so
    // that under non-zero winding the disc is a hole.
    const float d = static_cast<float>(displaySize), c = d / 2;
    juce::Path path;
    path.addRectangle(0.0f, 0.0f, d, d);
    path.addCentredArc(c, c, c, c, 0.0f, 2.0f * std::numbers::pi_v<float>, 0.0f, true);
    path.closeSubPath();
    path.setUsingNonZeroWinding(true);
    mask.setPath(path);
    mask.setFill(tervik::LookAndFeel::getInstance().groupFill);
    mask.setStrokeThickness(0.0f);
}

ViewComponent::~ViewComponent()
{
    removeAllChildren(); // before the members that are the children go
}

std::uint8_t ViewComponent::code(float x) const noexcept
{
    const float v = codeSlope / 2 * std::log(x) - codeOffset / 2;
    if (!(v < 255.0f)) return 255; // also NaN: in range before any conversion
    if (v < 0.0f) return 0;
    return static_cast<std::uint8_t>(static_cast<int>(v));
}

void ViewComponent::resized()
{
    flexResized();
}

juce::FlexItem ViewComponent::getFlexItem()
{
    const float d = static_cast<float>(displaySize);
    juce::FlexItem item(*this);
    item.currentBounds = {0.0f, 0.0f, d, d};
    item.minWidth = d;
    item.minHeight = d;
    return item;
}

void ViewComponent::proc(const float* frames)
{
    analyse(frames);
    if (!needsFrame()) return;
    ++repaintsAsked;
    repaint();
}

void ViewComponent::prepare(const float* frames)
{
    analyse(frames);
    prepared = needsFrame();
    if (!prepared) return;
    renderPicture();
    if (displaySize != side) scalePicture();
}

void ViewComponent::present()
{
    presenting = true;
    if (!prepared) return;
    prepared = false;
    std::swap(picture, frontPicture);
    std::swap(shown, frontShown);
    ++repaintsAsked;
    repaint();
}

void ViewComponent::analyse(const float* frames)
{
    const std::size_t samples = static_cast<std::size_t>(analysisLength) * 4;
    for (std::size_t i = 0; i < samples; ++i)
        windowed[i] = frames[i] * window[i];
    fft.fft(windowed.data(), spectrum.data(), tervik::ParallelPool::single);

    const int last = analysisLength / 2 - 2;
    // The block's power, summed in single precision like the analysis: where it
    // is not a finite number the analysis would not be either, and a level of
    // NaN or infinity would never recover.
    float power = 0.0f;
    for (int m = minBin; m <= last; ++m)
        for (int k = 0; k < 4; ++k)
            power +=
                std::norm(100.0f * spectrum[4 * static_cast<std::size_t>(m) + static_cast<std::size_t>(k)]);
    if (!std::isfinite(power))
    {
        for (int m = minBin; m <= last; ++m)
        {
            directions[static_cast<std::size_t>(m)].clear();
            weights[static_cast<std::size_t>(m)].clear();
        }
        return;
    }
    for (int m = minBin; m <= last; ++m)
        analyseBin(m);

    const double P = power;
    level = P > level ? 0.7 * level + 0.3 * P : 0.85 * level + 0.15 * P;
}

bool ViewComponent::needsFrame() const noexcept
{
    // A dark picture with no light to add would come out as the same dark picture.
    if (!pictureDark) return true;
    for (const auto& ws : weights)
        for (const float w : ws)
            if (w != 0.0f) return true;
    return false;
}

void ViewComponent::analyseBin(int m)
{
    auto& dirs = directions[static_cast<std::size_t>(m)];
    auto& ws = weights[static_cast<std::size_t>(m)];
    dirs.clear();
    ws.clear();
    BinWaves waves{dirs, ws};
    for (int k = 0; k < 4; ++k)
    {
        const std::complex<float> c =
            100.0f * spectrum[4 * static_cast<std::size_t>(m) + static_cast<std::size_t>(k)];
        waves.a[k] = c.real();
        waves.b[k] = c.imag();
    }
    if (!waves.two()) waves.one();
}

void ViewComponent::clear()
{
    for (auto& plane : planes)
        std::fill(plane.begin(), plane.end(), 0);
    std::fill(trail.begin(), trail.end(), 0);
    std::fill(windowed.begin(), windowed.end(), 0.0f);
    pictureDark = false; // what is shown may still be lit
    if (presenting)
    {
        prepare(windowed.data());
        present();
    }
    else
        proc(windowed.data());
}

void ViewComponent::splat(int b, std::size_t k)
{
    const auto [x, y, z] = directions[static_cast<std::size_t>(b)][k];
    const auto [px, py, pz] = directions[static_cast<std::size_t>(b) - 1][k];
    (void)pz;
    const float w = weights[static_cast<std::size_t>(b)][k];
    float N = w * w / static_cast<float>(1 << (7 - levels));
    // Nothing (or nothing sensible) to add: the deposit would leave every byte.
    if (!(N > 0.0f) || !std::isfinite(N)) return;

    const float S = static_cast<float>(side), E = S - S / 16;
    const float g = std::sqrt(1.0f / (std::abs(z) + 1.0f));
    const float rowF = S / 2 - 0.5f * g * x * E, colF = S / 2 - 0.5f * g * y * E;
    // The whole part must lie in 0 .. side-1; checked before any conversion, so
    // that a NaN or a huge coordinate is skipped rather than converted.
    if (!(rowF > -1.0f && rowF < S && colF > -1.0f && colF < S)) return;
    int row = static_cast<int>(rowF), col = static_cast<int>(colF);

    const float spreadF = 0.5f * E * std::sqrt((x - px) * (x - px) + (y - py) * (y - py));
    int s = spreadF < 65536.0f ? static_cast<int>(spreadF) : 65536; // NaN: as far as it goes
    int i = 0;
    if (s >= 2 && levels >= 2) do
        {
            ++i;
            N *= 0.125f;
            if (s < 4) break;
            s >>= 1;
        } while (i < levels - 1);
    row >>= i;
    col >>= i;
    const int h = z > 0 ? 1 : 0;

    const auto& colour = binColours[static_cast<std::size_t>(b)];
    for (int j = i; j < levels; ++j)
    {
        std::uint8_t* at = line(j, 6 * row + 3 * h) + col;
        bool faint = true;
        for (int c = 0; c < 3; ++c)
        {
            std::uint8_t& B = at[static_cast<std::size_t>(c) * static_cast<std::size_t>(side)];
            B = blendTable[static_cast<std::size_t>(B) * 256 + code(colour[static_cast<std::size_t>(c)] * N)];
            faint = faint && B <= 63;
        }
        if (faint) break;
        N /= 32;
        row >>= 1;
        col >>= 1;
    }
}

void ViewComponent::collapse()
{
    for (int K = levels - 1; K >= 1; --K)
    {
        const int m = side >> K;
        // Horizontal doubling of the 6 m lines into the scratch plane.
        for (int l = 0; l < 6 * m; ++l)
            doubleLine(line(K, l), line(levels, l), m);
        // Vertical doubling of each line group back into plane K.
        for (int grp = 0; grp < 6; ++grp)
        {
            const auto src = [&](int r) { return line(levels, 6 * r + grp); };
            const auto dst = [&](int r) { return line(K, 6 * r + grp); };
            std::memcpy(dst(0), src(0), static_cast<std::size_t>(2 * m));
            for (int r = 1; r < m; ++r)
                mixRows(src(r), src(r - 1), dst(2 * r), 2 * m);
            for (int r = 0; r < m - 1; ++r)
                mixRows(src(r), src(r + 1), dst(2 * r + 1), 2 * m);
            std::memcpy(dst(2 * m - 1), src(m - 1), static_cast<std::size_t>(2 * m));
        }
        // Added into the level below, saturating.
        for (int l = 0; l < 12 * m; ++l)
        {
            const std::uint8_t* from = line(K, l);
            std::uint8_t* to = line(K - 1, l);
            for (int x = 0; x < 2 * m; ++x)
                to[x] = saturatingAdd(to[x], from[x]);
        }
    }
}

void ViewComponent::compose(juce::Image& image)
{
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    const std::size_t S = static_cast<std::size_t>(side);
    std::uint8_t* colour[3] = {rowPlanes[2].data(), rowPlanes[1].data(),
                               rowPlanes[0].data()}; // red, green, blue
    int lit = 0;                                     // OR of every trail byte
    for (int y = 0; y < side; ++y)
    {
        for (std::uint8_t* c : colour)
            std::fill_n(c, S, 0);
        // The lower hemisphere over the hatched backdrop, then the upper over
        // the plain one; the trail decays in each pass.
        for (int h = 0; h < 2; ++h)
        {
            const std::uint8_t* bg = (h == 0 ? hatchedBackground : plainBackground).data() + y * S;
            for (int c = 0; c < 3; ++c)
            {
                const std::uint8_t* light = line(0, 6 * y + 3 * h + c);
                std::uint8_t* tr =
                    trail.data() + (3 * static_cast<std::size_t>(y) + static_cast<std::size_t>(c)) * S;
                std::uint8_t* out = colour[c];
                for (std::size_t x = 0; x < S; ++x)
                {
                    const int q = (light[x] * bg[x]) >> 8;
                    const int t = std::min(255, ((tr[x] * 179) >> 8) + q);
                    tr[x] = static_cast<std::uint8_t>(t);
                    lit |= t;
                    out[x] = static_cast<std::uint8_t>(std::min(255, out[x] + t));
                }
            }
        }
        // Opaque pixels, premultiplied: 255/256 of each colour.
        auto* row = reinterpret_cast<juce::PixelARGB*>(pixels.getLinePointer(y));
        std::uint8_t* alpha = rowPlanes[3].data();
        for (std::size_t x = 0; x < S; ++x)
        {
            alpha[x] = 255;
            row[x].setARGB(alpha[x], static_cast<std::uint8_t>((colour[0][x] * 255) >> 8),
                           static_cast<std::uint8_t>((colour[1][x] * 255) >> 8),
                           static_cast<std::uint8_t>((colour[2][x] * 255) >> 8));
        }
    }
    pictureDark = lit == 0;
}

void ViewComponent::renderPicture()
{
    if (!(level >= 1e6)) level = 1e6;
    const float scale = static_cast<float>(100.0 / std::sqrt(level));
    for (auto& ws : weights)
        for (float& w : ws)
            w *= scale;

    // Only the part of each plane its level uses is ever read.
    for (int j = 0; j < levels; ++j)
    {
        const int m = side >> j;
        for (int l = 0; l < 6 * m; ++l)
            std::memset(line(j, l), 0, static_cast<std::size_t>(m));
    }

    const int top = analysisLength / 2;
    for (int b = minBin + 1; b <= top; ++b)
    {
        const std::size_t have = std::min(directions[static_cast<std::size_t>(b)].size(),
                                          directions[static_cast<std::size_t>(b) - 1].size());
        for (std::size_t k = 0; k < have; ++k)
            splat(b, k);
    }
    collapse();
    compose(picture);
}

void ViewComponent::paintPicture(juce::Graphics& g)
{
    renderPicture();
    if (!g.getClipBounds().isEmpty()) g.drawImageAt(picture, 0, 0);
}

void ViewComponent::paintView(juce::Graphics& g)
{
    if (!presenting) renderPicture();
    if (g.getClipBounds().isEmpty()) return;
    const juce::Image& small = presenting ? frontPicture : picture;
    const float pixelScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (displaySize == side && pixelScale == 1.0f)
        g.drawImageAt(small, 0, 0);
    else if (pixelScale == 1.0f)
    {
        // The renderer's transformed fill costs several times this scaling.
        if (!presenting) scalePicture();
        g.drawImageAt(presenting ? frontShown : shown, 0, 0);
    }
    else
        g.drawImageTransformed(
            small, juce::AffineTransform::scale(static_cast<float>(displaySize) / static_cast<float>(side)));
}

void ViewComponent::makeScaleTables()
{
    const int d = displaySize;
    scaleIndex.resize(static_cast<std::size_t>(d));
    scaleWeight.resize(static_cast<std::size_t>(d));
    for (int k = 0; k < d; ++k)
    {
        // Pixel centres onto pixel centres; the edges hold the end pixels.
        const double at = std::clamp((k + 0.5) * side / d - 0.5, 0.0, static_cast<double>(side - 1));
        const int i = std::min(static_cast<int>(at), side - 2);
        scaleIndex[static_cast<std::size_t>(k)] = i;
        scaleWeight[static_cast<std::size_t>(k)] = static_cast<int>(std::lround((at - i) * 256));
    }
    scaleRows.assign(static_cast<std::size_t>(d) * 8, 0);
    scaleLanes.resize(static_cast<std::size_t>(d) * 8);
    for (std::size_t k = 0; k < static_cast<std::size_t>(d); ++k)
        for (std::size_t c = 0; c < 4; ++c)
        {
            scaleLanes[8 * k + c] = static_cast<std::uint16_t>(256 - scaleWeight[k]);
            scaleLanes[8 * k + 4 + c] = static_cast<std::uint16_t>(scaleWeight[k]);
        }
    shown = juce::Image(juce::Image::ARGB, d, d, true);
    frontShown = juce::Image(juce::Image::ARGB, d, d, true);
}

void ViewComponent::widenRowScalar(const std::uint8_t* in, std::uint16_t* out) const noexcept
{
    for (int x = 0; x < displaySize; ++x)
    {
        const std::size_t j = static_cast<std::size_t>(scaleIndex[static_cast<std::size_t>(x)]) * 4;
        const int wx = scaleWeight[static_cast<std::size_t>(x)];
        for (std::size_t c = 0; c < 4; ++c)
            out[4 * static_cast<std::size_t>(x) + c] =
                static_cast<std::uint16_t>(in[j + c] * (256 - wx) + in[j + 4 + c] * wx);
    }
}

void ViewComponent::widenRow(const std::uint8_t* in, std::uint16_t* out) const noexcept
{
#if defined(__SSE4_1__)
    // Per shown pixel: its two source pixels' eight bytes widened to 16 bits,
    // times (256 - wx) four times and wx four times, the halves added. No sum
    // exceeds 255 x 256, so the 16-bit lanes give the scalar path's values.
    const std::uint16_t* lanes = scaleLanes.data();
    for (int x = 0; x < displaySize; ++x)
    {
        const std::size_t j = static_cast<std::size_t>(scaleIndex[static_cast<std::size_t>(x)]) * 4;
        std::uint64_t pair;
        std::memcpy(&pair, in + j, sizeof pair);
        const __m128i bytes = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(pair)));
        const __m128i weighted = _mm_mullo_epi16(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                            lanes + 8 * static_cast<std::size_t>(x))));
        const __m128i sum = _mm_add_epi16(weighted, _mm_srli_si128(weighted, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * static_cast<std::size_t>(x)), sum);
    }
#else
    widenRowScalar(in, out);
#endif
}

void ViewComponent::scalePicture()
{
    const juce::Image::BitmapData from(picture, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData to(shown, juce::Image::BitmapData::writeOnly);
    const std::size_t bytes = static_cast<std::size_t>(displaySize) * 4;
    // Bilinear, byte by byte (the pixels are opaque and premultiplied): each
    // source row is widened once (weights out of 256), then every shown row
    // mixes its two widened rows.
    const auto widen = [&](int row, std::uint16_t* out)
    {
        const std::uint8_t* in = from.getLinePointer(row);
        if (vectorScaling)
            widenRow(in, out);
        else
            widenRowScalar(in, out);
    };
    int widened[2] = {-1, -1}; // the source rows in scaleRows[0] and [1]
    for (int y = 0; y < displaySize; ++y)
    {
        const int i = scaleIndex[static_cast<std::size_t>(y)], wy = scaleWeight[static_cast<std::size_t>(y)];
        std::uint16_t* a = scaleRows.data();
        std::uint16_t* b = a + bytes;
        if (widened[0] != i)
        {
            if (widened[1] == i)
                std::copy_n(b, bytes, a);
            else
                widen(i, a);
            widened[0] = i;
        }
        if (widened[1] != i + 1)
        {
            widen(i + 1, b);
            widened[1] = i + 1;
        }
        std::uint8_t* out = to.getLinePointer(y);
        for (std::size_t k = 0; k < bytes; ++k)
            out[k] = static_cast<std::uint8_t>(
                (static_cast<std::uint32_t>(a[k]) * static_cast<std::uint32_t>(256 - wy) +
                 static_cast<std::uint32_t>(b[k]) * static_cast<std::uint32_t>(wy) + 32768u) >>
                16);
    }
}
