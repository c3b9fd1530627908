/*
 * Reads, checks and writes the application's settings through a JUCE PropertiesFile, and copies
 * the monitor output's settings into and out of an OutputState. openSettings first probes the file
 * with a non-blocking open and fstat, then lets JUCE parse it. A file that fails either step is
 * renamed aside and the program starts from an empty file at the same path, or from an unsaved one
 * held only in memory when the rename fails. read takes defaults for missing or non-numeric values
 * and clamps the gain; applyToMonitor falls back to the configuration's first beamformer or
 * orientation.
 */
#include "settings/settings.h"

#include "settings/gainmapping.h"

#include "formats/configfile.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

juce::String settingsKeys::recent(int k)
{
    // Any k is formatted: 3 gives "recent3", and -1 gives "recent-1".
    return "recent" + juce::String(k);
}

namespace
{
std::string text(juce::PropertiesFile& file, const char* key)
{
    // A missing key reads as an empty string.
    return file.getValue(key).toStdString();
}

// A finite number written as the whole text (blanks around it allowed).
std::optional<double> number(const juce::String& value)
{
    const juce::String t = value.trim();
    if (t.isEmpty()) return std::nullopt;
    auto p = t.getCharPointer();
    const double v = juce::CharacterFunctions::readDoubleValue(p);
    // The parser advances p past what it read. " 12.5 " leaves nothing and gives 12.5; "12abc"
    // leaves "abc" and gives no value.
    if (!p.isEmpty() || !std::isfinite(v)) return std::nullopt;
    return v;
}

float numberOr(juce::PropertiesFile& file, const char* key, float fallback)
{
    const auto v = number(file.getValue(key));
    // A double beyond float's range, such as 1e300, becomes infinite on the cast and takes the
    // fallback.
    if (!v || !std::isfinite(static_cast<float>(*v))) return fallback;
    return static_cast<float>(*v);
}
} // namespace

AppSettings AppSettings::read(juce::PropertiesFile& file)
{
    AppSettings s;
    s.audioDeviceState = text(file, settingsKeys::audioDeviceState);
    s.beamformer = text(file, settingsKeys::beamformer);
    s.orientation = text(file, settingsKeys::orientation);
    // These fallbacks equal the struct's member defaults.
    s.LF = numberOr(file, settingsKeys::LF, 80.0f);
    s.presence_f = numberOr(file, settingsKeys::Presence_f, 8000.0f);
    // A hand-edited gain never exceeds what the fader can show.
    s.gain = std::clamp(numberOr(file, settingsKeys::gain, 1.0f), 0.0f, largestFaderGain());
    s.tmpFolder = text(file, settingsKeys::tmpFolder);
    return s;
}

void AppSettings::write(juce::PropertiesFile& file) const
{
    file.setValue(settingsKeys::audioDeviceState, juce::String(audioDeviceState));
    file.setValue(settingsKeys::beamformer, juce::String(beamformer));
    file.setValue(settingsKeys::orientation, juce::String(orientation));
    // Numbers are stored as doubles; number() reads them back.
    file.setValue(settingsKeys::LF, static_cast<double>(LF));
    file.setValue(settingsKeys::Presence_f, static_cast<double>(presence_f));
    file.setValue(settingsKeys::gain, static_cast<double>(gain));
    file.setValue(settingsKeys::tmpFolder, juce::String(tmpFolder));
}

// A std::error_code thrown by a setter counts as an unknown name. Beamformer and orientation are
// touched only when both names are set; LF and presence frequency are copied in every case.
bool AppSettings::applyToMonitor(tervik::OutputState& out0) const
{
    bool known = true;
    if (!beamformer.empty() && !orientation.empty())
    {
        try
        {
            out0.setBeamformer(beamformer);
        }
        catch (const std::error_code&)
        {
            known = false;
            try
            {
                // If selecting beamformer 0 also throws, nothing is selected and known stays
                // false.
                out0.setBeamformer(0);
            }
            catch (const std::error_code&)
            {
                // No configuration: nothing to select.
            }
        }
        // The orientation name is tried only when the beamformer name was accepted.
        if (known)
        {
            try
            {
                out0.setOrientation(orientation);
            }
            catch (const std::error_code&)
            {
                known = false;
                out0.setOrientation(0);
            }
        }
    }
    out0.LF = LF;
    out0.presence_f = presence_f;
    return known;
}

