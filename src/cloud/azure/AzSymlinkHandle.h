#pragma once
// A symbolic link in an Azure Blob container: a blob whose content is the
// target (at most 1024 bytes) and whose "mode" metadata carries the link
// type bits. Links are created whole and never opened: reads, writes,
// seeks, truncation and a copy without metadata are callers' mistakes.
// Deleting, writing with metadata, the copy with metadata and the metadata
// update are the file handle's.
//
// Threads: the file handle's mutex for the inherited operations; Create
// takes none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/azure/AzFileHandle.h"

class AzSymlinkHandle final : public AzFileHandle {
public:
    explicit AzSymlinkHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : AzFileHandle(path, std::move(transport)) {}

    FileType GetType() override { return FT_SYMLINK; }
    void Close() override {}
    bool IsOpen() override { return false; }

    // The target is arg's link target. A target over 1024 bytes is refused
    // with SE_FS_INVALID_SYMLINK and nothing is sent. Without metadata
    // whose "mode" marks a link, the blob reads back as a plain file.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override;

    bool Open(OpenMode mode, bool noCache, int extraFlags, int reserved, bool executable) override;
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out) override;
    bool Truncate(uint64_t size, ErrorInfo* out) override;
    bool Seek(uint64_t position) override;
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
};
