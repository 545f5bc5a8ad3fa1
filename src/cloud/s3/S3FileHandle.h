#pragma once
// The open-file handle of one S3 object. A write at offset 0 below 5 MiB
// (or without a desired size) is one PUT of the whole object; larger files
// are multipart uploads whose parts may be written in any order and from
// several threads at once, and whose id the registry's uploads map keeps so
// that a later handle (after a restart too) can resume it. Flush completes
// the upload once exactly the parts of the desired size are there. Copies
// and metadata updates are server-side copies (S3ObjectCopy.h).
//
// Every request goes through the handle's connection (made by Open), or,
// for AbortUpload, Delete, Create, CopyTo and WriteFSMeta on a closed
// handle, through one made for the call; GetSize, ReadAt and WriteAt on a
// closed handle fail with EBADF.
//
// Threads: the handle is shared; its recursive mutex guards every field.
// ReadAt, GetSize, part writes and AbortUpload send their requests without
// holding it (parts of one object upload in parallel); BeginUpload, Flush,
// Delete, Create, single-object writes, CopyTo and WriteFSMeta hold it.
// Requests block the calling thread. Log lines "S3_HANDLE" under mask 2.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudFileHandle.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "fs/FSMeta.h"

struct S3FileHandleTraits {
    using Connection = S3Connection;
    using Part = S3Part;
    using UploadId = std::string;
    using Head = S3HeadObjectRequest;
    using RangeGet = S3GetObjectRequest;
    static constexpr const char* kLogName = "S3_HANDLE";
    static constexpr const char* kService = "S3";
    static constexpr const char* kWriteWord = "part";
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/s3/S3FileHandle");
    static constexpr const char* kLinkSource = QS_ASSERT_SOURCE("cloud/s3/S3SymlinkHandle");
    static uint64_t SizeOf(const S3HeadObjectResponse& response) { return response.size; }
};

class S3FileHandle : public CloudFileHandle<S3FileHandleTraits> {
public:
    // Parts are at least this large (all but the last).
    static constexpr uint64_t kMinPartSize = 5ull << 20;

    // Copy flags of CopyTo.
    static constexpr unsigned kCopyThroughAgent = 2;  // download, then upload
    static constexpr unsigned kCopyMultipart = 1;     // part copies whatever the size

    // transport: null for the agent's (tests give theirs).
    explicit S3FileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    // parts: the part size (null: a file smaller than one part). With
    // continueUpload, only an upload the uploads map names and whose parts
    // on the server all have their sizes is taken; without it such an
    // upload is taken while it has no parts, an inconsistent one aborted,
    // and a new one initiated otherwise.
    bool BeginUpload(uint64_t desiredSize, const UploadPartParams* parts, bool continueUpload,
                     ErrorInfo* out) override;
    // The handle's upload, or the one the uploads map names for the path.
    bool AbortUpload(void* context, ErrorInfo* out) override;
    // A part of the pending upload (offset not 0, or 5 MiB and more with a
    // desired size set), else the whole object. A part that breaks the
    // upload's layout, or comes without a pending upload, is refused
    // (EINVAL) without a request.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // Completes the pending upload once parts 1 .. ceil(desired / part
    // size) are all there with their exact sizes; true and nothing sent
    // while parts are missing; an "incomplete upload" error when the parts
    // reach the count but leave a gap, run past the end or have the wrong
    // size.
    bool Flush(ErrorInfo* out = nullptr) override;
    // The object named by the source path copied into this one (same
    // bucket; another storage's object is copied through the agent),
    // server-side unless kCopyThroughAgent; with the record's metadata
    // (directive REPLACE) when meta holds one, else with the source's.
    bool CopyTo(const std::string& sourcePath, FileType type, const FSMeta& meta, unsigned flags);
    bool CopyTo(const std::string& sourcePath, FileType type, unsigned flags) {
        return CopyTo(sourcePath, type, FSMeta(), flags);
    }
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    bool CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) override;
    // Aborts a pending upload first; a missing object is a failure (ENOENT).
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // The object copied onto itself with the record's metadata, while it is
    // unmodified since guardTime (all bits set: no guard); size is the
    // object's size and chooses one copy or part copies of 128 MiB and up.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;

    // The object key: the path inside the bucket.
    const std::string& GetKey() const { return cloudPath.GetPath(); }

protected:
    // One PUT of the whole object.
    bool PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out);
    bool PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) override;
};
