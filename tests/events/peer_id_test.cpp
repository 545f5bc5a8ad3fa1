/*
 * Pins down the 20-byte PeerID: its text forms, its byte layout, its kinds, and its comparison and
 * hash, along with the packing of PeerVersion. Byte 0 carries the kind, bytes 1 to 9 hold the
 * cluster part of a cluster member, and bytes 10 to 19 identify the device. The conversions
 * between kinds rewrite the first ten bytes and keep the last ten, which is what lets SameDevice
 * match ids of different kinds. Text or bytes that cannot be read give the empty id instead of an
 * error, while a cluster id that is too short ends the process.
 */
#include "events/PeerID.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "util/memory/ByteVector.h"

namespace peer_id_test {

// Gives bytes that differ by position, so a shifted or swapped byte shows up in a comparison.
// Values wrap modulo 256. Filled(0x20, 0x0B) gives 0x20, 0x2B, 0x36 and so on, up to 0xF1 in byte
// 19.
PeerID Filled(uint8_t first, uint8_t step) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(first + i * step);
    return id;
}

const std::string kCluster = "cluster-0123456789";  // last nine: "123456789"

TEST(PeerIDText, EmptyIdPrintsZerosAndLettersAndIsNotSet) {
    const PeerID empty;
    EXPECT_EQ(empty.ToString(), std::string(40, '0'));
    EXPECT_EQ(empty.ToBase32(), std::string(32, 'A'));
    EXPECT_FALSE(empty.IsSet());
    EXPECT_TRUE(empty.IsEmpty());
    // The static form takes a pointer and turns null into an empty string, which keeps "no id"
    // apart from the empty id and its forty zeros.
    EXPECT_EQ(PeerID::ToHexString(nullptr), "");
    EXPECT_EQ(PeerID::ToHexString(&empty), std::string(40, '0'));
}

TEST(PeerIDText, ShortFormIsTheLastTwoBytes) {
    PeerID id;
    // Bytes 0 and 17 are set only to show that they do not leak into the short form.
    id.bytes[0] = 0x77;
    id.bytes[17] = 0xEE;
    id.bytes[18] = 0x12;
    id.bytes[19] = 0xAB;
    EXPECT_EQ(id.ShortId(), 0x12ABu);
    EXPECT_EQ(id.ToShortString(), "12AB");
    // Small values keep their leading zeros: 0x000F prints as four digits.
    id.bytes[18] = 0;
    id.bytes[19] = 0x0F;
    EXPECT_EQ(id.ToShortString(), "000F");
}

