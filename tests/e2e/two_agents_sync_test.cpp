// Two agents as real processes keep a folder identical over TCP on
// loopback: the first whole synchronisation, changes on either side, changes
// made while both are stopped, restarts, a killed download and a folder of
// another secret.

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr uint64_t kPieceBytes = 32768;         // the smallest piece, used for files up to 32 MiB
constexpr uint64_t kDirectLimitBytes = 1048576;  // direct transfers without a tunnel limit
constexpr uint64_t kBigFileBytes = 32u << 20;

// Which way a file reached B, read from B's log: the peer-wire torrent logs
// that it loaded, the direct one logs its login or its removal.
std::string RouteOf(const std::string& log, const std::string& fullPath) {
    const std::string tag = "[" + fullPath + "]: ";
    for (const std::string& line : LinesWith(log, tag))
        if (line.find(tag + "torrent loaded,") != std::string::npos) return "peer wire";
    for (const std::string& line : LinesWith(log, tag))
        if (line.find(tag + "send login") != std::string::npos || line.find(tag + "removing direct torrent") != std::string::npos)
            return "direct";
    return "none";
}

// "SF[...] [1A2B]: Found ..." -> "1A2B".
std::string PeerTagOf(const std::string& line) {
    const size_t end = line.find("]: Found ");
    const size_t begin = line.rfind('[', end);
    return end == std::string::npos || begin == std::string::npos ? "" : line.substr(begin + 1, end - begin - 1);
}

// "... have=12/1024" -> 12.
uint64_t HavePiecesOf(const std::string& line) {
    const size_t at = line.find("have=");
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 5, nullptr, 10);
}

// "... piece 12 complete (downloaded) ..."
constexpr const char* kPieceDone = " complete (downloaded) ";

// A save of the folder's entries that began after from has ended. The save
// takes the entries when its task runs and stores them with the pieces
// queued by then, so nothing that happened before from is missing.
bool EntriesSavedAfter(const std::string& log, size_t from) {
    const size_t began = log.find("\"SaveFileEntriesTask\" invoked", from);
    if (began == std::string::npos) return false;
    const std::string ended = "]: saved ";
    for (size_t at = log.find(ended, began); at != std::string::npos; at = log.find(ended, at + 1)) {
        // "SaveFileEntriesJob[..][..]: saved 3 files", not "saved files metadata".
        const size_t lineStart = log.rfind('\n', at) + 1;
        if (log.find("SaveFileEntriesJob[", lineStart) < at &&
            std::isdigit(static_cast<unsigned char>(log[at + ended.size()])))
            return true;
    }
    return false;
}

bool SetMtime(const std::string& path, time_t seconds) {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimes(path.c_str(), times) == 0;
}

// Everything in the archive of a folder, as relative paths.
std::set<std::string> ArchivedNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", false))
        if (!item.directory) names.insert(path);
    return names;
}

bool AnyArchivedStartsWith(const std::string& folder, const std::string& prefix) {
    for (const std::string& name : ArchivedNames(folder))
        if (name.rfind(prefix, 0) == 0 || name.find("/" + prefix) != std::string::npos) return true;
    return false;
}

