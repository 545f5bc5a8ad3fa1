/*
 * Checks the start log, which lays out a marker, a MemLogHeader and a ring of NUL-terminated
 * entries in a caller's buffer, by reading the raw bytes back. The fixture fills the buffer with
 * one byte value, starts the log and takes the last changed byte as the end of the header, so no
 * marker length is written into the tests. The log keeps using the buffer between calls, so the
 * tests start it anew and TearDown detaches it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "logging/MemLog.h"

namespace {

constexpr unsigned char kFill = 0xEE;

// A start log over a buffer prefilled with kFill and guarded by kFill bytes
// behind its end.
class MemLogTest : public ::testing::Test {
protected:
    // The log still refers to bytes_, which dies with the fixture, so it is detached first.
    void TearDown() override { MemLogStart(nullptr, 0); }

    // Starts on a buffer whose ring holds exactly ringCapacity bytes.
    void StartWithRing(size_t ringCapacity) {
        // MarkerLength starts and detaches the log itself, so it has to run before Start, not
        // after it.
        size_t marker = MarkerLength();
        Start(marker + sizeof(MemLogHeader) + ringCapacity);
        ASSERT_EQ(headerAt_, marker);
    }

    void Start(size_t size) {
        bytes_.assign(size + kGuard, static_cast<char>(kFill));
        size_ = size;
        MemLogStart(bytes_.data(), size);
        // The header ends in four zero bytes right before the untouched ring.
        size_t last = 0;
        for (size_t i = 0; i < bytes_.size(); ++i) {
            if (static_cast<unsigned char>(bytes_[i]) != kFill) last = i;
        }
        headerAt_ = last + 1 - sizeof(MemLogHeader);
    }

    static size_t MarkerLength() {
        std::vector<char> probe(512, static_cast<char>(kFill));
        MemLogStart(probe.data(), probe.size());
        size_t last = 0;
        for (size_t i = 0; i < probe.size(); ++i) {
            if (static_cast<unsigned char>(probe[i]) != kFill) last = i;
        }
        // The probe buffer dies on return, so the log must let go of it here.
        MemLogStart(nullptr, 0);
        return last + 1 - sizeof(MemLogHeader);
    }

    MemLogHeader Header() const {
        // Copied out because the header follows a text marker and may not be aligned for its type.
        MemLogHeader h;
        std::memcpy(&h, bytes_.data() + headerAt_, sizeof h);
        return h;
    }
    const char* Ring() const { return bytes_.data() + headerAt_ + sizeof(MemLogHeader); }
    bool GuardIntact() const {
        for (size_t i = size_; i < bytes_.size(); ++i) {
            if (static_cast<unsigned char>(bytes_[i]) != kFill) return false;
        }
        return true;
    }

    static constexpr size_t kGuard = 64;
    std::vector<char> bytes_;
    size_t size_ = 0;
    size_t headerAt_ = 0;
};

TEST_F(MemLogTest, MarkerIsFollowedByZeroedHeaderWithStartTime) {
    time_t before = time(nullptr);
    Start(1024);
    time_t after = time(nullptr);
    EXPECT_THAT(std::string(bytes_.data(), headerAt_),
                ::testing::MatchesRegex(R"(SYNC_MEM_LOG_START [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)"));
    MemLogHeader h = Header();
    EXPECT_GE(h.startTime, before);
    EXPECT_LE(h.startTime, after);
    EXPECT_EQ(h.lastWriteTime, 0);
    EXPECT_EQ(h.position, 0);
    EXPECT_EQ(h.zeroFill, 0u);
}

TEST_F(MemLogTest, EntriesTooShortOrTooLongAreDropped) {
    StartWithRing(100);
    // With a ring of 100, 99 is the first length that is too long; the next test shows that 98 is
    // still taken.
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(99), size_t(100), size_t(5000)}) {
        std::string entry(length, 'd');
        MemLogAppend(entry.data(), entry.size());
        EXPECT_EQ(Header().position, 0) << length;
        EXPECT_EQ(Header().lastWriteTime, 0) << length;
    }
    EXPECT_EQ(static_cast<unsigned char>(Ring()[0]), kFill);
    EXPECT_TRUE(GuardIntact());
}

TEST_F(MemLogTest, EntryWrapsWhenRoomIsNotMoreThanItsLength) {
    StartWithRing(100);
    // 98 characters and the NUL use 99 of the 100 bytes, which leaves one byte free.
    std::string big(98, 'b');
    MemLogAppend(big.data(), big.size());
    EXPECT_EQ(Header().position, 99);
    EXPECT_EQ(std::string(Ring()), big);
    EXPECT_NE(Header().lastWriteTime, 0);
    MemLogAppend("abc", 3);  // one byte left: back to the start
    EXPECT_EQ(Header().position, 4);
    EXPECT_STREQ(Ring(), "abc");
    EXPECT_TRUE(GuardIntact());
}

TEST_F(MemLogTest, WrapBoundary) {
    // An entry of n characters needs n + 1 bytes, so the room must exceed its length. After 50
    // characters the position is 51 and 49 bytes are free: 48 characters end exactly at 100, while
    // 49 go back to offset 0.
    const struct {
        size_t first;
        size_t second;
        int secondAt;
    } cases[] = {
        {50, 48, 51},  // room 49 > 48: fits exactly, ring full afterwards
        {50, 49, 0},   // room 49 == 49: no room for the NUL, wraps
        {3, 95, 4},    // room 96 > 95
        {3, 96, 0},    // room 96 == 96
    };
    for (const auto& c : cases) {
        StartWithRing(100);
        std::string first(c.first, '1');
        std::string second(c.second, '2');
        MemLogAppendString(first);
        MemLogAppendString(second);
        EXPECT_EQ(std::string(Ring() + c.secondAt), second) << c.first << "/" << c.second;
        // For 50/48 this is 51 + 48 + 1 = 100: a full ring leaves the position at its end, and the
        // wrap is left to the next entry.
        EXPECT_EQ(Header().position, c.secondAt + static_cast<int>(c.second) + 1);
        EXPECT_TRUE(GuardIntact());
    }
}

TEST_F(MemLogTest, PrintPrefixesCachedWallClock) {
    StartWithRing(100);
    // The cached clock is shared by the whole process, so its value is put back after the print.
    int64_t saved = CachedWallClock.load();
    CachedWallClock.store(1234);
    MemLogPrint("hello %s %d", "there", 5);
    CachedWallClock.store(saved);
    EXPECT_STREQ(Ring(), "1234 hello there 5");
    EXPECT_EQ(Header().position, static_cast<int>(std::strlen("1234 hello there 5")) + 1);
}

TEST_F(MemLogTest, BufferWithoutRoomForHeaderTakesNoEntries) {
    size_t marker = MarkerLength();
    // Start cannot be used here: it locates the header by the last written byte, and ten bytes
    // behind the marker do not hold a header.
    bytes_.assign(marker + 10 + kGuard, static_cast<char>(kFill));
    size_ = marker + 10;
    MemLogStart(bytes_.data(), size_);
    MemLogAppend("entry", 5);
    EXPECT_TRUE(GuardIntact());
}

}  // namespace
