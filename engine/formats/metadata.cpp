#include "formats/metadata.h"

#include <algorithm>
#if defined(__AVX2__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tervik
{
namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

// Resolutions below 2 bits have no room for a sample beside the word bit; above
// 64 the integer value is meaningless for a float sample.
int clampBits(int bits) noexcept
{
    return std::clamp(bits, 2, 64);
}

// Lowest bit of floor(v) in two's complement; 0 when floor(v) does not fit 32 bits
// (or v is NaN), which is where the bit can no longer be read from a float anyway.
inline int lowBit(float floored) noexcept
{
    if (floored >= -2147483648.0f && floored < 2147483648.0f) return static_cast<std::int32_t>(floored) & 1;
    return 0;
}
} // namespace

Metadata::Metadata(const Metadata& other) noexcept
{
    *this = other;
}

Metadata& Metadata::operator=(const Metadata& other) noexcept
{
    if (this == &other) return *this;
    temperature.store(other.temperature.load(relaxed), relaxed);
    for (int i = 0; i < 3; ++i)
        acc[i].store(other.acc[i].load(relaxed), relaxed);
    product.store(other.product.load(relaxed), relaxed);
    std::memcpy(serial, other.serial, sizeof serial);
    channels = other.channels;
    return *this;
}

void Metadata::reset(int nChannels) noexcept
{
    temperature.store(0.0f, relaxed);
    for (auto& a : acc)
        a.store(0.0f, relaxed);
    product.store(0, relaxed);
    std::memset(serial, 0, sizeof serial);
    channels = nChannels;
}

void Metadata::resetFrom(const Metadata& source, int nChannels) noexcept
{
    reset(nChannels);
    temperature.store(source.temperature.load(relaxed), relaxed);
    for (int i = 0; i < 3; ++i)
        acc[i].store(source.acc[i].load(relaxed), relaxed);
    product.store(source.product.load(relaxed), relaxed);
}

std::string Metadata::serialNumber() const
{
    const void* end = std::memchr(serial, 0, sizeof serial);
    const std::size_t n =
        end ? static_cast<std::size_t>(static_cast<const char*>(end) - serial) : sizeof serial;
    return std::string(serial, n);
}

void Metadata::setSerialNumber(std::string_view s) noexcept
{
    std::memset(serial, 0, sizeof serial);
    std::memcpy(serial, s.data(), std::min(s.size(), sizeof serial));
}

bool Metadata::knownProduct() const noexcept
{
    return isKnownProduct(product.load(relaxed));
}

void MetadataExtractor::extract(float* samples, int frames) noexcept
{
    const int nch = channels;
    if (samples == nullptr || frames <= 0 || nch <= 0) return;
    const float c = std::ldexp(1.0f, clampBits(bits) - 1);
    const float k = gain / c;

    float* x = samples;
    const std::ptrdiff_t body = static_cast<std::ptrdiff_t>(frames - 1) * nch;
    std::ptrdiff_t i = 0;
#if defined(__AVX2__)
    // Eight samples at a time, the same arithmetic: the truncating conversion
    // gives 0x80000000 (bit 0) for a floor outside 32 bits or NaN, as lowBit does.
    const __m256 vc = _mm256_set1_ps(c), vk = _mm256_set1_ps(k);
    const __m256i one = _mm256_set1_epi32(1);
    for (; i + 8 <= body; i += 8)
    {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), vc);
        const __m256i n = _mm256_cvttps_epi32(_mm256_floor_ps(v));
        const __m256 bit = _mm256_cvtepi32_ps(_mm256_and_si256(n, one));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_sub_ps(v, bit), vk));
    }
#endif
    for (; i < body; ++i)
    {
        const float v = x[i] * c;
        x[i] = (v - static_cast<float>(lowBit(std::floor(v)))) * k;
    }
    x += body;

    // Only the last frame is decoded: the words of a block agree frame by frame,
    // and a clipped or corrupted sample elsewhere must not leak into them.
    std::uint32_t words[kMetadataWords] = {};
    const int wordChannels = std::min(nch, kMetadataChannels);
    for (int j = 0; j < nch; ++j)
    {
        const float v = x[j] * c;
        const int b = lowBit(std::floor(v));
        x[j] = (v - static_cast<float>(b)) * k;
        if (j < wordChannels) words[j >> 4] |= static_cast<std::uint32_t>(b) << (j & 15);
    }
    temperature.store(fromFixed88(static_cast<std::uint16_t>(words[1])), relaxed);
    for (int i = 0; i < 3; ++i)
        acc[i].store(fromFixed88(static_cast<std::uint16_t>(words[2 + i])), relaxed);
    product.store(static_cast<std::uint16_t>(words[0]), relaxed);
}

std::uint16_t toFixed88(float value) noexcept
{
    if (std::isnan(value)) return 0;
    const float t = std::clamp(std::trunc(value * 256.0f), -32768.0f, 32767.0f);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(t));
}

float fromFixed88(std::uint16_t word) noexcept
{
    return static_cast<float>(static_cast<std::int16_t>(word)) * (1.0f / 256.0f);
}

MetadataWords metadataWords(const Metadata& m) noexcept
{
    return {m.product.load(relaxed), toFixed88(m.temperature.load(relaxed)),
            toFixed88(m.acc[0].load(relaxed)), toFixed88(m.acc[1].load(relaxed)),
            toFixed88(m.acc[2].load(relaxed))};
}

int metadataBit(const MetadataWords& words, int channel) noexcept
{
    if (channel < 0 || channel >= kMetadataChannels) return 0;
    return (words[static_cast<std::size_t>(channel >> 4)] >> (channel & 15)) & 1;
}

namespace
{
// One frame's word channels; branch-free over unaliased arrays, so that it
// vectorises (a recorder block is 3200 frames of 84 channels every 33 ms).
void embedFrame(float* __restrict x, const float* __restrict bit, int n, float s, float halfQ, float hMin,
                float hMax, float invQ) noexcept
{
    for (int j = 0; j < n; ++j)
    {
        float h = std::floor((x[j] * s) * halfQ);
        h = h != h ? 0.0f : h;
        h = h < hMin ? hMin : h;
        h = h > hMax ? hMax : h;
        x[j] = (h * 2.0f + bit[j]) * invQ;
    }
}
} // namespace

void embedMetadata(float* samples, int frames, int channels, const MetadataWords& words, int writeBits,
                   float writeScale) noexcept
{
    if (samples == nullptr || frames <= 0 || channels <= 0) return;
    const float q = std::ldexp(1.0f, clampBits(writeBits) - 1);
    const float s = writeScale;
    // Even integers n = 2h with h in [-q/2, q/2 - 1]: n + bit stays in -q .. q-1,
    // the range of the file, so the writer's own clipping never touches the bit.
    const float hMin = -0.5f * q, hMax = 0.5f * q - 1.0f;
    // Powers of two: multiplying by them is exact, as dividing by q is.
    const float halfQ = 0.5f * q, invQ = 1.0f / q;
    const int wordChannels = std::min(channels, kMetadataChannels);
    float bit[kMetadataChannels];
    for (int j = 0; j < wordChannels; ++j)
        bit[j] = static_cast<float>(metadataBit(words, j));

    float* x = samples;
    for (int f = 0; f < frames; ++f, x += channels)
    {
        embedFrame(x, bit, wordChannels, s, halfQ, hMin, hMax, invQ);
        for (int j = wordChannels; j < channels; ++j)
            x[j] *= s;
    }
}
} // namespace tervik