void AppSettings::takeFromMonitor(const tervik::OutputState& out0, const tervik::ConfigFile* config)
{
    // The names start empty, so that with no configuration or an index out of range they stay
    // empty, and applyToMonitor then sets no beamformer.
    beamformer.clear();
    orientation.clear();
    if (config != nullptr && out0.beamformer >= 0 && out0.beamformer < config->getNbeamformers())
    {
        beamformer = config->getBeamformerName(out0.beamformer);
        orientation = config->getOrientationName(out0.beamformer, out0.orientation);
    }
    LF = out0.LF;
    presence_f = out0.presence_f;
}

juce::File settingsFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const juce::String base = xdg != nullptr ? juce::String(xdg) : juce::String();
    // The XDG rule: a relative path in the variable is ignored.
    const juce::File config = base.startsWithChar('/') ? juce::File(base) : juce::File("~/.config");
    return config.getChildFile("Tervik");
}

juce::File defaultSettingsFile()
{
    return settingsFolder().getChildFile("Tervik.settings");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Tervik";
    o.filenameSuffix = "settings";
    o.folderName = settingsFolder().getFullPathName();
    o.osxLibrarySubFolder = "Preferences";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    o.millisecondsBeforeSaving = 3000;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

namespace
{
// Why the settings file at `path` cannot be read, or empty when it can (or is
// missing). Opened without waiting: a named pipe would block open() until a
// writer came, and JUCE's reader would then wait for its end.
std::string unusable(const std::string& path)
{
    // O_CLOEXEC keeps the descriptor from passing to programs started from this process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT) return {}; // missing (or a link to nothing): the defaults
        if (errno == ELOOP) return "it is a symbolic link that leads to itself";
        return std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    struct stat st;
    std::string why;
    // fstat on the descriptor inspects the very file that open reached, after any link was
    // followed.
    if (::fstat(fd, &st) != 0)
        why = std::string("it cannot be read (") + std::strerror(errno) + ")";
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (S_ISFIFO(st.st_mode))
        why = "it is a named pipe";
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        why = "it is a device";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_size > kLargestSettingsFile)
        why = "it is too large (" + std::to_string(st.st_size) + " bytes)";
    else
    {
        char byte;
        // A one-byte read at offset 0 catches a regular file whose contents cannot be read; an
        // empty file reads 0 bytes, which is not an error.
        if (::pread(fd, &byte, 1, 0) < 0) why = std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    ::close(fd);
    return why;
}

// "<name>.unusable-YYYYMMDD-HHMMSS" beside the file.
juce::File asideName(const juce::File& file)
{
    const juce::String stamp = juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    return file.getSiblingFile(file.getFileName() + ".unusable-" + stamp);
}
} // namespace

// The probe runs before JUCE's reader, so a pipe, device or folder never reaches it; isValidFile
// then rejects contents that JUCE could not parse.
std::unique_ptr<juce::PropertiesFile> openSettings(const juce::File& file, std::string* problem)
{
    const std::string path = file.getFullPathName().toStdString();
    std::string why = unusable(path);
    std::unique_ptr<juce::PropertiesFile> settings;
    if (why.empty())
    {
        settings = std::make_unique<juce::PropertiesFile>(file, settingsOptions());
        if (!settings->isValidFile())
        {
            why = "it is not a settings file";
            settings.reset();
        }
        else
            return settings;
    }
    // Set aside (the link itself, when it is one), so that nothing is lost and
    // the next save writes a fresh file.
    const juce::File aside = asideName(file);
    const bool moved = ::rename(path.c_str(), aside.getFullPathName().toRawUTF8()) == 0;
    juce::String text = "The settings file " + file.getFullPathName() + " cannot be used: " + juce::String(why) + ". ";
    if (moved)
        text << "It was renamed to " << aside.getFileName() << ". ";
    else
        text << "It could not be renamed (" << std::strerror(errno) << "); the settings are not saved. ";
    text << "The program starts with its default settings.";
    if (problem) *problem = text.toStdString();
    // After the rename, a new file object at the same path starts empty, and its next save writes
    // a fresh file there.
    if (moved) return std::make_unique<juce::PropertiesFile>(file, settingsOptions());
    // Nothing is read from or written to the file that is in the way.
    juce::PropertiesFile::Options o = settingsOptions();
    // An empty File that never saves leaves the unusable file untouched.
    o.doNotSave = true;
    return std::make_unique<juce::PropertiesFile>(juce::File(), o);
}
