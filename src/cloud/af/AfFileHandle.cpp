/*
 * Reads, writes and manages one file of an Azure file share through requests that name it by
 * sharePath_. Open looks the file up and sets connection_, size_ and pendingCreate_, which steer
 * the calls that follow. A write first brings the file to the needed length, by the deferred
 * create or a properties call, and only then sends its data. Operations such as Delete and
 * SetTimes also work on a closed handle, with a connection from ConnectionForCall.
 */
#include "cloud/af/AfFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "cloud/af/requests/AfFileRequests.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kAfHandleSource = QS_ASSERT_SOURCE("cloud/af/AfFileHandle");

}  // namespace

AfFileHandle::AfFileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudPositionedHandle(path), transport_(std::move(transport)), sharePath_(cloudPath.GetPathTokens().GetPath()) {
    EnsureMutex();
    LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: create", static_cast<void*>(this), path_.c_str());
}

AfFileHandle::~AfFileHandle() {
    {
        Lock lock(this);
        // Covers a handle destroyed without Close; no caller is left to take the error, so it is
        // only logged.
        if (pendingCreate_ && !CreatePending(nullptr))
            LogPrint(LOG_FILES, "AF_HANDLE[%p][%s]: the file was not created: %O", static_cast<void*>(this),
                     path_.c_str(), &lastError);
        connection_.reset();
    }
    LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: destroy", static_cast<void*>(this), path_.c_str());
}

// An open handle shares its one connection. A closed one gets a fresh connection that is not
// stored, since IsOpen takes a set connection_ for an open handle. Callers may already hold the
// lock, as the mutex is recursive.
std::shared_ptr<AfFileHandle::Connection> AfFileHandle::ConnectionForCall() {
    Lock lock(this);
    if (connection_) return connection_;
    return MakeConnection();
}

bool AfFileHandle::IsOpen() {
    Lock lock(this);
    return connection_ != nullptr;
}

uint32_t AfFileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    // The local copy keeps the connection alive if another thread closes the handle while the
    // request runs without the lock.
    const std::shared_ptr<Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    if (count == 0) return 0;
    lock.Unlock();
    auto get = std::make_shared<AfGetFileRequest>(sharePath_, offset, count);
    connection->Request(get);
    Lock again(this);
    if (SetErrorFromResponse(get->response, out)) return 0;
    return TakeRangeReply(get->response.data, buffer, count, out, "Azure Files");
}

bool AfFileHandle::Create(const CreateArg&, ErrorInfo* out) {
    Lock lock(this);
    if (connection_) AssertFailed(kAfHandleSource, __LINE__, kAssertCode);
    // The connection is not kept, so the handle is still closed afterwards and needs Open before a
    // write.
    return Send(*MakeConnection(), std::make_shared<AfCreateFileRequest>(sharePath_, FT_FILE, 0, -1, -1), out);
}

bool AfFileHandle::Open(OpenMode mode, bool, int, int, bool) {
    Lock lock(this);
    mode_ = static_cast<int32_t>(mode);
    connection_ = MakeConnection();
    pendingCreate_ = false;
    size_ = 0;
    position_ = 0;
    // This lookup decides the rest: an error other than a missing file fails in every mode, a
    // missing file passes only in a creating mode, and an existing one is cut, refused or taken as
    // it is.
    auto head = std::make_shared<AfGetFilePropertiesRequest>(sharePath_, FT_FILE);
    connection_->Request(head);
    const AfGetFilePropertiesResponse& reply = head->response;
    bool opened = true;
    if (reply.IsError()) {
        const bool creating = mode != OpenMode::Read && mode != OpenMode::ReadOnly &&
                              mode != OpenMode::ReadWriteExisting;
        if (reply.error.system_error != ENOENT || !creating) {
            SetErrorFromResponse(reply);
            opened = false;
        } else {
            lastError = ErrorInfo();
            pendingCreate_ = true;
        }
    } else if (mode == OpenMode::Overwrite) {
        opened = SetProperties(0, -1, -1, -1, nullptr);
        if (opened) size_ = 0;
    } else if (mode == OpenMode::CreateExclusive) {
        SyncHandle::SetError(EEXIST, nullptr);
        opened = false;
    } else {
        size_ = reply.contentLength;
        // A file of 100 bytes starts at position 100 with Append, and at 0 in the other modes that
        // get here.
        if (mode == OpenMode::Append) position_ = size_;
    }
    if (!opened) {
        // Closed again: a handle that failed to open holds nothing.
        const ErrorInfo failure = lastError;
        connection_.reset();
        mode_ = -1;
        lastError = failure;
    }
    return opened;
}

