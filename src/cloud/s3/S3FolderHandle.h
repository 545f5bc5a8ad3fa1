#pragma once
// A folder of an S3 bucket. S3 has no folders: the folder this agent
// creates is an empty marker object named by the folder key and "/";
// deleting removes the marker (and, recursively, every key under the
// prefix), and a folder that only exists as a prefix deletes fine. Folders
// are never opened: reads, writes, moves and time setting are not theirs.
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudHandle.h"
#include "cloud/s3/S3Connection.h"

class S3FolderHandle final : public CloudHandle {
public:
    // transport: null for the agent's (tests give theirs).
    explicit S3FolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : CloudHandle(path), transport_(std::move(transport)) {}

    // The marker object's key: the folder key and "/" (empty for the bucket).
    std::string MarkerKey() const;

    FileType GetType() override { return FT_DIRECTORY; }
    void Close() override {}
    bool IsOpen() override { return false; }
    bool BeginUpload(uint64_t, const UploadPartParams*, bool, ErrorInfo*) override { return true; }

    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override;
    // Tolerates 404 on every object, so a repeated or concurrent delete
    // succeeds.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // Replaces the marker's metadata by copying it onto itself; mtime is the
    // guard time (-1: none): the copy fails (412) once the marker changed
    // after it. The size plays no part.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr) override;
    // Folders keep no times of their own in S3: a caller's mistake.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;

    // Not a folder's: EINVAL.
    bool Seek(uint64_t) override { return UnsupportedOperation(); }
    bool Truncate(uint64_t, ErrorInfo*) override { return UnsupportedOperation(); }
    bool Open(OpenMode, bool, int, int, bool) override { return UnsupportedOperation(); }
    uint32_t Read(void*, uint32_t) override { return Refused(); }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return Refused(); }
    uint32_t Write(const void*, uint32_t) override { return Refused(); }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return Refused(); }
    bool CopyFrom(const std::string&, FileType) override { return UnsupportedOperation(); }

private:
    uint32_t Refused() {
        UnsupportedOperation();
        return 0;
    }
    bool PutMarker(const FSMeta* meta, ErrorInfo* out);

    std::optional<CloudTransport> transport_;
};
