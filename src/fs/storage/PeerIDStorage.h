#pragma once
// A folder's table of peer identities: entries name their owner by an id
// into it, id 0 being this agent's own peer id for the folder. Kept in the
// folder database's peer_id table; indexed by the whole peer id and by its
// short key (bytes 12 to 19); each entry knows whether its peer belongs to
// the folder's scale-out cluster.
//
// Threads: any thread. The mutex guards the table, both indexes, the table
// hash and the cluster state; every public operation but Size takes it, iteration
// included (the callback runs under it and must not call back into the
// storage). The database's pending-changes mutex is taken inside this one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/PeerID.h"
#include "util/memory/ByteVector.h"

class FolderKey;
class SyncDb;

class PeerIDStorage {
public:
    struct Entry {
        uint32_t id = 0;
        PeerID peerId;
        bool inCluster = false;
    };
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    // Holds the key's own peer id as id 0, its row pending until a database
    // is attached (key may be null: an empty table).
    explicit PeerIDStorage(std::shared_ptr<FolderKey> key);
    ~PeerIDStorage();
    PeerIDStorage(const PeerIDStorage&) = delete;
    PeerIDStorage& operator=(const PeerIDStorage&) = delete;

    // Until set, changes stay in memory only.
    void SetDb(SyncDb* db);
    // Reads the peer_id table. Damaged rows (key or value lengths, a peer id
    // already stored under a lower id) are logged and skipped. At the first
    // missing id the table ends: the ids above it are dropped and their rows
    // deleted at the next flush. False without a database or when it holds
    // an error afterwards.
    bool Load();

    // The id of the peer, added when new; the pointer lives while the entry
    // is in the table.
    std::pair<uint32_t, const PeerID*> GetOrAdd(const PeerID& peer);
    // kNone when absent.
    uint32_t Find(const PeerID& peer);
    // Null for an id not below the size.
    const PeerID* Get(uint32_t id);
    // The later-filed of the peers sharing the short key; null when none.
    const PeerID* GetByShortKey(uint64_t shortKey);
    // The peers of ids first .. size - 1.
    std::vector<const PeerID*> GetPeersFrom(uint32_t first);
    bool IsInCluster(uint32_t id);
    bool IsInClusterByShortKey(uint64_t shortKey);
    // The cluster rule for any peer id.
    bool IsClusterPeer(const PeerID& peer);
    // clusterId: the cluster's identity bytes, empty outside a cluster.
    void SetClusterMembers(const std::vector<PeerID>& members, const std::string& clusterId);
    // (size - 1, table hash), the hash recomputed when stale.
    std::pair<uint32_t, ByteVector> GetTableInfo();
    // The folder hash over the peer ids of the local ids in order; none when
    // an id is not in the table (it cannot match).
    std::optional<ByteVector> MappingHash(const std::vector<uint32_t>& localIds);
    // Calls back for every entry in id order, under the mutex.
    void ForEach(const std::function<void(const Entry&)>& visit);
    // Without the mutex: an entry load asks once per record.
    size_t Size() const { return size_.load(std::memory_order_acquire); }

    // Queue the rows of every entry; queue the own row when pending.
    void SaveAll();
    void SaveOwnIfPending();

private:
    struct PeerHash {
        size_t operator()(const PeerID& peer) const { return static_cast<size_t>(peer.GetShortKey()); }
    };
    struct PeerEq {
        bool operator()(const PeerID& a, const PeerID& b) const { return a.bytes == b.bytes; }
    };
    struct ShortKeyHash {
        size_t operator()(uint64_t key) const { return static_cast<size_t>(key); }
    };

    // The helpers below run under the mutex.
    void OwnRowFirst();
    bool InCluster(const PeerID& peer) const;
    std::pair<uint32_t, const PeerID*> Add(const PeerID& peer);
    void SaveEntry(const Entry& entry);
    void RemoveRow(uint32_t id);
    ByteVector HashOf(const std::vector<const PeerID*>& peers) const;

    std::shared_ptr<FolderKey> key_;
    const std::string logName_;
    SyncDb* db_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    // entries_.size(), stored under the mutex whenever it changes.
    std::atomic<size_t> size_{0};
    std::unordered_map<PeerID, std::shared_ptr<Entry>, PeerHash, PeerEq> byPeer_;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>, ShortKeyHash> byShortKey_;
    ByteVector tableHash_;
    bool hashStale_ = true;
    bool ownRowPending_ = true;
    // Scale-out's cluster id, a byte string; empty outside a cluster.
    std::string clusterId_;
    std::set<PeerID> members_;
};
