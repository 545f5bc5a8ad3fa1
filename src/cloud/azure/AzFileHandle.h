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
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "fs/FSMeta.h"
#include "util/memory/ByteVector.h"

class AzFileHandle : public CloudHandle {
public:
    // The most parts of one upload, as the bridge tells its callers.
    static constexpr uint64_t kMaxParts = 10000;
    static constexpr size_t kUploadIdSize = 20;
    // Magic (4), 0, the part number (4), the upload id (20).
    static constexpr size_t kBlockIdSize = 29;
    static constexpr uint32_t kBlockIdMagic = 0x124625F3;

    // transport: null for the agent's (tests give theirs).
    explicit AzFileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~AzFileHandle() override;

    // The id of a block: magic, 0 and the part number little-endian, then
    // the upload id.
    static ByteVector MakeBlockId(uint32_t part, const ByteVector& uploadId);

    bool Seek(uint64_t position) override;
    // Sets the desired size only; nothing is sent.
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    // Blob times are metadata: never asked of the handle (fatal).
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    // During an upload, from its parts without a request; else Get Blob
    // Properties.
    uint64_t GetSize(IOResult* out = nullptr) override;
    // Makes the connection; sends nothing.
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    // Forgets a pending upload: its blocks and registry entry stay for a
    // later handle to resume.
    void Close() override;
    bool IsOpen() override;
    bool HasPendingUpload() override;
    // parts: the part size. With continueUpload, only an upload the uploads
    // map names and whose blocks on the service are all of their part's
    // size is taken; without it such an upload is taken while it has no
    // blocks, and a new one is begun otherwise (no request: blocks appear
    // with the first part). A layout that does not fit (another size than
    // declared, no part size, too many parts) is refused with EINVAL.
    bool BeginUpload(uint64_t desiredSize, const UploadPartParams* parts, bool continueUpload,
                     ErrorInfo* out) override;
    // Nothing to abort on this service: ENOENT, false.
    bool AbortUpload(void* context, ErrorInfo* out) override;
    uint32_t Read(void* buffer, uint32_t count) override;
    // One ranged Get Blob of exactly count bytes; a count of 0 sends
    // nothing; a reply longer than count fails the read, nothing copied.
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    // A part of the pending upload, else (offset 0, no upload) the whole
    // blob, which must then be the desired size when one is set. A part
    // that breaks the upload's layout (not at a part boundary, not of the
    // part size unless it is the last, at or past the desired size), or
    // any other write, is refused (EINVAL) without a request.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // One Put Blob of the whole file with the record's metadata; no lock.
    uint32_t WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out = nullptr) override;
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
    // An empty blob; the handle must be closed.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override;
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override { return Truncate(size, out); }
    // Blob times travel as metadata (fatal).
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    // Set Blob Metadata with the record's entries, while the blob is
    // unmodified since guardTime (all bits set: no guard); the result
    // carries the blob's new Last-Modified time.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_FILE; }

    // The blob name: the path inside the container.
    const std::string& GetBlobName() const { return cloudPath.GetPath(); }

protected:
    // The handle's connection, or one for the call (closed handle).
    std::shared_ptr<AzConnection> ConnectionForCall();
    // Sends through the connection; true when the response holds no error,
    // else the error is the handle's and out's.
    template <class R>
    bool Send(AzConnection& connection, const std::shared_ptr<R>& request, ErrorInfo* out) {
        connection.Request(request);
        return !SetErrorFromResponse(request->response, out);
    }
    bool PutBlob(ByteVector&& data, const FSMeta& meta, ErrorInfo* out);
    bool Copy(const std::string& sourcePath, const FSMeta& meta);
    // Refuses a write: EINVAL with the reason, in the handle and out.
    uint32_t RefuseWrite(const char* reason, uint64_t offset, uint32_t count, IOResult* out);
    // The part number of a block id of this upload; 0 (logged) for another.
    uint32_t DecodeBlockId(const ByteVector& id) const;
    // A fresh upload id from the kernel's generator, filed in the uploads map.
    bool NewUpload(ErrorInfo* out);

    std::optional<CloudTransport> transport_;
    std::map<uint64_t, AzBlockRecord> parts_;
    uint64_t partSize_ = 0;
    uint64_t desiredSize_ = 0;
    std::shared_ptr<AzConnection> connection_;
    ByteVector uploadId_;
    uint64_t position_ = 0;
};