// Step 1 and 5: A's files reach B byte for byte with their times, each on
// the way its size gives it; a folder of another secret on each side stays
// apart.
TEST_F(TwoAgentsTest, FilesOfAReachBWholeOnTheirRouteAndAnotherSecretStaysApart) {
    struct FileCase {
        std::string path;
        uint64_t size;
        const char* route;  // "none": nothing to download
    };
    const std::vector<FileCase> files = {
        {"empty.bin", 0, "none"},
        {"one-byte.bin", 1, "direct"},
        {"piece-less-one.bin", kPieceBytes - 1, "direct"},
        {"piece.bin", kPieceBytes, "direct"},
        {"piece-and-one.bin", kPieceBytes + 1, "direct"},
        {"nested/deeper/direct-limit-less-one.bin", kDirectLimitBytes - 1, "direct"},
        {"nested/direct-limit.bin", kDirectLimitBytes, "direct"},
        {"nested/direct-limit-and-one.bin", kDirectLimitBytes + 1, "peer wire"},
        {"big/random.bin", kBigFileBytes, "peer wire"},
        {"Ünïcødé/файл 日本語.txt", 4321, "direct"},
    };
    const time_t past = ::time(nullptr) - 86400;
    uint32_t seed = 1;
    for (const FileCase& f : files) {
        ASSERT_TRUE(PutFile(InA(f.path), RandomBytes(f.size, seed))) << f.path;
        ASSERT_TRUE(SetMtime(InA(f.path), past + time_t(seed++)));
    }
    ASSERT_EQ(::mkdir(InA("nested/empty folder").c_str(), 0755), 0);
    ConfigureBoth(true);
    ASSERT_TRUE(PutFile(privateA_ + "/only-a.txt", "A's own"));
    ASSERT_TRUE(PutFile(privateB_ + "/only-b.txt", "B's own"));

    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    const std::string logB = b_->Log();
    for (const FileCase& f : files) EXPECT_EQ(RouteOf(logB, InB(f.path)), f.route) << f.path;

    // The shared folder has long been in step: the other secrets had as long.
    EXPECT_FALSE(testsupport::Exists(privateB_ + "/only-a.txt"));
    EXPECT_FALSE(testsupport::Exists(privateA_ + "/only-b.txt"));
    EXPECT_EQ(testsupport::ReadFile(privateA_ + "/only-a.txt"), "A's own");
    EXPECT_EQ(testsupport::ReadFile(privateB_ + "/only-b.txt"), "B's own");
    StopBoth(SIGTERM);
}

