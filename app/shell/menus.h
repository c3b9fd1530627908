// The menu bar that every document window shows (one model for all of them):
//
//   File: New, Open, Open Recent >, Save, Save As..., Export..., Export all...,
//         Close, ---, Settings..., Update firmware..., ---, Quit
//   Help: Help, ---, About
//   Open Recent: one item per non-empty entry of the recent list, named by the
//         file's name, opening that path without moving it in the list; ---,
//         Clear Menu
//
// Linux has no application menu: what it would hold goes where a Linux user
// looks for it (About under Help, Settings and the firmware update under
// File), and File ends with Quit. Items are the command manager's, so their
// names, keys and states come from the command's target: the document items
// follow the active document and are disabled without one. Menus are built
// anew each time the framework asks and follow every change of command states.
//
// Threads: message thread. Allocates.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

class AppMenus : public juce::MenuBarModel
{
public:
    using RecentEntries = std::function<std::vector<std::string>()>;
    using OpenRecent = std::function<void(const std::string& path)>;

    AppMenus(juce::ApplicationCommandManager& commands, RecentEntries recent, OpenRecent open);
    ~AppMenus() override;

    // {"File", "Help"}.
    juce::StringArray getMenuBarNames() override;
    // File for 0, Help for 1, an empty menu otherwise.
    juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
    // Nothing: every item is a command item or carries its own action.
    void menuItemSelected(int, int) override {}

    juce::PopupMenu openRecentMenu();

private:
    juce::ApplicationCommandManager& commands;
    RecentEntries recentEntries;
    OpenRecent openRecent;
};
