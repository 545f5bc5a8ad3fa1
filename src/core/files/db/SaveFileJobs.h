#pragma once
// The jobs that bring a folder's database up to date in the background: the
// rows of modified entries (SaveFileEntriesJob, queued by the save walk in
// batches), the key/value tables (SaveCacheJob) and the archive records
// (SaveTrashCacheJob). A save that failed asks for the next one: while
// its database error blocks the folder, nothing else would.
//
// Threads: rows are built and entry marks changed on the core thread (the
// walk, GetNextState, Complete, the destructor); Perform runs on a disk
// worker and sees only the copied rows and the database, which the folder
// uses from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/ScheduledJob.h"
#include "core/files/scan/ScheduledTreeScanJob.h"
#include "util/memory/ByteVector.h"

class SyncDb;

// One files row: the entry's folder-relative path and its stored form.
struct SavedFileRow {
    std::string path;
    ByteVector data;
    // The applied-rows journal's mark as the row was taken.
    uint64_t journalMark = 0;
};

class SaveFileEntriesJob : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
public:
    // Rows taken from the tree on the core thread; an entry whose row is
    // taken is no longer marked modified.
    class Batch {
    public:
        // Brings the entry's stored hash up to date, clears its modified
        // mark and takes its row.
        void Add(SyncFilesController* fc, SyncFileEntry* entry);
        size_t Size() const { return rows.size(); }
        std::vector<SavedFileRow> rows;
    };

    SaveFileEntriesJob(SyncFilesController* fc, Batch&& batch);
    // A job whose rows were not committed marks their entries modified
    // again, so the next save writes them.
    ~SaveFileEntriesJob() override;

    // What the save walk asks of its job type.
    static bool ShouldScan(SyncFileEntry* entry) { return entry->IsModified(); }
    static bool CanQueueMore(uint64_t outstanding, SyncFilesController*) { return outstanding == 0; }
    static QueueJobParams GetQueueParams(SyncFilesController* fc);
    // db_save_files_count_limit.
    static size_t GetBatchLimit(SyncFilesController* fc);
    // Walks only where something changed: into folders marked as having
    // modified children, clearing the mark on the way in.
    static std::unique_ptr<SyncFileEntry::IteratorFilter> CreateTreeFilter();

    // Writes the rows in one transaction on the files connection; false
    // (nothing written) when a row or the COMMIT failed.
    static bool WriteRows(SyncDb& db, const std::vector<SavedFileRow>& rows);
    // Marks the entries at the rows' paths modified again (those still in
    // the tree). Core thread.
    static void MarkUnsaved(SyncFilesController* fc, const std::vector<SavedFileRow>& rows);

    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    const char* GetName() override { return "SaveFileEntriesJob"; }
    std::string GetActivityInfo() const override { return "Saving files metadata"; }

    size_t GetRowCount() const { return rows_.size(); }
    bool IsWritten() const { return written_; }

private:
    std::vector<SavedFileRow> rows_;
    // Perform committed the rows.
    bool written_ = false;
    // The entries were marked again already.
    bool remarked_ = false;
    // Perform found the database and could not store the metadata or the rows.
    bool failed_ = false;
};

class SaveCacheJob : public BaseEntryJob, public ScheduledJob::Worker {
public:
    explicit SaveCacheJob(SyncFilesController* fc);
    ~SaveCacheJob() override;

    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    const char* GetName() override { return "SaveCacheJob"; }
    std::string GetActivityInfo() const override { return "Saving files metadata"; }

private:
    bool failed_ = false;
};

class SaveTrashCacheJob : public BaseEntryJob, public ScheduledJob::Worker {
public:
    explicit SaveTrashCacheJob(SyncFilesController* fc);
    ~SaveTrashCacheJob() override;

    EntryJobState GetNextState(SyncFilesController*) override { return EntryJobState::PerformDisk; }
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    const char* GetName() override { return "SaveTrashCacheJob"; }
    std::string GetActivityInfo() const override { return "Saving Archive metadata"; }

private:
    bool failed_ = false;
};
