// OK of the configuration dialog on each of its tabs, against a real folder:
// what is written where, what is never overwritten, and what the user is
// told when it fails.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "gui/linux/window-host/ConfigDialogChoice.h"
#include "support/TestFiles.h"

namespace config_dialog_choice_test {

TEST(ConfigDialogChoiceTest, EachTabDoesWhatItsOkSays) {
    enum class Before { kNoFile, kFileThere, kStorageIsAFile };
    const struct {
        const char* what;
        const char* tab;
        bool chooseFile;     // the path field names an existing file
        const char* chosen;  // else this text
        const char* editor;
        Before before;
        bool accepted;
        const char* message;
        const char* detail;  // "<file>" stands for the chosen path
        const char* after;   // sync.conf afterwards; null: none
    } cases[] = {
        {"console accepts as it is", "console", false, "", "ignored", Before::kNoFile, true, "", "", nullptr},
        {"path without a file", "path", false, "", "", Before::kNoFile, false, "Please choose config file", "",
         nullptr},
        {"path to nothing", "path", false, "/nonexistent/x.conf", "", Before::kNoFile, false,
         "Please choose config file", "File '/nonexistent/x.conf' does not exist", nullptr},
        {"path copies into a storage folder it makes", "path", true, "", "", Before::kNoFile, true, "", "",
         "{\"chosen\": 1}"},
        {"path never overwrites", "path", true, "", "", Before::kFileThere, false, "Please choose config file",
         "Failed to copy config file: File exists", "old"},
        {"editor writes its text", "editor", false, "", "{\"typed\": 2}", Before::kNoFile, true, "", "",
         "{\"typed\": 2}"},
        {"editor writes an empty text", "editor", false, "", "", Before::kNoFile, true, "", "", ""},
        {"editor replaces", "editor", false, "", "new", Before::kFileThere, true, "", "", "new"},
        {"editor where no folder can be", "editor", false, "", "x", Before::kStorageIsAFile, false,
         "Unnable to save configuration file", "Error: Not a directory", nullptr},
        {"another tab", "other", false, "", "", Before::kNoFile, false, "Invalid choice", "", nullptr},
    };
    for (const auto& c : cases) {
        testsupport::TempDir home("config-dialog-");
        const std::string storage = home.path() + "/storage";
        const std::string config = storage + "/sync.conf";
        const std::string chosen = home.path() + "/chosen.conf";
        ASSERT_TRUE(testsupport::WriteFile(chosen, "{\"chosen\": 1}"));
        if (c.before == Before::kFileThere) {
            ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
            ASSERT_TRUE(testsupport::WriteFile(config, "old"));
        }
        if (c.before == Before::kStorageIsAFile) {
            ASSERT_TRUE(testsupport::WriteFile(storage, "a file"));
        }
        const std::string field = c.chooseFile ? chosen : c.chosen;
        const ConfigDialogChoice choice = AcceptConfigDialog(c.tab, field, c.editor, config);
        EXPECT_EQ(choice.accepted, c.accepted) << c.what;
        EXPECT_EQ(choice.message, c.message) << c.what;
        EXPECT_EQ(choice.detail, c.detail) << c.what;
        struct stat st {};
        if (c.after == nullptr) {
            EXPECT_NE(::stat(config.c_str(), &st), 0) << c.what << ": a sync.conf was written";
            continue;
        }
        ASSERT_EQ(::stat(config.c_str(), &st), 0) << c.what;
        EXPECT_EQ(testsupport::ReadFile(config), c.after) << c.what;
        // It may hold the console's token.
        if (c.accepted) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        }
    }
}

}  // namespace config_dialog_choice_test
