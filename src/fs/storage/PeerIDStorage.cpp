/*
 * Numbers peers densely: an id is the peer's index in entries_, and two maps find the same shared
 * entries by full peer id or by short key. The constructor puts the key's own peer at id 0, Load
 * lays the stored rows over that and cuts the table at its first hole, and later peers are
 * appended. The own peer's row is written late, by the first call that goes through OwnRowFirst
 * while it is pending. Public methods take mutex_; the private helpers count on it being held, so
 * they must not lock it again.
 */
#include "fs/storage/PeerIDStorage.h"

#include <map>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/storage/SyncDb.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace {

constexpr size_t kIdKeyBytes = 4;
constexpr size_t kPeerBytes = 20;

// Little-endian whatever the machine: id 258 becomes 02 01 00 00. Hence id 256 (00 01 00 00) sorts
// before id 1 (01 00 00 00) in the table.
ByteVector IdKey(uint32_t id) {
    ByteVector key(kIdKeyBytes);
    for (size_t i = 0; i < kIdKeyBytes; ++i) key[i] = static_cast<uint8_t>(id >> (8 * i));
    return key;
}

}  // namespace

PeerIDStorage::PeerIDStorage(std::shared_ptr<FolderKey> key)
    : key_(std::move(key)), logName_(key_ ? key_->GetShortName() : std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The table is still empty, so this peer gets id 0. SaveEntry writes only when there is a
    // database, so the row is left to OwnRowFirst.
    if (key_) Add(key_->GetPeerID());
}

PeerIDStorage::~PeerIDStorage() = default;

void PeerIDStorage::SetDb(SyncDb* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
}

// False means there was no database or it holds an error after the walk; in the second case
// whatever could be read is in place all the same.
bool PeerIDStorage::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ == nullptr) return false;
    // Rows come in key order, which is not id order: collect them first so
    // that a duplicate always loses against the lower id.
    std::map<uint32_t, std::optional<PeerID>> stored;
    for (SyncDb::KeyValueCursor row = db_->BeginKeyValues(SyncDb::kPeerId); !(row == SyncDb::KeyValueCursor::End());
         ++row) {
        const ByteVector& key = row.Key();
        const ByteVector& value = row.Value();
        // Only a damaged file holds such rows: skip them, the load goes on.
        if (key.size() != kIdKeyBytes) {
            LogPrintMasked(LOG_DB, "DB[%s][peer_id]: skipping row with a key of %z bytes", logName_.c_str(),
                           uint64_t{key.size()});
            continue;
        }
        const uint32_t id = ByteOrder::LoadLE32(key.data());
        if (value.size() != kPeerBytes) {
            LogPrintMasked(LOG_DB, "DB[%s][peer_id]: skipping id %u with a value of %z bytes", logName_.c_str(), id,
                           uint64_t{value.size()});
            // The id is kept without a peer: it loads nothing, but the row can still be deleted
            // below if it lies above a hole.
            stored[id] = std::nullopt;
            continue;
        }
        PeerID peer;
        std::copy(value.begin(), value.end(), peer.bytes.begin());
        stored[id] = peer;
    }

    for (const auto& [id, peer] : stored) {
        // An entry already in the table survives a bad row. For id 0 that is the own peer, and
        // ownRowPending_ stays as it was.
        if (!peer) continue;
        if (id == 0) ownRowPending_ = false;
        // Widened before adding 1, so the highest 32-bit id does not wrap to 0. Ids 0, 1 and 4
        // give five slots, with 2 and 3 null until the table is cut.
        if (entries_.size() <= id) entries_.resize(size_t{id} + 1);
        entries_[id] = std::make_shared<Entry>(Entry{id, *peer, InCluster(*peer)});
    }

    // Index in id order; the first missing id ends the table.
    byPeer_.clear();
    byShortKey_.clear();
    std::vector<const PeerID*> kept;
    size_t end = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const std::shared_ptr<Entry>& entry = entries_[i];
        if (entry) {
            // emplace keeps the entry already there, so the lower id wins and a duplicate ends the
            // table just as a hole does. With peers A, B, A, C under ids 0 to 3, the table ends at
            // 2 and rows 2 and 3 are deleted.
            const auto [it, added] = byPeer_.emplace(entry->peerId, entry);
            if (added) {
                // Where two peers share a short key the higher id wins, the same outcome as when
                // Add appends the later one.
                byShortKey_[entry->peerId.GetShortKey()] = entry;
                kept.push_back(&entry->peerId);
                continue;
            }
            const std::string text = entry->peerId.ToString();
            LogPrintMasked(LOG_DB, "DB[%s][peer_id]: peer id %s is stored under ids %u and %z, skipping the latter",
                           logName_.c_str(), text.c_str(), it->second->id, uint64_t{i});
        }
        LogPrintMasked(LOG_DB, "DB[%s][peer_id]: id %z is missing from db, will erase greater values",
                       logName_.c_str(), uint64_t{i});
        end = i;
        break;
    }
    if (end < entries_.size()) {
        // The maps and kept refer only to entries below end, so the cut leaves none of their
        // pointers dangling.
        entries_.resize(end);
        // Rows left above the hole would come back at the next load, or name
        // another peer once their ids are given out again.
        size_t dropped = 0;
        for (auto it = stored.lower_bound(static_cast<uint32_t>(end)); it != stored.end(); ++it, ++dropped)
            RemoveRow(it->first);
        LogPrintMasked(LOG_DB, "DB[%s][peer_id]: dropped ids from %z on, deleting %z rows", logName_.c_str(),
                       uint64_t{end}, uint64_t{dropped});
    }
    // Published only now: the table with its holes is never seen.
    size_.store(entries_.size(), std::memory_order_release);
    tableHash_ = HashOf(kept);
    hashStale_ = false;
    return db_->GetErrorCode() == 0;
}

