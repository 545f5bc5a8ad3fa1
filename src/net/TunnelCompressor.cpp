#include "net/TunnelCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"

namespace {

using CompressorFraming = TunnelConnectionVersion2Traits;

constexpr const char* kCompressorSource = QS_ASSERT_SOURCE("net/TunnelCompressor");

// zlib's compressBound, as a constant: the most a stream of n bytes deflates to.
constexpr uint64_t CompressorDeflateBound(uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }
// A compressed payload larger than this cannot inflate within the cap; it
// is refused before any buffer is sized from it.
constexpr uint64_t kMaxCompressedPayload = CompressorDeflateBound(TunnelCompressor::kMaxInflated);

// A heap block of room + size bytes owned by the span, data after the room;
// the bytes are not cleared (they are written at once).
Memory::ArenaSpan CompressorHeapSpan(uint64_t size, uint64_t room = 0) {
    void* block = MemAlloc(room + size);
    if (block == nullptr) return {};
    return Memory::ArenaSpan(static_cast<uint8_t*>(block) + room, size,
                             Memory::Arena::Ptr::Heap(block, room + size));
}

}  // namespace

int64_t GetTunnelPingInterval(const TransferSettings* settings, int64_t timeout) {
    const int64_t ping = settings != nullptr ? int64_t{settings->Get<int>(tsid::tunnel_ping_interval)} : 20;
    return std::min(timeout * 20 / 30, ping);
}

int64_t GetTunnelPingInterval(const TransferSettings* settings) {
    const int64_t timeout = settings != nullptr ? int64_t{settings->Get<int>(tsid::net_default_timeout)} : 30;
    return GetTunnelPingInterval(settings, timeout);
}

// ---- Jobs (worker threads)

// One queue's worker: takes a batch, works it, and goes on while untaken
// items are left. A job never completes through a completion queue. A job
// deleted with items it never took (a stopped pool) marks them failed, so
// that the reader hands them on and the close is not held up for ever.
class TunnelCompressor::Job : public Worker::Job {
public:
    Job(TunnelCompressor* owner, size_t queue, Direction direction)
        : owner_(owner),
          queueIndex_(queue),
          workers_(owner->workers_.get()),
          pool_(owner->owner()),
          alive_(owner->LifeToken()),
          wake_(direction == Direction::kCompress ? owner->compressWake_ : owner->decompressWake_),
          direction_(direction) {}

    bool Perform() final {
        const bool drained = ProcessBatch();
        EndActivity();
        if (drained) {
            delete this;
            return false;
        }
        // Untaken items keep the compressor alive: its pool may still be used.
        std::unique_ptr<Worker::Job> self(this);
        workers_->QueueJob(self, GetCompletionQueue());
        return false;
    }
    bool Complete() final { AssertFailed(kCompressorSource, 60, kAssertCode); }
    int64_t GetPreferredWorker() const final { return static_cast<int64_t>(queueIndex_); }

protected:
    // Takes and works one batch; true when no untaken item is left.
    virtual bool ProcessBatch() = 0;

    // After a Finish: a reader parked for these items is posted. Only the
    // job that takes the wake flag posts, and the parked reader holds the
    // compressor (and so its pool) alive until then.
    void WakeReader() {
        if (!wake_->waiting.exchange(false, std::memory_order_seq_cst)) return;
        TunnelCompressor* owner = owner_;
        const Direction direction = direction_;
        pool_->QueueNT([owner, direction, alive = alive_] {
            if (alive.expired()) return;
            if (direction == Direction::kCompress) {
                owner->RunCompressReader();
            } else {
                owner->RunDecompressReader();
            }
        });
    }
    // Marks every untaken item of the queue failed and finished.
    template <class Queues, class Mark>
    void FailRest(Queues& queues, Mark mark) {
        typename Queues::Queue& queue = queues.queue(queueIndex_);
        for (;;) {
            typename Queues::Batch batch = queues.Take(queue, UINT64_MAX);
            for (auto* item : batch.items) mark(*item);
            queues.Finish(batch.items);
            if (batch.drained) break;
        }
        WakeReader();
    }

