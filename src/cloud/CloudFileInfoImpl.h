#pragma once
// What the file information of an object store shares: a file is an
// object, a link an object whose metadata marks it as one and whose content
// is the target, a folder a marker object (the path and "/"), a prefix
// other names share, or the storage's root. Owner, group, permission bits,
// file id and streams are fixed answers: ownership and mode travel in the
// metadata record. A lookup checks the name, then asks for the object and
// the folder in the order the flags say; the provider gives the two
// lookups.
//
// Traits: Connection, Head (a lookup request of an object by name; its
// response's size through Traits::SizeOf, its lastModified and metadata),
// Meta (the metadata record made of such metadata), DirectoryEnum (path,
// flags, transport) with kAnyBelow (its flags for one object below the
// folder at any depth), kLogName (the log lines' prefix).
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFileInfoBase.h"
#include "cloud/CloudHandle.h"
#include "cloud/CloudKeyNames.h"
#include "cloud/CloudResponse.h"
#include "errors/SyncErrors.h"
#include "fs/FSMeta.h"
#include "fs/util/FileInfo.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

// The content type of a folder's marker object in the object stores that
// keep one ("application/directory").
inline constexpr char kCloudDirectoryContentType[] = "application/directory";

template <class Traits>
class CloudFileInfoImpl : public CloudFileInfoBase {
public:
    using Connection = typename Traits::Connection;

    // Lookup flag: the folder is looked for before the object.
    static constexpr uint32_t kFolderFirst = 0x80;

    bool IsFile() const override { return HasNoError() && !folder_ && symlinkTarget_.empty(); }
    bool IsDirectory() const override { return HasNoError() && folder_; }
    bool IsSymlink() const override { return HasNoError() && !symlinkTarget_.empty(); }
    uint64_t GetSize() const override { return size_; }
    FileID GetFileID() const override { return FileID(); }
    uint64_t GetModificationTime() const override { return static_cast<uint64_t>(mtime_); }
    uint64_t GetCreationTime() const override { return static_cast<uint64_t>(-1); }
    uint64_t GetAccessTime() const override { return static_cast<uint64_t>(mtime_); }
    const FSMeta& GetFSMeta() const override { return meta_; }
    // Looks the path up again from scratch, the error of an earlier lookup
    // forgotten; whether something is there.
    bool Refresh(uint32_t flags) override {
        Reset();
        const CloudPathT<std::string> cloud(path_, false);
        const std::string name(cloud.GetPath());
        const CloudKeyFault fault =
            name.empty() ? CloudKeyFault::kNone : CloudCheckKey(name, std::string_view(), 0, true);
        if (fault != CloudKeyFault::kNone) {
            // Never asked for: no object the folder could hold is named so.
            LogPrintMasked(LOG_FILES, "%s[%s]: not looked up, %s", Traits::kLogName, CloudPrintableKey(path_).c_str(),
                           CloudKeyFaultText(fault));
            SetError(ErrorInfo(SE_FS_INVALID_FILENAME));
            return false;
        }
        const auto connection =
            std::make_shared<Connection>(cloud, transport_ ? *transport_ : CloudTransport::Agent());
        Outcome outcome;
        if (flags & kFolderFirst) {
            outcome = LookUpFolder(*connection, name);
            if (outcome == Outcome::kMissing) outcome = LookUpObject(*connection, name);
        } else {
            outcome = LookUpObject(*connection, name);
            if (outcome == Outcome::kMissing) outcome = LookUpFolder(*connection, name);
        }
        if (outcome == Outcome::kMissing) {
            SetError(CloudErrorFromStatus(404));
            return false;
        }
        return outcome == Outcome::kFound;
    }

    const std::string& GetETag() const { return etag_; }

protected:
    // kMissing: nothing of that name, the other lookup may still find it.
    enum class Outcome { kFound, kFailed, kMissing };

    CloudFileInfoImpl() = default;
    CloudFileInfoImpl(const std::string& path, std::optional<CloudTransport> transport)
        : CloudFileInfoBase(path), transport_(std::move(transport)) {}

