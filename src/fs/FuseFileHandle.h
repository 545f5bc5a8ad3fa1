#pragma once
// The on-demand volume's open-file record, as far as its descriptor helpers
// go. stand-in until the on-demand volume exists, which adds its own fields.
//
// Threads: several volume threads may call GetFd at once. The descriptor is
// an atomic read without the lock; the open happens only under the record's
// mutex after a second look, so a file is opened at most once per record.

#include <atomic>
#include <mutex>
#include <string>

class FuseFileHandle {
public:
    FuseFileHandle(std::string path, int openFlags) : path_(std::move(path)), openFlags_(openFlags) {}
    // The volume closes the descriptor before releasing the record; one
    // still open here is fatal.
    ~FuseFileHandle();
    FuseFileHandle(const FuseFileHandle&) = delete;
    FuseFileHandle& operator=(const FuseFileHandle&) = delete;

    // Opens the file on first use with the record's flags; a file the flags
    // may create is created 0600. -1 when the open fails (the error number
    // is kept; the next call tries again).
    int GetFd();
    bool HasFd() const { return fd_.load(std::memory_order_acquire) != -1; }
    // Write-only or read-write, whatever other flags are set.
    bool IsOpenForWrite() const { return (openFlags_ & 3) != 0; }
    int SavedError() const { return savedError_.load(std::memory_order_relaxed); }
    // Closes the descriptor when it is open.
    void Close();

private:
    std::mutex mutex_;
    std::atomic<int> savedError_{0};
    std::atomic<int> fd_{-1};
    std::string path_;
    int openFlags_;
};
