#pragma once
// A folder of an Azure Blob container. A container has no folders: the
// folder this agent creates is a zero-length marker blob named by the
// folder's path and "/", which carries the folder's metadata; deleting
// removes the marker (and, recursively, every blob below it), and a folder
// that only exists as a prefix deletes fine. Folders are never opened:
// reads, writes and copies answer 0 or false and set no error.
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudHandle.h"
#include "cloud/azure/AzConnection.h"

class AzFolderHandle final : public CloudHandle {
public:
    // transport: null for the agent's (tests give theirs).
    explicit AzFolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : CloudHandle(path), transport_(std::move(transport)) {}

    // The marker blob's name: the folder's path and "/" (empty for the
    // container's root).
    std::string MarkerName() const;

    FileType GetType() override { return FT_DIRECTORY; }
    void Close() override {}
    bool IsOpen() override { return false; }
    bool BeginUpload(uint64_t, const UploadPartParams*, bool, ErrorInfo*) override { return true; }

    // The empty marker blob, with the metadata for CreateWithMeta.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override;
    // Tolerates 404 on every blob, so a repeated or concurrent delete
    // succeeds; the marker goes last.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // Replaces the marker's metadata, where lookups and listings read it
    // (never a blob named like the folder, which may be a file); mtime is
    // the guard time (UINT64_MAX: none): the write fails (412) once the
    // marker changed after it. The size plays no part.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr) override;
    // Folders keep no times of their own: a caller's mistake.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;

    // Not a folder's: nothing done, no error set.
    bool Seek(uint64_t) override { return false; }
    bool Truncate(uint64_t, ErrorInfo*) override { return false; }
    uint64_t GetSize(IOResult*) override { return 0; }
    bool Open(OpenMode, bool, int, int, bool) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    bool Flush(ErrorInfo*) override { return false; }
    bool CopyFrom(const std::string&, FileType) override { return false; }

private:
    bool PutMarker(const FSMeta* meta, ErrorInfo* out);

    std::optional<CloudTransport> transport_;
};
