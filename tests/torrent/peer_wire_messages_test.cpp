// Payloads of the variable peer-wire messages: what the agent writes, and
// what it accepts from a peer (malformed input refused, never read past).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "torrent/PeerWireMessages.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace peer_wire_messages_test {

namespace M = PeerWireMessages;

std::string Text(const ByteVector& v) { return std::string(v.begin(), v.end()); }
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string WithId(uint8_t id, const std::string& rest) { return std::string(1, char(id)) + rest; }

PeerID Id(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

// ---- QS_EXTENSION framing

struct ExtensionRow {
    const char* name;
    std::string payload;
    bool ok;
    uint64_t restLength;
};

class ExtensionFrameTest : public ::testing::TestWithParam<ExtensionRow> {};

TEST_P(ExtensionFrameTest, SplitsIdDictionaryAndRest) {
    const ExtensionRow& row = GetParam();
    M::ExtensionMessage message;
    ASSERT_EQ(M::DecodeExtensionMessage(Bytes(row.payload), row.payload.size(), message), row.ok);
    if (!row.ok) return;
    EXPECT_EQ(message.extendedId, uint8_t(row.payload[0]));
    EXPECT_EQ(message.restLength, row.restLength);
    EXPECT_EQ(message.rest + message.restLength, Bytes(row.payload) + row.payload.size());
}

std::string Nested(int depth) { return std::string(size_t(depth), 'l') + std::string(size_t(depth), 'e'); }

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtensionFrameTest,
    ::testing::Values(ExtensionRow{"Empty", "", false, 0}, ExtensionRow{"IdOnly", WithId(0, ""), false, 0},
                      ExtensionRow{"Handshake", WithId(0, "d4:reqqi5ee"), true, 0},
                      ExtensionRow{"HandshakeWithExtraBytes", WithId(0, "dex"), false, 0},
                      ExtensionRow{"MetadataCarriesBytes", WithId(2, "d8:msg_typei1eeabc"), true, 3},
                      ExtensionRow{"Id1Ignored", WithId(1, "de"), true, 0},
                      ExtensionRow{"Id5UnusualButDecodes", WithId(5, "d1:xli1e3:abcee"), true, 0},
                      ExtensionRow{"Id6Ignored", WithId(6, "de"), true, 0},
                      ExtensionRow{"Id3Invalid", WithId(3, "de"), false, 0},
                      ExtensionRow{"Id4Invalid", WithId(4, "de"), false, 0},
                      ExtensionRow{"Id7Invalid", WithId(7, "de"), false, 0},
                      ExtensionRow{"NotADictionary", WithId(0, "li1ee"), false, 0},
                      ExtensionRow{"Truncated", WithId(0, "d4:reqqi5"), false, 0},
                      ExtensionRow{"StringPastTheEnd", WithId(2, "d1:a99:xe"), false, 0},
                      ExtensionRow{"DeepNesting", WithId(5, "d1:x" + Nested(5000) + "e"), false, 0}),
    [](const ::testing::TestParamInfo<ExtensionRow>& info) { return std::string(info.param.name); });

// ---- extension handshake

TEST(ExtensionHandshakeTest, OwnHandshakeKeepsItsKeyOrderAndReadsBack) {
    const ByteVector with = M::EncodeExtensionHandshake(true, 70000);
    EXPECT_EQ(Text(with), WithId(0, "d1:md11:ut_metadatai2ee13:metadata_sizei70000e4:reqqi1024e7:max_reqi134217728ee"));
    EXPECT_EQ(Text(M::EncodeExtensionHandshake(false, 70000)),
              WithId(0, "d1:md11:ut_metadatai2ee4:reqqi1024e7:max_reqi134217728ee"));
    EXPECT_LE(with.size(), M::kExtHandshakeBufferSize);

    M::ExtensionMessage message;
    ASSERT_TRUE(M::DecodeExtensionMessage(with.data(), with.size(), message));
    M::ExtensionHandshake hs;
    ASSERT_TRUE(M::ReadExtensionHandshake(message.dict, hs));
    EXPECT_TRUE(hs.hasMetadataSize && hs.hasReqq && hs.hasMaxReq && hs.hasUtMetadata);
    EXPECT_EQ(hs.metadataSize, 70000);
    EXPECT_EQ(hs.reqq, 1024);
    EXPECT_EQ(hs.maxReq, 134217728);
    EXPECT_EQ(hs.utMetadata, 2);
}

struct HandshakeRow {
    const char* name;
    std::string dict;
    M::ExtensionHandshake want;
};

class ExtensionHandshakeReadTest : public ::testing::TestWithParam<HandshakeRow> {};

