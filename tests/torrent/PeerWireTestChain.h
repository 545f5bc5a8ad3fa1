#pragma once
// A peer-wire socket over a terminal pipe that the test feeds: bytes go up
// through the pipe's own delivery on the pool's network thread, whole or one
// at a time; writes are kept one per buffer. The listener records what
// reaches the message thread as text lines.

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/NetTestStream.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnectionSocket.h"

namespace peer_wire_test_chain {

class WireFeedPipe final : public DataPipe {
public:
    explicit WireFeedPipe(ConnectionPool* pool) : DataPipe(pool, true) {
        SetTransport(TCP);
        StartClock();
    }
    void StackInitialized() override {
        DataPipe::StackInitialized();
        DataPipeOnState(nullptr, kConnected, DataPipeError());
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        std::lock_guard<std::mutex> hold(lock_);
        writes_.emplace_back(reinterpret_cast<const char*>(buffer.data), buffer.length);
        addresses_.push_back(buffer.data);
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }
    // Network thread.
    void Feed(const std::string& bytes, bool oneAtATime) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        if (!oneAtATime) {
            DeliverUp(std::span<uint8_t>(copy.data(), copy.size()));
            return;
        }
        for (size_t i = 0; i < copy.size(); ++i) DeliverUp(std::span<uint8_t>(copy.data() + i, 1));
    }
    std::vector<std::string> Writes() {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_;
    }
    std::vector<const uint8_t*> Addresses() {
        std::lock_guard<std::mutex> hold(lock_);
        return addresses_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> writes_;
    std::vector<const uint8_t*> addresses_;
};

// "logged in <path>", "logged in error <code>", "logged in v1",
// "<id> <a> <b> <c> <length>[ aligned]", "closed <reason>".
class WireEvents final : public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override {
        auto* socket = static_cast<PeerConnectionSocket*>(pipe);
        if (state == DataPipe::kEstablished) {
            const PeerConnectionSocket::LoginBlock& login = socket->login();
            if (!login.inUse) {
                Add("logged in v1");
            } else if (login.hasError) {
                Add("logged in error " + std::to_string(login.error));
            } else {
                Add("logged in " + login.path);
            }
            if (onLogin) onLogin(socket);
        } else if (state >= DataPipe::kError) {
            const bool ours =
                error.code() == SE_NET_STREAM_ERROR && error.location() == "PeerConnection::Socket::Disconnect";
            Add(ours ? "closed " + error.message() : "closed other " + std::to_string(error.code()));
        }
    }
    void OnData(DataPipe*, PeerConnData::IncomingPkt&& packet) override {
        std::string line = std::to_string(packet.id) + " " + std::to_string(packet.a) + " " +
                           std::to_string(packet.b) + " " + std::to_string(packet.c) + " " +
                           std::to_string(packet.length);
        if (packet.buffer.buffer != nullptr && packet.data == packet.buffer.data() &&
            reinterpret_cast<uintptr_t>(packet.data) % 4096 == 0)
            line += " aligned";
        Add(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

    // Runs on the message thread inside the state-2 handler.
    std::function<void(PeerConnectionSocket*)> onLogin;

private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class PeerWireChain {
public:
    PeerWireChain() {
        feed = new WireFeedPipe(&running.pool);
        socket = new PeerConnectionSocket(&running.pool, &events, false, &thread);
        socket->BindWithNextMT(feed);
        running.Run([s = socket] { s->StackInitialized(); });
        thread.Settle();
    }
    ~PeerWireChain() {
        thread.Run([s = socket] { s->DeletePipePtr(); });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
    }
    PeerWireChain(const PeerWireChain&) = delete;
    PeerWireChain& operator=(const PeerWireChain&) = delete;

    // Feeds on the network thread; what it queued has reached the listener
    // when this returns.
    void Feed(const std::string& bytes, bool oneAtATime = false) {
        running.Run([&] { feed->Feed(bytes, oneAtATime); });
        thread.Settle();
    }
    void OnMessageThread(const std::function<void()>& fn) { thread.Run(fn); }
    // The first count writes, once they have reached the pipe.
    std::vector<std::string> WaitWrites(size_t count) {
        NetTestWaitFor([&] { return feed->Writes().size() >= count; });
        return feed->Writes();
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    WireEvents events;
    WireFeedPipe* feed = nullptr;
    PeerConnectionSocket* socket = nullptr;
};

inline std::string Be32(uint32_t value) {
    return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}
// A header announcing n bytes after the length, then the id.
inline std::string Header(uint32_t n, uint8_t id) { return Be32(n) + char(id); }
inline std::string Frame(uint8_t id, const std::string& payload = std::string()) {
    return Header(uint32_t(payload.size() + 1), id) + payload;
}
inline std::string OwnTag() { return std::string(reinterpret_cast<const char*>(PeerConnData::kOwnTag), 20); }
inline std::string StandardTag() {
    return std::string(reinterpret_cast<const char*>(PeerConnData::kStandardTag), 20);
}
inline std::string LoginFrame(const std::string& dictionary) {
    return OwnTag() + Be32(uint32_t(dictionary.size())) + dictionary;
}
inline std::string LoginFor(const std::string& path) {
    return LoginFrame("d1:f" + std::to_string(path.size()) + ":" + path + "e");
}

}  // namespace peer_wire_test_chain
