// The application's commands, their keys, the menu bar and the recent list,
// without a window: the table's actions through a host of the test's own, the
// key map through the framework's command manager, the menus as the menu bar
// would show them, and opening files into window-less documents.
#include "app/app_fixture.h"
#include "app/windowless_app.h"
#include "settings/settings.h"
#include "shell/commands.h"
#include "shell/menus.h"
#include "shell/recentfiles.h"

#include "widgets/widget_fixture.h"

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace apptest;
using tervik::test::onUi;

namespace
{
// Counts the actions; `unavailable` commands are disabled.
struct RecordingHost : AppCommandHost
{
    // Each action appends one fixed tag to `done`, so after a single perform call a test can
    // compare `done` with a one-element vector holding the tag it expects.
    void openSettingsWindow() override { done.push_back("settings"); }
    void openAboutWindow() override { done.push_back("about"); }
    void newDocument() override { done.push_back("new"); }
    void chooseFilesToOpen() override { done.push_back("open"); }
    void clearRecentFiles() override { done.push_back("clear"); }
    void openHelpPage() override { done.push_back("help"); }
    void requestQuit() override { done.push_back("quit"); }
    void openFirmwareWindow() override { done.push_back("firmware"); }
    void exportAll() override { done.push_back("exportAll"); }
    // Reports every command as available unless its id was put in `unavailable`, which lets a test
    // switch one command off at a time.
    bool available(juce::CommandID id) const override { return unavailable.count(id) == 0; }
    std::vector<std::string> done;
    std::set<juce::CommandID> unavailable;
};

// The application's place in the command chain.
struct Target : juce::ApplicationCommandTarget
{
    // Holds a reference only, so the host must outlive the target; every test below declares the
    // host first.
    explicit Target(AppCommandHost& h) : host(h) {}
    // Returning nullptr ends the chain here, so the manager looks for commands only in this
    // target.
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    // Registers ids in the order appcommands::all gives them, which is the order
    // registerAllCommandsForTarget sees.
    void getAllCommands(juce::Array<juce::CommandID>& c) override
    {
        for (auto id : appcommands::all())
            c.add(id);
    }
    void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& i) override
    {
        // Delegates to appcommands::info with the host, so a command's disabled flag follows the
        // host's `available` answer.
        appcommands::info(id, i, host);
    }
    // A false result tells the manager the command was not handled, as for the Debug command or a
    // disabled one.
    bool perform(const InvocationInfo& i) override { return appcommands::perform(i.commandID, host); }
    AppCommandHost& host;
};

// One top-level menu entry, reduced to the fields the menu tests compare.
struct Item
{
    std::string text;
    bool enabled;
    int commandId; // 0: none
    bool separator, submenu;
};

// Walks only the menu's own items, so a submenu counts as one Item with `submenu` set. An item
// gets its id recorded only when it is tied to a command manager. Plain items such as "Save", or
// recent entries with an action, read 0.
std::vector<Item> itemsOf(const juce::PopupMenu& menu)
{
    std::vector<Item> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& i = it.getItem();
        items.push_back({i.text.toStdString(), i.isEnabled, i.commandManager != nullptr ? i.itemID : 0,
                         i.isSeparator, i.subMenu != nullptr});
    }
    return items;
}
} // namespace

