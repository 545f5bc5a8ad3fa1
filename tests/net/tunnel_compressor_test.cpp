// The compressor between a tunnel and its connection, on a pool run by the
// test thread and a real worker pool: what goes down becomes compressed
// tunnel packets, what comes up is inflated or passed through in arrival
// order, bad packets fail the pipe (never the process), and a close waits
// for the jobs still running.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TunnelTestSupport.h"
#include "fs/WorkerPool.h"
#include "net/TunnelCompressor.h"
#include "util/codec/ByteOrder.h"

namespace tunnel_compressor_test {

using namespace tunneltest;

// One zlib stream of the bytes, as a peer's compressor sends it.
Bytes Deflate(const Bytes& in) {
    // compressBound is the worst case, so the buffer cannot be too small. compress2 then
    // overwrites size with the length it really used, and the resize below cuts the rest off.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(size);
    return out;
}
// Inflates exactly one zlib stream in 64 KiB steps. Input that ends early makes inflate return an
// error instead of Z_OK, so the loop ends and the Z_STREAM_END check reports it. Bytes left behind
// the stream show up in the avail_in check.
Bytes Inflate(const Bytes& in) {
    z_stream zs;
    // inflateInit reads the allocator and input fields, so they have to be null beforehand; null
    // allocators select zlib's own.
    std::memset(&zs, 0, sizeof(zs));
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    Bytes out;
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    uint8_t chunk[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof(chunk);
        status = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    return out;
}
// Wraps the bytes as one complete stream in one packet with id 0, the id that Sent also expects on
// what the compressor writes.
Bytes Compressed(const Bytes& plain) { return V2(TUNNEL_COMPRESSED, 0, Deflate(plain)); }
// Text-like bytes: compressible, but not trivially.
Bytes Text(size_t n, unsigned seed = 1) {
    static const char* words[] = {"tunnel ", "stream ", "branch ", "folder ", "agent ", "peer ", "sync ", "\n"};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < n) {
        // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same text on each run.
        // The word is picked from bits 16 to 18, because the low bits of such a generator repeat
        // after very few steps.
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 8];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word usually overshoots n, so it is cut to give exactly n bytes.
    out.resize(n);
    return out;
}

// A worker job that holds its worker until released.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers both a spurious wakeup and an Open that came before the Wait.
        // Nothing resets open_, so a gate once opened lets later waiters straight through.
        cv_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};
// Occupies a worker thread for as long as the gate is shut. The gate is not owned: it must outlive
// the job, and it must be opened before anything waits for that worker to finish.
class GateJob final : public Worker::Job {
public:
    explicit GateJob(Gate* gate) : gate_(gate) {}
    bool Perform() override {
        gate_->Wait();
        return true;
    }
    bool Complete() override { return true; }
    int64_t GetPreferredWorker() const override { return 0; }

private:
    Gate* gate_;
};

// A wire, the compressor on it and a consumer on top; the test thread is
// the pool's network thread.
class CompressorTest : public ::testing::Test {
protected:
    // Tests that build several chains call this themselves after each round, and gtest calls it
    // once more at the end. The null check on wire makes that extra call skip the close.
    void TearDown() override {
        // What is left closes from below, as a dropped connection does.
        if (wire != nullptr) wire->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
        wire = nullptr;
        // The pipes must be gone before the workers stop, because a compressor with a job still
        // running puts off its own deletion until that job has completed.
        EXPECT_TRUE(PumpUntil([&] { return pool.pipeCount() == 0; }));
        if (workers) workers->Stop();
    }

