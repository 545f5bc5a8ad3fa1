#pragma once
// What is at a path of an S3 bucket. A bucket holds objects only: a file is
// an object; a folder is the bucket itself, a marker object (key + "/"), an
// object of type "application/directory", or only a prefix other keys
// share; a link is an object whose "mode" metadata has the link type bits
// and whose body is the target (at most 1024 bytes).
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/s3/S3Connection.h"

#include "fs/FSMeta.h"
#include "fs/util/FileInfo.h"

struct S3DirectoryEntry;

class S3FileInfoImpl final : public FileInfoImplBase {
public:
    // Lookup flag: the folder is looked for before the object.
    static constexpr uint32_t kFolderFirst = 0x80;

    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    S3FileInfoImpl(const std::string& path, uint32_t flags,
                   std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of root, without a request.
    S3FileInfoImpl(const std::string& rootPath, const S3DirectoryEntry& entry);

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
    // Looks the path up again from scratch; whether something is there.
    bool Refresh(uint32_t flags) override;
    bool Exists() const override { return !IsNotFound(); }
    bool IsNotFound() const override { return error_.system_error == 2; }
    // Objects have no streams.
    bool GetStreams() override {
        streams_.clear();
        return true;
    }
    bool IsAclAvailable(const ShareContext*) const override { return false; }

    const std::string& GetETag() const { return etag_; }
    // 1: an object stands for the folder (a marker, an object of type
    // "application/directory", the bucket); 2: anything else.
    int GetFolderObjectState() const { return folderObjectState_; }

private:
    enum class Outcome { kFound, kNotFound, kPass };

    void Reset();
    bool HasNoError() const { return !error_.HasError(); }
    void SetError(const ErrorInfo& error);
    Outcome LookUpObject(S3Connection& connection, const std::string& key);
    Outcome LookUpFolder(S3Connection& connection, const std::string& key);
    // The body of a link object of that size; false with the error set.
    bool ReadLinkTarget(S3Connection& connection, const std::string& key, uint64_t size);
    void SetLinkTooLong();

    std::optional<CloudTransport> transport_;
    int64_t mtime_ = -1;
    uint64_t size_ = 0;
    std::string etag_;
    FSMeta meta_;
    bool isDirectory_ = false;
    int folderObjectState_ = 2;
};
