/*
 * Reads, writes, copies and deletes one OneDrive item, with Open making the connection that reads
 * and writes need and Close dropping it. A write at offset 0 without an upload session sends the
 * whole file in one request; otherwise BeginUpload creates or resumes a session, WriteAt sends its
 * ranges and Flush drops the finished session. The session is also kept in CloudStorage under the
 * handle's path, so a later handle can continue it. Reads share one download address and resolve
 * it again when it expires. The handle's lock guards this state; where a method releases it around
 * a request, it works on copies taken before.
 */
#include "cloud/od/ODFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cloud/CloudStorage.h"
#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/requests/ODCancelUploadSessionRequest.h"
#include "cloud/od/requests/ODCopyDriveItemRequest.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODDownloadRequest.h"
#include "cloud/od/requests/ODGetCopyingStatusRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/LogisticBackoff.h"

namespace {

constexpr const char* kODHandleSource = QS_ASSERT_SOURCE("cloud/od/ODFileHandle");

// Parent folder and name of an item path.
std::pair<std::string, std::string> SplitItemPath(const std::string& itemPath) {
    const size_t slash = itemPath.rfind('/');
    // An item at the top has an empty parent: "b.txt" gives "" and "b.txt".
    if (slash == std::string::npos) return {std::string(), itemPath};
    return {itemPath.substr(0, slash), itemPath.substr(slash + 1)};
}

}  // namespace

// ---- Stored session

std::string ODUploadSession::Stored() const {
    // RemoveStoredSession hands this same text to the registry, so the session in memory and the
    // stored one must agree in both fields.
    BencodedDict dict;
    dict.InsertInt("completed", completed ? 1 : 0);
    dict.InsertStringChecked("url", std::string_view(url));
    const ByteVector bytes = dict.SerializeToByteVector();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ODUploadSession ODUploadSession::FromStored(const std::string& text) {
    ODUploadSession session;
    // Empty text, or text that is no dictionary, gives a session without an address, which the
    // callers read as "no upload stored".
    if (text.empty()) return session;
    const BencodedDict dict(ByteVector(text.data(), text.size()));
    if (dict.GetType() != BENC_DICT) return session;
    session.completed = dict.GetInt64("completed", 0) != 0;
    session.url = dict.GetStringCopy("url");
    return session;
}

// ---- Handle

ODFileHandle::ODFileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudPositionedHandle(path), transport_(std::move(transport)), itemPath_(std::string(cloudPath.GetPath())) {
    EnsureMutex();
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: create", static_cast<void*>(this), path_.c_str());
}

ODFileHandle::~ODFileHandle() {
    // This may still send the request that empties an overwritten item. A failure is then lost
    // with the object, so a caller who needs to know must call Close first.
    ODFileHandle::Close();
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: destroy", static_cast<void*>(this), path_.c_str());
}

std::shared_ptr<ODFileHandle::Connection> ODFileHandle::MakeConnection() const {
    return std::make_shared<Connection>(cloudPath, transport_ ? *transport_ : CloudTransport::Agent());
}

std::shared_ptr<ODFileHandle::Connection> ODFileHandle::ConnectionForCall() {
    Lock lock(this);
    // On a closed handle the new connection serves only the caller and is not stored, so IsOpen
    // stays false.
    if (connection_) return connection_;
    return MakeConnection();
}

CloudClock& ODFileHandle::Clock() const {
    // CopyFrom pauses on this clock, so a transport with its own clock decides how its waits pass.
    if (transport_ && transport_->clock != nullptr) return *transport_->clock;
    return CloudClock::Real();
}

bool ODFileHandle::Refuse(int line, const char* reason, ErrorInfo* out) {
    // The report does not end the program: the call goes on, sets EINVAL and returns false, so
    // callers can return its result directly. The line is the caller's, to tell the refusals
    // apart.
    ReportAssertFailure(kODHandleSource, line, kAssertCode);
    LogPrintMasked(LOG_FILES,
                   "OD_HANDLE[%p][%s]: refused (%s): desired_size = %Lu, part_size = %Lu, uploaded = %Lu",
                   static_cast<void*>(this), path_.c_str(), reason, static_cast<unsigned long long>(desiredSize_),
                   static_cast<unsigned long long>(partSize_), static_cast<unsigned long long>(uploaded_));
    SetError(ErrorInfo(EINVAL, std::string("OneDrive refused: ") + reason), out);
    return false;
}

uint64_t ODFileHandle::GetPartSize() const {
    Lock lock(const_cast<ODFileHandle*>(this));
    return partSize_;
}

uint64_t ODFileHandle::GetUploaded() const {
    Lock lock(const_cast<ODFileHandle*>(this));
    return uploaded_;
}

bool ODFileHandle::Truncate(uint64_t size, ErrorInfo*) {
    Lock lock(this);
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: truncate to %Lu", static_cast<void*>(this), path_.c_str(),
                   static_cast<unsigned long long>(size));
    // Nothing is sent. The size is what WriteAt checks ranges against, and a value other than 0
    // keeps Close from emptying an overwritten item.
    desiredSize_ = size;
    return true;
}

