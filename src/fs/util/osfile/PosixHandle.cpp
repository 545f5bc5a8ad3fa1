/*
 * Carries out reads, writes, creation, copying and deletion for local files, folders, links and
 * streams. A file goes through a kernel descriptor, while a stream is an extended attribute of its
 * file, loaded whole into memory by Open and stored whole by Flush or Close. CreateLocalSyncHandle
 * picks the class for an item type, and the copy routines use it to read their source. Operations
 * run under the handle's lock, which must nest because methods call one another, as Open calls
 * Close. Failures travel as errno values, either into lastError or into the caller's result.
 */
#include "fs/util/osfile/PosixHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "fs/Profiler.h"
#include "fs/posix/LocalFS.h"
#include "util/path/PathVector.h"
#include "fs/util/osfile/FileMove.h"
#include "logging/Log.h"

namespace {

constexpr const char* kPosixHandleSource = QS_ASSERT_SOURCE("fs/util/osfile/PosixHandle.cpp");

// Streams have no kernel descriptor that would refuse a write in a read mode, so StreamHandle
// checks its stored mode with this before changing the buffer. Modes 0 and 3, and the -1 left by a
// failed FileHandle::Open, do not count as writable.
bool IsWriteModeValue(int32_t mode) { return mode == 1 || mode == 2 || mode == 4 || mode == 5 || mode == 6; }

// errors that only say the file system has no such flush.
bool IsFlushUnsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS; }

// Clears the immutable flag of the item at path (through fd when it is
// open). Links and file systems without such flags have none to clear.
bool ClearImmutableAt(const std::string& path, int fd) {
    struct stat st;
    // lstat comes first because a link must not lead to its target's flags; a link returns true
    // untouched.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    int own = -1;
    if (fd < 0) {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes it
        // fail if a link has taken the item's place since the lstat.
        own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (own < 0) return false;
        fd = own;
    }
    int flags = 0;
    bool ok = true;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        // These errors mean the item has no such flags, which counts as success; anything else,
        // such as EACCES, is a real failure.
        ok = errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL;
    } else if (flags & FS_IMMUTABLE_FL) {
        // The flag word is written back as a whole, so only this bit is removed from the value
        // just read and the item's other flags survive.
        flags &= ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // The caller reads errno after a false return, and close may overwrite it.
    const int saved = errno;
    if (own >= 0) ::close(own);
    errno = saved;
    return ok;
}

// Splits the path into parent and last name, then removes that name relative to the opened parent.
// Returns 0 or an errno value, not a bool, so callers pass the result on without reading errno.
int RemoveTree(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // Trailing slashes are gone by now: "/a/b/" gives parent "/a" and name "b", "/b" gives "/" and
    // "b", and a bare "b" gives "." and "b".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // The root leaves an empty name, since "/" splits into "/" and nothing. Together with "." and
    // ".." it is refused, because none of them names an entry that can be removed from its parent.
    if (name.empty() || LocalFS::IsDotOrDotDot(name.c_str())) return EINVAL;
    const int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return errno;
    const int err = LocalFS::RemoveTreeAt(dirFd, name.c_str());
    ::close(dirFd);
    return err;
}

