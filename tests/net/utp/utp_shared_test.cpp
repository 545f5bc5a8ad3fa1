// What both uTP variants share: packed addresses, the socket hash
// table, the built-in clock and the secure random source.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UtpTestHarness.h"

#include "net/utp/UtpClock.h"
#include "net/utp/UtpHashTable.h"
#include "net/utp/UtpPackedAddr.h"
#include "net/utp/UtpRandom.h"

namespace {

sockaddr_in UtpSharedV4(const char* ip, uint16_t port) {
    // Zeroing the whole structure also clears its padding, which the round trip test compares byte
    // for byte.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 UtpSharedV6(const char* ip, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// The smallest key the table can work with: compute_hash picks the bucket and compare settles
// which entry in it matches.
struct UtpSharedKey {
    uint32_t id;
    uint32_t compute_hash() const { return UtpHashMem(&id, sizeof id); }
    bool compare(const UtpSharedKey& o) const { return id == o.id; }
};

}  // namespace

TEST(UtpPackedAddrTest, DefaultIsMappedAnyPortZero) {
    UtpPackedAddr a;
    EXPECT_TRUE(a.IsV4());
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.ToString(), "0.0.0.0:0");
    sockaddr_storage ss;
    EXPECT_EQ(a.ToSockaddr(&ss), socklen_t(sizeof(sockaddr_in)));
}

TEST(UtpPackedAddrTest, RoundTripsAndTextForms) {
    auto v4 = UtpSharedV4("127.0.0.1", 6881);
    UtpPackedAddr p4(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(p4.bytes, mapped, 16), 0);
    EXPECT_EQ(p4.port, 6881);  // host order
    EXPECT_EQ(p4.ToString(), "127.0.0.1:6881");
    sockaddr_storage ss;
    ASSERT_EQ(p4.ToSockaddr(&ss), socklen_t(sizeof(sockaddr_in)));
    // The comparison covers all of sockaddr_in, so ToSockaddr has to clear the padding as well; ss
    // itself starts out uninitialized.
    EXPECT_EQ(std::memcmp(&ss, &v4, sizeof v4), 0);

    auto v6 = UtpSharedV6("::1", 443);
    UtpPackedAddr p6(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    EXPECT_FALSE(p6.IsV4());
    EXPECT_EQ(p6.ToString(), "[::1]:443");
    ASSERT_EQ(p6.ToSockaddr(&ss), socklen_t(sizeof(sockaddr_in6)));
    auto* back = reinterpret_cast<sockaddr_in6*>(&ss);
    // For IPv6 only the port and the address are compared; flow label and scope are outside this
    // check.
    EXPECT_EQ(back->sin6_port, htons(443));
    EXPECT_EQ(std::memcmp(&back->sin6_addr, &v6.sin6_addr, 16), 0);

    // A v6 address given in mapped form comes back as IPv4.
    auto m6 = UtpSharedV6("::ffff:10.1.2.3", 9);
    UtpPackedAddr pm(reinterpret_cast<sockaddr*>(&m6), sizeof m6);
    // The mapped prefix decides, not the family the address came in with.
    EXPECT_TRUE(pm.IsV4());
    EXPECT_EQ(pm.ToString(), "10.1.2.3:9");
    EXPECT_NE(pm, p4);

    // Too short a length or another family gives the default.
    UtpPackedAddr shortA(reinterpret_cast<sockaddr*>(&v6), 10);
    // Ten bytes cannot hold a sockaddr_in6, so the length has to be checked before the family's
    // fields are read.
    EXPECT_EQ(shortA, UtpPackedAddr());
}

TEST(UtpHashTableTest, HashMemWordsThenBytes) {
    const uint8_t one[4] = {1, 0, 0, 0};
    // The expected values fit a left rotation by 13 for each word: 1 becomes 1 << 13 = 0x2000, and
    // in the last case bit 31 wraps round to bit 12, 0x1000. A trailing byte fits a rotation by 8:
    // 0x2000 combined with 2 is 0x2002, which becomes 0x200200.
    EXPECT_EQ(UtpHashMem(one, 4), 0x2000u);
    const uint8_t five[5] = {1, 0, 0, 0, 2};
    EXPECT_EQ(UtpHashMem(five, 5), 0x200200u);
    EXPECT_EQ(UtpHashMem(five, 0), 0u);
    const uint8_t high[4] = {0, 0, 0, 0x80};  // little-endian word 0x80000000
    EXPECT_EQ(UtpHashMem(high, 4), 0x1000u);
}

TEST(UtpHashTableTest, AddLookupDeleteReuseAndIterate) {
    utpHashTable<UtpSharedKey, int> table;
    EXPECT_EQ(table.Lookup({1}), nullptr);
    for (uint32_t i = 0; i < 200; ++i)
        table.Add({i * 7}) = int(i);
    EXPECT_EQ(table.count(), 200u);
    EXPECT_EQ(table.capacity(), 240u);  // 15, 30, 60, 120, 240
    for (uint32_t i = 0; i < 200; ++i) {
        int* v = table.Lookup({i * 7});
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, int(i));
    }
    // The stored ids are multiples of 7, so 3 was never added.
    EXPECT_EQ(table.Lookup({3}), nullptr);
    for (uint32_t i = 0; i < 200; i += 2)
        EXPECT_TRUE(table.Delete({i * 7}));
    // Id 0 already went in the first pass of the loop above; deleting a missing key reports false.
    EXPECT_FALSE(table.Delete({0}));
    EXPECT_EQ(table.count(), 100u);
    // Deleted entries are reused before the block grows.
    for (uint32_t i = 0; i < 140; ++i)
        table.Add({100000 + i}) = -1;
    // The 140 additions fit exactly: 40 entries of the 240 were never used and 100 were freed by
    // the deletions. One more would have to grow the table.
    EXPECT_EQ(table.capacity(), 240u);

    // Iteration sees every entry once, in bucket order, and survives the
    // deletion of the entry it just returned.
    std::set<uint32_t> seen;
    uint32_t lastBucket = 0;
    utpHashTable<UtpSharedKey, int>::Iterator it;
    while (auto* e = table.Next(it)) {
        // Repeats the table's own choice of bucket, so the 79 here must agree with the table's
        // bucket count or the order check means nothing.
        uint32_t bucket = e->key.compute_hash() % 79;
        EXPECT_GE(bucket, lastBucket);
        lastBucket = bucket;
        EXPECT_TRUE(seen.insert(e->key.id).second);
        // The older ids end at 199 * 7 = 1393, so this deletes just the 140 later entries and
        // leaves 100.
        if (e->key.id >= 100000)
            table.Delete(e->key);
    }
    EXPECT_EQ(seen.size(), 240u);
    EXPECT_EQ(table.count(), 100u);
}

