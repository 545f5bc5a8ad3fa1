#pragma once
// The open-file handle of one S3 object. A write at offset 0 below 5 MiB
// (or without a desired size) is one PUT of the whole object; larger files
// are multipart uploads whose parts may be written in any order and from
// several threads at once, and whose id the registry's uploads map keeps so
// that a later handle (after a restart too) can resume it. Flush completes
// the upload once exactly the parts of the desired size are there (the
// upload itself is CloudPartUploadHandle.h's). Copies and metadata updates
// are server-side copies (S3ObjectCopy.h).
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

#include "cloud/CloudPartUploadHandle.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "fs/FSMeta.h"

struct S3FileHandleTraits {
    using Connection = S3Connection;
    using Part = S3Part;
    using UploadId = std::string;
    using Head = S3HeadObjectRequest;
    using RangeGet = S3GetObjectRequest;
    using Init = S3InitMultipartUploadRequest;
    using UploadPart = S3UploadPartRequest;
    using ListParts = S3ListPartsRequest;
    using Complete = S3CompleteMultipartUploadRequest;
    using Abort = S3AbortMultipartUploadRequest;
    using DeleteObject = S3DeleteObjectRequest;
    static constexpr const char* kLogName = "S3_HANDLE";
    static constexpr const char* kService = "S3";
    static constexpr const char* kWriteWord = "part";
    static constexpr const char* kStoreName = "s3";
    static constexpr bool kStartOverIncomplete = false;
    static constexpr bool kFlushKeepsLayout = true;
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/s3/S3FileHandle");
    static constexpr const char* kLinkSource = QS_ASSERT_SOURCE("cloud/s3/S3SymlinkHandle");
    static uint64_t SizeOf(const S3HeadObjectResponse& response) { return response.size; }
    static std::string StoredId(const std::string& uploadId) { return uploadId; }
    static std::string TagOf(const S3Part& part) { return S3TrimQuotes(part.etag); }
};

class S3FileHandle : public CloudPartUploadHandle<S3FileHandleTraits> {
public:
    // Copy flags of CopyTo.
    static constexpr unsigned kCopyThroughAgent = 2;  // download, then upload
    static constexpr unsigned kCopyMultipart = 1;     // part copies whatever the size

    // transport: null for the agent's (tests give theirs).
    explicit S3FileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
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
    // The object copied onto itself with the record's metadata, while it is
    // unmodified since guardTime (all bits set: no guard); size is the
    // object's size and chooses one copy or part copies of 128 MiB and up.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;

    // The object key: the path inside the bucket.
    const std::string& GetKey() const { return ObjectName(); }

protected:
    // One PUT of the whole object.
    bool PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out);
    bool PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) override;
};