// The modification time of the item itself (a final link not followed);
// the access time becomes now unless a creation time is given, which Linux
// cannot set. 0 or errno.
int SetTimesNoFollow(const std::string& path, uint64_t mtime, int64_t creationTime) {
    // The first element is the access time, the second the modification time. mtime is in whole
    // seconds, so the nanoseconds are 0. A creationTime of -1 means none was given; any other
    // value only leaves the access time alone.
    const struct timespec times[2] = {{0, creationTime != -1 ? UTIME_OMIT : UTIME_NOW},
                                      {static_cast<time_t>(mtime), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Reads the whole item at sourcePath through a handle of its kind.
bool ReadWholeSource(const std::string& sourcePath, FileType type, std::vector<uint8_t>* out, int* err) {
    // The local handle closes itself when the last reference goes, so the early returns need no
    // Close.
    std::shared_ptr<SyncHandle> src = CreateLocalSyncHandle(sourcePath, type);
    if (!src->Open(OpenMode::Read)) {
        *err = src->lastError.system_error;
        return false;
    }
    IOResult sizeResult;
    const uint64_t size = src->GetSize(&sizeResult);
    // An empty source is a failure here, reported as ENODATA unless GetSize gave its own error.
    // The upper limit comes from ReadBuffer, whose count is 32 bits wide; a larger item gives
    // EFBIG.
    if (size == 0 || size > UINT32_MAX) {
        *err = sizeResult.system_error ? sizeResult.system_error : (size == 0 ? ENODATA : EFBIG);
        return false;
    }
    out->resize(static_cast<size_t>(size));
    // EIO stands in when the read came up short without an error, so that a false return comes
    // with a nonzero code.
    if (!src->ReadBuffer(out->data(), static_cast<uint32_t>(size))) {
        *err = src->lastError.system_error ? src->lastError.system_error : EIO;
        return false;
    }
    return true;
}

}  // namespace

// ---- FileHandle ----

FileHandle::FileHandle(std::string path) : SyncHandle(std::move(path)) {}

// The call names its class because virtual dispatch in a destructor does not reach derived
// classes; the descriptor is released here at the latest.
FileHandle::~FileHandle() { FileHandle::Close(); }

bool FileHandle::Seek(uint64_t position) {
    Lock lock(this);
    if (descriptor_ == -1) return false;
    // The result is stored even when it is 0, so a successful seek also clears an earlier error.
    lastError.system_error = LocalFS::SeekTo(Fd(), static_cast<int64_t>(position));
    return !lastError.HasError();
}

bool FileHandle::Truncate(uint64_t size, ErrorInfo* out) {
    Lock lock(this);
    const int err = descriptor_ == -1 ? EBADF : LocalFS::Truncate(Fd(), static_cast<int64_t>(size));
    if (err) SetError(err, out);
    return err == 0;
}

// Works on a closed handle too, by opening the path just for the question. An open handle keeps
// the lock through fstat, so no other thread can close the descriptor in between.
uint64_t FileHandle::GetSize(IOResult* out) {
    Lock lock(this);
    if (out) out->count = 0;
    int fd = Fd();
    const bool temporary = descriptor_ == -1;
    if (temporary) {
        // The path is copied while the lock is held, then the lock is dropped so that a slow open
        // does not block other users of the handle. descriptor_ is not touched: the temporary
        // descriptor belongs to this call alone.
        const std::string path = path_;
        lock.Unlock();
        fd = LocalFS::OpenFile(path.c_str(), static_cast<int>(OpenMode::Read));
        if (fd < 0) {
            if (out) out->system_error = errno;
            return 0;
        }
    }
    struct stat st;
    uint64_t size = 0;
    if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    else if (out) out->system_error = errno;
    if (temporary) {
        Lock relock(this);
        ::close(fd);
    }
    return size;
}

bool FileHandle::Open(OpenMode mode, bool noCacheArg, int extraFlags, int reserved, bool executable) {
    Lock lock(this);
    // Reopening releases the previous descriptor first; otherwise the assignment below would lose
    // it. The final return looks at lastError, so it depends on Close leaving no old error behind.
    Close();
    mode_ = static_cast<int32_t>(mode);
    noCache = noCacheArg;
    const int fd = LocalFS::OpenFile(path_.c_str(), static_cast<int>(mode), noCacheArg, extraFlags, reserved,
                                     executable);
    descriptor_ = fd;
    if (fd == -1) {
        lastError.system_error = errno;
        mode_ = -1;
    }
    return !lastError.HasError();
}

void FileHandle::Close() {
    Lock lock(this);
    // The descriptor is closed while descriptor_ still holds it, before the base class ends the
    // handle's open state.
    if (descriptor_ != -1) ::close(Fd());
    SyncHandle::Close();
}

// Disk jobs ask outside the storage's lock while another job may close the
// shared handle.
bool FileHandle::IsOpen() {
    Lock lock(this);
    return descriptor_ != -1;
}

bool FileHandle::ClearImmutableFlag() {
    Lock lock(this);
    // An error still pending in lastError stops the call before anything is changed.
    if (lastError.HasError()) return false;
    // A closed handle works as well: ClearImmutableAt then opens the path for itself.
    if (!ClearImmutableAt(path_, Fd())) {
        lastError.system_error = errno;
        return false;
    }
    return true;
}

// Reads or writes at the position (null: the file offset) under the lock.
uint32_t FileHandle::Transfer(bool write, void* buffer, uint32_t count, const int64_t* position, IOResult* out) {
    // Position and transfer form one step under the lock, so threads sharing the handle cannot mix
    // their moves of the file offset.
    Lock lock(this);
    if (out) {
        out->count = 0;
        out->system_error = 0;
    }
    // A closed handle moves nothing and returns 0; out has already been cleared.
    if (descriptor_ == -1) return 0;
    std::shared_ptr<ProfilerMessage> sample =
        ProfilerMessage::Create(write ? kProfilerKindFileWrite : kProfilerKindFileRead);
    size_t n = 0;
    const bool ok = write ? LocalFS::WriteAt(Fd(), buffer, count, &n, position, noCache)
                          : LocalFS::ReadAt(Fd(), buffer, count, &n, position, noCache);
    // errno is taken before the profiler and counter calls, which could change it.
    if (!ok) lastError.system_error = errno;
    Profiler::AddSample(std::move(sample), n);
    if (write)
        CountWritten(n);
    else
        CountRead(n);
    // out receives the handle's error together with the number of bytes moved, so a partial
    // transfer can report both.
    if (out) {
        static_cast<ErrorInfo&>(*out) = lastError;
        out->count = static_cast<uint32_t>(n);
    }
    return static_cast<uint32_t>(n);
}

// The null position makes the transfer start at the file offset, which is the one Seek sets.
uint32_t FileHandle::Read(void* buffer, uint32_t count) { return Transfer(false, buffer, count, nullptr, nullptr); }

uint32_t FileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    const int64_t position = static_cast<int64_t>(offset);
    return Transfer(false, buffer, count, &position, out);
}

uint32_t FileHandle::Write(const void* buffer, uint32_t count) {
    return Transfer(true, const_cast<void*>(buffer), count, nullptr, nullptr);
}

uint32_t FileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    const int64_t position = static_cast<int64_t>(offset);
    return Transfer(true, const_cast<void*>(buffer), count, &position, out);
}