// Each row gives the expected id, short name, default keys and host action of one command, in the
// order appcommands::all returns them.
TEST(Commands, TableAndPerform)
{
    struct Row
    {
        juce::CommandID id;
        const char* name;
        std::vector<juce::KeyPress> keys;
        const char* action; // nullptr: perform returns false
    };
    const auto ctrl = juce::ModifierKeys::ctrlModifier;
    const std::vector<Row> table = {
        {0x30000, "Settings...", {juce::KeyPress(',', ctrl, 0)}, "settings"},
        {0x30001, "About", {}, "about"},
        {0x30002, "New", {juce::KeyPress('n', ctrl, 0)}, "new"},
        {0x30003, "Open", {juce::KeyPress('o', ctrl, 0)}, "open"},
        {0x30004, "Clear Menu", {}, "clear"},
        {0x30011, "Help", {}, "help"},
        {0x30013,
         "Quit",
         {juce::KeyPress('q', ctrl, 0),
          juce::KeyPress(juce::KeyPress::F4Key, juce::ModifierKeys::altModifier, 0)},
         "quit"},
        {0x30015, "Update firmware...", {}, "firmware"},
        {0x30010, "Export all...", {}, "exportAll"},
        {0x30016, "Debug", {}, nullptr},
    };
    // On Linux the command modifier is Ctrl.
    EXPECT_EQ(juce::ModifierKeys::commandModifier, juce::ModifierKeys::ctrlModifier);

    // Built from the table, so a command added to appcommands::all needs a row at the same
    // position or this comparison fails.
    std::vector<juce::CommandID> order;
    for (const Row& r : table)
        order.push_back(r.id);
    EXPECT_EQ(appcommands::all(), order);

    for (const Row& r : table)
    {
        // A fresh host per row keeps `done` limited to this row's action.
        RecordingHost host;
        // Starting the info with id 0 shows that appcommands::info sets commandID itself.
        juce::ApplicationCommandInfo info(0);
        appcommands::info(r.id, info, host);
        EXPECT_EQ(info.commandID, r.id);
        EXPECT_EQ(info.shortName, juce::String(r.name));
        // Flags 0 means enabled with no other option set while the host reports the command
        // available.
        EXPECT_EQ(info.flags, 0) << r.name;
        // ASSERT rather than EXPECT, so the loop below never indexes past the keys that were
        // actually returned.
        ASSERT_EQ(info.defaultKeypresses.size(), static_cast<int>(r.keys.size())) << r.name;
        for (std::size_t k = 0; k < r.keys.size(); ++k)
        {
            const auto& got = info.defaultKeypresses.getReference(static_cast<int>(k));
            EXPECT_EQ(got, r.keys[k]) << r.name;
            // KeyPress equality accepts a zero text character on either side and compares letters
            // without case, so the text character is checked separately. Every row expects 0.
            EXPECT_EQ(got.getTextCharacter(), r.keys[k].getTextCharacter()) << r.name;
        }
        // perform returns true exactly when the row names an action. The Debug row expects false
        // and leaves `done` empty.
        EXPECT_EQ(appcommands::perform(r.id, host), r.action != nullptr) << r.name;
        EXPECT_EQ(host.done, r.action ? std::vector<std::string>{r.action} : std::vector<std::string>{});

        // A command this build cannot carry out is disabled and does nothing.
        host.done.clear();
        // Only this row's id is unavailable. info must then set isDisabled, and perform must
        // refuse without calling the host.
        host.unavailable = {r.id};
        juce::ApplicationCommandInfo off(0);
        appcommands::info(r.id, off, host);
        EXPECT_NE(off.flags & juce::ApplicationCommandInfo::isDisabled, 0) << r.name;
        EXPECT_FALSE(appcommands::perform(r.id, host));
        EXPECT_TRUE(host.done.empty());
    }

    // Any other id: flags 0, no name, not performed; nor the document's.
    for (const juce::CommandID other : {0x30005, 0x30012, 0x30014, 0x1001, 0})
    {
        // Ids outside the table, zero included, still get their commandID set, but no name, and
        // perform leaves the host untouched.
        RecordingHost host;
        juce::ApplicationCommandInfo info(0);
        appcommands::info(other, info, host);
        EXPECT_EQ(info.commandID, other);
        EXPECT_TRUE(info.shortName.isEmpty());
        EXPECT_FALSE(appcommands::perform(other, host));
        EXPECT_TRUE(host.done.empty());
    }
    // toString(false) drops any URL parameters before comparing the help page address.
    EXPECT_EQ(appcommands::helpPage().toString(false), "https://www.tervik.com/apphelp");
}

