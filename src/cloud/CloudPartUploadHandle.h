#pragma once
// The multipart upload of the stores whose interface has S3's shape (S3,
// Google Storage): an upload is initiated for an id, its parts are sent in
// any order and from several threads at once, listed when a later handle
// (after a restart too) resumes it from the id the registry's uploads map
// keeps, completed with the list of parts 1 .. ceil(desired / part size)
// of their exact sizes, or aborted. A write at offset 0 below the minimum
// part size (or without a desired size) is one request of the whole object.
//
// Traits, besides those of CloudFileHandle: Init (object name; its
// response's uploadId), UploadPart (object name, part number, upload id,
// bytes; its response's part), ListParts (object name, upload id; its
// response's parts), Complete (object name, upload id, parts), Abort
// (object name, upload id), DeleteObject (object name); kStoreName (the
// store in the log lines, "s3"), and kStartOverIncomplete: whether a Flush
// that finds the parts reaching the count but not the layout aborts the
// upload and initiates a fresh one for the caller to write again (the
// stale parts would otherwise hold the upload for ever); kFlushKeepsLayout:
// whether a completed upload leaves the part and desired sizes in place.
//
// Threads: as CloudFileHandle; part writes and AbortUpload send their
// requests without the lock, BeginUpload, Flush and Delete hold it.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFileHandle.h"
#include "cloud/CloudStorage.h"
#include "errors/SyncErrors.h"
#include "util/print/LogPrint.h"

template <class Traits>
class CloudPartUploadHandle : public CloudFileHandle<Traits> {
    using Base = CloudFileHandle<Traits>;

public:
    using typename Base::Connection;
    using typename Base::Part;

    // Parts are at least this large (all but the last).
    static constexpr uint64_t kMinPartSize = 5ull << 20;

