// The tray's pieces without a bus: the icon pictures as names, the menu
// tables' refresh rules, and the icon files the build ships for every name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/CoreController.h"
#include "desktop/TrayIcon.h"
#include "desktop/TrayMenu.h"
#include "util/SyncPlatformApi.h"

namespace tray_menu_test {

struct BadgeCase {
    const char* what;
    bool error, warning;
    int64_t count;
    const char* badge;
};

TEST(RotatingTrayIconTest, BadgeTable) {
    const std::vector<BadgeCase> cases = {
        {"a warning alone", false, true, 0, "badge-9up"},
        {"an error alone", true, false, 0, "badge-9up"},
        {"a warning beside 3", false, true, 3, "badge-9up"},
        {"one", false, false, 1, "badge-1"},
        {"three", false, false, 3, "badge-3"},
        {"nine", false, false, 9, "badge-9"},
        {"ten", false, false, 10, "badge-9up"},
        {"twelve", false, false, 12, "badge-9up"},
        {"none", false, false, 0, ""},
    };
    for (const BadgeCase& c : cases) {
        RotatingTrayIcon icon;
        icon.SetError(c.error);
        icon.SetWarning(c.warning);
        icon.SetNotificationsCount(c.count);
        EXPECT_EQ(icon.OverlayIconName(), c.badge) << c.what;
        EXPECT_EQ(icon.IconName(), "tray_default") << c.what;
    }
}

std::vector<std::string> Frames(RotatingTrayIcon& icon, int steps) {
    std::vector<std::string> names{icon.IconName()};
    for (int i = 0; i < steps; ++i) {
        icon.Advance();
        names.push_back(icon.IconName());
    }
    return names;
}

// A turn is ten names, the last back at the still image; a start while
// turning keeps the turn, a new start begins a new one.
TEST(RotatingTrayIconTest, TheTurnAsASequenceOfIconNames) {
    RotatingTrayIcon icon;
    EXPECT_FALSE(icon.Animating());
    icon.Advance();
    EXPECT_EQ(icon.IconName(), "tray_default");  // no turn while not syncing

    icon.SetSyncing(true);
    EXPECT_TRUE(icon.Animating());
    std::vector<std::string> turn{"tray_default"};
    for (int k = 1; k < RotatingTrayIcon::kFrames; ++k) turn.push_back("tray_default-turn-" + std::to_string(k));
    turn.push_back("tray_default");
    EXPECT_EQ(Frames(icon, RotatingTrayIcon::kFrames), turn);
    EXPECT_EQ(RotatingTrayIcon::kFrames * RotatingTrayIcon::kFrameInterval, 2'500'000u);

    icon.Advance();
    icon.Advance();
    icon.SetSyncing(true);
    EXPECT_EQ(icon.IconName(), "tray_default-turn-2");
    icon.SetPaused(true);
    EXPECT_EQ(icon.IconName(), "tray_paused-turn-2");

    icon.SetSyncing(false);
    EXPECT_FALSE(icon.Animating());
    EXPECT_EQ(icon.IconName(), "tray_paused");
    icon.SetPaused(false);
    icon.SetSyncing(true);
    EXPECT_EQ(Frames(icon, 1), (std::vector<std::string>{"tray_default", "tray_default-turn-1"}));
}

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
        menu.Prepare({s, true, true, false, false});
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
    menu.Prepare({s, true, true, false, false});
    EXPECT_FALSE(pause.checked);
    s.pausedFromUI = true;
    menu.Prepare({s, true, true, false, false});
    EXPECT_TRUE(pause.checked);
    menu.Prepare({s, true, false, false, false});
    EXPECT_FALSE(pause.visible);
}

TEST(QuorbelTrayMenuTest, RefreshesAnswerTheItemsThatChanged) {
    CoreStatus s;
    s.activityState = "state";
    QuorbelTrayMenu menu(s);
    menu.Prepare({s, true, false, false, false});
    EXPECT_TRUE(menu.Prepare({s, true, false, false, false}).empty());
    s.activityUp = "up 2";
    // Open: the title only; the line stays hidden until the next opening.
    EXPECT_EQ(menu.UpdateOpen(s), (std::vector<int32_t>{3}));
    EXPECT_FALSE(menu.Items()[2].visible);
    EXPECT_EQ(menu.Validate(false, true), (std::vector<int32_t>{1, 3, 4, 5, 7, 8}));
    EXPECT_EQ(menu.Validate(false, false), (std::vector<int32_t>{10}));
}

TEST(SyncTrayMenuTest, ShiftShowsTheDebugSwitchAndItsSeparator) {
    CoreStatus s;
    SyncTrayMenu menu(s, true);
    const auto& items = menu.Items();
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[8].tag, SyncTrayMenu::kDebugLogging);
    EXPECT_EQ(items[9].tag, SyncTrayMenu::kQuitSeparator);
    menu.Prepare({s, true, true, true, true});
    EXPECT_TRUE(items[8].visible);
    EXPECT_TRUE(items[9].visible);
    EXPECT_EQ(items[8].label, "Disable Debug Logging");
    menu.Prepare({s, true, true, false, false});
    EXPECT_FALSE(items[8].visible);
    EXPECT_FALSE(items[9].visible);
    EXPECT_EQ(items[8].label, "Enable Debug Logging");
    EXPECT_EQ(items[8].action, TrayAction::kDebugLogging);
    EXPECT_EQ(items[5].action, TrayAction::kSendFeedback);
    EXPECT_EQ(items[6].action, TrayAction::kHelp);
    // Paused for any reason: checked, and the speed line goes.
    s.paused = true;
    menu.Prepare({s, true, true, false, false});
    EXPECT_TRUE(items[3].checked);
    EXPECT_FALSE(items[2].visible);
}

// ---------------------------------------------------------------- shipped icons

// Every name the pictures can show, for the files the panel looks up.
std::vector<std::string> AllIconNames() {
    std::vector<std::string> names = {"tray_default",      "tray_syncing", "tray_error", "tray_warning",
                                      "tray_notification", "tray_paused",  "badge-9up"};
    for (int n = 1; n <= RotatingTrayIcon::kLargestCountBadge; ++n) names.push_back("badge-" + std::to_string(n));
    for (bool paused : {false, true}) {
        RotatingTrayIcon icon;
        icon.SetPaused(paused);
        icon.SetSyncing(true);
        for (int k = 0; k < RotatingTrayIcon::kFrames; ++k, icon.Advance()) names.push_back(icon.IconName());
    }
    return names;
}

// The build copies the theme beside the program: tests/ and src/shell/ of
// one build folder.
TEST(TrayIconFilesTest, EveryNameHasItsFileBesideTheProgram) {
    const std::string theme = PlatformApi::GetExecutableFolder() + "/../src/shell/icons/hicolor/scalable/status/";
    DefaultTrayIcon plain;
    EXPECT_EQ(plain.IconName(), "tray_default");
    for (const std::string& name : AllIconNames()) {
        struct stat st {};
        EXPECT_EQ(stat((theme + name + ".svg").c_str(), &st), 0) << name;
        EXPECT_GT(st.st_size, 0) << name;
    }
}

}  // namespace tray_menu_test
