// A torrent reading metadata into its piece table: checked against its own
// entry (piece length, piece count, file hash), the table and the "info"
// span filled on success, the table kept on a digest mismatch, and nothing
// taken from metadata refused earlier.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace base_torrent_metadata_test {

using torrent_test_support::TorrentFolder;

// The bytes run through the alphabet without restarting at a hash boundary, so neighbouring hashes
// differ. With three 20-byte hashes the second begins at 'U' (20 % 26) and the third at 'O' (40 %
// 26), and a table filled in the wrong order would show.
std::string Pieces(size_t count, size_t hashSize) {
    std::string s;
    for (size_t i = 0; i < count * hashSize; ++i) s.push_back(static_cast<char>('A' + i % 26));
    return s;
}

// Builds the bencoded text by hand, with the keys of the inner dictionary in sorted order as
// bencoding requires. The length is fixed at 10000, so an entry checked against it needs that
// size. An empty rp leaves the key out.
std::string Metadata(uint64_t pieceLength, const std::string& pieces, const std::string& rp) {
    std::string info = "d6:lengthi10000e12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" +
                       std::to_string(pieces.size()) + ":" + pieces;
    if (!rp.empty()) info += "2:rp" + std::to_string(rp.size()) + ":" + rp;
    info += "e";
    return "d4:info" + info + "e";
}

struct MetadataCase {
    const char* name;
    // 0: the torrent's own piece length.
    uint64_t pieceLength;
    bool matchingHash;
    bool ok;
    const char* error;
    // The table holds the hashes afterwards.
    bool tableFilled;
};

class BaseTorrentMetadataTest : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(BaseTorrentMetadataTest, ChecksAgainstTheEntryAndFillsTheTable) {
    const MetadataCase& c = GetParam();
    TorrentFolder folder;
    const HashProvider* hashes = folder.f.ctx->folderKey->hashProvider;
    const std::string pieces = Pieces(3, 20);
    // The entry's file hash is the digest of the concatenated piece hashes, not of any file
    // content, so the test needs no file on disk.
    ByteVector fileHash(hashes->NewFileHash()->DigestSize(), 0);
    {
        std::unique_ptr<BaseHash> h = hashes->NewFileHash();
        h->Update(pieces.data(), pieces.size());
        h->Final(fileHash.data(), fileHash.size());
    }
    // One flipped bit keeps the hash at its proper length, so the digest comparison is what fails.
    if (!c.matchingHash) fileHash[0] ^= 1;
    SyncFileEntry built(*folder.f.ctx, PathVectorT<std::string>("m.bin", '/'), fileHash, 3, 10000, FT_FILE);
    built.SetSelected(true);
    SyncFileEntry* entry = folder.f.fc->InsertEntry(built);
    auto t = folder.Bound(entry);
    const uint64_t own = CalcPieceSize(10000, 3);
    ASSERT_EQ(t->GetPieceLength(), own);

    // The explicit length keeps the zero bytes, at which a plain C string would end. The text
    // holds the big-endian 32-bit numbers 1, 2 and 3, hence the i + 1 expected of each row below.
    const std::string rp("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03", 12);
    const std::string meta = Metadata(c.pieceLength != 0 ? c.pieceLength : own, pieces, rp);
    std::string error;
    EXPECT_EQ(t->ParseMetadata(reinterpret_cast<const uint8_t*>(meta.data()), meta.size(), error), c.ok);
    EXPECT_EQ(error, c.error);

    const auto& table = t->GetPieceTable();
    // The table has its three rows even when the metadata is refused; a refusal on piece length
    // shows in their empty hashes.
    ASSERT_EQ(table.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        if (c.tableFilled) {
            EXPECT_EQ(table[i].hash, ByteVector(pieces.substr(i * 20, 20))) << i;
            EXPECT_EQ(table[i].rp, i + 1) << i;
            EXPECT_EQ(table[i].index, i) << i;
        } else {
            EXPECT_TRUE(table[i].hash.empty()) << i;
        }
    }
    if (c.tableFilled) {
        // The span covers the inner dictionary with its own 'd' and 'e'. It starts after the 7
        // bytes of "d4:info" and stops before the outer closing 'e', which makes 8 bytes less than
        // the whole.
        EXPECT_EQ(meta.substr(t->GetInfoBegin(), t->GetInfoEnd() - t->GetInfoBegin()),
                  meta.substr(7, meta.size() - 8));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseTorrentMetadataTest,
    ::testing::Values(MetadataCase{"accepted", 0, true, true, "", true},
                      MetadataCase{"digest_mismatch_keeps_table", 0, false, false, "Failed to verify metadata hash",
                                   true},
                      MetadataCase{"other_piece_length", 8192, true, false, "wrong piece length", false}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) { return std::string(info.param.name); });

}  // namespace base_torrent_metadata_test
