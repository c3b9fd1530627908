#include "config.h"

#include "lookandfeel.h"

#include "core/errorcodes.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/inputs.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>

namespace tervik
{
namespace
{
// A number of the JSON tree as float; false for anything else.
bool number(const JSON::BasicValueRef<char>& v, float& out)
{
    if (dynamic_cast<const JSON::BasicNumber<char>*>(v.get()) == nullptr) return false;
    out = static_cast<float>(static_cast<double>(v));
    return true;
}

// The 3 x 3 "rot" of an orientation, rows of three numbers; false when it has
// another shape.
bool rotation(const JSON::BasicValueRef<char>& orientation, float rot[3][3])
{
    const auto r = orientation.lookup("rot");
    if (dynamic_cast<const JSON::BasicArray<char>*>(r.get()) == nullptr || r.size() != 3) return false;
    for (unsigned i = 0; i < 3; ++i)
    {
        const auto row = r.lookup(i);
        if (dynamic_cast<const JSON::BasicArray<char>*>(row.get()) == nullptr || row.size() != 3)
            return false;
        for (unsigned j = 0; j < 3; ++j)
            if (!number(row.lookup(j), rot[i][j])) return false;
    }
    return true;
}
} // namespace

int orientationLevel(const JSON::BasicValueRef<char>& orientation, const float g[3]) noexcept
{
    try
    {
        float rot[3][3];
        if (!rotation(orientation, rot)) return 0;
        // "rank" truncated to an int; compared as a double so that no value is
        // converted out of an int's range.
        const double rank = orientation.lookup("rank");
        const float n = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + 0.01f);
        if (rank >= 2.0 && rank < 3.0)
        {
            const float c = std::fabs(rot[0][0] * g[0] + rot[1][0] * g[1] + rot[2][0] * g[2]) / n;
            // One unit in the last place below the float nearest cos 70 degrees,
            // one above the float nearest cos 30 degrees.
            if (c < 0.34202012f) return 0;
            if (c < 0.86602545f) return 1;
            return 2;
        }
        if (rank >= 3.0 && rank < 4.0)
        {
            const float c = (rot[0][2] * g[0] + rot[1][2] * g[1] + rot[2][2] * g[2]) / n;
            // The float nearest cos 20 degrees, and the float just below 0.5.
            if (c > 0.9396926f) return 0;
            if (c > 0.49999997f) return 1;
            return 2;
        }
        return 0;
    }
    catch (...)
    {
        return 0; // a node of the wrong kind on the way, or no memory for a look-up
    }
}
} // namespace tervik

namespace
{
// Output slot i of the description, or null.
std::shared_ptr<tervik::OutputState> output(const tervik::InputState& s, std::size_t i)
{
    return i < s.outputs.size() ? s.outputs[i] : nullptr;
}

// The labels of a float setting: the one whose value the setting holds when
// truncated to an int (compared in floating point: no conversion of a value
// an int cannot hold), else the first.
std::string labelFor(float value, const std::vector<std::pair<float, const char*>>& table)
{
    for (const auto& [v, label] : table)
        if (value >= v && value < v + 1.0f) return label;
    return table.front().second;
}

const std::vector<std::pair<float, const char*>> lfLabels{{20, "20"}, {40, "40"}, {80, "80"}, {160, "160"}};
const std::vector<std::pair<float, const char*>> presenceLabels{
    {0, "OFF"}, {2000, "2K"}, {4000, "4K"}, {8000, "8K"}};

std::vector<std::string> labelsOf(const std::vector<std::pair<float, const char*>>& table)
{
    std::vector<std::string> labels;
    for (const auto& entry : table)
        labels.emplace_back(entry.second);
    return labels;
}

// The embedded file a member names; none for an empty text (and for "null",
// the text of a missing member, which names no file).
std::string iconNamedBy(const tervik::ConfigFile& config, const JSON::BasicValueRef<char>& member)
{
    const std::string name = member;
    return name.empty() ? std::string() : config.loader(name);
}
} // namespace

Config::Config(tervik::InputState& state, tervik::InputSlot& input)
    : leftColumn(juce::FlexBox::Direction::column, false),
      rightColumn(juce::FlexBox::Direction::column, false), topRow(juce::FlexBox::Direction::row, false),
      logoGroup(juce::FlexBox::Direction::row, true), inputState(state), currentInput(input),
      graph(state, input)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    for (auto* column : {&leftColumn, &rightColumn})
    {
        column->flexBox.flexWrap = juce::FlexBox::Wrap::noWrap;
        column->flexBox.alignContent = juce::FlexBox::AlignContent::stretch;
    }
    flexBox.flexDirection = juce::FlexBox::Direction::row;
    flexBox.flexWrap = juce::FlexBox::Wrap::noWrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::stretch;
    flexBox.alignItems = juce::FlexBox::AlignItems::flexStart;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;

    microphoneRow.setText("Microphone");
    microphoneRow.cols = 2;
    beamformerRow.setText("Beamformer");
    orientationRow.setText("Orientation");
    orientationRow.cols = lf.rowCols;
    lfRow.setText("LF cutoff");
    lfRow.cols = lf.rowCols;
    lfRow.setTooltip("A higher LF cutoff frequency improves resilience against wind and handling noise.");
    presenceRow.setText("Presence");
    presenceRow.cols = lf.rowCols;
    presenceRow.setTooltip("Traditional microphones often come with a built-in boost in the high midrange.");

    addAndMakeVisible(leftColumn);
    addAndMakeVisible(rightColumn);
    leftColumn.addAndMakeVisible(topRow);
    leftColumn.addAndMakeVisible(beamformerRow);
    topRow.addAndMakeVisible(logoGroup);
    topRow.addAndMakeVisible(microphoneRow);
    logoGroup.addAndMakeVisible(logo);
    rightColumn.addAndMakeVisible(orientationRow);
    rightColumn.addAndMakeVisible(lfRow);
    rightColumn.addAndMakeVisible(presenceRow);

    microphoneRow.addListener(this);
    lfRow.addListener(this);
    presenceRow.addListener(this);
    orientationRow.addListener(this);
    beamformerRow.addListener(this);

    fillLfAndPresenceRows();
    updateConnected();
    resized();
}

