#pragma once
// What the tests of two joined peer connections share: an in-process stream
// whose ends hand each other their writes, a sync peer of a given version,
// and the reasons of the disconnect lines logged so far.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/peers/SyncPeer.h"
#include "events/PeerID.h"
#include "fs/LineCapture.h"
#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "util/memory/MemArena.h"
#include "util/net/SockAddr.h"

namespace peer_pair_support {

// One end of an in-process stream: what is written to it is handed up the
// other end's chain. Both ends live on one pool's network thread.
class LinkedPipe final : public DataPipe {
public:
    LinkedPipe(ConnectionPool* pool, bool plain) : DataPipe(pool, plain) {
        SetTransport(TCP);
        StartClock();
    }
    ~LinkedPipe() override {
        if (other_ != nullptr) other_->other_ = nullptr;
    }
    static void Join(LinkedPipe* a, LinkedPipe* b) {
        a->other_ = b;
        b->other_ = a;
    }
    void StackInitialized() override {
        DataPipe::StackInitialized();
        DataPipeOnState(nullptr, kConnected, DataPipeError());
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        if (onWrite) onWrite(bytes);
        if (other_ != nullptr) other_->DeliverUp(std::span<uint8_t>(bytes.data(), bytes.size()));
        return true;
    }
    bool CanWrite() override { return true; }
    void CloseMT(DataPipe* from) override {
        DataPipe::CloseMT(from);
        if (!reportsClose) return;
        RunOnNetworkThread([this, alive = LifeToken()] {
            if (alive.expired() || other_ == nullptr) return;
            // A socket lingers until what was written before the close is
            // out: the other end hears it ahead of the end of the stream.
            owner()->FlushQueuedWritesTo(this);
            LinkedPipe* other = std::exchange(other_, nullptr);
            other->other_ = nullptr;
            other->RaiseError(DataPipeError(SE_CONNECTION_EOF, std::string(), std::string()));
        });
    }

    // Sees, and may alter, each write before the other end gets it; runs on
    // the network thread.
    std::function<void(std::vector<uint8_t>&)> onWrite;
    // Closing this end reaches the other end as the end of its stream, as a
    // socket hears that its peer went away.
    bool reportsClose = false;

private:
    LinkedPipe* other_ = nullptr;
};

// A sync peer made the folder's way, of the given version, connected over
// loopback; transfer: the folder it belongs to, or none.
inline std::shared_ptr<SyncPeer> MakeVersionPeer(uint8_t seed, uint32_t version, BaseTransfer* transfer = nullptr) {
    PeerID id;
    for (size_t i = 0; i < PeerID::kSize; ++i) id.bytes[i] = uint8_t(seed + i);
    std::shared_ptr<SyncPeer> peer = SyncPeer::Create(nullptr, id, transfer, kPeerPlain, nullptr);
    peer->UpdateEndpoint(SockAddr::Parse("127.0.0.1:3838"), TCP, version, ByteVector(), kPeerPlain);
    return peer;
}

// The reasons of the disconnect lines so far.
inline std::vector<std::string> DisconnectReasons(LineCapture& lines) {
    std::vector<std::string> out;
    const std::string key = "disconnect - reason: \"";
    for (const std::string& line : lines.Lines()) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const size_t begin = at + key.size();
        out.push_back(line.substr(begin, line.find('"', begin) - begin));
    }
    return out;
}

}  // namespace peer_pair_support
