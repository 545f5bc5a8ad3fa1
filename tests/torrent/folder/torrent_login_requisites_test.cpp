// The identity of a file version in a peer's login: its three forms, how a
// login dictionary is read and written, and when a remote's identity means
// the local entry.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "torrent/TorrentLoginRequisites.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/MemArena.h"

namespace login_requisites_test {

using torrent_test_support::TorrentFolder;

constexpr uint32_t kV1Peer = 0x02050000;
constexpr uint32_t kV2Peer = 0x03010000;
constexpr uint32_t kV3Peer = 0x04000000;

std::string Bytes(const std::string& key, const std::string& value) {
    return std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
}

TorrentLoginRequisites Parse(const std::string& dictionary) {
    bool ok = false;
    const BencodedDict dict = Bencoding::DecodeDict(dictionary.data(), dictionary.size(), &ok);
    EXPECT_TRUE(ok) << dictionary;
    return TorrentLoginRequisites::FromDict(dict);
}

std::string Encode(const TorrentLoginRequisites& requisites) {
    BencodedDict dict;
    requisites.ToDict(dict);
    Memory::ArenaSpan span = Bencoding::SerializeReserved(dict, 64, 0);
    std::string out(reinterpret_cast<const char*>(span.data), span.length);
    span.Reset();
    return out;
}

TEST(TorrentLoginRequisites, ReadFromALoginDictionary) {
    const std::string record(32, 'r');
    struct Case {
        const char* name;
        std::string dictionary;
        TorrentLoginRequisites::Kind kind;
        std::string info;
    };
    const Case cases[] = {
        {"info hash", "d" + Bytes("i", "0123456789abcdefghij") + "e", TorrentLoginRequisites::InfoV1,
         "0123456789abcdefghij"},
        {"owner and time", "d" + Bytes("o", std::string(20, 'o')) + "1:ti77ee", TorrentLoginRequisites::InfoV2, ""},
        {"record", "d" + Bytes("x", record) + "e", TorrentLoginRequisites::InfoV3, ""},
        {"record of 31 bytes", "d" + Bytes("x", std::string(31, 'r')) + "e", TorrentLoginRequisites::InfoV1, ""},
        {"record of 33 bytes", "d" + Bytes("x", std::string(33, 'r')) + "e", TorrentLoginRequisites::InfoV1, ""},
        {"info hash wins over the record", "d" + Bytes("i", "abc") + Bytes("x", record) + "e",
         TorrentLoginRequisites::InfoV1, "abc"},
        {"none", "d1:f1:ae", TorrentLoginRequisites::InfoV1, ""},
    };
    for (const Case& c : cases) {
        const TorrentLoginRequisites got = Parse(c.dictionary);
        EXPECT_EQ(got.GetKind(), c.kind) << c.name;
        EXPECT_EQ(got.GetInfo(), ByteVector(c.info)) << c.name;
        EXPECT_EQ(got.HasHash().has_value(), c.kind == TorrentLoginRequisites::InfoV3) << c.name;
    }
    // Bad lengths leave the default value.
    EXPECT_EQ(Parse("d" + Bytes("x", std::string(33, 'r')) + "e"), TorrentLoginRequisites());
    // A value written and read again is the same value.
    for (const Case& c : cases) {
        const TorrentLoginRequisites got = Parse(c.dictionary);
        EXPECT_EQ(Parse(Encode(got)), got) << c.name;
    }
}

class RequisitesOfEntry : public ::testing::Test {
protected:
    void SetUp() override {
        entry = folder.AddFile("dir.bin", 70000, 3, true);
        entry->SetOwnerTimeRaw(5000);
        entry->SetTimeRaw(1200);
    }
    // The local record with edits, as a remote sends it.
    TorrentLoginRequisites Remote(void (*edit)(uint8_t*)) const {
        std::array<uint8_t, 32> record =
            TorrentLoginRequisites::FromEntry(*entry, kV3Peer, *folder.f.ctx).GetRecord();
        edit(record.data());
        return Parse("d" + Bytes("x", std::string(reinterpret_cast<const char*>(record.data()), 32)) + "e");
    }

    TorrentFolder folder;
    SyncFileEntry* entry = nullptr;
};

TEST_F(RequisitesOfEntry, KindFollowsTheRemoteVersion) {
    const ShareContext& ctx = *folder.f.ctx;
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, 0x02000005, ctx).GetKind(), TorrentLoginRequisites::InfoV1);
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, 0x02FFFFFF, ctx).GetKind(), TorrentLoginRequisites::InfoV1);
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, kV2Peer, ctx).GetKind(), TorrentLoginRequisites::InfoV2);
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, 0x03FFFFFF, ctx).GetKind(), TorrentLoginRequisites::InfoV2);
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, kV3Peer, ctx).GetKind(), TorrentLoginRequisites::InfoV3);
    EXPECT_EQ(TorrentLoginRequisites::FromEntry(*entry, kV1Peer, ctx).GetInfo(), entry->GetHash());

    // Little-endian fields: time, mtime, pieces with the hash bit, size, otime.
    const TorrentLoginRequisites v3 = TorrentLoginRequisites::FromEntry(*entry, kV3Peer, ctx);
    const uint8_t* r = v3.GetRecord().data();
    EXPECT_EQ(r[0] | r[1] << 8, 1200);
    EXPECT_EQ(r[4] | r[5] << 8, 1000);
    EXPECT_EQ(r[12], 3 << 1 | 1);
    EXPECT_EQ(r[16] | r[17] << 8 | r[18] << 16, 70000);
    EXPECT_EQ(r[24] | r[25] << 8, 5000);
    EXPECT_EQ(v3.ToString(), "[1200:1000:70000:5000:1]");
}

