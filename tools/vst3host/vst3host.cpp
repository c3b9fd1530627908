// tervik_vst3host: a small VST3 host (JUCE's VST3 hosting, no display needed)
// that loads a bundle and runs a script of commands on it, for the plug-in's
// tests across processes and for measuring it. It prints one "key: value" line
// per result; tests read them.
//
//   tervik_vst3host BUNDLE.vst3 COMMAND [ARGS] [COMMAND [ARGS]]...
//
// Commands, run in order:
//   describe                  name, vendor, version, category, unique id, buses
//   params                    every parameter: name, label, value and its text
//   param-text NAME POS       the text of a normalised position (the host's text query, 128 characters)
//   param-value NAME TEXT     the position the plug-in reads from a text (the host's text entry)
//   param-set NAME POS        sets a position (delivered with the next block)
//   param-set-text NAME TEXT  sets the position read from a text
//   layouts                   every channel count 1..90 tried as the output (input disabled) in
//                             JUCE's named set, as discrete channels and as Ambisonics: what the
//                             host reads back (a count that reaches the host unchanged is "kept")
//   vst3-layouts              the same below JUCE, at the plug-in's VST3 interface: every VST3
//                             speaker arrangement of N channels that the SDK names, and the first
//                             N speakers, proposed with the same input and with an empty one;
//                             the answer and the channel count the plug-in reports back
//   layout OUT [IN]           sets a layout; a set is N (JUCE's named set of N channels), dN (N
//                             discrete), aO (Ambisonics of order O), 5.1, 7.1.4, 9.1.6 or off
//   state-get                 the plug-in's state, printed
//   state-save FILE           the plug-in's state, written to FILE
//   state-set FILE            hands FILE's bytes to the plug-in as its state
//   state-text TEXT           hands TEXT as its state
//   run RATE PATTERN BLOCKS [real] [wav=FILE] [skip=S] [from=T] [seed=N]
//                             prepares at RATE with the largest block of PATTERN, runs BLOCKS
//                             blocks (or with a trailing "s", BLOCKS seconds of audio) cycling
//                             through the pattern (in real time with "real"), input channels
//                             holding 0.5, and reports: blocks and frames to the first sound,
//                             silent blocks (all, and after the first sound), non-finite
//                             samples, per-channel RMS and peak from block S on, or from T
//                             seconds of audio on (default: the first sound), CPU of
//                             processBlock per second of audio, and with "real" the wall time
//                             from prepareToPlay to the first sound, the part of it that
//                             prepareToPlay itself took, and what disturbed the run: blocks the
//                             host began more than 5 ms late (a block due within 1 ms of the
//                             previous one runs at once after it), and wake-ups of a watchdog thread
//                             (every millisecond) more than 2 ms late; a silent block after the
//                             first sound within 1 s of either counts as disturbed.
//                             PATTERN: block lengths separated by commas (0 allowed); NxK is K
//                             blocks of N frames; A-B one block of a length drawn uniformly from
//                             A to B (a generator seeded with N, default 1)
//   release                   releaseResources
//   editor SECONDS [TITLE] [play]
//                             opens the plug-in's editor in a window for SECONDS (needs a display);
//                             with "play" blocks of 512 frames at 48 kHz run at real pace meanwhile
//   editor-create             makes the editor and destroys it again, without a window
//   wait SECONDS              runs the message loop
// The plug-in is unloaded at the end ("unloaded: yes").
//
// Exit status: 0 when every command ran, 1 for a command that failed, 2 for a
// bundle that does not load.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// JUCE's own (juce_events, Linux): handles one message of the system queue.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using Instance = juce::AudioPluginInstance;

