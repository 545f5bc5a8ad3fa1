#pragma once
// A tracker on loopback for the tracker tests (four-byte big-endian lengths
// and bencoded dictionaries); the tests play the core thread with a
// PumpedCoreThread on a steady clock they move by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestMsgThreads.h"
#include "support/LoopbackTracker.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/net/SockAddr.h"
#include "util/time/CachedClock.h"

namespace tracker_test_support {

constexpr int kPollMillis = 20000;

inline bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kPollMillis) == 1;
}

inline bool RecvExact(int fd, void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (size > 0) {
        if (!WaitReadable(fd)) return false;
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The tracker: one listening socket on a loopback address, and the
// connections it accepted.
class FakeTracker {
public:
    explicit FakeTracker(const char* loopback) {
        const SockAddr where = SockAddr::Parse(loopback);
        sockaddr_storage native{};
        const socklen_t length = where.ToNative(&native);
        fd_ = ::socket(native.ss_family, SOCK_STREAM, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&native), length) != 0 || ::listen(fd_, 8) != 0) {
            Close();
            return;
        }
        socklen_t got = sizeof(native);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &got);
        address = SockAddr::FromNative(reinterpret_cast<sockaddr*>(&native));
        if (address.family == SockAddr::kFamilyIPv6 && address.IsV4Mapped()) address = address.ToIPv4();
    }
    ~FakeTracker() {
        for (int fd : accepted) ::close(fd);
        Close();
    }
    bool ok() const { return fd_ >= 0; }
    // The next connection, or -1.
    int Accept() {
        if (!WaitReadable(fd_)) return -1;
        const int fd = ::accept(fd_, nullptr, nullptr);
        if (fd >= 0) accepted.push_back(fd);
        return fd;
    }
    // One message's bytes; nullopt when the stream ended first.
    static std::optional<std::string> ReadFrame(int fd) {
        uint8_t word[4];
        if (!RecvExact(fd, word, sizeof(word))) return std::nullopt;
        const uint32_t length = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
        std::string body(length, '\0');
        if (length != 0 && !RecvExact(fd, body.data(), length)) return std::nullopt;
        return body;
    }
    static std::string Json(const std::string& frame) {
        ByteVector bytes;
        bytes.assign(frame.begin(), frame.end());
        BencodedDict dict(bytes);
        return dict.GetType() == BENC_DICT ? BencToSafeJson(dict) : "<not a dictionary>";
    }
    static void SendFrame(int fd, const std::string& body) {
        const std::string frame = testsupport::TrackerFrame(body);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // True when the peer closed: every frame before the end is skipped.
    static bool SeesEnd(int fd) {
        while (ReadFrame(fd).has_value()) {
        }
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    SockAddr address;
    std::vector<int> accepted;

private:
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

inline BencodedDict Message(const char* key, const char* value) {
    BencodedDict dict;
    dict.InsertCString(key, value);
    return dict;
}

inline std::string Encode(const BencodedDict& dict) {
    ByteVector out;
    Bencoding::Serialize(out, dict);
    return std::string(out.begin(), out.end());
}

}  // namespace tracker_test_support