    TunnelCompressor* owner_;
    const size_t queueIndex_;
    WorkerPool* workers_;
    ConnectionPool* pool_;
    std::weak_ptr<const void> alive_;
    std::shared_ptr<Wake> wake_;
    const Direction direction_;
    // False until a batch left nothing untaken.
    bool drained_ = false;
};

class TunnelCompressor::CompressJob final : public TunnelCompressor::Job {
public:
    CompressJob(TunnelCompressor* owner, size_t queue) : Job(owner, queue, Direction::kCompress) {}
    ~CompressJob() override {
        if (!drained_) FailRest(owner_->compress_, [](CompressQueues::Item& item) {
            item.result.error = true;
            item.input.Reset();
        });
    }

private:
    bool ProcessBatch() override {
        CompressQueues& queues = owner_->compress_;
        CompressQueues::Queue& queue = queues.queue(queueIndex_);
        CompressQueues::Batch batch = queues.Take(queue, kBatchWeight);
        drained_ = batch.drained;
        if (batch.items.empty()) return drained_;
        // A failed or closing pipe sends nothing more: the batch is only counted.
        if (owner_->state() <= kEstablished) Compress(batch.items);
        for (CompressQueues::Item* item : batch.items) item->input.Reset();
        queues.Finish(batch.items);
        WakeReader();
        return drained_;
    }

    // The batch becomes one compressed packet, whose buffers go with its
    // last item; the header is written into the room of the first buffer.
    static void Compress(const std::vector<CompressQueues::Item*>& items) {
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
            items.front()->result.error = true;
            return;
        }
        uint64_t total = 0;
        for (const CompressQueues::Item* item : items) total += item->input.length;
        std::vector<Memory::ArenaSpan> out;
        uint64_t capacity = 0;
        // One buffer fits the whole batch; a further one only if zlib's bound fails.
        auto grow = [&](uint64_t size) {
            if (!out.empty()) out.back().length = capacity - zs.avail_out;
            Memory::ArenaSpan span = CompressorHeapSpan(size, out.empty() ? kOutputHeadroom : 0);
            if (span.empty()) return false;
            zs.next_out = span.data;
            zs.avail_out = static_cast<uInt>(size);
            capacity = size;
            out.push_back(std::move(span));
            return true;
        };
        bool ok = grow(std::max<uint64_t>(deflateBound(&zs, static_cast<uLong>(total)), kMinOutput));
        for (size_t i = 0; ok && i < items.size(); ++i) {
            const bool last = i + 1 == items.size();
            zs.next_in = items[i]->input.data;
            zs.avail_in = static_cast<uInt>(items[i]->input.length);
            for (;;) {
                if (zs.avail_out == 0 && !(ok = grow(std::max<uint64_t>(compressBound(zs.avail_in), kMinOutput))))
                    break;
                const int status = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
                if (status == Z_STREAM_END) break;
                if (status != Z_OK && status != Z_BUF_ERROR) {
                    ok = false;
                    break;
                }
                if (!last && zs.avail_in == 0 && zs.avail_out != 0) break;
                if (last && zs.avail_out != 0 && status == Z_BUF_ERROR) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) {
            out.back().length = capacity - zs.avail_out;
            uint64_t produced = 0;
            for (const Memory::ArenaSpan& span : out) produced += span.length;
            Memory::ArenaSpan& first = out.front();
            first.data -= CompressorFraming::kHeaderSize;
            first.length += CompressorFraming::kHeaderSize;
            CompressorFraming::Write(first.data, static_cast<uint32_t>(produced + CompressorFraming::kHeaderSize), TUNNEL_COMPRESSED, 0);
            items.back()->result.output = std::move(out);
        } else {
            items.front()->result.error = true;
        }
        deflateEnd(&zs);
    }
};