bool FileHandle::Flush(ErrorInfo* out) {
    Lock lock(this);
    if (descriptor_ == -1) {
        SetError(EBADF, out);
        return false;
    }
    // With out given, an error is reported there, even one that only says the flush is
    // unsupported, and lastError stays as it was. Without out, the unsupported kind passes as
    // success and the rest goes into lastError.
    const int err = LocalFS::FullFsync(Fd());
    if (err == 0) return true;
    if (out) {
        out->system_error = err;
        return false;
    }
    // A file system without the flush is no failure; a failed flush of one
    // that has it means written data may be lost, which must not pass silently.
    if (IsFlushUnsupported(err)) return true;
    lastError.system_error = err;
    return false;
}

bool FileHandle::CopyFrom(const std::string& sourcePath, FileType sourceType) {
    Lock lock(this);
    if (sourceType == FT_FILE || sourceType == FT_EMPTY_FILE) {
        // File to file is copied by path, without using this handle's descriptor. A stream source
        // has no file to copy, so it is read into memory and written through this handle instead;
        // other types are refused.
        const bool ok = LocalFS::CopyFile(sourcePath, path_);
        if (!ok && descriptor_ == -1) lastError.system_error = errno;
        return ok;
    }
    if (sourceType != FT_STREAM) return false;
    if (!Open(OpenMode::Overwrite)) return false;
    std::vector<uint8_t> bytes;
    int err = 0;
    bool ok = ReadWholeSource(sourcePath, FT_STREAM, &bytes, &err);
    if (ok) {
        // A short write counts as failure: 100 bytes read but 60 written gives false, and EIO if
        // no other error was recorded.
        ok = Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
        ErrorInfo flushError;
        ok = ok && Flush(&flushError);
        if (!ok) err = lastError.system_error ? lastError.system_error : flushError.system_error;
    }
    Close();
    if (!ok) lastError.system_error = err ? err : EIO;  // kept past Close so the caller can read why
    return ok;
}

