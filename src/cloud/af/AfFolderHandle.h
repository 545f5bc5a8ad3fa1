#pragma once
// A folder (directory) of an Azure file share. Opening and closing send
// nothing; each operation makes its own connection. Create succeeds also
// for a folder that exists, but only when the folder's properties confirm
// it: a file of that name fails it. A recursive delete walks the tree depth
// first: the files of one folder are deleted with all their requests in
// flight at once, subfolders one after another, the folder itself last;
// read-only items that refuse (409) are made writable and deleted again;
// an item already gone counts as deleted. A delete that fails stops there,
// and waits for the file deletions it had started before it returns.
// Listed names the folder cannot hold as paths are left alone (logged), so
// such a folder stays, not emptied, with the service's refusal.
//
// Threads: the SyncHandle rules; no state besides the open flag, the path
// and the last error. The file deletions of a folder run on the HTTP pool.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/af/AfConnection.h"

class AfFolderHandle final : public CloudContentlessHandle {
public:
    // transport: null for the agent's (tests give theirs).
    explicit AfFolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);

    FileType GetType() override { return FT_DIRECTORY; }
    bool Open(OpenMode, bool = false, int = 0, int = 0, bool = false) override {
        open_ = true;
        return true;
    }
    void Close() override { open_ = false; }
    bool IsOpen() override { return open_; }
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    bool Create(const CreateArg& = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta&, ErrorInfo* out = nullptr) override {
        return Create(arg, out);
    }
    // Seconds; -1 (UINT64_MAX for mtime) leaves one as it is.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    bool SetAttributes(uint32_t attributes, ErrorInfo* out = nullptr) override;

private:
    std::shared_ptr<AfConnection> MakeConnection() const { return MakeAfConnection(cloudPath, transport_); }
    bool DeleteTree(AfConnection& connection, const std::string& folder, ErrorInfo* out);
    // Deletes the item; a read-only one that refuses is made writable and
    // deleted again. The failure is recorded.
    bool DeleteItem(AfConnection& connection, const std::string& path, int type, ErrorInfo* out,
                    const std::shared_ptr<class AfDeleteFileRequest>& first = nullptr);

    std::optional<CloudTransport> transport_;
    std::string sharePath_;
    bool open_ = false;
};
