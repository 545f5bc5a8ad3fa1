// A file's metadata: the decoder that keeps the first "info" span and
// bounds nesting, and the checks of piece length, piece hashes, rolling
// checksums and the file hash against what the torrent knows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "torrent/TorrentMetadata.h"
#include "util/bencode/bencoding.h"

namespace torrent_metadata_test {

// Builds bencoded metadata by hand and checks what ParseTorrentMetadata, DecodeBencodeWithInfoSpan
// and ReadBencodedString return, write out and leave behind. The small builders feed both sides of
// the table test: one piece string goes into the "info" body, and a digest of the row's own piece
// string becomes the expected file hash. A row can thus make the two disagree. The remaining tests
// call the decoder directly and reuse output objects between calls, so that leftovers from an
// earlier call would show.
std::span<const uint8_t> Bytes(const std::string& text) {
    // The span borrows the string's memory, so the string has to outlive every use of the span and
    // of views decoded from it.
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The prefix counts bytes, embedded zeros included: "abc" becomes "3:abc".
std::string Str(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

// Piece hashes of 20 bytes: piece i is twenty bytes of value i + 1.
std::string Hashes(size_t pieces, size_t size = 20) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) out += std::string(size, char(i + 1));
    return out;
}

// Digests the raw concatenated piece hashes, without their bencode length prefix. The buffer is
// sized from the hash object itself.
ByteVector FileHashOf(const std::string& pieces) {
    const std::unique_ptr<BaseHash> hash = GetSha1Provider().NewFileHash();
    hash->Update(pieces.data(), pieces.size());
    ByteVector digest(hash->DigestSize(), 0);
    hash->Final(digest.data(), digest.size());
    return digest;
}

struct MetadataRow {
    const char* name;
    // "info" keys in order, already bencoded (the dictionary's body).
    std::string infoBody;
    // These three are what the torrent already knows; the piece length written in the metadata is
    // inside infoBody and may differ.
    uint64_t pieceCount;
    uint64_t pieceLength;
    uint64_t fileSize;
    // The pieces whose digest the entry carries.
    std::string entryPieces;
    bool ok;
    std::string error;
    // Rolling values expected in the parsed pieces, one per piece. Empty means that no piece may
    // come out; a failing row can still list values, as digest_mismatch does.
    std::vector<uint32_t> rp = {};
    // Bytes appended after the outer dictionary has closed.
    std::string trailing = {};
};

// `pieces` must arrive already bencoded, which lets a row put an integer where the string belongs.
// Without a length the key is left out entirely, and the expected error then reports size 0.
std::string Info(std::optional<int64_t> pieceLength, const std::string& pieces, const std::string& extra = {}) {
    std::string body;
    if (pieceLength) body += "12:piece lengthi" + std::to_string(*pieceLength) + "e";
    body += "6:pieces" + pieces;
    return body + extra;
}

// Several values sit right beside a limit. 4294968320 is 2^32 + 1024, so cutting it to 32 bits
// would give 1024 and match the torrent's length. A differing length passes only for a single
// piece that covers the file: 4096 or 33554432 for 3000 bytes, but not 2048. For three pieces, 59
// and 57 bytes both miss the required 3 * 20 = 60.
std::vector<MetadataRow> MetadataRows() {
    const std::string three = Hashes(3);
    const std::string one = Hashes(1);
    // The explicit length is needed because the literal begins with a zero byte, where a plain
    // conversion would stop. Each value is four bytes, most significant first: 00 00 01 00 reads
    // as 256.
    const std::string rp12 = std::string("\x00\x00\x00\x01\x00\x00\x01\x00\xff\xff\xff\xff", 12);
    return {
        {"piece_length_1023", Info(1023, Str(one)), 1, 1024, 1000, one, false, "unsupported piece size (1023)"},
        {"piece_length_33554433", Info(33554433, Str(one)), 1, 33554432, 3000, one, false,
         "unsupported piece size (33554433)"},
        {"piece_length_beyond_32_bits", Info(4294968320LL, Str(one)), 1, 1024, 1000, one, false,
         "unsupported piece size (4294968320)"},
        {"piece_length_absent", Info(std::nullopt, Str(one)), 1, 1024, 1000, one, false, "unsupported piece size (0)"},
        {"piece_length_1024", Info(1024, Str(one)), 1, 1024, 1000, one, true, "", {0}},
        {"piece_length_33554432", Info(33554432, Str(one)), 1, 4096, 3000, one, true, "", {0}},
        {"one_piece_covered", Info(4096, Str(one)), 1, 4096, 3000, one, true, "", {0}},
        {"one_piece_not_covered", Info(2048, Str(one)), 1, 4096, 3000, one, false, "wrong piece length"},
        {"two_pieces_other_length", Info(8192, Str(Hashes(2))), 2, 4096, 5000, Hashes(2), false,
         "wrong piece length"},
        {"pieces_59_for_3", Info(4096, Str(three.substr(0, 59))), 3, 4096, 10000, three.substr(0, 59), false,
         "wrong pieces size"},
        {"pieces_57_for_3", Info(4096, Str(three.substr(0, 57))), 3, 4096, 10000, three.substr(0, 57), false,
         "wrong pieces size"},
        {"pieces_60_for_3", Info(4096, Str(three)), 3, 4096, 10000, three, true, "", {0, 0, 0}},
        {"pieces_an_integer", Info(4096, "i5e"), 1, 4096, 3000, one, false, "torrent contains no piece hashes"},
        {"rp_read", Info(4096, Str(three), "2:rp" + Str(rp12)), 3, 4096, 10000, three, true, "", {1, 256, 0xFFFFFFFF}},
        {"rp_short_ignored", Info(4096, Str(three), "2:rp" + Str(rp12.substr(0, 11))), 3, 4096, 10000, three, true,
         "", {0, 0, 0}},
        {"digest_mismatch", Info(4096, Str(three)), 3, 4096, 10000, Hashes(3, 20).replace(0, 1, "x"), false,
         "Failed to verify metadata hash", {0, 0, 0}},
        {"trailing_bytes_ignored", Info(4096, Str(one)), 1, 4096, 3000, one, true, "", {0}, "garbage"},
    };
}

class MetadataTableTest : public ::testing::TestWithParam<MetadataRow> {};

TEST_P(MetadataTableTest, ChecksAgainstTheTorrent) {
    const MetadataRow& row = GetParam();
    // The first closing "e" ends the "info" dictionary, the second the outer one.
    const std::string buffer = "d4:infod" + row.infoBody + "ee" + row.trailing;
    MetadataExpectation expected;
    expected.pieceCount = row.pieceCount;
    expected.pieceLength = row.pieceLength;
    expected.fileSize = row.fileSize;
    expected.fileHash = FileHashOf(row.entryPieces);
    expected.hashes = &GetSha1Provider();
    ParsedMetadata parsed;
    std::string error;
    EXPECT_EQ(ParseTorrentMetadata(Bytes(buffer), expected, parsed, error), row.ok);
    EXPECT_EQ(error, row.error);
    std::vector<uint32_t> rp;
    for (const MetadataPiece& piece : parsed.pieces) {
        rp.push_back(piece.rp);
        EXPECT_EQ(piece.hash.size(), 20u);
    }
    EXPECT_EQ(rp, row.rp);
    // Also runs for digest_mismatch: pieces and span are filled in even though the digest check
    // then fails.
    if (!row.rp.empty()) {
        // Piece i repeats the byte i + 1, so the last of three pieces is twenty bytes of value 3.
        EXPECT_EQ(parsed.pieces.back().hash, ByteVector(std::string(20, char(row.rp.size()))));
        // The span is the "info" value's own bytes.
        EXPECT_EQ(buffer.substr(parsed.info.begin, parsed.info.end - parsed.info.begin), "d" + row.infoBody + "e");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MetadataTableTest, ::testing::ValuesIn(MetadataRows()),
                         [](const ::testing::TestParamInfo<MetadataRow>& info) { return std::string(info.param.name); });

TEST(TorrentMetadataTest, FailuresWithoutATextLeaveItEmpty) {
    MetadataExpectation expected;
    expected.pieceCount = 1;
    expected.pieceLength = 4096;
    expected.fileSize = 3000;
    expected.hashes = &GetSha1Provider();
    const std::string good = "d4:infod" + Info(4096, Str(Hashes(1))) + "ee";
    ParsedMetadata parsed;
    // Starts non-empty so that the first call has to clear it.
    std::string error = "stale";
    // The entry has no hash yet.
    EXPECT_FALSE(ParseTorrentMetadata(Bytes(good), expected, parsed, error));
    EXPECT_EQ(error, "");
    // Set before the loops, so that the failures below come from the buffers and not from the
    // absent hash.
    expected.fileHash = FileHashOf(Hashes(1));
    // Well-formed bencoding of the wrong shape: no "info" key, an "info" that is an integer, and a
    // list at the top.
    for (const std::string& buffer : {std::string("d5:otheri1ee"), std::string("d4:infoi3ee"), std::string("le")}) {
        SCOPED_TRACE(buffer);
        EXPECT_FALSE(ParseTorrentMetadata(Bytes(buffer), expected, parsed, error));
        EXPECT_EQ(error, "");
    }
    // Malformed bencoding, in contrast, does get a text: an unclosed dictionary, an unknown
    // leading byte, and a stray character inside an integer.
    for (const std::string& buffer : {std::string("d4:infod"), std::string("x"), std::string("d4:infoi3xe")}) {
        SCOPED_TRACE(buffer);
        EXPECT_FALSE(ParseTorrentMetadata(Bytes(buffer), expected, parsed, error));
        EXPECT_EQ(error, "torrent is not valid bencoding");
    }
}

TEST(TorrentMetadataTest, TheFirstInfoMetIsTheOneWhoseSpanIsKept) {
    const std::string nested = "d1:xi7ee";
    // The nested "info" value occupies bytes 12 to 20, end excluded. It is met first although it
    // lies deeper than the outer dictionary's own "info".
    const std::string buffer = "d1:ald4:info" + nested + "ee4:infod1:yi8eee";
    BencEntity value;
    MetadataInfoSpan span;
    ASSERT_TRUE(DecodeBencodeWithInfoSpan(Bytes(buffer), value, span));
    ASSERT_TRUE(span.found);
    EXPECT_EQ(buffer.substr(span.begin, span.end - span.begin), nested);
    // Strings are views of the input.
    const std::string text = "d1:k5:helloe";
    // The span still says found from the decode above, so the decoder must reset it.
    ASSERT_TRUE(DecodeBencodeWithInfoSpan(Bytes(text), value, span));
    EXPECT_FALSE(span.found);
    const std::string_view hello = value.GetDictMap().at("k").GetStringView();
    EXPECT_EQ(hello, "hello");
    // "d1:k5:" takes six bytes, so an uncopied "hello" starts at offset 6.
    EXPECT_EQ(hello.data(), text.data() + 6);
}

TEST(TorrentMetadataTest, NestingStopsAt64Levels) {
    BencEntity value;
    MetadataInfoSpan span;
    // The last count would exhaust the stack of a decoder that recursed once per level without a
    // bound.
    for (const size_t levels : {size_t(64), size_t(65), size_t(1000000)}) {
        SCOPED_TRACE(levels);
        const std::string lists = std::string(levels, 'l') + std::string(levels, 'e');
        const std::string dicts = [&] {
            std::string out;
            // The cap keeps the dictionary text near 500 KB, at five bytes a level, and is still
            // far beyond 64.
            for (size_t i = 0; i < std::min<size_t>(levels, 100000); ++i) out += "d1:k";
            out += "i1e";
            for (size_t i = 0; i < std::min<size_t>(levels, 100000); ++i) out += "e";
            return out;
        }();
        EXPECT_EQ(DecodeBencodeWithInfoSpan(Bytes(lists), value, span), levels <= 64);
        EXPECT_EQ(DecodeBencodeWithInfoSpan(Bytes(dicts), value, span), levels <= 64);
    }
}

struct StringRow {
    std::string input;
    bool ok;
    std::string value;
    // Bytes left unread after a success; not looked at for failing rows.
    size_t rest;
};

// No digits at all reads as length zero, and leading zeros do not count against the length.
// 4294967296 must fail: wrapped to 32 bits it would be 0 and pass as an empty string.
TEST(TorrentMetadataTest, StringsAreALengthAColonAndTheBytes) {
    const std::vector<StringRow> rows = {
        {"5:helloXY", true, "hello", 2},
        {"0005:hello", true, "hello", 0},
        {":rest", true, "", 4},
        {"0:", true, "", 0},
        {"00000000000000000003:abc", true, "abc", 0},
        {"5:hell", false, "", 0},
        {"5x:hello", false, "", 0},
        {"5", false, "", 0},
        {"4294967295:", false, "", 0},
        {"4294967296:", false, "", 0},
        {"99999999999:", false, "", 0},
    };
    for (const StringRow& row : rows) {
        SCOPED_TRACE(row.input);
        std::span<const uint8_t> input = Bytes(row.input);
        std::string value;
        // Takes the span by reference and moves it past the string: "5:helloXY" leaves the two
        // bytes "XY".
        EXPECT_EQ(ReadBencodedString(input, value), row.ok);
        EXPECT_EQ(value, row.value);
        if (row.ok) {
            EXPECT_EQ(input.size(), row.rest);
        } else {
            // A failure consumes nothing, even when the length and colon were readable, as in
            // "5:hell".
            EXPECT_EQ(input.size(), row.input.size());
        }
    }
}

}  // namespace torrent_metadata_test
