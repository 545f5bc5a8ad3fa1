// A damaged database on one side: B's folder database or its file index
// ("storage.db") is broken while B is stopped, or left half-made as by a
// start killed while making it; at its first start B keeps the file aside,
// starts a new one and is in step with A again, and no file changes on
// either side.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/AgentRing.h"
#include "e2e/TwoAgents.h"
#include "fs/storage/SqliteDb.h"

namespace e2e {
namespace {

enum class DmgKind {
    kRandomBytes,
    kHeaderOverBrokenBody,
    // Cut after its first page.
    kTruncated,
    // Random bytes over the pages of the tables the start does not read,
    // the first page kept.
    kUnreadPages,
    // Half-made: no bytes, as a start killed right after creating it
    // leaves it; or a database without its tables.
    kEmptied,
    kNoTables,
};
enum class DmgFile { kMain, kFiles, kIndex };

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

size_t DmgPageSize(const std::string& bytes) {
    return bytes.size() < 100 ? 0 : (size_t(uint8_t(bytes[16])) << 8) | uint8_t(bytes[17]);
}

// The numbers of the first pages of the folder's tables that a start leaves
// unread (the metadata and file-id tables), found with the project's own
// SQLite layer while the agent is stopped.
std::vector<size_t> DmgUnreadRootPages(const std::string& path) {
    SqliteDb db(path);
    std::vector<size_t> pages;
    if (!db.Open()) return pages;
    SqliteStatement query(db, "SELECT rootpage FROM sqlite_master WHERE name IN ('meta', 'partial_meta', 'file_id')");
    for (SqliteRow row = query.Step(); row; row = query.Step()) {
        int64_t page = 0;
        row.ReadInt64(page);
        if (page > 1) pages.push_back(size_t(page));
    }
    return pages;
}

// Damages the file (its companions left as they are); the bytes it holds
// after, or "<failed>".
std::string DmgDamage(const std::string& path, DmgKind kind, uint32_t seed) {
    const std::string failed = "<failed>";
    if (kind == DmgKind::kNoTables) {
        // A database's first page and nothing in it.
        if (!std::filesystem::remove(path)) return failed;
        SqliteDb db(path);
        if (!db.Open() || !db.Exec("PRAGMA journal_mode = WAL")) return failed;
        db.Close();
        const std::string bytes = testsupport::ReadFile(path);
        return bytes.empty() ? failed : bytes;
    }
    std::string bytes = testsupport::ReadFile(path);
    const size_t page = DmgPageSize(bytes);
    if (page == 0 || bytes.size() <= page) return failed;
    switch (kind) {
        case DmgKind::kRandomBytes:
            bytes = RandomBytes(bytes.size(), seed);
            break;
        case DmgKind::kHeaderOverBrokenBody:
            bytes.replace(100, std::string::npos, RandomBytes(bytes.size() - 100, seed));
            break;
        case DmgKind::kTruncated:
            bytes.resize(page);
            break;
        case DmgKind::kUnreadPages: {
            const std::vector<size_t> roots = DmgUnreadRootPages(path);
            if (roots.size() != 3) return failed;
            for (const size_t root : roots) {
                if (root * page > bytes.size()) return failed;
                bytes.replace((root - 1) * page, page, RandomBytes(page, seed + uint32_t(root)));
            }
            break;
        }
        case DmgKind::kEmptied:
            bytes.clear();
            break;
        case DmgKind::kNoTables:
            break;
    }
    return testsupport::WriteFile(path, bytes, 0600) ? bytes : failed;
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

TEST_F(TwoAgentsTest, ADamagedOrHalfMadeDatabaseIsKeptAsideAtTheFirstStartAndTheFolderSyncsAgain) {
    ASSERT_TRUE(PutFile(InA("notes.txt"), "kept on both sides"));
    ASSERT_TRUE(PutFile(InA("set/small.bin"), RandomBytes(5000, 1)));
    ASSERT_TRUE(PutFile(InA("set/pieces.bin"), RandomBytes(300000, 2)));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    struct Case {
        DmgFile file;
        DmgKind kind;
    };
    const Case cases[] = {
        {DmgFile::kMain, DmgKind::kRandomBytes},     {DmgFile::kFiles, DmgKind::kHeaderOverBrokenBody},
        {DmgFile::kMain, DmgKind::kUnreadPages},     {DmgFile::kFiles, DmgKind::kEmptied},
        {DmgFile::kFiles, DmgKind::kNoTables},       {DmgFile::kIndex, DmgKind::kRandomBytes},
        {DmgFile::kIndex, DmgKind::kTruncated},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(b_->Stop(SIGTERM));
        const Tree before = ReadTree(folderA_, true);
        const std::map<std::string, ino_t> inodesB = DmgInodes(folderB_);
        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
        ASSERT_EQ(dbs.size(), 1u);
        const std::string target = c.file == DmgFile::kIndex ? b_->Storage() + "/storage.db"
                                   : c.file == DmgFile::kFiles ? dbs[0].files
                                                               : dbs[0].main;
        const std::string damaged = DmgDamage(target, c.kind, 70 + round);
        ASSERT_NE(damaged, "<failed>") << target;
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
        // A folder database goes aside as a pair.
        EXPECT_GE(aside.size(), c.file == DmgFile::kIndex ? 1u : 2u) << ::testing::PrintToString(aside);
        EXPECT_TRUE(LinesWith(log, "blocked by an error on FC").empty()) << log;
        EXPECT_TRUE(LinesWith(log, "decline merge request due to an error on FC").empty()) << log;
        ++round;
    }
    StopBoth(SIGTERM);
}

// Whether the log shows an entry made for the file at path without its hash.
bool DmgIndexedWithoutHash(const std::string& log, const std::string& path) {
    for (const std::string& line : LinesWith(log, "new entry: \"" + path + "\" state: "))
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "hash:") == 0) return true;
    return false;
}

// Started over a new database, B's folder owes the first scan a new folder
// does: the files it holds are hashed, never indexed without their hashes,
// so B knows them as A's versions and keeps them in place, whichever of its
// scan and A's tree reaches a file first.
TEST_F(TwoAgentsTest, AFolderStartedOnANewDatabaseHashesTheFilesItHoldsBeforeItTakesItsPeersTree) {
    std::string text;
    for (int i = 0; text.size() < 70000; ++i) text += "line " + std::to_string(i) + " of a file both sides hold\n";
    const std::map<std::string, std::string> files = {
        {"held.txt", text}, {"set/pieces.bin", RandomBytes(300000, 5)}, {"set/small.bin", RandomBytes(900, 6)}};
    for (const auto& [name, bytes] : files) ASSERT_TRUE(PutFile(InA(name), bytes));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGTERM));
    const std::map<std::string, ino_t> inodesB = DmgInodes(folderB_);
    const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
    ASSERT_EQ(dbs.size(), 1u);
    ASSERT_NE(DmgDamage(dbs[0].main, DmgKind::kRandomBytes, 91), "<failed>");

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b_->LogSinceStart(), " is damaged (").empty(); })) << LogTails();
    // Files made on each side after the start cross: B's scan and the
    // merges both ways are over.
    ASSERT_TRUE(PutFile(InA("after-a.txt"), "made on A after B started"));
    ASSERT_TRUE(PutFile(InB("after-b.txt"), "made on B after it started"));
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    const std::string log = b_->LogSinceStart();
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(DmgIndexedWithoutHash(log, InB(name)));
        EXPECT_EQ(testsupport::Lstat(InB(name)).st_ino, inodesB.at(name)) << "taken again";
        EXPECT_TRUE(testsupport::ReadFile(InA(name)) == bytes);
        EXPECT_TRUE(testsupport::ReadFile(InB(name)) == bytes);
    }
    EXPECT_TRUE(ArchivedContents(folderB_).empty());
    EXPECT_TRUE(PartialFiles(folderB_).empty());
    StopBoth(SIGTERM);
}

