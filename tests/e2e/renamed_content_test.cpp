// A file or folder renamed on one side reaches the other side as a rename:
// the peer takes the bytes from the file it already holds instead of
// downloading them again, and keeps no archive copy of the unchanged file.
// The bytes the peer receives are counted on loopback by an nftables counter
// that the test makes and removes.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "e2e/TwoAgents.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// Counts the bytes that reach the agent on toPort from the agent on
// fromPort: what the receiver's listening port gets, and what the sender's
// listening port sends, over TCP or UDP.
class ReceivedBytes {
public:
    ReceivedBytes(uint16_t fromPort, uint16_t toPort) : table_("quorbel_rename_" + std::to_string(toPort)) {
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
        ok_ = testsupport::WriteFile(file_.path() + "/rules.nft", rules) &&
              ::system(("nft -f " + file_.path() + "/rules.nft").c_str()) == 0;
    }
    ~ReceivedBytes() {
        if (ok_) ::system(("nft delete table inet " + table_).c_str());
    }
    bool ok() const { return ok_; }
    // The sum of the counters, or -1 when they cannot be read.
    int64_t Total() const {
        const std::string out = file_.path() + "/counters";
        if (::system(("nft list table inet " + table_ + " > " + out).c_str()) != 0) return -1;
        const std::string listing = testsupport::ReadFile(out);
        int64_t total = 0;
        for (size_t at = listing.find("bytes "); at != std::string::npos; at = listing.find("bytes ", at + 6))
            total += std::stoll(listing.substr(at + 6));
        return total;
    }

private:
    testsupport::TempDir file_{"rename-nft-"};
    std::string table_;
    bool ok_ = false;
};

// Files that arrived, from peers or from the archive, and those of them
// restored from the archive.
size_t FinishedDownloads(const Agent& agent) {
    return LinesWith(agent.LogSinceStart(), "Finished downloading file").size();
}
size_t ArchiveRestores(const Agent& agent) {
    return LinesWith(agent.LogSinceStart(), "]: removing archive torrent for file: work complete").size();
}

TEST_F(TwoAgentsTest, ARenamedFileOrFolderIsTakenFromTheLocalCopy) {
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        int files;
        uint64_t fileSize;
    };
    const Case cases[] = {
        {"one 32 MiB file renamed", "big.bin", "renamed.bin", 1, uint64_t{32} << 20},
        {"a folder of 500 small files renamed", "many", "moved/many", 500, 8192},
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
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(120))) << LogTails();

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t total = k.fileSize * static_cast<uint64_t>(k.files);
        const size_t finishedBefore = FinishedDownloads(*b_);
        const size_t restoresBefore = ArchiveRestores(*b_);
        ReceivedBytes received(portA_, portB_);
        ASSERT_TRUE(received.ok()) << "nft";

        ASSERT_EQ(::rename(InA(k.from).c_str(), InA(k.to).c_str()), 0);
        ASSERT_TRUE(PollUntil([&] { return !testsupport::Exists(InB(k.from)); })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        const int64_t bytes = received.Total();
        const size_t restores = ArchiveRestores(*b_) - restoresBefore;
        const size_t downloads = FinishedDownloads(*b_) - finishedBefore - restores;
        uint64_t archived = 0;
        for (const auto& [path, item] : ReadTree(folderB_ + "/.sync/Archive", false)) archived += item.size;
        printf("%s: %lld bytes received by B for %llu bytes renamed, %zu downloads from A, %zu restored from "
               "the archive, %llu bytes left in B's archive\n",
               k.what, static_cast<long long>(bytes), static_cast<unsigned long long>(total), downloads, restores,
               static_cast<unsigned long long>(archived));

        EXPECT_TRUE(testsupport::Exists(InB(k.to)));
        EXPECT_GE(bytes, 0);
        EXPECT_LT(static_cast<uint64_t>(bytes), total / 4);
        EXPECT_EQ(downloads, 0u);
        EXPECT_EQ(archived, 0u);
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