    // parts: the part size (null: a file smaller than one part) and the
    // file hash and stamp of the version to upload. With continueUpload, only an
    // upload the uploads map names, whose parts on the server all have
    // their sizes and whose record names no other version, is taken;
    // without it such an upload is taken while it has no parts, or with the
    // parts its records vouch for (KeepRecordedParts: the same version
    // only), else aborted, and a new one initiated otherwise. A layout that
    // does not fit (another size than declared, a part size under the
    // minimum for a file larger than one part, too many parts, an upload
    // pending) is refused with EINVAL.
    bool BeginUpload(uint64_t desiredSize, const UploadPartParams* params, bool continueUpload,
                     ErrorInfo* out) override {
        Lock lock(this);
        const uint64_t partSize = params != nullptr ? params->partSize : 0;
        const char* partSizeFault =
            partSize == 0 || (partSize < kMinPartSize && desiredSize >= partSize) ? "part size" : nullptr;
        if (!this->TakeLayout(desiredSize, partSize, partSizeFault, continueUpload, params, out)) return false;
        const std::shared_ptr<Connection> connection = this->ConnectionForCall();
        CloudStorage& registry = CloudStorage::Instance();
        this->uploadId_ = registry.GetUpload(this->path_);

        if (this->uploadId_.empty()) {
            if (continueUpload) return this->NoStoredUpload(out);
            return Initiate(*connection, out);
        }
        auto list = std::make_shared<typename Traits::ListParts>(ObjectName(), this->uploadId_);
        connection->Request(list);
        if (list->response.IsError() && list->response.error.IsNoSuchFile() && !continueUpload) {
            LogPrintMasked(LOG_FILES,
                           "%s[%p][%s]: expected existing multipart upload was not found on %s, remove it from "
                           "storage",
                           Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), Traits::kStoreName);
            registry.RemoveUpload(this->uploadId_);
            this->uploadId_.clear();
            return Initiate(*connection, out);
        }
        // A store that does not list an upload's parts (s3rver answers 405)
        // can never take it up: kept, it would refuse every later upload of
        // the file. It is forgotten, here and in the uploads map, and left to
        // the bucket's own clean-up, as a refused abort is.
        if (list->response.IsError() && NotServed(list->response.error)) {
            LogPrintMasked(LOG_FILES, "%s[%p][%s]: %s does not list the parts of upload %s, leaving it to the storage",
                           Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), Traits::kStoreName,
                           this->uploadId_.c_str());
            registry.RemoveUpload(this->uploadId_);
            this->uploadId_.clear();
            if (continueUpload) {
                SyncHandle::SetError(ENOENT, out);
                return false;
            }
            return Initiate(*connection, out);
        }
        // The upload stays the handle's: a later Close or abort still finds it.
        if (this->SetErrorFromResponse(list->response, out)) return false;
        for (const Part& part : list->response.parts) this->parts_[static_cast<uint64_t>(part.number)] = part;

        if (!continueUpload && !this->parts_.empty()) {
            if (this->KeepRecordedParts()) return this->TakenUp();
        } else if (ListedPartsFit(continueUpload) && !(continueUpload && this->ContinuesAnotherVersion())) {
            return this->TakenUp();
        }
        if (continueUpload) {
            SyncHandle::SetError(ENOENT, out);
            return false;
        }
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: aborting inconsistent upload %s", Traits::kLogName,
                       static_cast<void*>(this), this->path_.c_str(), this->uploadId_.c_str());
        // An abort the store refuses would refuse every later upload of the
        // file, as in WriteAt.
        DropUpload();
        return Initiate(*connection, out);
    }

    // The handle's upload, or the one the uploads map names for the path.
    bool AbortUpload(void*, ErrorInfo* out) override {
        Lock lock(this);
        const std::shared_ptr<Connection> connection = this->ConnectionForCall();
        std::string uploadId = this->uploadId_;
        lock.Unlock();
        CloudStorage& registry = CloudStorage::Instance();
        if (uploadId.empty()) uploadId = registry.GetUpload(this->path_);
        if (uploadId.empty()) {
            Lock again(this);
            SyncHandle::SetError(ENOENT, out);
            return false;
        }
        auto abort = std::make_shared<typename Traits::Abort>(ObjectName(), uploadId);
        connection->Request(abort);
        Lock again(this);
        // The store knows the upload no more (ended before a kill the record
        // outlived): kept, the record would be tried again at every start.
        const bool gone = abort->response.error.http_status == 404;
        if (this->SetErrorFromResponse(abort->response, out) && !gone) {
            // The records say where a part lies, not which version it holds:
            // kept, they would have the next download of the path, maybe of
            // another version, take these parts for its own bytes.
            registry.RemoveUploadParts(uploadId);
            return false;
        }
        registry.RemoveUpload(uploadId);
        if (this->uploadId_ == uploadId) {
            this->uploadId_.clear();
            this->parts_.clear();
            this->keptRanges_.clear();
        }
        return !gone;
    }

    // A part of the pending upload (offset not 0, or the minimum part size
    // and more with a desired size set), else the whole object (a pending
    // upload dropped first, DropUpload). A part that breaks the upload's
    // layout (not at a part boundary, not of the part size unless it is the
    // last, at or past the desired size), or comes without a pending upload,
    // is refused (EINVAL) without a request.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override {
        Lock lock(this);
        if (!this->MayWrite(out)) return 0;
        const bool part = offset != 0 || (count >= kMinPartSize && this->desiredSize_ != 0);
        if (!part) {
            if (!this->uploadId_.empty()) DropUpload();
            if (!this->PutWhole(ByteVector(buffer, count), FSMeta(), out)) return 0;
            if (out != nullptr) out->count = count;
            return count;
        }

        // The layout every part keeps, so that Flush finds parts 1 .. n of
        // their exact sizes.
        if (this->uploadId_.empty()) return this->RefuseWrite("no pending upload", offset, count, out);
        if (offset >= this->desiredSize_) return this->RefuseWrite("at or past the desired size", offset, count, out);
        if (this->partSize_ == 0) {
            if (count < kMinPartSize) return this->RefuseWrite("first part below the minimum", offset, count, out);
            this->partSize_ = count;
        }
        if (offset % this->partSize_ != 0)
            return this->RefuseWrite("offset not at a part boundary", offset, count, out);
        const uint64_t number = offset / this->partSize_ + 1;
        if (number > Base::kMaxParts) return this->RefuseWrite("too many parts", offset, count, out);
        if (count != CloudHandle::GetPartSize(number, this->partSize_, this->desiredSize_))
            return this->RefuseWrite(offset + count > this->desiredSize_ ? "beyond the desired size"
                                                                         : "not of the part size",
                                     offset, count, out);
        return this->SendPart(
            lock, number, count, out,
            [&](const std::string& uploadId) {
                return std::make_shared<typename Traits::UploadPart>(ObjectName(), static_cast<int32_t>(number),
                                                                     uploadId, ByteVector(buffer, count));
            },
            [](const auto& response) { return response.part; });
    }

    // Completes the pending upload once parts 1 .. ceil(desired / part
    // size) are all there with their exact sizes; true and nothing sent
    // while parts are missing; an "incomplete upload" error when the parts
    // reach the count but leave a gap, run past the end or have the wrong
    // size (with kStartOverIncomplete, the upload then begins afresh). A
    // failed completion keeps the upload for a later Flush.
    bool Flush(ErrorInfo* out = nullptr) override {
        Lock lock(this);
        if (this->uploadId_.empty() || this->partSize_ * this->parts_.size() < this->desiredSize_) return true;
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: completing upload %s, have all parts", Traits::kLogName,
                       static_cast<void*>(this), this->path_.c_str(), this->uploadId_.c_str());
        const uint64_t expected = this->ExpectedParts();
        std::vector<Part> list = this->LeadingParts();
        const std::shared_ptr<Connection> connection = this->ConnectionForCall();
        if (expected == 0 || list.size() != this->parts_.size() || this->parts_.size() != expected) {
            LogPrintMasked(LOG_FILES,
                           "%s[%p][%s]: incomplete upload %s: have_parts = %z, expected %Lu of part_size = %Lu",
                           Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), this->uploadId_.c_str(),
                           this->parts_.size(), static_cast<unsigned long long>(expected),
                           static_cast<unsigned long long>(this->partSize_));
            if (Traits::kStartOverIncomplete && (!AbortUpload(nullptr, out) || !Initiate(*connection, out)))
                return false;
            this->SetError(ErrorInfo(SE_FS_CLOUD_ERROR, "incomplete upload"), out);
            return false;
        }
        auto complete =
            std::make_shared<typename Traits::Complete>(ObjectName(), this->uploadId_, std::move(list));
        if (!this->Send(*connection, complete, out)) return false;
        this->parts_.clear();
        if (!Traits::kFlushKeepsLayout) {
            this->partSize_ = 0;
            this->desiredSize_ = 0;
        }
        CloudStorage::Instance().RemoveUpload(this->uploadId_);
        this->uploadId_.clear();
        return true;
    }

    // Aborts a pending upload first; a missing object is a failure (ENOENT).
    bool Delete(bool = false, ErrorInfo* out = nullptr) override {
        Lock lock(this);
        const std::shared_ptr<Connection> connection = this->ConnectionForCall();
        if (!this->uploadId_.empty() && !AbortUpload(nullptr, out)) return false;
        return this->Send(*connection, std::make_shared<typename Traits::DeleteObject>(ObjectName()), out);
    }

    // The object name: the path inside the bucket.
    const std::string& ObjectName() const { return this->cloudPath.GetPath(); }

