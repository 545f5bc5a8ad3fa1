/*
 * Exercises the raw allocation functions, the pool lookup beside them and the growth of
 * ByteVector. Pool identity is checked by address, from the test's own thread and from a second
 * one, and ByteVector by its text, size and capacity.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"

namespace {

TEST(Memory, FreeAcceptsNullAndMallocResults) {
    MemFree(nullptr);
    void* p = MemAlloc(64);
    ASSERT_NE(p, nullptr);
    MemFree(p);
}

TEST(Memory, DefaultPoolIsSharedAndReusable) {
    auto& none = LargeBlockAlloc::AcquireWorkerPool(false);
    EXPECT_EQ(&none, &LargeBlockAlloc::DefaultPool());
    // The pool table is empty, so asking for a pool also yields the default one.
    auto& wanted = LargeBlockAlloc::AcquireWorkerPool(true);
    EXPECT_EQ(&wanted, &LargeBlockAlloc::DefaultPool());
    EXPECT_EQ(LargeBlockAlloc::ReleaseWorkerPool(wanted), 0);
    std::thread([] {
        auto& p = LargeBlockAlloc::AcquireWorkerPool(true);
        EXPECT_EQ(&p, &LargeBlockAlloc::DefaultPool());
        void* b = MemAlloc(10);
        MemFree(b);
        EXPECT_EQ(LargeBlockAlloc::ReleaseWorkerPool(p), 0);
    }).join();
}

TEST(ByteVector, HexTextAndEquality) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(ByteVector(bytes, 3).ToString(), "00AB10");
    EXPECT_EQ(ByteVector().ToString(), "");
    ByteVector a, b;
    // Reserved but unused room must not count in equality: both vectors hold 0 bytes.
    b.reserve(100);
    EXPECT_EQ(a, b);
    EXPECT_NE(ByteVector(bytes, 3), ByteVector(bytes, 2));
}

TEST(ByteVector, AssignAndGrowth) {
    ByteVector v(std::string("abc"));
    // A null source empties the vector whatever length is given, while the 3-byte buffer stays for
    // reuse.
    v.Assign(nullptr, 5);
    EXPECT_TRUE(v.empty());
    EXPECT_GE(v.capacity(), 3u);

    ByteVector full;
    full.reserve(8);
    full.resize(8);
    // A full vector doubles, 8 to 16; the empty one below grows to exactly the 20 bytes asked for.
    full.push_back(1);
    EXPECT_EQ(full.capacity(), 16u);

    ByteVector fresh;
    const uint8_t twenty[20] = {};
    fresh.Append(twenty, 20);
    EXPECT_EQ(fresh.capacity(), 20u);

    ByteVector moved(std::move(fresh));
    EXPECT_EQ(moved.size(), 20u);
    EXPECT_TRUE(fresh.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
