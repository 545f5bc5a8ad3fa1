#pragma once
// What the open-file handles of the object stores share: the connection
// made by Open (or one for the call on a closed handle), the position of
// Read and Write, the desired size, the parts of a pending upload and their
// layout, ranged reads, whole-object writes and the log lines of all that.
// A provider's handle gives its requests through Traits and the uploads,
// copies and metadata updates of its own.
//
// Traits: Connection, Part (a record with a size), UploadId (a text or
// bytes; empty when no upload is pending), Head (a lookup request of the
// object, its size through Traits::SizeOf(response)), RangeGet (object
// name, offset, count; its response's data), StoredId(upload id) (the id
// as the uploads map files it), TagOf(part) (its ETag or MD5 as a text
// without quotes; empty when none), and the texts kLogName (the
// log lines' prefix), kService (the errors' first word), kWriteWord (what a
// refused write is called), kSource and kLinkSource (assertions of the
// file and the link handle).
//
// Threads: the handle is shared; its recursive mutex guards every field.
// ReadAt, GetSize and part writes send their requests without holding it;
// the rest hold it. Requests block the calling thread.

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudHandle.h"
#include "cloud/CloudStorage.h"
#include "fs/FSMeta.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

template <class Traits>
class CloudFileHandle : public CloudPositionedHandle {
public:
    using Connection = typename Traits::Connection;
    using Part = typename Traits::Part;
    using UploadId = typename Traits::UploadId;
    using HandleTraits = Traits;

    // The most parts of one upload.
    static constexpr uint64_t kMaxParts = 10000;

    ~CloudFileHandle() override {
        CloudFileHandle::Close();
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: destroy", Traits::kLogName, static_cast<void*>(this), path_.c_str());
    }

    // Sets the desired size only; nothing is sent.
    bool Truncate(uint64_t size, ErrorInfo* = nullptr) override {
        Lock lock(this);
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: truncate to %Lu", Traits::kLogName, static_cast<void*>(this),
                       path_.c_str(), static_cast<unsigned long long>(size));
        desiredSize_ = size;
        return true;
    }
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override { return Truncate(size, out); }
    // During an upload, from its parts without a request; else a lookup.
    uint64_t GetSize(IOResult* out = nullptr) override {
        Lock lock(this);
        if (!uploadId_.empty()) {
            if (parts_.empty()) return 0;
            const auto& [number, part] = *parts_.rbegin();
            return (number - 1) * partSize_ + part.size;
        }
        const std::shared_ptr<Connection> connection = connection_;
        if (!connection) {
            SyncHandle::SetError(EBADF, out);
            return 0;
        }
        lock.Unlock();
        auto head = std::make_shared<typename Traits::Head>(cloudPath.GetPath());
        connection->Request(head);
        Lock again(this);
        if (SetErrorFromResponse(head->response, out)) return 0;
        return Traits::SizeOf(head->response);
    }
    // Makes the connection; sends nothing.
    bool Open(OpenMode mode, bool = false, int = 0, int = 0, bool = false) override {
        Lock lock(this);
        mode_ = static_cast<int32_t>(mode);
        connection_ = MakeConnection(cloudPath);
        return true;
    }
    // Forgets a pending upload: it stays for a later handle to resume.
    void Close() override {
        Lock lock(this);
        SyncHandle::Close();
        if (!uploadId_.empty())
            LogPrintMasked(LOG_FILES,
                           "%s[%p][%s]: closing incomplete upload, have_parts = %Lu, part_size = %z, "
                           "desired_size = %Lu",
                           Traits::kLogName, static_cast<void*>(this), path_.c_str(),
                           static_cast<unsigned long long>(parts_.size()), static_cast<size_t>(partSize_),
                           static_cast<unsigned long long>(desiredSize_));
        parts_.clear();
        keptRanges_.clear();
        partSize_ = 0;
        desiredSize_ = 0;
        version_ = CloudUploadVersion();
        uploadId_.clear();
        connection_.reset();
    }
    bool IsOpen() override {
        Lock lock(this);
        return connection_ != nullptr;
    }
    bool HasPendingUpload() override {
        Lock lock(this);
        return !uploadId_.empty();
    }
    bool RecordUploadVersion(const UploadPartParams& version) override {
        Lock lock(this);
        if (uploadId_.empty()) return false;
        version_.hash = version.fileHash;
        version_.stamp = version.versionStamp;
        RecordVersion();
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: upload %s holds %s", Traits::kLogName, static_cast<void*>(this),
                       path_.c_str(), Traits::StoredId(uploadId_).c_str(), DescribeVersion(version_).c_str());
        return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> GetKeptUploadRanges() override {
        Lock lock(this);
        return keptRanges_;
    }
    // One ranged read of count bytes; a count of 0 sends nothing; a reply
    // longer than count fails the read, nothing copied.
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override {
        Lock lock(this);
        const std::shared_ptr<Connection> connection = connection_;
        if (!connection) {
            SyncHandle::SetError(EBADF, out);
            return 0;
        }
        if (out != nullptr) out->count = 0;
        // A length of 0 would ask for the whole object.
        if (count == 0) return 0;
        lock.Unlock();
        auto get = std::make_shared<typename Traits::RangeGet>(cloudPath.GetPath(), offset, count);
        connection->Request(get);
        Lock again(this);
        if (SetErrorFromResponse(get->response, out)) return 0;
        return TakeRangeReply(get->response.data, buffer, count, out, Traits::kService);
    }
    // The whole object with the record's metadata; no lock, any pending
    // upload ignored.
    uint32_t WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out = nullptr) override {
        if (out != nullptr) out->count = 0;
        if (!PutWhole(ByteVector(buffer, count), meta, out)) return 0;
        if (out != nullptr) out->count = count;
        return count;
    }
    // An empty object; the handle must be closed.
    bool Create(const CreateArg& = CreateArg(), ErrorInfo* out = nullptr) override {
        Lock lock(this);
        if (connection_) AssertFailed(Traits::kSource, __LINE__, kAssertCode);
        return PutWhole(ByteVector(), FSMeta(), out);
    }
    bool CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out = nullptr) override {
        Lock lock(this);
        if (connection_) AssertFailed(Traits::kSource, __LINE__, kAssertCode);
        return PutWhole(ByteVector(), meta, out);
    }
    // Object times travel as metadata: callers never set them (fatal).
    bool SetTimes(uint64_t, int64_t, ErrorInfo* = nullptr) override {
        AssertFailed(Traits::kSource, __LINE__, kAssertCode);
    }
    FileType GetType() override { return FT_FILE; }