void AfFileHandle::Close() {
    Lock lock(this);
    std::optional<ErrorInfo> failure;
    // Comes before the base close and the resets because the create needs size_ and the
    // connection. A new file that was never written is created here with 0 bytes.
    if (pendingCreate_ && !CreatePending(nullptr)) {
        failure = lastError;
        LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: create at close failed: %O", static_cast<void*>(this),
                       path_.c_str(), &lastError);
    }
    SyncHandle::Close();
    connection_.reset();
    size_ = 0;
    position_ = 0;
    // The close failed: its reason outlives it.
    if (failure) lastError = *failure;
}

uint64_t AfFileHandle::GetSize(IOResult* out) {
    Lock lock(this);
    if (out != nullptr) out->count = 0;
    // Stays 0 while a create is deferred and after Close; a length changed by others is not
    // noticed before the next Open.
    return size_;
}

uint64_t AfFileHandle::GetModificationTime(IOResult* out) {
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    auto head = std::make_shared<AfGetFilePropertiesRequest>(sharePath_, FT_FILE);
    connection->Request(head);
    Lock lock(this);
    if (SetErrorFromResponse(head->response, out)) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(head->response.lastWriteTime);
}

bool AfFileHandle::CreatePending(ErrorInfo* out) {
    // Cleared before sending, so a failed create is not tried again by Close or the destructor.
    // The caller holds the lock and has put the wanted length in size_.
    pendingCreate_ = false;
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    return Send(*connection, std::make_shared<AfCreateFileRequest>(sharePath_, FT_FILE, size_, -1, -1), out);
}

// An argument of -1 stands for a property to leave alone. size_ is not touched here: callers set
// it after success, so a refused change keeps the old length.
bool AfFileHandle::SetProperties(int64_t size, int64_t mtime, int64_t ctime, int32_t attributes, ErrorInfo* out) {
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    return Send(*connection,
                std::make_shared<AfSetFilePropertiesRequest>(sharePath_, FT_FILE, size, mtime, ctime, attributes),
                out);
}

bool AfFileHandle::Truncate(uint64_t size, ErrorInfo* out) {
    Lock lock(this);
    LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: truncate to %Lu", static_cast<void*>(this), path_.c_str(),
                   static_cast<unsigned long long>(size));
    if (pendingCreate_) {
        size_ = size;
        return CreatePending(out);
    }
    if (!SetProperties(static_cast<int64_t>(size), -1, -1, -1, out)) return false;
    size_ = size;
    return true;
}

uint32_t AfFileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!IsWriteMode()) {
        ReportAssertFailure(kAfHandleSource, __LINE__, kAssertCode);
        SyncHandle::SetError(EACCES, out);
        return 0;
    }
    if (out != nullptr) out->count = 0;
    const std::shared_ptr<Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    // The file must reach end before a range goes out. With size_ 500, writing 100 bytes at 1000
    // gives 1100: the file is first set to 1100, then the bytes are put at 1000. A deferred file
    // is created at 1100 directly. A write ending within size_ skips this step.
    const uint64_t end = offset + count;
    if (pendingCreate_) {
        size_ = end;
        if (!CreatePending(out)) return 0;
    } else if (size_ < end) {
        if (!SetProperties(static_cast<int64_t>(end), -1, -1, -1, out)) return 0;
        size_ = end;
    }
    // The lock is let go inside and not taken back, so no guarded field may be used after this
    // line. A failed range makes the whole write return 0, while the new length stays.
    if (!PutRanges(lock, *connection, static_cast<const uint8_t*>(buffer), count, offset, out)) return 0;
    if (out != nullptr) out->count = count;
    return count;
}