    // Builds one chain, with each pipe's next being the pipe nearer the connection. Connect comes
    // last so that the state change finds the whole chain in place. The pointers from an earlier
    // round are overwritten here, so TearDown has to have run first.
    void Make(uint32_t workerCount) {
        workers = std::make_shared<WorkerPool>("compress", workerCount, false);
        workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
        Pump();
        wire = new Wire(&pool);
        compressor = new TunnelCompressor(&pool, workers);
        consumer = new Consumer(&pool);
        compressor->SetNextPipe(wire);
        consumer->SetNextPipe(compressor);
        wire->Connect();
    }
    void Pump(int turns = 1) {
        for (int i = 0; i < turns; ++i) {
            // The empty task ensures that at least one task is queued before each RunOnce.
            pool.QueueNT([] {});
            pool.RunOnce();
        }
    }
    // Turns of the pool until done holds, within a bound.
    template <class Done>
    bool PumpUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The condition is tested before the clock, so one that already holds costs no turn and
        // cannot time out.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pump();
            std::this_thread::yield();
        }
        return true;
    }
    // Copies the bytes into the pool's outgoing memory and hands that span over by move, so the
    // caller's vector may go away right after the call.
    void Write(const Bytes& bytes) {
        Memory::ArenaSpan span = pool.AllocOutgoing(bytes.size());
        std::memcpy(span.data, bytes.data(), bytes.size());
        compressor->WriteBuffer(std::move(span));
    }
    // The tests wait on this after feeding packets from below as well as after writes, so they
    // depend on it covering decompression jobs too.
    bool Idle() { return !compressor->HasPendingWriteData(); }
    // The packets the compressor wrote, their payloads inflated and joined.
    Bytes Sent(size_t* packets = nullptr) {
        Bytes out;
        const std::vector<Parsed> parsed = Parse<TunnelConnectionVersion2Traits>(wire->Take());
        for (const Parsed& p : parsed) {
            // These are EXPECT checks because gtest's ASSERT macros only work in functions
            // returning void. A mismatch is recorded and the helper carries on.
            EXPECT_EQ(p.command, TUNNEL_COMPRESSED);
            EXPECT_EQ(p.id, 0u);
            const Bytes run = Inflate(p.payload);
            out.insert(out.end(), run.begin(), run.end());
        }
        if (packets != nullptr) *packets = parsed.size();
        return out;
    }

    // One pool serves each Make of a test, so pipeCount has to fall back to zero between rounds
    // for the next chain to be counted correctly.
    ConnectionPool pool{"compress", 1, false, 0};
    std::shared_ptr<WorkerPool> workers;
    // These three are not owned by the fixture. The pipes are deleted when the chain closes, after
    // which compressor and consumer must not be dereferenced until the next Make.
    Wire* wire = nullptr;
    TunnelCompressor* compressor = nullptr;
    Consumer* consumer = nullptr;
};

TEST_F(CompressorTest, AHundredBytesLeaveAsOneCompressedPacketThatInflatesBack) {
    Make(2);
    const Bytes written = Text(100);
    Write(written);
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    const Bytes stream = wire->Take();
    // The header takes ten bytes: version at 0, big-endian length at 1 to 4, command at 5 and
    // big-endian id at 6 to 9. The length counts the header too, so a 60-byte payload would read
    // 70.
    ASSERT_GE(stream.size(), 10u);
    EXPECT_EQ(stream[0], 2);
    EXPECT_EQ(ByteOrder::LoadBE32(stream.data() + 1), stream.size()) << "10 + the compressed size";
    EXPECT_EQ(stream[5], TUNNEL_COMPRESSED);
    EXPECT_EQ(ByteOrder::LoadBE32(stream.data() + 6), 0u);
    EXPECT_EQ(Inflate(Bytes(stream.begin() + 10, stream.end())), written);
}

