#pragma once
// The open-file handle of one Google Storage object, through the bucket's
// XML interface. A write at offset 0 below 5 MiB (or without a desired
// size) is one Put Object of the whole object; larger files are multipart
// uploads (CloudPartUploadHandle.h) whose parts may be written in any order
// and from several threads at once, and whose id the registry's uploads map
// keeps so that a later handle (after a restart too) can resume it. Flush
// completes the upload once exactly the parts of the desired size are
// there; parts that reach the count without that layout fail the Flush and
// the upload starts over. Copies and metadata updates are server-side copies
// inside the bucket.
//
// Every request goes through the handle's connection (made by Open), or,
// for AbortUpload, Delete, Create, copies and WriteFSMeta on a closed
// handle, through one made for the call; GetSize, ReadAt and WriteAt on a
// closed handle fail with EBADF.
//
// Threads: the handle is shared; its recursive mutex guards every field.
// ReadAt, GetSize, part writes and AbortUpload send their requests without
// holding it; BeginUpload, Flush, Delete, Create, whole-object writes,
// copies and WriteFSMeta hold it. Requests block the calling thread. Log
// lines "GS_HANDLE" under mask 2.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudPartUploadHandle.h"
#include "cloud/gs/GSConnection.h"
#include "cloud/gs/requests/GSMultipartRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "fs/FSMeta.h"
#include "util/memory/ByteVector.h"

struct GSFileHandleTraits {
    using Connection = GSConnection;
    using Part = GSPart;
    using UploadId = std::string;
    using Head = GSHeadObjectRequest;
    using RangeGet = GSGetObjectRequest;
    using Init = GSInitMultipartUploadRequest;
    using UploadPart = GSUploadPartRequest;
    using ListParts = GSListPartsRequest;
    using Complete = GSCompleteMultipartUploadRequest;
    using Abort = GSAbortMultipartUploadRequest;
    using DeleteObject = GSDeleteObjectRequest;
    static constexpr const char* kLogName = "GS_HANDLE";
    static constexpr const char* kService = "Google Storage";
    static constexpr const char* kWriteWord = "part";
    static constexpr const char* kStoreName = "gs";
    static constexpr bool kStartOverIncomplete = true;
    static constexpr bool kFlushKeepsLayout = false;
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/gs/GSFileHandle");
    static constexpr const char* kLinkSource = QS_ASSERT_SOURCE("cloud/gs/GSSymlinkHandle");
    static uint64_t SizeOf(const GSHeadObjectResponse& response) { return response.size; }
    static std::string StoredId(const std::string& uploadId) { return uploadId; }
    static std::string TagOf(const S3Part& part) { return S3TrimQuotes(part.etag); }
};

class GSFileHandle : public CloudPartUploadHandle<GSFileHandleTraits> {
public:
    // Copy flags of CopyTo.
    static constexpr unsigned kCopyThroughAgent = 2;  // download, then upload
    // Through the agent the source is read in ranges of this size, each
    // sent as one part of an upload of this object (one Put Object when the
    // source fits in one range).
    static constexpr uint64_t kCopyRange = 8ull << 20;

    // transport: null for the agent's (tests give theirs).
    explicit GSFileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);

    // Object times are metadata: never asked of the handle (fatal).
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    // Objects keep no named streams (fatal).
    bool DeleteStreams() override;

    // The object named by the source path copied into this one, with the
    // record's metadata when meta holds one (else with the source's). The
    // source must be an object of this bucket (EXDEV otherwise, nothing
    // sent). Server-side unless kCopyThroughAgent, which reads the source
    // in bounded ranges and uploads them.
    bool CopyTo(const std::string& sourcePath, FileType type, const FSMeta& meta, unsigned flags);
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    bool CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) override;
    // The object copied onto itself with the record's metadata, while it is
    // unmodified since guardTime (all bits set: no guard); written with the
    // copy's new modification time, so that the next scan sees no change.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;

protected:
    // One Put Object of the whole object.
    bool PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) override;

private:
    bool PutObject(GSConnection& connection, ByteVector&& data, const std::optional<GSMetadata>& metadata,
                   ErrorInfo* out);
    // The n bytes of sourceName read in ranges into this object, with the
    // metadata; an upload of more than one range is aborted when a range
    // fails.
    bool CopyThroughAgent(GSConnection& connection, const std::string& sourceName, uint64_t n,
                          const GSMetadata& metadata);
};
