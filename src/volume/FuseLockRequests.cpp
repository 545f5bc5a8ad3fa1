#include "volume/FuseLockRequests.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "util/string/strfmt.h"

namespace {

// The waiting requests the driver may interrupt, by their driver handle. The
// driver keeps a handle alive while it calls the interrupt function, so a
// handle found here is the request's own.
class LockInterrupts {
public:
    static LockInterrupts& Get() {
        static LockInterrupts* const interrupts = new LockInterrupts;
        return *interrupts;
    }
    void Add(fuse_req_t req, FuseWaitingLockRequest* request) {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_[req] = request;
    }
    // A newer request may have the same handle once the old one was
    // answered: only the request's own entry goes.
    void Remove(fuse_req_t req, FuseWaitingLockRequest* request) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = waiting_.find(req);
        if (it != waiting_.end() && it->second == request) waiting_.erase(it);
    }
    static void OnInterrupt(fuse_req_t req, void* /*data*/) {
        LockInterrupts& self = Get();
        const std::lock_guard<std::mutex> lock(self.mutex_);
        const auto it = self.waiting_.find(req);
        if (it != self.waiting_.end()) it->second->Interrupt();
    }

private:
    std::mutex mutex_;
    std::map<fuse_req_t, FuseWaitingLockRequest*> waiting_;
};

// Parked lock requests, each queued on its volume's disk pool again when
// its time comes. One thread for the process, started at the first park and
// never ended; it never runs a request's step itself.
class LockRetryTimer {
public:
    static LockRetryTimer& Get() {
        static LockRetryTimer* const timer = new LockRetryTimer;
        return *timer;
    }
    void Park(std::unique_ptr<FuseRequest> request, std::chrono::steady_clock::time_point due) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        std::weak_ptr<FUSEVolume> volume = request->GetVolume()->weak_from_this();
        parked_.emplace(due, Parked{std::move(volume), std::move(request)});
        changed_.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (parked_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto due = parked_.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            Parked parked = std::move(parked_.begin()->second);
            parked_.erase(parked_.begin());
            lock.unlock();
            // The next attempt sees an answer given meanwhile (time-out,
            // shutdown) and ends there. A volume gone meanwhile took its
            // session along: nothing can be answered, and the request counts
            // in nobody.
            if (const std::shared_ptr<FUSEVolume> volume = parked.volume.lock())
                volume->RunRequestOnDisk(std::move(parked.request));
            else
                (void)parked.request.release();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    struct Parked {
        std::weak_ptr<FUSEVolume> volume;
        std::unique_ptr<FuseRequest> request;
    };
    std::multimap<std::chrono::steady_clock::time_point, Parked> parked_;
};

int CallErrno(int rc) { return rc == 0 ? 0 : errno; }

bool IsBusy(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EACCES; }

}  // namespace

// ---- log text

const char* FlockSerializer::TypeName(int type) {
    switch (type) {
        case F_RDLCK:
            return "F_RDLCK";
        case F_UNLCK:
            return "F_UNLCK";
        case F_WRLCK:
            return "F_WRLCK";
        default:
            return "UNKNOWN";
    }
}

std::string FlockSerializer::ToString() const {
    return StrFormat("{t:%d %s wh:%d s:%Ld l:%Ld pid:%d}", static_cast<int>(lock_.l_type), TypeName(lock_.l_type),
                     static_cast<int>(lock_.l_whence), static_cast<int64_t>(lock_.l_start),
                     static_cast<int64_t>(lock_.l_len), static_cast<int>(lock_.l_pid));
}

// ---- waiting locks

FuseWaitingLockRequest::FuseWaitingLockRequest(FUSEVolume* volume, fuse_req_t req, const fuse_file_info* fi,
                                               bool waits)
    : FuseRequestOnFileHandle(volume, req, fi), driverRequest_(req), waits_(waits) {
    if (!waits_) return;
    LockInterrupts::Get().Add(driverRequest_, this);
    if (const FuseDriverTable* driver = FuseDriver::Get())
        driver->req_interrupt_func(driverRequest_, &LockInterrupts::OnInterrupt, nullptr);
}

FuseWaitingLockRequest::~FuseWaitingLockRequest() {
    if (waits_) LockInterrupts::Get().Remove(driverRequest_, this);
}

FuseRequest::State FuseWaitingLockRequest::AttemptOnDisk() {
    if (IsAnswered()) return DONE;
    if (interrupted_.load(std::memory_order_acquire)) return ReplyError(EINTR, "interrupted");
    if (!GetVolume()->CanProcessRequests()) return ReplyError(EPIPE, "the volume can't process requests anymore");
    const int fd = OpenDescriptor();
    if (fd == -1) return DONE;
    const int err = Attempt(fd);
    if (err == 0) return ReplyError(0);
    if (!waits_ || !IsBusy(err)) return ReplyError(err, FailureText());
    LockRetryTimer::Get().Park(std::unique_ptr<FuseRequest>(this),
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMillis));
    return DETACHED;
}

// ---- flock

FuseFlockRequest::FuseFlockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi,
                                   int op)
    : FuseWaitingLockRequest(volume, req, fi, (op & LOCK_NB) == 0 && (op & LOCK_UN) == 0), ino_(ino), op_(op) {
    Log("create, pid = %d, ino = %Lu, op = %d", static_cast<int>(GetPid()), ino_, op_);
}

FuseFlockRequest::~FuseFlockRequest() { Log("destroy"); }

int FuseFlockRequest::Attempt(int fd) {
    int rc;
    do rc = ::flock(fd, op_ | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return CallErrno(rc);
}

// ---- getlk

FuseGetLockRequest::FuseGetLockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi,
                                       const struct flock& lock)
    : FuseRequestOnFileHandle(volume, req, fi), ino_(ino), lock_(lock) {
    const FlockSerializer text(lock_);
    Log("pid = %d, ino = %Lu, flock = %O", static_cast<int>(GetPid()), ino_, &text);
}

FuseGetLockRequest::~FuseGetLockRequest() { Log("destroy"); }

FuseRequest::State FuseGetLockRequest::PerformOnDisk() {
    if (IsAnswered()) return DONE;
    const int fd = OpenDescriptor();
    if (fd == -1) return DONE;
    // Open-file-description locks take no process id, on a query too.
    struct flock lock = lock_;
    lock.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return ReplyError(errno, "getlk");
    // The first conflicting lock, or F_UNLCK over a free range.
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_lock(req, &lock); });
    return DONE;
}

// ---- setlk

FuseSetLockRequest::FuseSetLockRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino, const fuse_file_info* fi,
                                       const struct flock& lock, int sleep)
    : FuseWaitingLockRequest(volume, req, fi, sleep > 0 && lock.l_type != F_UNLCK),
      ino_(ino),
      lock_(lock),
      sleep_(sleep) {
    const FlockSerializer text(lock_);
    Log("pid = %d, ino = %Lu, flock = %O, sleep = %d", static_cast<int>(GetPid()), ino_, &text, sleep_);
    // Open-file-description locks take no process id.
    lock_.l_pid = 0;
}

FuseSetLockRequest::~FuseSetLockRequest() { Log("destroy"); }

int FuseSetLockRequest::Attempt(int fd) {
    struct flock lock = lock_;
    return CallErrno(::fcntl(fd, F_OFD_SETLK, &lock));
}
