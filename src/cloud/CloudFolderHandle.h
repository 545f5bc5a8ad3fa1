#pragma once
// What the folder handles of the object stores share. A store has no
// folders: the folder this agent creates is an empty marker object named by
// the folder's path and "/", which carries the folder's metadata; deleting
// removes the marker (and, recursively, every object below it), and a
// folder that only exists as a prefix deletes fine. Folders are never
// opened and keep no times of their own.
//
// Traits: Connection, Put (name, data, and the metadata MarkerMetadata
// gives of a record), Delete (name), DirectoryEnum (path, flags, transport)
// with kAllBelow (its flags for every object below the folder at any
// depth) and ObjectNameOf (the name of a listing's current entry: a
// folder's with "/"), kDeleteRootMarker (whether a delete of the storage's
// root sends one for its empty marker name), kLogName, kSource and
// kSetTimesLine (the assertion of SetTimes).
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudHandle.h"
#include "fs/FSMeta.h"
#include "util/print/LogPrint.h"

template <class Traits>
class CloudFolderHandle : public CloudContentlessHandle {
public:
    using Connection = typename Traits::Connection;

    // The marker object's name: the folder's path and "/" (empty for the
    // storage's root).
    std::string MarkerName() const {
        const std::string name(cloudPath.GetPath());
        return name.empty() ? name : name + "/";
    }

    FileType GetType() override { return FT_DIRECTORY; }
    // Never opened: nothing done, no error set.
    bool Open(OpenMode, bool, int, int, bool) override { return false; }
    void Close() override {}
    bool IsOpen() override { return false; }
    bool BeginUpload(uint64_t, const UploadPartParams*, bool, ErrorInfo*) override { return true; }

    // The empty marker object, with the metadata for CreateWithMeta.
    bool Create(const CreateArg& = CreateArg(), ErrorInfo* out = nullptr) override { return PutMarker(nullptr, out); }
    bool CreateWithMeta(const CreateArg&, const FSMeta& meta, ErrorInfo* out = nullptr) override {
        return PutMarker(&meta, out);
    }
    // Tolerates 404 on every object, so a repeated or concurrent delete
    // succeeds; the marker goes last.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override {
        LogPrintMasked(LOG_FILES, "%s[%p][%s]: delete folder request, recursive = %d", Traits::kLogName,
                       static_cast<void*>(this), path_.c_str(), recursive ? 1 : 0);
        const auto connection = MakeConnection();
        if (recursive) {
            // The listing itself, not its shared owner: a page that fails to
            // come must fail the delete, not end it as if nothing were left.
            const auto listing =
                std::make_shared<typename Traits::DirectoryEnum>(path_, Traits::kAllBelow, transport_);
            for (; listing->IsValid(); listing->Next(false)) {
                if (listing->GetError().HasError()) {
                    SetError(listing->GetError(), out);
                    return false;
                }
                if (!DeleteObject(*connection, Traits::ObjectNameOf(*listing), out)) return false;
            }
        }
        if (!Traits::kDeleteRootMarker && MarkerName().empty()) return true;
        return DeleteObject(*connection, MarkerName(), out);
    }
    // Folders keep no times of their own: a caller's mistake.
    bool SetTimes(uint64_t, int64_t, ErrorInfo* = nullptr) override {
        AssertFailed(Traits::kSource, Traits::kSetTimesLine, kAssertCode);
    }

protected:
    // transport: null for the agent's (tests give theirs).
    CloudFolderHandle(const std::string& path, std::optional<CloudTransport> transport)
        : CloudContentlessHandle(path), transport_(std::move(transport)) {}

    std::shared_ptr<Connection> MakeConnection() const {
        return std::make_shared<Connection>(cloudPath, transport_ ? *transport_ : CloudTransport::Agent());
    }

    std::optional<CloudTransport> transport_;

private:
    bool PutMarker(const FSMeta* meta, ErrorInfo* out) {
        const auto connection = MakeConnection();
        auto put = meta != nullptr && meta->HasImpl()
                       ? std::make_shared<typename Traits::Put>(MarkerName(), ByteVector(), Traits::MarkerMetadata(*meta))
                       : std::make_shared<typename Traits::Put>(MarkerName(), ByteVector());
        connection->Request(put);
        return !SetErrorFromResponse(put->response, out);
    }
    // A missing object counts as deleted.
    bool DeleteObject(Connection& connection, const std::string& name, ErrorInfo* out) {
        auto remove = std::make_shared<typename Traits::Delete>(name);
        connection.Request(remove);
        if (remove->response.IsError() && remove->response.error.http_status != 404) {
            SetErrorFromResponse(remove->response, out);
            return false;
        }
        return true;
    }
};