void say(const juce::String& key, const juce::String& value)
{
    std::cout << key << ": " << value << std::endl;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

juce::AudioProcessorParameter* findParameter(Instance& p, const juce::String& name)
{
    for (auto* parameter : p.getParameters())
        if (parameter->getName(256).equalsIgnoreCase(name)) return parameter;
    return nullptr;
}

// A channel set from its short name (see the usage); an empty optional when it
// names none.
std::optional<juce::AudioChannelSet> channelSet(const juce::String& text)
{
    if (text == "off") return juce::AudioChannelSet::disabled();
    if (text == "5.1") return juce::AudioChannelSet::create5point1();
    if (text == "7.1.4") return juce::AudioChannelSet::create7point1point4();
    if (text == "9.1.6") return juce::AudioChannelSet::create9point1point6();
    if (text.startsWith("d")) return juce::AudioChannelSet::discreteChannels(text.substring(1).getIntValue());
    if (text.startsWith("a")) return juce::AudioChannelSet::ambisonic(text.substring(1).getIntValue());
    if (text.containsOnly("0123456789") && text.isNotEmpty())
    {
        const int n = text.getIntValue();
        const auto named = juce::AudioChannelSet::namedChannelSet(n);
        return named.isDisabled() ? juce::AudioChannelSet::discreteChannels(n) : named;
    }
    return std::nullopt;
}

juce::String describeSet(const juce::AudioChannelSet& set)
{
    if (set.isDisabled()) return "off";
    const auto speakers = set.getSpeakerArrangementAsString();
    return juce::String(set.size()) + " (" + set.getDescription() +
           (speakers.isEmpty() ? "" : ": " + speakers) + ")";
}

bool setLayout(Instance& p, const juce::AudioChannelSet& out, const juce::AudioChannelSet& in)
{
    auto layout = p.getBusesLayout();
    if (!layout.outputBuses.isEmpty()) layout.outputBuses.getReference(0) = out;
    if (!layout.inputBuses.isEmpty()) layout.inputBuses.getReference(0) = in;
    return p.setBusesLayout(layout);
}

// "kept" when the host reads back a main output of n channels; otherwise what it reads.
juce::String tryOutput(Instance& p, const juce::AudioChannelSet& set)
{
    if (!setLayout(p, set, juce::AudioChannelSet::disabled())) return "refused";
    const auto now = p.getBusesLayout().getMainOutputChannelSet();
    return now.size() == set.size() ? "kept " + describeSet(now) : "changed to " + describeSet(now);
}

void layouts(Instance& p)
{
    const auto original = p.getBusesLayout();
    for (int n = 1; n <= 90; ++n)
    {
        juce::StringArray results;
        const auto named = juce::AudioChannelSet::namedChannelSet(n);
        if (!named.isDisabled()) results.add("named " + tryOutput(p, named));
        results.add("discrete " + tryOutput(p, juce::AudioChannelSet::discreteChannels(n)));
        for (int order = 1; order <= 7; ++order)
            if ((order + 1) * (order + 1) == n)
                results.add("ambisonic " + tryOutput(p, juce::AudioChannelSet::ambisonic(order)));
        say("layout " + juce::String(n), results.joinIntoString("; "));
    }
    p.setBusesLayout(original);
}

// What a VST3 host meets at the plug-in's interface, below JUCE's hosting: for
// every channel count, the VST3 speaker arrangements of that many channels (the
// standard ones, and the first N speakers of VST3's list) proposed for the main
// output with the same arrangement on the input, and with an empty input; the
// answer and the arrangement the plug-in reports back, with its channel count.
// A VST3 arrangement is a 64-bit speaker mask: no arrangement has more than 64
// channels.
void vst3Layouts(Instance& p)
{
    using namespace Steinberg::Vst;
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
        IComponent* component = nullptr;
    } visitor;
    p.getExtensions(visitor);
    IComponent* component = visitor.component;
    IAudioProcessor* processor = nullptr;
    if (component == nullptr ||
        component->queryInterface(IAudioProcessor::iid, reinterpret_cast<void**>(&processor)) !=
            Steinberg::kResultOk)
    {
        say("vst3-layouts", "no IAudioProcessor");
        return;
    }
    const struct
    {
        const char* name;
        SpeakerArrangement arrangement;
    } standard[] = {{"Mono", SpeakerArr::kMono},
                    {"Stereo", SpeakerArr::kStereo},
                    {"3.0 Cine", SpeakerArr::k30Cine},
                    {"Ambisonics 1st order", SpeakerArr::kAmbi1stOrderACN},
                    {"4.0 Music", SpeakerArr::k40Music},
                    {"5.0", SpeakerArr::k50},
                    {"5.1", SpeakerArr::k51},
                    {"7.1 Cine", SpeakerArr::k71Cine},
                    {"Ambisonics 2nd order", SpeakerArr::kAmbi2cdOrderACN},
                    {"7.1.2", SpeakerArr::k71_2},
                    {"7.1.4", SpeakerArr::k71_4},
                    {"9.1.4", SpeakerArr::k91_4},
                    {"Ambisonics 3rd order", SpeakerArr::kAmbi3rdOrderACN},
                    {"22.2", SpeakerArr::k222}};
    const auto propose = [&](SpeakerArrangement out, SpeakerArrangement in)
    {
        SpeakerArrangement ins[] = {in}, outs[] = {out};
        const bool accepted = processor->setBusArrangements(ins, 1, outs, 1) == Steinberg::kResultTrue;
        SpeakerArrangement now = 0;
        processor->getBusArrangement(kOutput, 0, now);
        return juce::String(accepted ? "accepted" : "refused") + ", reports " +
               juce::String(SpeakerArr::getChannelCount(now));
    };
    SpeakerArrangement before = 0, beforeIn = 0;
    processor->getBusArrangement(kOutput, 0, before);
    processor->getBusArrangement(kInput, 0, beforeIn);
    for (int n = 1; n <= 90; ++n)
    {
        juce::StringArray results;
        for (const auto& s : standard)
            if (SpeakerArr::getChannelCount(s.arrangement) == n)
                results.add(juce::String(s.name) + ": " + propose(s.arrangement, s.arrangement) +
                            "; input empty: " + propose(s.arrangement, SpeakerArr::kEmpty));
        // Speaker bit 63 is no speaker of the SDK, and JUCE's client overflows a
        // signed 64-bit integer reading it: 64 channels are left out.
        if (n < 64)
        {
            const SpeakerArrangement first = (SpeakerArrangement{1} << n) - 1;
            results.add("first " + juce::String(n) + " speakers: " + propose(first, first) +
                        "; input empty: " + propose(first, SpeakerArr::kEmpty));
        }
        else if (n > 64)
            results.add("no arrangement");
        if (!results.isEmpty()) say("vst3 " + juce::String(n), results.joinIntoString(" | "));
    }
    SpeakerArrangement ins[] = {beforeIn}, outs[] = {before};
    processor->setBusArrangements(ins, 1, outs, 1);
    processor->release();
}

