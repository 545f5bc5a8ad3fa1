#pragma once
// A symbolic link in an object store: an object whose content is the
// target (at most kCloudMaxLinkSize bytes) and whose "mode" metadata carries
// the link type bits. Links are created whole and never opened: reads,
// writes, seeks, truncation and a copy without metadata are callers'
// mistakes (fatal). Deleting, the size, writing with metadata, the copy with
// metadata and the metadata update are the provider's file handle's.
//
// Threads: the file handle's mutex for the inherited operations; Create
// takes none.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudHandle.h"
#include "errors/SyncErrors.h"
#include "fs/FSMeta.h"
#include "util/print/LogPrint.h"

template <class FileHandle>
class CloudSymlinkHandle final : public FileHandle {
public:
    explicit CloudSymlinkHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : FileHandle(path, std::move(transport)) {}

    FileType GetType() override { return FT_SYMLINK; }
    void Close() override {}
    bool IsOpen() override { return false; }

    // The target is arg's link target. A longer target than
    // kCloudMaxLinkSize is refused with SE_FS_INVALID_SYMLINK and nothing is
    // sent. Without metadata whose "mode" marks a link, the object reads
    // back as a plain file.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override {
        return CreateWithMeta(arg, FSMeta(), out);
    }
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override {
        const std::string& target = arg.linkTarget;
        if (target.size() > kCloudMaxLinkSize) {
            this->SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kCloudLinkTooLongText), out);
            return false;
        }
        return this->PutWhole(ByteVector(target), meta, out);
    }

    bool Open(OpenMode, bool, int, int, bool) override { AssertFailed(kSource, 30, kAssertCode); }
    uint32_t Read(void*, uint32_t) override { AssertFailed(kSource, 32, kAssertCode); }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { AssertFailed(kSource, 35, kAssertCode); }
    uint32_t Write(const void*, uint32_t) override { AssertFailed(kSource, 39, kAssertCode); }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { AssertFailed(kSource, 42, kAssertCode); }
    bool Truncate(uint64_t, ErrorInfo*) override { AssertFailed(kSource, 46, kAssertCode); }
    bool Seek(uint64_t) override { AssertFailed(kSource, 48, kAssertCode); }
    bool CopyFrom(const std::string&, FileType) override { AssertFailed(kSource, 50, kAssertCode); }

private:
    static constexpr const char* kSource = FileHandle::HandleTraits::kLinkSource;
};
