#pragma once
// The listing of a folder in an Azure file share. The share is asked for
// 16 names a page; every name of a page then has its properties looked up
// (size, times, file id, entity tag), all lookups of a page in flight at
// once and taken in listing order, so that each entry becomes file
// information without a further request. A lookup that fails ends the
// listing there with its error; the entries before it stay. Names the
// folder cannot hold as paths (empty, "." or "..", with "/" or NUL) are
// left out with one log line each, never looked up.
//
// Threads: used by one thread at a time (its consumer's); its lookups run
// on the connection's HTTP pool while it waits for them in order.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudDirectoryEnum.h"
#include "cloud/af/AfConnection.h"
#include "fs/util/FileInfo.h"

struct AfDirectoryEntry {
    // FT_FILE or FT_DIRECTORY, as listed.
    int type = FT_FILE;
    uint64_t size = 0;
    // Seconds since 1970 (UTC); -1 when the properties carried none.
    int64_t lastWriteTime = -1;
    int64_t creationTime = -1;
    // A file's, without quotes; empty for a folder.
    std::string etag;
    // The name as listed (one component).
    std::string name;
    uint64_t fileId = 0;

    FileType GetType() const { return static_cast<FileType>(type); }
};

class AfDirectoryEnumImpl final
    : public CloudDirectoryEnum<AfDirectoryEntry, AfConnection, &AfDirectoryEntry::name> {
public:
    using Entry = AfDirectoryEntry;

    // Names asked for per page.
    static constexpr int32_t _queryEntriesCount = 16;

    // path: a cloud path of the folder (the share's root too); the first
    // page is fetched here. Never fails: an error is kept for GetError and
    // IsValid. transport: null for the agent's (tests give theirs).
    explicit AfDirectoryEnumImpl(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~AfDirectoryEnumImpl() override;

    // Only while an entry is waiting.
    const Entry& GetAfEntry() const { return entries_.front(); }
    // The folder's path inside the share ("" for its root).
    const std::string& GetDirectory() const { return directory_; }
    // Names left out so far because the folder cannot hold them as paths.
    uint64_t GetSkippedNames() const { return skippedNames_; }

private:
    bool FetchPage() override;

    std::string directory_;
    uint64_t skippedNames_ = 0;
};
