#pragma once
// Reads a framed stream into fixed targets: the owner names where the next
// bytes go (Set) and how many; the fill copies from what the lower pipe
// hands up, or leaves the lower pipe a request to copy straight into the
// target, and calls the owner's Advance each time the target is full.
// Advance acts on the full target and sets the next one; false stops the
// stream (the owner failed it). No allocation, no copy beyond the target.
//
// Threads: the owner pool's network thread, like the owner's framing.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/DataPipe.h"

// Owner: has `bool Advance()`, reachable from here (public or a friend).
template <class Owner>
class FrameFill {
public:
    explicit FrameFill(Owner* owner) : owner_(owner) {}
    FrameFill(const FrameFill&) = delete;
    FrameFill& operator=(const FrameFill&) = delete;

    void Set(uint8_t* target, uint64_t remaining) {
        target_ = target;
        remaining_ = remaining;
    }
    void Clear() { Set(nullptr, 0); }
    uint64_t remaining() const { return remaining_; }

    // Copies from *data into the current target, advancing as targets fill;
    // leaves a request for the rest in *next. After a failed Advance *data
    // is emptied and no request is left.
    void Feed(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        for (;;) {
            while (remaining_ == 0) {
                if (!owner_->Advance()) {
                    *data = std::span<uint8_t>();
                    return;
                }
            }
            if (data->empty()) break;
            const uint64_t n = std::min<uint64_t>(remaining_, data->size());
            std::memcpy(target_, data->data(), n);
            target_ += n;
            remaining_ -= n;
            *data = data->subspan(n);
            if (remaining_ != 0) break;
        }
        *next = SocketPipe::WriteContinue{target_, remaining_, &OnFilled, this};
    }

private:
    static void OnFilled(void* object, SocketPipe::WriteContinue* continuation) {
        auto* self = static_cast<FrameFill*>(object);
        // The lower pipe copied the requested bytes into the target.
        self->target_ += self->remaining_;
        self->remaining_ = 0;
        *continuation = SocketPipe::WriteContinue();
        while (self->remaining_ == 0) {
            if (!self->owner_->Advance()) return;
        }
        *continuation = SocketPipe::WriteContinue{self->target_, self->remaining_, &OnFilled, self};
    }

    Owner* const owner_;
    uint8_t* target_ = nullptr;
    uint64_t remaining_ = 0;
};