TEST(Commands, KeyMapInvokesTheCommands)
{
    onUi(
        [&]
        {
            RecordingHost host;
            Target target(host);
            juce::ApplicationCommandManager manager;
            // registerAllCommandsForTarget calls getAllCommands and getCommandInfo on the target,
            // and the defaultKeypresses it collects become the key mappings looked up below.
            manager.registerAllCommandsForTarget(&target);
            // The target must be first, so that invokeDirectly reaches Target::perform and through
            // it the host.
            manager.setFirstCommandTarget(&target);
            auto* keys = manager.getKeyMappings();
            const auto ctrl = juce::ModifierKeys::ctrlModifier;
            struct Press
            {
                juce::KeyPress key;
                juce::CommandID id;
                const char* action;
            };
            // The keys as the Linux desktop delivers them: Ctrl+letter with the
            // letter's upper-case key code and a control character as its text.
            const Press presses[] = {
                {juce::KeyPress('N', ctrl, 0x0e), commandIds::newDocument, "new"},
                {juce::KeyPress('O', ctrl, 0x0f), commandIds::open, "open"},
                {juce::KeyPress(',', ctrl, ','), commandIds::settings, "settings"},
                {juce::KeyPress('Q', ctrl, 0x11), commandIds::exit, "quit"},
                {juce::KeyPress('q', ctrl, 0), commandIds::exit, "quit"},
                {juce::KeyPress(juce::KeyPress::F4Key, juce::ModifierKeys::altModifier, 0), commandIds::exit,
                 "quit"},
            };
            // For example, 'N' with Ctrl and text 0x0e matches the registered 'n' with Ctrl and
            // text 0, because equality ignores letter case and a zero text character. Ctrl+N
            // therefore resolves to newDocument.
            for (const Press& p : presses)
            {
                EXPECT_EQ(keys->findCommandForKeyPress(p.key), p.id) << p.action;
                host.done.clear();
                // Passing false invokes synchronously, so `done` is filled before the next line
                // checks it.
                EXPECT_TRUE(manager.invokeDirectly(keys->findCommandForKeyPress(p.key), false));
                EXPECT_EQ(host.done, std::vector<std::string>{p.action});
            }
            // Plain letters and Alt+Q are no command.
            EXPECT_EQ(keys->findCommandForKeyPress(juce::KeyPress('q', 0, 'q')), 0);
            // Alt+Q matches neither mapping: Ctrl+Q has other modifiers, and Alt+F4 has another
            // key.
            EXPECT_EQ(keys->findCommandForKeyPress(juce::KeyPress('q', juce::ModifierKeys::altModifier, 'q')),
                      0);
            // Detaches the target before the lambda's locals are destroyed, so the manager keeps
            // no pointer to it.
            manager.setFirstCommandTarget(nullptr);
        });
}

