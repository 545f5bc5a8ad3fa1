#pragma once
// Open-file handles: the one way the agent touches the contents of a file,
// folder, symbolic link or stream (an extended attribute of a file). Every
// bridge hands out handles derived from SyncHandle; the local POSIX classes
// live in fs/util/osfile/PosixHandle.h. Nothing throws: failures are a false
// result (or a zero count) plus the system error in lastError and, where an
// out record is given, in that record.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"

class FSMeta;
class TrafficCounter;

enum class OpenMode : int32_t {
    Read = 0,               // O_RDONLY
    ReadWrite = 1,          // O_RDWR | O_CREAT
    Overwrite = 2,          // O_RDWR | O_CREAT | O_TRUNC; an existing file is unlinked first
    ReadOnly = 3,           // O_RDONLY
    Append = 4,             // O_RDWR | O_CREAT | O_APPEND
    ReadWriteExisting = 5,  // O_RDWR
    CreateExclusive = 6,    // O_RDWR | O_CREAT | O_EXCL
};

// Out record of positional reads and writes and of the size and time
// queries; passes for an ErrorInfo where an operation takes one.
struct IOResult : ErrorInfo {
    uint32_t count = 0;
};

// What Create needs: the executable bit of a new file, or the target of a
// new symbolic link.
struct CreateArg {
    CreateArg(bool exec = false) : executable(exec) {}  // NOLINT: implicit by design
    CreateArg(std::string target) : linkTarget(std::move(target)) {}  // NOLINT
    CreateArg(const char* target) : linkTarget(target ? target : "") {}  // NOLINT
    bool executable = false;
    std::string linkTarget;
};

// Parameters of a multi-part upload; only cloud handles look inside.
struct UploadPartParams {
    // Of every part but the last.
    uint64_t partSize = 0;
    // The hash of the file version the upload is to hold, as hex text;
    // empty when the caller knows none. With the size, what tells an
    // earlier run's upload of this version from one of another.
    std::string fileHash;
    // The owner's stamp of that version, which tells it where no hash is
    // known; empty when none.
    std::string versionStamp;
};

// Result of WriteFSMeta; the cloud handles define what else it carries.
struct WriteFSMetaResult {
    // What the write did to the stored object's modification time.
    enum class Time : uint8_t {
        // Not reported: whoever needs it looks the file up again.
        kUnknown,
        kUnchanged,
        // mtime holds the new time.
        kChanged,
    };
    bool success = false;
    Time time = Time::kUnknown;
    int64_t mtime = -1;
};

// The disk traffic counter of the calling thread: the one a disk I/O worker
// installed for itself, else a process-wide counter. Written bytes go to the
// first total, read bytes to the second.
TrafficCounter& CurrentDiskTraffic();
// Installs the calling thread's counter; null returns to the process-wide one.
void SetThreadDiskTraffic(TrafficCounter* counter);

class SyncHandle {
public:
    explicit SyncHandle(std::string path = std::string());
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    virtual ~SyncHandle();

