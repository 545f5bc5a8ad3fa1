#pragma once
// A tracker for agents as processes, on a loopback address: it speaks the
// agents' tracker framing (a four-byte big-endian length, then one bencoded
// dictionary; a zero length keeps the line up) over TCP, remembers which peer
// asked for which share on which connection, and answers every "get_peers"
// with the other live peers of the share ("peers": [{"p": id}]) and the
// peers the test lists by address. A peer new
// to a share is also told to every other connection of the share at once, so
// agents find each other without waiting for their next request. Of live
// peers it hands out ids only: the agents reach each other through the
// addresses they know (a folder's relays), not through any address the
// tracker could give.
//
// Threads: one thread of its own serves every connection (poll on all of
// them and on a wake pipe); the test thread constructs, asks and destroys.
// mutex_ guards what the accessors read.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"

namespace testsupport {

// A tracker message on the wire: length prefix and body.
inline std::string TrackerFrame(const std::string& body) {
    const size_t n = body.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

class LoopbackTracker {
public:
    // A frame longer than this ends its connection: an agent's request is far smaller.
    static constexpr uint32_t kLargestFrame = 1 << 20;

    LoopbackTracker() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackTracker() {
        if (thread_.joinable()) {
            const char stop = 's';
            (void)!::write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (const auto& [fd, connection] : connections_) ::close(fd);
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    LoopbackTracker(const LoopbackTracker&) = delete;
    LoopbackTracker& operator=(const LoopbackTracker&) = delete;

    // 0 when the tracker could not listen.
    uint16_t port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // A peer the tracker lists in every answer beside the live ones, as a
    // tracker lists a peer it knows by address: id (20 bytes) and its
    // "la" address in compact form (4 address bytes, then the port).
    void ListPeer(const std::string& id, const std::string& compactAddress) {
        std::lock_guard<std::mutex> lock(mutex_);
        listed_.emplace_back(id, compactAddress);
    }

    // How many peers with a live connection asked for any share.
    size_t LivePeers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<std::string> peers;
        for (const auto& [fd, connection] : connections_)
            for (const auto& [share, peer] : connection.asked) peers.insert(peer);
        return peers.size();
    }
    // Every dictionary received, as JSON, oldest first; for failure messages.
    std::string Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& line : received_) text += line + "\n";
        return text;
    }

private:
    struct Connection {
        std::string input;
        // (share, peer id) pairs this connection asked for.
        std::set<std::pair<std::string, std::string>> asked;
    };

    void Serve() {
        for (;;) {
            std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const auto& [fd, connection] : connections_) polled.push_back({fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            if (polled[0].revents != 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            if (polled[1].revents != 0) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_[fd];
            }
            for (size_t i = 2; i < polled.size(); ++i)
                if (polled[i].revents != 0 && !Read(polled[i].fd)) Drop(polled[i].fd);
        }
    }

    // False when the connection ended or sent something no agent sends.
    bool Read(int fd) {
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        std::string& input = connections_[fd].input;
        input.append(buffer, size_t(n));
        while (input.size() >= 4) {
            const auto byte = [&](size_t i) { return uint32_t(uint8_t(input[i])); };
            const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
            if (length > kLargestFrame) return false;
            if (input.size() < 4 + size_t(length)) break;
            const std::string body = input.substr(4, length);
            input.erase(0, 4 + size_t(length));
            if (!body.empty() && !OnMessage(fd, body)) return false;
        }
        return true;
    }

    bool OnMessage(int fd, const std::string& body) {
        ByteVector bytes;
        bytes.assign(body.begin(), body.end());
        const BencodedDict message(bytes);
        if (message.GetType() != BENC_DICT) return false;
        received_.push_back(BencToSafeJson(message));
        if (message.GetStringView("m") != "get_peers") return true;
        const std::string share(message.GetStringView("share"));
        const std::string peer(message.GetStringView("peer"));
        if (share.empty() || peer.size() != 20) return false;
        const bool fresh = !Knows(share, peer);
        connections_[fd].asked.insert({share, peer});
        bool sent = SendPeers(fd, share);
        if (fresh) {
            for (const auto& [other, connection] : connections_)
                if (other != fd && connection.asked.count({share, peer}) == 0 && Asks(other, share))
                    SendPeers(other, share);
        }
        return sent;
    }

    bool Knows(const std::string& share, const std::string& peer) const {
        for (const auto& [fd, connection] : connections_)
            if (connection.asked.count({share, peer}) != 0) return true;
        return false;
    }
    bool Asks(int fd, const std::string& share) const {
        for (const auto& [asked, peer] : connections_.at(fd).asked)
            if (asked == share) return true;
        return false;
    }

    // The share's peers other than those of fd itself.
    bool SendPeers(int fd, const std::string& share) {
        std::set<std::string> own;
        std::set<std::string> others;
        for (const auto& [asked, peer] : connections_.at(fd).asked)
            if (asked == share) own.insert(peer);
        for (const auto& [other, connection] : connections_)
            for (const auto& [asked, peer] : connection.asked)
                if (asked == share && own.count(peer) == 0) others.insert(peer);
        BencodedDict answer;
        BencodedList& peers = answer.InsertList("peers");
        for (const std::string& peer : others) peers.AppendDict().InsertString("p", peer.data(), int64_t(peer.size()));
        for (const auto& [peer, address] : listed_) {
            BencodedDict& entry = peers.AppendDict();
            entry.InsertString("p", peer.data(), int64_t(peer.size()));
            entry.InsertString("la", address.data(), int64_t(address.size()));
        }
        answer.InsertString("share", share.data(), int64_t(share.size()));
        ByteVector out;
        Bencoding::Serialize(out, answer);
        const std::string frame = TrackerFrame(std::string(out.begin(), out.end()));
        // A loopback socket takes a frame this small at once.
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(frame.size());
    }

    void Drop(int fd) {
        ::close(fd);
        connections_.erase(fd);
    }

    uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<int, Connection> connections_;
    std::vector<std::string> received_;
    std::vector<std::pair<std::string, std::string>> listed_;
};

}  // namespace testsupport
