#pragma once
// The open-file handle of one block blob. Without a declared upload a write
// at offset 0 is one Put Blob of the whole file; with one (BeginUpload: the
// final size and the part size) each part is one Put Block, written in any
// order and from several threads at once, and Flush commits exactly parts
// 1 .. ceil(final size / part size) with one Put Block List. The upload's
// random 20-byte id is inside every block id and in the registry's uploads
// map, so a later handle (after a restart too) resumes it from the blob's
// uncommitted block list.
//
// Every request goes through the handle's connection (made by Open), or,
// for BeginUpload, Flush, Delete, Create, copies and WriteFSMeta on a closed
// handle, through one made for the call; GetSize, ReadAt and WriteAt on a
// closed handle fail with EBADF.
//
// Threads: the handle is shared; its recursive mutex guards every field.
// ReadAt, GetSize and part writes send their requests without holding it
// (parts of one blob upload in parallel); BeginUpload, Flush, Delete,
// Create, whole-blob writes, copies and WriteFSMeta hold it. Requests
// block the calling thread. Log lines "AZ_HANDLE" under mask 2.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudFileHandle.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "fs/FSMeta.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"

struct AzFileHandleTraits {
    using Connection = AzConnection;
    using Part = AzBlockRecord;
    using UploadId = ByteVector;
    using Head = AzGetBlobPropertiesRequest;
    using RangeGet = AzGetBlobRequest;
    static constexpr const char* kLogName = "AZ_HANDLE";
    static constexpr const char* kService = "Azure";
    static constexpr const char* kWriteWord = "write";
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/azure/AzFileHandle");
    static constexpr const char* kLinkSource = QS_ASSERT_SOURCE("cloud/azure/AzSymlinkHandle");
    static uint64_t SizeOf(const AzGetBlobPropertiesResponse& response) {
        return response.size < 0 ? 0 : static_cast<uint64_t>(response.size);
    }
    static std::string StoredId(const ByteVector& uploadId) { return Base64Encode(uploadId); }
    // Block listings carry no MD5: the block id, of the upload and the
    // part number, stands for the block there.
    static std::string TagOf(const AzBlockRecord& block) { return Base64Encode(block.contentMd5); }
};

class AzFileHandle : public CloudFileHandle<AzFileHandleTraits> {
public:
    static constexpr size_t kUploadIdSize = 20;
    // Magic (4), 0, the part number (4), the upload id (20).
    static constexpr size_t kBlockIdSize = 29;
    static constexpr uint32_t kBlockIdMagic = 0x124625F3;

    // transport: null for the agent's (tests give theirs).
    explicit AzFileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);

    // The id of a block: magic, 0 and the part number little-endian, then
    // the upload id.
    static ByteVector MakeBlockId(uint32_t part, const ByteVector& uploadId);

    // Blob times are metadata: never asked of the handle (fatal).
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    // parts: the part size and the file hash and stamp of the version to
    // upload.
    // With continueUpload, only an upload the uploads map names, whose
    // blocks on the service are all of their part's size and whose record
    // names no other version, is taken; without it such an upload is taken
    // while it has no blocks, or with the blocks its records vouch for
    // (KeepRecordedParts: the same version only), and a new one is begun
    // otherwise (no request: blocks appear with the first part). A layout
    // that does not fit (another size than declared, no part size, too many
    // parts) is refused with EINVAL.
    bool BeginUpload(uint64_t desiredSize, const UploadPartParams* parts, bool continueUpload,
                     ErrorInfo* out) override;
    // Nothing to abort on this service: a pending upload (the handle's, else
    // the one the uploads map names for the path) is forgotten here and in
    // the map; ENOENT, false.
    bool AbortUpload(void* context, ErrorInfo* out) override;
    // A part of the pending upload, else (offset 0, no upload) the whole
    // blob, which must then be the desired size when one is set. A part
    // that breaks the upload's layout (not at a part boundary, not of the
    // part size unless it is the last, at or past the desired size), or
    // any other write, is refused (EINVAL) without a request.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // Commits the pending upload once parts 1 .. ceil(desired / part size)
    // are all there with their exact sizes; true and nothing sent while
    // parts are missing; an "incomplete upload" error, nothing committed,
    // when the parts reach the count but leave a gap or have another size.
    bool Flush(ErrorInfo* out = nullptr) override;
    // The blob at the source path copied into this one by the service. The
    // source must be a blob of the same account and container (EXDEV
    // otherwise, nothing sent).
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    bool CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) override;
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // Blobs keep no named streams (fatal).
    bool DeleteStreams() override;
    // Set Blob Metadata with the record's entries, while the blob is
    // unmodified since guardTime (all bits set: no guard); the result
    // carries the blob's new Last-Modified time.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;

    // The blob name: the path inside the container.
    const std::string& GetBlobName() const { return cloudPath.GetPath(); }

protected:
    // One Put Blob.
    bool PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) override;
    bool Copy(const std::string& sourcePath, const FSMeta& meta);
    // The part number of a block id of this upload; 0 (logged) for another.
    uint32_t DecodeBlockId(const ByteVector& id) const;
    // A fresh upload id from the kernel's generator, filed in the uploads map.
    bool NewUpload(ErrorInfo* out);
};