struct RunStats
{
    std::int64_t blocks = 0, frames = 0, silentBlocks = 0, nonFinite = 0, firstSound = -1, late = 0;
    std::int64_t firstSoundFrame = -1, silentAfterSound = 0, silentUndisturbed = 0;
    double cpu = 0, firstSoundSeconds = -1, worstLate = 0, prepareSeconds = 0;
    std::vector<double> sumSquares, peak;
    std::int64_t measuredFrames = 0;
};

// One element of a run's pattern: `count` blocks of `lo` frames, or (hi > lo)
// one block of a length drawn from lo to hi.
struct PatternPiece
{
    int lo = 0, hi = 0, count = 1;
};

std::optional<std::vector<PatternPiece>> parsePattern(const juce::String& text)
{
    std::vector<PatternPiece> pattern;
    for (const auto& t : juce::StringArray::fromTokens(text, ",", ""))
    {
        PatternPiece piece;
        if (t.containsChar('-'))
        {
            piece.lo = t.upToFirstOccurrenceOf("-", false, false).getIntValue();
            piece.hi = t.fromFirstOccurrenceOf("-", false, false).getIntValue();
        }
        else
        {
            piece.lo = piece.hi = t.upToFirstOccurrenceOf("x", false, false).getIntValue();
            if (t.containsChar('x')) piece.count = t.fromFirstOccurrenceOf("x", false, false).getIntValue();
        }
        if (piece.lo < 0 || piece.hi < piece.lo || piece.count < 1) return std::nullopt;
        pattern.push_back(piece);
    }
    if (pattern.empty()) return std::nullopt;
    return pattern;
}

