/*
 * Decides which peers are allowed, and at what priority, from one peer map per layer, of which a
 * single one is in force. The loading methods build a complete map and hand it to SetLayer, which
 * stores it, picks the layer in force and reports whether the peers in force changed. The queries
 * read through InForce, and having no layer means no restriction. No lock is taken here, so
 * callers must keep queries and changes from overlapping.
 */
#include "net/PeersPolicy.h"

#include <string_view>
#include <utility>

#include "util/bencode/bencoding.h"

namespace {

// A missing key and a value of another type both give null, so callers need one test.
const BencodedList* PeersPolicyList(const BencEntity* e) {
    return e != nullptr && e->GetType() == BENC_LIST ? static_cast<const BencodedList*>(e) : nullptr;
}

// Text elements only; anything else reads as empty and is skipped.
std::string_view PeersPolicyText(const BencEntity& e) {
    return e.GetType() == BENC_STRING || e.GetType() == BENC_BYTES ? e.GetStringView() : std::string_view();
}

}  // namespace

PeersPolicy::PeersPolicy(PeersPolicyContextListener* listener) : listener_(listener) {}

bool PeersPolicy::UpdateNetworkPolicy(const BencodedDict* peers) {
    // Removing a layer that does not exist changes nothing.
    if (peers == nullptr) return RemoveLayer(kNetworkPolicyLayer);
    PeerMap map;
    if (const BencodedList* connections = PeersPolicyList(peers->Get("connections"))) {
        for (const BencEntity& e : *connections) {
            const std::string_view text = PeersPolicyText(e);
            if (!text.empty()) map.emplace(PeerID::FromString(text), kNoPriority);
        }
    }
    const BencodedList* priority = PeersPolicyList(peers->Get("priority"));
    // Without a priority list the update is dropped, "connections" included, and the stored layer
    // stays as it was.
    if (priority == nullptr) return false;
    int32_t level = 0;
    for (const BencEntity& element : *priority) {
        // Only lists count as levels.
        const BencodedList* group = PeersPolicyList(&element);
        if (group == nullptr) continue;
        for (const BencEntity& e : *group) {
            const std::string_view text = PeersPolicyText(e);
            if (text.empty()) continue;
            maxLevel_ = std::max(maxLevel_, level);
            // The first occurrence wins; "connections" entries keep -1.
            map.emplace(PeerID::FromString(text), level);
        }
        // An empty list still uses up a level, while a non-list element does not: [[A], x, [B, A],
        // [C]] gives A 0, B 1 and C 2.
        ++level;
    }
    // An explicitly empty policy must not read as "no policy".
    if (map.empty()) map.emplace(PeerID{}, kNoPriority);
    return SetLayer(kNetworkPolicyLayer, std::move(map));
}

// Every listed peer gets level 0 and so counts as a priority peer too. A list with no usable text
// removes the layer.
bool PeersPolicy::SetAllowedPeers(const std::vector<std::string>& peerIds) {
    PeerMap map;
    for (const std::string& text : peerIds) {
        if (text.empty()) continue;
        map.emplace(PeerID::FromString(text), 0);
    }
    if (!map.empty()) maxLevel_ = std::max(maxLevel_, 0);
    return SetLayer(kAllowedPeersLayer, std::move(map));
}

