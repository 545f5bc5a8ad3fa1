/*
 * Supplies the behaviour that file handles share: path and state access under an optional mutex,
 * default answers for operations a storage lacks, time setting by descriptor or path, and error
 * recording. Derived classes provide opening, reading and writing, and the WithMeta defaults
 * forward to those virtual operations without the metadata. Disk traffic goes to the calling
 * thread's installed counter, or to a process-wide one when none is installed.
 */
#include "fs/util/Handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/net/TrafficCounter.h"
#include "logging/Log.h"

namespace {

// Borrowed, not owned: the installer must keep the counter alive until it installs another or null
// on the same thread.
thread_local TrafficCounter* t_diskTraffic = nullptr;

TrafficCounter& ProcessDiskTraffic() {
    // Never destroyed: I/O threads may still count while the process exits.
    static TrafficCounter* counter = new TrafficCounter;
    return *counter;
}

}  // namespace

TrafficCounter& CurrentDiskTraffic() { return t_diskTraffic ? *t_diskTraffic : ProcessDiskTraffic(); }

void SetThreadDiskTraffic(TrafficCounter* counter) { t_diskTraffic = counter; }

SyncHandle::SyncHandle(std::string path) : path_(std::move(path)) {}

SyncHandle::~SyncHandle() = default;

void SyncHandle::SetPath(const std::string& path) {
    Lock lock(this);
    path_ = path;
}

const std::string& SyncHandle::GetPath() { return path_; }

std::string SyncHandle::GetName() {
    Lock lock(this);
    const size_t slash = path_.rfind('/');
    // "/a/b.txt" gives "b.txt", "/a/" gives an empty name, and "b.txt" is returned whole.
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

uint64_t SyncHandle::GetModificationTime(IOResult* out) {
    Lock lock(this);
    // Looks the path up afresh even when the handle is open, so the answer describes what the path
    // names now.
    SyncFileInfo info(path_, LOOKUP_CHECK_STORED_NAME);
    if (out) {
        out->count = 0;
        // Assigns only the ErrorInfo part of the record, which is why count is cleared separately.
        // lastError is left as it was.
        static_cast<ErrorInfo&>(*out) = info.GetError();
    }
    return info.GetModificationTime();
}

uint64_t SyncHandle::GetSize(IOResult* /*out*/) { return 0; }

bool SyncHandle::UnsupportedOperation() {
    lastError.system_error = EINVAL;
    return false;
}

void SyncHandle::Close() {
    Lock lock(this);
    mode_ = -1;
    // Only forgets the number; no system close happens here, so a class that owns a descriptor has
    // to close it before calling this.
    descriptor_ = -1;
    lastError = ErrorInfo();
}

uint32_t SyncHandle::WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& /*meta*/, IOResult* out) {
    return WriteAt(buffer, count, 0, out);
}

bool SyncHandle::Flush(ErrorInfo* /*out*/) { return false; }

bool SyncHandle::CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& /*meta*/) {
    return CopyFrom(sourcePath, sourceType);
}

bool SyncHandle::Create(const CreateArg& /*arg*/, ErrorInfo* /*out*/) { return false; }

bool SyncHandle::CreateWithMeta(const CreateArg& arg, const FSMeta& /*meta*/, ErrorInfo* out) {
    // Create is virtual, so a class that overrides it alone also serves this call.
    return Create(arg, out);
}

bool SyncHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    Lock lock(this);
    // Without a creation time the access time becomes now; with one, the
    // access time stays and a final link is not followed.
    const bool withCreation = creationTime != -1;
    // Access time comes first, modification time second. The creation time is only compared with
    // -1 and its value is not used; the 0 seconds beside UTIME_OMIT or UTIME_NOW are ignored.
    const struct timespec times[2] = {{0, withCreation ? UTIME_OMIT : UTIME_NOW},
                                      {static_cast<time_t>(mtime), 0}};
    int rc;
    // An open handle changes the file it holds, even if the path has since been renamed; the link
    // flag matters only for the path call.
    if (IsOpen()) rc = ::futimens(static_cast<int>(descriptor_), times);
    else rc = ::utimensat(AT_FDCWD, path_.c_str(), times, withCreation ? AT_SYMLINK_NOFOLLOW : 0);
    if (rc != 0) {
        SetError(errno, out);
        return false;
    }
    return true;
}

bool SyncHandle::SetModificationTime(uint64_t mtime, ErrorInfo* out) { return SetTimes(mtime, -1, out); }

bool SyncHandle::SetAttributes(uint32_t /*attributes*/, ErrorInfo* out) {
    SetError(ENOSYS, out);
    return false;
}

WriteFSMetaResult SyncHandle::WriteFSMeta(const FSMeta& /*meta*/, uint64_t /*size*/, uint64_t /*mtime*/,
                                          ErrorInfo* out) {
    SetError(ENOSYS, out);
    return WriteFSMetaResult();
}

int64_t SyncHandle::GetDescriptor() const {
    Lock lock(this);
    return descriptor_;
}

int32_t SyncHandle::GetMode() const {
    Lock lock(this);
    return mode_;
}

bool SyncHandle::IsWriteMode() const {
    Lock lock(this);
    // These are the OpenMode values that open for writing; 0 and 3 only read, and -1 means closed.
    switch (mode_) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6: return true;
        default: return false;
    }
}

void SyncHandle::EnsureMutex() {
    // A repeated call keeps the existing mutex, which a Lock may be holding. It is recursive so
    // that an operation holding it can call another that locks too.
    if (!mutex_) mutex_ = std::make_unique<std::recursive_mutex>();
}

bool SyncHandle::ReadBuffer(void* buffer, uint32_t size) {
    if (size == 0) {
        ReportAssertFailure(QS_ASSERT_SOURCE("fs/util/Handle.cpp"), __LINE__, kAssertCode);
        return false;
    }
    uint32_t done = 0;
    while (done < size) {
        // Read may deliver less than asked: for 10 bytes, a read of 6 is followed by a request for
        // the remaining 4. A count of 0 ends the loop, and the call then returns false with the
        // buffer partly filled.
        const uint32_t n = Read(static_cast<char*>(buffer) + done, size - done);
        if (n == 0) break;
        done += n;
    }
    return done == size;
}

void SyncHandle::SetError(int err, ErrorInfo* out) {
    // Only the system error changes; the message and other codes keep their earlier values.
    lastError.system_error = err;
    if (out) out->system_error = err;
}

void SyncHandle::CountRead(uint64_t bytes) const {
    // Read bytes are the second argument, written bytes the first.
    if (!excludeFromDiskStats && bytes) CurrentDiskTraffic().Add(0, bytes);
}

void SyncHandle::CountWritten(uint64_t bytes) const {
    if (!excludeFromDiskStats && bytes) CurrentDiskTraffic().Add(bytes, 0);
}
