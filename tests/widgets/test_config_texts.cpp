// The configuration panel's texts against what they describe: every beamformer
// button's tooltip names its beamformer and states no channel count, LFE count
// or layout other than the beamformer's own (its beams and their LFE flags in
// the product configuration).
#include "config_fixture.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

using tervik::test::describe;
using tervik::test::onUi;
using tervik::test::PanelFixture;

namespace
{
const auto* const microphones =
    ::testing::AddGlobalTestEnvironment(new tervik::test::Microphones("mic=00A1B2;pace=manual;tone=off"));

// Lower-case words; a hyphen inside a word stays ("twenty-two", "84-channel").
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string w;
    for (const char c : text)
    {
        const bool inside = std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && !w.empty());
        if (inside)
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!w.empty())
            out.push_back(std::exchange(w, {}));
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

// The count a word names, or -1.
int number(const std::string& w)
{
    static const std::map<std::string, int> named{
        {"one", 1},     {"two", 2},         {"three", 3},       {"four", 4},         {"five", 5},
        {"six", 6},     {"seven", 7},       {"eight", 8},       {"nine", 9},         {"ten", 10},
        {"eleven", 11}, {"twelve", 12},     {"thirteen", 13},   {"sixteen", 16},     {"twenty-two", 22},
        {"thirty-two", 32}, {"an", 1}, {"the", 1}};
    if (const auto it = named.find(w); it != named.end()) return it->second;
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::stoi(w);
    return -1;
}

// What a description says of the channels it renders; -1 where it says nothing.
struct Stated
{
    int directional = -1; // "<n> [full-bandwidth] [directional] channels", "<n>-channel", "(<n> channels)"
    int lfe = -1;         // "<n> LFE channel(s)"
    int voices = -1;      // "<n> voices or instruments"
    std::vector<std::string> layouts; // layout words, see layoutBeams
};

Stated read(const std::string& text)
{
    Stated s;
    const auto add = [](int& to, int n) { to = (to < 0 ? 0 : to) + n; };
    const auto w = words(text);
    for (std::size_t i = 0; i < w.size(); ++i)
    {
        if (const auto dash = w[i].rfind("-channel"); dash != std::string::npos && dash > 0)
            if (const int n = number(w[i].substr(0, dash)); n > 0) add(s.directional, n);
        const int n = number(w[i]);
        if (n <= 0) continue;
        bool lfe = false;
        for (std::size_t j = i + 1; j < w.size() && j <= i + 3; ++j)
        {
            if (w[j] == "lfe")
                lfe = true;
            else if (w[j] == "channel" || w[j] == "channels")
            {
                // "The LFE channel" counts one LFE; "the channels" nothing.
                if (lfe)
                    add(s.lfe, n);
                else if (w[i] != "the" && w[i] != "an")
                    add(s.directional, n);
                break;
            }
            else if (w[j] == "voices")
            {
                add(s.voices, n);
                break;
            }
            else if (w[j] != "full-bandwidth" && w[j] != "directional")
                break;
        }
    }
    for (const auto& word : w)
        if (word == "cube" || word == "headphones" || word == "stereo") s.layouts.push_back(word);
    return s;
}

// The channel count each layout word stands for.
int layoutBeams(const std::string& word)
{
    static const std::map<std::string, int> beams{{"cube", 8}, {"headphones", 2}, {"stereo", 2}};
    return beams.at(word);
}
} // namespace

// The reader itself on descriptions right and wrong, so that the table's test
// below cannot pass by reading nothing.
TEST(ConfigTexts, TheReaderFindsWhatADescriptionStates)
{
    struct Case
    {
        const char* text;
        int directional, lfe, voices;
        std::vector<std::string> layouts;
    };
    const Case cases[] = {
        {"Five directional channels and one LFE channel attenuated by 10 dB.", 5, 1, -1, {}},
        {"Seven full-bandwidth directional channels. The LFE channel is redundant.", 7, 1, -1, {}},
        {"Twenty-two directional channels and two LFE channels.", 22, 2, -1, {}},
        {"AmbiX (16 channels)", 16, -1, -1, {}},
        {"The 84-channel signal from the array.", 84, -1, -1, {}},
        {"Mach1 (cube)", -1, -1, -1, {"cube"}},
        {"A dual beam pattern for recording two voices or instruments.", -1, -1, 2, {}},
        {"Cardioid, or unidirectional pattern.", -1, -1, -1, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Stated s = read(c.text);
        EXPECT_EQ(s.directional, c.directional);
        EXPECT_EQ(s.lfe, c.lfe);
        EXPECT_EQ(s.voices, c.voices);
        EXPECT_EQ(s.layouts, c.layouts);
    }
}

// Every button of the Beamformer row: its tooltip begins with its name, and
// what its description states matches the beamformer's beams (the raw array:
// the configuration's input channels).
TEST(ConfigTexts, EveryBeamformerTooltipMatchesItsFormat)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false);
    f.make();
    const auto& config = *tervik::getConfigFile();
    const int count = static_cast<int>(config.getNbeamformers());
    const auto tooltips = onUi(
        [&]
        {
            std::vector<std::string> t;
            for (auto* b : f.panel->beamformerRow.buttons)
                t.push_back(b->getTooltip().toStdString());
            return t;
        });
    ASSERT_EQ(static_cast<int>(tooltips.size()), count);
    for (int bf = 0; bf < count; ++bf)
    {
        const std::string name = config.getBeamformerName(bf);
        const std::string& tooltip = tooltips[static_cast<std::size_t>(bf)];
        SCOPED_TRACE(name + ": " + tooltip);
        EXPECT_EQ(tooltip.rfind(name + "\n", 0), 0u) << "begins with the name";

        int beams = 0, nchin = 0, lfe = 0;
        config.getBeamDims(bf, 0, nullptr, &nchin, &beams, nullptr);
        const auto beamList = config.getBeams(bf, 0);
        for (std::size_t b = 0; b < beamList.size(); ++b)
            lfe += static_cast<bool>(beamList.lookup(static_cast<unsigned>(b)).lookup("LFE"));
        if (beams == 0) beams = nchin; // the raw array passes the capsules through

        const Stated s = read(tooltip.substr(name.size()));
        if (s.directional >= 0)
        {
            EXPECT_EQ(s.directional + std::max(s.lfe, 0), beams) << "channels stated";
        }
        EXPECT_EQ(std::max(s.lfe, 0), lfe) << "LFE channels stated";
        if (s.voices >= 0)
        {
            EXPECT_EQ(s.voices, beams) << "one beam per voice";
        }
        for (const auto& layout : s.layouts)
            EXPECT_EQ(layoutBeams(layout), beams) << "the layout \"" << layout << "\"";
    }
}