// No times are written to a link B places: it keeps the second it was
// placed in, later than A's version. Started over a new database, B finds
// the link as a new folder finds its files; the copy is A's version still,
// not a newer one of B's that A would take back over its own (over its
// user's removal that A has not recorded yet).
TEST_F(TwoAgentsTest, ALinkFoundAgainOnANewDatabaseStaysThePeersVersion) {
    ASSERT_TRUE(PutFile(InA("target.txt"), "what the link points at"));
    ASSERT_EQ(::symlink("target.txt", InA("link").c_str()), 0);
    const time_t hourAgo = ::time(nullptr) - 3600;
    const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, InA("link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    ASSERT_TRUE(std::filesystem::is_symlink(InB("link")));
    ASSERT_TRUE(b_->Stop(SIGTERM));
    const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
    ASSERT_EQ(dbs.size(), 1u);
    ASSERT_NE(DmgDamage(dbs[0].main, DmgKind::kRandomBytes, 92), "<failed>");

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b_->LogSinceStart(), " is damaged (").empty(); })) << LogTails();
    // A file made on B after its start crosses: B's scan and the merges are over.
    ASSERT_TRUE(PutFile(InB("after-b.txt"), "made on B after it started"));
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(LinesWith(b_->LogSinceStart(), "\"link\" is newer than remote"), std::vector<std::string>());
    EXPECT_EQ(std::filesystem::read_symlink(InA("link")).string(), "target.txt");
    EXPECT_EQ(std::filesystem::read_symlink(InB("link")).string(), "target.txt");
    StopBoth(SIGTERM);
}

// Sets the file's access and modification times to seconds since the epoch.
bool DmgSetTimes(const std::string& path, int64_t seconds) {
    const struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    return ::utimes(path.c_str(), times) == 0;
}

