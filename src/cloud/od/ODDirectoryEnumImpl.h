#pragma once
// The listing of a folder of a OneDrive or SharePoint drive: the folder's
// children through Microsoft Graph, 5000 a page along Graph's skip tokens,
// each file or folder an entry with its name, kind, size, times and entity
// tag, so that no further request is needed per entry. Children that are
// neither file nor folder are not presented, nor names the folder cannot
// hold as a path (empty, ".", "..", with "/" or NUL), which are logged.
//
// Threads: used by one thread at a time (its consumer's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudDirectoryEnum.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"

class ODDirectoryEnumImpl final : public CloudDirectoryEnum<ODDriveItemInfo, ODConnection, &ODDriveItemInfo::name> {
public:
    using Entry = ODDriveItemInfo;
    static constexpr int32_t _queryEntriesCount = 5000;

    // path: a cloud path of the folder (the drive's root too); the first
    // page is fetched here. Never fails: an error is kept for GetError and
    // IsValid. transport: null for the agent's (tests give theirs).
    explicit ODDirectoryEnumImpl(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~ODDirectoryEnumImpl() override;

    // The folder's path inside the drive, "" for its root.
    const std::string& GetItemPath() const { return itemPath_; }
    uint64_t GetSkippedNames() const { return skippedNames_; }

private:
    bool FetchPage() override;

    std::string itemPath_;
    uint64_t skippedNames_ = 0;
};
