#pragma once
// The lock requests: flock, getlk and setlk. Locks are taken on the storage
// folder's file through the descriptor of the volume's open file, flock
// locks with flock and record locks with the open-file-description locks of
// fcntl, so a lock belongs to the open file that asked for it, lasts while
// its descriptor is open and conflicts with other open files of the volume
// and with local programs. The volume keeps no lock table: the system does.
//
// A lock that is to be waited for (setlk with sleep, flock without
// LOCK_NB) never holds a disk worker: each attempt is a non-blocking one on
// a worker, and a refused attempt parks the request on a timer that queues
// the next one. The driver's interrupt of such a request (the caller was
// killed or signalled) ends the wait with EINTR at the next attempt.
//
// Threads: constructors on the loop thread; the core steps are those of
// FuseRequestOnFileHandle; PerformOnDisk on a disk worker; the timer's own
// thread only hands parked requests back to the disk pool.

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "volume/FuseFileRequests.h"
#include "util/string/StringSerializable.h"

// The text of a lock description for one log line.
class FlockSerializer final : public StringSerializable {
public:
    explicit FlockSerializer(const struct flock& lock) : lock_(lock) {}
    std::string ToString() const override;
    static const char* TypeName(int type);

private:
    const struct flock& lock_;
};

// A request that may wait for its lock: it attempts without blocking and is
// parked between attempts.
class FuseWaitingLockRequest : public FuseRequestOnFileHandle {
public:
    // Between two attempts of a waiting lock.
    static constexpr int64_t kRetryMillis = 20;

    FuseWaitingLockRequest(FUSEVolume* volume, fuse_req_t req, const fuse_file_info* fi, bool waits);
    ~FuseWaitingLockRequest() override;
    // Any thread: the driver's interrupt of the request.
    void Interrupt() { interrupted_.store(true, std::memory_order_release); }

protected:
    // One attempt on the open descriptor, in the form that never blocks;
    // 0 or the errno. A busy lock is EAGAIN or EWOULDBLOCK.
    virtual int Attempt(int fd) = 0;
    virtual const char* FailureText() const = 0;
    // The disk step of every attempt: answers, or parks the request for
    // the next one (DETACHED).
    State AttemptOnDisk();

private:
    const fuse_req_t driverRequest_;
    const bool waits_;
    std::atomic<bool> interrupted_{false};
};

class FuseFlockRequest final : public FuseWaitingLockRequest {
public:
    FuseFlockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi, int op);
    ~FuseFlockRequest() override;
    const char* GetName() const override { return "flock"; }
    State PerformOnDisk() override { return AttemptOnDisk(); }

protected:
    int Attempt(int fd) override;
    const char* FailureText() const override { return "flock"; }

private:
    const uint64_t ino_;
    const int32_t op_;
};

class FuseGetLockRequest final : public FuseRequestOnFileHandle {
public:
    FuseGetLockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi,
                       const struct flock& lock);
    ~FuseGetLockRequest() override;
    const char* GetName() const override { return "getlk"; }
    State PerformOnDisk() override;

private:
    const uint64_t ino_;
    struct flock lock_;
};

class FuseSetLockRequest final : public FuseWaitingLockRequest {
public:
    FuseSetLockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi,
                       const struct flock& lock, int sleep);
    ~FuseSetLockRequest() override;
    const char* GetName() const override { return "setlk"; }
    State PerformOnDisk() override { return AttemptOnDisk(); }

protected:
    int Attempt(int fd) override;
    const char* FailureText() const override { return "setlk"; }

private:
    const uint64_t ino_;
    struct flock lock_;
    const int32_t sleep_;
};
