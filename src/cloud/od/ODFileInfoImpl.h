#pragma once
// What is at a path of a OneDrive or SharePoint drive: a file or a folder
// with its size, modification and creation times (seconds, -1 when Graph
// gives none) and entity tag, from one metadata request or, without a
// request, from an entry of a folder listing. OneDrive items have no file
// ids, owners, permission bits or streams: those are fixed answers.
//
// A lookup starts afresh: the error and the values of an earlier one are
// dropped, so an item that has appeared or gone since is seen as it is.
//
// Threads: filled on the calling thread (its request blocks), then
// read-only unless its owner refreshes it.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFileInfoBase.h"
#include "fs/util/FileInfo.h"

struct ODDriveItemInfo;

class ODFileInfoImpl final : public CloudFileInfoBase {
public:
    // Looks the path (a cloud path text) up at once; transport: null for
    // the agent's (tests give theirs).
    explicit ODFileInfoImpl(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of the folder, without a request: path and
    // name are the canonical cloud path text of the folder and the entry's
    // name.
    ODFileInfoImpl(const std::string& folderPath, const ODDriveItemInfo& entry);

    bool IsFile() const override { return HasNoError() && type_ == FT_FILE; }
    bool IsDirectory() const override { return HasNoError() && type_ == FT_DIRECTORY; }
    bool IsSymlink() const override { return false; }
    uint64_t GetSize() const override { return size_; }
    FileID GetFileID() const override { return FileID(); }
    uint64_t GetModificationTime() const override { return static_cast<uint64_t>(mtime_); }
    uint64_t GetCreationTime() const override { return static_cast<uint64_t>(ctime_); }
    uint64_t GetAccessTime() const override { return static_cast<uint64_t>(mtime_); }
    // One metadata request; whether the item is there. The flags are not
    // used: Graph matches names as the drive stores them.
    bool Refresh(uint32_t flags) override;

    const std::string& GetETag() const { return etag_; }
    const ErrorInfo& GetError() const { return error_; }

private:
    bool HasNoError() const { return !error_.HasError(); }
    void Take(const ODDriveItemInfo& item);

    std::optional<CloudTransport> transport_;
    int64_t mtime_ = -1;
    int64_t ctime_ = -1;
    uint64_t size_ = 0;
    std::string etag_;
    int32_t type_ = FT_NONE;
};