// A thread that wakes every millisecond and notes when it woke more than 2 ms
// late: what else on the machine held threads up (the simulated microphone's
// among them), which the host's own pacing does not see.
class Watchdog
{
public:
    Watchdog()
        : thread(
              [this]
              {
                  auto due = std::chrono::steady_clock::now();
                  while (!stop)
                  {
                      due += std::chrono::milliseconds(1);
                      std::this_thread::sleep_until(due);
                      const auto now = std::chrono::steady_clock::now();
                      if (now - due > std::chrono::milliseconds(2))
                      {
                          ++lateWakeUps;
                          lastLate = now.time_since_epoch().count();
                          due = now;
                      }
                  }
              })
    {
    }
    ~Watchdog()
    {
        stop = true;
        thread.join();
    }
    std::atomic<std::int64_t> lateWakeUps{0};
    std::atomic<std::chrono::steady_clock::rep> lastLate{0}; // steady clock at the last late wake-up

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

bool run(Instance& p, const juce::StringArray& args, int& at)
{
    if (at + 3 > args.size()) return false;
    const double rate = args[at++].getDoubleValue();
    const auto pattern = parsePattern(args[at++]);
    const juce::String length = args[at++];
    const bool inSeconds = length.endsWithChar('s');
    const double seconds = inSeconds ? length.dropLastCharacters(1).getDoubleValue() : 0.0;
    const std::int64_t blocks =
        inSeconds ? std::numeric_limits<std::int64_t>::max() : length.getLargeIntValue();
    bool real = false;
    juce::String wavPath;
    std::int64_t skip = -1;
    double fromSeconds = -1;
    std::uint32_t seed = 1;
    while (at < args.size() &&
           (args[at] == "real" || args[at].startsWith("wav=") || args[at].startsWith("skip=") ||
            args[at].startsWith("from=") || args[at].startsWith("seed=")))
    {
        const juce::String value = args[at].fromFirstOccurrenceOf("=", false, false);
        if (args[at] == "real") real = true;
        if (args[at].startsWith("wav=")) wavPath = value;
        if (args[at].startsWith("skip=")) skip = value.getLargeIntValue();
        if (args[at].startsWith("from=")) fromSeconds = value.getDoubleValue();
        if (args[at].startsWith("seed=")) seed = static_cast<std::uint32_t>(value.getLargeIntValue());
        ++at;
    }
    if (!pattern || rate <= 0 || blocks <= 0 || (inSeconds && !(seconds > 0))) return false;
    int largest = 0;
    for (const auto& piece : *pattern)
        largest = std::max(largest, piece.hi);
    const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
    const int outputs = p.getTotalNumOutputChannels();
    std::mt19937 random(seed);
    std::size_t piece = 0;
    int repeat = 0;
    // The next block's length: the pattern's pieces in turn, round and round.
    const auto nextLength = [&]
    {
        const PatternPiece& at = (*pattern)[piece];
        const int n = at.hi > at.lo ? std::uniform_int_distribution<int>(at.lo, at.hi)(random) : at.lo;
        if (++repeat >= at.count)
        {
            repeat = 0;
            piece = (piece + 1) % pattern->size();
        }
        return n;
    };

    std::unique_ptr<juce::AudioFormatWriter> wav;
    if (wavPath.isNotEmpty())
    {
        juce::File file(wavPath);
        file.deleteFile();
        juce::WavAudioFormat format;
        wav.reset(format.createWriterFor(new juce::FileOutputStream(file), rate,
                                         static_cast<unsigned>(outputs), 32, {}, 0));
        if (!wav) return false;
    }

    RunStats s;
    s.sumSquares.assign(static_cast<std::size_t>(outputs), 0.0);
    s.peak.assign(static_cast<std::size_t>(outputs), 0.0);
    juce::AudioBuffer<float> buffer(channels, std::max(largest, 1));
    juce::MidiBuffer midi;
    using Clock = std::chrono::steady_clock;
    std::optional<Watchdog> watchdog;
    if (real) watchdog.emplace();
    Clock::time_point lastHostLate{};
    const auto disturbedAt = [&](Clock::time_point now)
    {
        // After a stall the clock takes a few hundred milliseconds to be whole again.
        const auto window = std::chrono::seconds(1);
        return now - lastHostLate < window || now.time_since_epoch().count() - watchdog->lastLate.load() <
                                                  std::chrono::duration_cast<Clock::duration>(window).count();
    };
    const auto prepared = Clock::now();
    p.prepareToPlay(rate, std::max(largest, 1));
    const auto start = Clock::now();
    s.prepareSeconds = std::chrono::duration<double>(start - prepared).count();
    const auto lastFrame = static_cast<std::int64_t>(seconds * rate);
    std::int64_t framesDone = 0;
    for (std::int64_t b = 0; b < blocks && (!inSeconds || framesDone < lastFrame); ++b)
    {
        const int n = nextLength();
        if (real)
        {
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(framesDone) / rate));
            const auto now = Clock::now();
            // No host wakes for every frame: blocks due within a millisecond run
            // at once, one after the other.
            if (now < due - std::chrono::milliseconds(1))
                std::this_thread::sleep_until(due);
            else if (now > due)
            {
                const double lateBy = std::chrono::duration<double>(now - due).count();
                s.worstLate = std::max(s.worstLate, lateBy);
                if (lateBy > 0.005)
                {
                    ++s.late;
                    lastHostLate = now;
                }
            }
        }
        buffer.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, n);
        const double t0 = threadCpuSeconds();
        p.processBlock(buffer, midi);
        s.cpu += threadCpuSeconds() - t0;

        bool silent = true;
        for (int c = 0; c < outputs; ++c)
        {
            const float* x = buffer.getReadPointer(c);
            for (int j = 0; j < n; ++j)
            {
                if (!std::isfinite(x[j])) ++s.nonFinite;
                if (x[j] != 0.0f) silent = false;
            }
        }
        if (n > 0 && silent)
        {
            ++s.silentBlocks;
            if (s.firstSound >= 0)
            {
                ++s.silentAfterSound;
                if (!real || !disturbedAt(Clock::now())) ++s.silentUndisturbed;
            }
        }
        if (!silent && s.firstSound < 0)
        {
            s.firstSound = b;
            s.firstSoundFrame = framesDone;
            s.firstSoundSeconds = std::chrono::duration<double>(Clock::now() - prepared).count();
        }
        const std::int64_t from = skip >= 0 ? skip : s.firstSound;
        const bool measuring =
            fromSeconds >= 0 ? static_cast<double>(framesDone) >= fromSeconds * rate : from >= 0 && b >= from;
        if (measuring)
        {
            for (int c = 0; c < outputs; ++c)
            {
                const float* x = buffer.getReadPointer(c);
                for (int j = 0; j < n; ++j)
                    if (std::isfinite(x[j]))
                    {
                        s.sumSquares[static_cast<std::size_t>(c)] += double(x[j]) * double(x[j]);
                        s.peak[static_cast<std::size_t>(c)] =
                            std::max(s.peak[static_cast<std::size_t>(c)], std::fabs(double(x[j])));
                    }
            }
            s.measuredFrames += n;
        }
        if (wav && n > 0) wav->writeFromAudioSampleBuffer(buffer, 0, n);
        framesDone += n;
        s.frames += n;
        ++s.blocks;
    }
    wav.reset();

    juce::StringArray rms, peak;
    for (int c = 0; c < outputs; ++c)
    {
        rms.add(juce::String(s.measuredFrames > 0 ? std::sqrt(s.sumSquares[static_cast<std::size_t>(c)] /
                                                              double(s.measuredFrames))
                                                  : 0.0,
                             9));
        peak.add(juce::String(s.peak[static_cast<std::size_t>(c)], 9));
    }
    say("blocks", juce::String(s.blocks));
    say("largest-block", juce::String(largest));
    say("channels", juce::String(outputs));
    say("first-sound-block", juce::String(s.firstSound));
    say("first-sound-frame", juce::String(s.firstSoundFrame));
    say("silent-blocks", juce::String(s.silentBlocks));
    say("silent-after-sound", juce::String(s.silentAfterSound));
    say("non-finite", juce::String(s.nonFinite));
    say("rms", rms.joinIntoString(" "));
    say("peak", peak.joinIntoString(" "));
    say("cpu-percent", juce::String(100.0 * s.cpu / (static_cast<double>(s.frames) / rate), 4));
    if (real)
    {
        say("first-sound-seconds", juce::String(s.firstSoundSeconds, 4));
        say("prepare-seconds", juce::String(s.prepareSeconds, 4));
        say("late-blocks", juce::String(s.late));
        say("worst-late-seconds", juce::String(s.worstLate, 4));
        say("watchdog-late", juce::String(watchdog->lateWakeUps.load()));
        say("silent-undisturbed", juce::String(s.silentUndisturbed));
    }
    return true;
}

