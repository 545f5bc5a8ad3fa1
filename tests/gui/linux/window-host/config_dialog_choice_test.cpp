// OK of the configuration dialog on each of its tabs, against a real folder:
// what is written where, what is never overwritten, and what the user is
// told when it fails.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <yajl/yajl_tree.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "gui/linux/window-host/ConfigDialogChoice.h"
#include "support/TestFiles.h"

namespace config_dialog_choice_test {

// Runs AcceptConfigDialog once per table row against real files in a temporary folder, then checks
// the returned verdict and texts together with what is left on disk. The first test covers the
// path and editor tabs and an unknown one. The second covers the console tab and reads the written
// JSON back through Member. Each row gets its own folder, so no row sees the files of another, and
// the rows can be reordered or extended freely.
TEST(ConfigDialogChoiceTest, EachTabDoesWhatItsOkSays) {
    enum class Before { kNoFile, kFileThere, kStorageIsAFile };
    const struct {
        const char* what;
        const char* tab;
        bool chooseFile;     // the path field names an existing file
        const char* chosen;  // else this text
        const char* editor;
        // With kNoFile even the storage folder is absent, so an accepted row also proves that the
        // folder gets made.
        Before before;
        bool accepted;
        const char* message;
        const char* detail;  // "<file>" stands for the chosen path
        // Null and "" differ: null means sync.conf must not exist, "" means it must exist and be
        // empty.
        const char* after;   // sync.conf afterwards; null: none
    } cases[] = {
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
        // The old file needs its folder first. Its content "old" lets the check below tell a kept
        // file from a replaced one.
        if (c.before == Before::kFileThere) {
            ASSERT_EQ(::mkdir(storage.c_str(), 0700), 0);
            ASSERT_TRUE(testsupport::WriteFile(config, "old"));
        }
        // A plain file where the storage folder belongs makes creating anything below it fail with
        // "Not a directory", which is the detail that row expects.
        if (c.before == Before::kStorageIsAFile) {
            ASSERT_TRUE(testsupport::WriteFile(storage, "a file"));
        }
        const std::string field = c.chooseFile ? chosen : c.chosen;
        const ConfigDialogChoice choice = AcceptConfigDialog(c.tab, field, c.editor, ConsoleFields{}, config);
        EXPECT_EQ(choice.accepted, c.accepted) << c.what;
        EXPECT_EQ(choice.message, c.message) << c.what;
        EXPECT_EQ(choice.detail, c.detail) << c.what;
        struct stat st {};
        // The stat must fail here. A storage path that is a plain file also makes it fail, so that
        // row passes this check too.
        if (c.after == nullptr) {
            EXPECT_NE(::stat(config.c_str(), &st), 0) << c.what << ": a sync.conf was written";
            continue;
        }
        ASSERT_EQ(::stat(config.c_str(), &st), 0) << c.what;
        // Refused rows are compared as well: "path never overwrites" must still read "old" after
        // its failure.
        EXPECT_EQ(testsupport::ReadFile(config), c.after) << c.what;
        // It may hold the console's token.
        if (c.accepted) {
            // The mask drops the file type bits and leaves the permissions. Only accepted rows are
            // checked, because in a refused row the file is the one the test itself wrote.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        }
    }
}

// The text member at path of the JSON text, or "<none>".
std::string Member(const std::string& text, std::initializer_list<const char*> path) {
    yajl_val root = yajl_tree_parse(text.c_str(), nullptr, 0);
    // Text that does not parse gets its own answer, so a failed comparison tells broken JSON from
    // a member that is absent.
    if (root == nullptr) return "<not JSON>";
    std::vector<const char*> keys(path);
    // yajl_tree_get finds the end of the path by a null pointer, not by a length.
    keys.push_back(nullptr);
    yajl_val value = yajl_tree_get(root, keys.data(), yajl_t_string);
    // The string belongs to the tree, so it is copied before the tree is freed.
    std::string out = value != nullptr ? YAJL_GET_STRING(value) : "<none>";
    yajl_tree_free(root);
    return out;
}

// The console tab writes the configuration its fields stand for, so that
// the agent started again finds its console; without an address or with a
// port that is no port nothing is written.
TEST(ConfigDialogChoiceTest, TheConsoleTabWritesTheConsoleConfiguration) {
    const struct {
        const char* what;
        // The values stand in the order address, port, token, fingerprint, storage folder. Blanks
        // around the address are dropped.
        ConsoleFields fields;
        const char* message;  // empty: accepted
        const char* host;
        const char* token;
        const char* fingerprint;
        const char* storage;
    } cases[] = {
        {"address and port", {" mc.test ", "8444", "", "", ""}, "", "mc.test:8444", "<none>", "<none>", "<none>"},
        {"address alone", {"10.1.2.3", " ", "", "", ""}, "", "10.1.2.3", "<none>", "<none>", "<none>"},
        {"every field, quotes kept", {"mc", "1", "to\"ken", "AB:CD", "<home>/my storage"}, "", "mc:1", "to\"ken",
         "AB:CD", "<home>/my storage"},
        {"a relative storage folder", {"mc", "", "", "", "storage"}, "The storage folder must be a full path", "", "",
         "", ""},
        {"a storage folder that cannot be made", {"mc", "", "", "", "<home>/file/storage"},
         "Unable to make the storage folder", "", "", "", ""},
        {"no address", {"  ", "8444", "", "", ""}, "Please enter the management console's address", "", "", "", ""},
        {"port 0", {"mc", "0", "", "", ""}, "The port must be a number from 1 to 65535", "", "", "", ""},
        {"port too large", {"mc", "65536", "", "", ""}, "The port must be a number from 1 to 65535", "", "", "", ""},
        {"port not a number", {"mc", "84x", "", "", ""}, "The port must be a number from 1 to 65535", "", "", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir home("config-dialog-console-");
        const std::string config = home.path() + "/storage/sync.conf";
        // "<home>/file/storage" would need this plain file to be a folder, so making it must fail.
        ASSERT_TRUE(testsupport::WriteFile(home.path() + "/file", "a file"));
        ConsoleFields fields = c.fields;
        const auto inHome = [&](std::string text) {
            if (text.starts_with("<home>")) text = home.path() + text.substr(6);
            return text;
        };
        fields.storage = inHome(fields.storage);
        // The editor text is not JSON. Were it written in place of the fields, Member would answer
        // "<not JSON>" below.
        const ConfigDialogChoice choice = AcceptConfigDialog("console", "", "ignored", fields, config);
        EXPECT_EQ(choice.message, c.message);
        struct stat st {};
        if (*c.message != '\0') {
            EXPECT_FALSE(choice.accepted);
            EXPECT_NE(::stat(config.c_str(), &st), 0) << "a sync.conf was written";
            continue;
        }
        EXPECT_TRUE(choice.accepted);
        ASSERT_EQ(::stat(config.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = testsupport::ReadFile(config);
        EXPECT_EQ(Member(text, {"management_server", "host"}), c.host) << text;
        EXPECT_EQ(Member(text, {"management_server", "bootstrap_token"}), c.token) << text;
        EXPECT_EQ(Member(text, {"management_server", "cert_authority_fingerprint"}), c.fingerprint) << text;
        // The expected path goes through the same replacement as the field, since the folder's
        // real name is known only at run time.
        EXPECT_EQ(Member(text, {"storage_path"}), inHome(c.storage)) << text;
        // The agent refuses a storage folder that is not there.
        if (std::string(c.storage).starts_with("<home>")) {
            // Nothing in the test makes this folder, so its presence shows that accepting the
            // dialog did.
            EXPECT_TRUE(std::filesystem::is_directory(inHome(c.storage)));
        }
    }
}

}  // namespace config_dialog_choice_test