// The pointer returned leads into a shared entry, not into the vector, so it stays valid while the
// table grows. It does not outlive an entry that a later Load replaces or drops.
std::pair<uint32_t, const PeerID*> PeerIDStorage::GetOrAdd(const PeerID& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Row 0 goes to the database before the row of any peer added here.
    OwnRowFirst();
    const auto it = byPeer_.find(peer);
    if (it != byPeer_.end()) return {it->second->id, &it->second->peerId};
    return Add(peer);
}

// Purely a lookup: it neither adds the peer nor writes the own peer's pending row.
uint32_t PeerIDStorage::Find(const PeerID& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byPeer_.find(peer);
    return it == byPeer_.end() ? kNone : it->second->id;
}

const PeerID* PeerIDStorage::Get(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
    // A slot inside the table is never null here, as Load removes the holes before it releases the
    // mutex.
    return id < entries_.size() ? &entries_[id]->peerId : nullptr;
}

const PeerID* PeerIDStorage::GetByShortKey(uint64_t shortKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
    const auto it = byShortKey_.find(shortKey);
    return it == byShortKey_.end() ? nullptr : &it->second->peerId;
}

std::vector<const PeerID*> PeerIDStorage::GetPeersFrom(uint32_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
    std::vector<const PeerID*> peers;
    // The start is inclusive: with five entries, 3 gives the peers of ids 3 and 4, and a start
    // past the end gives an empty list.
    for (size_t i = first; i < entries_.size(); ++i) peers.push_back(&entries_[i]->peerId);
    return peers;
}

bool PeerIDStorage::IsInCluster(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
    return !clusterId_.empty() && id < entries_.size() && entries_[id]->inCluster;
}

bool PeerIDStorage::IsInClusterByShortKey(uint64_t shortKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
    const auto it = byShortKey_.find(shortKey);
    return it != byShortKey_.end() && it->second->inCluster;
}

bool PeerIDStorage::IsClusterPeer(const PeerID& peer) {
    // The cluster state changes under the mutex: reading it needs it too.
    std::lock_guard<std::mutex> lock(mutex_);
    // Worked out afresh rather than read from an entry's flag, so it also answers for a peer that
    // has no id.
    return InCluster(peer);
}

void PeerIDStorage::SetClusterMembers(const std::vector<PeerID>& members, const std::string& clusterId) {
    std::lock_guard<std::mutex> lock(mutex_);
    clusterId_ = clusterId;
    members_.clear();
    // Members are stored in their device form, and InCluster converts a peer the same way before
    // looking it up; the two must stay in step.
    for (const PeerID& member : members) members_.insert(member.GetDevicePeerID());
    // The flags are cached in the entries, so they are refreshed only after both the cluster id
    // and the members are in place.
    for (const std::shared_ptr<Entry>& entry : entries_) entry->inCluster = InCluster(entry->peerId);
}

