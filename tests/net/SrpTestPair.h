#pragma once
// Two SRP handlers, an opener and an accepter, joined by hand: each talks to
// a return pipe that keeps what the handler writes and delivers, and the
// bytes are carried across by the caller (no pool, no thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/EncryptHandler.h"
#include "net/SyncEncryptHandler.h"
#include "util/memory/ByteVector.h"

namespace srptest {

class End : public EncryptHandlerReturnPipe {
public:
    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), length);
        return true;
    }
    void DeliverDecrypted(uint8_t* data, size_t length) override {
        delivered.append(reinterpret_cast<const char*>(data), length);
    }
    void EncryptHandlerError() override { ++errors; }
    bool AllowsUnencrypted() const override { return plainAllowed; }

    // Everything written since the last call, joined.
    std::string Take() {
        std::string joined;
        for (const std::string& w : writes) joined += w;
        writes.clear();
        return joined;
    }

    std::vector<std::string> writes;
    std::string delivered;
    int errors = 0;
    bool plainAllowed = false;
};

// One side: its handler, its return pipe and its unconsumed input.
struct Side {
    std::unique_ptr<SyncEncryptHandler> handler;
    End end;
    ByteVector pending;
    bool notInProcess = true;

    // Appends the bytes and runs the handshake on them.
    bool Feed(const std::string& bytes) {
        pending.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return handler->Handshake(pending, &end, notInProcess);
    }
};

// Each gives the side a fresh handler, return pipe and input.
inline void MakeClient(Side& side, std::shared_ptr<FolderKey> key, const PeerID& remote, bool encrypt) {
    side.end = End();
    side.pending.clear();
    side.handler = std::make_unique<SyncEncryptHandler>(std::move(key), remote, encrypt);
    side.handler->SetRole(EncryptHandler::kClient);
}

inline void MakeServer(Side& side) {
    side.end = End();
    side.pending.clear();
    side.handler = std::make_unique<SyncEncryptHandler>();
    side.handler->SetRole(EncryptHandler::kServer);
}

// Carries the handshake until both sides are quiet; true when both are
// established.
inline bool RunHandshake(Side& client, Side& server) {
    bool clientDone = client.Feed(std::string());
    bool serverDone = false;
    for (int i = 0; i < 8; ++i) {
        const std::string toServer = client.end.Take();
        if (!toServer.empty()) serverDone = server.Feed(toServer);
        const std::string toClient = server.end.Take();
        if (toClient.empty() && toServer.empty()) break;
        if (!toClient.empty()) clientDone = client.Feed(toClient);
    }
    return clientDone && serverDone;
}

}  // namespace srptest
