#pragma once
// The base of every cloud handle (files, folders, links): it keeps the
// handle's path parsed as a cloud path, whose path part names the object
// inside the storage, and turns failed responses into the handle's error.
// Operations a provider does not implement keep the SyncHandle defaults.
//
// Threads: the SyncHandle rules (one user at a time, or the handle's own
// mutex after EnsureMutex).

#include <cstdint>
#include <string>

#include "cloud/CloudConnection.h"
#include "fs/util/Handle.h"
#include "util/memory/ByteVector.h"
#include "util/path/CloudPath.h"

// The longest link target an object may carry; a longer one is reported
// with SE_FS_INVALID_SYMLINK and this text, never as a file.
inline constexpr uint64_t kCloudMaxLinkSize = 1024;
inline constexpr char kCloudLinkTooLongText[] = "Link too long";
inline constexpr char kCloudLinkNotReadText[] = "Link target not read";

class CloudHandle : public SyncHandle {
public:
    // A path with a backslash is reported (a non-fatal assertion); the
    // handle is made all the same.
    explicit CloudHandle(const std::string& path);

    const CloudPathT<std::string>& GetCloudPath() const { return cloudPath; }

    // Cloud objects have no immutable flag to clear.
    bool ClearImmutableFlag() override { return false; }

    // A failed response (an error code, a system error or a status outside
    // 200..299) becomes the handle's last error and out's (when given):
    // true. A good one changes nothing: false.
    bool SetErrorFromResponse(const CloudResponse& response, ErrorInfo* out = nullptr);
    bool SetError(const ErrorInfo& error, ErrorInfo* out = nullptr);

    // The size of part n (counted from 1) of an upload of totalSize bytes in
    // parts of partSize: partSize, or what is left for the last part; 0 for
    // a part beyond the end (and for part 0).
    static uint64_t GetPartSize(uint64_t part, uint64_t partSize, uint64_t totalSize);

protected:
    // The body of a ranged read of count bytes into the buffer: its byte
    // count, also in out. A body longer than count is not the range asked
    // for: the read fails (EIO, "<service> replied with more bytes ..."),
    // nothing copied.
    uint32_t TakeRangeReply(const ByteVector& data, void* buffer, uint32_t count, IOResult* out, const char* service);

protected:
    CloudPathT<std::string> cloudPath;
};

// The base of the handles of open files: the position of Read and Write,
// which do a ReadAt or WriteAt there and move it on by what that did; the
// lock is not held meanwhile.
class CloudPositionedHandle : public CloudHandle {
public:
    using CloudHandle::CloudHandle;

    bool Seek(uint64_t position) override {
        Lock lock(this);
        position_ = position;
        return true;
    }
    uint32_t Read(void* buffer, uint32_t count) override {
        return AtPosition([&](uint64_t position) { return ReadAt(buffer, count, position); });
    }
    uint32_t Write(const void* buffer, uint32_t count) override {
        return AtPosition([&](uint64_t position) { return WriteAt(buffer, count, position); });
    }

protected:
    uint64_t position_ = 0;

private:
    template <class IO>
    uint32_t AtPosition(IO io) {
        uint64_t position = 0;
        {
            Lock lock(this);
            position = position_;
        }
        const uint32_t n = io(position);
        Lock lock(this);
        position_ += n;
        return n;
    }
};

// The base of the handles that hold no data (folders): seeks, reads,
// writes and copies do nothing, answer 0 or false and set no error.
class CloudContentlessHandle : public CloudHandle {
public:
    using CloudHandle::CloudHandle;

    bool Seek(uint64_t) override { return false; }
    bool Truncate(uint64_t, ErrorInfo*) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
    bool CopyFrom(const std::string&, FileType) override { return false; }
};
