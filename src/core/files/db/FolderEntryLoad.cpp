// The entry load pipeline: a reader thread takes raw records out of the
// files table, a checksum thread computes their checksums, and the calling
// thread builds, checks and inserts the entries. Two single-producer
// single-consumer rings of 1000 records carry them; records are swapped
// between the rings, never copied. Below it, what each entry of the
// folder's own load tells the folder.

#include "core/files/db/FolderEntryLoad.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/db/FilesLoadPipeline.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/files/controller/SyncFilesController.h"
#include "events/PeerID.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/storage/DamagedDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kFcLoadSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kFcLoadLineConstruct = 2310;
constexpr int kFcLoadLineInsert = 2322;
constexpr uint64_t kFcLoadBatch = 100;
constexpr auto kFcLoadWait = std::chrono::milliseconds(10);
constexpr auto kFcLoadEndRetry = std::chrono::milliseconds(1);
constexpr uint64_t kFcLoadReportMillis = 1000;
constexpr int kFcLoadSpins = 2000;
constexpr uint64_t kFcLoadFetchAhead = 2;
constexpr size_t kFcLoadKeptRoom = 4096;

inline void FcLoadRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

struct FcLoadRecord {
    std::string path;
    ByteVector data;
    uint64_t checksum = 0;
    // The end of the input; nothing else in the record counts.
    bool end = false;
};

// One producer, one consumer; the indexes only grow.
class FcLoadRing {
public:
    static constexpr uint64_t kSlots = 1001;
    static constexpr uint64_t kCapacity = kSlots - 1;

    FcLoadRing() : slots_(std::make_unique<FcLoadRecord[]>(kSlots)) {}

