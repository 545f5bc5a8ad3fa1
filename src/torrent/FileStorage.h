#pragma once
// The two files of a torrent on disk: the original file at its final path
// and the partial-download file its pieces are written to. Each handle is
// opened on first use, shared by every disk job of the torrent and closed
// when the torrent no longer needs it. Opening applies the folder's I/O
// policy: unbuffered I/O, an opportunistic lock on the original file,
// preallocation of a fresh partial file and, where the storage wants one,
// the start of a multipart upload. An upload that ended (the object written
// whole, or its parts completed) is not begun again when the partial file
// reopens for the last steps: there is nothing left to resume.
//
// Threads: disk workers open and use the handles, the core thread sets the
// storage up, closes it and counts its users. The recursive mutex guards the
// handles, the lock, the upload's state, the version and the upload error;
// reads and writes through a returned handle run outside it (a handle several threads share carries its
// own mutex). A read holds the handles in use (HoldHandles) from the get of
// its handle to its end, and CloseHandles waits for that: the post-download
// step closes the partial file while peers may still be reading it, and a
// close between the get and the read left the read without a descriptor.
// A read that comes while a close waits waits behind it, then opens the file
// again: reads that overlap one another never hold a close off for longer
// than those under way take. The core thread never waits for a read. uses
// is touched on the core thread only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "errors/ErrorInfo.h"
#include "fs/notifier/linux/OppLock.h"

class BaseTorrentFile;
class ByteVector;
class SyncFileEntry;
class SyncHandle;

// Which file a job touches: 1 the original file, anything else the
// partial-download file.
enum FileStorageFileType : int32_t {
    kFileStoragePartial = 0,
    kFileStorageOriginal = 1,
};

// Opens the handle in mode through its folder opened below root, following
// no link, when its path lies below root; by its path otherwise or when root
// is empty. A file it makes there is readable and writable by its owner
// only. The handle keeps its own path. False with the error in error.
bool OpenHandleBelowRoot(SyncHandle& handle, int32_t mode, const std::string& root, ErrorInfo& error,
                         bool noCache = false);
// The root files of the torrent's folder are opened below; empty for
// storages that are not local folders.
std::string TorrentFolderRoot(const BaseTorrentFile& torrent);

class FileStorage final : public OppLockListener {
public:
    explicit FileStorage(BaseTorrentFile* torrent);
    ~FileStorage() override;
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    // Paths, sizes, handle type, the entry's file hash and version stamp,
    // and both handles (closed).
    void Init(const SyncFileEntry& entry);
    // The file hash the torrent's metadata gives an entry without one: an
    // upload begun from now on names it as the version it holds.
    void SetFileHash(const ByteVector& hash);
    // Core thread: the torrent goes on with newer as its entry, taken for
    // the same content. The version named grows the hash newer brings to
    // the same version (by its hash, else its stamp, or its stamp but for
    // the owner time where it brings the first hash); of another version,
    // none is named, as the bytes had may be of either. A pending upload's
    // record follows.
    void FollowEntry(const SyncFileEntry& newer);
    void SetPieceInfo(uint64_t count, uint64_t size);
    // The pieces one write covers: a multi-part upload's part is that long.
    void SetPiecesPerWrite(uint64_t pieces) { piecesPerWrite_ = pieces != 0 ? pieces : 1; }
    // The last piece is the rest of the file.
    uint64_t GetPieceSize(uint64_t index) const;
    std::string GetPath(int32_t type);

    // Failures go into error only; the caller tests whether the returned
    // handle is open. Partial-file modes 0 and 3 become 5 (never created).
    std::shared_ptr<SyncHandle> GetHandle(int32_t type, int32_t mode, ErrorInfo& error);
    // mode 0, 3 or -1.
    std::shared_ptr<SyncHandle> GetFileHandle(int32_t mode, ErrorInfo& error);
    std::shared_ptr<SyncHandle> GetSuffixHandle(int32_t mode, ErrorInfo& error);
    void CloseFileHandle();
    void CloseSuffixHandle();
    void CloseHandles();
    bool HasOpenHandle();
    // The open partial-file handle holds an upload not yet committed.
    bool HasPendingUpload();
    // Disk worker: ends the partial file's upload, the open handle's or,
    // closed, the one kept under its path for a resume; true when none is
    // left (a storage without an abort forgets it).
    bool EndUpload(ErrorInfo& error);
    // Disk worker: CloseHandles waits while the lock is held, and the hold
    // waits for a close under way. Not to be taken by a thread that closes
    // the handles.
    std::shared_lock<std::shared_mutex> HoldHandles();

    void AddRef() { ++uses_; }
    void Release() { --uses_; }
    int32_t GetUses() const { return uses_; }
    bool IsAsync() const { return async_; }
    // The size bytes of data are all zero and the open partial handle of a
    // local file reads them at offset without their being written (a hole,
    // or the end of the file moved past them): they need no write.
    bool LeavesZerosAsHole(SyncHandle& handle, uint64_t offset, const uint8_t* data, uint64_t size) const;
    uint64_t GetFileSize() const { return fileSize_; }

    void OnOppLockBroken() override;

private:
    std::shared_ptr<SyncHandle> CreateHandle(const std::string& path) const;
    // entry's owner, ownerTime and file time; empty while the owner is
    // unknown.
    std::string VersionStamp(const SyncFileEntry& entry, uint64_t ownerTime) const;
    bool Unbuffered() const;
    // Opens the handle with the storage's flags; logs either way.
    bool OpenLogged(SyncHandle& handle, int32_t mode, ErrorInfo& error);
    void Preallocate(SyncHandle& handle, ErrorInfo& error);
    // Under mutex_; the lock goes to the caller, to be dropped outside it.
    std::shared_ptr<OppLock> CloseFileHandleLocked(bool log);
    // The open handle writes a file on a local disk by plain calls, not
    // through a queue of its own.
    bool WritesLocally(SyncHandle& handle) const;

    BaseTorrentFile* torrent_;
    int32_t uses_ = 0;
    bool async_ = false;
    int32_t handleType_ = 1;
    uint64_t pieceCount_ = 0;
    uint64_t pieceSize_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t piecesPerWrite_ = 1;
    std::recursive_mutex mutex_;
    // The version's file hash as hex text, empty while unknown, and the
    // owner's stamp of it: what tells an upload of this version from one an
    // earlier run kept for another.
    std::string fileHash_;
    std::string versionStamp_;
    // The owner time in versionStamp_.
    uint64_t versionOwnerTime_ = 0;
    // Shared by the reads under way, taken whole by CloseHandles.
    std::shared_mutex inUse_;
    // Held by CloseHandles throughout and passed by each read on its way
    // into inUse_: the shared mutex lets reads in while a close waits, and
    // reads coming one after another kept the close waiting as long as
    // they came.
    std::mutex closing_;
    std::shared_ptr<SyncHandle> fileHandle_;
    std::shared_ptr<SyncHandle> suffixHandle_;
    std::shared_ptr<OppLock> oppLock_;
    std::optional<ErrorInfo> uploadError_;
    // The open partial file's upload was begun; it ended once that file
    // closed with no upload pending.
    bool uploadBegun_ = false;
    bool uploadEnded_ = false;
};
