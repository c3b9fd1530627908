/*
 * Fills in the application commands' names, default keys and enabled state, and dispatches each
 * command to an AppCommandHost.
 */
#include "shell/commands.h"

#include <algorithm>

namespace appcommands
{
const std::vector<juce::CommandID>& all()
{
    // Built once, on the first call; the order is the table's.
    static const std::vector<juce::CommandID> ids{
        commandIds::settings,    commandIds::about, commandIds::newDocument, commandIds::open,
        commandIds::clearRecent, commandIds::help,  commandIds::exit,        commandIds::updateFirmware,
        commandIds::exportAll,   commandIds::debug};
    return ids;
}

void info(juce::CommandID id, juce::ApplicationCommandInfo& info, const AppCommandHost& host)
{
    using juce::KeyPress;
    using juce::ModifierKeys;
    const auto ctrl = ModifierKeys::commandModifier;
    // No text character in the keys: on Linux Ctrl+letter types a control
    // character (Ctrl+Q is 0x11), and a key with a text character of its own
    // would never match the key the user pressed.
    info.commandID = id;
    // Reset for every id, so nothing from an earlier query stays in a reused info.
    info.flags = 0;
    switch (id)
    {
    case commandIds::settings:
        info.shortName = "Settings...";
        info.defaultKeypresses.add(KeyPress(',', ctrl, 0));
        break;
    case commandIds::about:
        info.shortName = "About";
        break;
    case commandIds::newDocument:
        info.shortName = "New";
        info.defaultKeypresses.add(KeyPress('n', ctrl, 0));
        break;
    case commandIds::open:
        info.shortName = "Open";
        info.defaultKeypresses.add(KeyPress('o', ctrl, 0));
        break;
    case commandIds::clearRecent:
        info.shortName = "Clear Menu";
        break;
    case commandIds::help:
        info.shortName = "Help";
        break;
    case commandIds::exit:
        info.shortName = "Quit";
        info.defaultKeypresses.add(KeyPress('q', ctrl, 0));
        // A second default key for the same command.
        info.defaultKeypresses.add(KeyPress(KeyPress::F4Key, ModifierKeys::altModifier, 0));
        break;
    case commandIds::updateFirmware:
        info.shortName = "Update firmware...";
        break;
    case commandIds::exportAll:
        info.shortName = "Export all...";
        break;
    case commandIds::debug:
        info.shortName = "Debug";
        break;
    default:
        // An id outside the table keeps only its id and flags; the host is not asked about it.
        return;
    }
    // Disabled but still listed, keeping its name and keys.
    if (!host.available(id)) info.setActive(false);
}

bool perform(juce::CommandID id, AppCommandHost& host)
{
    const auto& ids = all();
    // Debug is listed but never performed: false even when the host offers it; an unknown id is
    // refused before the host is asked.
    if (id == commandIds::debug || std::find(ids.begin(), ids.end(), id) == ids.end()) return false;
    // An unavailable command does nothing, even from its key.
    if (!host.available(id)) return false;
    switch (id)
    {
    case commandIds::settings:
        host.openSettingsWindow();
        break;
    case commandIds::about:
        host.openAboutWindow();
        break;
    case commandIds::newDocument:
        host.newDocument();
        break;
    case commandIds::open:
        host.chooseFilesToOpen();
        break;
    case commandIds::clearRecent:
        host.clearRecentFiles();
        break;
    case commandIds::help:
        host.openHelpPage();
        break;
    case commandIds::exit:
        host.requestQuit();
        break;
    case commandIds::updateFirmware:
        host.openFirmwareWindow();
        break;
    case commandIds::exportAll:
        host.exportAll();
        break;
    default:
        return false;
    }
    return true;
}

juce::URL helpPage()
{
    // A new URL on each call.
    return juce::URL("https://www.tervik.com/apphelp");
}
} // namespace appcommands
