/*
 * Checks the 20-byte peer id as a value: whether it is set, its hexadecimal text, and what is read
 * out of fixed byte ranges. The ids are filled with counting patterns, so a wrong offset or byte
 * order shows up in the expected numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/events/PeerID.h"

namespace peer_id_test {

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
    // The largest value is 19 * 13 = 247, or F7, so no byte wraps. The small first values 00 and
    // 0D show that each byte gives two upper-case digits.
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
    // The first byte becomes 0x20, the next nine become zero, and bytes 10 to 19 are kept. The
    // short key comes from bytes 12 to 19, so a device id keeps the short key of the id it was
    // made from.
    EXPECT_EQ(device.ToString(), "20000000000000000000" "0B0C0D0E0F1011121314");
    EXPECT_EQ(device.GetShortKey(), id.GetShortKey());

    // A cluster id whose last nine bytes are 0xA1..0xA9.
    std::string cluster = "prefix";
    for (int i = 1; i <= 9; ++i) cluster.push_back(static_cast<char>(0xA0 + i));
    PeerID member;
    member.bytes[0] = 0x47;  // kind nibble 4, low nibble free
    for (int i = 1; i <= 9; ++i) member.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // Bytes 1 to 9 of the id must equal the last nine of the cluster id. The cluster string has 6
    // + 9 = 15 bytes, so substr(6) leaves exactly nine and substr(7) only eight, which is too
    // short to match.
    const struct {
        const char* what;
        uint8_t kind;
        int changedByte;  // 0: none
        std::string cluster;
        bool member;
    } rows[] = {
        {"member", 0x47, 0, cluster, true},
        {"exactly nine bytes of cluster id", 0x40, 0, cluster.substr(6), true},
        {"other kind", 0x27, 0, cluster, false},
        {"first byte differs", 0x47, 1, cluster, false},
        {"ninth byte differs", 0x47, 9, cluster, false},
        {"byte ten is not compared", 0x47, 10, cluster, true},
        {"cluster id too short", 0x47, 0, cluster.substr(7), false},
    };
    for (const auto& r : rows) {
        PeerID p = member;
        p.bytes[0] = r.kind;
        // Flipping all bits guarantees a different byte, whatever it held. Positions 1 and 9 are
        // the two ends of the compared range, and 10 lies just past it.
        if (r.changedByte != 0) p.bytes[r.changedByte] ^= 0xFF;
        EXPECT_EQ(p.IsMemberOfCluster(r.cluster), r.member) << r.what;
    }
}

}  // namespace peer_id_test
