#include "jqv/quorbel-cpu/QuorbelCpuCache.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/base/CoreServices.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "fs/storage/SqliteDb.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace QuorbelCpu {

namespace {

constexpr const char* kQcpuCacheFileName = "/qcpuCache.db";
constexpr const char* kQcpuCacheCreateTable =
    "CREATE TABLE IF NOT EXISTS cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT NULL, value BLOB NOT NULL)";
constexpr const char* kQcpuCacheCreateIndex = "CREATE INDEX IF NOT EXISTS cache_idx ON cache(jobRunId)";
// Oldest rows first, so that they are evicted first after a restart.
constexpr const char* kQcpuCacheLoad = "SELECT key, length(value) FROM cache ORDER BY rowid";
constexpr const char* kQcpuCacheRead = "SELECT value FROM cache WHERE key=?";
constexpr const char* kQcpuCacheWrite = "INSERT OR REPLACE INTO cache (key, jobRunId, value) VALUES (?, ?, ?)";
constexpr const char* kQcpuCacheDelete = "DELETE FROM cache WHERE key=?";
constexpr const char* kQcpuCacheDeleteRun = "DELETE FROM cache WHERE jobRunId=?";
constexpr int kQcpuDefaultSynchronous = 2;
constexpr const char* kQcpuDefaultJournal = "WAL";

// One piece of database work: performed on the cache's disk worker, its
// result handed to the completion on the core thread. A job deleted unrun
// (its pool stopped) completes nothing.
template <class T>
class QcpuCacheJob final : public Worker::Job {
public:
    QcpuCacheJob(std::function<T()> perform, std::function<void(T&&)> completion)
        : perform_(std::move(perform)), completion_(std::move(completion)) {}
    bool Perform() override {
        result_ = perform_();
        return true;
    }
    bool Complete() override {
        if (completion_) completion_(std::move(result_));
        return true;
    }
    // Every job of the cache on the same worker: they run in queue order and
    // never two at once on the one connection.
    int64_t GetPreferredWorker() const override { return 0; }

private:
    std::function<T()> perform_;
    std::function<void(T&&)> completion_;
    T result_{};
};

std::mutex& CacheInstanceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ICache>& CacheInstanceSlot() {
    static std::shared_ptr<ICache> instance;
    return instance;
}

}  // namespace

// ---- Instance and configuration (core thread)

std::shared_ptr<ICache> ICache::Instance() {
    std::lock_guard<std::mutex> lock(CacheInstanceMutex());
    std::shared_ptr<ICache>& slot = CacheInstanceSlot();
    if (!slot) slot = MakeCache(CacheConfig::FromCore());
    return slot;
}

std::shared_ptr<ICache> ICache::Install(std::shared_ptr<ICache> cache) {
    std::lock_guard<std::mutex> lock(CacheInstanceMutex());
    return std::exchange(CacheInstanceSlot(), std::move(cache));
}

int CacheConfig::SynchronousOrDefault(int64_t value) {
    return value >= 0 && value <= 3 ? static_cast<int>(value) : kQcpuDefaultSynchronous;
}

std::string CacheConfig::JournalOrDefault(const std::string& value) {
    return SqliteIsJournalMode(value) ? value : std::string(kQcpuDefaultJournal);
}

CacheConfig CacheConfig::FromCore() {
    CacheConfig config;
    config.path = std::string(GetStoragePath()) + kQcpuCacheFileName;
    config.limit = static_cast<uint64_t>(g_coreSettings.quorbel_cpu_max_cache_size);
    if (CoreServices* core = CoreServices::Get()) {
        config.diskIo = core->GetDiskIO();
        if (const std::shared_ptr<TransferSettings>& settings = core->GetRunContext()->settings) {
            config.synchronous = SynchronousOrDefault(settings->Get<int>(tsid::db_synchronous_mode));
            config.journal = JournalOrDefault(settings->Get<std::string>(tsid::db_journal_mode));
        }
    }
    return config;
}

