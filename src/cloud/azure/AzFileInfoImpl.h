#pragma once
// What is at a path of an Azure Blob container: a blob (a file, or a link
// whose metadata marks it as one and whose content is the target, at most
// 1024 bytes), a folder (its zero-length marker blob named by the path and
// "/", or only blobs whose names begin with the path and "/"), or the
// container's root. Filled by a lookup or, without a request, from an entry
// of a folder listing. Owner, group, permission bits and file id are fixed
// answers: ownership and mode travel in the metadata record.
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "fs/FSMeta.h"
#include "fs/util/FileInfo.h"

class AzFileInfoImpl final : public FileInfoImplBase {
public:
    // Lookup flag: the folder is looked for before the blob.
    static constexpr uint32_t kFolderFirst = 0x80;

    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    AzFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of the folder, without a request.
    AzFileInfoImpl(const std::string& folderPath, const AzDirectoryEnumImpl::Entry& entry);

    bool IsFile() const override;
    bool IsDirectory() const override;
    bool IsSymlink() const override;
    bool IsExecutable() const override { return false; }
    uint64_t GetSize() const override { return size_; }
    FileID GetFileID() const override { return FileID(); }
    uint64_t GetModificationTime() const override { return static_cast<uint64_t>(mtime_); }
    uint64_t GetCreationTime() const override { return static_cast<uint64_t>(-1); }
    uint64_t GetAccessTime() const override { return static_cast<uint64_t>(mtime_); }
    uint64_t GetDeviceID() const override { return static_cast<uint64_t>(-1); }
    uint32_t GetUID() const override { return 0; }
    uint32_t GetGID() const override { return 0; }
    std::string GetOwnerName() const override { return std::string(); }
    std::string GetGroupName() const override { return std::string(); }
    uint32_t GetPermissions() const override { return 0; }
    const std::string& GetAcl() const override;
    const FSMeta& GetFSMeta() const override { return meta_; }
    // Looks the path up again from scratch, the error of an earlier lookup
    // forgotten; whether something is there.
    bool Refresh(uint32_t flags) override;
    bool Exists() const override { return !IsNotFound(); }
    bool IsNotFound() const override { return error_.system_error == 2; }
    // Blobs have no streams.
    bool GetStreams() override {
        streams_.clear();
        return true;
    }
    bool IsAclAvailable(const ShareContext*) const override { return false; }

    const std::string& GetETag() const { return etag_; }
    // 0 not looked up; 1 the folder's marker blob exists, or the path is the
    // container's root; 2 otherwise.
    int GetMarkerState() const { return markerState_; }

private:
    enum class Outcome { kFound, kFailed, kMissing };

    void Reset();
    bool HasNoError() const { return !error_.HasError(); }
    void SetError(const ErrorInfo& error);
    Outcome LookUpBlob(AzConnection& connection, const std::string& name);
    Outcome LookUpFolder(AzConnection& connection, const std::string& name);
    // The content of a link blob of that size; false with the error set.
    bool ReadLinkTarget(AzConnection& connection, const std::string& name, uint64_t size);
    void SetLinkTooLong(bool log);

    std::optional<CloudTransport> transport_;
    int64_t mtime_ = -1;
    uint64_t size_ = 0;
    std::string etag_;
    FSMeta meta_;
    bool folder_ = false;
    int markerState_ = 0;
};
