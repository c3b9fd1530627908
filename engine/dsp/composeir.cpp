#include "dsp/composeir.h"

#include "core/errorcodes.h"
#include "dsp/compaction.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "formats/wavblob.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tervik
{
void ComposeIR::reset()
{
    top = 0;
    if (size == 0 || stages == 0) return;
    const std::size_t n = std::size_t(stages) * bins();
    stageSpectra.assign(n, std::complex<float>(1.0f, 0.0f));
    prefix.assign(n, std::complex<float>(1.0f, 0.0f));
}

void ComposeIR::setH(int s, const std::complex<float>* X) noexcept
{
    if (s < 0 || s >= stages || prefix.size() < std::size_t(stages) * bins()) return;
    const std::size_t nb = bins();
    std::copy(X, X + nb, stageSpectra.begin() + std::ptrdiff_t(std::size_t(s) * nb));
    if (top < s)
    {
        for (int r = top + 1; r < s; ++r)
            std::copy(prefix.begin() + std::ptrdiff_t(std::size_t(top) * nb),
                      prefix.begin() + std::ptrdiff_t(std::size_t(top + 1) * nb),
                      prefix.begin() + std::ptrdiff_t(std::size_t(r) * nb));
        top = s;
    }
    int from = s;
    if (s == 0)
    {
        std::copy(X, X + nb, prefix.begin());
        from = 1;
    }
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
    for (int k = 0; k <= N / 2; ++k)
        if (std::isnan(H[k].real())) return false;
    fft.ifft(H, buffer.data(), ParallelPool::single);
    for (int t = 0; t < N; ++t)
        energy[std::size_t(t)] += buffer[std::size_t(t)] * buffer[std::size_t(t)];
    return true;
}

bool Trunc::addEach(const std::complex<float>* H, int C)
{
    const int N = fft.size();
    if (C <= 0) return true;
    const std::size_t nC = std::size_t(C), nb = std::size_t(N / 2 + 1);
    for (std::size_t i = 0; i < nb * nC; ++i)
        if (std::isnan(H[i].real())) return false;
    if (!fftEach || fftEach->channels() != C) fftEach = std::make_unique<FFT>(std::size_t(N), nC);
    tapsEach.resize(std::size_t(N) * nC);
    // The transform never writes its input.
    fftEach->ifft(const_cast<std::complex<float>*>(H), tapsEach.data(), ParallelPool::single);
    // Tap t gathers the spectra in the order add() would take them.
    for (std::size_t t = 0; t < std::size_t(N); ++t)
    {
        float e = energy[t];
        for (std::size_t c = 0; c < nC; ++c)
            e += tapsEach[t * nC + c] * tapsEach[t * nC + c];
        energy[t] = e;
    }
    return true;
}

float Trunc::getCentroid() const
{
    const int N = fft.size();
    float s = 0.0f, c = 0.0f;
    for (int i = 0; i < N; ++i)
    {
        const float theta = (float(i) / float(N)) * 2.0f * std::numbers::pi_v<float>;
        s += energy[std::size_t(i)] * std::sin(theta);
        c += energy[std::size_t(i)] * std::cos(theta);
    }
    return float(double(N) * double(std::atan2(s, c)) / (2.0 * std::numbers::pi));
}

int Trunc::window(int T) const
{
    const int N = fft.size();
    const float m = getCentroid();
    const float v = float(N) + m;
    const int p = int(v + std::copysign(0.49999997f, v)) % N;
    int l = (p + N - N / 2) % N;
    int r = (p + N / 2 - 1) % N;
    for (int i = 0; i < N - T; ++i)
    {
        if (energy[std::size_t(l)] > energy[std::size_t(r)])
            r = (r + N - 1) % N;
        else
            l = (l + 1) % N;
    }
    return l;
}

namespace
{
using Ref = JSON::BasicValueRef<char>;

// Reading the configuration fails with the JSON layer's errors or the number
// conversion's; every such fault of a beam set is a configuration error.
template <typename Fn> auto configured(Fn&& fn) -> decltype(fn())
{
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

int renderedChannels(const ConfigFile& config, int bf, int orient) noexcept
{
    try
    {
        if (config.getBeamformerName(bf) == "Raw array input")
        {
            const double nchin = double(config.root.lookup("nchin"));
            return nchin >= 0.0 && nchin < 65536.0 ? int(nchin) : 0;
        }
        const Ref beams = config.getBeams(bf, orient);
        return beams.isNull() ? 0 : int(beams.size());
    }
    catch (...)
    {
        return 0;
    }
}

BeamTaps loadBeamTaps(const ConfigFile& config, int bf, int orient, int channels)
{
    BeamTaps set;
    const Ref beams = configured([&] { return config.getBeams(bf, orient); });
    if (beams.isNull() || !configured([&] { return bool(beams); })) error(Error::ConfigFileError);
    const double nchin = configured([&] { return double(config.root.lookup("nchin")); });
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
    if (listed == 0) return set;
    configured([&] { config.getBeamDims(bf, orient, &set.taps, nullptr, nullptr, &set.k); });
    if (set.taps <= 0) error(Error::ConfigFileError);

    const std::size_t C = std::size_t(set.nchin);
    const std::size_t B = std::size_t(listed);
    set.data.assign(std::size_t(set.taps) * B * C, 0.0f);
    set.lfe.assign(B, false);
    FilterFile file;
    bool haveFile = false;
    for (int b = 0; b < listed; ++b)
    {
        const Ref beam = configured([&] { return beams.lookup(unsigned(b)); });
        const std::string name = configured([&] { return std::string(beam.lookup("filename")); });
        if (!haveFile || name != file.name)
        {
            readFilterFile(config, name, set.nchin, file);
            haveFile = true;
        }
        if (file.frames != set.taps) error(Error::ConfigFileError);
        const double channel = configured([&] { return double(beam.lookup("channel")); });
        const int fileBeams = file.channels / set.nchin;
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

namespace tervik
{
namespace
{
constexpr double kPi = std::numbers::pi;
constexpr float kTwoPi = 2 * std::numbers::pi_v<float>; // 2 pi in single precision

// The composed spectra of composers first .. first + C - 1, channel-interleaved
// (bin k of composer first + c at k * C + c), in buffer.
const std::complex<float>* gather(std::vector<std::complex<float>>& buffer, std::vector<ComposeIR>& composers,
                                  std::size_t first, int C, std::size_t bins)
{
    const std::size_t nC = std::size_t(C);
    buffer.resize(bins * nC);
    for (std::size_t c = 0; c < nC; ++c)
    {
        const std::complex<float>* X = composers[first + c].composed();
        for (std::size_t k = 0; k < bins; ++k)
            buffer[k * nC + c] = X[k];
    }
    return buffer.data();
}

const ConfigFile& chooseConfig(const MetaFilterIn& input, const ConfigFile* config)
{
    if (config) return *config;
    if (input.config) return *input.config;
    return *getConfigFile();
}
} // namespace

MicFilterOut::MicFilterOut(std::shared_ptr<MetaFilterIn> in)
    : input(std::move(in)), primeJob([this](int b, int) { prime(b); })
{
    if (!input) throw std::invalid_argument("output filter without input");
}

MicFilterOut::~MicFilterOut() = default;

void MicFilterOut::temperatureStage(int i, float rate, std::complex<float>* X) noexcept
{
    irfs[std::size_t(i)].get(X, kernelSize, input->fs / rate);
}

void MicFilterOut::refresh(float rate) noexcept
{
    fsEff = rate;
    const int C = input->channels;
    const int count = beams * C;
    if (taps == 0 || conv.diagonal || count == 0 || irfs.size() != std::size_t(count)) return;
    for (int n = 0; n < refreshBudget; ++n)
    {
        const int i = refreshIndex;
        temperatureStage(i, rate, refreshSpectrum.data());
        ComposeIR& composer = composers[std::size_t(i)];
        composer.setH(2, refreshSpectrum.data());
        conv.setKernel(i % C, i / C, kernelSize, composer.composed());
        refreshIndex = (i + 1) % count;
    }
}

void MicFilterOut::prime(int b) noexcept
{
    float sum = 0.0f;
    for (int t = 0; t < jobFrames; ++t)
        sum += jobBlock[std::size_t(t) * std::size_t(beams) + std::size_t(b)];
    float m = sum / float(jobFrames);
    sos[std::size_t(b)].initProc(&m);
}

void MicFilterOut::cascade(float* block, int frames, int F, ParallelPool& pool) noexcept
{
    if (frames <= 0 || beams == 0 || sos.empty()) return;
    jobBlock = block;
    jobFrames = frames;
    if (F > 0 && muteCounter > input->T)
    {
        pool.run(primeJob, beams);
        muteCounter = -1;
        procCascades(sos.data(), beams, block, frames);
    }
    else if (muteCounter < 0)
        procCascades(sos.data(), beams, block, frames);
    else
        std::fill(block, block + std::size_t(frames) * std::size_t(beams), 0.0f);
    if (muteCounter >= 0) muteCounter += F;
}

MetaFilterOut::MetaFilterOut(std::shared_ptr<MetaFilterIn> in, const ConfigFile* cfg)
    : MicFilterOut(std::move(in)), temperature(&input->metadata->temperature),
      config(&chooseConfig(*input, cfg))
{
}

namespace
{
// Step 3: the cascades a beam can get. D1/D2 carry the low cut (and the LFE
// crossover); D3/D4 also carry the 1000 Hz de-emphasis back for beams whose low
// end moved out of the FIR.
struct BeamCascades
{
    std::vector<double> lfe, plain, lfeCompacted, compacted;

    BeamCascades(float LF, float LFE_f, int LFE_n, float fsOut)
        : lfe(Deemphasis(LF, LFE_f, LFE_n, true, 0.0f, fsOut).getSOS()),
          plain(Deemphasis(LF, LFE_f, LFE_n, false, 0.0f, fsOut).getSOS()),
          lfeCompacted(Deemphasis(LF, LFE_f, LFE_n, true, kEmphasisHz, fsOut).getSOS()),
          compacted(Deemphasis(LF, LFE_f, LFE_n, false, kEmphasisHz, fsOut).getSOS())
    {
    }
    const std::vector<double>& of(bool compact, bool lfeSections) const noexcept
    {
        return compact ? (lfeSections ? lfeCompacted : compacted) : (lfeSections ? lfe : plain);
    }
};

// The taps of beam b, capsule-major: row c of `rows` = the taps of capsule c.
void beamRows(const BeamTaps& set, int b, std::vector<float>& rows) noexcept
{
    const std::size_t C = std::size_t(set.nchin), B = std::size_t(set.beams);
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t t = 0; t < std::size_t(set.taps); ++t)
            rows[c * std::size_t(set.taps) + t] = set.data[(t * B + std::size_t(b)) * C + c];
}

// The taps of beam b, frame-major (capsule c of tap t at t * C + c).
void beamFrames(const BeamTaps& set, int b, std::vector<float>& frames) noexcept
{
    const std::size_t C = std::size_t(set.nchin), B = std::size_t(set.beams);
    for (std::size_t t = 0; t < std::size_t(set.taps); ++t)
        std::copy_n(set.data.data() + (t * B + std::size_t(b)) * C, C, frames.data() + t * C);
}

// Step 5's size: the filters stretched to the input rate, at least T taps.
int kernelSizeFor(int taps, float fsEff, float fs, int T)
{
    const int N0 = taps > 0 ? int(std::ceil((float(taps) / fsEff) * fs)) : 0;
    return FFT::roundup(std::max(N0, T));
}

// Stage 1, the presence peak 1 + (g - 1) / (1 + j Q (w/w0 - w0/w)), on the
// N/2 + 1 bins of X.
void presencePeak(std::complex<float>* X, int N, float fs, float f, float boost, float Q) noexcept
{
    const float g = std::pow(10.0f, boost / 20.0f);
    const float w0 = float(2.0 * kPi * double(f));
    X[0] = {1.0f, 0.0f};
    for (std::size_t b = 1; b < std::size_t(N / 2 + 1); ++b)
    {
        const float w = float(2.0 * kPi * double(b) * double(fs) / double(N));
        X[b] = 1.0f + (g - 1.0f) / std::complex<float>(1.0f, w * Q / w0 - Q * w0 / w);
    }
}

// Stage 0, the advance by `shift` taps with the gain 1 / (N L) of the transform
// pair, on the N/2 + 1 bins of X.
void advanceStage(std::complex<float>* X, int N, int L, int shift) noexcept
{
    const float gain = 1.0f / (float(N) * float(L));
    for (std::size_t b = 0; b < std::size_t(N / 2 + 1); ++b)
        X[b] = std::polar(gain, (float(b) * kTwoPi / float(N)) * float(shift));
}
} // namespace

void MetaFilterOut::setBeamformer(int bf, int orient, float LF_, float LFE_f_, int LFE_n_, float presence_f_,
                                  float presence_boost_, float presence_Q_, int U, float readerRate)
{
    if (U < 1) throw std::invalid_argument("oversampling factor");
    const BeamTaps set = loadBeamTaps(*config, bf, orient, input->channels); // step 1
    k = set.k;
    oversample = U;
    if (!set.raw && set.beams == 0)
    {
        // Nothing to render: the output half consumes the rows and writes nothing.
        beams = 0;
        conv.configure(input->conv, 0, false, U);
        return;
    }
    adoptSettings(set, LF_, LFE_f_, LFE_n_, presence_f_, presence_boost_, presence_Q_); // step 2
    buildBeamFilters(set, U);                                                           // steps 3, 4
    kernelSize = kernelSizeFor(taps, fsEff, input->fs, input->T - input->room);         // step 5
    std::vector<std::complex<float>> X(std::size_t(kernelSize / 2 + 1));
    composeStages(X);
    shift = truncationShift(); // step 6
    conv.configure(input->conv, beams, set.raw, U);
    adoptBandLimit(readerRate, set.raw);
    storeKernels(X); // step 7
    refreshSpectrum.assign(X.size(), std::complex<float>());
}

void MetaFilterOut::adoptSettings(const BeamTaps& set, float LF_, float LFE_f_, int LFE_n_, float presence_f_,
                                  float presence_boost_, float presence_Q_)
{
    beams = set.beams;
    taps = set.taps;
    fsEff = effectiveFilterRate(temperature->load(std::memory_order_relaxed), k);
    LF = LF_;
    lfe = set.lfe;
    lfe.resize(std::size_t(beams), false);
    // The crossover applies only to a set with an LFE beam.
    const bool anyLfe = std::find(lfe.begin(), lfe.end(), true) != lfe.end();
    LFE_f = anyLfe ? LFE_f_ : 0.0f;
    if (anyLfe) LFE_n = LFE_n_;
    presence_f = presence_f_;
    presence_boost = presence_boost_;
    presence_Q = presence_Q_;
}

void MetaFilterOut::buildBeamFilters(const BeamTaps& set, int U)
{
    const int C = input->channels;
    if (taps == 0)
    {
        // The raw array: one composer per capsule, no filters, no cascades.
        irfs.clear();
        sos.clear();
        composers.assign(std::size_t(C), ComposeIR());
        return;
    }
    const std::size_t nK = std::size_t(beams) * std::size_t(C);
    irfs.assign(nK, Resample_IRF());
    composers.assign(nK, ComposeIR());
    sos.assign(std::size_t(beams), SOSFilter());
    const BeamCascades cascades(LF, LFE_f, LFE_n, float(U) * input->fs);
    Deemphasiser deemphasiser(taps, C, fsEff);
    FFT irfFft(0, 1); // planned by the first beam, reused by the rest
    std::vector<float> rows(std::size_t(C) * std::size_t(taps));   // capsule-major
    std::vector<float> frames(std::size_t(taps) * std::size_t(C)); // frame-major
    for (int b = 0; b < beams; ++b)
    {
        beamRows(set, b, rows);
        // A beam whose low end the high-pass would leave in the FIR moves it into the IIR.
        const bool compact = taps >= 2 && LF > 0.0f && C > 0 && carriesLowSlope(rows.data(), C, taps);
        if (compact)
            deemphasiser.apply(rows.data(), frames.data());
        else
            beamFrames(set, b, frames);
        sos[std::size_t(b)].init(cascades.of(compact, LFE_f != 0.0f && lfe[std::size_t(b)]), 1);
        // All capsules of the beam from one transform (the same responses).
        Resample_IRF::setTapsEach(irfs.data() + std::size_t(b) * std::size_t(C), C, frames.data(), taps,
                                  irfFft);
    }
}

void MetaFilterOut::composeStages(std::vector<std::complex<float>>& X)
{
    for (ComposeIR& composer : composers)
    {
        composer.size = kernelSize;
        composer.stages = 0;
        composer.reset();
        composer.stages = 3;
        composer.reset();
    }
    if (presence_f != 0.0f)
    {
        presencePeak(X.data(), kernelSize, input->fs, presence_f, presence_boost, presence_Q);
        for (ComposeIR& composer : composers)
            composer.setH(1, X.data());
    }
    if (taps > 0)
        for (std::size_t i = 0; i < composers.size(); ++i)
        {
            temperatureStage(int(i), fsEff, X.data());
            composers[i].setH(2, X.data());
        }
}

int MetaFilterOut::truncationShift()
{
    // A beam's kernels (the raw array's capsules) at a time, in the order of the
    // composers.
    const int C = input->channels;
    Trunc trunc(kernelSize);
    std::vector<std::complex<float>> beamSpectra;
    for (std::size_t first = 0; C > 0 && first < composers.size(); first += std::size_t(C))
        if (!trunc.addEach(gather(beamSpectra, composers, first, C, std::size_t(kernelSize / 2 + 1)), C))
            error(Error::ConfigFileError);
    return trunc.window(input->T - input->room);
}

void MetaFilterOut::adoptBandLimit(float readerRate, bool raw)
{
    const int room = input->room, kept = input->T - room;
    band = bandLimitFor(input->fs, oversample, readerRate, raw, room);
    // A beam's kernel starts at its first tap: the low-pass's leading half needs
    // the delay, which every beam on an input with room takes, band limit or
    // not, so that its latency does not depend on the reader. The raw array's
    // impulse sits mid-kernel and keeps its place: the low-pass is centred on it
    // when it fits there.
    const int half = int(band.lowPass.size() / 2);
    const int impulse = kernelSize > 0 ? (kernelSize - shift) % kernelSize : 0;
    if (band && raw && (impulse < half || impulse + half >= input->T)) band = BandLimit{};
    bandDelay = raw ? 0 : room / 2;
    // Kernels keep the taps they had without the room, and nothing else changes
    // when there is neither a low-pass nor a delay.
    conv.setBandLimit(kept, band || bandDelay > 0 ? band.response(input->conv->L, input->fs, bandDelay)
                                                  : std::vector<std::complex<float>>{});
}

void MetaFilterOut::storeKernels(std::vector<std::complex<float>>& X)
{
    const int C = input->channels;
    advanceStage(X.data(), kernelSize, input->conv->L, shift);
    for (ComposeIR& composer : composers)
        composer.setH(0, X.data());
    if (taps > 0)
    {
        std::vector<std::complex<float>> beamSpectra; // one beam's composed spectra, interleaved
        for (int b = 0; b < beams; ++b)
            conv.setKernels(b, kernelSize,
                            gather(beamSpectra, composers, std::size_t(b) * std::size_t(C), C,
                                   std::size_t(kernelSize / 2 + 1)));
    }
    else
        for (int i = 0; i < C; ++i)
            conv.setKernel(i, i, kernelSize, composers[std::size_t(i)].composed());
}
} // namespace tervik
