/*
 * Builds the File and Help menus from the command manager's items, so each item's name, key and
 * enabled state come from the registered command. The model watches the command manager from
 * construction to destruction, and that watch is what makes the menu bar rebuild when command
 * states change. The Open Recent submenu is rebuilt on every request from the recentEntries
 * callback, and each entry carries its own copy of the openRecent callback and its path as its
 * action.
 */
#include "shell/menus.h"

#include "window/commandids.h"

namespace
{
// A command item; a disabled plain item under `name` while the command is not
// registered yet (the document commands register when a document first gains
// the focus).
void addCommand(juce::PopupMenu& menu, juce::ApplicationCommandManager& commands, juce::CommandID id,
                const char* name)
{
    // Checked first so that an unregistered command still appears as a disabled item under the
    // given name, which keeps the File menu's layout the same before any document has had the
    // focus.
    if (commands.getCommandForID(id) != nullptr)
        menu.addCommandItem(&commands, id);
    else
        menu.addItem(juce::PopupMenu::Item(name).setEnabled(false));
}
} // namespace

AppMenus::AppMenus(juce::ApplicationCommandManager& c, RecentEntries recent, OpenRecent open)
    : commands(c), recentEntries(std::move(recent)), openRecent(std::move(open))
{
    setApplicationCommandManagerToWatch(&commands);
}

AppMenus::~AppMenus()
{
    // Detaches the watch so the command manager holds no pointer to this model once it is gone.
    setApplicationCommandManagerToWatch(nullptr);
}

juce::StringArray AppMenus::getMenuBarNames()
{
    return {"File", "Help"};
}

juce::PopupMenu AppMenus::openRecentMenu()
{
    juce::PopupMenu menu;
    // A missing recentEntries callback yields an empty list, which leaves only the separator and
    // Clear Menu.
    for (const std::string& path : recentEntries ? recentEntries() : std::vector<std::string>{})
    {
        if (path.empty()) continue;
        // Shown by file name alone: /home/u/a.wav shows as a.wav, so entries with the same name in
        // different folders look alike.
        juce::PopupMenu::Item item(juce::File(juce::String(path)).getFileName());
        item.setAction(
            [open = openRecent, path]
            {
                if (open) open(path);
            });
        menu.addItem(std::move(item));
    }
    menu.addSeparator();
    menu.addCommandItem(&commands, commandIds::clearRecent);
    return menu;
}

juce::PopupMenu AppMenus::getMenuForIndex(int index, const juce::String&)
{
    juce::PopupMenu menu;
    if (index == 0)
    {
        menu.addCommandItem(&commands, commandIds::newDocument);
        menu.addCommandItem(&commands, commandIds::open);
        menu.addSubMenu("Open Recent", openRecentMenu());
        addCommand(menu, commands, commandIds::save, "Save");
        addCommand(menu, commands, commandIds::saveAs, "Save As...");
        addCommand(menu, commands, commandIds::exportDocument, "Export...");
        menu.addCommandItem(&commands, commandIds::exportAll);
        addCommand(menu, commands, commandIds::close, "Close");
        menu.addSeparator();
        menu.addCommandItem(&commands, commandIds::settings);
        menu.addCommandItem(&commands, commandIds::updateFirmware);
        menu.addSeparator();
        menu.addCommandItem(&commands, commandIds::exit);
    }
    else if (index == 1)
    {
        menu.addCommandItem(&commands, commandIds::help);
        menu.addSeparator();
        menu.addCommandItem(&commands, commandIds::about);
    }
    return menu;
}