TEST(UtpClockTest, StartsNearZeroAndNeverGoesBack) {
    UtpClock clock;
    uint64_t first = clock.Microseconds();
    EXPECT_LT(first, 1000000u);
    uint64_t last = first;
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = clock.Microseconds();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_LE(clock.Milliseconds(), clock.Microseconds() / 1000);
}

TEST(UtpRandomTest, DrawsAreNotASeededSequence) {
    // libc rand() after srand(1) is a fixed sequence; ours must not follow it.
    srand(1);
    std::vector<int> libc;
    for (int i = 0; i < 8; ++i)
        libc.push_back(rand());
    // Seeding again rewinds rand(). A source built on it would now repeat the eight values saved
    // above, and followsLibc would stay true.
    srand(1);
    std::set<uint32_t> draws;
    uint32_t orBits = 0;
    bool followsLibc = true;
    for (int i = 0; i < 64; ++i) {
        uint32_t r = UtpSecureRandom32();
        draws.insert(r);
        orBits |= r;
        if (i < 8 && r != uint32_t(libc[size_t(i)]))
            followsLibc = false;
    }
    EXPECT_FALSE(followsLibc);
    // Up to three repeats among the 64 draws are tolerated.
    EXPECT_GT(draws.size(), 60u);
    // Each bit must be set in at least one draw. For a uniform source, a given bit stays clear
    // through all 64 with probability 2^-64.
    EXPECT_EQ(orBits, 0xFFFFFFFFu);  // the high bit too: not a 31-bit rand()
}

// Two contexts per thread on two threads, with the built-in clock and random
// source: nothing shared between them (run under the thread sanitizer too).
TEST(UtpThreadsTest, ContextsOnTwoThreadsShareNothing) {
    // Captures nothing: the peers and their contexts live on the thread's own stack, and results
    // leave through the two pointers.
    auto run = [](uint16_t basePort, std::string* received, bool* connected) {
        utptest::Peer a(nullptr, basePort);
        utptest::Peer b(nullptr, uint16_t(basePort + 1));
        UTPSocket* s = UTP_CreateSocket(a.ctx);
        UTP_Connect(s, b.Addr(), sizeof b.addr);
        const std::string data(200000, 'q');
        size_t written = 0;
        // The pass limit ends a stalled transfer, which then shows up as a short string in the
        // checks.
        for (int pass = 0; pass < 200000 && b.received.size() < data.size(); ++pass) {
            // Nothing is written in CS_CONNECTED_FULL, yet that state still counts as connected
            // when the result is taken below.
            if (s->state == utp::CS_CONNECTED && written < data.size()) {
                ssize_t n = UTP_Write(s, data.data() + written, data.size() - written);
                if (n > 0)
                    written += size_t(n);
            }
            for (auto& d : a.TakeSent())
                b.Feed(d.bytes, a);
            for (auto& d : b.TakeSent())
                a.Feed(d.bytes, b);
            a.Tick();
            b.Tick();
            UTP_IssueDeferredAcks(a.ctx);
            UTP_IssueDeferredAcks(b.ctx);
        }
        *connected = s->state == utp::CS_CONNECTED || s->state == utp::CS_CONNECTED_FULL;
        *received = b.received;
    };
    std::string r1, r2;
    bool c1 = false, c2 = false;
    // Each run uses its base port and the next one, so 41001 and 41011 do not overlap. The results
    // are read only after both joins, which makes the unlocked strings and flags free of races.
    std::thread t1(run, uint16_t(41001), &r1, &c1);
    std::thread t2(run, uint16_t(41011), &r2, &c2);
    t1.join();
    t2.join();
    EXPECT_TRUE(c1);
    EXPECT_TRUE(c2);
    EXPECT_EQ(r1, std::string(200000, 'q'));
    EXPECT_EQ(r2, std::string(200000, 'q'));
}