bool FileHandle::Delete(bool /*recursive*/, ErrorInfo* out) {
    Lock lock(this);
    if (LocalFS::DeleteFileForce(path_.c_str())) return true;
    SetError(errno, out);
    return false;
}

bool FileHandle::DeleteStreams() {
    Lock lock(this);
    SyncFileInfo info(path_, LOOKUP_CHECK_STORED_NAME);
    if (!info.GetStreams()) return true;
    bool ok = true;
    // A failed delete does not end the loop, so the remaining streams are still removed and only
    // the result tells of it.
    for (const auto& stream : info.GetCachedStreams()) {
        StreamHandle handle(path_, stream.first);
        if (!handle.Delete()) ok = false;
    }
    return ok;
}

bool FileHandle::Create(const CreateArg& arg, ErrorInfo* out) {
    Lock lock(this);
    if (descriptor_ != -1) AssertFailed(kPosixHandleSource, __LINE__, kAssertCode);
    // Opening for overwrite is what creates the file; it is closed again at once, so the handle
    // ends up closed. An already open handle is refused above, since Open would drop its
    // descriptor.
    const bool ok = Open(OpenMode::Overwrite, false, 0, 0, arg.executable);
    if (ok) Close();
    else if (out) out->system_error = lastError.system_error;
    return ok;
}

bool FileHandle::LeaveHole(uint64_t offset, uint64_t size) {
    // Under the lock, as every write through the handle: none moves the end
    // of the file between the look at it and the truncation that extends it.
    Lock lock(this);
    struct stat st;
    if (descriptor_ == -1 || size == 0 || ::fstat(Fd(), &st) != 0) return false;
    const uint64_t end = offset + size;
    // The search moves the file offset, which reads and writes without a
    // position go on from. A storage that knows of no holes reports the
    // whole file as data.
    const off_t position = ::lseek(Fd(), 0, SEEK_CUR);
    const off_t data = ::lseek(Fd(), static_cast<off_t>(offset), SEEK_DATA);
    // ENXIO means no data from offset to the end of the file. With offset 4096, size 4096 and a
    // file of 4096 bytes, the search gives ENXIO and the file is extended to 8192. Data found at
    // 6000 gives false, as it lies before 8192; data at 8192 or later leaves the range a hole.
    bool hole = data < 0 ? errno == ENXIO : static_cast<uint64_t>(data) >= end;
    if (position >= 0) ::lseek(Fd(), position, SEEK_SET);
    // Extending by ftruncate writes no data, so the new range reads as zeros. A range inside the
    // file needs no change.
    if (hole && end > static_cast<uint64_t>(st.st_size)) hole = ::ftruncate(Fd(), static_cast<off_t>(end)) == 0;
    return hole;
}

// Reserves the blocks of the first size bytes (the file grows to size when
// shorter), so that writes into them cannot fail for want of space.
bool FileHandle::Allocate(uint64_t size, ErrorInfo* out) {
    Lock lock(this);
    if (descriptor_ == -1) {
        SetError(EBADF, out);
        return false;
    }
    // posix_fallocate rejects a length of 0 with EINVAL, though there is nothing to reserve.
    if (size == 0) return true;
    int err;
    do {
        // The error is the return value, not errno; a call interrupted by a signal is repeated.
        err = ::posix_fallocate(Fd(), 0, static_cast<off_t>(size));
    } while (err == EINTR);
    if (err == 0) return true;
    SetError(err, out);
    return false;
}

// ---- FolderHandle ----

