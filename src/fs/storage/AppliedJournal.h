#pragma once
// What a folder applies from its peers, recorded before the disk step that
// applies it, and the local changes it indexes, recorded before its peers
// can learn of them: each record is the entry's row as the next save would
// write it. Until that save commits, a process killed after the disk step would
// find the disk changed against its stored rows and take a peer's version
// for a change of its own. The next start puts what is left here into the
// files table before the folder is read; where the table refuses them, the
// folder reads them over its stored rows and the file keeps them (Resume).
//
// A record stays until a committed save wrote a row of its path taken after
// it; the file is then cut back to the records still needed. Records are
// written without a sync: they outlive the process, not the machine, as the
// files database does with its default durability.
//
// Threads: any. The file's writes hold one mutex, the records another,
// never over a write: a thread that renews or marks (the core thread, once
// per placed file) never waits for another's write to the file.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/memory/ByteVector.h"

class AppliedJournal {
public:
    // What the disk holds once the step is done; a record is put back only
    // where the disk shows it done.
    struct Expect {
        // kSeen: the row is what the disk held when it was recorded (a local
        // change just indexed, a placement just done); it is put back
        // whatever the disk holds now, and the scan then tells a later
        // change from it.
        enum Kind : uint8_t { kAbsent = 0, kFile = 1, kFolder = 2, kSeen = 3 };
        Kind kind = kAbsent;
        uint64_t size = 0;    // kFile
        int64_t mtime = 0;    // kFile, seconds
        std::string diskPath;
        // Whether the item at diskPath is as expected now.
        bool HoldsNow() const;
    };
    struct Record {
        std::string path;
        Expect expect;
        ByteVector row;
    };

    // The journal beside the files database at filesDbPath.
    static std::string PathFor(const std::string& filesDbPath) { return filesDbPath + "-applied"; }
    // The whole records of the file at path, oldest first; a torn or damaged
    // record ends them. Empty when there is no file.
    static std::vector<Record> ReadAll(const std::string& path);
    // Whether the file at path holds anything to read.
    static bool HasRecords(const std::string& path);

    explicit AppliedJournal(std::string path);
    ~AppliedJournal();
    AppliedJournal(const AppliedJournal&) = delete;
    AppliedJournal& operator=(const AppliedJournal&) = delete;

    // Appends path's row; false when it could not be written (the caller
    // goes on: the record is then missing, as before there was a journal).
    // A held record is the row as it will be once a step running now is
    // done: no row covers it before Renew.
    bool Append(std::string_view path, const Expect& expect, const ByteVector& row, bool held = false);
    // Instead of starting afresh at the first Append: the file the last
    // process left keeps its whole records, and records (those of its rows
    // the files table could not take) are live as if appended now, until a
    // save covers them. Before any Append; false when the file cannot be
    // opened or cut back to its whole records now: it is kept as it stands
    // and the next Append tries again.
    bool Resume(const std::vector<Record>& records);
    // The row recorded for path reached the tree now: rows taken from here
    // on cover the record.
    void Renew(std::string_view path);
    // The mark of a row taken now: records appended later are newer than it.
    uint64_t Mark() const;
    // Whether a save took rows since path's record was appended, or path has
    // none left: a row of path taken meanwhile may be what the files table
    // holds, whatever the entry became after.
    bool RowsTakenSince(std::string_view path) const;
    // A committed save wrote path's row taken at mark.
    void Cover(std::string_view path, uint64_t mark);
    // After the rows of one save were covered: the file keeps only the
    // records still needed.
    void Settle();
    // Every row was saved: nothing is needed any more.
    void Clear();
    size_t Pending() const;

private:
    // The ...Locked members run under fileMutex_ and take mutex_ for the
    // records themselves.
    struct Live {
        uint64_t seq = 0;
        std::string bytes;  // the whole record as written
    };
    bool OpenLocked();
    // The file as it stands, cut back to its whole records: it holds live
    // records. False, the file untouched, when it cannot be.
    bool ReopenLocked();
    void CloseLocked();
    bool RewriteLocked();

    const std::string path_;
    // Guards fd_ and fileBytes_; taken before mutex_ where both are held.
    std::mutex fileMutex_;
    int fd_ = -1;
    uint64_t fileBytes_ = 0;
    // Guards the members below.
    mutable std::mutex mutex_;
    uint64_t nextSeq_ = 1;
    // The latest mark handed out: records below it may be covered by a row.
    mutable uint64_t taken_ = 0;
    uint64_t liveBytes_ = 0;
    // A record a save covered is still in the file.
    bool coveredInFile_ = false;
    std::unordered_map<std::string, Live> live_;
};
