#pragma once
// Feeds received bytes to an HTTP message the way a pipe delivers them: the
// message consumes from the front or asks for a receive window, which is
// filled in place; a window the message asked to hear about calls OnData
// again with no bytes once it is full. Slices may be of any size.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "net/http/HttpIncomingMessage.h"

class HttpMessageFeed {
public:
    explicit HttpMessageFeed(HttpIncomingMessage* message) : message_(message) {}

    void Feed(std::string_view slice) {
        std::vector<uint8_t> copy(slice.begin(), slice.end());
        std::span<uint8_t> bytes(copy);
        for (;;) {
            if (window_._nextWrite != 0 && window_.destination != nullptr) {
                if (bytes.empty()) return;
                size_t n = static_cast<size_t>(std::min<uint64_t>(window_._nextWrite, bytes.size()));
                std::memcpy(window_.destination, bytes.data(), n);
                window_.destination += n;
                window_._nextWrite -= n;
                bytes = bytes.subspan(n);
                if (window_._nextWrite != 0) return;
                bool tell = tellWhenFull_;
                window_ = SocketPipe::WriteContinue();
                tellWhenFull_ = false;
                if (tell) Offer(std::span<uint8_t>());
                continue;
            }
            if (bytes.empty()) return;
            size_t offered = bytes.size();
            if (!Offer(bytes) && bytes.size() == offered && window_._nextWrite == 0) return;
        }
    }

    // Slices of n bytes each.
    void FeedInSlices(std::string_view bytes, size_t n) {
        for (size_t at = 0; at < bytes.size(); at += n) Feed(bytes.substr(at, n));
    }

private:
    bool Offer(std::span<uint8_t>& bytes) {
        SocketPipe::WriteContinue next;
        bool full = message_->OnData(bytes, &next);
        if (next._nextWrite != 0) {
            window_ = next;
            tellWhenFull_ = full;
        }
        return full;
    }
    bool Offer(std::span<uint8_t>&& bytes) { return Offer(bytes); }

    HttpIncomingMessage* message_;
    SocketPipe::WriteContinue window_;
    bool tellWhenFull_ = false;
};