bool FolderHandle::Delete(bool recursive, ErrorInfo* out) {
    Lock lock(this);
    if (recursive) {
        // The recursive path returns its error as a value, while the plain one below leaves it in
        // errno.
        const int err = RemoveTree(path_);
        if (err == 0) return true;
        SetError(err, out);
        return false;
    }
    if (LocalFS::RemoveDirectoryForce(path_.c_str())) return true;
    SetError(errno, out);
    return false;
}

bool FolderHandle::Create(const CreateArg& /*arg*/, ErrorInfo* out) {
    Lock lock(this);
    if (LocalFS::MakeDirectory(path_.c_str(), 0777, true) == 0) return true;
    if (descriptor_ == -1) SetError(errno, out);
    return false;
}

// ---- SymlinkHandle ----

uint32_t SymlinkHandle::Write(const void*, uint32_t) { AssertFailed(kPosixHandleSource, __LINE__, kAssertCode); }

bool SymlinkHandle::Create(const CreateArg& arg, ErrorInfo* out) {
    // symlink never replaces an existing item, so the old one is unlinked first. That result is
    // ignored: a missing item is fine, and a folder stays in place and makes symlink fail with
    // EEXIST.
    Lock lock(this);
    ::unlink(path_.c_str());
    if (::symlink(arg.linkTarget.c_str(), path_.c_str()) == 0) return true;
    if (descriptor_ == -1) SetError(errno, out);
    return false;
}

bool SymlinkHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    Lock lock(this);
    const int err = SetTimesNoFollow(path_, mtime, creationTime);
    if (err) SetError(err, out);
    return err == 0;
}

// ---- StreamHandle ----

std::string StreamHandle::AttributeName(const std::string& name) {
    // The empty result marks an unusable name, which Open, GetSize and Delete turn into EINVAL. A
    // slash would clash with the file/stream path form, and a NUL would cut the name short in the
    // system calls. "note" becomes "user.note".
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return std::string();
    return "user." + name;
}

StreamHandle::StreamHandle(const PathVectorT<std::string>& path) : SyncHandle(path.GetPath()) {
    if (!path.IsEmpty()) {
        // The last path part is the stream and the rest its file: "/a/f/s" means stream "s" of
        // "/a/f". The other constructor joins the two parts into the same form.
        streamName_ = std::string(path.GetFileName());
        filePath_ = path.GetParentPath();
    }
    attribute_ = AttributeName(streamName_);
}

StreamHandle::StreamHandle(const std::string& filePath, const std::string& streamName)
    : SyncHandle(filePath + "/" + streamName), streamName_(streamName), filePath_(filePath) {
    attribute_ = AttributeName(streamName_);
}

// Closing flushes, so changes still in the buffer are stored when the handle goes away.
StreamHandle::~StreamHandle() { StreamHandle::Close(); }

void StreamHandle::Grow(uint64_t size) {
    // Never shrinks, and resize fills with zeros: writing 2 bytes at position 10 of a 4-byte
    // stream grows it to 12 and leaves bytes 4 to 9 zero.
    if (size > data_.size()) data_.resize(static_cast<size_t>(size));
    hasData_ = true;
}

bool StreamHandle::Seek(uint64_t position) {
    Lock lock(this);
    if (descriptor_ == -1) return false;
    // A position past the end is accepted; Read then returns 0 and Write fills the gap with zeros.
    position_ = position;
    return true;
}

bool StreamHandle::Truncate(uint64_t size, ErrorInfo* out) {
    Lock lock(this);
    if (descriptor_ == -1 || !IsWriteModeValue(mode_)) {
        ReportAssertFailure(kPosixHandleSource, __LINE__, kAssertCode);
        SetError(EBADF, out);
        return false;
    }
    if (size != data_.size()) data_.resize(static_cast<size_t>(size));
    hasData_ = true;
    // Set even when the size does not change, so truncating a new stream to 0 still stores an
    // empty attribute.
    dirty_ = true;
    return true;
}

std::string StreamHandle::GetName() {
    Lock lock(this);
    return streamName_;
}