class TunnelCompressor::DecompressJob final : public TunnelCompressor::Job {
public:
    DecompressJob(TunnelCompressor* owner, size_t queue) : Job(owner, queue, Direction::kDecompress) {}
    ~DecompressJob() override {
        if (!drained_) FailRest(owner_->decompress_, [](DecompressQueues::Item& item) {
            item.result.error = true;
            item.input.buffer.Reset();
        });
    }

private:
    bool ProcessBatch() override {
        DecompressQueues& queues = owner_->decompress_;
        DecompressQueues::Queue& queue = queues.queue(queueIndex_);
        DecompressQueues::Batch batch = queues.Take(queue, kBatchWeight);
        drained_ = batch.drained;
        if (batch.items.empty()) return drained_;
        const bool working = owner_->state() <= kEstablished;
        for (DecompressQueues::Item* item : batch.items) {
            DecompressRequest& request = item->input;
            if (!working) {
                request.buffer.Reset();
            } else if (!request.compressed) {
                item->result.output.push_back(std::move(request.buffer));
            } else {
                Inflate(request.buffer, item->result);
                request.buffer.Reset();
            }
        }
        queues.Finish(batch.items);
        WakeReader();
        return drained_;
    }

    // One complete zlib stream, inflating to at most kMaxInflated bytes.
    static void Inflate(const Memory::ArenaSpan& input, DecompressResult& result) {
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        if (inflateInit(&zs) != Z_OK) {
            result.error = true;
            return;
        }
        zs.next_in = input.data;
        zs.avail_in = static_cast<uInt>(input.length);
        const uint64_t step = std::max<uint64_t>(2 * input.length, kMinInflateBuffer);
        uint64_t total = 0;
        uint64_t capacity = 0;
        bool ok = true;
        for (;;) {
            if (zs.avail_out == 0) {
                if (!result.output.empty()) total += capacity;
                // One byte past the cap tells a stream that is too large.
                const uint64_t size = std::min(step, kMaxInflated + 1 - total);
                Memory::ArenaSpan span = size == 0 ? Memory::ArenaSpan() : CompressorHeapSpan(size);
                if (span.empty()) {
                    ok = false;
                    break;
                }
                zs.next_out = span.data;
                zs.avail_out = static_cast<uInt>(size);
                capacity = size;
                result.output.push_back(std::move(span));
            }
            const int status = inflate(&zs, Z_FINISH);
            if (status == Z_STREAM_END) {
                // Bytes behind the stream are not its own: the packet is damaged.
                ok = zs.avail_in == 0;
                break;
            }
            if ((status != Z_OK && status != Z_BUF_ERROR) || zs.avail_out != 0) {
                ok = false;
                break;
            }
        }
        if (ok) {
            result.output.back().length = capacity - zs.avail_out;
            ok = total + result.output.back().length <= kMaxInflated;
            if (result.output.back().length == 0) result.output.pop_back();
        }
        if (!ok) {
            result.output.clear();
            result.error = true;
        }
        inflateEnd(&zs);
    }
};

// ---- Construction

TunnelCompressor::TunnelCompressor(ConnectionPool* pool, std::shared_ptr<WorkerPool> workers)
    : DataPipe(pool),
      workers_(std::move(workers)),
      decompress_(workers_->GetWorkerCount(), 0, kBatchWeight),
      compress_(workers_->GetWorkerCount(), workers_->GetWorkerCount() / 2, kBatchWeight) {}

TunnelCompressor::~TunnelCompressor() {
    if (HasPendingWriteData()) AssertFailed(kCompressorSource, 250, kAssertCode);
}

// ---- Down (network thread)

bool TunnelCompressor::Write(std::span<const uint8_t> data) {
    if (state() > kEstablished || next() == nullptr) return false;
    while (!data.empty()) {
        const uint64_t n = std::min<uint64_t>(data.size(), kMaxItem);
        Memory::ArenaSpan chunk = owner()->AllocOutgoing(n);
        if (chunk.empty()) {
            RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "TunnelCompressor", "Out of memory"));
            return false;
        }
        std::memcpy(chunk.data, data.data(), n);
        QueueCompress(std::move(chunk));
        data = data.subspan(n);
    }
    return RoomAfterWrite();
}

