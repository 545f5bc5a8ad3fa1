/*
 * Checks how datagrams are classified, parsed and composed, then how a message socket cuts a byte
 * stream into frames and writes them. The socket tests run a chain of pipes by hand: bytes enter
 * through the feeder, the listener's events are read after thread.RunAll(), and sends and
 * time-outs are checked after a turn of the pool. Nothing runs in between, so each step can be
 * checked on its own. A chain is released before its test ends, because TearDown expects a pool
 * without pipes.
 */
#include "net/SyncPacket.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "MsgSockTestChain.h"
#include "NetTestPipes.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"

namespace {

// Four bytes of length, highest first, then the payload; the length does not count itself. "abc"
// becomes 0 0 0 3 a b c.
std::string MsgSockFrame(const std::string& payload) {
    const size_t n = payload.size();
    std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return frame + payload;
}

// ---- datagrams

TEST(SyncPacketTest, ClassifiesByTheFirstFiveBytes) {
    // Both inputs shorter than five bytes give 2, even "DUVR", which could still become a known
    // prefix. Five matching bytes are enough for 1; the sixth byte plays no part, and case
    // matters.
    struct Case {
        std::string bytes;
        int isSync;
        int kind;
    } cases[] = {
        {"", 2, 0},
        {"DUVR", 2, 0},
        {"DUVRA", 1, 2},
        {std::string("PLOMX\x07", 6), 1, 1},
        {"PLOMY", 0, 0},
        {"duvra", 0, 0},
        {"junk-bytes", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SyncPacket::IsSyncPacket(c.bytes.data(), c.bytes.size()), c.isSync);
        EXPECT_EQ(SyncPacket::GetKind(c.bytes.data(), c.bytes.size()), c.kind);
    }
}

TEST(SyncPacketTest, BodyIsADictionaryAfterTheHeader) {
    // The explicit length 6 keeps the zero byte, at which a plain literal would end. Bytes after
    // the closing "e" are tolerated, but a list, a bare integer or a cut string (4 announced, 2
    // there) is not a body.
    struct Case {
        std::string bytes;
        bool parses;
    } cases[] = {
        {std::string("PLOMX\x07", 6) + "d1:mi1ee", true},
        {std::string("DUVRA\0", 6) + "d1:m4:pinge", true},
        {std::string("DUVRA\0", 6) + "d1:m4:pingetrailing", true},
        {std::string("DUVRA\0", 6) + "li1ee", false},
        {std::string("DUVRA\0", 6) + "i5e", false},
        {std::string("DUVRA\0", 6) + "d1:m4:pi", false},
        {std::string("DUVRA\0", 6), false},
        {"DUVRA", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        BencodedDict body;
        EXPECT_EQ(SyncPacket::ParseBody(c.bytes.data(), c.bytes.size(), body), c.parses);
        if (c.parses) {
            EXPECT_NE(body.Get("m"), nullptr);
        }
    }
}

TEST(SyncPacketTest, ComposedPacketIsMagicZeroAndBody) {
    BencodedDict body;
    body.InsertCString("m", "ping");
    const SyncPacket agent(body, 2);
    // 6 bytes of header and 11 of body, "d1:m4:pinge".
    EXPECT_EQ(agent.size(), 17u);
    EXPECT_EQ(std::string(agent.begin(), agent.end()), std::string("DUVRA\0d1:m4:pinge", 17));
    const SyncPacket older(body, 1);
    EXPECT_EQ(std::string(older.begin(), older.begin() + 6), std::string("PLOMX\0", 6));

    uint8_t* bytes = nullptr;
    size_t length = 0;
    SyncPacket::Serialize(body, &bytes, &length, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string(agent.begin(), agent.end()));
    // Serialize hands over a buffer that the caller releases with free(), not delete[].
    std::free(bytes);

    const ByteVector& prefix = SyncPacket::GetAgentPrefix();
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), std::string("DUVRA\0", 6));
    // The same address both times: the prefix is one lasting object, not built anew for each call.
    EXPECT_EQ(&prefix, &SyncPacket::GetAgentPrefix());
    BencodedDict parsed;
    ASSERT_TRUE(SyncPacket::ParseBody(agent.data(), agent.size(), parsed));
    EXPECT_EQ(parsed.GetString("m"), "ping");
}

TEST(SyncPacketDeathTest, OnlyKindsOneAndTwoCompose) {
    // In this style the child starts the test program afresh instead of going on from a fork,
    // which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BencodedDict body;
    EXPECT_DEATH(SyncPacket(body, 3), "");
}