uint64_t StreamHandle::GetSize(IOResult* out) {
    Lock lock(this);
    if (out) out->count = 0;
    // An open stream answers from the buffer, including bytes not stored yet; only a closed one
    // asks the file system.
    if (descriptor_ != -1) return data_.size();
    if (attribute_.empty()) {
        if (out) out->system_error = EINVAL;
        return 0;
    }
    const ssize_t size = ::lgetxattr(filePath_.c_str(), attribute_.c_str(), nullptr, 0);
    // An empty value is treated like a missing one, the same view Open takes.
    if (size < 1) {
        if (out) out->system_error = size == 0 ? ENODATA : errno;
        return 0;
    }
    return static_cast<uint64_t>(size);
}

bool StreamHandle::Open(OpenMode mode, bool /*noCache*/, int /*extraFlags*/, int /*reserved*/, bool /*executable*/) {
    Lock lock(this);
    Close();
    const int32_t m = static_cast<int32_t>(mode);
    if (attribute_.empty()) {
        lastError.system_error = EINVAL;
        return false;
    }
    const char* file = filePath_.c_str();
    const char* name = attribute_.c_str();
    // A null buffer of size 0 asks only for the value's length. ENODATA means there is no such
    // attribute, which the modes below may accept.
    ssize_t size = ::lgetxattr(file, name, nullptr, 0);
    if (size < 0 && errno != ENODATA) {
        lastError.system_error = errno;
        return false;
    }
    if (size <= 0) {
        // Modes 1, 2 and 4 start with an empty buffer when there is no value. Nothing is stored
        // until a write or truncate has been flushed.
        if (m != 1 && m != 2 && m != 4) {
            lastError.system_error = ENODATA;
            return false;
        }
    } else if (m == 2) {
        // Mode 2 drops the old value now, so closing without a write leaves no attribute. ENODATA
        // means it vanished since the size query, which comes to the same.
        if (::lremovexattr(file, name) != 0 && errno != ENODATA) {
            lastError.system_error = errno;
            return false;
        }
    } else {
        // The value may grow between the size query and the read.
        for (;;) {
            data_.resize(static_cast<size_t>(size));
            const ssize_t n = ::lgetxattr(file, name, data_.data(), data_.size());
            if (n >= 0) {
                // The value may also have shrunk since the size query, so the buffer is cut to
                // what was read.
                data_.resize(static_cast<size_t>(n));
                break;
            }
            // If the value grew from 10 to 20 bytes, the read gives ERANGE, the new query gives 20
            // and the loop tries again. A new size of 0 leaves ERANGE standing, which is then
            // reported as ENODATA.
            if (errno == ERANGE && (size = ::lgetxattr(file, name, nullptr, 0)) > 0) continue;
            lastError.system_error = errno == ERANGE ? ENODATA : errno;
            data_.clear();
            data_.shrink_to_fit();
            return false;
        }
        hasData_ = true;
        if (m == 4) position_ = data_.size();
    }
    mode_ = m;
    // Only marks the stream as open; this class passes it to no system call.
    descriptor_ = 1;
    return true;
}

void StreamHandle::Close() {
    Lock lock(this);
    // Flush must come before the buffer is dropped and while descriptor_ still says open. Its
    // result is not returned, so a caller that needs to know whether the data was stored calls
    // Flush first, as CopyFrom does.
    if (descriptor_ != -1) Flush(nullptr);
    // Swapping with an empty vector gives the memory back, which clear need not do.
    std::vector<uint8_t>().swap(data_);
    hasData_ = false;
    dirty_ = false;
    position_ = 0;
    SyncHandle::Close();
}

bool StreamHandle::IsOpen() {
    Lock lock(this);
    return descriptor_ != -1;
}

