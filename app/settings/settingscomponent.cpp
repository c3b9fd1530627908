/*
 * Builds and drives the Settings panel and the About panel. The constructor places the
 * configuration panel at the top, the device selector at y 430, and the folder and free-space rows
 * at y 610 and 635, then starts a 33 ms timer. That timer animates the configuration panel and
 * periodically recomputes the free-space text. The folder buttons rewrite the shared
 * DiskAudio::tmpDir, then refresh both the free-space text and the path button's label. The About
 * panel lays out its logo and two labels with FlexGroup.
 */
#include "settings/settingscomponent.h"

#include "settings/settingstexts.h"
#include "lookandfeel.h"
#include "system/tempfolder.h"

#include "recording/diskaudio.h"

#include <unistd.h>

namespace
{
// A row's caption: right-aligned in the 173 pixels left of the row's value, at
// height y.
void addCaption(juce::Component& panel, juce::Label& caption, const juce::String& text, int y)
{
    caption.setText(text, juce::dontSendNotification);
    caption.setJustificationType(juce::Justification::right);
    // Captions span x 20 to 192, so the value columns start at x 194, one pixel past the caption.
    caption.setBounds(20, y, 173, 25);
    panel.addAndMakeVisible(caption);
}
} // namespace

void setTextAbbr(juce::TextButton& button, const juce::String& text)
{
    // changeWidthToFitText resizes the button, so the original bounds are kept here to compare
    // widths against and to restore at the end.
    const auto bounds = button.getBounds();
    const int w0 = bounds.getWidth();
    const int h = bounds.getHeight();
    button.setButtonText(text);
    button.changeWidthToFitText(h);
    // juce::String counts characters (code points), so a cut never splits one.
    for (int i = text.length() - 1; button.getWidth() > w0 && i >= 1; --i)
    {
        button.setButtonText(text.substring(0, i) + "...");
        button.changeWidthToFitText(h);
    }
    button.setBounds(bounds);
}

SettingsComponent::SettingsComponent(Host host)
    : application(std::move(host)),
      selector(application.deviceManager, 0, 0, 0, 256, false, false, true, false),
      config(application.state, application.input)
{
    // The selector reports device errors through the host's callback when the host gives one.
    if (application.deviceError) selector.showError = application.deviceError;
    addAndMakeVisible(selector);
    // At 33 ms per tick the timer runs at about 30 Hz.
    startTimer(33);

    addAndMakeVisible(config);
    config.setTopLeftPosition(20, 20);
    selector.setBounds(20, 430, 500, 450); // the selector then fits its height to its rows
    addFolderRow();
    addFreeSpaceRow();
    setSize(530, 680);
}

void SettingsComponent::addFolderRow()
{
    addCaption(*this, tmpLabel, "Temporary directory:", 610);

    pathButton.setBounds(194, 610, 250, 25);
    // The label shows whatever tmpDir holds now, which start-up may already have set from the
    // stored settings.
    setTextAbbr(pathButton, juce::String(tervik::DiskAudio::tmpDir));
    addAndMakeVisible(pathButton);

    resetButton.setButtonText("reset");
    resetButton.setBounds(448, 610, 46, 25);
    addAndMakeVisible(resetButton);

    resetButton.onClick = [this] { resetFolder(); };
    pathButton.onClick = [this] { chooseFolder(); };
}

void SettingsComponent::addFreeSpaceRow()
{
    addCaption(*this, freeSpaceLabel, "Free space:", 635);

    freeSpaceValue.setBounds(194, 635, 300, 25);
    addAndMakeVisible(freeSpaceValue);
    // Fills the value at once; otherwise it would stay blank until the timer's first refresh,
    // about a second later.
    updateFreeSpace();
}

SettingsComponent::~SettingsComponent()
{
    stopTimer();
}