bool TunnelCompressor::WriteBuffer(Memory::ArenaSpan&& buffer) {
    if (state() > kEstablished || next() == nullptr) {
        buffer.Reset();
        return false;
    }
    while (buffer.length > kMaxItem) {
        // Arena chunks are shared, other blocks copied.
        Memory::ArenaSpan chunk;
        Memory::Arena::Ptr shared = buffer.owner.Share();
        if (!shared.empty()) {
            chunk = Memory::ArenaSpan(buffer.data, kMaxItem, std::move(shared));
        } else {
            chunk = CompressorHeapSpan(kMaxItem);
            if (chunk.empty()) {
                buffer.Reset();
                RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "TunnelCompressor", "Out of memory"));
                return false;
            }
            std::memcpy(chunk.data, buffer.data, kMaxItem);
        }
        QueueCompress(std::move(chunk));
        buffer.data += kMaxItem;
        buffer.length -= kMaxItem;
    }
    if (buffer.length != 0) {
        QueueCompress(std::move(buffer));
    } else {
        buffer.Reset();
    }
    return RoomAfterWrite();
}

bool TunnelCompressor::RoomAfterWrite() {
    if (CanWrite()) return true;
    writeBlocked_ = true;
    return false;
}

bool TunnelCompressor::CanWrite() {
    return state() <= kEstablished && next() != nullptr && queuedBytes_ < kWriteHighWater && next()->CanWrite();
}

void TunnelCompressor::QueueCompress(Memory::ArenaSpan&& chunk) {
    const uint64_t weight = chunk.length;
    queuedBytes_ += weight;
    const CompressQueues::Added added = compress_.Add(std::move(chunk), weight);
    if (added.startJob) StartJob(Direction::kCompress, added.queue->workerIndex);
    if (added.startReader) PostReader(Direction::kCompress);
}

void TunnelCompressor::RunCompressReader() {
    for (;;) {
        const CompressQueues::ReadState read =
            compress_.Read([this](CompressQueues::Item& item) { HandDown(item); }, kResultsPerPass, UINT64_MAX);
        if (read == CompressQueues::ReadState::kIdle) break;
        if (read == CompressQueues::ReadState::kMore) {
            // The rest on a later turn: the thread serves its other pipes meanwhile.
            PostReader(Direction::kCompress);
            break;
        }
        // Parked: the job that finishes the next item posts the reader,
        // unless that item finished while the reader was parking.
        compressWake_->waiting.store(true, std::memory_order_seq_cst);
        if (!compress_.NextReady()) break;
        if (!compressWake_->waiting.exchange(false, std::memory_order_seq_cst)) break;
    }
    ReportWriteReady();
    AfterReader();
}

void TunnelCompressor::HandDown(CompressQueues::Item& item) {
    queuedBytes_ -= std::min(queuedBytes_, item.weight);
    if (item.result.error) {
        if (state() <= kEstablished) Fail(SE_NET_COMPRESSION_ERROR, "Compression failed");
        return;
    }
    for (Memory::ArenaSpan& span : item.result.output) {
        if (state() > kEstablished || next() == nullptr) {
            span.Reset();
            continue;
        }
        // A false answer: taken, and the connection below is full for now.
        next()->WriteBuffer(std::move(span));
    }
    item.result.output.clear();
}

void TunnelCompressor::DataPipeOnWriteReady(DataPipe* from) {
    if (queuedBytes_ >= kWriteHighWater) {
        // Told once the compressed data went down.
        writeBlocked_ = true;
        return;
    }
    writeBlocked_ = false;
    DataPipe::DataPipeOnWriteReady(from);
}

void TunnelCompressor::ReportWriteReady() {
    if (!writeBlocked_ || !CanWrite() || upper() == nullptr) return;
    writeBlocked_ = false;
    upper()->DataPipeOnWriteReady(this);
}

// ---- Up (network thread)