Config::~Config() = default;

void Config::fillLfAndPresenceRows()
{
    std::shared_ptr<tervik::OutputState> out0;
    {
        const std::lock_guard lock(inputState.mutex);
        out0 = output(inputState, 0);
    }
    lfRow.update(labelsOf(lfLabels), out0 ? labelFor(out0->LF, lfLabels) : "20", {}, {});
    presenceRow.update(labelsOf(presenceLabels), out0 ? labelFor(out0->presence_f, presenceLabels) : "OFF",
                       {}, {});
}

void Config::updateConnected()
{
    std::vector<std::string> connected;
    for (const auto& microphone : tervik::getDeviceList())
        connected.push_back(microphone->serialNumber());
    std::string serial;
    {
        const std::lock_guard lock(inputState.mutex);
        serial = inputState.serialNumber;
    }

    std::vector<std::string> labels = connected;
    const bool found = std::find(connected.begin(), connected.end(), serial) != connected.end();
    if (!found && !serial.empty()) labels.push_back(serial);
    std::sort(labels.begin(), labels.end());

    std::string product;
    try
    {
        const auto* config = tervik::getConfigFile();
        product = iconNamedBy(*config, config->root.lookup("icon"));
    }
    catch (...)
    {
        // no configuration: the buttons show their serial numbers
    }
    std::vector<std::string> icons;
    for (const auto& label : labels)
    {
        const bool isConnected = std::find(connected.begin(), connected.end(), label) != connected.end();
        icons.push_back(isConnected ? product : std::string());
    }
    std::vector<std::string> tooltips = labels;
    if (labels.empty())
    {
        labels = tooltips = {"N/C"};
        icons.clear();
    }
    microphoneRow.update(labels, serial, icons, tooltips);
    microphoneRow.setError(found ? 0 : 2);
    buttonRowChanged(&microphoneRow);
    resized();
}

void Config::buttonRowChanged(ButtonRow* row)
{
    if (row != &microphoneRow && row != &beamformerRow && row != &orientationRow && row != &lfRow &&
        row != &presenceRow)
        return;
    const std::string label = row->getSelectedLabel().toStdString();

    // Nothing may escape: this runs inside a button's callback.
    try
    {
        // The panel owns the edits, whose destructor drops what is still
        // pending: `this` outlives every call of `done`.
        applyRow(row, label, [this, row, label](const tervik::GraphEdits::Outcome& outcome)
                 { rowApplied(row, label, outcome); });
    }
    catch (...)
    {
        noteFailure(tervik::exceptionText());
    }
}

void Config::rowApplied(ButtonRow* row, const std::string& label, const tervik::GraphEdits::Outcome& outcome)
{
    // What an edit changed before a failure is applied all the same.
    std::string failed = outcome.error();
    try
    {
        if (outcome.changeError.empty()) showRowApplied(row, label);
    }
    catch (...)
    {
        const auto why = tervik::exceptionText();
        failed = failed.empty() ? why : failed + "; " + why;
    }
    if (!failed.empty()) noteFailure(failed);
}

void Config::noteFailure(const std::string& failed)
{
    failure = failed;
    juce::Logger::writeToLog("Configuration: " + juce::String(failed));
    showDescriptionLater();
}

void Config::applyRow(ButtonRow* row, const std::string& label, const tervik::GraphEdits::Done& done)
{
    // Another microphone is another input: built at once (it opens a device).
    if (row == &microphoneRow) return done(graph.setMicrophone(label));
    // The rest only changes output 0 (and the view's orientation): its build
    // runs on the edits' worker while the row shows the pending choice.
    if (row == &beamformerRow) return graph.setBeamformer(label, rememberedOrientation, done);
    if (row == &orientationRow) return graph.setOrientation(label, done);
    if (row == &lfRow) return graph.setLowCut(juce::String(label).getFloatValue(), done); // not a number: 0
    // The leading number in kHz; "OFF" is none: no presence peak.
    graph.setPresence(juce::String(label).getFloatValue() * 1000.0f, done);
}

