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
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/requests/S3PartRequests.h"
#include "fs/FSMeta.h"

class S3FileHandle : public CloudHandle {
public:
    // Parts are at least this large (all but the last) ...
    static constexpr uint64_t kMinPartSize = 5ull << 20;
    // ... and at most this many.
    static constexpr uint64_t kMaxParts = 10000;

    // Copy flags of CopyTo.
    static constexpr unsigned kCopyThroughAgent = 2;  // download, then upload
    static constexpr unsigned kCopyMultipart = 1;     // part copies whatever the size

    // transport: null for the agent's (tests give theirs).
    explicit S3FileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~S3FileHandle() override;

    bool Seek(uint64_t position) override;
    // Sets the desired size only; nothing is sent.
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    // During an upload, from its parts without a request; else a HEAD.
    uint64_t GetSize(IOResult* out = nullptr) override;
    // Makes the connection; sends nothing.
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    // Forgets a pending upload without aborting it: it stays on the server
    // and in the uploads map for a later handle to resume.
    void Close() override;
    bool IsOpen() override;
    bool HasPendingUpload() override;
    // parts: the part size (null: a file smaller than one part). With
    // continueUpload, only an upload the uploads map names and whose parts
    // on the server all have their sizes is taken; without it such an
    // upload is taken while it has no parts, an inconsistent one aborted,
    // and a new one initiated otherwise.
    bool BeginUpload(uint64_t desiredSize, const UploadPartParams* parts, bool continueUpload,
                     ErrorInfo* out) override;
    // The handle's upload, or the one the uploads map names for the path.
    bool AbortUpload(void* context, ErrorInfo* out) override;
    uint32_t Read(void* buffer, uint32_t count) override;
    // A reply longer than count fails the read; nothing is copied.
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    // A part of the pending upload (offset not 0, or 5 MiB and more with a
    // desired size set), else the whole object. A part that breaks the
    // upload's layout, or comes without a pending upload, is refused
    // (EINVAL) without a request.
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // One PUT of the whole object with the record's metadata; no lock, any
    // pending upload ignored.
    uint32_t WriteWithMeta(const void* buffer, uint32_t count, const FSMeta& meta, IOResult* out = nullptr) override;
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
    // An empty object; the handle must be closed.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out = nullptr) override;
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override { return Truncate(size, out); }
    // Object times travel as metadata: callers never set them (fatal).
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    // The object copied onto itself with the record's metadata, while it is
    // unmodified since guardTime (all bits set: no guard); size is the
    // object's size and chooses one copy or part copies of 128 MiB and up.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime,
                                  ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_FILE; }

    // The object key: the path inside the bucket.
    const std::string& GetKey() const { return cloudPath.GetPath(); }

protected:
    // The handle's connection, or one for the call (closed handle).
    std::shared_ptr<S3Connection> ConnectionForCall();
    // Sends through the connection; true when the response holds no error,
    // else the error is the handle's and out's.
    template <class R>
    bool Send(S3Connection& connection, const std::shared_ptr<R>& request, ErrorInfo* out) {
        connection.Request(request);
        return !SetErrorFromResponse(request->response, out);
    }
    // One PUT of the whole object.
    bool PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out);
    // Refuses a part write: EINVAL with the reason, in the handle and out.
    uint32_t RefusePart(const char* reason, uint64_t offset, uint32_t count, IOResult* out);

    std::optional<CloudTransport> transport_;
    std::shared_ptr<S3Connection> connection_;
    std::map<uint64_t, S3Part> parts_;
    uint64_t partSize_ = 0;
    uint64_t desiredSize_ = 0;
    std::string uploadId_;
    uint64_t position_ = 0;
};