TEST_F(CompressorTest, ThreeWritesOf200KiBInOneTurnFormOneBatchAndMoveTheCursor) {
    Make(2);
    const size_t start = compressor->compressQueues().enqueueIndex();
    EXPECT_EQ(start, 1u) << "compression starts at the middle queue";
    Bytes all;
    for (unsigned i = 0; i < 3; ++i) {
        const Bytes part = Text(200 * 1024, i + 7);
        all.insert(all.end(), part.begin(), part.end());
        Write(part);
    }
    // Two writes make 409,600 bytes, below the limit of 524,288; the third brings 614,400 and
    // closes the batch. The cursor wraps from 1 to 0 inside the write itself, as no turn of the
    // pool has run yet.
    EXPECT_EQ(compressor->compressQueues().enqueueIndex(), 0u) << "600 KiB passed the 512 KiB limit";
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    size_t packets = 0;
    EXPECT_EQ(Sent(&packets), all);
    // The write that crosses the limit still belongs to the batch, so all three share a packet.
    EXPECT_EQ(packets, 1u);
}

TEST_F(CompressorTest, LargeWritesAreCutSoThatNoPacketInflatesPastTheBatch) {
    Make(2);
    const Bytes big = Pattern(5 * 1024 * 1024 + 17, 3);
    Write(big);
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    const std::vector<Parsed> parsed = Parse<TunnelConnectionVersion2Traits>(wire->Take());
    Bytes joined;
    for (const Parsed& p : parsed) {
        const Bytes run = Inflate(p.payload);
        // A batch may pass its weight by the item that closes it, hence one kMaxItem on top of the
        // limit.
        EXPECT_LE(run.size(), TunnelCompressor::kBatchWeight + TunnelCompressor::kMaxItem);
        joined.insert(joined.end(), run.begin(), run.end());
    }
    EXPECT_GE(parsed.size(), 4u);
    EXPECT_EQ(joined, big);
}

// Whole, byte by byte, and in uneven pieces: the same stream comes up.
TEST_F(CompressorTest, APassedPacketGoesUpUnchangedBetweenTheInflatedRuns) {
    const Bytes before = Text(3000, 2);
    const Bytes after = Text(70000, 3);
    const Bytes data = V2(TUNNEL_DATA, 7, Bytes{'x', 'y', 'z'});
    const Bytes ping = V2(TUNNEL_PING, 0);
    const Bytes stream = Concat({Compressed(before), data, ping, Compressed(after)});
    // Compressed packets lose their header on the way up, while passed ones keep it: the data
    // packet arrives as all 13 bytes, 10 of header and 3 of payload.
    const Bytes expected = Concat({before, data, ping, after});
    for (const char* how : {"whole", "bytes", "pieces"}) {
        SCOPED_TRACE(how);
        Make(3);
        if (std::string(how) == "whole") {
            wire->Feed(stream);
        } else if (std::string(how) == "bytes") {
            wire->FeedByteByByte(stream);
        } else {
            // The pieces grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5 and 18, so
            // the first header is split across feeds. The min keeps the last piece inside the
            // stream.
            for (size_t at = 0, n = 1; at < stream.size(); at += n, n = n * 3 + 1)
                wire->Feed(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + n)));
        }
        // Waiting for at least the expected size, not exactly it, lets surplus bytes fail the
        // comparison below instead of running into the time limit.
        ASSERT_TRUE(PumpUntil([&] { return consumer->received.size() >= expected.size() && Idle(); }));
        EXPECT_EQ(consumer->received, expected);
        EXPECT_TRUE(consumer->states.empty() || consumer->states.back() < DataPipe::kError);
        TearDown();
    }
}

struct BadPacket {
    const char* name;
    Bytes bytes;
    SYNC_ERROR code;
    const char* message;
};