void SettingsComponent::timerCallback()
{
    config.animate();
    // The counter wraps after 30 ticks, so the free space is recomputed about every 990 ms (30 ×
    // 33 ms).
    if (ticks++ == 29)
    {
        ticks = 0;
        updateFreeSpace();
    }
}

void SettingsComponent::updateFreeSpace()
{
    auto* device = application.deviceManager.getCurrentAudioDevice();
    // Without an open device the rate is 0, and the recording time then reads 0:00:00.
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const std::string& folder = tervik::DiskAudio::tmpDir;
    // The host can supply its own reading; when it leaves freeBytes empty, the statvfs query is
    // used.
    const std::uint64_t bytes = application.freeBytes ? application.freeBytes(folder) : freeBytes(folder);
    freeSpaceValue.setText(freeSpaceText(bytes, rate),
                           juce::dontSendNotification);
}

void SettingsComponent::resetFolder()
{
    // The user's own default folder; the engine's only when none can be had.
    const std::string own = userfolders::defaultTempFolder(userfolders::processEnvironment()).path;
    tervik::DiskAudio::tmpDir = own.empty() ? tervik::DiskAudio::defaultTmpDir() : own;
    updateFreeSpace();
    setTextAbbr(pathButton, juce::String(tervik::DiskAudio::tmpDir));
}

void SettingsComponent::chooseFolder()
{
    // Without a chooser from the host, the Choose button does nothing.
    if (!application.chooseFolder) return;
    // The chooser answers later, after this panel may already be gone with its window. The
    // SafePointer is then null and the answer is dropped.
    juce::Component::SafePointer<SettingsComponent> self(this);
    application.chooseFolder(juce::File(tervik::DiskAudio::tmpDir),
                             [self](const juce::File& folder)
                             {
                                 if (self != nullptr) self->folderChosen(folder);
                             });
}

void SettingsComponent::folderChosen(const juce::File& folder)
{
    const juce::String path = folder.getFullPathName();
    // A cancelled chooser passes an empty file. Its path is empty, so the current folder stays.
    if (path.isEmpty()) return;
    // The folder is taken even when it turns out not to be writable. The warning below only
    // reports the problem.
    tervik::DiskAudio::tmpDir = path.toStdString();
    updateFreeSpace();
    setTextAbbr(pathButton, path);
    // access with W_OK | X_OK asks for both write and search permission, which creating files
    // inside the folder needs.
    if (!folder.isDirectory() || ::access(path.toRawUTF8(), W_OK | X_OK) != 0)
        if (application.warn)
            application.warn("The folder \"" + path +
                             "\" is not writable: recordings cannot be made until another folder is chosen.");
}

AboutComponent::AboutComponent() : FlexGroup(juce::FlexBox::Direction::column, false)
{
    addAndMakeVisible(logo);
    // The width is set before the bounds are computed below, so the column comes out as wide as
    // the logo.
    logo.logoWidth = 300;
    name.setText("Tervik", juce::dontSendNotification);
    licence.setText("Licence: GNU GPL version 3", juce::dontSendNotification);
    for (auto* label : {&name, &licence})
    {
        label->setJustificationType(juce::Justification::centred);
        addAndMakeVisible(*label);
    }
    juce::Rectangle<int> bounds;
    // The panel takes the size checkBounds leaves in `bounds`, then lays out its children once.
    checkBounds(bounds, {}, {}, false, false, false, false);
    setBounds(bounds);
    flexResized();
}

void AboutComponent::resized()
{
    flexResized();
}

juce::FlexItem AboutComponent::getFlexItem()
{
    auto item = FlexGroup::getFlexItem();
    // The extra height matches the strip that flexResized trims from the bottom, so the licence
    // line keeps a margin below it.
    item.minHeight += static_cast<float>(tervik::LookAndFeel::getInstance().spacing);
    return item;
}

void AboutComponent::flexResized()
{
    layout(minimumBounds().withTrimmedBottom(tervik::LookAndFeel::getInstance().spacing));
}