// The plug-in's own state chunk. JUCE's host keeps a VST3 plug-in's state as
// XML holding the component's state in base64; JUCE's plug-in client writes the
// plug-in's chunk there followed by eight zero bytes and its private data.
juce::MemoryBlock pluginChunk(Instance& p)
{
    juce::MemoryBlock state;
    p.getStateInformation(state);
    const auto xml =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    juce::MemoryBlock chunk;
    if (const auto* component = xml ? xml->getChildByName("IComponent") : nullptr)
        chunk.fromBase64Encoding(component->getAllSubText());
    const auto* bytes = static_cast<const char*>(chunk.getData());
    const auto end = std::find(bytes, bytes + chunk.getSize(), '\0');
    return juce::MemoryBlock(bytes, static_cast<std::size_t>(end - bytes));
}

// Hands `chunk` to the plug-in as its component state, as a host restoring a project does.
void setPluginChunk(Instance& p, const juce::MemoryBlock& chunk)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock binary;
    juce::AudioProcessor::copyXmlToBinary(state, binary);
    p.setStateInformation(binary.getData(), static_cast<int>(binary.getSize()));
}

void pumpMessages(double seconds)
{
    // JUCE's runDispatchLoopUntil exists only with modal loops compiled in; this
    // is its body: handle what the system queue holds until the time is up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Opens the editor in a window for `seconds`; with `play`, blocks of 512 frames
// at 48 kHz run meanwhile on a thread of their own at real pace, as a host's
// audio thread would (the meters and the view then move).
bool editor(Instance& p, double seconds, const juce::String& title, bool play)
{
    std::unique_ptr<juce::AudioProcessorEditor> view(p.createEditorIfNeeded());
    if (!view) return false;
    say("editor-size", juce::String(view->getWidth()) + "x" + juce::String(view->getHeight()));
    std::atomic<bool> stop{false};
    std::thread audio;
    if (play)
    {
        p.prepareToPlay(48000.0, 512);
        audio = std::thread(
            [&]
            {
                const int channels = std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
                juce::AudioBuffer<float> buffer(channels, 512);
                juce::MidiBuffer midi;
                const auto start = std::chrono::steady_clock::now();
                for (std::int64_t b = 0; !stop; ++b)
                {
                    std::this_thread::sleep_until(start +
                                                  std::chrono::microseconds(b * 512 * 1000000 / 48000));
                    buffer.clear();
                    p.processBlock(buffer, midi);
                }
            });
    }
    {
        juce::DocumentWindow window(title, juce::Colours::black, 0, true);
        window.setUsingNativeTitleBar(true);
        window.setContentNonOwned(view.get(), true);
        window.setVisible(true);
        pumpMessages(seconds);
        say("editor-size-shown", juce::String(view->getWidth()) + "x" + juce::String(view->getHeight()));
        window.clearContentComponent();
    }
    stop = true;
    if (audio.joinable()) audio.join();
    view.reset();
    return true;
}

bool isCommand(const juce::String& word)
{
    for (const char* c : {"describe", "params", "param-text", "param-value", "param-set", "param-set-text",
                          "layouts", "vst3-layouts", "layout", "state-get", "state-save", "state-set",
                          "state-text", "run", "release", "editor", "editor-create", "wait"})
        if (word == c) return true;
    return false;
}

bool command(Instance& p, const juce::StringArray& args, int& at)
{
    const juce::String name = args[at++];
    const auto next = [&]() -> juce::String { return at < args.size() ? args[at++] : juce::String(); };
    if (name == "describe")
    {
        const auto d = p.getPluginDescription();
        say("name", d.name);
        say("vendor", d.manufacturerName);
        say("version", d.version);
        say("category", d.category);
        say("unique-id", juce::String::toHexString(d.uniqueId));
        say("identifier", d.createIdentifierString());
        say("inputs", describeSet(p.getBusesLayout().getMainInputChannelSet()));
        say("outputs", describeSet(p.getBusesLayout().getMainOutputChannelSet()));
        say("has-editor", p.hasEditor() ? "yes" : "no");
        return true;
    }
    if (name == "params")
    {
        for (auto* parameter : p.getParameters())
            say("param " + parameter->getName(256),
                "label=" + parameter->getLabel() + " value=" + juce::String(parameter->getValue(), 7) +
                    " text=" + parameter->getCurrentValueAsText() +
                    " default=" + juce::String(parameter->getDefaultValue(), 7));
        return true;
    }
    if (name == "param-text" || name == "param-value" || name == "param-set" || name == "param-set-text")
    {
        auto* parameter = findParameter(p, next());
        const juce::String value = next();
        if (parameter == nullptr) return false;
        if (name == "param-text")
            say("text", parameter->getText(static_cast<float>(value.getDoubleValue()), 128));
        else if (name == "param-value")
            say("position", juce::String(parameter->getValueForText(value), 9));
        else
        {
            const float position = name == "param-set" ? static_cast<float>(value.getDoubleValue())
                                                       : parameter->getValueForText(value);
            parameter->setValueNotifyingHost(position);
            say("position", juce::String(parameter->getValue(), 9));
            say("text", parameter->getCurrentValueAsText());
        }
        return true;
    }
    if (name == "layouts")
    {
        layouts(p);
        return true;
    }
    if (name == "vst3-layouts")
    {
        vst3Layouts(p);
        return true;
    }
    if (name == "layout")
    {
        const auto out = channelSet(next());
        juce::AudioChannelSet in = juce::AudioChannelSet::disabled();
        if (at < args.size())
            if (const auto set = channelSet(args[at]))
            {
                in = *set;
                ++at;
            }
        if (!out) return false;
        const bool ok = setLayout(p, *out, in);
        say("layout", ok ? "accepted" : "refused");
        say("outputs", describeSet(p.getBusesLayout().getMainOutputChannelSet()));
        say("inputs", describeSet(p.getBusesLayout().getMainInputChannelSet()));
        return true;
    }
    if (name == "state-get" || name == "state-save")
    {
        const juce::MemoryBlock block = pluginChunk(p);
        if (name == "state-save")
        {
            if (!juce::File(next()).replaceWithData(block.getData(), block.getSize())) return false;
            say("state-bytes", juce::String(block.getSize()));
        }
        else
            say("state", block.toString());
        return true;
    }
    if (name == "state-set")
    {
        juce::MemoryBlock block;
        if (!juce::File(next()).loadFileAsData(block)) return false;
        setPluginChunk(p, block);
        return true;
    }
    if (name == "state-text")
    {
        const juce::String text = next();
        setPluginChunk(p, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()));
        return true;
    }
    if (name == "run") return run(p, args, at);
    if (name == "release")
    {
        p.releaseResources();
        return true;
    }
    if (name == "editor")
    {
        const double seconds = next().getDoubleValue();
        juce::String title = "tervik editor";
        if (at < args.size() && args[at] != "play" && !isCommand(args[at])) title = args[at++];
        const bool play = at < args.size() && args[at] == "play";
        if (play) ++at;
        return editor(p, seconds, title, play);
    }
    if (name == "editor-create")
    {
        // The plug-in's editor made and destroyed without a window (no display needed).
        std::unique_ptr<juce::AudioProcessorEditor> view(p.createEditorIfNeeded());
        if (!view) return false;
        say("editor-size", juce::String(view->getWidth()) + "x" + juce::String(view->getHeight()));
        pumpMessages(0.2);
        view.reset();
        return true;
    }
    if (name == "wait")
    {
        pumpMessages(next().getDoubleValue());
        return true;
    }
    std::cerr << "unknown command: " << name << std::endl;
    return false;
}
} // namespace

