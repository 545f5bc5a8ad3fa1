#pragma once
// The pipe between a tunnel and its encrypted connection when the tunnel
// compresses its stream. Going down, the tunnel's byte stream is cut into
// batches of about 512 KiB, each deflated on a worker into one compressed
// tunnel packet (version 2 framing, command 6, id 0). Going up, the packets
// of the connection are read one by one: compressed ones are inflated on a
// worker, the others pass unchanged, and the resulting stream reaches the
// tunnel in exactly the order it arrived. The tunnel sees a plain byte
// stream both ways.
//
// Threads: writes, reads, the two reader tasks, the state changes and the
// deferred close run on the network thread of the pool; the counters and
// flags that only they touch have no lock. Jobs run on the worker pool,
// each queue's jobs on the worker of its index one after another (see
// fs/WorkerQueues.h for the queues' locks). A job touches the compressor only
// while it holds unfinished items, and the compressor is deleted only once
// every item was handed on and no reader task is left: its close waits.
// A job that finished the item a parked reader waits for posts the reader
// (the wake flag is shared with the jobs, so no job touches a deleted pipe).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/WorkerQueues.h"
#include "net/DataPipe.h"
#include "net/TunnelWire.h"

class TransferSettings;
class WorkerPool;

// The keep-alive interval of a tunnel, in seconds: two thirds of the idle
// time-out, at most tunnel_ping_interval of the settings (20 without them).
// The first form takes the time-out from net_default_timeout.
int64_t GetTunnelPingInterval(const TransferSettings* settings);
int64_t GetTunnelPingInterval(const TransferSettings* settings, int64_t timeout);

class TunnelCompressor : public DataPipe {
public:
    // A queue takes new items until this much waits in it; a batch is
    // about this big, and so is the decompressed data one reader pass hands up.
    static constexpr uint64_t kBatchWeight = 524288;
    static constexpr size_t kResultsPerPass = 32;
    // A write is cut into items of at most this size, so that no batch, and
    // no packet once inflated, grows with the size of one write.
    static constexpr uint64_t kMaxItem = 1048576;
    // What one received packet may inflate to; more fails the tunnel.
    static constexpr uint64_t kMaxInflated = uint64_t(32) << 20;
    // Packets that pass through are queued in chunks of at most this size.
    static constexpr uint64_t kPassChunk = 1048576;
    static constexpr uint64_t kMinPassChunk = 65536;
    // Room in front of a compressed packet for its header and the pipes below.
    static constexpr uint64_t kOutputHeadroom = 40;
    static constexpr uint64_t kMinOutput = 66560;
    static constexpr uint64_t kMinInflateBuffer = 16384;
    // Written bytes not yet compressed and handed down: above this the tunnel
    // is told to wait.
    static constexpr uint64_t kWriteHighWater = uint64_t(4) << 20;

    struct CompressResult {
        bool error = false;
        // The batch's compressed packet, on the batch's last item.
        std::vector<Memory::ArenaSpan> output;
    };
    struct DecompressRequest {
        Memory::ArenaSpan buffer;
        bool compressed = false;
    };
    struct DecompressResult {
        bool error = false;
        std::vector<Memory::ArenaSpan> output;
    };
    using CompressQueues = WorkerQueues<Memory::ArenaSpan, CompressResult>;
    using DecompressQueues = WorkerQueues<DecompressRequest, DecompressResult>;

    // workers: the pool whose threads compress; one queue per worker.
    TunnelCompressor(ConnectionPool* pool, std::shared_ptr<WorkerPool> workers);
    // Only once every item was handed on and no reader task is left.
    ~TunnelCompressor() override;

    // Both take the bytes for compression; false once kWriteHighWater bytes
    // wait or the connection below is full (the bytes are taken all the same;
    // write-ready follows).
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    bool CanWrite() override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    void DataPipeOnWriteReady(DataPipe* from) override;
    // A close while work is left is reported again once the work is done.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
    bool HasPendingWriteData() override;

    // ---- Reading (network thread, tests)
    CompressQueues& compressQueues() { return compress_; }
    DecompressQueues& decompressQueues() { return decompress_; }
    bool closeDeferred() const { return closeDeferred_; }

    // A reader parked until a job finishes what it waits for.
    struct Wake {
        std::atomic<bool> waiting{false};
    };

private:
    class Job;
    class CompressJob;
    class DecompressJob;
    enum class Direction { kCompress, kDecompress };

    // ---- Down
    void QueueCompress(Memory::ArenaSpan&& chunk);
    void RunCompressReader();
    void HandDown(CompressQueues::Item& item);
    // ---- Up
    void ParseIncoming(std::span<uint8_t>* data);
    bool StartPacket();
    void FinishChunk();
    void QueueDecompress(Memory::ArenaSpan&& buffer, bool compressed, uint64_t weight);
    void RunDecompressReader();
    void HandUp(DecompressQueues::Item& item);
    // ---- Both
    void StartJob(Direction direction, size_t queue);
    void PostReader(Direction direction);
    void Fail(SYNC_ERROR code, const char* message);
    void AfterReader();
    void ReportWriteReady();
    // After taking bytes: whether the writer may go on (else write-ready follows).
    bool RoomAfterWrite();

    std::shared_ptr<WorkerPool> workers_;
    DecompressQueues decompress_;
    CompressQueues compress_;
    std::shared_ptr<Wake> compressWake_ = std::make_shared<Wake>();
    std::shared_ptr<Wake> decompressWake_ = std::make_shared<Wake>();
    bool delivering_ = false;
    bool closeDeferred_ = false;
    bool writeBlocked_ = false;
    // Written bytes not yet handed down.
    uint64_t queuedBytes_ = 0;

    // The packet being read.
    uint8_t header_[TunnelConnectionVersion2Traits::kHeaderSize] = {};
    size_t headerHave_ = 0;
    bool inPayload_ = false;
    bool packetCompressed_ = false;
    Memory::ArenaSpan payload_;
    uint64_t payloadHave_ = 0;
    // Bytes of a passing packet still to come after the current chunk.
    uint64_t passLeft_ = 0;
};
