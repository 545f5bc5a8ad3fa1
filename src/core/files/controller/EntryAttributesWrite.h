#pragma once
// A folder's writes of entry attributes onto the disk: times and ACL where
// the storage keeps them, else the small metadata record ("fs meta") an
// object storage keeps with the object. It owns the set of fs-meta writes
// queued and not yet done, so that scans finding the old hash again add
// nothing; it asks the controller's strategy whether a flagged write is
// allowed, and queues its fs-meta writes as the controller's jobs.
//
// Threads: the writes run on the calling job's thread and read only the
// settings, the share context and the strategy; CheckFSMetaHash and the set
// of queued writes belong to the core thread with the core lock held.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "util/memory/ByteVector.h"

class ErrorInfo;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
class SyncHandle;

// What a job asks of a write of an entry's attributes.
struct EntryAttributesRequest {
    // From a flagged attribute change: the strategy allows it first.
    bool flagged = false;
    bool writeMeta = false;
    // Use hash in the fs meta instead of the entry's.
    bool hashGiven = false;
    ByteVector hash;
    // An fs-meta write is refused when the stored file changed after the
    // entry's modification time; off for a file the caller has just
    // written, whose stored time is later than any entry's.
    bool guardMeta = true;
};

// An entry error status: code 0 success, 21 fs meta not written; detail
// is the id of the error's text in the folder's error table (-1: none).
struct EntryAttributesStatus {
    int32_t code = 0;
    int32_t detail = -1;
};

class EntryAttributesWriter {
public:
    static constexpr int32_t kErrorCantWriteFSMeta = 21;

    explicit EntryAttributesWriter(SyncFilesController& fc) : fc_(fc) {}
    EntryAttributesWriter(const EntryAttributesWriter&) = delete;
    EntryAttributesWriter& operator=(const EntryAttributesWriter&) = delete;

    // Attributes (times, ACL) or, where the storage keeps them, fs meta; the
    // handle may be null and an opened one is stored back.
    EntryAttributesStatus Write(std::shared_ptr<SyncHandle>& handle, const std::string& path, SyncFileEntry* entry,
                                const EntryAttributesRequest& request);
    // Writes what the entry says of its item onto the disk, never through
    // a final link: the write above, its failure as an error.
    ErrorInfo Write(SyncFileEntry* entry, const std::shared_ptr<SyncHandle>& handle, const std::string& fullPath);
    // Times (not of a link; no creation time in creation-time mode 3), then
    // the ACL; a stream's go to the file that holds it.
    EntryAttributesStatus WriteFileAttributes(std::shared_ptr<SyncHandle> handle, std::string path,
                                              SyncFileEntry* entry);
    EntryAttributesStatus WriteFSMeta(std::shared_ptr<SyncHandle>& handle, const std::string& path,
                                      SyncFileEntry* entry, const EntryAttributesRequest& request);
    // Queues a metadata write unless the file's "qvmhash" is the entry's
    // hash; info may be null (nothing read).
    void CheckFSMetaHash(SyncFileEntry* entry, const SyncFileInfo* info);
    // A metadata write of the path is no longer queued.
    void ForgetFSMetaWrite(const std::string& fullPath) { pendingFSMetaWrites_.erase(fullPath); }

private:
    void QueueWriteFSMeta(SyncFileEntry* entry);

    SyncFilesController& fc_;
    // Full paths whose fs-meta write is queued and not yet done.
    std::set<std::string> pendingFSMetaWrites_;
};