std::pair<uint32_t, ByteVector> PeerIDStorage::GetTableInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hashStale_) {
        std::vector<const PeerID*> peers;
        peers.reserve(entries_.size());
        for (const std::shared_ptr<Entry>& entry : entries_) peers.push_back(&entry->peerId);
        tableHash_ = HashOf(peers);
        hashStale_ = false;
    }
    // The number is the highest id, not the count: three entries give 2. It needs at least one
    // entry, or the subtraction wraps.
    return {static_cast<uint32_t>(entries_.size() - 1), tableHash_};
}

// Hashes the peers in the order given, so the ids 0 to n - 1 of a table of n entries give the same
// digest as GetTableInfo.
std::optional<ByteVector> PeerIDStorage::MappingHash(const std::vector<uint32_t>& localIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const PeerID*> peers;
    peers.reserve(localIds.size());
    for (uint32_t id : localIds) {
        // An id a truncating load dropped: the mapping cannot hold.
        if (id >= entries_.size()) return std::nullopt;
        peers.push_back(&entries_[id]->peerId);
    }
    return HashOf(peers);
}

void PeerIDStorage::ForEach(const std::function<void(const Entry&)>& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // visit runs with mutex_ held and the mutex is not recursive: a callback that calls a locking
    // method of this object would deadlock.
    for (const std::shared_ptr<Entry>& entry : entries_) visit(*entry);
}

void PeerIDStorage::SaveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Entry>& entry : entries_) SaveEntry(*entry);
}

void PeerIDStorage::SaveOwnIfPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    OwnRowFirst();
}

void PeerIDStorage::OwnRowFirst() {
    if (!ownRowPending_) return;
    // Cleared before the write, so the own row is written at most once for each time it is
    // pending.
    ownRowPending_ = false;
    if (!entries_.empty()) SaveEntry(*entries_[0]);
}

bool PeerIDStorage::InCluster(const PeerID& peer) const {
    if (clusterId_.empty()) return false;
    // A cluster id too short to name a cluster part matches by members only.
    if (clusterId_.size() > PeerID::kClusterPartSize && peer.IsMemberOfCluster(clusterId_)) return true;
    return members_.count(peer.GetDevicePeerID()) != 0;
}

// The caller has made sure that the peer is not in the table yet; a second entry for it would take
// over the maps while the first kept its id.
std::pair<uint32_t, const PeerID*> PeerIDStorage::Add(const PeerID& peer) {
    const auto id = static_cast<uint32_t>(entries_.size());
    auto entry = std::make_shared<Entry>(Entry{id, peer, InCluster(peer)});
    entries_.push_back(entry);
    size_.store(entries_.size(), std::memory_order_release);
    byPeer_[peer] = entry;
    byShortKey_[peer.GetShortKey()] = entry;
    SaveEntry(*entry);
    // Only marked here, so a run of additions costs one hash, at the next GetTableInfo.
    hashStale_ = true;
    return {id, &entry->peerId};
}

void PeerIDStorage::SaveEntry(const Entry& entry) {
    if (db_ != nullptr)
        db_->SetValue(SyncDb::kPeerId, IdKey(entry.id), ByteVector(entry.peerId.bytes.data(), kPeerBytes));
}

void PeerIDStorage::RemoveRow(uint32_t id) {
    if (db_ != nullptr) db_->RemoveValue(SyncDb::kPeerId, IdKey(id));
}

// Without a key or hash provider the result is empty, not the digest of an empty list. Each peer
// adds exactly 20 bytes, so no separators are needed, and the order of the peers changes the
// digest.
ByteVector PeerIDStorage::HashOf(const std::vector<const PeerID*>& peers) const {
    const HashProvider* hashes = key_ ? key_->hashProvider : nullptr;
    if (hashes == nullptr) return {};
    const std::unique_ptr<BaseHash> hash = hashes->NewEntryHash();
    for (const PeerID* peer : peers) hash->Update(peer->bytes.data(), kPeerBytes);
    ByteVector digest(hash->DigestSize());
    hash->Final(digest.data(), digest.size());
    return digest;
}