protected:
    using Base::Base;
    using Lock = SyncHandle::Lock;

    // A new upload of the object, filed in the uploads map.
    bool Initiate(Connection& connection, ErrorInfo* out) {
        auto init = std::make_shared<typename Traits::Init>(ObjectName());
        if (!this->Send(connection, init, out)) return false;
        this->uploadId_ = init->response.uploadId;
        this->parts_.clear();
        this->keptRanges_.clear();
        this->FileUpload();
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: initiated upload %s, desired_size = %Lu, part_size = %z",
                       Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), this->uploadId_.c_str(),
                       static_cast<unsigned long long>(this->desiredSize_), static_cast<size_t>(this->partSize_));
        return true;
    }

private:
    // The store refuses the request for good: it does not serve it.
    static bool NotServed(const ErrorInfo& error) { return error.http_status == 405; }

    // The pending upload that a write of the whole object replaces: aborted,
    // or, when the store refuses the abort (some answer 405), forgotten here
    // and in the uploads map and left to the bucket's own clean-up of
    // abandoned uploads. The write goes on either way: keeping the upload
    // would refuse every later write of the file. The caller holds the lock.
    void DropUpload() {
        const ErrorInfo before = this->lastError;
        ErrorInfo failure;
        if (AbortUpload(nullptr, &failure)) return;
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: unable to abort upload %s, leaving it to the storage, error = %O",
                       Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), this->uploadId_.c_str(),
                       &failure);
        CloudStorage::Instance().RemoveUpload(this->uploadId_);
        this->uploadId_.clear();
        this->parts_.clear();
        this->lastError = before;
    }

    // The listed parts of a stored upload as the call wants them: none when
    // a new upload may take it, some when one is continued, and each of its
    // exact size (a part past the end has none).
    bool ListedPartsFit(bool continueUpload) {
        if (this->parts_.empty() == continueUpload) {
            LogPrintMasked(LOG_FILES, "%s[%p][%s]: unexpected part count %z for continue_upload = %d",
                           Traits::kLogName, static_cast<void*>(this), this->path_.c_str(), this->parts_.size(),
                           continueUpload ? 1 : 0);
            return false;
        }
        for (const auto& [number, part] : this->parts_) {
            if (part.size == CloudHandle::GetPartSize(number, this->partSize_, this->desiredSize_)) continue;
            LogPrintMasked(LOG_FILES, "%s[%p][%s]: unexpected part size %Lu != %z (part %z)", Traits::kLogName,
                           static_cast<void*>(this), this->path_.c_str(), static_cast<unsigned long long>(part.size),
                           static_cast<size_t>(this->partSize_), static_cast<size_t>(number));
            return false;
        }
        return true;
    }
};
