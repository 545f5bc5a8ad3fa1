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

}  // namespace peer_id_test