// B's database is damaged while B is stopped and, meanwhile, A edits one
// file and the user edits another on B. Started over a new database, B
// tells its copies of A's versions by their bytes and its files' versions
// by their times: the newest version of every file is live on both sides,
// and a file B already holds is not taken again.
TEST_F(TwoAgentsTest, AfterADamagedDatabaseTheNewestVersionOfEachFileIsKeptOnBothSides) {
    // Text, so that a failure prints what was found.
    std::string same;
    for (int i = 0; same.size() < 70000; ++i) same += "line " + std::to_string(i) + " of the file both sides hold\n";
    const std::string oldOnA = "the version B keeps while it is stopped";
    const std::string newOnA = "A's edit while B is stopped, newer than what B holds";
    const std::string oldOnB = "the version the user edits on B";
    const std::string newOnB = "the user's edit on B while B is stopped";
    const std::string onlyOnB = "a file made on B while B is stopped";
    // Versions an hour old, so that both edits are clearly newer.
    const int64_t hourAgo = int64_t(::time(nullptr)) - 3600;
    for (const auto& [name, bytes] : std::map<std::string, std::string>{
             {"same.bin", same}, {"edited-on-a.txt", oldOnA}, {"edited-on-b.txt", oldOnB}}) {
        ASSERT_TRUE(PutFile(InA(name), bytes));
        ASSERT_TRUE(DmgSetTimes(InA(name), hourAgo));
    }
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGTERM));
    const ino_t sameInode = testsupport::Lstat(InB("same.bin")).st_ino;

    // A's edit is indexed before B starts again, in an earlier second than
    // B's scan.
    ASSERT_TRUE(PutFile(InA("edited-on-a.txt"), newOnA));
    const std::string indexed = "new entry: \"" + InA("edited-on-a.txt") + "\" state: size:" +
                                std::to_string(newOnA.size()) + " ";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), indexed).empty(); })) << LogTails();
    const time_t indexedAt = ::time(nullptr);
    ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > indexedAt; }));

    ASSERT_TRUE(PutFile(InB("edited-on-b.txt"), newOnB));
    ASSERT_TRUE(PutFile(InB("only-on-b.txt"), onlyOnB));
    const ino_t editedOnBInode = testsupport::Lstat(InB("edited-on-b.txt")).st_ino;
    const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
    ASSERT_EQ(dbs.size(), 1u);
    ASSERT_NE(DmgDamage(dbs[0].main, DmgKind::kRandomBytes, 90), "<failed>");
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b_->LogSinceStart(), " is damaged (").empty(); })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

    const std::map<std::string, std::string> expected = {{"same.bin", same},
                                                         {"edited-on-a.txt", newOnA},
                                                         {"edited-on-b.txt", newOnB},
                                                         {"only-on-b.txt", onlyOnB}};
    for (const std::string& folder : {folderA_, folderB_}) {
        const Tree tree = ReadTree(folder, true);
        ASSERT_EQ(tree.size(), expected.size()) << folder;
        for (const auto& [name, bytes] : expected) {
            ASSERT_TRUE(tree.count(name)) << folder << " " << name;
            EXPECT_EQ(tree.at(name).content, bytes) << folder << " " << name;
        }
    }
    // B kept the files it held in place; what was replaced on either side
    // is an older version, kept in the archive.
    EXPECT_EQ(testsupport::Lstat(InB("same.bin")).st_ino, sameInode);
    EXPECT_EQ(testsupport::Lstat(InB("edited-on-b.txt")).st_ino, editedOnBInode);
    EXPECT_EQ(ArchivedContents(folderA_), (std::set<std::string>{oldOnB}));
    EXPECT_EQ(ArchivedContents(folderB_), (std::set<std::string>{oldOnA}));
    StopBoth(SIGTERM);
}


// B's main database is emptied, cut short or overwritten while B is
// stopped, its files database left whole, and meanwhile A's user edits one
// file and deletes another. Rows of the files database that B cannot read
// any more leave B's first scan meeting those files as a new folder meets
// them: by their own times they are older than A's edit and A's deletion,
// so A's versions win on both sides and nothing deleted comes back.
TEST_F(TwoAgentsTest, RowsLostWithTheMainDatabaseDoNotTurnOldCopiesIntoNewVersions) {
    const int64_t hourAgo = int64_t(::time(nullptr)) - 3600;
    ConfigureBoth();
    StartBoth();
    const DmgKind kinds[] = {DmgKind::kEmptied, DmgKind::kTruncated, DmgKind::kHeaderOverBrokenBody};
    int round = 0;
    for (const DmgKind kind : kinds) {
        SCOPED_TRACE(round);
        const std::string tag = std::to_string(round);
        const std::string edited = "edited-" + tag + ".txt";
        const std::string deleted = "deleted-" + tag + ".txt";
        const std::string kept = "kept-" + tag + ".bin";
        const std::string oldText = "the version B holds while it is stopped, round " + tag;
        const std::string newText = "A's edit while B is stopped, round " + tag;
        const std::string goneText = "deleted on A while B is stopped, round " + tag;
        const std::string keptBytes = RandomBytes(200000, 40 + uint32_t(round));
        for (const auto& [name, bytes] : std::map<std::string, std::string>{
                 {edited, oldText}, {deleted, goneText}, {kept, keptBytes}}) {
            ASSERT_TRUE(PutFile(InA(name), bytes));
            ASSERT_TRUE(DmgSetTimes(InA(name), hourAgo));
        }
        ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGTERM));
        const std::set<std::string> archivedA = ArchivedContents(folderA_);
        const std::set<std::string> archivedB = ArchivedContents(folderB_);

        ASSERT_TRUE(PutFile(InA(edited), newText));
        ASSERT_TRUE(std::filesystem::remove(InA(deleted)));
        const std::string indexed = "new entry: \"" + InA(edited) + "\" state: size:" + std::to_string(newText.size());
        const std::string removed = "processing entry removal \"" + InA(deleted) + "\"";
        ASSERT_TRUE(PollUntil([&] {
            const std::string log = a_->LogSinceStart();
            return !LinesWith(log, indexed).empty() && !LinesWith(log, removed).empty();
        })) << LogTails();
        // B's scan runs in a later second than A's changes.
        const time_t changedAt = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > changedAt; }));

        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
        ASSERT_EQ(dbs.size(), 1u);
        ASSERT_NE(DmgDamage(dbs[0].main, kind, 60 + uint32_t(round)), "<failed>");
        ASSERT_TRUE(b_->Start());
        // Trees are equal once a file made on B after its start reached A.
        const std::string marker = "after-" + tag + ".txt";
        ASSERT_TRUE(PutFile(InB(marker), "made on B after it started, round " + tag));
        ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();

        for (const std::string& folder : {folderA_, folderB_}) {
            SCOPED_TRACE(folder);
            const Tree tree = ReadTree(folder, true);
            ASSERT_TRUE(tree.count(edited));
            EXPECT_EQ(tree.at(edited).content, newText);
            EXPECT_FALSE(tree.count(deleted)) << "brought back";
            ASSERT_TRUE(tree.count(kept));
            EXPECT_TRUE(tree.at(kept).content == keptBytes);
        }
        // A's user left no version to keep; B keeps what it replaced and removed.
        EXPECT_EQ(ArchivedContents(folderA_), archivedA);
        std::set<std::string> expectedB = archivedB;
        expectedB.insert(oldText);
        expectedB.insert(goneText);
        EXPECT_EQ(ArchivedContents(folderB_), expectedB);
        ++round;
    }
    StopBoth(SIGTERM);
}