uint64_t ODFileHandle::GetModificationTime(IOResult* out) {
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    auto head = std::make_shared<ODGetDriveItemMetadataRequest>(itemPath_);
    connection->Request(head);
    Lock lock(this);
    // Failure gives the largest uint64_t value, not 0.
    if (SetErrorFromResponse(head->response, out)) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(head->response.info.modificationTime);
}

uint64_t ODFileHandle::GetSize(IOResult* out) {
    Lock lock(this);
    // While a session has an address, the answer is the size declared for the upload, without a
    // request.
    if (!session_.url.empty()) return desiredSize_;
    // This copy keeps the connection alive through the request below, even if Close resets the
    // member meanwhile.
    const std::shared_ptr<Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    lock.Unlock();
    auto head = std::make_shared<ODGetDriveItemMetadataRequest>(itemPath_);
    connection->Request(head);
    Lock again(this);
    // An empty item gives 0 as well, so only the error tells a failure from a size of 0.
    if (SetErrorFromResponse(head->response, out)) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(0, head->response.info.size));
}

bool ODFileHandle::Open(OpenMode mode, bool, int, int, bool) {
    Lock lock(this);
    mode_ = static_cast<int32_t>(mode);
    connection_ = MakeConnection();
    position_ = 0;
    size_ = 0;
    emptyAtClose_ = false;
    auto head = std::make_shared<ODGetDriveItemMetadataRequest>(itemPath_);
    connection_->Request(head);
    const ODGetDriveItemMetadataResponse& reply = head->response;
    if (reply.IsError()) {
        const bool creating = mode == OpenMode::ReadWrite || mode == OpenMode::Overwrite ||
                              mode == OpenMode::Append || mode == OpenMode::CreateExclusive;
        // A missing item is no failure for the modes that may create one. Nothing is created here;
        // the item comes with the first upload.
        if (reply.error.system_error == ENOENT && creating) {
            lastError = ErrorInfo();
            return true;
        }
        SetErrorFromResponse(reply);
        return false;
    }
    switch (mode) {
        case OpenMode::Overwrite:
            // The old content stays in the drive until a write replaces it or, if none comes,
            // until Close stores an empty item.
            emptyAtClose_ = true;
            // Truncate takes the lock again while Open holds it, so the handle's mutex has to be
            // recursive.
            return Truncate(0);
        // Reached only when the item was found; a missing one has already returned true above.
        case OpenMode::CreateExclusive: SyncHandle::SetError(EEXIST, nullptr); return false;
        case OpenMode::Append:
            // Graph cannot add to a stored item.
            if (reply.info.size > 0) return Refuse(__LINE__, "append to a non-empty item", nullptr);
            break;
        default: break;
    }
    size_ = static_cast<uint64_t>(std::max<int64_t>(0, reply.info.size));
    return true;
}