TEST_F(RequisitesOfEntry, RemoteMeansTheLocalVersion) {
    const ShareContext& ctx = *folder.f.ctx;
    struct Case {
        const char* name;
        void (*edit)(uint8_t*);
        bool matches;
    };
    const Case cases[] = {
        {"same record", [](uint8_t*) {}, true},
        {"no hash, other otime", [](uint8_t* r) { r[12] &= 0xFE, r[24] ^= 1; }, true},
        {"hash, other otime", [](uint8_t* r) { r[24] ^= 1; }, false},
        {"no hash, other size", [](uint8_t* r) { r[12] &= 0xFE, r[16] ^= 1; }, false},
        {"no hash, other mtime", [](uint8_t* r) { r[12] &= 0xFE, r[4] ^= 1; }, false},
        {"no hash, other time", [](uint8_t* r) { r[12] &= 0xFE, r[0] ^= 1; }, false},
        {"no hash, other owner", [](uint8_t* r) { r[12] &= 0xFE, r[11] ^= 1; }, false},
        {"no hash, other piece count", [](uint8_t* r) { r[12] = uint8_t(r[12] + 2) & 0xFE; }, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Remote(c.edit).Matches(*entry, kV3Peer, ctx), c.matches) << c.name;

    // Kinds never meet: the same entry's identity in one form against the
    // local value of another.
    const TorrentLoginRequisites v1 = TorrentLoginRequisites::FromEntry(*entry, kV1Peer, ctx);
    const TorrentLoginRequisites v2 = TorrentLoginRequisites::FromEntry(*entry, kV2Peer, ctx);
    EXPECT_TRUE(v1.Matches(*entry, kV1Peer, ctx));
    EXPECT_TRUE(v2.Matches(*entry, kV2Peer, ctx));
    EXPECT_FALSE(v1.Matches(*entry, kV3Peer, ctx));
    EXPECT_FALSE(v2.Matches(*entry, kV3Peer, ctx));
    EXPECT_FALSE(Parse("d" + Bytes("x", std::string(31, 'r')) + "e").Matches(*entry, kV3Peer, ctx));
    // InfoV2 compares the owner time.
    entry->SetOwnerTimeRaw(5001);
    EXPECT_FALSE(v2.Matches(*entry, kV2Peer, ctx));
}

// This device's file without hash, asked for with its hash and a later owner
// time: the version this device hashed and announced before a kill lost it.
TEST_F(RequisitesOfEntry, OwnFileWithoutHashMeansItsLaterHashedVersion) {
    const ShareContext& ctx = *folder.f.ctx;
    entry->SetHash(ctx, ByteVector(), entry->GetSize(), entry->GetTotalPieces());
    ASSERT_TRUE(entry->HasNoOwner());
    std::array<uint8_t, 32> base = TorrentLoginRequisites::FromEntry(*entry, kV3Peer, ctx).GetRecord();
    ASSERT_EQ(base[12] & 1, 0);
    base[12] |= 1;
    struct Case {
        const char* name;
        void (*edit)(uint8_t*);
        bool matches;
    };
    const Case cases[] = {
        {"same owner time", [](uint8_t*) {}, true},
        {"later owner time", [](uint8_t* r) { r[25] += 1; }, true},
        {"earlier owner time", [](uint8_t* r) { r[24] -= 1; }, false},
        {"later owner time, other size", [](uint8_t* r) { r[25] += 1, r[16] ^= 1; }, false},
        {"later owner time, other mtime", [](uint8_t* r) { r[25] += 1, r[4] ^= 1; }, false},
        {"later owner time, other time", [](uint8_t* r) { r[25] += 1, r[0] ^= 1; }, false},
        {"later owner time, other owner", [](uint8_t* r) { r[25] += 1, r[11] ^= 1; }, false},
        {"later owner time, other piece count", [](uint8_t* r) { r[25] += 1, r[12] = uint8_t(r[12] + 2); }, false},
    };
    auto remote = [](const std::array<uint8_t, 32>& record) {
        return Parse("d" + Bytes("x", std::string(reinterpret_cast<const char*>(record.data()), 32)) + "e");
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 32> record = base;
        c.edit(record.data());
        EXPECT_EQ(remote(record).Matches(*entry, kV3Peer, ctx), c.matches) << c.name;
    }
    // Another owner's file without hash here is not this device's to hash:
    // a hashed version of it is not the one held.
    entry->SetOwnerId(1);
    std::array<uint8_t, 32> theirs = TorrentLoginRequisites::FromEntry(*entry, kV3Peer, ctx).GetRecord();
    theirs[12] |= 1;
    theirs[25] += 1;
    EXPECT_FALSE(remote(theirs).Matches(*entry, kV3Peer, ctx));
}

}  // namespace login_requisites_test