    // Producer.
    uint64_t Room() const {
        return kCapacity - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    // k: slots past the last published one.
    FcLoadRecord& WriteSlot(uint64_t k = 0) { return slots_[(write_.load(std::memory_order_relaxed) + k) % kSlots]; }
    void Publish(uint64_t n = 1) { write_.store(write_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

    // Consumer.
    uint64_t Ready() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    FcLoadRecord& ReadSlot(uint64_t k) { return slots_[(read_.load(std::memory_order_relaxed) + k) % kSlots]; }
    void Release(uint64_t n) { read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

private:
    std::unique_ptr<FcLoadRecord[]> slots_;
    alignas(64) std::atomic<uint64_t> write_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
};

// A thread's wait: timed, so a missed signal costs at most one wait. A
// signal costs a lock and a wake-up only while the thread waits.
struct FcLoadWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> waiting{false};

    void Signal() {
        // The caller's release of new records must be ordered before the
        // flag is read; otherwise both sides can miss each other and the
        // waiter sleeps out its whole wait.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!waiting.load(std::memory_order_seq_cst)) return;
        // Taking the mutex orders the signal after the waiter's last check.
        { std::lock_guard<std::mutex> hold(mutex); }
        cv.notify_one();
    }
    template <class Ready>
    void Wait(Ready ready) {
        // The other side usually hands over within microseconds: a short
        // spin saves the sleep and the wake-up, which on a busy machine
        // costs far more than a batch.
        for (int i = 0; i < kFcLoadSpins; ++i) {
            if (ready()) return;
            FcLoadRelax();
        }
        std::unique_lock<std::mutex> lock(mutex);
        waiting.store(true, std::memory_order_seq_cst);
        cv.wait_for(lock, kFcLoadWait, ready);
        waiting.store(false, std::memory_order_relaxed);
    }
};

struct FcLoadPipeline {
    FcLoadRing one;
    FcLoadRing two;
    FcLoadWaiter reader;
    FcLoadWaiter checksummer;
    FcLoadWaiter inserter;
    const std::atomic<bool>* stopping = nullptr;
    // Set when the load could not be started: every thread leaves at once.
    std::atomic<bool> abort{false};
    char delimiter = '/';

    bool ShouldStopReading() const {
        return stopping->load(std::memory_order_acquire) || abort.load(std::memory_order_acquire);
    }
};

void FcLoadReaderMain(FcLoadPipeline& p, SyncDb::FilesScan& scan) {
    static constexpr uint64_t kSizes[] = {100, 50, 25, 12, 6, 3, 1};
    while (scan.HasRecord() && !p.ShouldStopReading()) {
        const uint64_t room = p.one.Room();
        uint64_t size = 0;
        for (const uint64_t s : kSizes) {
            if (s <= room) {
                size = s;
                break;
            }
        }
        if (size == 0) {
            p.reader.Wait([&p] { return p.one.Room() > 0 || p.abort.load(std::memory_order_acquire); });
            continue;
        }
        // The slots' strings come back from the inserting thread with their
        // room: swapping keeps it for the next records, no allocation. Room
        // a rare large record needed is not kept going round.
        uint64_t k = 0;
        for (; k < size && scan.HasRecord(); ++k) {
            FcLoadRecord& record = p.one.WriteSlot(k);
            if (record.path.capacity() > kFcLoadKeptRoom) std::string().swap(record.path);
            if (record.data.capacity() > kFcLoadKeptRoom) ByteVector().swap(record.data);
            scan.SwapRecord(record.path, record.data);
            record.end = false;
            scan.Next();
        }
        // One hand-over per batch keeps wake-ups rare and the checksum thread
        // off the cache lines the reader is still writing.
        p.one.Publish(k);
        p.checksummer.Signal();
    }
    while (p.one.Room() == 0) {
        if (p.abort.load(std::memory_order_acquire)) return;
        std::this_thread::sleep_for(kFcLoadEndRetry);
    }
    FcLoadRecord& last = p.one.WriteSlot();
    last.end = true;
    last.path.clear();
    last.data.clear();
    p.one.Publish();
    p.checksummer.Signal();
}

void FcLoadChecksumMain(FcLoadPipeline& p) {
    bool done = false;
    while (!done && !p.abort.load(std::memory_order_acquire)) {
        const uint64_t n = std::min({p.one.Ready(), p.two.Room(), kFcLoadBatch});
        for (uint64_t k = 0; k < n; ++k) {
            FcLoadRecord& in = p.one.ReadSlot(0);
            if (!in.end) {
                in.checksum = SyncFileEntry::ComputeBinaryChecksum(in.data.data(), in.data.size(), in.path,
                                                                   p.delimiter);
            }
            done = in.end;
            // The consumed record of ring two goes back to ring one, where
            // the reader overwrites it.
            std::swap(in, p.two.WriteSlot());
            p.two.Publish();
            p.one.Release(1);
            if (done) break;
        }
        if (n != 0) {
            p.reader.Signal();
            // The inserting thread need not wait out its timeout for a batch.
            p.inserter.Signal();
        }
        if (!done && n < kFcLoadBatch) {
            p.checksummer.Wait([&p] {
                return (p.one.Ready() > 0 && p.two.Room() > 0) || p.abort.load(std::memory_order_acquire);
            });
        }
    }
}

// Starts a thread; false when the system refuses one.
template <class Fn>
bool FcLoadStart(std::thread& thread, Fn fn, std::string& error) {
    try {
        thread = std::thread(std::move(fn));
        return true;
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
}

// Builds the entry of one record, checks it and puts it into destination;
// null when it could not be built or placed.
SyncFileEntry* FcLoadPlace(const std::string& textPath, const ByteVector& data, uint64_t checksum,
                           const PathVectorT<std::string>& path, FolderEntryLoad::Destination& destination,
                           const ShareContext& context, const ByteVector& logName) {
    BaseAllocator& allocator = destination.GetAllocator();
    void* memory = allocator.Alloc(sizeof(SyncFileEntry));
    if (memory == nullptr) {
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to construct entry %s", &logName, textPath.c_str());
        ReportAssertFailure(kFcLoadSource, kFcLoadLineConstruct, kAssertCode);
        return nullptr;
    }
    auto* entry = new (memory) SyncFileEntry(data.data(), data.size(), &allocator, checksum);
    const auto drop = [&] {
        entry->ReleaseLoadedExtra(allocator);
        entry->~SyncFileEntry();
        allocator.Free(entry);
        return nullptr;
    };
    if (!entry->CheckConsistency(context) || path.empty() || entry->GetName() != path.GetFileName()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to construct entry %s", &logName, textPath.c_str());
        ReportAssertFailure(kFcLoadSource, kFcLoadLineConstruct, kAssertCode);
        return drop();
    }
    if (entry->GetTime() > CoreWallNow.load(std::memory_order_relaxed)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: warning, internal time for file %s is in future", &logName,
                       textPath.c_str());
    }
    destination.Prepare(entry);
    if (!destination.Insert(entry, path)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: failed to insert entry %s", &logName, textPath.c_str());
        ReportAssertFailure(kFcLoadSource, kFcLoadLineInsert, kAssertCode);
        return drop();
    }
    destination.OnInserted(entry);
    return entry;
}

}  // namespace

// ---- destinations

namespace {

void FcLoadAppendHintPart(std::string& key, std::string_view part) {
    const auto length = static_cast<uint32_t>(part.size());
    key.append(reinterpret_cast<const char*>(&length), sizeof(length));
    key.append(part);
}

// The hint's folder is the folder of path.
bool FcLoadHintHolds(const FolderEntryLoad::Destination::InsertHint& hint,
                     const PathVectorT<std::string>& path) {
    if (hint.folder == nullptr || hint.depth + 1 != path.size()) return false;
    size_t at = 0;
    for (size_t i = 0; i < hint.depth; ++i) {
        const std::string_view part = path[i];
        uint32_t length = 0;
        if (hint.key.size() - at < sizeof(length)) return false;
        std::memcpy(&length, hint.key.data() + at, sizeof(length));
        at += sizeof(length);
        if (length != part.size() || hint.key.compare(at, length, part) != 0) return false;
        at += length;
    }
    return at == hint.key.size();
}

}  // namespace

bool FolderEntryLoad::Destination::InsertEntryByPath(SyncFileEntryTree& tree, SyncFileEntry* entry,
                                                                  const PathVectorT<std::string>& path,
                                                                  InsertHint* hint) {
    if (path.empty()) return false;
    if (hint != nullptr && FcLoadHintHolds(*hint, path)) return tree.InsertEntry(hint->folder, entry);
    if (hint != nullptr) {
        hint->folder = nullptr;
        hint->key.clear();
    }
    BaseAllocator& allocator = tree.GetAllocator();
    SyncFileEntry* current = &tree.Root();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const FileEntryArray* children = current->GetChildrenArray();
        SyncFileEntry* next = children != nullptr ? children->Find(path[i]) : nullptr;
        if (next == nullptr) {
            void* memory = allocator.Alloc(sizeof(SyncFileEntry));
            if (memory == nullptr) return false;
            // Unknown state until its own record comes.
            next = new (memory) SyncFileEntry(current, path[i], allocator);
            tree.InsertEntry(current, next);
        }
        current = next;
    }
    if (hint != nullptr) {
        for (size_t i = 0; i + 1 < path.size(); ++i) FcLoadAppendHintPart(hint->key, path[i]);
        hint->depth = path.size() - 1;
        hint->folder = current;
    }
    return tree.InsertEntry(current, entry);
}

bool MainFilesLoadDst::Insert(SyncFileEntry* entry, const PathVectorT<std::string>& path) {
    return InsertEntryByPath(tree_, entry, path, &hint_);
}

void MainFilesLoadDst::Prepare(SyncFileEntry* entry) {
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = controller_.GetStrategy())
        strategy->AutoSelectEntry(entry);
}

