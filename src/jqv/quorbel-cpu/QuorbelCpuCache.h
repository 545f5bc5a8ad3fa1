#pragma once
// The response cache of the remote-function requests: every successful reply,
// keyed by its RequestId, so that a request sent again is answered without
// running again. The replies live in "qcpuCache.db" in the storage folder
// (table "cache", index "cache_idx" on its job run ids) and survive restarts;
// when that database cannot be set up, the cache keeps them in memory. The
// total size of the bencoded replies is bounded by the limit; the least
// recently used replies go first.
//
// Threads: TryComplete, Store and RetainJobRuns run on the core thread only;
// they touch the in-memory index alone. The database work runs as jobs on
// one disk worker of the default pool, one after the other in the order
// they were queued (the connection is used by one thread at a time); their
// completions come back on the core thread through the disk completion
// queue. The in-memory variant does everything on the core thread.

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fs/Worker.h"
#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"

class BencEntity;
class ByteVector;
class DiskIO;

namespace QuorbelCpu {

class ICache {
public:
    virtual ~ICache() = default;

    // The process-wide cache, made on first use from the core's settings,
    // storage folder and disk service.
    static std::shared_ptr<ICache> Instance();
    // Puts cache in place of the process-wide one and returns the previous
    // one (empty before the first use); for a fresh cache per test.
    static std::shared_ptr<ICache> Install(std::shared_ptr<ICache> cache);

    // True when a reply for id is held; it is then handed to the callback's
    // OnRequestComplete with a null request: at once in memory, after the
    // database read otherwise (and not at all when the job is gone by then).
    virtual bool TryComplete(const RequestId& id, std::weak_ptr<ITaskCallback> callback) = 0;
    // Keeps the reply; a reply kept for the same id is replaced.
    virtual void Store(const RequestId& id, const BencEntity& reply) = 0;
    // Drops the replies of every job run not in kept.
    virtual void RetainJobRuns(const std::set<std::string>& kept) = 0;
};

// Where a cache keeps its replies and how.
struct CacheConfig {
    std::string path;            // the database file
    uint64_t limit = 52428800;   // bytes of bencoded replies
    int synchronous = 2;         // "PRAGMA synchronous", 0-3
    std::string journal = "WAL";  // "PRAGMA journal_mode", one SQLite knows
    std::shared_ptr<DiskIO> diskIo;

    // From the core: "qcpuCache.db" in the storage folder,
    // quorbel_cpu_max_cache_size, db_synchronous_mode and db_journal_mode of
    // the core's settings (the defaults when a value is not allowed).
    static CacheConfig FromCore();
    // The value to use for a setting's text or number.
    static int SynchronousOrDefault(int64_t value);
    static std::string JournalOrDefault(const std::string& value);
};

// The index of the replies and the eviction; the values are kept by the
// variant. Core thread only.
class CacheBase : public ICache {
public:
    bool TryComplete(const RequestId& id, std::weak_ptr<ITaskCallback> callback) override;
    void Store(const RequestId& id, const BencEntity& reply) override;
    void RetainJobRuns(const std::set<std::string>& kept) override;

    uint64_t GetCount() const { return count_; }
    uint64_t GetTotal() const { return total_; }
    uint64_t GetLimit() const { return limit_; }
    // The key texts of the index, least recently used first.
    std::list<std::string> GetIndexKeys() const;

protected:
    explicit CacheBase(uint64_t limit) : limit_(limit) {}

    // The work on the values, in the order the index asks for it.
    virtual void RemoveEntry(const std::string& key) = 0;
    virtual void ReadEntry(const RequestId& id, std::weak_ptr<ITaskCallback> callback) = 0;
    virtual void WriteEntry(const RequestId& id, ByteVector&& reply) = 0;
    virtual void RemoveJobRuns(std::set<std::string>&& jobRuns) = 0;

    // Appends an entry at the back (most recently used), replacing one of
    // the same key.
    void AddToIndex(const RequestId& id, uint64_t size);
    // Drops the entry of that key, when there is one, without touching its
    // value.
    void DropFromIndex(const std::string& key);

private:
    // What the index needs of a RequestId: its key text and job run id.
    struct Entry {
        std::string key;
        std::string job;
        uint64_t size;
    };
    void Evict();

    std::list<Entry> index_;
    // Views of the entries' own key texts.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byKey_;
    uint64_t count_ = 0;
    uint64_t total_ = 0;
    uint64_t limit_;
};

// The replies in the database file.
class DbResponseCache final : public CacheBase {
public:
    // Opens the database, applies the pragmas, creates the table and the
    // index and loads the index from its rows. Throws runtime_error "Failed
    // to initialize QCPU cache DB" when one of these fails, or the
    // RequestId's error for a row whose key is not a JSON dictionary.
    explicit DbResponseCache(const CacheConfig& config);
    ~DbResponseCache() override;

    struct Connection;  // shared with the queued jobs

private:
    void RemoveEntry(const std::string& key) override;
    void ReadEntry(const RequestId& id, std::weak_ptr<ITaskCallback> callback) override;
    void WriteEntry(const RequestId& id, ByteVector&& reply) override;
    void RemoveJobRuns(std::set<std::string>&& jobRuns) override;

    // Queues job on the cache's disk worker; dropped once the disk service
    // is gone (the agent is stopping).
    void Queue(std::unique_ptr<Worker::Job> job);

    std::shared_ptr<Connection> db_;
    // Not owned: the process-wide cache must not keep the core's disk
    // service past the core.
    std::weak_ptr<DiskIO> diskIo_;
    // Bumped by every write of a key: a failed write drops its index entry
    // only when no later write of the key has come since.
    std::unordered_map<std::string, uint64_t> writeSerial_;
    uint64_t nextSerial_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The replies in memory: the fallback when the database cannot be used.
class InMemoryResponseCache final : public CacheBase {
public:
    explicit InMemoryResponseCache(uint64_t limit) : CacheBase(limit) {}

private:
    void RemoveEntry(const std::string& key) override;
    void ReadEntry(const RequestId& id, std::weak_ptr<ITaskCallback> callback) override;
    void WriteEntry(const RequestId& id, ByteVector&& reply) override;
    void RemoveJobRuns(std::set<std::string>&& jobRuns) override;

    // Key text -> job run id and bencoded reply.
    std::unordered_map<std::string, std::pair<std::string, ByteVector>> values_;
};

// The database cache, or the in-memory one (logged) when it cannot be made.
std::shared_ptr<ICache> MakeCache(const CacheConfig& config);

}  // namespace QuorbelCpu