// ---- message socket

class MessageSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting is global to the process, so it is put back in TearDown; otherwise a test
        // that lowers it would change the limit for those that run later.
        savedMaxPacket_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;  // the setting's default
    }
    void TearDown() override {
        g_coreSettings.max_packet_size = savedMaxPacket_;
        // Freeing a pipe can take turns of both the pool and the message thread, so they alternate
        // until the count is zero. The bound of 20 turns a leaked pipe into a failed check instead
        // of an endless loop.
        for (int i = 0; i < 20 && pool.pipeCount() != 0; ++i) {
            pool.RunOnce();
            thread.RunAll();
        }
        EXPECT_EQ(pool.pipeCount(), 0);
    }

    // The pool's clock starts at the real second: turns on the test thread
    // read the real clock.
    const int64_t start = static_cast<int64_t>(GetMonotonicMicros() / 1000000);
    // start has to stay declared above pool: members are initialised in declaration order, and the
    // pool takes it as its first second.
    ConnectionPool pool{"test", 1, false, start};
    HandRunMsgThread thread;
    MsgSockTestListener listener;

private:
    int32_t savedMaxPacket_ = 32;
};

TEST_F(MessageSocketTest, FramesAreCutHoweverTheBytesArrive) {
    // Reads need not line up with frames. In the last row "he" waits for "llo", the same read then
    // brings an empty frame and the start of a third, and "q" waits for "r".
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> events;
    } cases[] = {
        {"empty frame", {MsgSockFrame("")}, {"packet "}},
        {"length word split over two reads", {std::string("\0\0", 2), std::string("\0\3abc", 5)}, {"packet abc"}},
        {"length word a byte at a time",
         {std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'), "\2", "x", "y"},
         {"packet xy"}},
        {"two frames in one read", {MsgSockFrame("a") + MsgSockFrame("bc")}, {"packet a", "packet bc"}},
        {"payload split, then a frame and a half",
         {std::string("\0\0\0\5he", 6), "llo" + MsgSockFrame("") + std::string("\0\0\0\2q", 5), "r"},
         {"packet hello", "packet ", "packet qr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgSockTestListener events;
        MsgSockTestChain chain(pool, thread, &events);
        for (const std::string& read : c.reads) chain.feeder->Feed(read);
        thread.RunAll();
        // The chain reports "connected" before any packet, so every expected list begins with it.
        std::vector<std::string> expected{"connected"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(events.events, expected);
        chain.Release(pool, thread);
        EXPECT_EQ(events.events, expected) << "a release the user asked for tells nobody";
    }
}

TEST_F(MessageSocketTest, LargeFramesKeepEveryByteWhateverTheReads) {
    // Within the first grant, and past it by growths; each byte tells its
    // frame and place.
    std::vector<std::string> payloads;
    for (const size_t size : {size_t{300000}, size_t{1048579}, size_t{1200000}}) {
        std::string payload(size, '\0');
        // The pattern repeats every 251 bytes and starts at a value set by the size: 55, 152 and
        // 220 for the three frames. Bytes lost, shifted or taken from a neighbouring frame
        // therefore show up in the comparison.
        for (size_t i = 0; i < size; ++i) payload[i] = char((i * 7 + size) % 251);
        payloads.push_back(std::move(payload));
    }
    std::string stream;
    // The empty frame after each large one is found only if the large one ended at exactly the
    // right byte.
    for (const std::string& payload : payloads) stream += MsgSockFrame(payload) + MsgSockFrame("");
    // From many small reads per frame to reads that span frames: the first one of 777777 bytes
    // holds all 300008 bytes of the first pair and 477769 of what follows.
    for (const size_t read : {size_t{1000}, size_t{131072}, size_t{777777}}) {
        SCOPED_TRACE(read);
        MsgSockTestListener events;
        MsgSockTestChain chain(pool, thread, &events);
        for (size_t at = 0; at < stream.size(); at += read) chain.feeder->Feed(stream.substr(at, read));
        thread.RunAll();
        std::vector<std::string> expected{"connected"};
        for (const std::string& payload : payloads) {
            expected.push_back("packet " + payload);
            expected.push_back("packet ");
        }
        // Compared inside EXPECT_TRUE, which keeps some 2.5 MB of payload out of a failure
        // message.
        EXPECT_TRUE(events.events == expected);
        EXPECT_EQ(chain.socket->frameCapacity(), 0u) << "nothing held between frames";
        chain.Release(pool, thread);
    }
}

TEST_F(MessageSocketTest, TheSizeSettingBoundsAFrameInclusively) {
    // The setting counts units of 1048576 bytes, so 1 admits a payload of exactly that size; the
    // length word is not counted.
    g_coreSettings.max_packet_size = 1;
    {
        MsgSockTestChain chain(pool, thread, &listener);
        const std::string payload(1048576, 'p');
        const std::string frame = MsgSockFrame(payload);
        // In three reads: the buffer grows as they come.
        chain.feeder->Feed(frame.substr(0, 1000));
        chain.feeder->Feed(frame.substr(1000, 500000));
        chain.feeder->Feed(frame.substr(501000));
        thread.RunAll();
        ASSERT_EQ(listener.sizes, std::vector<size_t>{1048576});
        EXPECT_EQ(listener.events.back(), "packet " + payload);
        chain.Release(pool, thread);
    }
    // A listener of its own, so that its events are those of the refused frame alone.
    MsgSockTestListener refused;
    MsgSockTestChain chain(pool, thread, &refused);
    // 1,048,577 announced: one byte over.
    chain.feeder->Feed(std::string("\0\x10\0\x01", 4) + "more");
    thread.RunAll();
    EXPECT_EQ(refused.events, (std::vector<std::string>{
                                  "connected", "closed " + std::to_string(SE_NET_STREAM_ERROR) +
                                                   " received packet with invalid size"}));
    EXPECT_EQ(refused.closedLocation, "MessageSocket");
    // The length word alone decides: the socket is in error although only four bytes of the body,
    // "more", have arrived.
    EXPECT_EQ(chain.socket->state(), DataPipe::kError);
    chain.Release(pool, thread);
    EXPECT_EQ(refused.events.size(), 2u) << "closed is told once";
}

TEST_F(MessageSocketTest, AnAnnouncedLengthAloneTakesNoMemory) {
    MsgSockTestChain chain(pool, thread, &listener);
    // 32 MiB announced (the default limit), 10 bytes sent.
    chain.feeder->Feed(std::string("\x02\0\0\0", 4) + std::string(10, 'z'));
    // The capacity follows the 10 bytes received, not the 33554432 announced. A buffer sized from
    // the length word would let four bytes claim 32 MiB.
    EXPECT_LE(chain.socket->frameCapacity(), 10u + SyncMessageSocket::kGrowthStep);

    // Then it grows with what arrives, never ahead of it by more than the
    // bytes already there plus one step.
    const std::string chunk(100000, 'z');
    size_t received = 10;
    // 30 chunks bring the total to 3000010 bytes, far below the announced length, so the frame
    // stays open and no packet may be reported.
    for (int i = 0; i < 30; ++i) {
        chain.feeder->Feed(chunk);
        received += chunk.size();
        EXPECT_LE(chain.socket->frameCapacity(), SyncMessageSocket::kGrowthFactor * received + SyncMessageSocket::kGrowthStep);
    }
    thread.RunAll();
    EXPECT_EQ(listener.events, std::vector<std::string>{"connected"}) << "nothing until the frame is whole";
    chain.Release(pool, thread);
}

TEST_F(MessageSocketTest, SendPacketWritesTheLengthInTheRoomBeforeThePayload) {
    // With at least four bytes of room the length goes right before the payload and both leave in
    // one write, 7 bytes for "abc". With less room the length is a write of its own and must come
    // first. An empty payload is just the length word.
    struct Case {
        const char* name;
        std::string payload;
        uint64_t room;
        std::vector<std::string> writes;
    } cases[] = {
        {"empty", "", 4, {std::string(4, '\0')}},
        {"empty without room", "", 0, {std::string(4, '\0')}},
        {"four bytes of room", "abc", 4, {std::string("\0\0\0\3abc", 7)}},
        {"no room", "abc", 0, {std::string("\0\0\0\3", 4), "abc"}},
        {"too little room", "abc", 3, {std::string("\0\0\0\3", 4), "abc"}},
    };
    const int64_t savedClock = CachedSteadyClock.load();
    // A fixed value makes the send time exact to compare. The clock is global, hence the saved
    // value put back after the loop.
    CachedSteadyClock.store(946080123);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgSockTestChain chain(pool, thread, &listener);
        EXPECT_EQ(chain.socket->GetLastSendTime(), 0);
        Memory::ArenaSpan payload;
        // The first row skips this and sends a default span that has no buffer; the second row
        // asks for a buffer of zero bytes. Both must produce the same four zero bytes.
        if (!c.payload.empty() || c.room != 4) {
            payload = chain.socket->AllocPacketWithHeader(c.payload.size(), c.room);
            std::memcpy(payload.data, c.payload.data(), c.payload.size());
        }
        chain.socket->SendPacket(std::move(payload));
        // The writes are looked at after this turn of the pool, which carries the packet down to
        // the feeder.
        pool.RunOnce();
        std::vector<std::string> writes;
        for (const std::vector<uint8_t>& w : chain.feeder->writes) writes.emplace_back(w.begin(), w.end());
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(chain.socket->GetLastSendTime(), 946080123);
        chain.Release(pool, thread);
    }
    CachedSteadyClock.store(savedClock);
}

TEST_F(MessageSocketTest, TheTimeOutIsArmedOnceUpAndClearedOnRequest) {
    MsgSockTestListener quiet;
    // Two chains with the same 30 second limit, differing only in the clearing, so the silence of
    // the first cannot be put down to a timer that never fires.
    MsgSockTestChain cleared(pool, thread, &quiet, 30);
    MsgSockTestChain idle(pool, thread, &listener, 30);
    EXPECT_TRUE(cleared.socket->armed.load());
    cleared.socket->ClearTimeoutMT();
    pool.RunOnce();
    EXPECT_FALSE(cleared.socket->armed.load());

    // One second past the limit, in microseconds. Time is passed in, so the test does not wait.
    pool.RunTimers(uint64_t(start + 31) * 1000000);
    thread.RunAll();
    ASSERT_EQ(listener.events.size(), 2u);
    // rfind with position 0 tests for a prefix: the code must match, while the wording after it is
    // left open.
    EXPECT_EQ(listener.events[1].rfind("closed " + std::to_string(SE_NET_TIMEOUT) + " ", 0), 0u) << listener.events[1];
    EXPECT_EQ(quiet.events, std::vector<std::string>{"connected"});
    cleared.Release(pool, thread);
    idle.Release(pool, thread);
}

// ---- message-thread pipe

TEST_F(MessageSocketTest, ClosedFreesTheMessageThreadPipeOnlyOnItsThread) {
    std::vector<std::string> log;
    // Built without the usual chain, so the test can call DataPipeOnState itself and watch the
    // pipe above. The socket counts as one user of the thread for as long as it lives.
    auto* socket = new SyncMessageSocket(&pool, nullptr, 30, &thread);
    auto* above = new NetTestPipe(&pool, "above", &log);
    above->BindWithNext(socket);
    EXPECT_EQ(thread.users.load(), 1);
    const DataPipeError failure(SE_NET_TCP_ERROR);
    // The pipe above is told the state and deleted within this call, but the socket only once its
    // thread has run. A message already queued there can so still reach a live socket; after
    // RunAll the raw pointer is dangling.
    EXPECT_EQ(socket->DataPipeOnState(nullptr, DataPipe::kClosed, failure), DataPipe::kClosed);
    EXPECT_EQ(log, (std::vector<std::string>{"above state 5 code " + std::to_string(SE_NET_TCP_ERROR),
                                             "above deleted"}));
    EXPECT_EQ(thread.users.load(), 1) << "still alive until its thread runs";
    thread.RunAll();
    EXPECT_EQ(thread.users.load(), 0);
}

TEST_F(MessageSocketTest, RestartedTimeOutStartsTheBorrowedClockAtNow) {
    MsgSockTestChain restarted(pool, thread, &listener, 30);
    // 20 of the 30 seconds pass, so nothing is due and the feeder's clock still shows the start.
    pool.RunTimers(uint64_t(start + 20) * 1000000);
    EXPECT_EQ(restarted.feeder->clock.second, start);
    restarted.socket->SetTimeoutMT(std::chrono::seconds(60), false);
    pool.RunOnce();
    EXPECT_EQ(restarted.feeder->clock.second, start) << "without restart the clock stays";
    // With restart the limit counts from now: the clock moves to start + 20. Had it stayed at
    // start, a limit of 10 seconds would already be over.
    restarted.socket->SetTimeoutMT(std::chrono::seconds(10), true);
    pool.RunOnce();
    EXPECT_EQ(restarted.feeder->clock.second, start + 20);
    EXPECT_TRUE(restarted.socket->armed.load());
    restarted.socket->ResetTimeoutMT();
    restarted.socket->ResetTimeoutMT();  // nothing armed any more: nothing happens
    pool.RunOnce();
    EXPECT_FALSE(restarted.socket->armed.load());
    restarted.Release(pool, thread);
}

TEST_F(MessageSocketTest, PacketBuffersComeFromThePoolArenas) {
    MsgSockTestChain chain(pool, thread, &listener);
    Memory::ArenaSpan atStart = chain.socket->AllocPacketWithHeader(100, 0);
    Memory::ArenaSpan withRoom = chain.socket->AllocPacketWithHeader(100, 16);
    Memory::ArenaSpan incoming = chain.socket->AllocPacket(64);
    ASSERT_FALSE(atStart.empty());
    ASSERT_FALSE(withRoom.empty());
    ASSERT_FALSE(incoming.empty());
    // owner points to the start of the block and data to the payload, so their distance is the
    // room in front: 0 here, 16 for the second span. length covers the payload alone.
    EXPECT_EQ(atStart.data, atStart.owner.get());
    EXPECT_EQ(atStart.length, 100u);
    EXPECT_EQ(withRoom.data - withRoom.owner.get(), 16);
    EXPECT_EQ(withRoom.length, 100u);
    EXPECT_EQ(incoming.length, 64u);
    atStart.Reset();
    withRoom.Reset();
    incoming.Reset();
    chain.Release(pool, thread);
}

// Child side: a whole first frame, then, with no address space left for a
// buffer, a 1 MiB frame whose body begins with another whole frame.
[[noreturn]] void MsgSockReadWithoutMemory(bool inOneRead) {
    // The exit code tells the parent the outcome: 0 for the expected events, 1 for others, 2 if
    // the memory size cannot be read, 3 if the limit cannot be set.
    g_coreSettings.max_packet_size = 32;
    const int64_t start = static_cast<int64_t>(GetMonotonicMicros() / 1000000);
    ConnectionPool pool{"test", 1, false, start};
    HandRunMsgThread thread;
    MsgSockTestListener listener;
    MsgSockTestChain chain(pool, thread, &listener);
    // Were the socket to drop the big length word and read on, these inner frames would come out
    // as "packet abc" and "packet def". The filler then brings the body to 1048576 bytes.
    std::string body = MsgSockFrame("abc") + MsgSockFrame("def");
    body.resize(1 << 20, 'x');
    const std::string big = MsgSockFrame(body);
    // In the split case the first read holds the length word and 96 bytes of body, so the buffer
    // has to grow when the rest comes.
    const size_t headSize = inOneRead ? big.size() : 100;
    std::vector<uint8_t> head(big.begin(), big.begin() + headSize);
    std::vector<uint8_t> rest(big.begin() + headSize, big.end());
    chain.feeder->Feed(MsgSockFrame("abc"));
    thread.RunAll();

    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    // The first number in statm is the size of the address space in pages; RLIMIT_AS wants bytes,
    // hence the page size below.
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(2);
    std::fclose(f);
    // Room for small blocks, none for a frame's buffer or its first growth.
    struct rlimit limit;
    // 204800 bytes above the present use. The hard limit drops as well, so an ordinary process
    // cannot raise it again, which is why this runs in a child.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (200 << 10);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    // Moved, not copied: there is no memory for a copy.
    chain.feeder->Feed(std::move(head));
    if (!rest.empty()) chain.feeder->Feed(std::move(rest));
    thread.RunAll();
    // "packet abc" appears once, from the frame sent before the limit; a second one would come
    // from inside the big body.
    const std::vector<std::string> expected{"connected", "packet abc",
                                            "closed " + std::to_string(SE_NET_STREAM_ERROR) + " out of memory"};
    if (listener.events == expected) std::_Exit(0);
    for (const std::string& event : listener.events) std::fprintf(stderr, "event: %s\n", event.c_str());
    // _Exit ends the process without running destructors, so no teardown has to succeed under the
    // memory limit.
    std::_Exit(1);
}

// The stream ends with an error: no exception leaves the network thread,
// and no byte of the body is read as a length.
TEST(MessageSocketMemoryTest, NoBufferForAFrameEndsTheStream) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One read needs the buffer for the whole frame at once, the other fails when a started frame
    // has to grow; both must end the stream in the same way.
    EXPECT_EXIT(MsgSockReadWithoutMemory(true), ::testing::ExitedWithCode(0), "") << "the whole frame in one read";
    EXPECT_EXIT(MsgSockReadWithoutMemory(false), ::testing::ExitedWithCode(0), "") << "a frame that must grow";
}

}  // namespace