void MainFilesLoadDst::OnInserted(SyncFileEntry* entry) { controller_.EntryLoad().OnEntryLoaded(entry, entriesWithStatuses_); }

BaseAllocator& MainFilesLoadDst::GetAllocator() { return tree_.GetAllocator(); }

// ---- activity

LoadDbActivityScope::LoadDbActivityScope(std::shared_ptr<JobActivityMonitor> monitor,
                                         const std::atomic<uint64_t>* count)
    : ActivityScope(kActivity, std::move(monitor), std::string()),
      count_(count),
      lastReport_(CoreNow.load(std::memory_order_relaxed)) {}

std::string LoadDbActivityScope::GetActivityInfo() const {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    const uint64_t count = count_->load(std::memory_order_relaxed);
    uint64_t rate = 0;
    const int64_t last = lastReport_.load(std::memory_order_relaxed);
    if (now > last) {
        const uint64_t before = lastCount_.load(std::memory_order_relaxed);
        rate = (count - std::min(before, count)) / static_cast<uint64_t>(now - last);
        lastCount_.store(count, std::memory_order_relaxed);
        lastReport_.store(now, std::memory_order_relaxed);
    }
    return StrFormat("loaded %z files ( %z files/second) ", static_cast<size_t>(count), static_cast<size_t>(rate));
}

