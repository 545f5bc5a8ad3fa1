// A file or folder renamed on one side reaches the other side as a rename:
// the peer moves the file it holds instead of downloading the bytes again,
// and keeps no archive copy of the unchanged file. The bytes that reach the
// peer are counted on loopback by an nftables counter the test makes and
// removes.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "e2e/TwoAgents.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// Counts the bytes the agent on fromPort sends the agent on toPort, over TCP
// or UDP: to toPort on connections the sender made, and from fromPort on
// those the receiver made.
class LoopbackBytes {
public:
    LoopbackBytes(uint16_t fromPort, uint16_t toPort) : table_("quorbel_rename_" + std::to_string(toPort)) {
        const std::string rules = "table inet " + table_ +
                                  " {\n"
                                  "  chain in {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    meta l4proto { tcp, udp } th sport " +
                                  std::to_string(fromPort) +
                                  " counter accept\n"
                                  "    meta l4proto { tcp, udp } th dport " +
                                  std::to_string(toPort) +
                                  " counter accept\n"
                                  "  }\n"
                                  "}\n";
        ok_ = testsupport::WriteFile(dir_.path() + "/rules.nft", rules) &&
              ::system(("nft -f " + dir_.path() + "/rules.nft").c_str()) == 0;
    }
    ~LoopbackBytes() {
        if (ok_) (void)::system(("nft delete table inet " + table_).c_str());
    }
    bool ok() const { return ok_; }
    // The sum of the counters, or -1 when they cannot be read.
    int64_t Total() const {
        const std::string out = dir_.path() + "/counters";
        if (::system(("nft list table inet " + table_ + " > " + out).c_str()) != 0) return -1;
        const std::string listing = testsupport::ReadFile(out);
        int64_t total = 0;
        for (size_t at = listing.find("bytes "); at != std::string::npos; at = listing.find("bytes ", at + 6))
            total += std::stoll(listing.substr(at + 6));
        return total;
    }

private:
    testsupport::TempDir dir_{"rename-nft-"};
    std::string table_;
    bool ok_ = false;
};

// Files that arrived, from a peer or from the agent's own archive, and those
// of them taken back from the archive.
size_t FinishedDownloads(const Agent& agent) {
    return LinesWith(agent.LogSinceStart(), "Finished downloading file").size();
}
size_t ArchiveRestores(const Agent& agent) {
    return LinesWith(agent.LogSinceStart(), "]: removing archive torrent for file: work complete").size();
}

uint64_t ArchivedBytes(const std::string& folder, size_t* files) {
    uint64_t bytes = 0;
    *files = 0;
    for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", false)) {
        if (item.directory) continue;
        bytes += item.size;
        ++*files;
    }
    return bytes;
}

TEST_F(TwoAgentsTest, ARenamedFileOrFolderIsMovedOnThePeerNotDownloaded) {
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        int files;
        uint64_t fileSize;
    };
    const Case cases[] = {
        {"one 32 MiB file renamed", "big.bin", "renamed.bin", 1, uint64_t{32} << 20},
        {"a folder of 2000 files moved", "many", "moved/many", 2000, 8192},
    };
    ASSERT_TRUE(PutFile(InA("moved/start.txt"), "both sides meet"));
    for (const Case& k : cases) {
        if (k.files == 1) {
            ASSERT_TRUE(PutLargeRandomFile(root_.path() + "/staging.bin", InA(k.from), k.fileSize));
            continue;
        }
        for (int i = 0; i < k.files; ++i)
            ASSERT_TRUE(PutFile(InA(k.from + "/f" + std::to_string(i) + ".bin"),
                                RandomBytes(k.fileSize, static_cast<uint32_t>(1000 + i))));
    }
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(180))) << LogTails();

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t total = k.fileSize * static_cast<uint64_t>(k.files);
        const size_t finishedBefore = FinishedDownloads(*b_);
        const size_t restoresBefore = ArchiveRestores(*b_);
        LoopbackBytes wire(portA_, portB_);
        ASSERT_TRUE(wire.ok()) << "nft";

        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::rename(InA(k.from).c_str(), InA(k.to).c_str()), 0);
        ASSERT_TRUE(PollUntil([&] { return !testsupport::Exists(InB(k.from)); }, std::chrono::seconds(180)))
            << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(180))) << LogTails();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int64_t bytes = wire.Total();
        const size_t restores = ArchiveRestores(*b_) - restoresBefore;
        const int64_t downloads = static_cast<int64_t>(FinishedDownloads(*b_) - finishedBefore) -
                                  static_cast<int64_t>(restores);
        size_t archivedFiles = 0;
        const uint64_t archived = ArchivedBytes(folderB_, &archivedFiles);
        printf("%s: %lld bytes on the wire for %llu bytes renamed, %.1f s, %lld downloads from A, "
               "%zu restored from the archive, B's archive then %zu files %llu bytes\n",
               k.what, static_cast<long long>(bytes), static_cast<unsigned long long>(total), seconds,
               static_cast<long long>(downloads),
               restores, archivedFiles, static_cast<unsigned long long>(archived));

        EXPECT_GE(bytes, 0);
        EXPECT_LT(static_cast<uint64_t>(bytes), total / 4);
        EXPECT_EQ(downloads, 0);
        EXPECT_EQ(archived, 0u);
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