// Step 2: create, change, rename (a file and a folder) and delete on either
// side reach the other; a deleted file lands in the other side's archive.
TEST_F(TwoAgentsTest, ChangesOnEitherSideReachTheOther) {
    ASSERT_TRUE(PutFile(InA("docs/report.txt"), "first report"));
    ASSERT_TRUE(PutFile(InA("docs/old/notes.txt"), "notes"));
    ASSERT_TRUE(PutFile(InA("remove-me.txt"), "soon gone"));
    ASSERT_TRUE(PutFile(InA("rename-me.txt"), "a name to change"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    struct Change {
        const char* what;
        bool onA;  // else on B
        std::function<bool(const std::string& root)> apply;
    };
    const std::vector<Change> changes = {
        {"create a file", true, [](const std::string& r) { return PutFile(r + "/new/created.bin", RandomBytes(70000, 7)); }},
        {"create a file", false, [](const std::string& r) { return PutFile(r + "/from-b.txt", "made on B"); }},
        {"change a file", false, [](const std::string& r) { return testsupport::Rewrite(r + "/docs/report.txt", "second report, longer"); }},
        {"change a file", true, [](const std::string& r) { return testsupport::WriteFile(r + "/from-b.txt", "changed on A"); }},
        {"rename a file", true,
         [](const std::string& r) { return ::rename((r + "/rename-me.txt").c_str(), (r + "/renamed.txt").c_str()) == 0; }},
        {"rename a folder", false,
         [](const std::string& r) { return ::rename((r + "/docs/old").c_str(), (r + "/docs/older").c_str()) == 0; }},
    };
    for (const Change& c : changes) {
        ASSERT_TRUE(c.apply(c.onA ? folderA_ : folderB_)) << c.what;
        ASSERT_TRUE(WaitTreesEqual(false)) << c.what << (c.onA ? " on A" : " on B");
    }

    // A deletion on A goes to B's archive, one on B to A's.
    ASSERT_EQ(::unlink(InA("remove-me.txt").c_str()), 0);
    ASSERT_TRUE(WaitTreesEqual(false)) << "delete on A";
    ASSERT_TRUE(PollUntil([&] { return AnyArchivedStartsWith(folderB_, "remove-me"); })) << LogTails();
    ASSERT_EQ(::unlink(InB("renamed.txt").c_str()), 0);
    ASSERT_TRUE(WaitTreesEqual(false)) << "delete on B";
    ASSERT_TRUE(PollUntil([&] { return AnyArchivedStartsWith(folderA_, "renamed"); })) << LogTails();
    StopBoth(SIGTERM);
}

// Everything in the archive of a folder, as contents.
std::set<std::string> ArchivedContents(const std::string& folder) {
    std::set<std::string> contents;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", true)) contents.insert(item.content);
    return contents;
}

// Everything a folder holds, in its tree and in its archive, as contents.
std::set<std::string> ContentsWithArchive(const std::string& folder) {
    std::set<std::string> contents = ArchivedContents(folder);
    for (const auto& [path, item] : ReadTree(folder, true)) contents.insert(item.content);
    return contents;
}

// Step 3: one file changed on both sides while both agents are stopped:
// after the restart both trees are equal and neither version is lost. The
// version that loses stays on its own side, under a conflict name or in the
// archive. Each round starts one side first, so that each side loses once.
TEST_F(TwoAgentsTest, AFileChangedOnBothSidesWhileStoppedKeepsBothVersions) {
    ASSERT_TRUE(PutFile(InA("shared.txt"), "the common version"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    StopBoth(SIGTERM);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string versionA = "changed on A while stopped, round " + std::to_string(round);
        const std::string versionB = "changed on B while stopped, a longer text, round " + std::to_string(round);
        ASSERT_TRUE(testsupport::Rewrite(InA("shared.txt"), versionA));
        ASSERT_TRUE(testsupport::Rewrite(InB("shared.txt"), versionB));
        // Edited a while before the restart.
        ASSERT_TRUE(SetMtime(InA("shared.txt"), ::time(nullptr) - 60 * (round == 0 ? 1 : 2)));
        ASSERT_TRUE(SetMtime(InB("shared.txt"), ::time(nullptr) - 60 * (round == 0 ? 2 : 1)));

        // Versions are ordered by the second their change was indexed: the
        // side started second indexes its edit in a later second than the
        // first one and wins.
        Agent& first = round == 0 ? *a_ : *b_;
        Agent& second = round == 0 ? *b_ : *a_;
        const std::string firstPath = round == 0 ? InA("shared.txt") : InB("shared.txt");
        ASSERT_TRUE(first.Start());
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(first.LogSinceStart(), "new entry: \"" + firstPath).empty(); }))
            << LogTails();
        const time_t indexedBy = ::time(nullptr);
        ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > indexedBy; }));
        ASSERT_TRUE(second.Start());
        ASSERT_TRUE(WaitTreesEqual(false));
        EXPECT_EQ(testsupport::ReadFile(InA("shared.txt")), round == 0 ? versionB : versionA);
        EXPECT_TRUE(ContentsWithArchive(folderA_).count(versionA)) << LogTails();
        EXPECT_TRUE(ContentsWithArchive(folderB_).count(versionB)) << LogTails();
        StopBoth(SIGTERM);
    }
}

// The time a side gave its edit of path, as its "new entry" line shows it;
// empty while it has not indexed the edit.
std::string IndexedTimeOf(const std::string& log, const std::string& path) {
    const std::vector<std::string> lines = LinesWith(log, "new entry: \"" + path + "\"");
    if (lines.empty()) return "";
    const std::string& line = lines.back();
    const size_t begin = line.find(" t:");
    const size_t end = line.find(" ot:", begin);
    return begin == std::string::npos || end == std::string::npos ? "" : line.substr(begin + 3, end - begin - 3);
}

// The side's log shows it took its peer's entry of path, of that size and
// modification time, into its tree. The time tells the version apart from
// an earlier one of the same size, which the first merge after a start
// brings again.
bool TookRemoteEntry(const std::string& log, const std::string& path, size_t size, time_t mtime) {
    for (const std::string& line : LinesWith(log, "got file from remote "))
        if (line.find("\"path\":\"" + path + "\"") != std::string::npos &&
            line.find("\"size\":" + std::to_string(size) + ",") != std::string::npos &&
            line.find("\"mtime\":" + std::to_string(mtime) + ",") != std::string::npos)
            return true;
    return false;
}