void LoadDbActivityScope::Touch() { Detector().OnProgress(); }

// ---- the pipeline

bool FolderEntryLoad::FromDb(SyncDb& database, Destination& destination, uint64_t& count, uint64_t& dropped) {
    count = 0;
    dropped = 0;
    const ByteVector logName = fc_.LogName();
    auto pipeline = std::make_unique<FcLoadPipeline>();
    FcLoadPipeline& p = *pipeline;
    p.stopping = &fc_.stopping;
    p.delimiter = fc_.pathDelimiter;
    SyncDb::FilesScan scan = database.StartFilesScan();

    std::thread reader;
    std::thread checksummer;
    std::string error;
    if (!FcLoadStart(reader, [&p, &scan] { FcLoadReaderMain(p, scan); }, error) ||
        !FcLoadStart(checksummer, [&p] { FcLoadChecksumMain(p); }, error)) {
        p.abort.store(true, std::memory_order_release);
        p.reader.Signal();
        if (reader.joinable()) reader.join();
        LogPrintMasked(LOG_FILES, "FC[%R]: db load failed: thread constructor failed (%s)", &logName,
                       error.c_str());
        return false;
    }

    std::atomic<uint64_t> published{0};
    std::unique_ptr<LoadDbActivityScope> scope =
        std::make_unique<LoadDbActivityScope>(fc_.jobMonitor.lock(), &published);
    uint64_t lastReport = GetMonotonicMillis();
    const ShareContext& context = *fc_.shareContext;

    // One path object for the whole load: its text keeps its room.
    PathVectorT<std::string> path(fc_.pathDelimiter);
    bool end = false;
    while (!end) {
        const uint64_t ready = std::min(p.two.Ready(), kFcLoadBatch);
        uint64_t taken = 0;
        for (; taken < ready; ++taken) {
            // The records were written on other cores: their bytes are
            // fetched while the ones before them are built.
            if (taken + kFcLoadFetchAhead < ready) {
                const FcLoadRecord& ahead = p.two.ReadSlot(taken + kFcLoadFetchAhead);
                __builtin_prefetch(ahead.path.data());
                __builtin_prefetch(ahead.data.data());
                __builtin_prefetch(ahead.data.data() + 64);
            }
            FcLoadRecord& record = p.two.ReadSlot(taken);
            if (record.end) {
                end = true;
                ++taken;
                break;
            }
            path.clear();
            // A cloud location's text switches the delimiter of its own path.
            path.SetDelimiter(fc_.pathDelimiter);
            path.Parse(record.path);
            if (destination.ShouldSkip(path)) continue;
            if (FcLoadPlace(record.path, record.data, record.checksum, path, destination, context, logName))
                ++count;
            else
                ++dropped;
        }
        p.two.Release(taken);
        p.checksummer.Signal();
        if (!end && taken < kFcLoadBatch) p.inserter.Wait([&p] { return p.two.Ready() > 0; });
        const uint64_t now = GetMonotonicMillis();
        if (now - lastReport >= kFcLoadReportMillis) {
            published.store(count, std::memory_order_relaxed);
            scope->Touch();
            lastReport = now;
        }
    }
    reader.join();
    checksummer.join();
    scope.reset();
    const int code = scan.GetErrorCode();
    if (code != 0 && !IsDatabaseDamageCode(code)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: db load failed after %Lu records: the read stopped on error %d", &logName,
                       static_cast<unsigned long long>(count + dropped), code);
        return false;
    }
    return true;
}