TEST_F(CompressorTest, BadPacketsFailThePipeAndNeverSizeABuffer) {
    // An empty packet has length 10; patching it to 5 claims less than the header that has already
    // been read.
    Bytes lengthFive = V2(TUNNEL_DATA, 1);
    ByteOrder::StoreBE32(lengthFive.data() + 1, 5);
    // The length alone must cause the refusal here. The same value on a data packet is accepted,
    // since such a packet is passed on without being collected first.
    Bytes huge = V2(TUNNEL_COMPRESSED, 0);
    ByteOrder::StoreBE32(huge.data() + 1, 0xFFFFFFFFu);
    Bytes zero = V2(TUNNEL_DATA, 1);
    ByteOrder::StoreBE32(zero.data() + 1, 0);
    Bytes trailing = Deflate(Text(500));
    trailing.push_back(0);
    Bytes truncated = Deflate(Text(5000));
    truncated.resize(truncated.size() / 2);
    // Faults visible in the header give a stream error, while faults found only by inflating the
    // payload give a compression error.
    const BadPacket cases[] = {
        {"version 1 header", V1(TUNNEL_DATA, 1, Bytes{1, 2}), SE_NET_STREAM_ERROR, "Unsupported packet version"},
        {"length 0", zero, SE_NET_STREAM_ERROR, "Packet size is zero"},
        {"length 5", lengthFive, SE_NET_STREAM_ERROR, "Packet size is below the header size"},
        {"compressed, 4 GiB long", huge, SE_NET_STREAM_ERROR, "Packet too large"},
        {"compressed, length 10", V2(TUNNEL_COMPRESSED, 0), SE_NET_COMPRESSION_ERROR, "Decompression failed"},
        {"compressed, not zlib", V2(TUNNEL_COMPRESSED, 0, Text(40)), SE_NET_COMPRESSION_ERROR,
         "Decompression failed"},
        {"compressed, cut short", V2(TUNNEL_COMPRESSED, 0, truncated), SE_NET_COMPRESSION_ERROR,
         "Decompression failed"},
        {"compressed, bytes behind the stream", V2(TUNNEL_COMPRESSED, 0, trailing), SE_NET_COMPRESSION_ERROR,
         "Decompression failed"},
    };
    const Bytes good = Text(1000, 9);
    for (const BadPacket& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        // A good packet first goes up; nothing after the bad one does.
        wire->Feed(Compressed(good));
        // The good packet has to be through before the bad one is fed, so that what the consumer
        // holds afterwards shows exactly where delivery stopped.
        ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
        wire->Feed(Concat({c.bytes, Compressed(Text(50))}));
        ASSERT_TRUE(PumpUntil([&] { return Idle() && compressor->state() >= DataPipe::kError; }));
        EXPECT_EQ(consumer->received, good);
        EXPECT_EQ(consumer->errorCode, c.code);
        const DataPipeError error = compressor->error();
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        // Later bytes are read and dropped.
        wire->Feed(Compressed(Text(10)));
        EXPECT_TRUE(PumpUntil([&] { return Idle(); }));
        EXPECT_EQ(consumer->received, good);
        TearDown();
    }
}

TEST_F(CompressorTest, APassingPacketGoesUpAsItArrivesWhateverItsLengthSays) {
    Make(2);
    // A data packet that claims 4 GiB: no buffer of that size is made; its
    // bytes go up in chunks as they come.
    Bytes header = V2(TUNNEL_DATA, 9);
    ByteOrder::StoreBE32(header.data() + 1, 0xFFFFFFFFu);
    const Bytes body = Pattern(2 * TunnelCompressor::kPassChunk, 5);
    wire->Feed(Concat({header, Bytes(body.begin(), body.begin() + 100)}));
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    // 110 is the 10-byte header plus the first 100 bytes of the body.
    EXPECT_EQ(consumer->received.size(), 110u) << "the first bytes do not wait for the rest";
    wire->Feed(Bytes(body.begin() + 100, body.end()));
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    EXPECT_EQ(consumer->received, Concat({header, body}));
    // The pipe is still in the middle of the claimed packet here, which is no error: it simply
    // waits for more bytes.
    EXPECT_EQ(compressor->state(), DataPipe::kConnected);
}