void ODFileHandle::Close() {
    Lock lock(this);
    ErrorInfo emptied;
    // A desired size other than 0 or an open session means that content was announced, so the item
    // is left alone. This has to run before the connection is reset below.
    if (emptyAtClose_ && connection_ && desiredSize_ == 0 && session_.url.empty()) {
        // Overwritten and never written: the item must end up empty.
        LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: emptying the item at close", static_cast<void*>(this),
                       path_.c_str());
        PutWhole(*connection_, ByteVector(), &emptied);
    }
    // Cleared so that a second Close, such as the destructor's, does not send the empty item
    // again.
    emptyAtClose_ = false;
    SyncHandle::Close();
    // Set after SyncHandle::Close, so that whatever this call does to lastError cannot hide a
    // failed emptying.
    if (emptied.HasError()) lastError = emptied;
    connection_.reset();
    position_ = 0;
    size_ = 0;
    desiredSize_ = 0;
    download_.reset();
    // Only the copy in memory goes. The registry entry stays, and BeginUpload on a later handle
    // can continue from it.
    session_ = ODUploadSession();
}

bool ODFileHandle::IsOpen() {
    Lock lock(this);
    return connection_ != nullptr;
}

bool ODFileHandle::HasPendingUpload() {
    Lock lock(this);
    // A session whose last range has arrived still counts, as long as its address is kept.
    return !session_.url.empty();
}

// ---- Reads

std::shared_ptr<const ODFileHandle::DownloadLocation> ODFileHandle::ResolveDownload(Connection& connection,
                                                                                     uint64_t epoch, IOResult* out) {
    auto location = std::make_shared<ODGetDriveItemLocationRequest>(itemPath_);
    connection.Request(location);
    if (location->response.IsError()) {
        Lock lock(this);
        SetErrorFromResponse(location->response, out);
        return nullptr;
    }
    auto record = std::make_shared<DownloadLocation>();
    record->url = location->response.downloadUrl;
    record->itemPath = itemPath_;
    // The epoch is the expiry count from before the request was sent, not from when the reply
    // came, so it tells how old the address may be.
    record->epoch = epoch;
    return record;
}

uint32_t ODFileHandle::ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    // Takes connection and address under the lock, sends without it, and locks again to deliver.
    // The result is the number of bytes copied; 0 can mean a failure, a count of 0 or an offset at
    // or past the end, so the caller has to look at the error.
    Lock lock(this);
    const std::shared_ptr<Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    if (out != nullptr) *out = IOResult();
    // A length of 0 would ask for the whole item.
    if (count == 0) return 0;
    std::shared_ptr<const DownloadLocation> location = download_;
    lock.Unlock();

    std::shared_ptr<ODDownloadRequest> get;
    for (int round = 0; round < 2; ++round) {
        if (!location) {
            uint64_t epoch = 0;
            {
                // The count is read before the resolution starts and the lock is released at once,
                // so the request does not hold up other reads.
                Lock stamp(this);
                epoch = downloadExpiries_;
            }
            location = ResolveDownload(*connection, epoch, out);
            if (!location) return 0;
            Lock swap(this);
            // Another read may have resolved one meanwhile: the one begun
            // later wins, readers holding the other keep it alive.
            if (!download_ || download_->epoch <= location->epoch) download_ = location;
        }
        get = std::make_shared<ODDownloadRequest>(location->url, offset, count);
        connection->Request(get);
        // The address expired: resolved once more, the second reply is final.
        // Another read's address serves only if its resolution began after
        // this expiry was seen; one begun earlier may be just as expired.
        if (round == 0 && get->response.error.http_status == 401) {
            Lock swap(this);
            // With an address stamped 0 and no expiry so far, the count becomes 1, 0 < 1 drops the
            // address, and the second round resolves one stamped 1.
            const uint64_t seen = ++downloadExpiries_;
            if (download_ && download_->epoch < seen) download_.reset();
            location = download_;
            continue;
        }
        break;
    }
    Lock again(this);
    const ODDownloadResponse& reply = get->response;
    if (SetErrorFromResponse(reply, out)) return 0;
    const ByteVector& data = reply.bytes;
    if (out != nullptr) out->count = static_cast<uint32_t>(std::min<uint64_t>(data.size(), UINT32_MAX));
    const int status = reply.error.http_status;
    if (status == 200) {
        // The whole item: the range is cut out here.
        if (offset >= data.size()) return 0;
        // With 10 bytes stored, offset 8 and count 4, this is min(4, 2) = 2.
        const uint64_t n = std::min<uint64_t>(count, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, n);
        return static_cast<uint32_t>(n);
    }
    if (status == 206) {
        const uint32_t n = TakeRangeReply(data, buffer, count, out, "OneDrive");
        // A reply longer than the range asked for, of which nothing was taken, is reported, but
        // the read still returns normally.
        if (n == 0 && data.size() > count) ReportAssertFailure(kODHandleSource, __LINE__, kAssertCode);
        return n;
    }
    // A status that passed as no error but is neither 200 nor 206 has no known layout, so nothing
    // is copied and the read fails with EIO.
    ReportAssertFailure(kODHandleSource, __LINE__, kAssertCode);
    SetError(ErrorInfo(EIO, "OneDrive answered a read with status " + std::to_string(status)), out);
    return 0;
}