SyncFileEntry* FolderEntryLoad::FromRow(const std::string& path, const ByteVector& row, Destination& destination) {
    const PathVectorT<std::string> parsed(path, fc_.pathDelimiter);
    const uint64_t checksum = SyncFileEntry::ComputeBinaryChecksum(row.data(), row.size(), path, fc_.pathDelimiter);
    return FcLoadPlace(path, row, checksum, parsed, destination, *fc_.shareContext, fc_.LogName());
}

// ---- the folder's own load

void FolderEntryLoad::OnEntryLoaded(SyncFileEntry* entry, std::vector<SyncFileEntry*>& entriesWithStatuses) {
    if (entry->HasFlag(SyncFileEntry::pendingDiskOperation)) {
        hasPendingDiskOperations_ = true;
    } else if (entry->HasErrorStatus(0)) {
        entry->ClearErrorStatuses();
    }
    if (entry->HasErrorStatus()) {
        fc_.errors.OnErrorEntryAdded();
        // Appended here; the database read turns the load's part round to the front.
        entriesWithStatuses.push_back(entry);
    }
    if (fc_.lists.GetIgnoreList() && fc_.lists.GetIgnoreList()->IsChanged())
        fc_.SetEntryIgnored(entry, fc_.lists.GetIgnoreList()->IsMatched(entry->GetPath()));
    // Only a later time can raise the maximum: the owner, behind the peer
    // table's mutex, is looked up for few entries of a load.
    if (fc_.folderKey && static_cast<int64_t>(entry->GetOwnerTime()) > maxOwnOTime_) {
        const PeerID* owner = entry->GetOwner(*fc_.shareContext);
        if (owner != nullptr && *owner == fc_.folderKey->GetPeerID())
            maxOwnOTime_ = static_cast<int64_t>(entry->GetOwnerTime());
    }
    fc_.nextEntryNumber = std::max(fc_.nextEntryNumber, entry->GetInode());
    // Any entry without a number, not only the last one loaded.
    if (entry->GetInode() == 0) inodeFixNeeded_ = true;
    fc_.lastModificationTime = std::max(fc_.lastModificationTime, entry->GetRMTimeOrMTime());
    if (entry->IsFileWithContent() && entry->GetHavePieces() != 0) {
        for (SyncFileEntry* up = entry->GetParent(); up != nullptr; up = up->GetParent()) {
            const bool had = up->GetChildrenHavePieces();
            up->SetChildrenHavePieces(true);
            if (had) break;
        }
    }
    if (entry->HasFlag(SyncFileEntry::invalidated) && fc_.folderKey && fc_.folderKey->secret &&
        fc_.folderKey->secret->IsReadWrite()) {
        entry->SetFlag(SyncFileEntry::invalidated, false);
        entry->SetModified(true, false);
    }
}

void FolderEntryLoad::FixInodes(SyncFileEntryTree& loadInto) {
    for (SyncFileEntry::PostOrderIterator it(&loadInto.Root()); it != SyncFileEntry::end(); ++it) {
        if ((*it)->GetInode() != 0) continue;
        (*it)->SetInode(++fc_.nextEntryNumber);
    }
}