TEST(PeerIDText, ParsesEveryTextForm) {
    const PeerID sample = Filled(0x20, 0x0B);
    const std::string upper = sample.ToString();
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string base32 = sample.ToBase32();
    // Sixteen base32 characters carry 16 * 5 = 80 bits, which is ten bytes. The rest of the id
    // stays zero.
    PeerID firstTen;
    for (size_t i = 0; i < 10; ++i) firstTen.bytes[i] = sample.bytes[i];

    // Forty characters can be hex or base32, so length alone does not decide. A full hex text
    // gives 20 bytes. Forty base32 characters give 200 bits, or 25 bytes, of which the last five
    // are dropped. The row ending in "Z9" fails both ways, since Z is not a hex digit and 9 is not
    // in the base32 alphabet.
    const struct {
        const char* name;
        std::string text;
        PeerID expected;
    } rows[] = {
        {"hex upper", upper, sample},
        {"hex lower", lower, sample},
        {"base32", base32, sample},
        {"base32 lower case with blanks and dashes", "  " + base32.substr(0, 8) + "-" + base32.substr(8), sample},
        {"longer base32 keeps the first 20 bytes", base32 + "AAAAAAAA", sample},
        {"16 base32 characters fill bytes 0 to 9", base32.substr(0, 16), firstTen},
        {"40 characters, one neither hex nor base32", std::string(38, 'A') + "Z9", PeerID{}},
        {"empty", "", PeerID{}},
        {"garbage", "!!", PeerID{}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Compares the printed forms, so a failing row shows both ids as readable hex.
        EXPECT_EQ(PeerID::FromString(r.text).ToString(), r.expected.ToString());
    }
    // 40 characters that are base32 but not hex: read as base32, first 20 bytes.
    const PeerID zeds = PeerID::FromString(std::string(40, 'Z'));
    EXPECT_TRUE(zeds.IsSet());
    EXPECT_EQ(zeds, PeerID::FromString(std::string(32, 'Z')));
}

TEST(PeerIDBytes, OnlyExactlyTwentyBytesMakeAnId) {
    const PeerID sample = Filled(1, 1);
    // The lengths are zero and one to either side of 20. Short input is not padded and long input
    // is not cut: both give the empty id.
    for (size_t length : {size_t{0}, size_t{19}, size_t{21}}) {
        SCOPED_TRACE(length);
        ByteVector bytes(length, 0x55);
        EXPECT_TRUE(PeerID::FromBytes(bytes).IsEmpty());
        const std::string text(length, 'x');
        EXPECT_TRUE(PeerID::FromBytes(&text).IsEmpty());
    }
    EXPECT_TRUE(PeerID::FromBytes(static_cast<const std::string*>(nullptr)).IsEmpty());
    EXPECT_EQ(PeerID::FromBytes(ByteVector(sample.bytes.data(), 20)), sample);
    const std::string raw(reinterpret_cast<const char*>(sample.bytes.data()), 20);
    EXPECT_EQ(PeerID::FromBytes(&raw), sample);
}

TEST(PeerIDKinds, MadeIdsCarryTheirKindByte) {
    const PeerID device = PeerID::GenerateDevicePeerID();
    EXPECT_EQ(device.bytes[0], 0x20);
    // Two generated ids must differ, so the part after the kind byte cannot be constant.
    EXPECT_FALSE(device == PeerID::GenerateDevicePeerID());

    const PeerID console = PeerID::CreateMCPeerID();
    EXPECT_EQ(console.bytes[0], 0x22);
    for (size_t i = 1; i < 20; ++i) EXPECT_EQ(console.bytes[i], 0) << i;

    // The source has a foreign kind byte and nonzero bytes 1 to 9. The device form replaces all
    // ten of them, and SameDevice still matches, so it looks only at the later bytes.
    const PeerID any = Filled(0x37, 3);
    const PeerID plain = any.GetDevicePeerID();
    EXPECT_EQ(plain.bytes[0], 0x20);
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(plain.bytes[i], 0) << i;
    EXPECT_TRUE(plain.SameDevice(any));

    const PeerID member = PeerID::CreateClusterPeerID(kCluster, any);
    EXPECT_EQ(member.bytes[0], 0x24);
    // Only the last nine bytes of the cluster id are stored, right after the kind byte. Cluster
    // ids that differ only before those nine bytes give the same cluster part.
    EXPECT_EQ(std::string(member.bytes.begin() + 1, member.bytes.begin() + 10), "123456789");
    EXPECT_TRUE(member.SameDevice(any));
}

TEST(PeerIDKinds, MembershipLooksAtTheLowNibbleAndTheClusterPart) {
    const PeerID device = Filled(0x20, 5);
    const PeerID member = PeerID::CreateClusterPeerID(kCluster, device);
    // 0x14 and 0x40 tell the two nibbles apart: the first has a low nibble of 4 and counts as a
    // member, the second has its 4 in the high nibble and does not.
    PeerID lowNibbleFour = member;
    lowNibbleFour.bytes[0] = 0x14;
    PeerID highNibbleFour = member;
    highNibbleFour.bytes[0] = 0x40;
    PeerID otherCluster = member;
    otherCluster.bytes[5] ^= 1;

    const struct {
        const char* name;
        PeerID id;
        bool member;
    } rows[] = {
        {"made member", member, true},
        {"kind 0x14", lowNibbleFour, true},
        {"kind 0x40", highNibbleFour, false},
        {"other cluster part", otherCluster, false},
        {"device id", device, false},
        {"empty", PeerID{}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.id.IsMemberOfCluster(kCluster), r.member);
        // The cluster part is empty exactly when the kind byte is not that of a member. The row
        // with another cluster part still returns one, though it is no member of kCluster.
        EXPECT_EQ(r.id.GetClusterPart().empty(), !r.id.IsClusterMemberKind());
    }
    EXPECT_EQ(member.GetClusterPart().size(), 9u);
}

TEST(PeerIDKinds, SameDeviceAndSameClusterCompareTheirHalves) {
    const PeerID deviceA = Filled(0x20, 7);
    const PeerID deviceB = Filled(0x20, 11);
    const PeerID memberA = PeerID::CreateClusterPeerID(kCluster, deviceA);
    const PeerID memberB = PeerID::CreateClusterPeerID(kCluster, deviceB);
    const PeerID elsewhereA = PeerID::CreateClusterPeerID("another-cluster-id", deviceA);

    EXPECT_TRUE(deviceA.SameDevice(memberA));
    EXPECT_FALSE(deviceA == memberA);
    EXPECT_TRUE(memberA.SameCluster(memberB));
    EXPECT_FALSE(memberA.SameDevice(memberB));
    EXPECT_FALSE(memberA.SameCluster(elsewhereA));
    EXPECT_TRUE(memberA.SameDevice(elsewhereA));
}

TEST(PeerIDDeathTest, ClusterIdOfNineBytesOrFewerIsAProgrammingError) {
    // Nine bytes is the longest length still refused, so a cluster id needs at least ten. The
    // empty pattern accepts whatever the dying process prints.
    EXPECT_DEATH(PeerID::CreateClusterPeerID("123456789", PeerID{}), "");
    EXPECT_DEATH((void)PeerID{}.IsMemberOfCluster("short"), "");
}

TEST(PeerIDValue, OrderIsBytewiseAndHashTakesOnlyTheLastFourBytes) {
    PeerID a = Filled(0, 1);
    PeerID b = a;
    b.bytes[0] = 0xFF;
    b.bytes[15] = 0x80;  // differs only in bytes 0..15
    // Equal hashes are intended here: a and b share bytes 16 to 19. Equality still looks at all 20
    // bytes, so the set below keeps both.
    EXPECT_EQ(std::hash<PeerID>{}(a), std::hash<PeerID>{}(b));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b);  // unsigned: 0xFF sorts last
    // Bytes 16 to 19 are 0x10, 0x11, 0x12 and 0x13, read with the lowest byte first.
    EXPECT_EQ(std::hash<PeerID>{}(a), size_t{0x13121110});
    std::unordered_set<PeerID> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PeerVersionValue, PacksMajorMinorAndBuild) {
    // Major takes the top byte, minor the next and build the low 16 bits. Versions therefore
    // compare as plain integers: 2.2.65535 is 0x0202FFFF, just below 2.3.0 at 0x02030000.
    EXPECT_EQ(PeerVersion(1, 3, 1), 0x01030001u);
    EXPECT_EQ(PeerVersion(2, 11, 5), 0x020B0005u);
    EXPECT_LT(PeerVersion(2, 2, 65535), PeerVersion(2, 3, 0));
}