// ---- Writes

bool ODFileHandle::PutWhole(Connection& connection, ByteVector&& data, ErrorInfo* out) {
    // Both callers hold the handle's lock across this, so other calls that need the lock wait
    // until the whole content is sent.
    auto put = std::make_shared<ODPutDriveItemRequest>(itemPath_, std::move(data));
    return Send(connection, put, out);
}

uint32_t ODFileHandle::WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) {
    Lock lock(this);
    if (!IsWriteMode()) {
        ReportAssertFailure(kODHandleSource, __LINE__, kAssertCode);
        SyncHandle::SetError(EACCES, out);
        return 0;
    }
    if (out != nullptr) *out = IOResult();
    const std::shared_ptr<Connection> connection = connection_;
    // The completed flag matters when BeginUpload found the file already stored: the address is
    // empty then too, and without this test the first part would replace the whole item.
    if (offset == 0 && session_.url.empty() && !session_.completed) {
        // The whole file in one request.
        if (!connection) {
            SyncHandle::SetError(EBADF, out);
            return 0;
        }
        emptyAtClose_ = false;
        if (!PutWhole(*connection, ByteVector(buffer, count), out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }
    if (desiredSize_ == 0) {
        Refuse(__LINE__, "a range without a desired size", out);
        return 0;
    }
    if (offset + count > desiredSize_) {
        Refuse(__LINE__, "a range past the desired size", out);
        return 0;
    }
    // Only the last range may differ from the part size. For 12,000,000 bytes in parts of
    // 5,242,880, the third starts at 10,485,760 and its 1,514,240 bytes end exactly at the desired
    // size.
    const bool last = offset + count == desiredSize_;
    if (partSize_ == 0) {
        if (count >= kRangeUnit && count % kRangeUnit != 0) {
            Refuse(__LINE__, "a range that is no multiple of 327680 bytes", out);
            return 0;
        }
        // BeginUpload was given no part size, so the first range sets it for the ones that follow.
        partSize_ = count;
    } else if (count != partSize_ && !last) {
        Refuse(__LINE__, "a range of another length than the part size", out);
        return 0;
    }
    if (session_.url.empty() && session_.completed) {
        // The service already holds the whole file (a completed session
        // found gone, the item at the desired size).
        if (out != nullptr) out->count = count;
        return count;
    }
    if (session_.url.empty()) {
        Refuse(__LINE__, "a range without an upload session", out);
        return 0;
    }
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return 0;
    }
    // The address is copied because the lock is released for the transfer. Comparing it afterwards
    // shows whether the session is still the one this range belongs to.
    const std::string url = session_.url;
    // Needed because Flush sets the desired size back to 0 and drops the address: with the mark
    // still set, Close would then empty the file just uploaded.
    emptyAtClose_ = false;
    lock.Unlock();
    auto put = std::make_shared<ODUploadRangeRequest>(url, offset, ByteVector(buffer, count),
                                                      static_cast<int64_t>(desiredSize_));
    connection->Request(put);
    Lock again(this);
    if (SetErrorFromResponse(put->response, out)) return 0;
    if (session_.url != url) {
        // Cancelled or replaced while the range was on its way.
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "the upload ended while its range was sent"), out);
        return 0;
    }
    if (put->response.completed) {
        // Stored at once, not at Flush: after a restart the flag tells BeginUpload that a vanished
        // address may mean a finished upload. It also keeps the stored text equal to the one used
        // for removal.
        session_.completed = true;
        CloudStorage::Instance().SetUpload(path_, session_.Stored());
    }
    if (out != nullptr) out->count = count;
    // The maximum keeps the mark from moving back when a range below it is sent again.
    uploaded_ = std::max(uploaded_, offset + count);
    return count;
}

