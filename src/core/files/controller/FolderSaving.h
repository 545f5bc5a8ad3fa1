#pragma once
// A folder's saving: its entries, caches and archive written to the folder
// database by the saving tasks or in place, the rows recorded before a disk
// step or a local change until the save that covers them, and the tree hash
// the saved root carries, recomputed by its task. It owns one mark, the
// wait for rows the journal refused; the tasks are the controller's, the
// rows go to the database's journal. It asks the controller for its tree,
// database, archive, tasks, listener, intake and scans, and queues the
// cache and archive saves as its jobs.
//
// Threads: the core thread with the core lock held; CalcTreeHash runs there
// in slices of its task's scheduler.

#include <memory>

#include "fs/storage/AppliedJournal.h"
#include "util/threads/CoTask.h"

class SyncFileEntry;
class SyncFilesController;
template <class Task>
class ScheduledBaseCoTask;

class FolderSaving {
public:
    explicit FolderSaving(SyncFilesController& fc) : fc_(fc) {}
    FolderSaving(const FolderSaving&) = delete;
    FolderSaving& operator=(const FolderSaving&) = delete;

    // Saves the folder's entries and caches: asynchronously by asking the
    // saving tasks (forced: at once), else in place. Nothing until start-up
    // completed and the database was read, nor after the folder data went.
    void SaveFiles(bool forced, bool async);
    // A remote version was put on disk: the entries are saved within about a
    // second, sooner than the periodic save, batched with others.
    void SaveAppliedEntriesSoon();
    // Before a disk step applies a remote version: the row the entry has
    // once the step is done is recorded with what the disk then holds, so
    // that a crash before the save cannot part the two. 0, or the error
    // that kept the record from the journal (its volume full, say).
    int RecordBeforeDiskStep(SyncFileEntry& entry, const AppliedJournal::Expect& expect);
    // A local change put into the tree, before peers can learn of it: the
    // rows of the entry and of everything below it are recorded with what
    // the disk holds, so that after a crash the restart finds them as they
    // were announced instead of indexing them again as new versions. Rows
    // the journal refuses are saved at once instead, or, while a database
    // job holds the connection, as soon as it is free.
    void RecordLocalChange(SyncFileEntry& changed);
    // Rows the journal refused wait for a save that has not stored them yet:
    // the folder waits as for a refused save, so that its peers learn of no
    // change that a kill before that save would cost.
    bool WaitsForUnstoredRows() const;
    // Ends that wait once no row is left to store; while rows changed since
    // are left, their save is asked for soon.
    void EndWaitIfStored();
    // The saving tasks' runs: a job that saves the caches, one that saves
    // the archive.
    void SaveCache();
    void SaveTrash();

    // The root needs its tree hash again: the tree-hash task runs soon.
    void ScheduleTreeHashForNewFiles();
    // On: no tree-hash task; off: a new one.
    void SetMergeFullAvailability(bool value);
    void RecreateCalcTreeHashTask();
    std::unique_ptr<ScheduledBaseCoTask<CoTask::EagerTask>> MakeCalcTreeHashTask();

private:
    // The synchronous save: caches and archive, then the modified entries.
    void SaveFilesInPlace();
    // Whether a refused row's entry is still marked modified or a save of
    // rows is under way (SaveUnderWay).
    bool RowsLeftToStore() const;
    // Whether a save of rows is running or waiting for the connection, or a
    // database job holds it.
    bool SaveUnderWay() const;
    CoTask::EagerTask CalcTreeHash(CoUtil::Scheduler& scheduler);

    SyncFilesController& fc_;
    // The tree paths of the rows the journal refused while a database job
    // held the connection, until a save stored them.
    std::vector<std::string> unstoredRows_;
};