TEST(Menus, FileAndHelp)
{
    onUi(
        [&]
        {
            RecordingHost host;
            // exportAll is unavailable, so its menu item must show disabled while still carrying
            // its command id.
            host.unavailable = {commandIds::exportAll};
            Target target(host);
            juce::ApplicationCommandManager manager;
            manager.registerAllCommandsForTarget(&target);
            manager.setFirstCommandTarget(&target);
            std::vector<std::string> opened;
            // AppMenus gets the manager, a callback that supplies the recent paths, and a callback
            // that opens one path. The empty string among the three paths is skipped, which is why
            // the recent submenu below has two files.
            AppMenus menus(
                manager,
                [] {
                    return std::vector<std::string>{"/r/one.tervik", "", "/r/two words.wav"};
                },
                [&](const std::string& p) { opened.push_back(p); });

            // Two menus, so any index from 2 upward has nothing to show.
            EXPECT_EQ(menus.getMenuBarNames(), juce::StringArray({"File", "Help"}));

            // Without a document, its commands are there and disabled.
            const auto file = itemsOf(menus.getMenuForIndex(0, "File"));
            struct Want
            {
                const char* text;
                bool enabled;
                int id;
                bool separator, submenu;
            };
            // Items with id 0 and enabled false are plain entries with no command, such as the
            // document commands. Items with a command id take their state from the manager.
            const Want want[] = {
                {"New", true, commandIds::newDocument, false, false},
                {"Open", true, commandIds::open, false, false},
                {"Open Recent", true, 0, false, true},
                {"Save", false, 0, false, false},
                {"Save As...", false, 0, false, false},
                {"Export...", false, 0, false, false},
                {"Export all...", false, commandIds::exportAll, false, false},
                {"Close", false, 0, false, false},
                {"", true, 0, true, false},
                {"Settings...", true, commandIds::settings, false, false},
                {"Update firmware...", true, commandIds::updateFirmware, false, false},
                {"", true, 0, true, false},
                {"Quit", true, commandIds::exit, false, false},
            };
            ASSERT_EQ(file.size(), std::size(want));
            for (std::size_t i = 0; i < file.size(); ++i)
            {
                EXPECT_EQ(file[i].text, want[i].text) << i;
                EXPECT_EQ(file[i].separator, want[i].separator) << i;
                // For separators, only the text and the separator flag are compared.
                if (want[i].separator) continue;
                EXPECT_EQ(file[i].enabled, want[i].enabled) << want[i].text;
                EXPECT_EQ(file[i].commandId, want[i].id) << want[i].text;
                EXPECT_EQ(file[i].submenu, want[i].submenu) << want[i].text;
            }

            const auto help = itemsOf(menus.getMenuForIndex(1, "Help"));
            ASSERT_EQ(help.size(), 3u);
            EXPECT_EQ(help[0].text, "Help");
            EXPECT_TRUE(help[1].separator);
            EXPECT_EQ(help[2].text, "About");
            // An index past the menu bar names yields an empty menu rather than an error.
            EXPECT_TRUE(itemsOf(menus.getMenuForIndex(2, "")).empty());

            // Open Recent: the entries' file names, then Clear Menu; an item opens
            // its path.
            const juce::PopupMenu recent = menus.openRecentMenu();
            // Items show only file names: "/r/two words.wav" appears as "two words.wav". The files
            // are followed by a separator and the Clear Menu command.
            const auto r = itemsOf(recent);
            ASSERT_EQ(r.size(), 4u);
            EXPECT_EQ(r[0].text, "one.tervik");
            EXPECT_EQ(r[1].text, "two words.wav");
            EXPECT_TRUE(r[2].separator);
            EXPECT_EQ(r[3].text, "Clear Menu");
            EXPECT_EQ(r[3].commandId, commandIds::clearRecent);
            // Two next calls land on the second file item, whose action must pass the full path to
            // the open callback.
            juce::PopupMenu::MenuItemIterator it(recent);
            it.next();
            it.next();
            // ASSERT first, because calling an empty std::function would throw.
            ASSERT_TRUE(it.getItem().action);
            it.getItem().action();
            EXPECT_EQ(opened, std::vector<std::string>{"/r/two words.wav"});
            manager.setFirstCommandTarget(nullptr);
        });
}

