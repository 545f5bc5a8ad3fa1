/*
 * Checks how path templates such as %HOME%/x become real paths, which macros count as undefined,
 * and where macro values come from. Fixture tests fill g_settings, and ReadFakeSetting hands its
 * fields to the macro code on request. Home and downloads are taken once per process, so fixture
 * tests leave those two fields empty and expect the platform's home folder. The check that sets
 * them runs in a child process and reports through its exit code.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/SyncPlatformApi.h"

namespace {

struct FakeSettings {
    std::string home, downloads, foldersStorage, userProfile;
};
// The reader is a free function with no state of its own, so its answers live here and the fixture
// resets them around each test.
FakeSettings g_settings;

std::string ReadFakeSetting(PathMacroSetting setting) {
    switch (setting) {
        case PathMacroSetting::HomeFolderPath: return g_settings.home;
        case PathMacroSetting::DownloadsFolderPath: return g_settings.downloads;
        case PathMacroSetting::FoldersStoragePath: return g_settings.foldersStorage;
        case PathMacroSetting::UserProfileFolderPath: return g_settings.userProfile;
    }
    return std::string();
}

// Gives an empty string when getcwd fails, for instance when the path does not fit the buffer; the
// relative cases would then expect paths straight under '/'.
std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

class PathMacros : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = FakeSettings();
        SetPathMacroSettingReader(&ReadFakeSetting);
        home_ = PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome);
        ASSERT_FALSE(home_.empty()) << "the tests need a home folder";
    }
    void TearDown() override {
        SetPathMacroSettingReader(nullptr);
        g_settings = FakeSettings();
    }
    std::string home_;
};

TEST_F(PathMacros, ExpandsTemplates) {
    struct Case {
        const char* what;
        std::string pathTemplate;
        PathMacroMap macros;
        std::string foldersStorage, userProfile;
        std::string expected;
    };
    const std::string h = home_;
    const std::string cwd = Cwd();
    // Values go in first and the result is normalised afterwards: an unset storage macro turns
    // /base/%FOLDERS_STORAGE%/x into /base//x, then /base/x. A caller's entry beats the built-in
    // home and storage values but loses to the profile. Any text can be a name: '/' to '_' turns
    // /a/b into _a_b, which is relative and gets the working directory in front. A cloud: text has
    // its macros replaced but keeps its slashes and dots. The self-referring entry adds one 'a'
    // per pass and stops after 16.
    const Case cases[] = {
        {"home", "%HOME%/Rezo", {}, "", "", NormalizePath(h + "/Rezo")},
        {"twice", "%HOME%/a/%HOME%/b", {}, "", "", NormalizePath(h + "/a/" + h + "/b")},
        {"caller's home wins", "%HOME%/x", {{"%HOME%", "/custom"}}, "", "", "/custom/x"},
        {"caller's profile loses", "%USERPROFILE%/x", {{"%USERPROFILE%", "/mine"}}, "", "/profile", "/profile/x"},
        {"profile falls back to home", "%USERPROFILE%/x", {}, "", "", NormalizePath(h + "/x")},
        {"caller's storage stays", "%FOLDERS_STORAGE%/x", {{"%FOLDERS_STORAGE%", "/c"}}, "/s", "", "/c/x"},
        {"storage setting", "%FOLDERS_STORAGE%/x", {}, "/srv/data", "", "/srv/data/x"},
        {"undefined is empty", "/base/%FOLDERS_STORAGE%/x", {}, "", "", "/base/x"},
        {"value holding a macro", "%ROOT%/x", {{"%ROOT%", "%HOME%/r"}}, "", "", NormalizePath(h + "/r/x")},
        {"normalised", "/a/./b//c/../d/", {}, "", "", "/a/b/d"},
        {"relative", "x", {}, "", "", cwd + "/x"},
        {"relative dots", "./x/../y", {}, "", "", cwd + "/y"},
        {"user defined", "%USERDEFINED%", {}, "", "", "%USERDEFINED%"},
        {"cloud kept as is", "cloud:/s3//a/../%FOLDERS_STORAGE%", {{"/", "_"}}, "b", "", "cloud:/s3//a/../b"},
        {"slash entry elsewhere", "/a/b", {{"/", "_"}}, "", "", cwd + "/_a_b"},
        {"self reference stops", "/%A%", {{"%A%", "a%A%"}}, "", "", "/" + std::string(16, 'a') + "%A%"},
    };
    for (const Case& c : cases) {
        // Storage and profile are read again at each expansion, so a change between cases takes
        // effect.
        g_settings.foldersStorage = c.foldersStorage;
        g_settings.userProfile = c.userProfile;
        EXPECT_EQ(ExpandPathMacros(c.pathTemplate, c.macros), c.expected) << c.what;
    }
}

TEST_F(PathMacros, BuildsFolderPathsOrNamesUndefinedMacros) {
    struct Case {
        std::string pathTemplate;
        PathMacroMap macros;
        std::string foldersStorage;
        std::string path, error;
    };
    // With an undefined macro the template comes back untouched beside the error, never half
    // expanded. A macro is undefined when its value is empty and its whole name occurs, so
    // /plain/%ZED passes. The storage macro has its own message only when it is the sole undefined
    // one; otherwise the general message lists the names in sorted order.
    const Case cases[] = {
        {"%FOLDERS_STORAGE%/Rezo", {}, "", "%FOLDERS_STORAGE%/Rezo",
         "Default folder location is not yet selected on the Agent, undefined path macro %FOLDERS_STORAGE%"},
        {"%FOLDERS_STORAGE%/Rezo", {}, "/srv", "/srv/Rezo", ""},
        {"/x/%ZED%", {{"%ZED%", ""}}, "/srv", "/x/%ZED%", "Cannot build folder path, undefined path macro: %ZED%"},
        {"%ZED%/%ALPHA%", {{"%ZED%", ""}, {"%ALPHA%", ""}}, "", "%ZED%/%ALPHA%",
         "Cannot build folder path, undefined path macro: %ALPHA%, %ZED%"},
        {"%ZED%/%FOLDERS_STORAGE%", {{"%ZED%", ""}}, "", "%ZED%/%FOLDERS_STORAGE%",
         "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%, %ZED%"},
        {"/plain/%ZED", {{"%ZED%", ""}}, "", "/plain/%ZED", ""},
        {"%USERDEFINED%", {}, "", "%USERDEFINED%", ""},
        // No '%': normalised, unless a caller's name without one occurs.
        {"/a/./b//c/../d/", {{"%ZED%", ""}}, "", "/a/b/d", ""},
        {"x/../y", {}, "", Cwd() + "/y", ""},
        {"cloud:/s3//a/../b", {}, "", "cloud:/s3//a/../b", ""},
        {"/a/b", {{"/", "_"}}, "", Cwd() + "/_a_b", ""},
        {"/a/ZED/b", {{"ZED", "z"}}, "", "/a/z/b", ""},
        {"/a/ZED/b", {{"ZED", ""}}, "", "/a/ZED/b", "Cannot build folder path, undefined path macro: ZED"},
        {"/a/b", {{"", ""}}, "", "/a/b", "Cannot build folder path, undefined path macro: "},
    };
    for (const Case& c : cases) {
        g_settings.foldersStorage = c.foldersStorage;
        const auto [path, error] = BuildFolderPath(c.pathTemplate, c.macros);
        EXPECT_EQ(path, c.path) << c.pathTemplate;
        EXPECT_EQ(error, c.error) << c.pathTemplate;
    }
}

TEST_F(PathMacros, FindsUndefinedMacrosInTableOrder) {
    g_settings.foldersStorage = "";
    // %C% has a value and is left out. %A% is reported before %B% although it comes later both
    // here and in the template.
    const PathMacroMap macros = {{"%B%", ""}, {"%A%", ""}, {"%C%", "/c"}};
    EXPECT_EQ(FindUndefinedMacros("%C%%B%/%FOLDERS_STORAGE%/%A%", macros),
              (std::vector<std::string>{"%A%", "%B%", "%FOLDERS_STORAGE%"}));
    EXPECT_TRUE(FindUndefinedMacros("%C%/%HOME%", macros).empty());
    // An empty name occurs in every template.
    EXPECT_EQ(FindUndefinedMacros("/x", {{"", ""}}), (std::vector<std::string>{""}));
}

TEST_F(PathMacros, TableHoldsTheBuiltInMacros) {
    g_settings.foldersStorage = "/fs";
    g_settings.userProfile = "/up";
    const PathMacroMap table = BuildPathMacroTable({{"%X%", "/x"}, {"%USERPROFILE%", "/caller"}});
    // Four built-in macros plus %X%; the caller's %USERPROFILE% shares a built-in name and adds no
    // entry.
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table.at("%HOME%"), home_);
    EXPECT_FALSE(table.at("%DOWNLOADS%").empty());
    EXPECT_EQ(table.at("%FOLDERS_STORAGE%"), "/fs");
    EXPECT_EQ(table.at("%USERPROFILE%"), "/up");
    EXPECT_EQ(table.at("%X%"), "/x");
    EXPECT_EQ(MakeUserProfileMacroMap(), (PathMacroMap{{"%USERPROFILE%", "/up"}}));
    g_settings.userProfile.clear();
    EXPECT_EQ(MakeUserProfileMacroMap(), (PathMacroMap{{"%USERPROFILE%", home_}}));
}

// Runs in a process of its own: exits 0 when the home and downloads values
// stay those of the first use while the storage value follows its setting.
void CheckHomeAndDownloadsAreFixed() {
    g_settings = FakeSettings{"/set/home", "/set/downloads", "", ""};
    SetPathMacroSettingReader(&ReadFakeSetting);
    // This must be the first expansion in the process, as it fixes both values. They join as
    // /set/home//set/downloads, and normalising drops the double slash.
    const bool first = ExpandPathMacros("%HOME%/%DOWNLOADS%") == "/set/home/set/downloads";
    g_settings = FakeSettings{"/other", "/other", "/fs", ""};
    // No slash is needed between the macros to get the same text; a second read of the settings
    // would give /other/other.
    const bool fixed = ExpandPathMacros("%HOME%%DOWNLOADS%") == "/set/home/set/downloads";
    const bool live = ExpandPathMacros("%FOLDERS_STORAGE%") == "/fs";
    // EXPECT_EXIT needs the child to end by itself, so a plain return would fail the check.
    std::exit(first && fixed && live ? 0 : 1);
}

// The values are fixed at first use in a process, so the check needs a fresh
// one: the threadsafe style re-executes the test binary.
TEST(PathMacrosFirstUse, HomeAndDownloadsSettingsAreReadOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckHomeAndDownloadsAreFixed(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