// A version named by its first line: a failure prints the names only.
std::string DmgVersion(const std::string& name) { return name + "\nline 0 of " + name + "\n"; }
std::string DmgVersionName(const std::string& bytes) { return bytes.substr(0, bytes.find('\n')); }
std::set<std::string> DmgArchivedNames(const std::string& folder) {
    std::set<std::string> names;
    for (const std::string& bytes : ArchivedContents(folder)) names.insert(DmgVersionName(bytes));
    return names;
}

// A's user writes bytes at path; true once A's log shows the file indexed.
bool DmgWrittenAndIndexed(const Agent& agent, const std::string& path, const std::string& bytes) {
    if (!testsupport::WriteFile(path, bytes)) return false;
    const std::string indexed = "new entry: \"" + path + "\" state: size:" + std::to_string(bytes.size()) + " ";
    return PollUntil([&] { return !LinesWith(agent.LogSinceStart(), indexed).empty(); });
}

// A's user left nothing to keep; B keeps the version it replaced.
void DmgExpectArchives(const std::string& folderA, const std::string& folderB, const std::set<std::string>& archivedA,
                       std::set<std::string> archivedB, const std::string& replacedOnB) {
    EXPECT_EQ(DmgArchivedNames(folderA), archivedA);
    archivedB.insert(replacedOnB);
    EXPECT_EQ(DmgArchivedNames(folderB), archivedB);
}

// B is killed right after it placed A's change, and the record of what it
// placed is emptied, cut or overwritten before it starts again, as a crash
// of the machine may leave it: its row of the file may name A's version
// with the disk state of the version before. Meanwhile A's user writes the
// file again. B holds A's version on disk, not a change of its own: A's
// later write wins on both sides and is in nobody's archive.
TEST_F(TwoAgentsTest, APlacedVersionWhoseRecordWasLostStaysThePeersVersion) {
    enum class Harm { kEmptied, kTruncated, kOverwritten };
    const Harm harms[] = {Harm::kEmptied, Harm::kTruncated, Harm::kOverwritten};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "placed-" + std::to_string(i) + ".txt";
        ASSERT_TRUE(PutFile(InA(name), DmgVersion("first version of " + name)));
    }
    ConfigureBoth(false, "\"state_notify_interval\": 2,\n  ", "\"state_notify_interval\": 2,\n  ");
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true)) << LogTails();
    int round = 0;
    for (const Harm harm : harms) {
        SCOPED_TRACE(round);
        const std::string name = "placed-" + std::to_string(round) + ".txt";
        const std::string second = "second version, from A, of " + name;
        ASSERT_TRUE(testsupport::WriteFile(InA(name), DmgVersion(second)));
        ASSERT_TRUE(PollSoon([&] { return DmgVersionName(testsupport::ReadFile(InB(name))) == second; }))
            << LogTails();
        ASSERT_TRUE(b_->Stop(SIGKILL));
        const std::set<std::string> archivedA = DmgArchivedNames(folderA_);
        const std::set<std::string> archivedB = DmgArchivedNames(folderB_);

        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
        ASSERT_EQ(dbs.size(), 1u);
        const std::string journal = dbs[0].files + "-applied";
        std::string bytes = testsupport::ReadFile(journal);
        switch (harm) {
            case Harm::kEmptied:
                bytes.clear();
                break;
            case Harm::kTruncated:
                bytes.resize(bytes.size() / 2);
                break;
            case Harm::kOverwritten:
                bytes = RandomBytes(bytes.size() + 64, 80 + uint32_t(round));
                break;
        }
        ASSERT_TRUE(testsupport::WriteFile(journal, bytes, 0600));

        // A's next write is later than anything B saw before it was killed.
        const time_t now = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 1; }));
        const std::string latest = "latest version, written on A while B was down, of " + name;
        ASSERT_TRUE(DmgWrittenAndIndexed(*a_, InA(name), DmgVersion(latest))) << LogTails();
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > now + 3; }));

        ASSERT_TRUE(b_->Start());
        const std::string marker = "after-" + std::to_string(round) + ".txt";
        ASSERT_TRUE(PutFile(InB(marker), "made on B after it started, round " + std::to_string(round)));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        EXPECT_EQ(DmgVersionName(testsupport::ReadFile(InA(name))), latest);
        EXPECT_EQ(DmgVersionName(testsupport::ReadFile(InB(name))), latest);
        DmgExpectArchives(folderA_, folderB_, archivedA, archivedB, second);
        ++round;
    }
    StopBoth(SIGTERM);
}

// An emptied log reads as sound.
enum class WalHarm { kFirstFrameOverwritten, kCutInsideSecondFrame, kEmptied };