void Config::showRowApplied(ButtonRow* row, const std::string& label)
{
    std::shared_ptr<tervik::OutputState> out0;
    {
        const std::lock_guard lock(inputState.mutex);
        out0 = output(inputState, 0);
    }
    if (row == &microphoneRow)
    {
        if (out0 != nullptr) fillBeamformerRow(*out0);
        beamformerRow.accommodate();
    }
    else if (row == &beamformerRow)
    {
        if (out0 != nullptr) fillOrientationRow(*out0);
        orientationRow.accommodate();
    }
    else if (row == &orientationRow && orientationRow.buttons.size() >= 2)
        rememberedOrientation = label;
}

void Config::fillBeamformerRow(const tervik::OutputState& out0)
{
    const auto* config = tervik::getConfigFile();
    const auto beamformers = config->root.lookup("beamformers");
    std::vector<std::string> labels, icons, tooltips;
    const int count = static_cast<int>(config->getNbeamformers());
    for (int i = 0; i < count; ++i)
    {
        const auto bf = beamformers.lookup(static_cast<unsigned>(i));
        labels.push_back(config->getBeamformerName(i));
        icons.push_back(iconNamedBy(*config, bf.lookup("icon")));
        tooltips.push_back(labels.back() + "\n" + std::string(bf.lookup("desc")));
    }
    beamformerRow.update(labels, config->getBeamformerName(out0.beamformer), icons, tooltips);
}

void Config::fillOrientationRow(const tervik::OutputState& out0)
{
    const auto* config = tervik::getConfigFile();
    const int bf = out0.beamformer;
    const auto orientations = config->root.lookup("beamformers")
                                  .lookup(static_cast<unsigned>(std::max(bf, 0)))
                                  .lookup("orientations");
    std::vector<std::string> labels, icons, tooltips;
    const int count = config->getNorientations(bf);
    for (int o = 0; o < count; ++o)
    {
        const auto orientation = orientations.lookup(static_cast<unsigned>(o));
        labels.push_back(config->getOrientationName(bf, o));
        icons.push_back(iconNamedBy(*config, orientation.lookup("icon")));
        tooltips.push_back(orientation.lookup("desc"));
    }
    orientationRow.update(labels, config->getOrientationName(bf, out0.orientation), icons, tooltips);
}

void Config::showDescriptionLater()
{
    juce::MessageManager::callAsync(
        [panel = juce::Component::SafePointer<Config>(this)]
        {
            if (panel != nullptr) panel->showDescription();
        });
}

void Config::showDescription()
{
    try
    {
        std::shared_ptr<tervik::OutputState> out0;
        {
            const std::lock_guard lock(inputState.mutex);
            out0 = output(inputState, 0);
        }
        fillLfAndPresenceRows();
        if (out0 != nullptr)
        {
            fillBeamformerRow(*out0);
            fillOrientationRow(*out0);
        }
    }
    catch (...)
    {
        const auto why = tervik::exceptionText();
        failure += "; " + why;
        juce::Logger::writeToLog("Configuration: " + juce::String(why));
    }
}

void Config::animate()
{
    std::shared_ptr<tervik::OutputState> out0;
    {
        // Another thread's edit (a device starting) holds the description: this
        // tick is skipped rather than waiting on the message thread.
        const std::unique_lock lock(inputState.mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        out0 = output(inputState, 0);
    }
    if (out0 == nullptr) return; // the row keeps its level

    int level = 0;
    if (const auto input = currentInput.load())
    {
        float g[3];
        input->getAcc(g);
        try
        {
            const auto* config = tervik::getConfigFile();
            const int bf = out0->beamformer, o = out0->orientation;
            if (bf >= 0 && o >= 0)
                level = tervik::orientationLevel(config->root.lookup("beamformers")
                                                     .lookup(static_cast<unsigned>(bf))
                                                     .lookup("orientations")
                                                     .lookup(static_cast<unsigned>(o)),
                                                 g);
        }
        catch (...)
        {
            level = 0; // no configuration: nothing to compare with
        }
    }
    orientationRow.setError(level);
    // A row recolours only the button selected when its level changes: one
    // selected by a click since then still shows white whatever the check says.
    const int selected = orientationRow.selected;
    if (selected >= 0 && selected < orientationRow.buttons.size())
    {
        auto* button = orientationRow.buttons[selected];
        const auto colour = tervik::LookAndFeel::getInstance().statusColours[static_cast<std::size_t>(level)];
        if (button->findColour(juce::TextButton::buttonOnColourId) != colour)
            button->setColour(juce::TextButton::buttonOnColourId, colour);
    }
}

void Config::resized()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int rows = lf.beamformerRows;
    const int cols = (beamformerRow.buttons.size() + rows - 1) / rows;
    beamformerRow.rows = rows;
    beamformerRow.cols = cols;
    // The top row (logo and Microphone row) as wide as the beamformer grid;
    // no negative width while the grid is still empty.
    logo.logoWidth = std::max(0, lf.buttonSize * (cols - 2) + lf.spacing * cols - 2 * lf.groupPadding + 1);
    microphoneRow.accommodate();
    beamformerRow.accommodate();
}
