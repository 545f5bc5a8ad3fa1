#pragma once
// A folder's database: where it lies and what it is called, reading it back
// into the entry tree at start-up, and the turns its jobs take on its one
// connection.
//
// Threads: Init, LoadConfig, Release and the turns on the core thread with
// the core lock held; Read on the init job's disk worker, before the tree it
// fills is shared. Get may be called from a job's disk step: the object
// stays while jobs run (Release comes after the queues are empty).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FCJobTypes.h"

class AppliedJournal;
class BaseEntryJob;
class BencodedDict;
class FolderKey;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
class TransferSize;

class FolderDatabase {
public:
    // inPrefsFolder: db_locate_in_prefs_folder as the controller was made.
    FolderDatabase(SyncFilesController& fc, bool inPrefsFolder);
    ~FolderDatabase();
    FolderDatabase(const FolderDatabase&) = delete;
    FolderDatabase& operator=(const FolderDatabase&) = delete;

    // The database of a folder without stored state: "<folder id>.<event
    // id>.db", or the existing database's file name when there is one, in
    // the preferences folder (db_locate_in_prefs_folder) or the storage
    // folder. Opens nothing yet.
    void Init();
    // The database the stored "fc" dictionary names. Stored names are plain
    // file names and a stored path must lie in the storage or preferences
    // folder; anything else is refused and read as absent.
    void LoadConfig(const BencodedDict& dict);
    // The file name of the newest database "<folder id>.<event id>.db" of
    // the folder in the storage folder; empty when there is none.
    static std::string FindStoredName(const std::shared_ptr<FolderKey>& key);
    // Disk step of the init job: the database into loadInto. False when the
    // load could not run (a loader thread did not start, or the volume failed
    // the database's open: no room, an I/O error) and left loadInto and the
    // journal as they were; the caller tries the start-up again later.
    bool Read(SyncFileEntryTree& loadInto, std::vector<SyncFileEntry*>& entriesWithStatuses);
    // Destroys the database once the storages no longer point at it.
    void Release();

    // The file name as the "fc" record keeps it; empty without a database.
    std::string GetFileName() const;
    SyncDb* Get() const { return db_.get(); }
    // The record of applied rows not yet saved; null before Read. Any thread
    // while jobs run.
    AppliedJournal* Journal() const { return journal_.get(); }
    bool IsLoaded() const { return loaded_; }
    // Read found no database, or set a damaged one aside: nothing records
    // the folder's files, so its next scan is its first.
    bool IsStartedAnew() const { return startedAnew_; }
    // Read dropped rows it could not read or place: the files they recorded
    // are met again as a new folder meets its files.
    bool LostRows() const { return rowsLost_; }
    // A run before this one recorded files that this run's records lack
    // (its database set aside, or rows dropped): what the first scan finds
    // may be what that run placed.
    bool LostRecords() const { return rowsLost_ || (startedAnew_ && previousRunLastWrite_ >= 0); }
    // When the run before last wrote the database files (wall seconds; -1
    // when there were none): no later than that run's end. Set by Read.
    int64_t GetPreviousRunLastWrite() const { return previousRunLastWrite_; }
    bool IsInPrefsFolder() const { return inPrefsFolder_; }
    // The testdb tool opens a database at a path of its own choosing.
    void TrustStoredPath() { pathTrusted_ = true; }

    // The counters Read prepared; null before (or once taken). The file-policy cache binds the counters to its policy state.
    TransferSize* GetTransferSizeForUpdate() { return transferSize_.get(); }
    // Hands the counters to the transfer, which keeps them from then on.
    std::unique_ptr<TransferSize> TakeTransferSize();

    // One job at a time on the connection: two disk threads' transactions
    // on it would commit each other's halves. False: the job waits for the
    // running one and starts once that one is gone.
    bool TakeTurn(int32_t activity, std::unique_ptr<BaseEntryJob>& job, const QueueJobParams& params);
    // finished left the queue: the next waiting job (if finished held the
    // turn) goes straight to its disk step.
    void PassTurn(const void* finished);
    bool IsTurnTaken() const { return turn_ != nullptr; }

private:
    struct WaitingJob {
        std::unique_ptr<BaseEntryJob> job;
        int32_t activity;
        QueueJobParams params;
    };
    // The new database object at dbPath, pointed at by the storages.
    void Open(const std::string& dbPath);
    // The latest row of each path the last process applied and did not
    // save, where the disk shows it applied.
    struct UnstoredRows;
    // Those rows go into the files table before it is read, and the journal
    // then starts afresh; the rows the table refused are returned, and the
    // journal is kept for them.
    UnstoredRows ReplayAppliedRows();
    void StartJournal();

    SyncFilesController& fc_;
    std::unique_ptr<SyncDb> db_;
    std::unique_ptr<AppliedJournal> journal_;
    std::unique_ptr<TransferSize> transferSize_;
    const void* turn_ = nullptr;
    std::deque<WaitingJob> waiting_;
    bool inPrefsFolder_;
    bool pathTrusted_ = false;
    bool loaded_ = false;
    bool startedAnew_ = false;
    // A try found no database and could not make one: the files it left
    // hold none yet, and the next tries make it.
    bool making_ = false;
    bool rowsLost_ = false;
    int64_t previousRunLastWrite_ = -1;
};
