/*
 * Combines per-stage spectra into running products, finds where impulse-response energy is
 * concentrated to choose a truncation window, and loads beamformer filter taps from configuration
 * and WAV files. ComposeIR keeps each stage's spectrum and the product of all stages up to it, so
 * setting one stage recomputes only the rows from there up to the highest stage set. Trunc sums
 * the squared time signals of the spectra it is given, then shrinks a full-length circular window
 * around their energy centroid to T samples. loadBeamTaps reads each listed beam's file column
 * into a taps-by-beams-by-capsules array.
 */
#include "composeir.h"

#include "configfile.h"
#include "errorcodes.h"
#include "wavblob.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tervik
{
void ComposeIR::reset()
{
    top = 0;
    if (size == 0 || stages == 0) return;
    const std::size_t n = std::size_t(stages) * bins();
    // Unity spectra make every stage not yet set a pass-through, so prefix row r is the product of
    // stage rows 0..r.
    stageSpectra.assign(n, std::complex<float>(1.0f, 0.0f));
    prefix.assign(n, std::complex<float>(1.0f, 0.0f));
}

void ComposeIR::setH(int s, const std::complex<float>* X) noexcept
{
    if (s < 0 || s >= stages || prefix.size() < std::size_t(stages) * bins()) return;
    const std::size_t nb = bins();
    std::copy(X, X + nb, stageSpectra.begin() + std::ptrdiff_t(std::size_t(s) * nb));
    // Rows between the old top and s hold no set stages, so their products equal row top and are
    // copied instead of multiplied.
    if (top < s)
    {
        for (int r = top + 1; r < s; ++r)
            std::copy(prefix.begin() + std::ptrdiff_t(std::size_t(top) * nb),
                      prefix.begin() + std::ptrdiff_t(std::size_t(top + 1) * nb),
                      prefix.begin() + std::ptrdiff_t(std::size_t(r) * nb));
        top = s;
    }
    int from = s;
    // Row 0 has no predecessor and is the stage itself; the later rows start from row 1.
    if (s == 0)
    {
        std::copy(X, X + nb, prefix.begin());
        from = 1;
    }
    // Only rows at or above s depend on stage s, so rows below it keep their products.
    for (int r = from; r <= top; ++r)
    {
        const std::complex<float>* prev = prefix.data() + std::size_t(r - 1) * nb;
        const std::complex<float>* stage = stageSpectra.data() + std::size_t(r) * nb;
        std::complex<float>* row = prefix.data() + std::size_t(r) * nb;
        for (std::size_t k = 0; k < nb; ++k)
            row[k] = prev[k] * stage[k];
    }
}

Trunc::Trunc(int N) : fft(std::size_t(N), 1), energy(std::size_t(N), 0.0f), buffer(std::size_t(N), 0.0f) {}

bool Trunc::add(std::complex<float>* H)
{
    const int N = fft.size();
    // A NaN in any of bins 0..N/2 rejects the whole spectrum and leaves the accumulated energy
    // unchanged.
    for (int k = 0; k <= N / 2; ++k)
        if (std::isnan(H[k].real())) return false;
    fft.ifft(H, buffer.data(), ParallelPool::single);
    for (int t = 0; t < N; ++t)
        energy[std::size_t(t)] += buffer[std::size_t(t)] * buffer[std::size_t(t)];
    return true;
}

float Trunc::getCentroid() const
{
    const int N = fft.size();
    float s = 0.0f, c = 0.0f;
    for (int i = 0; i < N; ++i)
    {
        const float theta = (float(i) / float(N)) * 2.0f * 3.1415927f;
        s += energy[std::size_t(i)] * std::sin(theta);
        c += energy[std::size_t(i)] * std::cos(theta);
    }
    // The angle of the energy-weighted unit phasors maps to a circular centroid in samples between
    // -N/2 and N/2, so energy split across the wrap point stays together.
    return float(double(N) * double(std::atan2(s, c)) / (2.0 * 3.14159265358979323846));
}

int Trunc::window(int T) const
{
    const int N = fft.size();
    const float m = getCentroid();
    const float v = float(N) + m;
    // Adding N makes the centroid positive before rounding; the modulo brings it back into 0..N-1.
    const int p = int(v + std::copysign(0.49999997f, v)) % N;
    // The search starts from all N samples, from p - N/2 to p + N/2 - 1, then drops one end per
    // step until T samples remain.
    int l = (p + N - N / 2) % N;
    int r = (p + N / 2 - 1) % N;
    for (int i = 0; i < N - T; ++i)
    {
        // The end with less energy is dropped, and a tie drops the left one. For example, N = 8, T
        // = 4 and p = 0 give l = 4 and r = 3, followed by four steps.
        if (energy[std::size_t(l)] > energy[std::size_t(r)])
            r = (r + N - 1) % N;
        else
            l = (l + 1) % N;
    }
    // The start index of the kept window; its length is T when T is between 1 and N.
    return l;
}

namespace
{
using Ref = JSON::BasicValueRef<char>;

// Reading the configuration fails with the JSON layer's errors or the number
// conversion's; every such fault of a beam set is a configuration error.
template <typename Fn> auto configured(Fn&& fn) -> decltype(fn())
{
    // Each of the three caught exception types is reported as Error::ConfigFileError.
    try
    {
        return fn();
    }
    catch (const std::error_code&)
    {
        error(Error::ConfigFileError);
    }
    catch (const std::invalid_argument&)
    {
        error(Error::ConfigFileError);
    }
    catch (const std::out_of_range&)
    {
        error(Error::ConfigFileError);
    }
}

// One filter-set file's samples, as read.
struct FilterFile
{
    std::string name;
    int frames = 0;
    int channels = 0;
    std::vector<float> samples; // frames x channels, interleaved
};

void readFilterFile(const ConfigFile& config, const std::string& name, int nchin, FilterFile& file)
{
    const std::string bytes = config.loader(name);
    if (bytes.empty()) error(Error::ConfigFileError);
    WavBlob wav(bytes);
    // The channel count must be a whole multiple of the capsule count, because each group of nchin
    // channels forms one beam slot.
    if (wav.status != WavBlob::ok || wav.nFrames <= 0 || wav.nChannels % nchin != 0)
        error(Error::ConfigFileError);
    const std::uint64_t count = std::uint64_t(wav.nFrames) * std::uint64_t(wav.nChannels);
    file.samples.assign(count, 0.0f);
    if (wav.read(file.samples.data(), count) != count) error(Error::ConfigFileError);
    file.name = name;
    file.frames = wav.nFrames;
    file.channels = wav.nChannels;
}
} // namespace

BeamTaps loadBeamTaps(const ConfigFile& config, int bf, int orient, int channels)
{
    BeamTaps set;
    const Ref beams = configured([&] { return config.getBeams(bf, orient); });
    if (beams.isNull() || !configured([&] { return bool(beams); })) error(Error::ConfigFileError);
    const double nchin = configured([&] { return double(config.root.lookup("nchin")); });
    // The configured capsule count must match the caller's channel count exactly.
    if (!(nchin > 0.0) || nchin != double(channels)) error(Error::ConfigFileError);
    set.nchin = channels;
    const int listed = configured([&] { return int(beams.size()); });
    set.raw = configured([&] { return config.getBeamformerName(bf); }) == "Raw array input";
    if (set.raw)
    {
        // Capsule i to output i: no filters are read, whatever the orientation lists.
        set.beams = set.nchin;
        return set;
    }
    set.beams = listed;
    // An empty beam list returns a set with no taps and no data.
    if (listed == 0) return set;
    configured([&] { config.getBeamDims(bf, orient, &set.taps, nullptr, nullptr, &set.k); });
    if (set.taps <= 0) error(Error::ConfigFileError);

    const std::size_t C = std::size_t(set.nchin);
    const std::size_t B = std::size_t(listed);
    // The layout is data[(t * beams + b) * nchin + c], giving tap t of beam b for capsule c.
    set.data.assign(std::size_t(set.taps) * B * C, 0.0f);
    set.lfe.assign(B, false);
    FilterFile file;
    bool haveFile = false;
    for (int b = 0; b < listed; ++b)
    {
        const Ref beam = configured([&] { return beams.lookup(unsigned(b)); });
        const std::string name = configured([&] { return std::string(beam.lookup("filename")); });
        // A file is read again only when the name differs from the previous beam's, so consecutive
        // beams from one file share a single read.
        if (!haveFile || name != file.name)
        {
            readFilterFile(config, name, set.nchin, file);
            haveFile = true;
        }
        if (file.frames != set.taps) error(Error::ConfigFileError);
        const double channel = configured([&] { return double(beam.lookup("channel")); });
        const int fileBeams = file.channels / set.nchin;
        // The channel value selects a beam slot. For example, a 168-channel file with 84 capsules
        // has two slots, and channel 1 reads file columns 84 to 167.
        if (!(channel >= 0.0) || channel >= double(fileBeams)) error(Error::ConfigFileError);
        const std::size_t s = std::size_t(channel);
        set.lfe[std::size_t(b)] = configured([&] { return bool(beam.lookup("LFE")); });
        const std::size_t stride = std::size_t(file.channels);
        for (std::size_t t = 0; t < std::size_t(set.taps); ++t)
        {
            const float* from = file.samples.data() + t * stride + s * C;
            std::copy(from, from + C, set.data.data() + (t * B + std::size_t(b)) * C);
        }
    }
    return set;
}
} // namespace tervik