// Step 3 with both agents started at once: the two edits are indexed in the
// same second, so neither is later. Both agents still order the two versions
// the same way: the trees end equal, one version wins on both, and the other
// stays on its own side. Nothing flips afterwards.
TEST_F(TwoAgentsTest, AFileChangedOnBothSidesInTheSameSecondHasOneWinnerOnBoth) {
    ASSERT_TRUE(PutFile(InA("shared.txt"), "the common version"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));
    StopBoth(SIGTERM);

    constexpr int kRounds = 2;
    // A start that straddles a second boundary gives the edits different
    // seconds; such a round is run again.
    constexpr int kAttempts = 4;
    constexpr std::chrono::seconds kSettle{2};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        bool sameSecond = false;
        for (int attempt = 0; attempt < kAttempts && !sameSecond; ++attempt) {
            const std::string tag = std::to_string(round) + "." + std::to_string(attempt);
            const std::string versionA = "changed on A at the same time, " + tag;
            const std::string versionB = "changed on B at the same time, a longer text, " + tag;
            ASSERT_TRUE(testsupport::Rewrite(InA("shared.txt"), versionA));
            ASSERT_TRUE(testsupport::Rewrite(InB("shared.txt"), versionB));
            const time_t edited = ::time(nullptr) - 60;
            ASSERT_TRUE(SetMtime(InA("shared.txt"), edited));
            ASSERT_TRUE(SetMtime(InB("shared.txt"), edited));

            // Right after a second begins, so that both index within it.
            const time_t before = ::time(nullptr);
            ASSERT_TRUE(PollUntil([&] { return ::time(nullptr) > before; }));
            StartBothAtOnce();
            std::string timeA;
            std::string timeB;
            ASSERT_TRUE(PollUntil([&] {
                timeA = IndexedTimeOf(a_->LogSinceStart(), InA("shared.txt"));
                timeB = IndexedTimeOf(b_->LogSinceStart(), InB("shared.txt"));
                return !timeA.empty() && !timeB.empty();
            })) << LogTails();
            sameSecond = timeA == timeB;

            ASSERT_TRUE(WaitTreesEqual(false));
            const std::string winner = testsupport::ReadFile(InA("shared.txt"));
            ASSERT_TRUE(winner == versionA || winner == versionB) << winner;
            const bool aWon = winner == versionA;
            EXPECT_TRUE(ContentsWithArchive(aWon ? folderB_ : folderA_).count(aWon ? versionB : versionA))
                << LogTails();
            // Indexed in one second, the winning side never took the other
            // version in between. Not so when the other's entry came before
            // this side's scan found its edit: the edit is then indexed as a
            // change of that version, in a later second, and wins as such.
            const std::string& loser = aWon ? versionB : versionA;
            if (sameSecond) {
                EXPECT_FALSE(TookRemoteEntry((aWon ? a_ : b_)->LogSinceStart(), "shared.txt", loser.size(), edited))
                    << LogTails();
            }
            EXPECT_FALSE(ArchivedContents(aWon ? folderA_ : folderB_).count(winner)) << LogTails();
            // Neither side takes the other's version back.
            EXPECT_FALSE(PollUntil(
                [&] {
                    return testsupport::ReadFile(InA("shared.txt")) != winner ||
                           testsupport::ReadFile(InB("shared.txt")) != winner;
                },
                kSettle))
                << LogTails();
            StopBoth(SIGTERM);
        }
        EXPECT_TRUE(sameSecond) << "no attempt indexed both edits in one second";
    }
}

