#pragma once
// A relay client on a raw loopback socket for tests: it writes and reads
// the 30-byte relay packets byte by byte, without the agent's own wire
// code, so that a fault there cannot hide one in the server.
//
// Threads: one test thread owns each client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/LoopbackConnect.h"

namespace testsupport::relay {

using PeerBytes = std::array<uint8_t, 20>;

inline constexpr uint8_t kRegister = 1;
inline constexpr uint8_t kConnect = 2;
inline constexpr uint8_t kAccept = 3;
inline constexpr uint8_t kData = 4;
inline constexpr uint8_t kClose = 5;
inline constexpr size_t kHeader = 30;
// How long a packet may take to arrive on a loaded machine.
inline constexpr int kReadMillis = 30000;

// A device peer id whose last bytes tell the clients apart.
inline PeerBytes Peer(uint16_t n) {
    PeerBytes id{};
    id[0] = 0x20;
    for (size_t i = 1; i < 18; ++i) id[i] = static_cast<uint8_t>(0x40 + i);
    id[18] = static_cast<uint8_t>(n >> 8);
    id[19] = static_cast<uint8_t>(n);
    return id;
}

struct Packet {
    uint32_t length = 0;
    uint32_t id = 0;
    uint8_t marker = 0;
    uint8_t command = 0;
    PeerBytes peer{};
    std::string payload;
};

inline std::string Encode(uint32_t length, uint32_t id, uint8_t command, const PeerBytes& peer) {
    std::string bytes(kHeader, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(length >> (24 - 8 * i));
        bytes[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    }
    bytes[8] = 2;
    bytes[9] = static_cast<char>(command);
    std::memcpy(&bytes[10], peer.data(), peer.size());
    return bytes;
}

// One relay client on a raw socket.
class Client {
public:
    explicit Client(uint16_t port) : fd_(testsupport::ConnectLoopback(port)) {}
    // From another loopback address (host order, 127.x.y.z).
    Client(uint16_t port, uint32_t source) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                         ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Abort() {
        ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool Register(const PeerBytes& own) { return Send(Encode(kHeader, 0xFFFFFFFFu, kRegister, own)); }
    bool Control(uint8_t command, uint32_t id, const PeerBytes& peer) {
        return Send(Encode(kHeader, id, command, peer));
    }
    bool Data(uint32_t id, const PeerBytes& peer, const std::string& payload) {
        return Send(Encode(static_cast<uint32_t>(kHeader + payload.size()), id, kData, peer) + payload);
    }

    // DATA packets of the stream pattern (PatternByte) until total payload
    // bytes went out or the socket took nothing for stallMillis; the
    // payload bytes handed to the socket, a last packet possibly in part
    // (FinishPush sends its rest).
    uint64_t PushUntilStalled(uint32_t id, const PeerBytes& peer, uint64_t total, int stallMillis) {
        constexpr uint64_t kPiece = 65536;
        for (;;) {
            if (unsent_.empty()) {
                if (pushed_ >= total) return pushed_;
                const uint64_t n = std::min(kPiece, total - pushed_);
                unsent_ = Encode(static_cast<uint32_t>(kHeader + n), id, kData, peer);
                for (uint64_t i = 0; i < n; ++i) unsent_.push_back(static_cast<char>(PatternByte(pushed_ + i)));
                pushed_ += n;
            }
            const ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                unsent_.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return pushed_;
            pollfd entry{fd_, POLLOUT, 0};
            if (::poll(&entry, 1, stallMillis) <= 0) return pushed_;
        }
    }
    bool FinishPush() {
        const bool sent = Send(unsent_);
        unsent_.clear();
        return sent;
    }
    static uint8_t PatternByte(uint64_t position) { return static_cast<uint8_t>((position * 131) ^ (position >> 11)); }

    // Exactly size raw bytes; fewer when the connection ends or nothing comes.
    std::string ReadBytes(size_t size) {
        std::string bytes;
        ReadExactly(size, &bytes);
        return bytes;
    }

    // The next packet, or nothing when the connection ends or nothing comes.
    std::optional<Packet> Read() {
        std::string header;
        if (!ReadExactly(kHeader, &header)) return std::nullopt;
        Packet packet;
        for (int i = 0; i < 4; ++i) {
            packet.length = packet.length << 8 | static_cast<uint8_t>(header[i]);
            packet.id = packet.id << 8 | static_cast<uint8_t>(header[4 + i]);
        }
        packet.marker = static_cast<uint8_t>(header[8]);
        packet.command = static_cast<uint8_t>(header[9]);
        std::memcpy(packet.peer.data(), &header[10], packet.peer.size());
        if (packet.length < kHeader) return packet;
        if (!ReadExactly(packet.length - kHeader, &packet.payload)) return std::nullopt;
        return packet;
    }

    // The server closed the connection (everything still arriving read first).
    bool ClosedByServer() {
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, kReadMillis) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return true;
        }
    }

    // Nothing arrives while the relay answers a probe on another client:
    // the probe's answer proves the server has handled what came before.
    bool NothingPending() {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

private:
    bool ReadExactly(size_t size, std::string* out) {
        out->clear();
        while (out->size() < size) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, kReadMillis) <= 0) return false;
            char chunk[65536];
            const size_t want = std::min(sizeof(chunk), size - out->size());
            const ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n <= 0) return false;
            out->append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    int fd_;
    std::string unsent_;
    uint64_t pushed_ = 0;
};

inline ::testing::AssertionResult IsPacket(const std::optional<Packet>& packet, uint8_t command, uint32_t id,
                                    const PeerBytes& peer, size_t payload = 0) {
    if (!packet) return ::testing::AssertionFailure() << "no packet";
    if (packet->command != command || packet->id != id || packet->peer != peer ||
        packet->length != kHeader + payload || packet->payload.size() != payload || packet->marker != 2)
        return ::testing::AssertionFailure() << "packet command " << int(packet->command) << " id " << packet->id
                                             << " length " << packet->length << " peer ..."
                                             << int(packet->peer[19]) << " marker " << int(packet->marker);
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport::relay