bool PeersPolicy::LoadPeersPolicy(const BencodedDict& policy) {
    const BencodedList* entries = PeersPolicyList(policy.Get("peers_policy"));
    if (entries == nullptr) return false;
    const PeerMap* inForce = InForce();
    // Starts from a copy of whichever layer is in force, so entries add or change peers but remove
    // none; the result goes to the network layer.
    PeerMap map = inForce != nullptr ? *inForce : PeerMap();
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        const BencodedDict* entry = it.GetDict();
        if (entry == nullptr) continue;
        const BencEntity* peer = entry->Get("peer");
        if (peer == nullptr) continue;
        const std::string_view bytes = PeersPolicyText(*peer);
        PeerID id;
        // The id is raw bytes here, not text for FromString, and the exact length keeps the copy
        // within both buffers.
        if (bytes.size() != id.bytes.size()) continue;
        std::memcpy(id.bytes.data(), bytes.data(), id.bytes.size());
        const int32_t level = entry->GetInt("prio", 0);
        // A later entry for the same peer replaces the earlier level, unlike in
        // UpdateNetworkPolicy. A negative level leaves the peer allowed but without priority.
        const auto [slot, inserted] = map.insert_or_assign(id, level);
        if (inserted) maxLevel_ = std::max(maxLevel_, level);
    }
    return SetLayer(kNetworkPolicyLayer, std::move(map));
}

bool PeersPolicy::IsPeerAllowed(const PeerID& peer) const {
    const PeerMap* map = InForce();
    return map == nullptr || map->count(peer) != 0;
}

bool PeersPolicy::IsPriorityPeer(const PeerID& peer) const {
    const PeerMap* map = InForce();
    if (map == nullptr) return true;
    const auto it = map->find(peer);
    return it != map->end() && it->second >= 0;
}

// An unlisted peer and one listed without priority give the same answer; IsPeerAllowed tells them
// apart.
int32_t PeersPolicy::GetPriority(const PeerID& peer) const {
    const PeerMap* map = InForce();
    if (map == nullptr) return kNoPriority;
    const auto it = map->find(peer);
    return it != map->end() ? it->second : kNoPriority;
}

std::optional<std::vector<PeerID>> PeersPolicy::GetPriorityPeers() const {
    // No value means no policy at all; an empty vector means a policy without priority peers.
    if (layers_.empty()) return std::nullopt;
    std::vector<PeerID> peers;
    if (const PeerMap* map = InForce()) {
        for (const auto& [id, level] : *map)
            if (level >= 0) peers.push_back(id);
    }
    return peers;
}

// An empty map means removal, which is why UpdateNetworkPolicy adds a placeholder entry.
bool PeersPolicy::SetLayer(int32_t layer, PeerMap peers) {
    if (peers.empty()) return RemoveLayer(layer);
    const PeerMap* before = InForce();
    const auto found = layers_.find(layer);
    const bool inserted = found == layers_.end();
    bool changed;
    if (inserted) {
        // A new layer is compared with the peers in force until now, an existing one with its own
        // old content, in both cases before the map is moved away.
        changed = before == nullptr || *before != peers;
    } else {
        changed = found->second != peers;
        found->second = std::move(peers);
    }
    // `before` points into another layer than the one inserted: still valid.
    const bool hadCurrent = current_.has_value();
    if (inserted) layers_.emplace(layer, std::move(peers));
    // Any other layer is stored but waits its turn, so the peers in force are unchanged and the
    // result is false.
    if (!hadCurrent || layer == defaultLayer_ || layer == *current_) {
        current_ = layer;
    } else {
        changed = false;
    }
    // Told only when a layer joins another, not when one is updated, and after the state is final,
    // so the listener can query it.
    if (inserted && hadCurrent && listener_ != nullptr) listener_->OnContextsConflict();
    return changed;
}

bool PeersPolicy::RemoveLayer(int32_t layer) {
    if (layers_.erase(layer) == 0) return false;
    if (layers_.empty()) {
        current_.reset();
    } else {
        current_ = layers_.begin()->first;
    }
    // One layer left after an erase means there were two; going from three to two is still a
    // conflict.
    if (layers_.size() == 1 && listener_ != nullptr) listener_->OnContextsResolved();
    return true;
}

// The pointer refers into layers_, so it must not be kept across a change to that layer.
const PeersPolicy::PeerMap* PeersPolicy::InForce() const {
    if (!current_) return nullptr;
    const auto it = layers_.find(*current_);
    return it != layers_.end() ? &it->second : nullptr;
}
