/*
 * Measures stream encryption speed inside one process by joining two handlers through a single
 * storage pipe. Start builds the key, the pipe and both handlers, then launches Run, which
 * completes the handshake, switches the pipe to dropping and times repeated Encrypt calls on the
 * opener. A result is published only when the time limit ended the loop without an error. Stop has
 * to come before another Start, even once Run has returned, because the thread stays joinable
 * until then.
 */
#include "net/SpeedTestBenchmark.h"

#include <chrono>
#include <memory>
#include <utility>

#include "events/PeerID.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/SyncEncryptHandler.h"
#include "util/memory/ByteVector.h"

namespace {

// SHA-1 key, the oldest kind every agent knows.
constexpr int kBenchmarkHashingAlgo = 1;

}  // namespace

bool EncryptHandlerStoragePipe::WriteEncrypted(const uint8_t* data, size_t length) {
    // Dropped data still counts as written, so the handler sees no failure during the measurement.
    if (storing) bytes.insert(bytes.end(), data, data + length);
    return true;
}

void EncryptHandlerStoragePipe::DeliverDecrypted(uint8_t*, size_t) {}

SpeedTestBenchmark::SpeedTestBenchmark() = default;

// The join has to happen in the body: the pipe and handlers are declared after thread_ and so are
// destroyed before it, and destroying a joinable std::thread terminates the process.
SpeedTestBenchmark::~SpeedTestBenchmark() { Stop(); }

// ---- Owner's thread

bool SpeedTestBenchmark::Start(const PeerID& own) {
    if (thread_.joinable()) return false;
    std::shared_ptr<FolderKey> key = FolderKey::Create(GenerateSyncSecret(), kBenchmarkHashingAlgo);
    if (key == nullptr || key->secret == nullptr) return false;
    // Both ends are in this process: no console token policy applies.
    key->allowOlderKex = true;
    storage_ = std::make_unique<EncryptHandlerStoragePipe>();
    opener_ = std::make_unique<SyncEncryptHandler>(key, own, true);
    opener_->SetRole(EncryptHandler::kClient);
    accepter_ = std::make_unique<SyncEncryptHandler>(key);
    accepter_->SetRole(EncryptHandler::kServer);
    // No benchmark thread exists yet, and creating one makes these writes visible to it, so
    // relaxed order is enough. Clearing ready_ discards an untaken result of the previous run.
    speed_ = 0;
    ready_.store(false, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SpeedTestBenchmark::Stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

bool SpeedTestBenchmark::TakeResult(uint64_t* speed) {
    // The acquire pairs with the release store in Run, so speed_ is complete when the flag is
    // seen. On false, *speed is left untouched.
    if (!ready_.exchange(false, std::memory_order_acquire)) return false;
    *speed = speed_;
    return true;
}

// ---- Benchmark thread

bool SpeedTestBenchmark::Handshake() {
    ByteVector toAccepter;
    ByteVector toOpener;
    bool openerDone = opener_->Handshake(toAccepter, storage_.get(), true);
    bool accepterDone = false;
    while (!stop_.load(std::memory_order_relaxed) && !storage_->error && !(openerDone && accepterDone)) {
        // A round that carries nothing can never finish the handshake.
        bool moved = false;
        if (!accepterDone) {
            if (!storage_->bytes.empty()) moved = true;
            toAccepter.Append(storage_->bytes.data(), storage_->bytes.size());
            // Emptied before the call, because the accepter writes its reply into this same
            // vector.
            storage_->bytes.clear();
            accepterDone = accepter_->Handshake(toAccepter, storage_.get(), true);
        }
        if (!openerDone) {
            if (!storage_->bytes.empty()) moved = true;
            toOpener.Append(storage_->bytes.data(), storage_->bytes.size());
            storage_->bytes.clear();
            openerDone = opener_->Handshake(toOpener, storage_.get(), true);
        }
        if (!moved && !(openerDone && accepterDone)) return false;
    }
    return openerDone && accepterDone && !storage_->error;
}

void SpeedTestBenchmark::Run() {
    const bool ready = Handshake();
    storage_->storing = false;
    storage_->bytes.clear();
    if (!ready || stop_.load(std::memory_order_relaxed)) return;
    const auto start = std::chrono::steady_clock::now();
    // Contents do not matter to the cipher's speed.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkSize * kChunkCount]);
    uint64_t chunks = 0;
    bool byTime = false;
    while (!stop_.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(kMeasureNanos)) {
            byTime = true;
            break;
        }
        // The chunks cycle through the buffer: chunk 12 takes slot 12 % 10 = 2, at offset 2097152.
        opener_->Encrypt(buffer.get() + (chunks % kChunkCount) * kChunkSize, kChunkSize, storage_.get());
        ++chunks;
    }
    if (!byTime || storage_->error) return;
    // The clock is read again so that the last chunk's time counts: 300 chunks in 1.25 s give
    // 314572800 / 1.25 = 251658240 bytes per second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    speed_ = uint64_t(double(chunks * kChunkSize) / seconds);
    ready_.store(true, std::memory_order_release);
}
