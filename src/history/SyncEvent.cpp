#include "history/SyncEvent.h"

#include <cstring>
#include <string>
#include <utility>

#include "events/PeerID.h"
#include "util/time/CachedClock.h"
#include "util/codec/Base64.h"
#include "util/bencode/bencoding.h"

namespace {

int64_t g_nextEventId = 1;

int64_t WallNow() { return CachedWallClock.load(std::memory_order_relaxed); }

std::shared_ptr<const SyncEvent::PeerHolder> MakePeer(const PeerID& id, std::string_view name) {
    auto peer = std::make_shared<SyncEvent::PeerHolder>();
    peer->id = id;
    peer->name.assign(name.data(), name.size());
    return peer;
}

}  // namespace

SyncEvent::SyncEvent(std::string_view msg, int32_t t)
    : message(msg), id(TakeNextId()), type(t), timestamp(WallNow()) {}

SyncEvent::SyncEvent(std::string_view msg, int32_t t, int64_t time)
    : message(msg), id(TakeNextId()), type(t), timestamp(time) {}

SyncEvent::SyncEvent(std::string_view msg, int32_t t, FolderHolder f)
    : message(msg),
      id(TakeNextId()),
      type(t),
      timestamp(WallNow()),
      folder(std::make_shared<const FolderHolder>(std::move(f))) {}

SyncEvent::SyncEvent(std::string_view msg, int32_t t, const PeerID& peerId, std::string_view peerName)
    : message(msg), id(TakeNextId()), type(t), timestamp(WallNow()), peer(MakePeer(peerId, peerName)) {}

SyncEvent::SyncEvent(std::string_view msg, int32_t t, FolderHolder f, const PeerID& peerId,
                     std::string_view peerName)
    : message(msg),
      id(TakeNextId()),
      type(t),
      timestamp(WallNow()),
      folder(std::make_shared<const FolderHolder>(std::move(f))),
      peer(MakePeer(peerId, peerName)) {}

void SyncEvent::ToDict(BencodedDict& out, bool peerIdAsText) const {
    if (folder) {
        BencodedDict& f = out.InsertDict("folder");
        f.InsertInt64("id", folder->id);
        f.InsertString("name", folder->name.data(), static_cast<int64_t>(folder->name.size()));
    }
    out.InsertInt64("id", id);
    out.InsertString("msg", message.data(), static_cast<int64_t>(message.size()));
    if (peer) {
        BencodedDict& p = out.InsertDict("peer");
        if (peerIdAsText) {
            const std::string text = peer->id.ToBase32();
            p.InsertString("id", text.data(), static_cast<int64_t>(text.size()));
        } else {
            p.InsertString("id", reinterpret_cast<const char*>(peer->id.bytes.data()),
                           static_cast<int64_t>(peer->id.bytes.size()));
        }
        p.InsertString("name", peer->name.data(), static_cast<int64_t>(peer->name.size()));
    }
    out.InsertInt64("timestamp", timestamp);
    out.InsertInt("type", type);
}

int64_t SyncEvent::NextId() { return g_nextEventId; }

int64_t SyncEvent::TakeNextId() { return g_nextEventId++; }

void SyncEvent::SetNextId(int64_t value) { g_nextEventId = value; }