// Damages a write-ahead log so that SQLite replays nothing of it past its
// first frame: every transaction committed after that is lost.
bool DmgHarmWal(const std::string& wal, WalHarm harm, uint32_t seed) {
    std::string bytes = testsupport::ReadFile(wal);
    constexpr size_t kHeader = 32;
    constexpr size_t kFrameHeader = 24;
    const size_t frame = kFrameHeader + 4096;
    if (bytes.size() < kHeader + 2 * frame) return false;
    switch (harm) {
        case WalHarm::kEmptied:
            bytes.clear();
            break;
        case WalHarm::kFirstFrameOverwritten:
            bytes.replace(kHeader + kFrameHeader, 512, RandomBytes(512, seed));
            break;
        case WalHarm::kCutInsideSecondFrame:
            bytes.resize(kHeader + frame + 700);
            break;
    }
    return testsupport::WriteFile(wal, bytes, 0600);
}

// B is killed with rows committed only in its files database's log: a
// version of A's it placed over one of its own, and a file its user
// deleted. The log is damaged before B starts again, and meanwhile A's
// user writes the file once more. Whatever rows the log loses, B neither
// sends its copy of A's older version as its own newer one nor brings the
// deleted file back: A's last write is live on both sides and in nobody's
// archive.
TEST_F(TwoAgentsTest, RowsCommittedOnlyInADamagedLogDoNotTurnOldCopiesIntoNewVersions) {
    const WalHarm harms[] = {WalHarm::kFirstFrameOverwritten, WalHarm::kCutInsideSecondFrame};
    ConfigureBoth(false, "\"state_notify_interval\": 2,\n  ", "\"state_notify_interval\": 2,\n  ");
    StartBoth();
    int round = 0;
    for (const WalHarm harm : harms) {
        SCOPED_TRACE(round);
        const std::string tag = std::to_string(round);
        const std::string name = "edited-" + tag + ".txt";
        const std::string gone = "deleted-on-b-" + tag + ".txt";
        ASSERT_TRUE(PutFile(InA(gone), DmgVersion("the file B's user deletes, round " + tag)));
        // B's own version, then A's next one written with an older
        // modification time (a copy that kept its time): B's row of it is
        // newer than the bytes A's version left on B's disk.
        const std::string own = "B's own version, round " + tag;
        ASSERT_TRUE(PutFile(InB(name), DmgVersion(own)));
        ASSERT_TRUE(PollSoon([&] {
            return DmgVersionName(testsupport::ReadFile(InA(name))) == own && std::filesystem::exists(InB(gone));
        })) << LogTails();
        // B's log starts anew at this start: all that follows is in it only.
        ASSERT_TRUE(b_->Stop(SIGTERM));
        ASSERT_TRUE(b_->Start());
        const int64_t hourAgo = int64_t(::time(nullptr)) - 3600;
        const std::string second = "A's version with an old time, round " + tag;
        ASSERT_TRUE(testsupport::WriteFile(InA(name), DmgVersion(second)));
        ASSERT_TRUE(DmgSetTimes(InA(name), hourAgo));
        ASSERT_TRUE(std::filesystem::remove(InB(gone)));
        ASSERT_TRUE(PollSoon([&] {
            return DmgVersionName(testsupport::ReadFile(InB(name))) == second && !std::filesystem::exists(InA(gone));
        })) << LogTails();
        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b_->Storage());
        ASSERT_EQ(dbs.size(), 1u);
        // Both changes are saved: nothing left to put back from the journal.
        const std::string journal = dbs[0].files + "-applied";
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(journal).empty(); })) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGKILL));
        const std::set<std::string> archivedA = DmgArchivedNames(folderA_);
        const std::set<std::string> archivedB = DmgArchivedNames(folderB_);
        ASSERT_TRUE(DmgHarmWal(dbs[0].files + "-wal", harm, 95 + uint32_t(round)));

        // A's next write is indexed before B starts again, in an earlier second.
        const std::string latest = "A's latest version, written while B was down, round " + tag;
        ASSERT_TRUE(DmgWrittenAndIndexed(*a_, InA(name), DmgVersion(latest))) << LogTails();
        const time_t indexedAt = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > indexedAt + 1; }));

        ASSERT_TRUE(b_->Start());
        ASSERT_TRUE(PutFile(InB("after-" + tag + ".txt"), "made on B after it started, round " + tag));
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        EXPECT_EQ(LinesWith(b_->LogSinceStart(), " is damaged (").size(), 1u) << LogTails();
        for (const std::string& folder : {folderA_, folderB_}) {
            SCOPED_TRACE(folder);
            EXPECT_EQ(DmgVersionName(testsupport::ReadFile(folder + "/" + name)), latest);
            EXPECT_FALSE(std::filesystem::exists(folder + "/" + gone)) << "brought back";
        }
        DmgExpectArchives(folderA_, folderB_, archivedA, archivedB, second);
        ++round;
    }
    StopBoth(SIGTERM);
}