// ---- Upload sessions

void ODFileHandle::RemoveStoredSession(const ODUploadSession& session) {
    // The entry is named by the session's text, not by the path, so pass the session exactly as it
    // was stored, before changing or clearing it.
    CloudStorage::Instance().RemoveUpload(session.Stored());
}

bool ODFileHandle::CreateSession(Connection& connection, ErrorInfo* out) {
    auto create = std::make_shared<ODCreateUploadSessionRequest>(itemPath_);
    if (!Send(connection, create, out)) return false;
    // An empty address means "no session" throughout this class, so it must not be taken over as a
    // success.
    if (create->response.uploadUrl.empty()) {
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "OneDrive created an upload session without an address"), out);
        return false;
    }
    session_.url = create->response.uploadUrl;
    session_.completed = false;
    uploaded_ = 0;
    position_ = 0;
    // Stored before any range is sent, so an upload interrupted right away can be continued too.
    CloudStorage::Instance().SetUpload(path_, session_.Stored());
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: initiated upload to %s, desired_size = %Lu, part_size = %z",
                   static_cast<void*>(this), path_.c_str(), ODPreAuthRequest::LogFormOf(session_.url).c_str(),
                   static_cast<unsigned long long>(desiredSize_), static_cast<size_t>(partSize_));
    return true;
}

bool ODFileHandle::BeginUpload(uint64_t finalSize, const UploadPartParams* parts, bool continueUpload,
                               ErrorInfo* out) {
    Lock lock(this);
    // A part size of 0 stands for "not given"; a desired size or part size of 0 in the handle
    // likewise means "not set yet" and conflicts with nothing.
    const uint64_t partSize = parts != nullptr ? parts->partSize : 0;
    if (desiredSize_ != 0 && desiredSize_ != finalSize) return Refuse(__LINE__, "another desired size", out);
    if (partSize_ != 0 && partSize != 0 && partSize_ != partSize) return Refuse(__LINE__, "another part size", out);
    // A part at least as large as the file is exempt, as its only range is also the last. A part
    // of 1,000,000 is refused for a file of 3,000,000 but accepted for one of 900,000.
    if (partSize != 0 && partSize % kRangeUnit != 0 && partSize < finalSize)
        return Refuse(__LINE__, "a part size that is no multiple of 327680 bytes", out);
    const std::shared_ptr<Connection> connection = connection_;
    if (!connection) {
        SyncHandle::SetError(EBADF, out);
        return false;
    }
    desiredSize_ = finalSize;
    if (partSize != 0) partSize_ = partSize;

    CloudStorage& registry = CloudStorage::Instance();
    // The registry decides, not the session in memory: whatever the handle held is replaced by
    // what is stored for its path.
    session_ = ODUploadSession::FromStored(registry.GetUpload(path_));
    if (continueUpload && session_.url.empty()) {
        LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
                       static_cast<void*>(this), path_.c_str());
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    if (!session_.url.empty()) {
        auto status = std::make_shared<ODGetUploadSessionStatusRequest>(session_.url);
        connection->Request(status);
        const ErrorInfo& error = status->response.error;
        // A 401 here counts as a dead address, just like a missing session.
        const bool gone = error.IsNoSuchFile() || error.http_status == 401;
        if (gone && !continueUpload) {
            LogPrintMasked(LOG_FILES,
                           "OD_HANDLE[%p][%s]: expected existing multipart upload was not found on onedrive, "
                           "remove it from storage",
                           static_cast<void*>(this), path_.c_str());
            // The order matters: the removal needs the session's text, which the next line clears.
            RemoveStoredSession(session_);
            session_ = ODUploadSession();
        } else if (gone && session_.completed) {
            // Finished before the restart: the item tells whether it holds
            // the whole file. A dead address is never kept.
            LogPrintMasked(LOG_FILES,
                           "OD_HANDLE[%p][%s]: existing multipart upload has been completed and doesnt exist on "
                           "server anymore",
                           static_cast<void*>(this), path_.c_str());
            // The copy is kept for the registry removal while the handle's session is cleared
            // first, so no exit from here leaves the dead address in the handle.
            const ODUploadSession stored = session_;
            session_ = ODUploadSession();
            auto head = std::make_shared<ODGetDriveItemMetadataRequest>(itemPath_);
            connection->Request(head);
            if (!head->response.IsError() && static_cast<uint64_t>(head->response.info.size) == desiredSize_) {
                RemoveStoredSession(stored);
                // Completed without an address is the state in which WriteAt acknowledges ranges
                // without sending them.
                session_.completed = true;
                uploaded_ = desiredSize_;
                position_ = desiredSize_;
                return true;
            }
            // A lookup that failed for another reason proves nothing about the item, so the
            // registry entry stays and a later call can ask again.
            if (head->response.IsError() && !head->response.error.IsNoSuchFile()) {
                SetErrorFromResponse(head->response, out);
                return false;
            }
            RemoveStoredSession(stored);
            // The item is missing or has another size, so the upload starts over at 0 although it
            // was to be continued; GetUploaded shows this.
            return CreateSession(*connection, out);
        } else if (SetErrorFromResponse(status->response, out)) {
            // A dead address of an unfinished upload that was to be continued ends here too, with
            // its registry entry kept.
            return false;
        } else {
            const auto& ranges = status->response.expectedRanges;
            // Ranges go up in order, so one open range is expected. More than one is reported and
            // the first is used; none is an error, as there is no place to continue from.
            if (ranges.size() != 1) ReportAssertFailure(kODHandleSource, __LINE__, kAssertCode);
            if (ranges.empty()) {
                SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "OneDrive named no range the upload expects"), out);
                return false;
            }
            // The start of the range is the number of bytes already held: 10,485,760 means that
            // two parts of 5 MiB have arrived.
            uploaded_ = ranges.front().first;
        }
    }
    if (!session_.url.empty()) {
        if (continueUpload) {
            position_ = uploaded_;
            return true;
        }
        // Released so that AbortUpload can send its request without the lock held. If the
        // cancelling fails, the old session stays and no new one is created.
        lock.Unlock();
        if (!AbortUpload(nullptr, out)) return false;
        Lock again(this);
        return CreateSession(*connection, out);
    }
    return CreateSession(*connection, out);
}

