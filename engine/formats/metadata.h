// In-band metadata of the microphone: five 16-bit words carried in the least
// significant bit of every sample of channels 0 to 79.
//
// Layout of one frame (the same words are repeated in every frame):
//   word 0, channels  0..15: product code (unsigned; 1 and 2 are the known microphones)
//   word 1, channels 16..31: temperature, degrees Celsius, signed 8.8 fixed point
//   word 2, channels 32..47: accelerometer x, signed 8.8
//   word 3, channels 48..63: accelerometer y, signed 8.8
//   word 4, channels 64..79: accelerometer z, signed 8.8
// Bit k of word w travels in channel 16*w + k; channels 80 and above carry none.
// The bit is the lowest bit (two's complement) of floor(x * 2^(bits-1)), x the
// float sample in -1..1 and bits the resolution of the source (24 for the live
// microphone, the file's sample width for recordings).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tervik
{
inline constexpr int kMetadataChannels = 80; // channels that carry a word bit
inline constexpr int kMetadataWords = 5;

// Gain applied to every sample after the bit is stripped: sqrt(4000), +36.02 dB
// (single precision 63.245552). The recorder scales by its reciprocal.
inline constexpr float kMetadataGain = 63.2455532033675866f;
inline constexpr float kMetadataWriteScale = 0.0158113883008418967f; // 1/sqrt(4000)

// The decoded values of one input.
//
// temperature, acc and product are written by the one thread that feeds the
// input (capture callback, file refill) and read by any other thread without a
// lock: each is a relaxed atomic, so a reader sees whole values, possibly from
// neighbouring blocks mixed. serial and channels are set before the record is
// shared and only read afterwards.
struct Metadata
{
    std::atomic<float> temperature{0.0f}; // degrees Celsius (word 1 / 256)
    std::atomic<float> acc[3]{
        {0.0f}, {0.0f}, {0.0f}};           // accelerometer x, y, z (words 2..4 / 256), microphone units
    std::atomic<std::uint16_t> product{0}; // word 0
    // Serial number of a live microphone as hexadecimal digits, not terminated
    // when all 16 are used; empty (all zero) for recordings.
    char serial[16] = {};
    std::int32_t channels = 0; // interleaved channels per frame of the input (84)

    explicit Metadata(int nChannels = 0) noexcept : channels(nChannels) {}
    // Copies every value (each one loaded relaxed; the copy as a whole is not atomic).
    Metadata(const Metadata& other) noexcept;
    Metadata& operator=(const Metadata& other) noexcept;

    // Every value zero or empty, channels = nChannels. Feeding thread or before sharing.
    void reset(int nChannels) noexcept;

    // Reset with nChannels, then take temperature, acc and product from source:
    // how a recording's record follows the live input after each written block.
    void resetFrom(const Metadata& source, int nChannels) noexcept;

    // serial up to its first zero byte (at most 16 characters). Allocates.
    std::string serialNumber() const;
    // Stores at most the first 16 characters; shorter texts are zero-padded.
    void setSerialNumber(std::string_view s) noexcept;

    // True for the product codes of the microphones the system knows (1 and 2):
    // only such an input carries metadata; any other code means the bits are noise.
    bool knownProduct() const noexcept;
    static bool isKnownProduct(std::uint16_t code) noexcept { return code == 1 || code == 2; }
};

// Strips the metadata bits from interleaved frames and decodes the words.
class MetadataExtractor : public Metadata
{
public:
    std::int32_t bits = 24;     // resolution at which the bit is read (1..64)
    float gain = kMetadataGain; // applied to every sample after stripping

    explicit MetadataExtractor(int nChannels = 0) noexcept : Metadata(nChannels) {}

    // samples: frames x channels floats, frame-major (interleaved), full scale +-1.
    // Clears the metadata bit of every sample in place (toward minus infinity, in
    // two's complement at `bits` resolution) and multiplies by `gain`. The words
    // are decoded from the last frame of the call and published (temperature,
    // acc, product) once at its end, so one corrupted frame earlier in a block
    // cannot move them. frames <= 0 or channels <= 0 changes nothing.
    // Called on the thread that feeds the input (audio callback, file refill);
    // no allocation, no lock, cannot fail.
    void extract(float* samples, int frames) noexcept;
};

// The five words as carried in the sample bits.
using MetadataWords = std::array<std::uint16_t, kMetadataWords>;

// A value in signed 8.8 fixed point: times 256, truncated toward zero, saturated
// to -32768..32767; NaN gives 0. Returned as the 16-bit two's complement pattern.
std::uint16_t toFixed88(float value) noexcept;
// The inverse: the pattern read as a signed 16-bit integer, divided by 256.
float fromFixed88(std::uint16_t word) noexcept;

// Words from a record: word 0 = product, words 1..4 = temperature and acc in 8.8.
// Loads each value once (relaxed); any thread; no allocation.
MetadataWords metadataWords(const Metadata& m) noexcept;

// Bit (channel mod 16) of word (channel div 16); 0 for channels >= 80 or < 0.
int metadataBit(const MetadataWords& words, int channel) noexcept;

// The recorder's embedding rule, applied in place to a block before it is written.
// samples: frames x channels floats, interleaved, as rendered (gain sqrt(4000) applied).
// With q = 2^(writeBits-1) and s = writeScale, in single precision:
//   channel j < min(80, channels): the integer n = 2*floor(x*s*q/2), clamped to the
//     even values of -q..q-2 (NaN gives 0), becomes (n + bit) / q, so the sample is
//     always inside the file's range and the sound-file layer never clips the bit away;
//   other channels: x*s (quantised by the sound-file layer).
// Reading the block back at writeBits with gain 1/s gives the words unchanged.
// Message thread (recorder); no allocation.
void embedMetadata(float* samples, int frames, int channels, const MetadataWords& words, int writeBits,
                   float writeScale) noexcept;
} // namespace tervik
