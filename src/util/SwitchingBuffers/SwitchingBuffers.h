#pragma once
// Three fixed buffers of 10 entries that circulate between one producer and
// one consumer thread by atomic pointer exchanges: the producer fills a free
// buffer and publishes it as the ready one, the consumer takes the ready
// buffer and gives it back. A buffer is at any time in exactly one place:
// with the producer, in the ready pointer, with the consumer, or in a free
// pointer.
//
// Threads: AcquireFree and Publish run on the producer thread, TakeReady and
// GiveBack on the consumer thread. All buffer pointers are atomic; a buffer's
// entries are touched only by the side that holds it. Release (a callable on
// T&) gives back what an entry holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "util/SwitchingBuffers/WakeChannel.h"
#include "util/print/LogPrint.h"

template <class T>
struct SwitchingBuffersKeep {
    void operator()(T&) const noexcept {}
};

template <class T, class Release = SwitchingBuffersKeep<T>>
class SwitchingBuffers {
public:
    static constexpr size_t kEntries = 10;
    static constexpr size_t kBuffers = 3;

    struct Buffer {
        T entries[kEntries];
        uint8_t count = 0;

        bool full() const { return count >= kEntries; }
        // Appends one entry; false when the buffer is full.
        bool Push(T entry) {
            if (full()) return false;
            entries[count++] = std::move(entry);
            return true;
        }
    };

    // wake: the consumer's channel, written by Publish.
    explicit SwitchingBuffers(WakeChannel wake = {}) : wake_(wake) {
        for (size_t i = 0; i < kBuffers; ++i) free_[i].store(&buffers_[i], std::memory_order_relaxed);
    }
    ~SwitchingBuffers() {
        for (Buffer& buffer : buffers_) ReleaseEntries(buffer, 0, buffer.count);
    }
    SwitchingBuffers(const SwitchingBuffers&) = delete;
    SwitchingBuffers& operator=(const SwitchingBuffers&) = delete;

    void SetWake(WakeChannel wake) { wake_ = wake; }

    // Producer: an empty buffer to fill.
    Buffer* AcquireFree() {
        for (auto& slot : free_) {
            Buffer* buffer = slot.exchange(nullptr, std::memory_order_acq_rel);
            if (buffer == nullptr) continue;
            ReleaseEntries(*buffer, 0, buffer->count);
            buffer->count = 0;
            return buffer;
        }
        // Only three buffers exist: a producer that finds none broke the
        // hand-off protocol.
        AssertFailed(QS_ASSERT_SOURCE("util/SwitchingBuffers"), 61, kAssertCode);
    }

    // Producer: makes the buffer the ready one (a newer one replaces an
    // older one still ready, which goes back unread) and wakes the consumer.
    void Publish(Buffer* buffer) {
        Buffer* expected = nullptr;
        if (!ready_.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) {
            Buffer* older = ready_.exchange(buffer, std::memory_order_acq_rel);
            if (older != nullptr) ReturnFree(older);
        }
        wake_.Wake();
    }

    // Consumer: the ready buffer, or null.
    Buffer* TakeReady() {
        if (ready_.load(std::memory_order_acquire) == nullptr) return nullptr;
        return ready_.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Consumer: gives back a buffer of which the first `consumed` entries
    // were used. The rest is offered again unless a newer buffer is ready.
    void GiveBack(Buffer* buffer, size_t consumed) {
        if (buffer == nullptr) return;
        if (consumed >= buffer->count) {
            ReleaseEntries(*buffer, 0, buffer->count);
            buffer->count = 0;
            ReturnFree(buffer);
            return;
        }
        ReleaseEntries(*buffer, 0, consumed);
        const size_t rest = buffer->count - consumed;
        for (size_t i = 0; i < rest; ++i) buffer->entries[i] = std::move(buffer->entries[consumed + i]);
        buffer->count = static_cast<uint8_t>(rest);
        Buffer* expected = nullptr;
        if (!ready_.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) ReturnFree(buffer);
    }

    // Any thread, for tests and status: whether a buffer is ready.
    bool HasReady() const { return ready_.load(std::memory_order_acquire) != nullptr; }

private:
    static void ReleaseEntries(Buffer& buffer, size_t from, size_t to) {
        Release release;
        for (size_t i = from; i < to; ++i) release(buffer.entries[i]);
    }

    void ReturnFree(Buffer* buffer) {
        for (auto& slot : free_) {
            Buffer* expected = nullptr;
            if (slot.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) return;
        }
        ReportAssertFailure(QS_ASSERT_SOURCE("util/SwitchingBuffers"), 52, kAssertCode);
    }

    Buffer buffers_[kBuffers];
    std::atomic<Buffer*> free_[kBuffers];
    std::atomic<Buffer*> ready_{nullptr};
    WakeChannel wake_;
};
