#pragma once
// The open-file handle of one file in a OneDrive or SharePoint drive,
// through Microsoft Graph. Reads go to the item's pre-authorised download
// address, resolved once per open handle and again when it has expired
// (401). A file written at offset 0 by one write on a handle without an
// upload session goes up in one request; larger ones go through an upload
// session: ranges of one part size (a multiple of 327,680 bytes, the last
// one shorter) in ascending order. The session's address is kept in the
// uploads store under the handle's path, so that a later handle resumes
// where the service says it stopped.
//
// Caller mistakes (a write of ranges without a desired size or of another
// length, other sizes than the recorded ones, append to a stored non-empty
// item, Create on an open handle) are refused with EINVAL and a report that
// does not stop the agent. An existing item opened to be overwritten and
// closed without a write is emptied at Close. Session and download
// addresses authorise by themselves: log lines show their scheme, host and
// path only.
//
// Threads: the handle is shared; its recursive mutex guards every field.
// Metadata and size queries, reads, ranges, cancels and the polling of a
// server-side copy run their requests without holding it; the other
// operations hold it. Reads running together share one download address
// (a shared record swapped under the mutex). Requests block the calling
// thread. Log lines "OD_HANDLE[%p][%s]: " under mask 2.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudHandle.h"
#include "cloud/od/ODConnection.h"
#include "util/memory/ByteVector.h"

// An upload session as the uploads store keeps it: bencoded
// {"completed": 0 or 1, "url": address}.
struct ODUploadSession {
    std::string url;
    // The service took the last range: the file is complete.
    bool completed = false;

    std::string Stored() const;
    // Any integer for "completed" (non-zero: true); missing keys and an
    // empty or unreadable text give the empty record.
    static ODUploadSession FromStored(const std::string& text);
};

class ODFileHandle final : public CloudPositionedHandle {
public:
    using Connection = ODConnection;

    // Ranges of an upload session are multiples of this, but the last.
    static constexpr uint64_t kRangeUnit = 327680;
    // A server-side copy is given up after this long.
    static constexpr std::chrono::seconds kCopyTimeout{3600};
    // The copy monitor's back-off: min, range (microseconds) and step.
    static constexpr uint64_t kCopyPollMinUs = 10000;
    static constexpr uint64_t kCopyPollRangeUs = 495000;
    static constexpr uint64_t kCopyPollStep = 100000;

    // transport: null for the agent's (tests give theirs; their clock also
    // takes the copy monitor's waits).
    explicit ODFileHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt);
    ~ODFileHandle() override;

    // Records the size the upload gives the file; nothing is sent.
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override { return Truncate(size, out); }
    // Seconds since 1970 of the item's "lastModifiedDateTime"; -1 on failure.
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    // The desired size during an upload session, else the item's size.
    uint64_t GetSize(IOResult* out = nullptr) override;
    // Looks the item up: missing is fine in the creating modes, an existing
    // one is cut to 0 by Overwrite and refused (EEXIST) by CreateExclusive.
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    // Forgets the handle's upload session (the stored one stays for a later
    // handle); an existing item opened with Overwrite and never written is
    // emptied first, a failure of that staying the last error.
    void Close() override;
    bool IsOpen() override;
    bool HasPendingUpload() override;
    // Starts an upload session, or with continueUpload resumes the stored
    // one at the offset the service expects (the position is left there).
    bool BeginUpload(uint64_t finalSize, const UploadPartParams* parts, bool continueUpload,
                     ErrorInfo* out = nullptr) override;
    // Cancels the session (the handle's, else the stored one); the context
    // is not used.
    bool AbortUpload(void* context, ErrorInfo* out = nullptr) override;
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    // Forgets a completed upload session; nothing is sent. Always true.
    bool Flush(ErrorInfo* out = nullptr) override;
    // The item becomes a server-side copy of the source (a cloud path of the
    // same drive); the monitor is polled without the handle's mutex, and
    // given up with ETIMEDOUT after kCopyTimeout.
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    // Cancels an upload session first; a failed cancel deletes nothing.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // An empty item (an existing one replaced); the handle must be closed.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool CreateWithMeta(const CreateArg& arg, const FSMeta&, ErrorInfo* out = nullptr) override {
        return Create(arg, out);
    }
    // Seconds since 1970; -1 (UINT64_MAX for mtime) leaves a time as it is.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_FILE; }

    // The item's path inside the drive.
    const std::string& GetItemPath() const { return itemPath_; }
    uint64_t GetPartSize() const;
    uint64_t GetUploaded() const;

private:
    // The item's download address, the path it was resolved for, and how
    // many expiries the handle had seen when its resolution began.
    struct DownloadLocation {
        std::string url;
        std::string itemPath;
        uint64_t epoch = 0;
    };

    std::shared_ptr<Connection> MakeConnection() const;
    // The handle's connection, or one for the call (closed handle).
    std::shared_ptr<Connection> ConnectionForCall();
    // Sends; true when the response holds no error, else the error is the
    // handle's and out's.
    template <class R>
    bool Send(Connection& connection, const std::shared_ptr<R>& request, ErrorInfo* out) {
        connection.Request(request);
        return !SetErrorFromResponse(request->response, out);
    }
    // A caller's mistake: reported (not fatal), EINVAL with the reason.
    bool Refuse(int line, const char* reason, ErrorInfo* out);
    // A new download address, or null when it cannot be resolved (the
    // error is then in out).
    std::shared_ptr<const DownloadLocation> ResolveDownload(Connection& connection, uint64_t epoch, IOResult* out);
    // The whole item in one request.
    bool PutWhole(Connection& connection, ByteVector&& data, ErrorInfo* out);
    // A new session from byte 0, stored under the handle's path.
    bool CreateSession(Connection& connection, ErrorInfo* out);
    void RemoveStoredSession(const ODUploadSession& session);
    CloudClock& Clock() const;

    std::optional<CloudTransport> transport_;
    std::shared_ptr<Connection> connection_;
    std::string itemPath_;
    uint64_t size_ = 0;
    uint64_t desiredSize_ = 0;
    uint64_t partSize_ = 0;
    uint64_t uploaded_ = 0;
    ODUploadSession session_;
    std::shared_ptr<const DownloadLocation> download_;
    // Expired addresses met so far: an address resolved before the latest
    // expiry may be expired too.
    uint64_t downloadExpiries_ = 0;
    // Opened with Overwrite on an existing item, and nothing sent since.
    bool emptyAtClose_ = false;
};