// Two agents on loopback, B with the folder's read-only secret; configured,
// not started.
class DamagedDbReadOnlyTest : public ::testing::Test {
protected:
    static constexpr int kA = 0;
    static constexpr int kB = 1;
    void SetUp() override { ASSERT_TRUE(ring.Configure({kB})); }
    ::testing::AssertionResult StartAll() {
        for (const std::unique_ptr<Agent>& agent : ring.agents)
            if (!agent->Start()) return ::testing::AssertionFailure() << "an agent did not start";
        return ::testing::AssertionSuccess();
    }
    std::string tails() {
        return Tail(ring.agents[kA]->LogSinceStart(), 40) + "\n----\n" + Tail(ring.agents[kB]->LogSinceStart(), 80);
    }
    void StopAll() {
        for (const std::unique_ptr<Agent>& agent : ring.agents) EXPECT_TRUE(agent->Stop(SIGTERM));
    }
    // B's line for a file at path it takes for its user's change.
    std::string TakenForItsUsers(const std::string& path) {
        return "(R/O): Local file \"" + ring.In(kB, path) + "\" updated, will invalidate";
    }
    // A's file in dir/ reaches B: B's database records the folder.
    void RecordTheFolderOnB() {
        const std::string recorded = DmgVersion("A's file that records the folder on B");
        ASSERT_TRUE(PutFile(ring.In(kA, "dir/recorded.txt"), recorded));
        ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, "dir/recorded.txt")) == recorded; }))
            << tails();
    }

    // B is killed once its applied rows are in its files database's log,
    // and that log is emptied: the rows written since B's start are gone.
    void KillBAndEmptyItsLog() {
        Agent& b = *ring.agents[kB];
        const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b.Storage());
        ASSERT_EQ(dbs.size(), 1u);
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(dbs[0].files + "-applied").empty(); })) << tails();
        ASSERT_TRUE(b.Stop(SIGKILL));
        ASSERT_TRUE(DmgHarmWal(dbs[0].files + "-wal", WalHarm::kEmptied, 0));
    }

    AgentRing ring{2, "ro"};
};

// B has the folder's read-only secret. Its database is cut short while it
// is stopped; meanwhile A's user writes two files again, one at the top of
// the folder and one in a folder, and B's user edits a third. B's first
// scan meets all of them, and a fourth file it holds A's version of, as
// files it holds no record of: its copies of A's versions are no change of
// B's user, A's later writes replace them (the old bytes to B's archive);
// the file B's user wrote after A's version stays B's user's change.
TEST_F(DamagedDbReadOnlyTest, AnOlderCopyFoundAfterLostRecordsTakesThePeersNewerVersion) {
    const int64_t hourAgo = int64_t(::time(nullptr)) - 3600;
    // Path, the version B holds, A's write while B is stopped.
    struct Copied {
        std::string path;
        std::string before;
        std::string later;
    };
    std::vector<Copied> copies;
    for (const std::string path : {"copied-at-top.txt", "dir/copied.txt"})
        copies.push_back({path, DmgVersion("A's version of " + path + " B holds while it is stopped"),
                          DmgVersion("A's write of " + path + " while B is stopped")});
    const std::string edited = "dir/edited.txt";
    const std::string ownOnA = DmgVersion("A's version of the file B's user edits");
    const std::string ownOnB = DmgVersion("B's user's edit while B is stopped");
    const std::string same = "dir/same.txt";
    const std::string sameBytes = DmgVersion("A's version of a file nobody writes while B is stopped");
    FolderContent first{{"dir", "/"}, {edited, ownOnA}, {same, sameBytes}};
    for (const Copied& c : copies) first[c.path] = c.before;
    for (const auto& [name, bytes] : first) {
        if (bytes == "/") continue;
        ASSERT_TRUE(PutFile(ring.In(kA, name), bytes));
        ASSERT_TRUE(DmgSetTimes(ring.In(kA, name), hourAgo));
    }
    ASSERT_TRUE(StartAll());
    ASSERT_TRUE(ring.AllHold(first));
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    ASSERT_TRUE(b.Stop(SIGTERM));

    for (const Copied& c : copies) ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, c.path), c.later)) << tails();
    ASSERT_TRUE(PutFile(ring.In(kB, edited), ownOnB));
    const std::vector<DmgDbFiles> dbs = DmgFindDatabases(b.Storage());
    ASSERT_EQ(dbs.size(), 1u);
    ASSERT_NE(DmgDamage(dbs[0].main, DmgKind::kTruncated, 70), "<failed>");
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), " is damaged (").empty(); })) << tails();

    EXPECT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), TakenForItsUsers(edited)).empty(); })) << tails();
    EXPECT_EQ(testsupport::ReadFile(ring.In(kB, edited)), ownOnB);
    EXPECT_EQ(testsupport::ReadFile(ring.In(kA, edited)), ownOnA) << "a read-only side sends nothing";
    for (const Copied& c : copies) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, c.path)) == c.later; }))
            << DmgVersionName(testsupport::ReadFile(ring.In(kB, c.path))) << "\n" << tails();
        EXPECT_EQ(testsupport::ReadFile(ring.In(kA, c.path)), c.later);
        EXPECT_TRUE(DmgArchivedNames(ring.folders[kB]).contains(DmgVersionName(c.before)));
        EXPECT_EQ(LinesWith(b.LogSinceStart(), TakenForItsUsers(c.path)), std::vector<std::string>());
    }
    // The copy of A's current version is that version here: A's next write
    // replaces it too.
    const std::string sameLater = DmgVersion("A's write of the file B held A's version of");
    ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, same), sameLater)) << tails();
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, same)) == sameLater; }))
        << DmgVersionName(testsupport::ReadFile(ring.In(kB, same))) << "\n" << tails();
    EXPECT_EQ(LinesWith(b.LogSinceStart(), TakenForItsUsers(same)), std::vector<std::string>());
    StopAll();
}