void TunnelCompressor::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) {
    std::span<uint8_t> bytes = *data;
    *data = bytes.subspan(bytes.size());
    ParseIncoming(&bytes);
}

void TunnelCompressor::ParseIncoming(std::span<uint8_t>* data) {
    std::span<uint8_t>& bytes = *data;
    while (!bytes.empty()) {
        // After an error the packets are read and dropped.
        if (state() > kEstablished) return;
        if (!inPayload_) {
            const size_t n = std::min(CompressorFraming::kHeaderSize - headerHave_, bytes.size());
            std::memcpy(header_ + headerHave_, bytes.data(), n);
            headerHave_ += n;
            bytes = bytes.subspan(n);
            if (headerHave_ < CompressorFraming::kHeaderSize) return;
            headerHave_ = 0;
            if (!StartPacket()) return;
            continue;
        }
        if (payload_.empty()) {
            // Sized by what is in hand, so that a trickle holds no large buffers.
            const uint64_t chunk =
                std::min({passLeft_, kPassChunk, std::max<uint64_t>(bytes.size(), kMinPassChunk)});
            payload_ = CompressorHeapSpan(chunk);
            if (payload_.empty()) {
                Fail(SE_NOT_ENOUGH_MEMORY, "Out of memory");
                return;
            }
            passLeft_ -= chunk;
        }
        const uint64_t n = std::min<uint64_t>(payload_.length - payloadHave_, bytes.size());
        std::memcpy(payload_.data + payloadHave_, bytes.data(), n);
        payloadHave_ += n;
        bytes = bytes.subspan(n);
        if (payloadHave_ == payload_.length) FinishChunk();
    }
    // What arrived of a passing packet goes up now, not once its chunk is full.
    if (inPayload_ && !packetCompressed_ && payloadHave_ != 0 && state() <= kEstablished) {
        passLeft_ += payload_.length - payloadHave_;
        payload_.length = payloadHave_;
        FinishChunk();
    }
}

bool TunnelCompressor::StartPacket() {
    const TunnelHeader header = CompressorFraming::Read(header_);
    if (header_[CompressorFraming::kVersionOffset] != CompressorFraming::kVersion) {
        Fail(SE_NET_STREAM_ERROR, "Unsupported packet version");
        return false;
    }
    if (header.length == 0) {
        Fail(SE_NET_STREAM_ERROR, "Packet size is zero");
        return false;
    }
    if (header.length < CompressorFraming::kHeaderSize) {
        // Too short to hold its own header: no size is taken from it.
        Fail(SE_NET_STREAM_ERROR, "Packet size is below the header size");
        return false;
    }
    packetCompressed_ = header.command == TUNNEL_COMPRESSED;
    const uint64_t payload = header.length - CompressorFraming::kHeaderSize;
    if (packetCompressed_) {
        if (payload > kMaxCompressedPayload) {
            Fail(SE_NET_STREAM_ERROR, "Packet too large");
            return false;
        }
        passLeft_ = 0;
        if (payload == 0) {
            // Holds no zlib stream: it fails as such, in its turn.
            QueueDecompress(Memory::ArenaSpan(), true, 0);
            return true;
        }
        payload_ = CompressorHeapSpan(payload);
        payloadHave_ = 0;
    } else {
        // Passed up as it is, in chunks: a large length sizes no buffer.
        const uint64_t chunk = std::min<uint64_t>(header.length, kMinPassChunk);
        payload_ = CompressorHeapSpan(chunk);
        if (!payload_.empty()) std::memcpy(payload_.data, header_, CompressorFraming::kHeaderSize);
        payloadHave_ = CompressorFraming::kHeaderSize;
        passLeft_ = header.length - chunk;
    }
    if (payload_.empty()) {
        Fail(SE_NOT_ENOUGH_MEMORY, "Out of memory");
        return false;
    }
    inPayload_ = true;
    if (payloadHave_ == payload_.length) FinishChunk();
    return true;
}