TEST(RecentFiles, NineOpensClearMenuAndOpenRecent)
{
    TempFolder tmp;
    std::vector<juce::File> takes;
    for (int i = 0; i < 9; ++i)
    {
        takes.push_back(tmp.file("take" + std::to_string(i) + ".wav"));
        // Each take is written as a real audio file, so cmd_open succeeds on it.
        ASSERT_TRUE(writeArrayFile(takes.back(), 48000.0, 0.05, 440.0, 0.01f));
    }
    const auto path = [&](int i)
    { return takes[static_cast<std::size_t>(i)].getFullPathName().toStdString(); };
    onUi(
        [&]
        {
            WindowlessApp app;
            // Settings live in a file inside the temporary folder, so the recent list starts empty
            // and is not shared with other tests.
            app.properties = openSettings(tmp.file("Tervik.settings"));
            auto& settings = *app.properties;

            // Nine opens one after the other: recent0 the ninth, recent7 the second.
            for (int i = 0; i < 9; ++i)
                app.cmd_open(path(i), true);
            // The list holds eight entries, so the first of nine opens falls off: list[k] is
            // path(8-k), k=0 giving take8 and k=7 giving take1.
            auto list = recentfiles::entries(settings);
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(list[static_cast<std::size_t>(k)], path(8 - k)) << k;
            // The first went into the blank document, the others into new ones.
            EXPECT_EQ(app.documents.size(), 9u);

            // Open Recent opens without moving anything; the path opens into a new
            // document (the first holds a file).
            RecordingHost host;
            Target target(host);
            // The test target's commands are registered on the app's own manager, so the menu's
            // command items have info to show.
            app.commandManager.registerAllCommandsForTarget(&target);
            // The open callback passes false where the loop above passed true. The check further
            // on shows that the list stays unchanged with false.
            AppMenus menus(
                app.commandManager, [&] { return recentfiles::entries(settings); },
                [&](const std::string& p) { app.cmd_open(p, false); });
            const juce::PopupMenu recentMenu = menus.openRecentMenu();
            juce::PopupMenu::MenuItemIterator it(recentMenu);
            // Five next calls reach the fifth entry, list[4], which is path(8-4), that is
            // take4.wav.
            for (int k = 0; k < 5; ++k)
                it.next();
            EXPECT_EQ(it.getItem().text, "take4.wav");
            it.getItem().action();
            // Ten documents: the blank one already holds a file, so take4 goes into a new one.
            EXPECT_EQ(app.documents.size(), 10u);
            EXPECT_EQ(app.documents.back()->model.audioFile.name, path(4));
            EXPECT_EQ(recentfiles::entries(settings), list);

            // A path seen again goes on top once more (it is not moved).
            app.setRecent(path(5));
            list = recentfiles::entries(settings);
            // take5 was at index 3 (8-5). Pushing it on top shifts the others down one place, so
            // its old copy moves to index 4 and take1 drops off the end.
            EXPECT_EQ(list[0], path(5));
            EXPECT_EQ(list[4], path(5));

            // Clear Menu: all eight keys empty texts, the submenu only the separator
            // and Clear Menu.
            recentfiles::clear(settings);
            for (int k = 0; k < 8; ++k)
            {
                // Clearing keeps all eight keys and sets each to an empty text rather than
                // removing it.
                EXPECT_TRUE(settings.containsKey(settingsKeys::recent(k)));
                EXPECT_EQ(settings.getValue(settingsKeys::recent(k)), "");
            }
            // The empty entries are skipped, leaving only the separator before Clear Menu.
            const auto after = itemsOf(menus.openRecentMenu());
            ASSERT_EQ(after.size(), 1u); // the framework drops a leading separator
            EXPECT_EQ(after[0].text, "Clear Menu");
        });
}

TEST(RecentFiles, OpenIntoTheBlankDocumentAndFailures)
{
    TempFolder tmp;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i)
    {
        const juce::File f = tmp.file("chosen" + std::to_string(i) + ".wav");
        ASSERT_TRUE(writeArrayFile(f, 48000.0, 0.05, 440.0, 0.01f));
        paths.push_back(f.getFullPathName().toStdString());
    }
    onUi(
        [&]
        {
            WindowlessApp app;
            app.properties = openSettings(tmp.file("Tervik.settings"));
            // The pointer to the blank document is kept to show later that the first opened file
            // fills this same document.
            Document* blank = app.cmd_new();

            // A file that fails while the only document is blank: it stays, blank,
            // and the list does not change.
            app.cmd_open(tmp.file("missing.wav").getFullPathName().toStdString(), true);
            EXPECT_EQ(app.documents.size(), 1u);
            EXPECT_TRUE(blank->model.audioFile.name.empty());
            // With nothing recorded, entries returns eight empty strings.
            EXPECT_EQ(recentfiles::entries(*app.properties), std::vector<std::string>(8));
            // The failed open shows exactly one message box.
            ASSERT_EQ(app.boxes->shown.size(), 1u);
            EXPECT_TRUE(app.boxes->shown[0].text.startsWith("Unable to open file "));

            // Three chosen files: the first into the blank document, two more
            // documents; the recent list's top three are them, the last first.
            for (const auto& p : paths)
                app.cmd_open(p, true);
            // Three documents: the blank one reused for the first file, plus one new document for
            // each of the other two.
            ASSERT_EQ(app.documents.size(), 3u);
            EXPECT_EQ(blank->model.audioFile.name, paths[0]);
            EXPECT_EQ(app.documents[1]->model.audioFile.name, paths[1]);
            EXPECT_EQ(app.documents[2]->model.audioFile.name, paths[2]);
            const auto list = recentfiles::entries(*app.properties);
            EXPECT_EQ(list[0], paths[2]);
            EXPECT_EQ(list[1], paths[1]);
            EXPECT_EQ(list[2], paths[0]);
            // Only three paths were recorded, so the fourth slot is still empty.
            EXPECT_EQ(list[3], "");
        });
}