// B has the folder's read-only secret. It places A's second version of a
// file and is killed; the rows of that download go with its files
// database's log, emptied before it starts again. Its row then names A's
// first version, and its scan finds A's second one on disk, as if B's user
// had written it. A sends that very version: B holds no change of its own,
// and A's next write replaces it on B.
TEST_F(DamagedDbReadOnlyTest, AVersionWhoseRowsWentWithTheLogTakesThePeersNextVersion) {
    ASSERT_TRUE(StartAll());
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    const std::string name = "placed.txt";
    const std::string first = DmgVersion("A's first version");
    ASSERT_TRUE(PutFile(ring.In(kA, name), first));
    ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, name)) == first; })) << tails();
    // B's log starts anew at this start: the second version's rows are in it only.
    ASSERT_TRUE(b.Stop(SIGTERM));
    ASSERT_TRUE(b.Start());
    const std::string second = DmgVersion("A's second version, longer than the first");
    ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), second)) << tails();
    ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, name)) == second; })) << tails();
    KillBAndEmptyItsLog();
    if (HasFatalFailure()) return;

    // The rows are gone: B's scan, before A is back, takes the second version
    // for its user's change.
    ASSERT_TRUE(a.Stop(SIGTERM));
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), TakenForItsUsers(name)).empty(); })) << tails();
    ASSERT_TRUE(a.Start());
    const std::string held = "entry \"" + ring.In(kB, name) + "\" has minimal required state";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), held).empty(); })) << tails();
    const std::string third = DmgVersion("A's third version, longer than the second one");
    ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), third)) << tails();
    EXPECT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, name)) == third; }))
        << DmgVersionName(testsupport::ReadFile(ring.In(kB, name))) << "\n" << tails();
    EXPECT_EQ(testsupport::ReadFile(ring.In(kA, name)), third);
    StopAll();
}

// What B hears first of the file after it lost its rows.
enum class FirstHeard {
    kALaterVersion,           // A's user wrote again while B was down
    kTheHeldVersionUnserved,  // A names the version B holds; its user wrote again while A was down
    kTheHeldVersion,          // A names and sends the version B holds; its user writes again then
};

struct LostNewRowCase {
    const char* name;
    FirstHeard first;
};

const LostNewRowCase kLostNewRowCases[] = {
    {"ALaterVersion", FirstHeard::kALaterVersion},
    {"TheHeldVersionUnserved", FirstHeard::kTheHeldVersionUnserved},
    {"TheHeldVersion", FirstHeard::kTheHeldVersion},
};

void PrintTo(const LostNewRowCase& c, std::ostream* out) { *out << c.name; }

class DamagedDbReadOnlyNewFileTest : public DamagedDbReadOnlyTest,
                                     public ::testing::WithParamInterface<LostNewRowCase> {};

// B has the folder's read-only secret. It places A's version of a file new
// in a folder it recorded at an earlier start, a version A's user wrote an
// hour before, and is killed; the rows of that download go with its files
// database's log, emptied before it starts again. B's scan then finds the
// file where nothing records it, in a folder that holds its records, as if
// its user had made it while B was down, but its times are the version's:
// it is no change of B's user, and A's next version replaces it there.
TEST_P(DamagedDbReadOnlyNewFileTest, ANewFileWhoseRowsWentWithTheLogTakesThePeersNextVersion) {
    const LostNewRowCase& c = GetParam();
    ASSERT_TRUE(StartAll());
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    RecordTheFolderOnB();
    if (HasFatalFailure()) return;
    // B's log starts anew at this start: the new file's rows are in it only.
    ASSERT_TRUE(b.Stop(SIGTERM));
    ASSERT_TRUE(b.Start());
    const std::string name = "dir/placed.txt";
    const std::string first = DmgVersion("A's version written an hour before");
    const std::string outside = ring.root / "first.txt";
    ASSERT_TRUE(testsupport::WriteFile(outside, first));
    ASSERT_TRUE(DmgSetTimes(outside, int64_t(::time(nullptr)) - 3600));
    ASSERT_EQ(::rename(outside.c_str(), ring.In(kA, name).c_str()), 0);
    ASSERT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, name)) == first; })) << tails();
    KillBAndEmptyItsLog();
    if (HasFatalFailure()) return;

    const std::string next = DmgVersion("A's next version, written after B lost its rows");
    if (c.first == FirstHeard::kALaterVersion) {
        ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), next)) << tails();
    }
    // A is back once B's first scan is over.
    ASSERT_TRUE(a.Stop(SIGTERM));
    if (c.first == FirstHeard::kTheHeldVersionUnserved) {
        ASSERT_TRUE(PutFile(ring.In(kA, name), next));
    }
    ASSERT_TRUE(b.Start());
    const std::string unrecorded = "entry \"" + ring.In(kB, name) + "\" was not found in local/common tree";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), unrecorded).empty(); })) << tails();
    const std::string scanned = "finished periodic scan for \"" + ring.folders[kB] + "\"";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), scanned).empty(); })) << tails();
    ASSERT_TRUE(a.Start());
    if (c.first == FirstHeard::kTheHeldVersion) {
        const std::string heard = "got file from remote";
        const std::string path = "{\"path\":\"" + name + "\"";
        ASSERT_TRUE(PollUntil([&] {
            for (const std::string& line : LinesWith(b.LogSinceStart(), heard))
                if (line.find(path) != std::string::npos) return true;
            return false;
        })) << tails();
        ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), next)) << tails();
    }
    EXPECT_TRUE(PollSoon([&] { return testsupport::ReadFile(ring.In(kB, name)) == next; }))
        << DmgVersionName(testsupport::ReadFile(ring.In(kB, name))) << "\n" << tails();
    EXPECT_EQ(testsupport::ReadFile(ring.In(kA, name)), next);
    EXPECT_TRUE(DmgArchivedNames(ring.folders[kB]).contains(DmgVersionName(first)));
    EXPECT_EQ(LinesWith(b.LogSinceStart(), TakenForItsUsers(name)), std::vector<std::string>());
    StopAll();
}