std::shared_ptr<ICache> MakeCache(const CacheConfig& config) {
    try {
        return std::make_shared<DbResponseCache>(config);
    } catch (const std::exception& e) {
        LogPrintMasked(kQcpuFailureLog, "Failed setting up cache, using in-memory fall back: %s", e.what());
    }
    return std::make_shared<InMemoryResponseCache>(config.limit);
}

// ---- The index (core thread)

bool CacheBase::TryComplete(const RequestId& id, std::weak_ptr<ITaskCallback> callback) {
    const auto found = byKey_.find(id.Key());
    if (found == byKey_.end()) return false;
    index_.splice(index_.end(), index_, found->second);
    ReadEntry(id, std::move(callback));
    return true;
}

void CacheBase::Store(const RequestId& id, const BencEntity& reply) {
    ByteVector bytes = reply.SerializeToByteVector();
    AddToIndex(id, bytes.size());
    WriteEntry(id, std::move(bytes));
    Evict();
}

void CacheBase::RetainJobRuns(const std::set<std::string>& kept) {
    std::set<std::string> dropped;
    for (auto it = index_.begin(); it != index_.end();) {
        if (kept.count(it->job) != 0) {
            ++it;
            continue;
        }
        dropped.insert(it->job);
        total_ -= it->size;
        --count_;
        byKey_.erase(it->key);
        it = index_.erase(it);
    }
    if (!dropped.empty()) RemoveJobRuns(std::move(dropped));
}

std::list<std::string> CacheBase::GetIndexKeys() const {
    std::list<std::string> keys;
    for (const Entry& entry : index_) keys.push_back(entry.key);
    return keys;
}

void CacheBase::AddToIndex(const RequestId& id, uint64_t size) {
    DropFromIndex(id.Key());
    index_.push_back(Entry{id.Key(), id.Job(), size});
    byKey_.emplace(index_.back().key, std::prev(index_.end()));
    ++count_;
    total_ += size;
}

void CacheBase::DropFromIndex(const std::string& key) {
    const auto found = byKey_.find(key);
    if (found == byKey_.end()) return;
    const auto entry = found->second;
    // The map's key views the entry's text: the map goes first.
    byKey_.erase(found);
    total_ -= entry->size;
    --count_;
    index_.erase(entry);
}

void CacheBase::Evict() {
    // A reply that alone reaches the limit goes at once, with every older one.
    while (total_ != 0 && total_ >= limit_) {
        const std::string key = index_.front().key;
        DropFromIndex(key);
        RemoveEntry(key);
    }
}

// ---- The database variant

struct DbResponseCache::Connection {
    explicit Connection(std::string path) : db(std::move(path)) {}
    SqliteDb db;
};

// Core thread: once, at the first use.
DbResponseCache::DbResponseCache(const CacheConfig& config)
    : CacheBase(config.limit), db_(std::make_shared<Connection>(config.path)), diskIo_(config.diskIo) {
    SqliteDb& db = db_->db;
    db.Open();
    // Both values are checked: a setting's text never becomes SQL.
    db.Exec(StrFormat("PRAGMA synchronous = %d", CacheConfig::SynchronousOrDefault(config.synchronous)).c_str());
    db.Exec(StrFormat("PRAGMA journal_mode = %s", CacheConfig::JournalOrDefault(config.journal).c_str()).c_str());
    {
        SqliteTransaction transaction(&db);
        db.Exec(kQcpuCacheCreateTable);
        db.Exec(kQcpuCacheCreateIndex);
    }
    if (!db.HasError()) {
        SqliteStatement load(db, kQcpuCacheLoad);
        while (SqliteRow row = load.Step()) {
            std::string key;
            int64_t length = 0;
            row.ReadText(key).ReadInt64(length);
            if (key.empty()) break;
            AddToIndex(RequestId(key), static_cast<uint64_t>(length));
        }
    }
    if (db.HasError()) throw std::runtime_error("Failed to initialize QCPU cache DB");
}

DbResponseCache::~DbResponseCache() { *alive_ = false; }

void DbResponseCache::Queue(std::unique_ptr<Worker::Job> job) {
    if (const std::shared_ptr<DiskIO> diskIo = diskIo_.lock()) diskIo->QueueJobOnDiskQueue(std::move(job));
}