TEST_F(CompressorTest, APacketInflatingPastThe32MiBCapFailsThePipeNotTheProcess) {
    const uint64_t cap = TunnelCompressor::kMaxInflated;
    for (const uint64_t size : {cap, cap + 1}) {
        SCOPED_TRACE(size);
        Make(2);
        // Zeros deflate by roughly a thousand to one, so a packet of about 32 KiB is enough to
        // reach the cap.
        const Bytes zeros(size, 0);
        wire->Feed(Compressed(zeros));
        size_t got = 0;
        // Counts and discards the data as it arrives, so the consumer does not gather the whole 32
        // MiB.
        consumer->onData = [&](Consumer& c) {
            got += c.received.size();
            c.received.clear();
        };
        ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
        if (size == cap) {
            EXPECT_EQ(got, cap);
            EXPECT_EQ(compressor->state(), DataPipe::kConnected);
        } else {
            // One byte over the cap sends nothing up at all, not even the part that would have
            // fitted.
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(consumer->errorCode, SE_NET_COMPRESSION_ERROR);
        }
        TearDown();
    }
}

// Many writes and packets of uneven size through one worker and through
// several: whatever order the workers finish in, the order stays.
TEST_F(CompressorTest, OrderIsKeptWithOneWorkerAndWithSeveral) {
    for (uint32_t n : {1u, 4u}) {
        SCOPED_TRACE(n);
        Make(n);
        if (n == 1) {
            EXPECT_EQ(compressor->compressQueues().size(), 1u);
            EXPECT_EQ(compressor->decompressQueues().size(), 1u);
        }
        Bytes written;
        Bytes incoming;
        Bytes expectedUp;
        for (unsigned i = 0; i < 60; ++i) {
            // Sizes run from 4,100 bytes at i = 1 to 241,842 at i = 59, so small and large jobs
            // overlap and can finish out of order on several workers.
            const Bytes part = i % 5 == 0 ? Pattern(150000 + i * 977, uint8_t(i)) : Text(1 + i * 4099, i);
            written.insert(written.end(), part.begin(), part.end());
            Write(part);
            // Nine of the sixty packets, i = 3, 10, 17 up to 59, are passed through and must keep
            // their place between the inflated ones.
            if (i % 7 == 3) {
                const Bytes passed = V2(TUNNEL_DATA, i, Text(i * 31, i + 100));
                incoming.insert(incoming.end(), passed.begin(), passed.end());
                expectedUp.insert(expectedUp.end(), passed.begin(), passed.end());
            } else {
                const Bytes c = Compressed(part);
                incoming.insert(incoming.end(), c.begin(), c.end());
                expectedUp.insert(expectedUp.end(), part.begin(), part.end());
            }
            if (i % 10 == 9) Pump();
        }
        wire->Feed(incoming);
        ASSERT_TRUE(PumpUntil([&] { return Idle() && consumer->received.size() >= expectedUp.size(); }));
        EXPECT_EQ(Sent(), written);
        EXPECT_TRUE(consumer->received == expectedUp);
        if (n == 1) {
            // With a single queue the cursor has nowhere to move, so it is still 0 after all the
            // batches.
            EXPECT_EQ(compressor->compressQueues().enqueueIndex(), 0u);
            EXPECT_EQ(compressor->decompressQueues().enqueueIndex(), 0u);
        }
        TearDown();
    }
}

TEST_F(CompressorTest, ACloseDuringAJobWaitsUntilTheJobAndTheReaderAreDone) {
    Make(1);
    Gate gate;
    // The single worker is busy: the compression job waits behind it.
    workers->Queue(std::make_unique<GateJob>(&gate));
    Write(Text(100));
    Pump(3);
    EXPECT_TRUE(compressor->HasPendingWriteData());
    const int64_t pipes = pool.pipeCount();
    EXPECT_EQ(pipes, 3);
    // The connection goes away below.
    wire->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
    // Cleared at once because the wire deletes itself on closing, and so that TearDown does not
    // close it again.
    wire = nullptr;
    Pump(3);
    EXPECT_TRUE(compressor->closeDeferred());
    EXPECT_EQ(pool.pipeCount(), 2) << "the compressor and its consumer wait";
    // The link to the deleted wire must already be gone while the compressor lives on waiting for
    // its job.
    EXPECT_EQ(compressor->next(), nullptr);
    // The worker can now finish the gate job and then the compression job, whose completion lets
    // the deferred close go ahead.
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return pool.pipeCount() == 0; }));
    EXPECT_TRUE(consumer != nullptr);  // deleted with the chain; only the count is read now
}