// JUCE looks up the window manager's atoms (WM_STATE, WM_PROTOCOLS,
// _NET_WM_STATE, ...) without creating them, as a window manager makes them;
// under a bare X server (Xvfb, for the pictures) JUCE would then use atom 0 and
// X would end the program. Making them first, before the plug-in's JUCE or ours
// opens the display, lets windows open there as they do on a desktop. The
// connection stays open: an X server forgets its atoms when its last client goes.
void prepareDisplay()
{
    if (std::getenv("DISPLAY") == nullptr) return;
    static Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL",
          "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_NAME", "_NET_WM_ICON", "_MOTIF_WM_HINTS",
          "_NET_FRAME_EXTENTS"})
        XInternAtom(display, name, False);
    XFlush(display);
}

int main(int argc, char** argv)
{
    prepareDisplay();
    if (argc < 2)
    {
        std::cerr << "usage: tervik_vst3host BUNDLE.vst3 COMMAND [ARGS]...\n";
        return 2;
    }
    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(
            types, juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]).getFullPathName());
        if (types.isEmpty())
        {
            std::cerr << "no VST3 plug-in in " << argv[1] << std::endl;
            return 2;
        }
        juce::String error;
        std::unique_ptr<Instance> plugin =
            format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
        if (!plugin)
        {
            std::cerr << "cannot load " << argv[1] << ": " << error << std::endl;
            return 2;
        }
        say("loaded", plugin->getName());
        juce::StringArray args;
        for (int i = 2; i < argc; ++i)
            args.add(juce::String::fromUTF8(argv[i]));
        for (int at = 0; at < args.size();)
        {
            const juce::String name = args[at];
            if (!command(*plugin, args, at))
            {
                std::cerr << "command failed: " << name << std::endl;
                status = 1;
                break;
            }
        }
        plugin.reset();
        // Posted calls of the plug-in (its deferred refresh) meet a message loop.
        pumpMessages(0.05);
    }
    say("unloaded", "yes");
    return status;
}
