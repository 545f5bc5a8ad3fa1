#pragma once
// The open-file handle of one file in an Azure file share. The service
// creates a file at its length, changes the length by a properties call and
// takes the bytes in ranges of at most 4 MiB; so the handle keeps the
// file's length itself, grows the file before writing past its end, and
// defers creating a missing file (opened in a creating mode) until its
// first length is known: the first write, length change, time or attribute
// change, or Close, creates it. Nothing is buffered.
//
// A deferred create that fails in Close stays the handle's last error
// after the close, and one that fails when the handle is destroyed is
// logged: never lost. A read of 0 bytes sends nothing; a reply longer than
// the read fails it. A copy is taken only from the handle's own share.
//
// Threads: the handle is shared; its recursive mutex guards every field.
// Reads and the ranges of a write are sent without holding it; everything
// else holds it. Requests block the calling thread. Log lines "AF_HANDLE"
// under mask 2.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/af/AfConnection.h"
#include "util/memory/ByteVector.h"

class AfFileHandle final : public CloudPositionedHandle {
public:
    using Connection = AfConnection;

    // The largest range one write request carries.
    static constexpr uint64_t kMaxRange = 4194304;

    // transport: null for the agent's (tests give theirs).
    explicit AfFileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~AfFileHandle() override;

    // Reads the file's properties: its length, or (missing, in a creating
    // mode) a create deferred; an existing file opened with Overwrite is cut
    // to 0, with CreateExclusive refused (EEXIST). A failed open leaves the
    // handle closed.
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool reserved2 = false) override;
    void Close() override;
    bool IsOpen() override;
    // The length the handle keeps; no request.
    uint64_t GetSize(IOResult* out = nullptr) override;
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    // The file's length, created at it when the create is deferred.
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override { return Truncate(size, out); }
    // One ranged read; 0 bytes send nothing (a request without a range
    // would bring the whole file).
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    bool Flush(ErrorInfo* = nullptr) override { return true; }
    // The file at the source's path in the handle's share; a source in
    // another account or share is refused (EXDEV) without a request.
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    // A read-only file refuses (409): it is made writable and deleted again.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // No streams on this service: a caller's mistake, reported.
    bool DeleteStreams() override;
    // An empty file; the handle must be closed (fatal assertion).
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta&, ErrorInfo* out = nullptr) override {
        return Create(arg, out);
    }
    // Times in seconds; -1 (UINT64_MAX for mtime) leaves one as it is.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    bool SetAttributes(uint32_t attributes, ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_FILE; }

    // The path inside the share the requests name.
    const std::string& GetSharePath() const { return sharePath_; }

private:
    std::shared_ptr<Connection> MakeConnection() const { return MakeAfConnection(cloudPath, transport_); }
    // The handle's connection, or one for the call (closed handle).
    std::shared_ptr<Connection> ConnectionForCall();
    // Sends; true when the response holds no error, else the error is the
    // handle's and out's.
    template <class R>
    bool Send(Connection& connection, const std::shared_ptr<R>& request, ErrorInfo* out) {
        connection.Request(request);
        return !SetErrorFromResponse(request->response, out);
    }
    // The deferred create, at size_; cleared first.
    bool CreatePending(ErrorInfo* out);
    bool SetProperties(int64_t size, int64_t mtime, int64_t ctime, int32_t attributes, ErrorInfo* out);
    // The data in ranges of kMaxRange from offset, the lock let go meanwhile.
    bool PutRanges(Lock& lock, Connection& connection, const uint8_t* data, uint64_t count, uint64_t offset,
                   ErrorInfo* out);

    std::optional<CloudTransport> transport_;
    std::shared_ptr<Connection> connection_;
    std::string sharePath_;
    uint64_t size_ = 0;
    bool pendingCreate_ = false;
};