bool ODFileHandle::AbortUpload(void*, ErrorInfo* out) {
    Lock lock(this);
    std::shared_ptr<Connection> connection = connection_;
    ODUploadSession session = session_;
    lock.Unlock();
    if (!connection) connection = MakeConnection();
    // A closed handle, or one that never began the upload, can still cancel it through the address
    // in the registry.
    if (session.url.empty()) session = ODUploadSession::FromStored(CloudStorage::Instance().GetUpload(path_));
    if (session.url.empty()) {
        Lock again(this);
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    auto cancel = std::make_shared<ODCancelUploadSessionRequest>(session.url);
    connection->Request(cancel);
    Lock again(this);
    // On failure both the session in memory and the registry entry stay, so the cancelling can be
    // tried again.
    if (SetErrorFromResponse(cancel->response, out)) return false;
    RemoveStoredSession(session);
    session_ = ODUploadSession();
    uploaded_ = 0;
    return true;
}

bool ODFileHandle::Flush(ErrorInfo*) {
    Lock lock(this);
    // Sends nothing, because the reply to the last range already marked the upload complete. An
    // unfinished session is no error here and stays as it is.
    if (session_.url.empty() || !session_.completed) return true;
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: completing upload %s", static_cast<void*>(this), path_.c_str(),
                   ODPreAuthRequest::LogFormOf(session_.url).c_str());
    // Both sizes go back to "not set", otherwise BeginUpload would refuse a next file of another
    // size on this handle.
    desiredSize_ = 0;
    partSize_ = 0;
    RemoveStoredSession(session_);
    session_ = ODUploadSession();
    return true;
}

// ---- Item operations

