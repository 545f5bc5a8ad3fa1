#pragma once
// A folder of a OneDrive or SharePoint drive. Opening and closing only
// switch a flag; each operation makes its own connection and sends one
// Graph request (two for a create that meets an existing name).
//
// Create succeeds for a folder made now and for one that exists (Graph's
// 409), but a file of that name fails it: the folder must be there after a
// good answer. The drive's root exists already: nothing is sent for it.
// Delete removes the folder with what it holds (Graph does, recursive or
// not); one that is gone already (404) counts as deleted, so a repeated
// delete succeeds.
//
// Threads: the SyncHandle rules; no mutex, no state besides the open flag,
// the path and the last error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/od/ODConnection.h"

class ODFolderHandle final : public CloudContentlessHandle {
public:
    // transport: null for the agent's (tests give theirs).
    explicit ODFolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);

    FileType GetType() override { return FT_DIRECTORY; }
    bool Open(OpenMode, bool = false, int = 0, int = 0, bool = false) override {
        open_ = true;
        return true;
    }
    void Close() override { open_ = false; }
    bool IsOpen() override { return open_; }
    bool Create(const CreateArg& = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta&, ErrorInfo* out = nullptr) override {
        return Create(arg, out);
    }
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // Seconds; -1 (UINT64_MAX for mtime) leaves one as it is.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;

private:
    std::shared_ptr<ODConnection> MakeConnection() const;

    std::optional<CloudTransport> transport_;
    // The folder's path inside the drive; empty for its root.
    std::string itemPath_;
    bool open_ = false;
};