// The other side of the rule above: B's user writes a file new in a folder
// B records while B is stopped, and A's user writes the same path later. Its
// times are its writing's: B keeps it as its user's change.
TEST_F(DamagedDbReadOnlyTest, AFileItsUserWroteWhileItWasDownStaysItsUsers) {
    ASSERT_TRUE(StartAll());
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    RecordTheFolderOnB();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(b.Stop(SIGTERM));
    const std::string name = "dir/own.txt";
    const std::string own = DmgVersion("B's user's file, written while B is stopped");
    ASSERT_TRUE(PutFile(ring.In(kB, name), own));
    ASSERT_TRUE(b.Start());
    const std::string unrecorded = "entry \"" + ring.In(kB, name) + "\" was not found in local/common tree";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), unrecorded).empty(); })) << tails();
    const std::string scanned = "finished periodic scan for \"" + ring.folders[kB] + "\"";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), scanned).empty(); })) << tails();
    const std::string theirs = DmgVersion("A's user's file at the same path, written later");
    ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), theirs)) << tails();
    EXPECT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), TakenForItsUsers(name)).empty(); })) << tails();
    EXPECT_EQ(testsupport::ReadFile(ring.In(kB, name)), own);
    EXPECT_EQ(testsupport::ReadFile(ring.In(kA, name)), theirs) << "a read-only side sends nothing";
    StopAll();
}

// Who took the folder away on B before A's user made it again.
struct RemovedFolderCase {
    const char* name;
    // B itself, applying A's removal, its rows then lost; else B's user.
    bool rowsLost;
};

const RemovedFolderCase kRemovedFolderCases[] = {
    {"ItsOwnRemovalWhoseRowsWentWithTheLog", true},
    {"ItsUsersRemoval", false},
};

void PrintTo(const RemovedFolderCase& c, std::ostream* out) { *out << c.name; }

class DamagedDbReadOnlyRemovedFolderTest : public DamagedDbReadOnlyTest,
                                           public ::testing::WithParamInterface<RemovedFolderCase> {};

// B has the folder's read-only secret and holds a folder with a file. Either
// A's user removes the folder, B moves it to its archive and is killed, and
// the rows of that removal go with its files database's log, emptied before
// it starts again (B's rows then hold the folder and its file as before, and
// its scan finds the folder gone, as if its user had removed it); or B's
// user removes it. A's user then writes a new file there. The file B held
// stays away, its user's change as far as B can tell; but A's new file,
// which B never held, is no removal of B's user's: B makes the folder again,
// takes the file and does not list it with its local changes.
TEST_P(DamagedDbReadOnlyRemovedFolderTest, APeersNewFileInTheFolderComes) {
    const RemovedFolderCase& c = GetParam();
    ASSERT_TRUE(StartAll());
    Agent& a = *ring.agents[kA];
    Agent& b = *ring.agents[kB];
    RecordTheFolderOnB();
    if (HasFatalFailure()) return;
    const std::string recorded = "dir/recorded.txt";
    if (c.rowsLost) {
        // B's log starts anew at this start: the removal's rows are in it only.
        ASSERT_TRUE(b.Stop(SIGTERM));
        ASSERT_TRUE(b.Start());
        std::filesystem::remove_all(ring.In(kA, "dir"));
        ASSERT_TRUE(PollSoon([&] { return !ring.Has(kB, "dir"); })) << tails();
        KillBAndEmptyItsLog();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(std::filesystem::create_directory(ring.In(kA, "dir")));
    } else {
        std::filesystem::remove_all(ring.In(kB, "dir"));
        const std::string taken = "(R/O): Set invalidate to 1 for entry \"" + ring.In(kB, recorded) + "\"";
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), taken).empty(); })) << tails();
    }

    const std::string name = "dir/new.txt";
    const std::string fresh = DmgVersion("A's new file in the folder B does not hold");
    ASSERT_TRUE(DmgWrittenAndIndexed(a, ring.In(kA, name), fresh)) << tails();
    if (c.rowsLost) {
        // A is back once B's first scan took the folder for removed by its user.
        ASSERT_TRUE(a.Stop(SIGTERM));
        ASSERT_TRUE(b.Start());
        const std::string scanned = "finished periodic scan for \"" + ring.folders[kB] + "\"";
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(b.LogSinceStart(), scanned).empty(); })) << tails();
        ASSERT_TRUE(a.Start());
    }
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(ring.In(kB, name)) == fresh; }))
        << DmgVersionName(testsupport::ReadFile(ring.In(kB, name))) << "\n" << tails();
    EXPECT_FALSE(ring.Has(kB, recorded));
    EXPECT_EQ(ring.Has(kA, recorded), !c.rowsLost) << "a read-only side sends nothing";
    const std::string listed = "(R/O): Set invalidate to 1 for entry \"" + ring.In(kB, name) + "\"";
    EXPECT_EQ(LinesWith(b.LogSinceStart(), listed), std::vector<std::string>());
    StopAll();
}

INSTANTIATE_TEST_SUITE_P(TwoAgents, DamagedDbReadOnlyRemovedFolderTest, ::testing::ValuesIn(kRemovedFolderCases),
                         [](const ::testing::TestParamInfo<RemovedFolderCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(TwoAgents, DamagedDbReadOnlyNewFileTest, ::testing::ValuesIn(kLostNewRowCases),
                         [](const ::testing::TestParamInfo<LostNewRowCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