TEST_P(ExtensionHandshakeReadTest, ReadsKeysByNameWhateverTheirOrder) {
    const HandshakeRow& row = GetParam();
    const std::string payload = WithId(0, row.dict);
    M::ExtensionMessage message;
    ASSERT_TRUE(M::DecodeExtensionMessage(Bytes(payload), payload.size(), message));
    M::ExtensionHandshake hs;
    ASSERT_TRUE(M::ReadExtensionHandshake(message.dict, hs));
    EXPECT_EQ(hs.hasMetadataSize, row.want.hasMetadataSize);
    EXPECT_EQ(hs.metadataSize, row.want.metadataSize);
    EXPECT_EQ(hs.hasReqq, row.want.hasReqq);
    EXPECT_EQ(hs.reqq, row.want.reqq);
    EXPECT_EQ(hs.hasMaxReq, row.want.hasMaxReq);
    EXPECT_EQ(hs.maxReq, row.want.maxReq);
    EXPECT_EQ(hs.hasUtMetadata, row.want.hasUtMetadata);
    EXPECT_EQ(hs.utMetadata, row.want.utMetadata);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtensionHandshakeReadTest,
    ::testing::Values(
        HandshakeRow{"Sorted", "d1:md11:ut_metadatai3ee13:metadata_sizei5000000000e4:reqqi5000ee",
                     {true, 5000000000, true, 5000, false, 0, true, 3}},
        HandshakeRow{"Unsorted", "d7:max_reqi99e4:reqqi0e1:md11:ut_metadatai9eee", {false, -1, true, 0, true, 99, true, 9}},
        HandshakeRow{"NegativeReqqKept", "d4:reqqi-1ee", {false, -1, true, -1, false, 0, false, 0}},
        HandshakeRow{"Empty", "de", {}},
        HandshakeRow{"MNotADictionary", "d1:mi2ee", {}},
        HandshakeRow{"NegativeMetadataIdIgnored", "d1:md11:ut_metadatai-1eee", {}},
        HandshakeRow{"StringValuesIgnored", "d4:reqq2:10e", {}}),
    [](const ::testing::TestParamInfo<HandshakeRow>& info) { return std::string(info.param.name); });

// ---- metadata exchange

TEST(UtMetadataTest, PieceLengthsOfAMetadata) {
    EXPECT_EQ(M::MetadataPieceCount(0), 0u);
    EXPECT_EQ(M::MetadataPieceCount(16384), 1u);
    EXPECT_EQ(M::MetadataPieceCount(16385), 2u);
    EXPECT_EQ(M::MetadataPieceLength(16385, 0), 16384u);
    EXPECT_EQ(M::MetadataPieceLength(16385, 1), 1u);
    EXPECT_EQ(M::MetadataPieceLength(16385, 2), 0u);
    EXPECT_EQ(M::MetadataPieceLength(16385, UINT64_MAX), 0u);
}

TEST(UtMetadataTest, WritesTheRemotesIdAndKeysInOrder) {
    EXPECT_EQ(Text(M::EncodeUtMetadata(7, M::kUtRequest, 3, 0)), WithId(7, "d8:msg_typei0e5:piecei3ee"));
    EXPECT_EQ(Text(M::EncodeUtMetadata(7, M::kUtReject, 3, 0)), WithId(7, "d8:msg_typei2e5:piecei3e10:total_sizei0ee"));
    const std::string block = "abc";
    EXPECT_EQ(Text(M::EncodeUtMetadata(9, M::kUtData, 1, 16387, Bytes(block), block.size())),
              WithId(9, "d8:msg_typei1e5:piecei1e10:total_sizei16387eeabc"));
}

struct UtRow {
    const char* name;
    std::string dict;
    uint64_t dataLength;
    bool ok;
    uint8_t type;
    int64_t piece;
    int64_t totalSize;
};

class UtMetadataReadTest : public ::testing::TestWithParam<UtRow> {};

