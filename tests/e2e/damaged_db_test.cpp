// A damaged folder database on one side: B's database is broken while B is
// stopped; after its restart B keeps it aside, starts a new one and is in
// step with A again, and no file changes on either side.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

enum class DmgKind { kRandomBytes, kHeaderOverBrokenBody };

// B's folder database: the main file and the files database beside it.
struct DmgDbFiles {
    std::string main;
    std::string files;
};

std::vector<DmgDbFiles> DmgFindDatabases(const std::string& storage) {
    static const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.db");
    std::vector<DmgDbFiles> found;
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        const std::string file = item.path().filename();
        if (!std::regex_match(file, name)) continue;
        const std::string main = item.path();
        found.push_back({main, main.substr(0, main.size() - 3) + ".files2.db"});
    }
    return found;
}

std::vector<std::string> DmgSetAside(const std::string& storage) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(storage)) {
        const std::string file = item.path().filename();
        if (file.find(".damaged-") != std::string::npos) names.push_back(item.path());
    }
    return names;
}

// The bytes written over the file: all of it, or all after the header.
std::string DmgDamage(const std::string& path, DmgKind kind, uint32_t seed) {
    std::string bytes = testsupport::ReadFile(path);
    const size_t keep = kind == DmgKind::kHeaderOverBrokenBody ? 100 : 0;
    if (bytes.size() <= keep) return std::string();
    const std::string noise = RandomBytes(bytes.size() - keep, seed);
    bytes.replace(keep, std::string::npos, noise);
    return testsupport::WriteFile(path, bytes, 0600) ? bytes : std::string();
}

std::map<std::string, ino_t> DmgInodes(const std::string& root) {
    std::map<std::string, ino_t> inodes;
    for (const auto& [path, item] : ReadTree(root, false)) inodes[path] = testsupport::Lstat(root + "/" + path).st_ino;
    return inodes;
}

// Archived bytes that the live tree does not hold any more: a version lost.
std::vector<std::string> DmgArchivedOnly(const std::string& folder) {
    std::set<std::string> live;
    for (const auto& [path, item] : ReadTree(folder, true)) live.insert(item.content);
    std::vector<std::string> lost;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", true))
        if (!item.directory && !live.count(item.content)) lost.push_back(path);
    return lost;
}

TEST_F(TwoAgentsTest, ADamagedFolderDatabaseIsKeptAsideAndTheFolderSyncsAgain) {
    ASSERT_TRUE(PutFile(InA("notes.txt"), "kept on both sides"));
    ASSERT_TRUE(PutFile(InA("set/small.bin"), RandomBytes(5000, 1)));
    ASSERT_TRUE(PutFile(InA("set/pieces.bin"), RandomBytes(300000, 2)));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    struct Case {
        bool filesDb;
        DmgKind kind;
    };
    const Case cases[] = {{false, DmgKind::kRandomBytes}, {true, DmgKind::kHeaderOverBrokenBody}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(b_->Stop(SIGTERM));
        const Tree before = ReadTree(folderA_, true);
        const std::map<std::string, ino_t> inodesB = DmgInodes(folderB_);
        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
        ASSERT_EQ(dbs.size(), 1u);
        const std::string target = c.filesDb ? dbs[0].files : dbs[0].main;
        const std::string damaged = DmgDamage(target, c.kind, 70 + round);
        ASSERT_FALSE(damaged.empty()) << target;
        for (const std::string& old : DmgSetAside(b_->Storage())) std::filesystem::remove(old);

        ASSERT_TRUE(b_->Start());
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(b_->LogSinceStart(), " is damaged (").empty(); }))
            << LogTails();
        // Changes on either side cross again.
        const std::string fromA = "after-" + std::to_string(round) + "-from-a.txt";
        const std::string fromB = "after-" + std::to_string(round) + "-from-b.txt";
        ASSERT_TRUE(PutFile(InA(fromA), "new on A after the damage " + std::to_string(round)));
        ASSERT_TRUE(PutFile(InB(fromB), "new on B after the damage " + std::to_string(round)));
        ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

        // Nothing that was there changed on either side and no version was
        // lost; B kept its own copies (same inodes: not downloaded again).
        // B's rescan makes new versions of the same bytes: A may take them
        // and archive its equal copies.
        const Tree afterA = ReadTree(folderA_, true);
        const Tree afterB = ReadTree(folderB_, true);
        for (const auto& [path, item] : before) {
            ASSERT_TRUE(afterA.count(path)) << path;
            ASSERT_TRUE(afterB.count(path)) << path;
            EXPECT_EQ(afterA.at(path), item) << path;
            EXPECT_EQ(afterB.at(path), item) << path;
        }
        EXPECT_EQ(afterA.size(), before.size() + 2);
        EXPECT_EQ(DmgArchivedOnly(folderA_), std::vector<std::string>());
        EXPECT_EQ(DmgArchivedOnly(folderB_), std::vector<std::string>());
        for (const auto& [path, inode] : inodesB) EXPECT_EQ(testsupport::Lstat(InB(path)).st_ino, inode) << path;

        // The damaged files are kept, the damaged one as it was; the log says so once.
        const std::vector<std::string> aside = DmgSetAside(b_->Storage());
        const std::string log = b_->LogSinceStart();
        const std::vector<std::string> said = LinesWith(log, " is damaged (");
        EXPECT_EQ(said.size(), 1u) << log;
        bool keptDamaged = false;
        for (const std::string& path : aside) {
            EXPECT_NE(said.empty() ? std::string::npos : said[0].find(path), std::string::npos) << path;
            if (path.rfind(target + ".damaged-", 0) == 0) keptDamaged = testsupport::ReadFile(path) == damaged;
        }
        EXPECT_TRUE(keptDamaged) << ::testing::PrintToString(aside);
        EXPECT_GE(aside.size(), 2u) << ::testing::PrintToString(aside);
        EXPECT_TRUE(LinesWith(log, "blocked by an error on FC").empty()) << log;
        ++round;
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
