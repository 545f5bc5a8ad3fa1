#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/ConversionTableStorage.h"

namespace conversion_table_test {

const ByteVector kInitial(std::string("\xDA\x39\xA3"));

TEST(ConversionTableStorage, GrowsToTheSlotWithEmptyRecords) {
    uint32_t peers = 8;
    ConversionTableStorage storage(kInitial, [&] { return peers; });
    std::lock_guard lock(storage.Mutex());
    ConversionTableStorage::Record* r3 = storage.GetOrCreateRecord(0, 3);
    ASSERT_NE(r3, nullptr);
    ASSERT_EQ(storage.TableSize(0), 4u);
    EXPECT_EQ(storage.TableSize(1), 0u);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        ConversionTableStorage::Record* r = storage.GetOrCreateRecord(0, slot);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->ids.empty());
        EXPECT_EQ(r->digest, kInitial);
    }
    EXPECT_EQ(storage.GetOrCreateRecord(0, 3), r3);

    ConversionTableStorage::Record* r1 = storage.GetOrCreateRecord(0, 1);
    r1->ids = {7, 9};
    EXPECT_EQ(storage.GetOrCreateRecord(0, 1)->ids, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(storage.TableSize(0), 4u);
}

TEST(ConversionTableStorage, ExistingSlotDoesNotGrow) {
    ConversionTableStorage storage(kInitial, [] { return 16u; });
    std::lock_guard lock(storage.Mutex());
    ASSERT_NE(storage.GetOrCreateRecord(1, 4), nullptr);
    ASSERT_EQ(storage.TableSize(1), 5u);
    ConversionTableStorage::Record* r0 = storage.GetOrCreateRecord(1, 0);
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(storage.TableSize(1), 5u);
    EXPECT_EQ(storage.TableSize(0), 0u);
}

TEST(ConversionTableStorage, SlotsAtOrPastThePeerTableAreRefused) {
    uint32_t peers = 3;
    ConversionTableStorage storage(kInitial, [&] { return peers; });
    std::lock_guard lock(storage.Mutex());
    const struct {
        int32_t kind;
        uint32_t slot;
    } refused[] = {{0, 3}, {0, 0xFFFFFFFFu}, {1, 0xFFFFFFFEu}, {2, 0}, {-1, 0}};
    for (const auto& c : refused) {
        EXPECT_EQ(storage.GetOrCreateRecord(c.kind, c.slot), nullptr) << c.kind << "/" << c.slot;
    }
    EXPECT_EQ(storage.TableSize(0), 0u);
    EXPECT_EQ(storage.TableSize(1), 0u);
    peers = 4;  // a new peer joined: its slot is accepted now
    EXPECT_NE(storage.GetOrCreateRecord(0, 3), nullptr);
    EXPECT_EQ(storage.TableSize(0), 4u);
}

}  // namespace conversion_table_test
