// Files for the application's tests, without any part of the application: a
// folder of the test's own, 84-channel recordings written and read back with
// JUCE's WAVE format.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <string>

namespace apptest
{
// A folder of its own for one test, removed at the end.
struct TempFolder
{
    TempFolder()
    {
        std::string t = (std::filesystem::temp_directory_path() / "tervik-app-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    juce::File file(const std::string& name) const
    {
        return juce::File(juce::String(path)).getChildFile(juce::String(name));
    }
    std::string path;
};

// A WAVE file's samples as JUCE reads them (channels x frames); empty when the
// file does not read.
struct Sound
{
    double rate = 0;
    juce::AudioBuffer<float> samples;
};
inline Sound readSound(const juce::File& file)
{
    Sound s;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    if (!reader) return s;
    s.rate = reader->sampleRate;
    s.samples.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&s.samples, 0, static_cast<int>(reader->lengthInSamples), 0, true, true);
    return s;
}

// Writes an 84-channel 24-bit WAVE file of `seconds` at `rate` with a sine of
// `hz` at `level` (full scale 1) in every channel. Returns false when it cannot.
inline bool writeArrayFile(const juce::File& file, double rate, double seconds, double hz, float level)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    if (!stream) return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 84, 24, {}, 0));
    if (!writer) return false;
    stream.release(); // the writer owns it now
    const int frames = static_cast<int>(seconds * rate);
    juce::AudioBuffer<float> block(84, 4096);
    for (int done = 0; done < frames;)
    {
        const int n = std::min(4096, frames - done);
        for (int i = 0; i < n; ++i)
        {
            const float x =
                level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (done + i) / rate));
            for (int c = 0; c < 84; ++c)
                block.setSample(c, i, x);
        }
        if (!writer->writeFromAudioSampleBuffer(block, 0, n)) return false;
        done += n;
    }
    return true;
}

// Writes an 84-channel 32-bit float WAVE file (byte by byte, as another
// program may: nothing on the way cleans the samples) of `seconds` at `rate`
// with a sine of `hz` at `level` in every channel, where every `every`-th
// sample is NaN, +Inf or -Inf in turn (none when `every` is 0). Returns how many samples are not
// finite, -1 when it cannot write.
inline std::int64_t writeInvalidFloatFile(const juce::File& file, double rate, double seconds, double hz,
                                          float level, int every)
{
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    const std::int64_t dataBytes = frames * 84 * 4;
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    out.writeInt(static_cast<int>(4 + 8 + 16 + 8 + dataBytes));
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(3); // IEEE float
    out.writeShort(84);
    out.writeInt(static_cast<int>(rate));
    out.writeInt(static_cast<int>(rate) * 84 * 4);
    out.writeShort(84 * 4);
    out.writeShort(32);
    out.write("data", 4);
    out.writeInt(static_cast<int>(dataBytes));
    const float invalid[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < frames; ++i)
    {
        const float x = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        for (int c = 0; c < 84; ++c)
        {
            const std::int64_t n = i * 84 + c;
            const bool bad = every > 0 && n % every == every - 1;
            out.writeFloat(bad ? invalid[(n / every) % 3] : x);
            count += bad;
        }
    }
    return file.replaceWithData(out.getData(), out.getDataSize()) ? count : -1;
}

// Writes a 24-bit WAVE file of `frames` frames of silence in `channels`
// channels at `rate`. Returns false when it cannot.
inline bool writeSilence(const juce::File& file, double rate, int channels, int frames)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    if (!stream) return false;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned int>(channels), 24, {}, 0));
    if (!writer) return false;
    stream.release(); // the writer owns it now
    juce::AudioBuffer<float> b(channels, frames);
    b.clear();
    return writer->writeFromAudioSampleBuffer(b, 0, frames);
}

// The files both open tables (the model's and its window's) try: a 1.5 s
// 84-channel recording at 48 kHz, a two-channel file and a path where nothing
// is. write() makes the first two.
struct OpenTableFiles
{
    bool write() const
    {
        return writeArrayFile(good, 48000.0, 1.5, 440.0, 0.01f) && writeSilence(stereo, 48000, 2, 480);
    }
    TempFolder tmp;
    juce::File good = tmp.file("take.wav"), stereo = tmp.file("stereo.wav"),
               missing = tmp.file("missing.wav");
};
} // namespace apptest