uint32_t StreamHandle::Read(void* buffer, uint32_t count) {
    Lock lock(this);
    // The check for the end also keeps the unsigned subtraction below from wrapping around.
    if (descriptor_ == -1 || position_ >= data_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    CountRead(n);
    return static_cast<uint32_t>(n);
}

uint32_t StreamHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (out) {
        out->count = 0;
        out->system_error = 0;
    }
    if (descriptor_ == -1) return 0;
    uint64_t n = 0;
    // An offset at or past the end reads 0 bytes without an error. position_ is not moved, so
    // sequential reads are unaffected.
    if (offset < data_.size()) {
        n = std::min<uint64_t>(count, data_.size() - offset);
        std::memcpy(buffer, data_.data() + offset, static_cast<size_t>(n));
    }
    CountRead(n);
    if (out) {
        static_cast<ErrorInfo&>(*out) = lastError;
        out->count = static_cast<uint32_t>(n);
    }
    return static_cast<uint32_t>(n);
}

uint32_t StreamHandle::Write(const void* buffer, uint32_t count) {
    Lock lock(this);
    // A count of 0 returns before dirty_ is set, so an empty write creates no attribute.
    if (descriptor_ == -1 || !IsWriteModeValue(mode_) || count == 0) return 0;
    // Growing may move the buffer, so data_.data() is taken only afterwards.
    Grow(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    dirty_ = true;
    CountWritten(count);
    return count;
}

uint32_t StreamHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (out) {
        out->count = 0;
        out->system_error = 0;
    }
    if (descriptor_ == -1 || !IsWriteModeValue(mode_) || count == 0) return 0;
    Grow(offset + count);
    std::memcpy(data_.data() + offset, buffer, count);
    dirty_ = true;
    CountWritten(count);
    if (out) {
        static_cast<ErrorInfo&>(*out) = lastError;
        out->count = count;
    }
    return count;
}

bool StreamHandle::Flush(ErrorInfo* out) {
    Lock lock(this);
    if (descriptor_ == -1) {
        SetError(EBADF, out);
        return false;
    }
    // With nothing changed the attribute is left alone, so closing a stream that was only read
    // writes nothing.
    if (!dirty_ || !hasData_) return true;
    // The value is replaced as a whole, however small the change; flags 0 create the attribute or
    // overwrite it.
    if (::lsetxattr(filePath_.c_str(), attribute_.c_str(), data_.data(), data_.size(), 0) != 0) {
        SetError(errno, out);
        return false;  // stays dirty: Close tries once more
    }
    dirty_ = false;
    return true;
}

bool StreamHandle::CopyFrom(const std::string& sourcePath, FileType sourceType) {
    Lock lock(this);
    if (!Open(OpenMode::Overwrite)) return false;
    std::vector<uint8_t> bytes;
    int err = 0;
    bool ok = ReadWholeSource(sourcePath, sourceType, &bytes, &err);
    if (ok) {
        // Write only fills the buffer; the explicit Flush stores it and catches the error that
        // Close would not return.
        ok = Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
        ErrorInfo flushError;
        ok = ok && Flush(&flushError);
        if (!ok) err = flushError.system_error;
    }
    Close();
    if (!ok) lastError.system_error = err ? err : EIO;  // kept past Close so the caller can read why
    return ok;
}

bool StreamHandle::Delete(bool /*recursive*/, ErrorInfo* out) {
    Lock lock(this);
    if (attribute_.empty()) {
        SetError(EINVAL, out);
        return false;
    }
    if (::lremovexattr(filePath_.c_str(), attribute_.c_str()) == 0) return true;
    SetError(errno, out);
    return false;
}

bool StreamHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    Lock lock(this);
    // A stream has no times of its own, so those of the file that carries it are set.
    const int err = SetTimesNoFollow(filePath_, mtime, creationTime);
    if (err) SetError(err, out);
    return err == 0;
}

// ---- Factory ----

std::shared_ptr<SyncHandle> CreateLocalSyncHandle(const std::string& path, FileType type) {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<FileHandle>(path);
        case FT_DIRECTORY: return std::make_shared<FolderHandle>(path);
        case FT_SYMLINK: return std::make_shared<SymlinkHandle>(path);
        // The stream's path is split at '/' into file and stream name, so it must end with the
        // stream's name.
        case FT_STREAM: return std::make_shared<StreamHandle>(PathVectorT<std::string>(path, '/'));
        default: AssertFailed(kPosixHandleSource, __LINE__, kAssertCode);
    }
}