bool AfFileHandle::PutRanges(Lock& lock, Connection& connection, const uint8_t* data, uint64_t count,
                             uint64_t offset, ErrorInfo* out) {
    lock.Unlock();
    // 10 MiB (10485760 bytes) go out as 4194304, 4194304 and 2097152 bytes, one after the other. A
    // count of 0 sends nothing and succeeds.
    for (uint64_t start = 0; start < count; start += kMaxRange) {
        const uint64_t piece = std::min(kMaxRange, count - start);
        auto put = std::make_shared<AfPutRangeRequest>(sharePath_, offset + start, ByteVector(data + start, piece));
        connection.Request(put);
        if (put->response.IsError()) {
            // The ranges before it stay written.
            Lock again(this);
            SetErrorFromResponse(put->response, out);
            return false;
        }
    }
    return true;
}

bool AfFileHandle::CopyFrom(const std::string& sourcePath, FileType) {
    Lock lock(this);
    const CloudPathT<std::string> source(sourcePath, false);
    if (source.GetProvider() != cloudPath.GetProvider() || source.GetAccount() != cloudPath.GetAccount() ||
        source.GetBucket() != cloudPath.GetBucket()) {
        // The service copies within the credentials' share only: a path of
        // another would name a different file of this share.
        SetError(ErrorInfo(EXDEV, "Azure Files copies only within one share"));
        return false;
    }
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    // pendingCreate_ is untouched until this succeeds, so a failed copy leaves the deferred create
    // in place.
    if (!Send(*connection,
              std::make_shared<AfCopyFileRequest>(sharePath_, source.GetPathTokens().GetPath()), nullptr))
        return false;
    // The copy made the file: nothing left to create, and its length is
    // the source's.
    pendingCreate_ = false;
    // A closed handle keeps no length and is spared the lookup. If the lookup fails, the result is
    // false although the copy was made.
    if (connection_) {
        auto head = std::make_shared<AfGetFilePropertiesRequest>(sharePath_, FT_FILE);
        if (!Send(*connection, head, nullptr)) return false;
        size_ = head->response.contentLength;
    }
    return true;
}

bool AfFileHandle::Delete(bool, ErrorInfo* out) {
    Lock lock(this);
    if (pendingCreate_) {
        // Nothing exists in the share yet.
        pendingCreate_ = false;
        return true;
    }
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    auto remove = std::make_shared<AfDeleteFileRequest>(sharePath_, FT_FILE);
    connection->Request(remove);
    // A 409 can have causes other than the read-only flag, so the attributes are fetched to find
    // out. Without the flag the first refusal falls through to the last line as the result; with
    // it, the second delete's response takes its place.
    if (remove->response.error.http_status == 409) {
        auto head = std::make_shared<AfGetFilePropertiesRequest>(sharePath_, FT_FILE);
        if (!Send(*connection, head, out)) return false;
        const int32_t attributes = head->response.attributes;
        if (attributes & AF_ATTR_READONLY) {
            if (!SetProperties(-1, -1, -1, attributes & ~AF_ATTR_READONLY, out)) return false;
            remove = std::make_shared<AfDeleteFileRequest>(sharePath_, FT_FILE);
            connection->Request(remove);
        }
    }
    return !SetErrorFromResponse(remove->response, out);
}

bool AfFileHandle::DeleteStreams() {
    ReportAssertFailure(kAfHandleSource, __LINE__, kAssertCode);
    return false;
}

bool AfFileHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    Lock lock(this);
    // The properties call needs an existing file. One still deferred is created here with 0 bytes;
    // a later write of 100 bytes at 0 then finds pendingCreate_ false and grows it from 0 to 100.
    if (pendingCreate_ && !CreatePending(out)) return false;
    const int64_t modified = mtime == static_cast<uint64_t>(-1) ? -1 : static_cast<int64_t>(mtime);
    return SetProperties(-1, modified, creationTime, -1, out);
}

bool AfFileHandle::SetAttributes(uint32_t attributes, ErrorInfo* out) {
    Lock lock(this);
    if (pendingCreate_ && !CreatePending(out)) return false;
    return SetProperties(-1, -1, -1, static_cast<int32_t>(attributes), out);
}