TEST_F(CompressorTest, AStoppedWorkerPoolFailsThePipeInsteadOfHoldingItsClose) {
    Make(2);
    workers->Stop();
    Write(Text(100));
    // A job that can no longer run must stop counting as pending, or this wait and the close in
    // TearDown would never end.
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    EXPECT_EQ(compressor->error().code(), SE_NET_COMPRESSION_ERROR);
    EXPECT_EQ(consumer->errorCode, SE_NET_COMPRESSION_ERROR);
}

TEST_F(CompressorTest, TwoCompressorsBackToBackCarryAStreamBothWays) {
    // A's wire output is B's input and back: a tunnel pair in miniature.
    Make(3);
    auto* peerWire = new Wire(&pool);
    auto* peer = new TunnelCompressor(&pool, workers);
    auto* peerConsumer = new Consumer(&pool);
    peer->SetNextPipe(peerWire);
    peerConsumer->SetNextPipe(peer);
    peerWire->Connect();
    Bytes aToB;
    Bytes bToA;
    for (unsigned i = 0; i < 40; ++i) {
        const Bytes a = Text(500 + i * 20011, i);
        const Bytes b = Pattern(300 + i * 7001, uint8_t(i));
        aToB.insert(aToB.end(), a.begin(), a.end());
        bToA.insert(bToA.end(), b.begin(), b.end());
        Write(a);
        Memory::ArenaSpan span = pool.AllocOutgoing(b.size());
        std::memcpy(span.data, b.data(), b.size());
        peer->WriteBuffer(std::move(span));
        Pump();
        peerWire->Feed(wire->Take());
        wire->Feed(peerWire->Take());
    }
    ASSERT_TRUE(PumpUntil([&] {
        // The condition also carries the bytes across on each turn, because packets keep appearing
        // as jobs finish after the last write.
        peerWire->Feed(wire->Take());
        wire->Feed(peerWire->Take());
        return peerConsumer->received.size() >= aToB.size() && consumer->received.size() >= bToA.size();
    }));
    EXPECT_TRUE(peerConsumer->received == aToB);
    EXPECT_TRUE(consumer->received == bToA);
    // TearDown closes only the fixture's own wire. The second chain sits on the same pool, so left
    // open it would keep pipeCount above zero.
    peerWire->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
}

TEST(TunnelPingIntervalTest, TwoThirdsOfTheTimeOutAtMostThePingSetting) {
    const struct {
        int netTimeout;
        int ping;
        int64_t explicitTimeout;  // 0: the settings form
        int64_t interval;
    } cases[] = {
        {30, 20, 0, 20}, {30, 50, 0, 20}, {30, 5, 0, 5}, {12, 20, 0, 8},
        {30, 50, 60, 40}, {30, 20, 31, 20}, {30, 20, 29, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.netTimeout) + "/" + std::to_string(c.ping) + "/" +
                     std::to_string(c.explicitTimeout));
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        settings->Set<int>(tsid::net_default_timeout, c.netTimeout);
        settings->Set<int>(tsid::tunnel_ping_interval, c.ping);
        EXPECT_EQ(c.explicitTimeout == 0 ? GetTunnelPingInterval(settings.get())
                                         : GetTunnelPingInterval(settings.get(), c.explicitTimeout),
                  c.interval);
    }
    EXPECT_EQ(GetTunnelPingInterval(nullptr), 20) << "the defaults without settings";
}

}  // namespace tunnel_compressor_test