protected:
    // transport: null for the agent's (tests give theirs).
    CloudFileHandle(const std::string& path, std::optional<CloudTransport> transport)
        : CloudPositionedHandle(path), transport_(std::move(transport)) {
        EnsureMutex();
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: create", Traits::kLogName, static_cast<void*>(this), path_.c_str());
    }

    // With the handle's transport (the agent's read now unless a test gave
    // one): the network may have restarted since the handle was made.
    std::shared_ptr<Connection> MakeConnection(const CloudPathT<std::string>& path) const {
        return std::make_shared<Connection>(path, transport_ ? *transport_ : CloudTransport::Agent());
    }
    // The handle's connection, or one for the call (closed handle).
    std::shared_ptr<Connection> ConnectionForCall() {
        Lock lock(this);
        if (connection_) return connection_;
        return MakeConnection(cloudPath);
    }
    // Sends through the connection; true when the response holds no error,
    // else the error is the handle's and out's.
    template <class R>
    bool Send(Connection& connection, const std::shared_ptr<R>& request, ErrorInfo* out) {
        connection.Request(request);
        return !SetErrorFromResponse(request->response, out);
    }
    // The whole object in one request, with the record's metadata when it
    // holds one.
    virtual bool PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) = 0;

    // The start of WriteAt, with the lock held: a handle not opened for
    // writing is a caller's mistake (reported; EACCES), else out's count is
    // reset.
    bool MayWrite(IOResult* out) {
        if (!IsWriteMode()) {
            ReportAssertFailure(Traits::kSource, __LINE__, kAssertCode);
            SyncHandle::SetError(EACCES, out);
            return false;
        }
        if (out != nullptr) out->count = 0;
        return true;
    }
    // Refuses a write: EINVAL with the reason, in the handle and out.
    uint32_t RefuseWrite(const char* reason, uint64_t offset, uint32_t count, IOResult* out) {
        LogPrintMasked(LOG_FILES,
                       "%s[%p][%s]: %s refused (%s): offset = %Lu, length = %u, part_size = %Lu, "
                       "desired_size = %Lu",
                       Traits::kLogName, static_cast<void*>(this), path_.c_str(), Traits::kWriteWord, reason,
                       static_cast<unsigned long long>(offset), count, static_cast<unsigned long long>(partSize_),
                       static_cast<unsigned long long>(desiredSize_));
        SetError(ErrorInfo(EINVAL, std::string(Traits::kService) + " " + Traits::kWriteWord + " refused: " + reason), out);
        return 0;
    }
    // Part number of the pending upload sent, with the lock (held on entry)
    // let go meanwhile: make(uploadId) gives the request, partOf(response)
    // the part it filed. A part whose upload ended on the way fails.
    template <class Make, class PartOf>
    uint32_t SendPart(Lock& lock, uint64_t number, uint32_t count, IOResult* out, Make make, PartOf partOf) {
        const std::shared_ptr<Connection> connection = connection_;
        if (!connection) {
            SyncHandle::SetError(EBADF, out);
            return 0;
        }
        const UploadId uploadId = uploadId_;
        lock.Unlock();
        auto request = make(uploadId);
        connection->Request(request);
        Lock again(this);
        if (SetErrorFromResponse(request->response, out)) return 0;
        if (uploadId_ != uploadId) {
            // Ended (aborted, completed) while the part was on its way.
            SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "the upload ended while its part was sent"), out);
            return 0;
        }
        const Part& part = parts_[number] = partOf(request->response);
        // What a restart checks the storage's listing of the part against.
        CloudStorage::Instance().AddUploadPart(Traits::StoredId(uploadId),
                                               CloudUploadPart{number, (number - 1) * partSize_, count,
                                                               Traits::TagOf(part)});
        if (out != nullptr) out->count = count;
        return count;
    }

    // Of the parts listed for the stored upload, those the records of this
    // agent's writes vouch for: at the recorded place with the recorded and
    // the layout's exact size, and with the recorded tag where the listing
    // shows one. The others leave parts_ to be written again; the kept ones'
    // ranges are GetKeptUploadRanges'. None is kept unless the upload's
    // record shows it holds the caller's version: a part record says where
    // a part lies, not which version's bytes it holds, and an upload kept
    // for an older version (its end cut short by a kill) lies under the
    // same path. False when none is kept.
    bool KeepRecordedParts() {
        keptRanges_.clear();
        const std::optional<CloudUploadVersion> recorded = RecordedVersion();
        if (!recorded || !recorded->IsShownSame(version_)) {
            LogPrintMasked(LOG_FILES,
                           "%s[%p][%s]: upload %s is not shown to hold this version (%s), recorded %s, none of its "
                           "%z listed parts kept",
                           Traits::kLogName, static_cast<void*>(this), path_.c_str(),
                           Traits::StoredId(uploadId_).c_str(), DescribeVersion(version_).c_str(),
                           recorded ? DescribeVersion(*recorded).c_str() : "no version", parts_.size());
            parts_.clear();
            return false;
        }
        const std::map<uint64_t, CloudUploadPart> records =
            CloudStorage::Instance().GetUploadParts(Traits::StoredId(uploadId_));
        const size_t listed = parts_.size();
        for (auto it = parts_.begin(); it != parts_.end();) {
            const auto& [number, part] = *it;
            const auto record = records.find(number);
            const uint64_t offset = (number - 1) * partSize_;
            const std::string tag = Traits::TagOf(part);
            if (record == records.end() || record->second.offset != offset || record->second.length != part.size ||
                part.size != GetPartSize(number, partSize_, desiredSize_) ||
                (!tag.empty() && !record->second.tag.empty() && tag != record->second.tag)) {
                it = parts_.erase(it);
                continue;
            }
            keptRanges_.emplace_back(offset, part.size);
            ++it;
        }
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: kept %z of %z listed parts (%z recorded)", Traits::kLogName,
                       static_cast<void*>(this), path_.c_str(), parts_.size(), listed, records.size());
        return !parts_.empty();
    }

    // The version the stored upload's record names; none for one recorded
    // without (by an older agent).
    std::optional<CloudUploadVersion> RecordedVersion() const {
        return CloudStorage::Instance().GetUploadVersion(Traits::StoredId(uploadId_));
    }
    static std::string DescribeVersion(const CloudUploadVersion& version) {
        return "size " + std::to_string(version.size) + ", hash " +
               (version.hash.empty() ? "unknown" : version.hash) + ", stamp " +
               (version.stamp.empty() ? "none" : version.stamp);
    }
    // The stored upload to continue holds another version than the caller's
    // by its record: logged. A record without a version (an older agent's)
    // shows nothing; the pieces the caller has vouch for it, as they did.
    bool ContinuesAnotherVersion() {
        const std::optional<CloudUploadVersion> recorded = RecordedVersion();
        if (!recorded || !recorded->IsShownOther(version_)) return false;
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: upload %s holds another version (%s), not this one (%s)",
                       Traits::kLogName, static_cast<void*>(this), path_.c_str(),
                       Traits::StoredId(uploadId_).c_str(), DescribeVersion(*recorded).c_str(),
                       DescribeVersion(version_).c_str());
        return true;
    }
    // The stored upload is taken up: one without parts holds the caller's
    // version from now on, as does one recorded without a version. True.
    bool TakenUp() {
        if (parts_.empty() || !RecordedVersion()) RecordVersion();
        return true;
    }
    // The handle's upload is filed in the uploads map with the caller's
    // version.
    void FileUpload() {
        CloudStorage& registry = CloudStorage::Instance();
        registry.SetUpload(path_, Traits::StoredId(uploadId_));
        RecordVersion();
    }

    // The upload's layout checked against what the handle already holds
    // (partSizeFault: the provider's own refusal of the part size, or
    // null), refused with EINVAL and a log line, never a crash; else logged
    // and taken, with the version the caller names (its size, and params'
    // hash and stamp).
    bool TakeLayout(uint64_t desiredSize, uint64_t partSize, const char* partSizeFault, bool continueUpload,
                    const UploadPartParams* params, ErrorInfo* out) {
        const char* refused = nullptr;
        if (desiredSize_ != 0 && desiredSize_ != desiredSize) refused = "another desired size";
        else if (partSize_ != 0 && partSize_ != partSize) refused = "another part size";
        else if (partSizeFault != nullptr) refused = partSizeFault;
        else if ((desiredSize + partSize - 1) / partSize > kMaxParts) refused = "too many parts";
        else if (!uploadId_.empty()) refused = "an upload is pending";
        if (refused != nullptr) {
            LogPrintMasked(LOG_FILES, "%s[%p][%s]: upload refused (%s): desired_size = %Lu, part_size = %Lu",
                           Traits::kLogName, static_cast<void*>(this), path_.c_str(), refused,
                           static_cast<unsigned long long>(desiredSize), static_cast<unsigned long long>(partSize));
            SetError(ErrorInfo(EINVAL, std::string(Traits::kService) + " upload refused: " + refused), out);
            return false;
        }
        LogPrintMasked(LOG_FILES,
                       "%s[%p][%s]: init multipart upload: desired_size = %Lu, part_size = %z, continue_upload = %d",
                       Traits::kLogName, static_cast<void*>(this), path_.c_str(),
                       static_cast<unsigned long long>(desiredSize), static_cast<size_t>(partSize),
                       continueUpload ? 1 : 0);
        desiredSize_ = desiredSize;
        partSize_ = partSize;
        version_ = CloudUploadVersion{desiredSize, params != nullptr ? params->fileHash : std::string(),
                                      params != nullptr ? params->versionStamp : std::string()};
        return true;
    }
    // An upload to continue that the uploads map does not name: ENOENT.
    bool NoStoredUpload(ErrorInfo* out) {
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: expected existing multipart upload was not found in storage",
                       Traits::kLogName, static_cast<void*>(this), path_.c_str());
        SyncHandle::SetError(ENOENT, out);
        return false;
    }
    // ceil(desired / part size): the parts a complete upload has.
    uint64_t ExpectedParts() const { return partSize_ == 0 ? 0 : (desiredSize_ + partSize_ - 1) / partSize_; }
    // The parts while they are parts 1, 2, ... each of its exact size: a
    // gap, a part past the end or a part of another size ends the run.
    std::vector<Part> LeadingParts() const {
        std::vector<Part> list;
        list.reserve(parts_.size());
        uint64_t k = 0;
        for (const auto& [number, part] : parts_) {
            ++k;
            if (number != k || part.size != GetPartSize(k, partSize_, desiredSize_)) break;
            list.push_back(part);
        }
        return list;
    }

    std::optional<CloudTransport> transport_;
    std::shared_ptr<Connection> connection_;
    std::map<uint64_t, Part> parts_;
    // Set by KeepRecordedParts.
    std::vector<std::pair<uint64_t, uint64_t>> keptRanges_;
    uint64_t partSize_ = 0;
    uint64_t desiredSize_ = 0;
    // The version BeginUpload was called for.
    CloudUploadVersion version_;
    UploadId uploadId_;

private:
    void RecordVersion() { CloudStorage::Instance().SetUploadVersion(Traits::StoredId(uploadId_), version_); }
};