bool ODFileHandle::Delete(bool, ErrorInfo* out) {
    Lock lock(this);
    const std::shared_ptr<Connection> connection = connection_ ? connection_ : MakeConnection();
    // The session goes first, and if it cannot be cancelled the item is not deleted. AbortUpload
    // takes the lock a second time here, so its request runs with Delete's lock still held.
    if (!session_.url.empty() && !AbortUpload(nullptr, out)) return false;
    return Send(*connection, std::make_shared<ODDeleteDriveItemRequest>(itemPath_), out);
}

bool ODFileHandle::Create(const CreateArg&, ErrorInfo* out) {
    Lock lock(this);
    // Only a closed handle may create; the connection made below serves this one request and is
    // not kept.
    if (connection_) return Refuse(__LINE__, "create on an open handle", out);
    const auto [parent, name] = SplitItemPath(itemPath_);
    return Send(*MakeConnection(), std::make_shared<ODCreateDriveItemRequest>(parent, name, FT_FILE, -1, -1), out);
}

bool ODFileHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    Lock lock(this);
    const std::shared_ptr<Connection> connection = connection_ ? connection_ : MakeConnection();
    auto set = std::make_shared<ODSetDriveItemMetadataRequest>(itemPath_, static_cast<int64_t>(mtime), creationTime);
    return Send(*connection, set, out);
}

bool ODFileHandle::CopyFrom(const std::string& sourcePath, FileType) {
    const CloudPathT<std::string> source(sourcePath, false);
    // The source is looked up before anything is started, so a missing source fails with its own
    // error and no copy request is sent.
    const SyncFileInfo lookup(std::make_shared<ODFileInfoImpl>(sourcePath, transport_));
    const ErrorInfo& found = lookup.GetError();
    if (found.HasError()) {
        Lock lock(this);
        lastError = found;
        return false;
    }
    const std::shared_ptr<Connection> connection = ConnectionForCall();
    const auto [parent, name] = SplitItemPath(itemPath_);
    auto copy = std::make_shared<ODCopyDriveItemRequest>(std::string(source.GetPath()), parent, name);
    connection->Request(copy);
    {
        Lock lock(this);
        // The service only starts the copy here; success means that it can be followed through the
        // monitor address.
        if (SetErrorFromResponse(copy->response)) return false;
    }
    const std::string monitor = copy->response.monitorUrl;
    if (monitor.empty()) {
        Lock lock(this);
        SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "OneDrive started a copy without a monitor address"), nullptr);
        return false;
    }
    // Polled without the handle's mutex: the copy may run for long.
    CloudClock& clock = Clock();
    LogisticBackoff backoff(kCopyPollMinUs, kCopyPollRangeUs, kCopyPollStep);
    std::chrono::microseconds elapsed{0};
    for (;;) {
        // Checked only between rounds, so the total can pass the limit by one wait and one
        // request. Giving up sends no cancellation, so the copy may still finish later.
        if (elapsed >= kCopyTimeout) {
            LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: copy from %s not done after %d s, given up",
                           static_cast<void*>(this), path_.c_str(), sourcePath.c_str(),
                           static_cast<int>(kCopyTimeout.count()));
            Lock lock(this);
            SetError(ErrorInfo(ETIMEDOUT, "OneDrive did not finish the copy in time"), nullptr);
            return false;
        }
        const std::chrono::microseconds wait(backoff.NextDelayUs());
        clock.PauseMicros(wait);
        const auto started = std::chrono::steady_clock::now();
        auto poll = std::make_shared<ODGetCopyingStatusRequest>(monitor);
        connection->Request(poll);
        // The planned wait is added, not measured, because the clock may be the transport's own
        // and need not follow real time; only the request is timed. A wait of 2 s and a reply
        // after 0.3 s add 2.3 s.
        elapsed += wait + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                started);
        Lock lock(this);
        // One failed poll ends the call, even if the copy itself is still running.
        if (SetErrorFromResponse(poll->response)) return false;
        // A pending cancellation already counts as failure; a status not named here means another
        // round.
        switch (poll->status) {
            case kODCopyCompleted: return true;
            case kODCopyFailed:
            case kODCopyCancelled:
            case kODCopyCancelPending:
                SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "OneDrive did not complete the copy"), nullptr);
                return false;
            default: break;
        }
    }
}
