// Metadata a torrent file fetches from its peers: the blocks it hands out,
// the buffer they fill, and the connection it asks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"
#include "torrent/folder/TorrentFileFixture.h"

namespace torrent_file_metadata_test {

constexpr uint64_t kBlock = 16384;

class TorrentFileMetadataTest : public torrent_file_fixture::TorrentFileFixture {
protected:
    // The global settings table is not loaded in this binary: its default.
    void SetUp() override {
        TorrentFileFixture::SetUp();
        previousLimit_ = std::exchange(g_coreSettings.max_torrent_metadata_size, 128);
    }
    void TearDown() override {
        g_coreSettings.max_torrent_metadata_size = previousLimit_;
        TorrentFileFixture::TearDown();
    }
    // An absent file whose metadata is wanted.
    TorrentFile& Wanting() {
        TorrentFile& t = Bind(folder.AddFile("meta.bin", 5 * 4096, 5, false));
        t.SetHashRequired(true);
        BaseTorrentFile::MetadataRecord none;
        EXPECT_TRUE(t.ApplyMetadata(none));
        EXPECT_TRUE(t.WantsMetadata());
        EXPECT_FALSE(t.IsMetadataLoaded());
        return t;
    }
    static std::vector<uint64_t> Pick(TorrentFile& t, uint64_t max) {
        std::vector<uint64_t> out(max);
        out.resize(t.PickMetadataBlocks(out.data(), max));
        return out;
    }
    // Which of the connections is the chosen source; -1: none, -2: several.
    int Chosen() const {
        int found = -1;
        for (size_t i = 0; i < connections.size(); ++i) {
            if ((connections[i]->GetFlags() & PeerConnection::kMetadataSource) == 0) continue;
            found = found == -1 ? int(i) : -2;
        }
        return found;
    }
    int32_t previousLimit_ = 0;
};

// 40000 bytes make three blocks in a buffer framed as "d4:info" ... "e";
// a block of any other length than its own is asked for again, never
// written; a second remote's other size is refused while it is wanted.
TEST_F(TorrentFileMetadataTest, BlocksFillTheFramedBuffer) {
    TorrentFile& t = Wanting();
    EXPECT_EQ(Pick(t, 2), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(Pick(t, 2).empty());  // the size is learnt from block 0 first
    t.ReturnMetadataBlock(0);

    ASSERT_TRUE(t.SetMetadataSize(40000));
    EXPECT_FALSE(t.SetMetadataSize(40001));
    EXPECT_TRUE(t.SetMetadataSize(40000));
    EXPECT_EQ(Pick(t, 5), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_TRUE(Pick(t, 5).empty());

    const std::string full(kBlock, 'a');
    const std::string last(40000 - 2 * kBlock, 'c');
    struct Wrong {
        const char* name;
        uint64_t index;
        std::string bytes;
    };
    const Wrong wrong[] = {
        {"last_block_full_length", 2, std::string(kBlock, 'x')},
        {"last_block_short", 2, std::string(last.size() - 1, 'x')},
        {"first_block_short", 0, std::string(kBlock - 1, 'x')},
        {"no_bytes", 1, std::string()},
    };
    for (const Wrong& w : wrong) {
        t.OnMetadataBlock(w.index, w.bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(w.bytes.data()),
                          w.bytes.size());
        EXPECT_EQ(t.GetMetadataBlocksReceived(), 0u) << w.name;
        EXPECT_TRUE(t.GetMetadata().empty()) << w.name;
        EXPECT_EQ(Pick(t, 1), (std::vector<uint64_t>{w.index})) << w.name;
    }
    t.OnMetadataBlock(7, reinterpret_cast<const uint8_t*>(full.data()), full.size());  // never requested
    EXPECT_TRUE(t.GetMetadata().empty());

    t.OnMetadataBlock(2, reinterpret_cast<const uint8_t*>(last.data()), last.size());
    t.OnMetadataBlock(0, reinterpret_cast<const uint8_t*>(full.data()), full.size());
    t.OnMetadataBlock(0, reinterpret_cast<const uint8_t*>(full.data()), full.size());  // twice counts once
    EXPECT_EQ(t.GetMetadataBlocksReceived(), 2u);
    const ByteVector& buffer = t.GetMetadata();
    ASSERT_EQ(buffer.size(), 40008u);
    const std::string text(buffer.begin(), buffer.end());
    EXPECT_EQ(text.substr(0, 7), "d4:info");
    EXPECT_EQ(text.back(), 'e');
    EXPECT_EQ(text.substr(7, kBlock), full);
    EXPECT_EQ(text.substr(7 + 2 * kBlock, last.size()), last);
}

// A metadata set that fails to load is dropped whole and asked of a source
// not chosen before; once each was chosen, of any of them.
TEST_F(TorrentFileMetadataTest, FailedSetChoosesAnotherSource) {
    TorrentFile& t = Wanting();
    for (uint8_t seed = 1; seed <= 3; ++seed) Attach(seed)->SetSourceFlags(PeerConnection::kRemoteHasMetadata, 0);
    Attach(4);  // holds no metadata: never asked

    t.PickMetadataPeer(false);
    EXPECT_TRUE(t.IsMetadataSourceChosen());
    std::set<int> chosen;
    auto failOnce = [&] {
        const int source = Chosen();
        EXPECT_GE(source, 0);
        EXPECT_LT(source, 3);
        chosen.insert(source);
        ASSERT_TRUE(t.SetMetadataSize(100));
        const std::vector<uint64_t> blocks = Pick(t, 2);
        ASSERT_EQ(blocks, (std::vector<uint64_t>{0}));
        const std::string junk(100, 'z');
        t.OnMetadataBlock(0, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
        EXPECT_FALSE(t.IsMetadataLoaded());
        EXPECT_EQ(t.GetMetadataBlocksReceived(), 0u);
        EXPECT_EQ(t.GetMetadataRequestCount(), 0u);
    };
    failOnce();
    EXPECT_TRUE(Logged("Metadata could not be loaded!"));
    EXPECT_TRUE(Logged("BAN peer: Responsible for metadata not being loaded!"));
    failOnce();
    failOnce();
    EXPECT_EQ(chosen, (std::set<int>{0, 1, 2}));
    // All were chosen once: any of them again.
    const int again = Chosen();
    EXPECT_GE(again, 0);
    EXPECT_LT(again, 3);
}

// A newer entry from a peer is taken only while it keeps the content: an
// equal one is logged as up to date and an other one while the copy has its
// hash is ignored; a copy without a hash takes the newer one's hash and
// keeps the count it holds below the whole file.
TEST_F(TorrentFileMetadataTest, ANewerEntryIsTakenOnlyWhileItKeepsTheContent) {
    TorrentFile& hashed = Bind(folder.AddFile("hashed.bin", 5 * 4096, 5, false));
    const SyncFileEntry before = hashed.GetEntryCopy();
    struct Case {
        const char* name;
        uint64_t size;
        std::string hash;
        int64_t time;
        bool taken;
        const char* line;
    };
    const Case cases[] = {
        {"equal", before.GetSize(), std::string(20, 'h'), before.GetTime(), true, "local one is up to date"},
        {"newer_time", before.GetSize(), std::string(20, 'h'), before.GetTime() + 5, true, "unexpected payload"},
        {"other_hash", before.GetSize(), std::string(20, 'x'), before.GetTime(), false, nullptr},
        {"other_size", before.GetSize() + 1, std::string(20, 'h'), before.GetTime(), false, nullptr},
    };
    for (const Case& c : cases) {
        lines.Clear();
        SyncFileEntry newer = before;
        newer.SetHash(*folder.f.ctx, ByteVector(c.hash), c.size, newer.GetTotalPieces());
        newer.SetTime(c.time);
        EXPECT_EQ(hashed.UpdateEntry(nullptr, &newer), c.taken) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(Logged(c.line)) << c.name;
        }
        EXPECT_TRUE(hashed.GetEntryCopy().EqualsMetadata(before)) << c.name;
    }
    DropTorrent();

    // The folder's listeners hear of the version taken, with the entry in
    // the tree and the incoming one.
    struct Accepted final : SyncCoreListener {
        void OnRemoteFileVersionAccepted(SyncFileEntry* entry, const SyncFileEntry& remote, BaseTransfer*) override {
            const auto hash = remote.GetHashView();
            heard.emplace_back(entry, std::string(hash.begin(), hash.end()));
        }
        std::vector<std::pair<SyncFileEntry*, std::string>> heard;
    } accepted;
    folder.transfer.AddListener(&accepted, "accepted");
    SyncFileEntry* bare = folder.AddFile("bare.bin", 5 * 4096, 5, false);
    bare->SetHash(*folder.f.ctx, ByteVector(), bare->GetSize(), bare->GetTotalPieces());
    TorrentFile& learning = Bind(bare);
    for (uint32_t i = 0; i < 5; ++i) learning.MarkHadQuietly(i);
    SyncFileEntry newer = learning.GetEntryCopy();
    newer.SetHash(*folder.f.ctx, ByteVector(std::string(20, 'n')), newer.GetSize(), newer.GetTotalPieces());
    ASSERT_TRUE(learning.UpdateEntry(nullptr, &newer));
    folder.transfer.RemoveListener(&accepted);
    ASSERT_EQ(accepted.heard.size(), 1u);
    EXPECT_EQ(accepted.heard[0].first, bare);
    EXPECT_EQ(accepted.heard[0].second, std::string(20, 'n'));
    EXPECT_EQ(learning.GetEntryCopy().GetHashView().size(), 20u);
    EXPECT_EQ(learning.GetEntryCopy().GetHavePieces(), 4u);
    EXPECT_TRUE(learning.WantsMetadata());
}

}  // namespace torrent_file_metadata_test
