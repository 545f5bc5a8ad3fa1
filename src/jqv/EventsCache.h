#pragma once
// The console event queue's storage: one EventsCache is a slice of at most
// 5000 events of one row, kept in memory and in its own file
// "clienthistorycache/clienthistory%x.dat" under the storage folder;
// EventsCaches is the queue's two rows of caches (row 0 "cache": types 3 and
// above, row 1 "cache_ew": errors and warnings), oldest first. All file work
// runs in disk jobs (BaseEventsDiskJob) whose results come back to the core
// thread under the queue owner's mutex.
//
// Threads: every EventsCache and EventsCaches call is made under the owning
// MCEventHandler's recursive mutex (intake from any thread, ticks and job
// completions on the core thread). Perform of a job runs on a disk thread and
// touches only the job's own fields and files; a job reaches its cache only
// through a weak reference, in OnComplete. The dropped flag of a cache is
// shared with its jobs and is the one value both sides read.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "util/memory/ByteVector.h"

class BencodeWriter;
class BencodedDict;
class BencEntity;
class MCEventHandler;

struct HistoryEvent;

// One queued console event: its id, its wall-clock second and its JSON
// record, shared between the cache, save jobs and batches in flight. An
// event loaded from its file has the record it was saved with; one queued
// now keeps the reported event and writes its record only when it is sent
// or saved, as most are dropped or confirmed before they are saved.
struct QueuedEvent {
    uint64_t id = 0;
    int64_t time = 0;
    std::shared_ptr<const ByteVector> record;
    // Queued now: the event, its filtered type and its folder's meta, for
    // an event that carries none.
    std::shared_ptr<const HistoryEvent> event;
    std::shared_ptr<const std::string> folderMeta;
    int32_t type = 0;

    static QueuedEvent Loaded(uint64_t id, int64_t time, std::shared_ptr<const ByteVector> record);
    static QueuedEvent Queued(uint64_t id, std::shared_ptr<const HistoryEvent> event, int32_t type,
                              std::shared_ptr<const std::string> folderMeta);

    // The JSON record: "id", "eid", "ts", "tick", "t", "e", "src", "meta"
    // (when there is one) and "data".
    ByteVector Record() const;
    // Runs f with the record, without a copy of one already written.
    template <class F>
    void WithRecord(F&& f) const {
        if (record || !event) {
            static const ByteVector kEmpty;
            f(record ? *record : kEmpty);
            return;
        }
        f(Record());
    }
};
using QueuedEvents = std::deque<QueuedEvent>;

// The base of the event side's disk jobs. Complete runs OnComplete under the
// handler's mutex while the handler exists; the job is deleted either way.
class BaseEventsDiskJob : public Worker::Job {
public:
    bool Complete() final;
    virtual void OnComplete(MCEventHandler& handler) = 0;
    // Set by the runner before the job is queued.
    void SetHandler(std::weak_ptr<MCEventHandler> handler) { handler_ = std::move(handler); }
    void SetFolder(std::string storageFolder) { folder_ = std::move(storageFolder); }

protected:
    // A path relative to the storage folder made absolute.
    std::string Path(const std::string& relative) const;

private:
    std::weak_ptr<MCEventHandler> handler_;
    std::string folder_;
};
using EventsDiskJobRunner = std::function<void(std::unique_ptr<BaseEventsDiskJob>)>;

// The events file forms and the JSON text of bencoded values.
namespace EventsFiles {
inline constexpr char kFolder[] = "clienthistorycache";
inline constexpr char kMetadataFile[] = "clienthistory.dat";
inline constexpr size_t kMaxCacheEvents = 5000;

// "clienthistorycache/clienthistory%x.dat" for the number.
std::string CacheFileName(uint32_t number);
// A name from four bytes of the OS generator. Tests put their own source in
// place (null restores it).
std::string NewCacheFileName();
void SetNameSourceForTesting(std::function<uint32_t()> source);

// {"events_json": [{"i": id, "t": time, "e": record}, ...]}.
ByteVector EncodeEvents(const QueuedEvents& events);
// The events of a file with an id not below firstId, in either form (the
// "events_json" dictionary or a list of event dictionaries); false when the
// bytes are neither.
bool DecodeEvents(const ByteVector& bytes, uint64_t firstId, QueuedEvents& out);
// JSON text of a bencoded value, keys in key order, no whitespace.
void AppendJson(ByteVector& out, const BencEntity& value);
}  // namespace EventsFiles

class EventsCache : public std::enable_shared_from_this<EventsCache> {
public:
    // A new cache with a fresh file name.
    explicit EventsCache(EventsDiskJobRunner runner);
    // A cache listed in the metadata; on disk until its existence check
    // says otherwise. An empty name or a total of 0 is reported and leaves it
    // invalid.
    EventsCache(EventsDiskJobRunner runner, const BencodedDict& metadata, int64_t wallNow);
    // Deletes the file when no event is left; a cache let go with events
    // keeps it.
    ~EventsCache();
    EventsCache(const EventsCache&) = delete;
    EventsCache& operator=(const EventsCache&) = delete;