TEST_P(UtMetadataReadTest, ReadsTypePieceSizeAndBytes) {
    const UtRow& row = GetParam();
    const std::string payload = WithId(M::kExtUtMetadata, row.dict) + std::string(row.dataLength, 'x');
    M::ExtensionMessage message;
    ASSERT_TRUE(M::DecodeExtensionMessage(Bytes(payload), payload.size(), message));
    M::UtMetadataMessage ut;
    ASSERT_EQ(M::ReadUtMetadata(message, ut), row.ok);
    if (!row.ok) return;
    EXPECT_EQ(ut.type, row.type);
    EXPECT_EQ(ut.piece, row.piece);
    EXPECT_EQ(ut.totalSize, row.totalSize);
    if (ut.type == M::kUtData) {
        EXPECT_EQ(ut.length, row.dataLength);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UtMetadataReadTest,
    ::testing::Values(UtRow{"Request", "d8:msg_typei0e5:piecei4ee", 0, true, 0, 4, -1},
                      UtRow{"DefaultsToRequestOfPiece0", "de", 0, true, 0, 0, -1},
                      UtRow{"Reject", "d8:msg_typei2e5:piecei1e10:total_sizei0ee", 0, true, 2, 1, 0},
                      UtRow{"TypeIsLow8Bits", "d8:msg_typei257ee", 0, true, 1, 0, -1},
                      UtRow{"FullPiece", "d8:msg_typei1e5:piecei0e10:total_sizei16385ee", 16384, true, 1, 0, 16385},
                      UtRow{"LastPiece", "d8:msg_typei1e5:piecei1e10:total_sizei16385ee", 1, true, 1, 1, 16385},
                      UtRow{"ZeroSizeKeepsBytesForTheHandler", "d8:msg_typei1e10:total_sizei0ee", 5, true, 1, 0, 0},
                      UtRow{"ShortPiece", "d8:msg_typei1e5:piecei0e10:total_sizei16385ee", 16383, false, 0, 0, 0},
                      UtRow{"LongLastPiece", "d8:msg_typei1e5:piecei1e10:total_sizei16385ee", 2, false, 0, 0, 0},
                      UtRow{"PiecePastTheEnd", "d8:msg_typei1e5:piecei2e10:total_sizei16385ee", 0, false, 0, 0, 0},
                      UtRow{"NegativePiece", "d8:msg_typei1e5:piecei-1e10:total_sizei16385ee", 1, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<UtRow>& info) { return std::string(info.param.name); });

TEST(UtMetadataTest, DataRoundTrip) {
    const std::string block(16384, 'q');
    const ByteVector wire = M::EncodeUtMetadata(2, M::kUtData, 0, 20000, Bytes(block), block.size());
    M::ExtensionMessage message;
    ASSERT_TRUE(M::DecodeExtensionMessage(wire.data(), wire.size(), message));
    M::UtMetadataMessage ut;
    ASSERT_TRUE(M::ReadUtMetadata(message, ut));
    ASSERT_EQ(ut.length, block.size());
    EXPECT_EQ(std::memcmp(ut.data, block.data(), block.size()), 0);
}

// ---- QS_PEERS_LIST

TEST(PeersListTest, RoundTrip) {
    const std::vector<PeerID> peers = {Id(1), Id(2), Id(3)};
    const ByteVector wire = M::EncodePeersList(peers);
    std::vector<PeerID> got;
    ASSERT_TRUE(M::DecodePeersList(wire.data(), wire.size(), got));
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, peers[i].bytes);
}

struct PeersRow {
    const char* name;
    std::string payload;
    bool ok;
    size_t count;
};

class PeersListReadTest : public ::testing::TestWithParam<PeersRow> {};

TEST_P(PeersListReadTest, KeepsTwentyByteStringsOnly) {
    const PeersRow& row = GetParam();
    std::vector<PeerID> got{Id(9)};
    ASSERT_EQ(M::DecodePeersList(Bytes(row.payload), row.payload.size(), got), row.ok);
    if (row.ok) {
        EXPECT_EQ(got.size(), row.count);
    }
}

const std::string kId20(20, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, PeersListReadTest,
    ::testing::Values(PeersRow{"OtherLengthsSkipped", "d5:peersl20:" + kId20 + "19:" + std::string(19, 'b') + "i5e20:" + kId20 + "ee", true, 2},
                      PeersRow{"EmptyList", "d5:peerslee", true, 0},
                      PeersRow{"PeersNotAList", "d5:peers20:" + kId20 + "e", false, 0},
                      PeersRow{"NoPeers", "de", false, 0},
                      PeersRow{"TrailingBytes", "d5:peerslee" "x", false, 0},
                      PeersRow{"NotADictionary", "le", false, 0},
                      PeersRow{"Empty", "", false, 0},
                      PeersRow{"ListLengthPastTheEnd", "d5:peersl20:aaaee", false, 0}),
    [](const ::testing::TestParamInfo<PeersRow>& info) { return std::string(info.param.name); });

// ---- QS_FILE_ENTRY

struct BinaryEntryRow {
    const char* name;
    size_t length;
    bool ok;
};

class FileEntryBinaryTest : public ::testing::TestWithParam<BinaryEntryRow> {};

TEST_P(FileEntryBinaryTest, SplitsEntryAndLittleEndianSize) {
    const BinaryEntryRow& row = GetParam();
    std::string payload(row.length, 'e');
    if (row.length >= 8) std::memcpy(&payload[row.length - 8], "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const uint8_t* entry = nullptr;
    uint64_t entryLength = 0;
    uint64_t size = 0;
    ASSERT_EQ(M::DecodeFileEntryBinary(Bytes(payload), payload.size(), entry, entryLength, size), row.ok);
    if (!row.ok) return;
    EXPECT_EQ(entry, Bytes(payload));
    EXPECT_EQ(entryLength, row.length - 8);
    EXPECT_EQ(size, 0x0807060504030201ull);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileEntryBinaryTest,
                         ::testing::Values(BinaryEntryRow{"Empty", 0, false}, BinaryEntryRow{"SizeOnly", 8, false},
                                           BinaryEntryRow{"OneEntryByte", 9, true},
                                           BinaryEntryRow{"LongEntry", 300, true}),
                         [](const ::testing::TestParamInfo<BinaryEntryRow>& info) { return std::string(info.param.name); });

TEST(FileEntryTest, BinaryRoundTrip) {
    const ByteVector entry(std::string("compact"));
    const ByteVector wire = M::EncodeFileEntryBinary(entry, 123456789012ull);
    ASSERT_EQ(wire.size(), entry.size() + 8);
    const uint8_t* got = nullptr;
    uint64_t length = 0;
    uint64_t size = 0;
    ASSERT_TRUE(M::DecodeFileEntryBinary(wire.data(), wire.size(), got, length, size));
    EXPECT_EQ(ByteVector(got, length), entry);
    EXPECT_EQ(size, 123456789012ull);
}

TEST(FileEntryTest, BencodedFormCarriesInfoSize) {
    BencodedDict form;
    form.InsertString("main", "x", 1);
    const ByteVector wire = M::EncodeFileEntryBencoded(form, 5000000000ull);
    BencodedDict got;
    uint64_t size = 0;
    ASSERT_TRUE(M::DecodeFileEntryBencoded(wire.data(), wire.size(), got, size));
    EXPECT_EQ(size, 5000000000ull);
    EXPECT_EQ(Bencoding::TextOf(*got.Get("main")), "x");
}

struct BencodedEntryRow {
    const char* name;
    std::string payload;
    bool ok;
    uint64_t size;
};

class FileEntryBencodedTest : public ::testing::TestWithParam<BencodedEntryRow> {};

TEST_P(FileEntryBencodedTest, RefusesWhatIsNotOneDictionary) {
    const BencodedEntryRow& row = GetParam();
    BencodedDict got;
    uint64_t size = 77;
    ASSERT_EQ(M::DecodeFileEntryBencoded(Bytes(row.payload), row.payload.size(), got, size), row.ok);
    if (row.ok) {
        EXPECT_EQ(size, row.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FileEntryBencodedTest,
                         ::testing::Values(BencodedEntryRow{"NoInfoSize", "d4:main1:xe", true, 0},
                                           BencodedEntryRow{"NegativeInfoSize", "d9:info_sizei-1ee", false, 0},
                                           BencodedEntryRow{"TrailingBytes", "dex", false, 0},
                                           BencodedEntryRow{"NotADictionary", "i1e", false, 0},
                                           BencodedEntryRow{"Empty", "", false, 0}),
                         [](const ::testing::TestParamInfo<BencodedEntryRow>& info) { return std::string(info.param.name); });

// ---- QS_ERROR

struct ErrorRow {
    const char* name;
    std::string payload;
    bool ok;
    std::string errorName;
    SYNC_ERROR code;
};

class ErrorReadTest : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorReadTest, NamesTheCode) {
    const ErrorRow& row = GetParam();
    std::string name = "stale";
    SYNC_ERROR code = 0;
    ASSERT_EQ(M::DecodeError(Bytes(row.payload), row.payload.size(), name, code), row.ok);
    if (!row.ok) return;
    EXPECT_EQ(name, row.errorName);
    EXPECT_EQ(code, row.code);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorReadTest,
    ::testing::Values(ErrorRow{"Known", "d5:error21:SE_TORRENT_INIT_ERRORe", true, "SE_TORRENT_INIT_ERROR", SE_TORRENT_INIT_ERROR},
                      ErrorRow{"Unknown", "d5:error4:NOPEe", true, "NOPE", SE_INVALID_ERROR},
                      ErrorRow{"Absent", "de", true, "", SE_INVALID_ERROR},
                      ErrorRow{"NotAString", "d5:errori5ee", true, "", SE_INVALID_ERROR},
                      ErrorRow{"TrailingBytes", "dee", false, "", 0},
                      ErrorRow{"NotADictionary", "4:abcd", false, "", 0}),
    [](const ::testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

TEST(ErrorTest, RoundTrip) {
    const ByteVector wire = M::EncodeError(SE_NET_STREAM_ERROR);
    EXPECT_EQ(Text(wire), "d5:error19:SE_NET_STREAM_ERRORe");
    std::string name;
    SYNC_ERROR code = 0;
    ASSERT_TRUE(M::DecodeError(wire.data(), wire.size(), name, code));
    EXPECT_EQ(code, SE_NET_STREAM_ERROR);
}

}  // namespace peer_wire_messages_test