// Each job starts from a clean connection: a failed statement fails its own
// job and no later one.
void DbResponseCache::RemoveEntry(const std::string& key) {
    Queue(std::make_unique<QcpuCacheJob<bool>>(
        [db = db_, key] {
            db->db.ClearError();
            SqliteStatement(db->db, kQcpuCacheDelete).BindText(key).Execute();
            return !db->db.HasError();
        },
        nullptr));
}

void DbResponseCache::ReadEntry(const RequestId& id, std::weak_ptr<ITaskCallback> callback) {
    using Reply = std::unique_ptr<BencodedDict>;
    Queue(std::make_unique<QcpuCacheJob<Reply>>(
        [db = db_, key = id.Key()] {
            db->db.ClearError();
            ByteVector bytes;
            SqliteStatement read(db->db, kQcpuCacheRead);
            if (SqliteRow row = read.BindText(key).Step()) row.ReadBlob(bytes);
            auto reply = std::make_unique<BencodedDict>();
            if (!bytes.empty()) Bencoding::DecodeByteVector(bytes, *reply);
            return reply;
        },
        [callback = std::move(callback)](Reply&& reply) {
            // A reply that lost its "reqId" would tell the console nothing.
            if (!reply || reply->GetType() != BENC_DICT || reply->Get("reqId") == nullptr) return;
            if (const std::shared_ptr<ITaskCallback> job = callback.lock()) job->OnRequestComplete(nullptr, std::move(*reply));
        }));
}

void DbResponseCache::WriteEntry(const RequestId& id, ByteVector&& reply) {
    const uint64_t serial = ++nextSerial_;
    writeSerial_[id.Key()] = serial;
    Queue(std::make_unique<QcpuCacheJob<bool>>(
        [db = db_, key = id.Key(), job = id.Job(), bytes = std::move(reply)] {
            db->db.ClearError();
            SqliteStatement(db->db, kQcpuCacheWrite).BindText(key).BindText(job).BindBlob(bytes).Execute();
            return !db->db.HasError();
        },
        [this, alive = alive_, key = id.Key(), serial](bool&& written) {
            if (!*alive) return;
            const auto it = writeSerial_.find(key);
            const bool latest = it != writeSerial_.end() && it->second == serial;
            if (latest) writeSerial_.erase(it);
            // No hit without a value behind it.
            if (!written && latest) DropFromIndex(key);
        }));
}

void DbResponseCache::RemoveJobRuns(std::set<std::string>&& jobRuns) {
    Queue(std::make_unique<QcpuCacheJob<bool>>(
        [db = db_, runs = std::move(jobRuns)] {
            db->db.ClearError();
            for (const std::string& run : runs) SqliteStatement(db->db, kQcpuCacheDeleteRun).BindText(run).Execute();
            return !db->db.HasError();
        },
        nullptr));
}

// ---- The in-memory variant (core thread)

void InMemoryResponseCache::RemoveEntry(const std::string& key) { values_.erase(key); }

void InMemoryResponseCache::ReadEntry(const RequestId& id, std::weak_ptr<ITaskCallback> callback) {
    const auto found = values_.find(id.Key());
    if (found == values_.end()) return;
    BencodedDict reply(found->second.second);
    if (reply.GetType() != BENC_DICT || reply.Get("reqId") == nullptr) return;
    if (const std::shared_ptr<ITaskCallback> job = callback.lock()) job->OnRequestComplete(nullptr, std::move(reply));
}

void InMemoryResponseCache::WriteEntry(const RequestId& id, ByteVector&& reply) {
    values_.insert_or_assign(id.Key(), std::make_pair(id.Job(), std::move(reply)));
}

void InMemoryResponseCache::RemoveJobRuns(std::set<std::string>&& jobRuns) {
    for (auto it = values_.begin(); it != values_.end();)
        it = jobRuns.count(it->second.first) != 0 ? values_.erase(it) : std::next(it);
}

}  // namespace QuorbelCpu