    static constexpr uint64_t kMaxFailedLoads = 4;

    bool IsValid() const;
    bool InMemory() const { return !events_.empty(); }
    bool Full() const { return total_ >= EventsFiles::kMaxCacheEvents; }

    void Add(QueuedEvent event);
    // Copies from the front until out holds max (0: no limit); starts a
    // load and copies nothing when the events are not in memory.
    size_t GetEvents(QueuedEvents& out, size_t max);
    // Removes the events whose ids are in the sorted list; the number
    // removed.
    size_t RemoveIds(const std::vector<uint64_t>& sortedIds);
    // Removes the events older than limit from the front; false when the
    // whole cache is older (the caller drops it).
    bool RemoveOlderThan(int64_t limit);

    // Writes the events when modified; false while no event is in memory or
    // a job is outstanding.
    bool Save();
    void Load();
    // Drops the events from memory once the file holds them all; until then
    // starts a save and returns false.
    bool Unload();
    void CheckExistence();
    // Forgets every event and removes the file, also one a save job in
    // flight writes later.
    void Delete();
    void OnLoaded(QueuedEvents&& events, bool success);
    void OnSaved(bool success, uint64_t generation, const std::string& writtenName);
    void OnExistence(bool exists) { onDisk_ = exists; }
    void WriteMetadata(BencodeWriter& out);

    const std::string& FileName() const { return fileName_; }
    uint64_t FirstId() const { return firstId_; }
    uint64_t LastId() const { return lastId_; }
    uint64_t TotalEvents() const { return total_; }
    int64_t FirstTime() const { return firstTime_; }
    int64_t LastTime() const { return lastTime_; }
    bool Modified() const { return modified_; }
    bool OnDisk() const { return onDisk_; }
    bool Loading() const { return loading_; }
    bool Saving() const { return saving_; }
    uint64_t FailedLoads() const { return failedLoads_; }
    const QueuedEvents& Events() const { return events_; }

private:
    void Recount();
    void Changed();
    void Queue(std::unique_ptr<BaseEventsDiskJob> job);

    EventsDiskJobRunner runner_;
    std::string fileName_;
    QueuedEvents events_;
    uint64_t firstId_ = 0;
    uint64_t lastId_ = 0;
    uint64_t total_ = 0;
    int64_t firstTime_ = 0;
    int64_t lastTime_ = 0;
    bool modified_ = false;
    bool onDisk_ = false;
    bool loading_ = false;
    bool saving_ = false;
    uint64_t failedLoads_ = 0;
    // Counts every change of the events: a save that completes after a
    // later change leaves the cache modified.
    uint64_t generation_ = 0;
    // Whether the name was ever written: the first save takes the name
    // exclusively and draws another when it is taken.
    bool nameTaken_ = false;
    std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);
};

class EventsCaches {
public:
    using Row = std::deque<std::shared_ptr<EventsCache>>;
    static constexpr int kRows = 2;

    void SetRunner(EventsDiskJobRunner runner) { runner_ = std::move(runner); }

    void AddEvent(int row, QueuedEvent event);
    size_t GetEvents(QueuedEvents& out, int row, size_t max);
    // Removes exactly the events of the list (sorted by id) that are still
    // queued in the row; the number removed.
    size_t RemoveEvents(int row, const std::vector<uint64_t>& sortedIds);

    uint64_t GetTotalEvents() const;
    uint64_t GetTotalEvents(int row) const;
    bool HasEvents() const;
    bool HasEvents(int row) const;
    // Some cache's events file is being written.
    bool Saving() const;
    // 0 when none.
    int64_t GetOldestEventTime() const;
    int64_t GetOldestEventTime(int row) const;
    void Prune();
    // Drops every cache with its file; the number of events dropped.
    uint64_t Clear();
    void RemoveOlderThan(int64_t limit);
    void ManageMemory(int row);

    // The largest last id of the loaded caches (0 when none).
    uint64_t LoadMetadata(const BencodedDict& metadata, int64_t wallNow);
    void WriteMetadata(BencodeWriter& out);

    const Row& GetRow(int row) const { return rows_[row == 1 ? 1 : 0]; }

private:
    bool CheckRow(int row) const;
    uint64_t LoadRow(const BencodedDict& metadata, const char* key, Row& row, int64_t wallNow);
    void WriteRow(BencodeWriter& out, const char* key, Row& row);
    // Drops the cache with its file.
    static void Drop(const std::shared_ptr<EventsCache>& cache);

    EventsDiskJobRunner runner_;
    Row rows_[kRows];
};