// Step 4: a restart keeps the folder's identity and peers and downloads
// nothing again; a download killed halfway resumes from its pieces.
TEST_F(TwoAgentsTest, RestartKeepsIdentityAndAKilledDownloadResumes) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PutFile(InA("set/file-" + std::to_string(i) + ".bin"), RandomBytes(200000, 40 + i)));
    // A hashes its files in full, so B knows the big file's hash and checks
    // the pieces it kept. B downloads at 4 MB/s (loopback is a local peer,
    // which the limit spares unless asked): the big file takes about eight
    // seconds. B saves its entries at most a second after being asked to.
    ConfigureBoth(false, "\"lazy_indexing\": false,\n  ",
                  "\"download_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  \"db_save_interval\": 1,\n  ");
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(true));

    // The short id of the peer B found: the same one must come back.
    const std::vector<std::string> foundBefore = LinesWith(b_->Log(), "]: Found ");
    ASSERT_FALSE(foundBefore.empty()) << LogTails();
    const std::string peerTag = PeerTagOf(foundBefore.front());
    StopBoth(SIGTERM);
    const std::vector<int64_t> idsA = a_->StoredFolderIds();
    const std::vector<int64_t> idsB = b_->StoredFolderIds();
    ASSERT_FALSE(idsA.empty());
    ASSERT_FALSE(idsB.empty());
    EXPECT_NE(idsA.front(), 0);

    std::map<std::string, ino_t> inodesB;
    for (const auto& [path, item] : ReadTree(folderB_, false)) inodesB[path] = testsupport::Lstat(InB(path)).st_ino;

    StartBoth();
    // The peer comes back, and nothing is downloaded again.
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(b_->LogSinceStart(), "]: Found "))
            if (PeerTagOf(line) == peerTag) return true;
        return false;
    })) << peerTag << "\n" << LogTails();
    const auto changeAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(PutFile(InA("after-restart.txt"), "new after the restart"));
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(30)));
    EXPECT_LE(std::chrono::steady_clock::now() - changeAt, std::chrono::seconds(30));
    for (const auto& [path, inode] : inodesB) EXPECT_EQ(testsupport::Lstat(InB(path)).st_ino, inode) << path;
    EXPECT_TRUE(LinesWith(b_->LogSinceStart(), "Going to connect for file").size() <= 1) << b_->LogSinceStart();

    // Same folder ids after the restart.
    StopBoth(SIGTERM);
    EXPECT_EQ(a_->StoredFolderIds(), idsA);
    EXPECT_EQ(b_->StoredFolderIds(), idsB);

    // The big file: B is killed once part of it has arrived and is saved.
    ASSERT_TRUE(PutFile(InA("big/random.bin"), RandomBytes(kBigFileBytes, 99)));
    StartBoth();
    // The partial file lies in the service folder under a hashed name.
    const std::string service = folderB_ + "/.sync";
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& name : PartialFiles(service))
            if (testsupport::Lstat(service + "/" + name).st_blocks * 512 >= off_t(kBigFileBytes / 4)) return true;
        return false;
    })) << LogTails();
    // A pauses, so B's pieces stop growing. B saves its entries when its own
    // folder changes: once a save that began after its last piece has ended,
    // the pieces it has are on disk and in its database.
    ASSERT_TRUE(a_->Process()->Signal(SIGSTOP));
    size_t seenPieces = 0;
    size_t touchedAt = SIZE_MAX;
    int touches = 0;
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = b_->LogSinceStart();
        const size_t pieces = LinesWith(log, kPieceDone).size();
        if (pieces > 0 && EntriesSavedAfter(log, log.rfind(kPieceDone))) return true;
        // A change once the pieces held still for a poll asks for a save.
        if (pieces == seenPieces && touchedAt != pieces) {
            touchedAt = pieces;
            PutFile(InB("changed-on-b.txt"), "change " + std::to_string(++touches));
        }
        seenPieces = pieces;
        return false;
    })) << LogTails();
    ASSERT_TRUE(b_->Stop(SIGKILL));
    ASSERT_TRUE(a_->Process()->Signal(SIGCONT));

    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(WaitTreesEqual(true));
    // Resumed: the torrent started with the pieces it had and fetched only
    // the others.
    const std::vector<std::string> loaded = LinesWith(b_->LogSinceStart(), "[" + InB("big/random.bin") + "]: aggregation=");
    ASSERT_FALSE(loaded.empty()) << LogTails();
    const uint64_t had = HavePiecesOf(loaded.front());
    EXPECT_GT(had, 0u) << loaded.front();
    EXPECT_LE(LinesWith(b_->LogSinceStart(), kPieceDone).size(), kBigFileBytes / kPieceBytes - had);
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