    virtual bool IsAsync() { return false; }
    virtual void SetPath(const std::string& path);
    virtual const std::string& GetPath();
    virtual bool Seek(uint64_t position) = 0;
    virtual bool Truncate(uint64_t size, ErrorInfo* out = nullptr) = 0;
    // The text after the last "/" of the path, or the whole path.
    virtual std::string GetName();
    // Seconds, from a lookup of the path with the stored-name check.
    virtual uint64_t GetModificationTime(IOResult* out = nullptr);
    virtual uint64_t GetSize(IOResult* out = nullptr);
    virtual bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
                      bool executable = false) = 0;
    // EINVAL, false.
    virtual bool UnsupportedOperation();
    // Mode and descriptor to -1, last error cleared.
    virtual void Close();
    virtual bool IsOpen() = 0;
    virtual bool ClearImmutableFlag() = 0;
    virtual bool HasPendingUpload() { return false; }
    virtual bool BeginUpload(uint64_t /*finalSize*/, const UploadPartParams* /*parts*/, bool /*continueUpload*/,
                             ErrorInfo* /*out*/) {
        return true;
    }
    virtual bool AbortUpload(void* /*context*/, ErrorInfo* /*out*/) { return false; }
    // The pending upload holds the version named by version's hash and
    // stamp from now on (its size stays): the record a later start checks
    // the upload against follows. False when no upload is pending.
    virtual bool RecordUploadVersion(const UploadPartParams& /*version*/) { return false; }
    // The byte ranges (offset, length) of the parts an earlier run wrote
    // that BeginUpload, called without continueUpload, took over from the
    // storage: the caller has their bytes already.
    virtual std::vector<std::pair<uint64_t, uint64_t>> GetKeptUploadRanges() { return {}; }
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
    virtual uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) = 0;
    virtual uint32_t Write(const void* buffer, uint32_t count) = 0;
    virtual uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) = 0;
    // WriteAt at offset 0; the metadata is for cloud storages.
    virtual uint32_t WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out = nullptr);
    virtual bool Flush(ErrorInfo* out = nullptr);
    virtual bool CopyFrom(const std::string& sourcePath, FileType sourceType) = 0;
    virtual bool CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta);
    virtual bool Delete(bool recursive = false, ErrorInfo* out = nullptr) = 0;
    virtual bool DeleteStreams() { return false; }
    virtual bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr);
    virtual bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr);
    virtual int64_t ReservedQuery() { return 0; }
    virtual bool Allocate(uint64_t /*size*/, ErrorInfo* /*out*/ = nullptr) { return true; }
    // Makes the size bytes at offset read as zeros without writing them: true
    // when they lie in a hole of the file, or past its end, which then moves
    // past them. False where that is not known: they are to be written.
    virtual bool LeaveHole(uint64_t /*offset*/, uint64_t /*size*/) { return false; }
    // creationTime -1 sets only the modification time (access time: now).
    // Linux keeps no settable creation time: only the modification time is
    // set then too, without following a final link.
    virtual bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr);
    virtual bool SetModificationTime(uint64_t mtime, ErrorInfo* out = nullptr);
    // ENOSYS, false.
    virtual bool SetAttributes(uint32_t attributes, ErrorInfo* out = nullptr);
    virtual WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr);
    virtual FileType GetType() = 0;
    virtual void CancelAsync() {}

    bool IsWriteMode() const;
    // Gives the handle a recursive mutex that every operation then holds;
    // call before the handle is shared between threads.
    void EnsureMutex();
    // Fills the whole buffer through Read; true when it was filled.
    bool ReadBuffer(void* buffer, uint32_t size);

    // Under the mutex, as every answer: another thread may be closing the handle.
    int64_t GetDescriptor() const;
    int32_t GetMode() const;
    const ErrorInfo& GetLastError() const { return lastError; }

    ErrorInfo lastError;
    bool noCache = false;
    // Owners set it before opening; bytes moved are then not counted.
    bool excludeFromDiskStats = false;

protected:
    // Holds the handle's mutex when it has one.
    class Lock {
    public:
        explicit Lock(const SyncHandle* h) : m_(h->mutex_.get()) {
            if (m_) m_->lock();
        }
        ~Lock() { Unlock(); }
        void Unlock() {
            if (m_) m_->unlock();
            m_ = nullptr;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::recursive_mutex* m_;
    };

    // Puts err into the last error's system error and into out when given.
    void SetError(int err, ErrorInfo* out);
    void CountRead(uint64_t bytes) const;
    void CountWritten(uint64_t bytes) const;

    std::string path_;
    int64_t descriptor_ = -1;
    int32_t mode_ = -1;
    std::unique_ptr<std::recursive_mutex> mutex_;
};

// A new, closed handle of the local file layer for the path: kinds 1 and 4
// give a file handle, 2 a folder, 3 a symbolic link, 5 a stream. Any other
// kind stops the process. No file-system call is made.
std::shared_ptr<SyncHandle> CreateLocalSyncHandle(const std::string& path, FileType type);
