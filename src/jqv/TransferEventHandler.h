#pragma once
// TransferEventHandler: a folder's (or job's) events log. The history
// reporter hands it every event; it keeps those of its folder and the
// agent-wide ones within its level and writes them, one file per UTC clock
// hour, under "<storage>/events/<folder name>/events_log_<key id>_<hour>.txt",
// one line per event:
//   "YYYY-MM-DDTHH:MM:SS.mmm | TYPE | source | meta | text | data"
// Finished hours, files that grew past history_log_size MiB and, at the end
// of a job run, every file of the folder are zipped into
// "<file>.<now>.zip" and announced to the core listeners
// (OnTransferEventLogArchived with the key id text).
//
// Threads: OnHistoryEvent runs on the reporting thread under the reporter's
// mutex and takes only the handler's mutex. Everything else runs under the
// core lock (core lock first, then the mutex, which guards the level, the
// transfer id and the pending queue). Formatting runs as jobs on the worker
// pool, whose completions come back in flush order; the file work (writes,
// rotation, archives) runs on one disk strand per handler: its jobs run one
// at a time, in the order they were handed over, so no two ever touch one
// file at once. An archive that must follow a write waits for that write's
// context to be let go. Jobs keep their contexts alive, so a handler that is
// gone does not stop them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/state/links/TransferEventsLogLink.h"
#include "jqv/HistoryEventHandler.h"

class HistoryReporter;
class SyncManager;
class WorkerPool;
class TransferEventsStrand;
struct TransferEventsWriteContext;
struct TransferEventsArchiveContext;

class TransferEventHandler final : public HistoryEventHandler, public TransferEventsLog {
public:
    static constexpr int32_t kDefaultLevel = 7;
    static constexpr size_t kMaxNameBytes = 255;

    // Takes the core's disk I/O (for its strand), worker pool and history
    // reporter and registers with the reporter (a disabled one refuses).
    // Core lock.
    explicit TransferEventHandler(SyncManager& core);
    // A folder the core no longer knows (removed, not at shutdown) has its
    // log archived whole; then the handler leaves the reporter. Core lock.
    ~TransferEventHandler() override;
    TransferEventHandler(const TransferEventHandler&) = delete;
    TransferEventHandler& operator=(const TransferEventHandler&) = delete;

    // ---- TransferEventsLog (core lock)
    void SetTransferId(uint64_t id) override;
    // A text that is not all letters and digits is refused (left empty): it
    // names files, and the archive index reads it back from their names.
    void SetKeyIdText(const std::string& text) override;
    void SetName(const std::string& name) override;
    // Below 6 as given, else 7 (every type).
    void SetLevel(int level) override;
    // Flushes unless disabled, a write is in flight or stale logs are being
    // archived.
    void TickFlush() override;
    void Disable() override;
    void ArchiveAll() override;

    // ---- HistoryEventHandler (reporting thread)
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override;

    // The hour file for a time (default: the core's wall clock); empty while
    // the name or the key id text is empty.
    std::string GetLogPath() const;
    std::string GetLogPath(int64_t seconds) const;
    const std::string& GetFolderName() const { return folderName_; }
    bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
    int32_t GetLevel() const;
    size_t PendingCount() const;
    // What holds TickFlush back: a write in flight or a stale-log archive.
    // Core lock.
    bool IsBusy() const { return !lastWrite_.expired() || !archiveInProgress_.expired(); }

    // "<storage>/events", normalized.
    static std::string GetEventsRoot();
    // The name as one safe path component: at most 255 bytes, "." -> "_",
    // ".." -> "__", every "/" -> "_".
    static std::string MakeSafeFolderName(const std::string& name);
    // One line, newline included; text, source and meta escaped ("\\",
    // "\|", "\n", "\r", "\t", "\xHH"), a "|" or control byte in data written
    // as its JSON \u escape, so that every line has six fields.
    static std::string FormatEventLine(const HistoryEvent& event);
    // "<path without .ext>_<now>.<ext>" (no extension: "<path>_<now>").
    static std::string MakeRotatedLogName(const std::string& path, int64_t now);

private:
    void Flush();
    void ArchiveStaleLogs();
    // The file of that hour, after the last write handed over.
    void ArchiveHourFile(int64_t seconds);
    std::shared_ptr<TransferEventsArchiveContext> NewArchiveContext() const;
    void UpdateLogFolder();

    SyncManager& core_;
    std::shared_ptr<WorkerPool> workers_;
    HistoryReporter* reporter_;
    std::shared_ptr<TransferEventsStrand> strand_;
    std::atomic<bool> enabled_{true};
    std::string keyIdText_;
    std::string folderName_;
    // events root + "/" + folder name, normalized; empty while unnamed.
    std::string logFolder_;
    // The write context last handed to the jobs.
    std::weak_ptr<TransferEventsWriteContext> lastWrite_;
    std::weak_ptr<TransferEventsArchiveContext> archiveInProgress_;
    // 0: no hour file may still get events.
    int64_t openHourTime_ = 0;

    mutable std::recursive_mutex mutex_;
    int32_t level_ = kDefaultLevel;
    // Read without the mutex by every event of every folder.
    std::atomic<uint64_t> transferId_{0};
    std::deque<std::shared_ptr<const HistoryEvent>> pending_;
};

namespace TransferEventsLogging {
// Hands the core its maker of the folders' events logs.
void Install();
void Uninstall();
}  // namespace TransferEventsLogging
