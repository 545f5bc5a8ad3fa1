#pragma once
// One entry of the user-visible event history.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "events/PeerID.h"

class BencodedDict;

struct SyncEvent {
    struct FolderHolder {
        int64_t id = 0;
        std::string name;
    };
    struct PeerHolder {
        PeerID id{};
        std::string name;
    };

    std::string message;
    int64_t id = 0;
    int32_t type = 0;
    int64_t timestamp = 0;
    std::shared_ptr<const FolderHolder> folder;
    std::shared_ptr<const PeerHolder> peer;

    // Every constructor takes the next id; those without a timestamp stamp
    // the record with CachedWallClock.
    SyncEvent(std::string_view message, int32_t type);
    SyncEvent(std::string_view message, int32_t type, int64_t timestamp);
    SyncEvent(std::string_view message, int32_t type, FolderHolder folder);
    SyncEvent(std::string_view message, int32_t type, const PeerID& peerId, std::string_view peerName);
    SyncEvent(std::string_view message, int32_t type, FolderHolder folder, const PeerID& peerId,
              std::string_view peerName);

    // Fills "folder", "id", "msg", "peer", "timestamp", "type"; with
    // peerIdAsText the peer's "id" is its Base32 text, else the raw bytes.
    void ToDict(BencodedDict& out, bool peerIdAsText) const;

    // The process-wide id counter (initially 1). Not atomic: the history
    // makes records under its own lock.
    static int64_t NextId();      // the value the next record takes
    static int64_t TakeNextId();  // returns it and advances
    static void SetNextId(int64_t value);
};