TEST(PeerIdText, SetAndHexadecimal) {
    struct Row {
        const char* what;
        PeerID id;
        bool set;
        std::string hex;
    };
    PeerID lastByte;
    lastByte.bytes[19] = 0x01;
    PeerID firstByte;
    firstByte.bytes[0] = 0xAB;
    PeerID counting;
    for (size_t i = 0; i < counting.bytes.size(); ++i) counting.bytes[i] = static_cast<uint8_t>(i * 13);
    const std::vector<Row> rows = {
        {"all zero", PeerID(), false, std::string(40, '0')},
        {"last byte", lastByte, true, std::string(38, '0') + "01"},
        {"first byte", firstByte, true, "AB" + std::string(38, '0')},
        {"every byte", counting, true, "000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.id.IsSet(), row.set) << row.what;
        EXPECT_EQ(row.id.ToString(), row.hex) << row.what;
    }
}

TEST(PeerIdKeys, ShortKeyDeviceIdAndClusterMembership) {
    PeerID id;
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(i + 1);
    // Bytes 12..19 are 13..20; the first of them is the lowest.
    EXPECT_EQ(id.GetShortKey(), 0x14131211100F0E0Dull);

    const PeerID device = id.GetDevicePeerID();
    // Bytes 10 to 19 hold 11 to 20, printed as 0B to 14, and they survive unchanged. The short key
    // reads bytes 12 to 19, so it is the same for the id and its device form.
    EXPECT_EQ(device.ToString(), "20000000000000000000" "0B0C0D0E0F1011121314");
    EXPECT_EQ(device.GetShortKey(), id.GetShortKey());

    // A cluster id whose last nine bytes are 0xA1..0xA9.
    std::string cluster = "prefix";
    for (int i = 1; i <= 9; ++i) cluster.push_back(static_cast<char>(0xA0 + i));
    PeerID member;
    member.bytes[0] = 0x24;  // low nibble 4: a cluster member
    for (int i = 1; i <= 9; ++i) member.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // "prefix" plus nine bytes makes 15, so substr(5) leaves "x" and the nine: the shortest
    // cluster id allowed. The changed bytes mark the edges of the comparison, with 1 and 9 inside
    // it and 10 already in the device part.
    const struct {
        const char* what;
        uint8_t kind;
        int changedByte;  // 0: none
        std::string cluster;
        bool member;
    } rows[] = {
        {"member", 0x24, 0, cluster, true},
        {"ten bytes of cluster id", 0x24, 0, cluster.substr(5), true},
        {"high nibble 4 only", 0x47, 0, cluster, false},
        {"other kind", 0x27, 0, cluster, false},
        {"first byte differs", 0x24, 1, cluster, false},
        {"ninth byte differs", 0x24, 9, cluster, false},
        {"byte ten is not compared", 0x24, 10, cluster, true},
    };
    for (const auto& r : rows) {
        PeerID p = member;
        p.bytes[0] = r.kind;
        // Flips every bit of one byte. Index 0 can stand for "none" because the kind column
        // already sets byte 0.
        if (r.changedByte != 0) p.bytes[r.changedByte] ^= 0xFF;
        EXPECT_EQ(p.IsMemberOfCluster(r.cluster), r.member) << r.what;
    }
}

}  // namespace peer_id_test
