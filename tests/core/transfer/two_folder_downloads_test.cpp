// Two agents' copies of one folder: A holds files B has not. B pulls A's
// tree, its record of A queues the new files, and their contents arrive by
// direct transfer over the stream both agents share for it, opened through
// the transfers' own stream opening and accepted by A's transfer, or by the
// piece engine when direct transfers are off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/peers/SyncPeer.h"
#include "util/net/SockAddr.h"
#include "support/TestFiles.h"
#include "core/transfer/TwoFolderTransfers.h"

namespace two_folder_downloads_test {

using twofolders::Agent;
namespace fs = std::filesystem;

constexpr size_t kFileSize = 4096;
constexpr int kFiles = 100;

std::string Content(int index) {
    std::string text(kFileSize, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (index * 7 + i * 13) % 26);
    return text;
}
std::string Name(int index) { return "many/file" + std::to_string(index) + ".bin"; }

struct DownloadKind {
    const char* name;
    // "direct_torrent_enabled" of B's folder.
    bool direct;
    friend void PrintTo(const DownloadKind& kind, std::ostream* out) { *out << kind.name; }
};

class TwoFolderDownloads : public twofolders::TwoFolderTransfers, public ::testing::WithParamInterface<DownloadKind> {
protected:
    void SetUp() override {
        defaults_.emplace(twofolders::kTransferDefaults);
        TwoFolderTransfers::SetUp();
    }
    void TearDown() override {
        TwoFolderTransfers::TearDown();
        defaults_.reset();
    }
    // Both folders may download and hear of each other as online peers on
    // loopback; each keeps what the other holds.
    void StartOnline(const std::function<void(TransferSettings&)>& configure = {}) {
        StartBoth(configure);
        OnCore([&] {
            uint16_t port = 4000;
            for (Agent* agent : {&a_, &b_}) {
                agent->t->canProcess = true;
                agent->peer->CreateAvailability(*agent->fc);
                agent->peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:" + std::to_string(++port)), TCP,
                                            twofolders::kAgentVersion, ByteVector(), kPeerPlain);
            }
        });
    }
    bool Arrived(int index) {
        return testsupport::ReadFile(b_.folder + "/" + Name(index)) == Content(index);
    }
    size_t Logged(const std::string& text) {
        const std::vector<std::string> all = lines_.Lines();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::optional<twofolders::GlobalDefaults> defaults_;
};

// A hundred small files reach B whole. With direct transfers on, each comes
// by version 3 direct transfer and all of them over the one stream B's
// record of A opened; with them off, each by the piece engine over a
// connection of its own.
TEST_P(TwoFolderDownloads, AHundredSmallFilesArriveWhole) {
    const bool direct = GetParam().direct;
    for (int i = 0; i < kFiles; ++i) WriteIn(a_, Name(i), Content(i));
    StartOnline([direct](TransferSettings& settings) { settings.Set<bool>(tsid::direct_torrent_enabled, direct); });
    bool pulled = false;
    OnCore([&] { pulled = Pull(b_); });
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(WaitInRealTime(
        [&] {
            for (int i = 0; i < kFiles; ++i)
                if (!Arrived(i)) return false;
            return true;
        },
        // Minutes for a sanitizer build on a loaded machine.
        std::chrono::minutes(3)));
    // Every finished download has left its record: nothing is taken for
    // still downloading, on either side.
    EXPECT_TRUE(WaitInRealTime(
        [&] {
            return Locked([&] {
                for (Agent* agent : {&a_, &b_}) {
                    for (int i = 0; i < kFiles; ++i) {
                        SyncFileEntry* entry = agent->fc->FindEntryByRelativePath(Name(i));
                        if (entry == nullptr || agent->peer->IsDownloading(entry)) return false;
                    }
                }
                return true;
            });
        },
        std::chrono::seconds(30)));
    // B's statistics count what arrived: the bytes of whole files a direct
    // transfer stored, or the files whose received pieces were hashed.
    Locked([&] {
        const TransferStats stats = b_.t->GetStats();
        if (direct) {
            EXPECT_GE(stats.bytesDeduplicated, int64_t(kFiles * kFileSize));
        } else {
            EXPECT_GE(stats.filesScanned, int64_t(kFiles));
        }
    });
    if (direct) {
        // One stream, opened by B and accepted by A, carried every file.
        EXPECT_EQ(Logged("Created new DTv3 socket"), 1u);
        EXPECT_EQ(Logged("Using DTv3 socket="), size_t(kFiles - 1));
        EXPECT_EQ(Logged("Accepted DTv3 socket="), 1u);
        EXPECT_EQ(Logged("got incoming connection"), size_t(kFiles));
        EXPECT_EQ(Logged("Opened outgoing PC="), 0u);
        Locked([&] {
            ASSERT_EQ(b_.peer->GetDirectTorrentSockets().size(), 1u);
            EXPECT_TRUE(b_.peer->GetDirectTorrentSockets()[0].waiting.empty());
        });
    } else {
        EXPECT_EQ(Logged("Created new DTv3 socket"), 0u);
        // A file whose upload A refused for the moment is asked for again.
        EXPECT_GE(Logged("Opened outgoing PC="), size_t(kFiles));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoFolderDownloads,
                         ::testing::Values(DownloadKind{"direct", true}, DownloadKind{"pieces", false}),
                         [](const ::testing::TestParamInfo<DownloadKind>& info) { return std::string(info.param.name); });

}  // namespace two_folder_downloads_test
