#pragma once
// What is at a path of an Azure file share: a file or a folder with its
// size, last-write and creation times in whole seconds, the service's file
// id and, for a file, its entity tag. Filled by a lookup (the file's
// properties, then the folder's when there is no such file; the share's
// root by a listing) or, without a request, from an entry of a folder
// listing. Owner, group, permission bits and streams are fixed answers.
//
// The share matches names ignoring case. With LOOKUP_CHECK_STORED_NAME the
// parent is listed with the name as prefix first: only a listed name equal
// to it ignoring case stands for it, and a name stored in another case is
// not found (ENOENT) with the stored form in GetName. A longer name with
// the same beginning is never taken for it. LOOKUP_FETCH_STORED_NAME is
// refused (ENOSYS) without a request.
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFileInfoBase.h"
#include "cloud/af/AfConnection.h"
#include "cloud/af/AfDirectoryEnumImpl.h"
#include "fs/util/FileInfo.h"

class AfFileInfoImpl final : public CloudFileInfoBase {
public:
    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    AfFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of the folder, without a request.
    AfFileInfoImpl(const std::string& folderPath, const AfDirectoryEntry& entry);

    bool IsFile() const override { return HasNoError() && type_ == FT_FILE; }
    bool IsDirectory() const override { return HasNoError() && type_ == FT_DIRECTORY; }
    bool IsSymlink() const override { return false; }
    uint64_t GetSize() const override { return static_cast<uint64_t>(size_); }
    FileID GetFileID() const override { return fileId_; }
    uint64_t GetModificationTime() const override { return static_cast<uint64_t>(mtime_); }
    uint64_t GetCreationTime() const override { return static_cast<uint64_t>(ctime_); }
    uint64_t GetAccessTime() const override { return static_cast<uint64_t>(mtime_); }
    // Looks the path up again from scratch; whether something is there.
    bool Refresh(uint32_t flags) override;

    const std::string& GetETag() const { return etag_; }
    const ErrorInfo& GetError() const { return error_; }

private:
    void Reset();
    bool HasNoError() const { return !error_.HasError(); }
    void SetError(const ErrorInfo& error);
    // The properties of the path as that type; false with the error set.
    bool LookUp(AfConnection& connection, const std::string& path, int type);

    std::optional<CloudTransport> transport_;
    int type_ = FT_NONE;
    int64_t mtime_ = -1;
    int64_t ctime_ = -1;
    int64_t size_ = 0;
    FileID fileId_;
    std::string etag_;
};
