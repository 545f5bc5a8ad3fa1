// A receiver killed mid-sync: B is killed with SIGKILL at several moments
// of its first sync with A and started again each time: once its folder has
// started, with some and with half of the files in place (A held still with
// SIGSTOP until B has recorded what it put on disk), and with every file in
// place. B must find its folder database again, never take what it
// received for new versions of its own, and end with A's tree byte for
// byte, while A's files stay the very files they were (same inodes and
// times) and A's archive stays empty.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// The sizes the tree cycles through: empty, a byte, around a piece, a few
// pieces, some MiB.
constexpr size_t kCrashSizes[] = {0, 1, 999, 32767, 32768, 32769, 100000, 700000, 2 << 20, 3500000};
constexpr int kCrashFileCount = 240;
constexpr size_t kCrashLargeSize = 24 << 20;
constexpr int kCrashLargeCount = 2;

struct CrashFileState {
    ino_t inode = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    bool operator==(const CrashFileState& other) const = default;
};

std::map<std::string, CrashFileState> CrashFileStates(const std::string& root) {
    std::map<std::string, CrashFileState> states;
    for (const auto& [path, item] : ReadTree(root, false)) {
        if (item.directory) continue;
        const struct stat st = testsupport::Lstat(root + "/" + path);
        states[path] = {st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
    }
    return states;
}

// Complete files below root: no partial downloads, no service folder.
size_t CrashCompleteFiles(const std::string& root) {
    size_t count = 0;
    for (const auto& [path, item] : ReadTree(root, false))
        if (!item.directory && path.find(".!sync") == std::string::npos) ++count;
    return count;
}

size_t CrashFolderDatabases(const std::string& storage) {
    static const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.db");
    size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(storage))
        if (std::regex_match(item.path().filename().string(), name)) ++count;
    return count;
}

std::vector<std::string> CrashArchived(const std::string& folder) {
    std::vector<std::string> archived;
    const std::string archive = folder + "/.sync/Archive";
    if (!std::filesystem::exists(archive)) return archived;
    for (const auto& [path, item] : ReadTree(archive, false))
        if (!item.directory) archived.push_back(path);
    return archived;
}

// The last position of any of the needles; npos when none occurs.
size_t CrashLastOf(const std::string& log, std::initializer_list<const char*> needles) {
    size_t last = std::string::npos;
    for (const char* needle : needles) {
        const size_t at = log.rfind(needle);
        if (at != std::string::npos && (last == std::string::npos || at > last)) last = at;
    }
    return last;
}

// Every entry B put on disk since its start is in a committed save: after
// the last one a save walk ran to its end, and every save job queued wrote
// its rows.
bool CrashAppliedRecorded(const std::string& log) {
    const size_t applied = CrashLastOf(log, {"Finished downloading file", "remote entry job complete"});
    if (applied == std::string::npos) return true;
    if (log.find("\"SaveFileEntriesTask\" finished", applied) == std::string::npos) return false;
    size_t queued = 0;
    size_t written = 0;
    for (const std::string& line : LinesWith(log, "SaveFileEntriesJob[")) {
        if (line.find(": going to save ") != std::string::npos) ++queued;
        else if (line.find("]: saved ") != std::string::npos && line.find("saved files metadata") == std::string::npos)
            ++written;
    }
    return queued == written;
}

// B and A compared their trees since B's start: B's folder logs "SF[…]
// […]: connected" when B asked, "… State sync finished" when A did; either
// comes after the merge their trees' difference needs.
bool CrashMetPeer(const std::string& log) {
    static const std::string kEnds[] = {"]: connected", "]: State sync finished"};
    for (const std::string& line : LinesWith(log, "SF["))
        for (const std::string& end : kEnds)
            if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return true;
    return false;
}

TEST_F(TwoAgentsTest, AReceiverKilledMidSyncNeverReplacesTheSendersFiles) {
    for (int i = 0; i < kCrashFileCount; ++i) {
        const std::string path = "set" + std::to_string(i % 8) + "/file" + std::to_string(i) + ".bin";
        ASSERT_TRUE(PutFile(InA(path), RandomBytes(kCrashSizes[i % std::size(kCrashSizes)], 500 + i)));
    }
    for (int i = 0; i < kCrashLargeCount; ++i)
        ASSERT_TRUE(PutFile(InA("large" + std::to_string(i) + ".bin"), RandomBytes(kCrashLargeSize, 900 + i)));
    const size_t total = size_t(kCrashFileCount + kCrashLargeCount);
    const std::map<std::string, CrashFileState> statesA = CrashFileStates(folderA_);
    ASSERT_EQ(statesA.size(), total);

    ConfigureBoth();
    ASSERT_TRUE(a_->Start());

    struct KillPoint {
        const char* name;
        std::function<bool()> reached;
        // A is stopped (SIGSTOP) until B has recorded what it put on disk:
        // B is killed between transfers, not within the instant after one.
        bool pauseSender;
    };
    const KillPoint points[] = {
        {"as the folder has started", [&] { return b_->LogSinceStart().find("]: init complete") != std::string::npos; },
         false},
        {"with the first files in place", [&] { return CrashCompleteFiles(folderB_) >= 20; }, true},
        {"half way", [&] { return CrashCompleteFiles(folderB_) >= total / 2; }, true},
        {"with every file in place",
         [&] { return CrashCompleteFiles(folderB_) == total && PartialFiles(folderB_).empty(); }, false},
    };
    bool first = true;
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        ASSERT_TRUE(b_->Start());
        if (!first) {
            // The restarted folder reads the database it had.
            ASSERT_TRUE(PollUntil([&] {
                const std::string log = b_->LogSinceStart();
                return log.find("init with dict") != std::string::npos ||
                       log.find("init from scratch") != std::string::npos;
            })) << LogTails();
            EXPECT_EQ(b_->LogSinceStart().find("init from scratch"), std::string::npos) << LogTails();
        }
        first = false;
        ASSERT_TRUE(PollUntil(point.reached)) << LogTails();
        if (point.pauseSender) {
            ASSERT_TRUE(a_->Process()->Signal(SIGSTOP));
        }
        ASSERT_TRUE(PollUntil([&] { return CrashAppliedRecorded(b_->LogSinceStart()); })) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGKILL));
        if (point.pauseSender) {
            ASSERT_TRUE(a_->Process()->Signal(SIGCONT));
        }
    }

    ASSERT_TRUE(b_->Start());
    // B meets A again (after a merge, when their trees differ), then both
    // hold the same bytes.
    ASSERT_TRUE(PollUntil([&] { return CrashMetPeer(b_->LogSinceStart()); })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    EXPECT_EQ(CrashFolderDatabases(b_->Storage()), 1u);
    EXPECT_EQ(LinesWith(b_->Log(), "is newer than remote"), std::vector<std::string>());
    EXPECT_EQ(CrashArchived(folderA_), std::vector<std::string>());
    const std::map<std::string, CrashFileState> afterA = CrashFileStates(folderA_);
    for (const auto& [path, state] : statesA) {
        ASSERT_TRUE(afterA.count(path)) << path;
        EXPECT_EQ(afterA.at(path), state) << path;
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
