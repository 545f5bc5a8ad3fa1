// The tray's pieces without a bus: the menu table's refresh rules, and the
// icon files the build ships for every name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/CoreController.h"
#include "desktop/TrayIcon.h"
#include "desktop/TrayMenu.h"
#include "util/SyncPlatformApi.h"

namespace tray_menu_test {

// ---------------------------------------------------------------- the menus

struct Visibility {
    const char* what;
    bool paused, active;
    std::string up, down, state;
    bool upShown, downShown, stateShown;
};

TEST(QuorbelTrayMenuTest, ActivityLinesTable) {
    const std::vector<Visibility> cases = {
        {"syncing", false, true, "u", "d", "s", true, true, false},
        {"syncing, nothing to upload", false, true, "", "d", "s", false, true, false},
        {"idle", false, false, "u", "d", "s", false, false, true},
        {"paused while a transfer runs", true, true, "u", "d", "s", false, false, true},
        {"idle, no state text", false, false, "u", "d", "", false, false, false},
    };
    for (const Visibility& c : cases) {
        CoreStatus s;
        QuorbelTrayMenu menu(s);
        s.paused = c.paused;
        s.activeTransfer = c.active;
        s.activityUp = c.up;
        s.activityDown = c.down;
        s.activityState = c.state;
        menu.Prepare({s, true, true});
        const auto& items = menu.Items();
        EXPECT_EQ(items[2].visible, c.upShown) << c.what;
        EXPECT_EQ(items[3].visible, c.downShown) << c.what;
        EXPECT_EQ(items[4].visible, c.stateShown) << c.what;
        EXPECT_EQ(items[2].tag, QuorbelTrayMenu::kUpLine);
        EXPECT_EQ(items[4].tag, QuorbelTrayMenu::kStateLine);
    }
}

TEST(QuorbelTrayMenuTest, PauseCheckMarkFollowsThePauseFromTheUserInterface) {
    CoreStatus s;
    QuorbelTrayMenu menu(s);
    const TrayMenuItem& pause = menu.Items()[7];
    ASSERT_EQ(pause.tag, QuorbelTrayMenu::kPause);
    s.paused = true;  // by an administrator
    menu.Prepare({s, true, true});
    EXPECT_FALSE(pause.checked);
    s.pausedFromUI = true;
    menu.Prepare({s, true, true});
    EXPECT_TRUE(pause.checked);
    menu.Prepare({s, true, false});
    EXPECT_FALSE(pause.visible);
}

TEST(QuorbelTrayMenuTest, RefreshesAnswerTheItemsThatChanged) {
    CoreStatus s;
    s.activityState = "state";
    QuorbelTrayMenu menu(s);
    menu.Prepare({s, true, false});
    EXPECT_TRUE(menu.Prepare({s, true, false}).empty());
    s.activityUp = "up 2";
    // Open: the title only; the line stays hidden until the next opening.
    EXPECT_EQ(menu.UpdateOpen(s), (std::vector<int32_t>{3}));
    EXPECT_FALSE(menu.Items()[2].visible);
    EXPECT_EQ(menu.Validate(false, true), (std::vector<int32_t>{1, 3, 4, 5, 7, 8}));
    EXPECT_EQ(menu.Validate(false, false), (std::vector<int32_t>{10}));
}

// ---------------------------------------------------------------- shipped icons

// Every name the picture can show, for the files the panel looks up.
const std::vector<std::string> kIconNames = {"tray_default", "tray_syncing",      "tray_error",
                                             "tray_warning", "tray_notification", "tray_paused"};

// The build copies the theme beside the program: tests/ and src/shell/ of
// one build folder.
TEST(TrayIconFilesTest, EveryNameHasItsFileBesideTheProgram) {
    const std::string theme = PlatformApi::GetExecutableFolder() + "/../src/shell/icons/hicolor/scalable/status/";
    TrayIcon plain;
    EXPECT_EQ(plain.IconName(), "tray_default");
    for (const std::string& name : kIconNames) {
        struct stat st {};
        EXPECT_EQ(stat((theme + name + ".svg").c_str(), &st), 0) << name;
        EXPECT_GT(st.st_size, 0) << name;
    }
}

}  // namespace tray_menu_test