void TunnelCompressor::FinishChunk() {
    const uint64_t size = payload_.length;
    QueueDecompress(std::move(payload_), packetCompressed_, packetCompressed_ ? size : 1);
    payloadHave_ = 0;
    // The next chunk of a passing packet is made when its bytes come.
    if (passLeft_ == 0) inPayload_ = false;
}

void TunnelCompressor::QueueDecompress(Memory::ArenaSpan&& buffer, bool compressed, uint64_t weight) {
    DecompressRequest request;
    request.buffer = std::move(buffer);
    request.compressed = compressed;
    const DecompressQueues::Added added = decompress_.Add(std::move(request), weight);
    if (added.startJob) StartJob(Direction::kDecompress, added.queue->workerIndex);
    if (added.startReader) PostReader(Direction::kDecompress);
}

void TunnelCompressor::RunDecompressReader() {
    delivering_ = true;
    for (;;) {
        const DecompressQueues::ReadState read =
            decompress_.Read([this](DecompressQueues::Item& item) { HandUp(item); }, kResultsPerPass, kBatchWeight);
        if (read == DecompressQueues::ReadState::kIdle) break;
        if (read == DecompressQueues::ReadState::kMore) {
            PostReader(Direction::kDecompress);
            break;
        }
        decompressWake_->waiting.store(true, std::memory_order_seq_cst);
        if (!decompress_.NextReady()) break;
        if (!decompressWake_->waiting.exchange(false, std::memory_order_seq_cst)) break;
    }
    delivering_ = false;
    AfterReader();
}

void TunnelCompressor::HandUp(DecompressQueues::Item& item) {
    if (item.result.error) {
        if (state() <= kEstablished) Fail(SE_NET_COMPRESSION_ERROR, "Decompression failed");
        return;
    }
    for (Memory::ArenaSpan& span : item.result.output) {
        if (state() <= kEstablished) DeliverUp(std::span<uint8_t>(span.data, span.length));
        span.Reset();
    }
    item.result.output.clear();
}

// ---- Both directions

void TunnelCompressor::StartJob(Direction direction, size_t queue) {
    // Posted: the items added during this turn of the network thread go
    // into the job's first batch together.
    RunOnNetworkThread([this, alive = LifeToken(), direction, queue] {
        if (alive.expired()) return;
        std::unique_ptr<Worker::Job> job;
        if (direction == Direction::kCompress) {
            job = std::make_unique<CompressJob>(this, queue);
        } else {
            job = std::make_unique<DecompressJob>(this, queue);
        }
        // A refused job is deleted, and its destructor fails the items.
        workers_->Queue(std::move(job));
    });
}

void TunnelCompressor::PostReader(Direction direction) {
    RunOnNetworkThread([this, alive = LifeToken(), direction] {
        if (alive.expired()) return;
        if (direction == Direction::kCompress) {
            RunCompressReader();
        } else {
            RunDecompressReader();
        }
    });
}

void TunnelCompressor::Fail(SYNC_ERROR code, const char* message) {
    UnexpectedErrors::Check(UnexpectedErrors::kCompression);
    RaiseError(DataPipeError(code, "TunnelCompressor", message));
}

bool TunnelCompressor::HasPendingWriteData() {
    return compress_.readerActive() || decompress_.readerActive() || delivering_;
}

DataPipe::State TunnelCompressor::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state == kClosed && HasPendingWriteData()) {
        // Jobs and readers still use the pipe: the close is reported again
        // once the last of them is done.
        // The pipe below is gone: nothing more goes down or comes up.
        const State before = this->state();
        DetachNext();
        if (before < kClosing) {
            StoreState(kClosing, error);
            RemovePendingWork();
        }
        closeDeferred_ = true;
        return before;
    }
    return DataPipe::DataPipeOnState(from, state, error);
}

void TunnelCompressor::AfterReader() {
    if (!closeDeferred_ || HasPendingWriteData()) return;
    closeDeferred_ = false;
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) DataPipeOnState(nullptr, kClosed, DataPipeError());
    });
}