    virtual Outcome LookUpObject(Connection& connection, const std::string& name) = 0;
    // The folder's marker, else a listing of one object below it; the
    // storage's root is the object lookup's.
    Outcome LookUpFolder(Connection& connection, const std::string& name) {
        if (name.empty()) return LookUpObject(connection, name);
        auto head = std::make_shared<typename Traits::Head>(name + "/");
        connection.Request(head);
        const auto& reply = head->response;
        if (!reply.IsError()) {
            name_ = path_;
            size_ = Traits::SizeOf(reply);
            mtime_ = reply.lastModified;
            meta_ = FSMeta(std::make_shared<typename Traits::Meta>(reply.metadata));
            folder_ = true;
            markerState_ = 1;
            return Outcome::kFound;
        }
        if (reply.error.http_status != 404) {
            SetError(reply.error);
            return Outcome::kFailed;
        }
        const SyncDirectoryEnum listing = SyncDirectoryEnum::Create(
            std::make_shared<typename Traits::DirectoryEnum>(path_, Traits::kAnyBelow, transport_));
        if (!listing) return Outcome::kMissing;
        if (listing.GetError().HasError()) {
            SetError(listing.GetError());
            return Outcome::kFailed;
        }
        name_ = path_;
        size_ = 0;
        mtime_ = -1;
        folder_ = true;
        markerState_ = 2;
        return Outcome::kFound;
    }

    void Reset() {
        symlinkTarget_.clear();
        name_.clear();
        etag_.clear();
        size_ = 0;
        mtime_ = -1;
        folder_ = false;
        markerState_ = 2;
        meta_ = FSMeta();
        // An object that has appeared since a failed lookup is found.
        error_ = ErrorInfo();
    }
    bool HasNoError() const { return !error_.HasError(); }
    void SetError(const ErrorInfo& error) {
        error_.message = error.message;
        error_.code = error.code;
        error_.system_error = error.system_error;
        error_.http_status = error.http_status;
    }
    // The record exists but carries the error: neither file nor link.
    void SetLinkTooLong(bool log) {
        SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kCloudLinkTooLongText));
        if (log) LogPrintMasked(LOG_FILES, "%s[%s]: %s", Traits::kLogName, path_.c_str(), kCloudLinkTooLongText);
    }

    // The link part of an entry of a listing: its metadata record and, for
    // a link, the target the listing read (none when it did not).
    template <class Pairs>
    void SetListedLink(const std::shared_ptr<const Pairs>& metadata, bool linkTooLong,
                       const std::optional<std::string>& linkTarget) {
        bool link = linkTooLong;
        if (metadata) {
            auto meta = std::make_shared<typename Traits::Meta>(*metadata);
            link = link || meta->IsSymlink();
            meta_ = FSMeta(std::move(meta));
        }
        if (!link || folder_) return;
        if (linkTarget) {
            // An empty target reads as a file, as it does when looked up.
            symlinkTarget_ = *linkTarget;
        } else if (linkTooLong || size_ > kCloudMaxLinkSize) {
            // Never the file it looks like.
            SetLinkTooLong(false);
        } else {
            // A link whose target the listing did not read: never a file.
            SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kCloudLinkNotReadText));
        }
    }
    // The content of a link object of that size, read by a Get request of
    // (name, offset, length); false with the error set.
    template <class Get>
    bool ReadLinkTarget(Connection& connection, const std::string& name, uint64_t size) {
        if (size > kCloudMaxLinkSize) {
            // Found, but with the error in place: neither file nor link.
            SetLinkTooLong(true);
            return true;
        }
        // An empty link reads as an empty target, a file: nothing to ask.
        if (size == 0) return true;
        auto get = std::make_shared<Get>(name, 0, size);
        connection.Request(get);
        const auto& reply = get->response;
        if (reply.IsError()) {
            LogPrintMasked(LOG_FILES, "%s[%s]: Unable to read link \"%s\" content: %O", Traits::kLogName,
                           path_.c_str(), name.c_str(), &reply.error);
            SetError(reply.error);
            return false;
        }
        // Rewritten since its lookup into something longer.
        if (reply.data.size() > kCloudMaxLinkSize) {
            SetLinkTooLong(true);
            return true;
        }
        symlinkTarget_.assign(reply.data.begin(), reply.data.end());
        return true;
    }

    std::optional<CloudTransport> transport_;
    int64_t mtime_ = -1;
    uint64_t size_ = 0;
    std::string etag_;
    FSMeta meta_;
    bool folder_ = false;
    // 1: an object stands for the folder (its marker, the storage's root);
    // 2: anything else; 0: not looked up (where the provider says so).
    int markerState_ = 2;
};
