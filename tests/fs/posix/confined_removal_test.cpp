// Deleting a file by a rename to a temporary name below a folder root: the
// temporary goes to the service folder when that is a real folder below the
// root on the same volume, else beside the file; no link is followed and no
// item is replaced on the way.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs/posix/ConfinedRemoval.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"

namespace confined_removal_test {

namespace fs = std::filesystem;

constexpr char kTemp[] = ".deleted.1798987933.3.!sync";

PathVectorT<std::string> Relative(const std::string& text) { return PathVectorT<std::string>(text, '/'); }

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Touch(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A service folder that lets nothing go stands for a kill between the two
// steps: what is left lies where the start's clean-up looks, not among the
// user's files.
TEST(ConfinedRemovalByRename, TheTemporaryWaitsInTheServiceFolderNotBesideTheFile) {
    testsupport::TempDir dir("confined_removal");
    const std::string root = dir.path() + "/root";
    fs::create_directories(root + "/.sync");
    fs::create_directories(root + "/sub");
    Touch(root + "/sub/a.txt", "old bytes");
    const testsupport::ScopedAppendOnly service(root + "/.sync");
    if (!service.Set()) GTEST_SKIP() << "append-only flag not available here";

    EXPECT_EQ(confined_removal::DeleteByRenameUnder(root, Relative("sub/a.txt"), Relative(".sync"), kTemp), EPERM);
    EXPECT_TRUE(Names(root + "/sub").empty());
    EXPECT_EQ(Names(root + "/.sync"), std::vector<std::string>{kTemp});
    EXPECT_EQ(Read(root + "/.sync/" + kTemp), "old bytes");
}

// Where the service folder cannot take the temporary, the file is deleted
// beside itself as before; a link or a way out is never taken, and a name
// already in the service folder is never replaced.
TEST(ConfinedRemovalByRename, AServiceFolderThatCannotTakeTheTemporaryLeavesItBesideTheFile) {
    testsupport::TempDir dir("confined_removal");
    const std::string root = dir.path() + "/root";
    const std::string outside = dir.path() + "/outside";
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/.taken");
    fs::create_directories(root + "/.volume");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root + "/.link");
    Touch(root + "/.file", "a file");
    Touch(root + "/.taken/" + std::string(kTemp), "kept");
    ASSERT_TRUE(testsupport::MountTmpfs(root + "/.volume", 1 << 20, false));
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root + "/.volume"};
    // Reached, the outside would keep the temporary.
    const testsupport::ScopedAppendOnly guardOutside(outside);
    if (!guardOutside.Set()) GTEST_SKIP() << "append-only flag not available here";

    struct Case {
        const char* label;
        std::string service;
    };
    const Case cases[] = {
        {"none", ""},
        {"missing", ".gone"},
        {"a link to a folder outside", ".link"},
        {"a way out of the root", "../outside"},
        {"a file", ".file"},
        {"on another volume", ".volume"},
        {"holding the name already", ".taken"},
    };
    for (const Case& c : cases) {
        Touch(root + "/sub/a.txt", "old bytes");
        EXPECT_EQ(confined_removal::DeleteByRenameUnder(root, Relative("sub/a.txt"), Relative(c.service), kTemp), 0)
            << c.label;
        EXPECT_TRUE(Names(root + "/sub").empty()) << c.label;
    }
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_TRUE(Names(root + "/.volume").empty());
    EXPECT_EQ(Read(root + "/.taken/" + std::string(kTemp)), "kept");
    EXPECT_EQ(Read(root + "/.file"), "a file");
}

}  // namespace confined_removal_test
