#include "net/NetGlobals.h"

#include <algorithm>
#include <system_error>

#include "util/print/LogPrint.h"

namespace Net {

namespace {

constexpr uint32_t kQuotaLog = LOG_INFO | LOG_NET;
// No mode was given to a new pool yet: the first refill tells it.
constexpr uint8_t kNoAppliedMode = 0xFF;
constexpr int kKiBShift = 10;

int32_t RateKiB(int64_t rate) {
    if (rate == Globals::kNoLimit) return -1;
    return static_cast<int32_t>(rate >> kKiBShift);
}

uint64_t PoolLimit(int64_t limit) { return limit < 0 ? 0 : static_cast<uint64_t>(limit); }

}  // namespace

const char* const Globals::kTooLowWarningText =
    "Your speed limit is too low for the XVQ or other uTP protocols to work correctly and could cause slow and "
    "stalled Jobs. Please raise the speed limit in the Bandwidth scheduler.";

Globals::Globals()
    : appliedUploadMode_(kNoAppliedMode),
      uploadPool_(std::make_unique<Quota::Pool>()),
      appliedDownloadMode_(kNoAppliedMode),
      downloadPool_(std::make_unique<Quota::Pool>()) {}

Globals::~Globals() { StopThread(); }

void Globals::SetLimits(int64_t uploadLimit, bool uploadLimited, int64_t downloadLimit, bool downloadLimited,
                        uint8_t mode) {
    uploadLimit_.store(uploadLimit, std::memory_order_relaxed);
    uploadMode_.store(uploadLimited ? mode : kModeNotLimited, std::memory_order_relaxed);
    downloadLimit_.store(downloadLimit, std::memory_order_relaxed);
    downloadMode_.store(downloadLimited ? mode : kModeNotLimited, std::memory_order_relaxed);
}

void Globals::SetHardLimit(int64_t bytesPerSecond) {
    uploadHardLimit_.store(bytesPerSecond, std::memory_order_relaxed);
    downloadHardLimit_.store(bytesPerSecond, std::memory_order_relaxed);
}

int32_t Globals::GetUploadRateKiB() const { return RateKiB(currentUploadRate_.load(std::memory_order_relaxed)); }

int32_t Globals::GetDownloadRateKiB() const { return RateKiB(currentDownloadRate_.load(std::memory_order_relaxed)); }

void Globals::StartThread() {
    StopThread();
    {
        std::lock_guard<std::mutex> lock(sleepLock_);
        stop_ = false;
    }
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& error) {
        {
            std::lock_guard<std::mutex> lock(sleepLock_);
            stop_ = true;
        }
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

void Globals::StopThread() {
    {
        std::lock_guard<std::mutex> lock(sleepLock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Globals::RaiseLargestUdpPayload(uint64_t payload) {
    uint64_t current = largestUdpPayload_.load(std::memory_order_relaxed);
    while (current < payload &&
           !largestUdpPayload_.compare_exchange_weak(current, payload, std::memory_order_relaxed)) {
    }
}

void Globals::ApplyMode(Quota::Pool& pool, uint8_t mode, uint8_t& applied) {
    if (mode == applied) return;
    applied = mode;
    pool.SetLimitedClasses(mode != kModeNotLimited, mode == 1);
}

void Globals::RefillPools(bool precise) {
    const int64_t uploadLimit = uploadLimit_.load(std::memory_order_relaxed);
    const int64_t uploadHard = uploadHardLimit_.load(std::memory_order_relaxed);
    ApplyMode(*uploadPool_, uploadMode_.load(std::memory_order_relaxed), appliedUploadMode_);
    if (precise)
        uploadPool_->TickPrecise(PoolLimit(uploadHard), PoolLimit(uploadLimit));
    else
        uploadPool_->TickAveraged(PoolLimit(uploadHard), PoolLimit(uploadLimit));

    const int64_t downloadLimit = downloadLimit_.load(std::memory_order_relaxed);
    const int64_t downloadHard = downloadHardLimit_.load(std::memory_order_relaxed);
    ApplyMode(*downloadPool_, downloadMode_.load(std::memory_order_relaxed), appliedDownloadMode_);
    if (precise)
        downloadPool_->TickPrecise(PoolLimit(downloadHard), PoolLimit(downloadLimit));
    else
        downloadPool_->TickAveraged(PoolLimit(downloadHard), PoolLimit(downloadLimit));

    currentUploadRate_.store(uploadLimit, std::memory_order_relaxed);
    currentDownloadRate_.store(downloadLimit, std::memory_order_relaxed);
}

void Globals::RunPayloadCheck(Clock::time_point now) {
    const uint64_t hard = PoolLimit(uploadHardLimit_.load(std::memory_order_relaxed));
    const uint64_t limit = PoolLimit(uploadLimit_.load(std::memory_order_relaxed));
    const uint64_t largest = largestUdpPayload_.load(std::memory_order_relaxed);
    const uint64_t payload = std::max(kMinUdpPayload, std::min(uploadPool_->PerSocketShare(hard, limit), largest));
    udpPayloadLimit_.store(payload, std::memory_order_relaxed);

    const bool tooLow = uploadPool_->IsShareTooLow(hard, limit, payload);
    if (tooLow) {
        if (IsPrecise() && !warningShown_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(sinkLock_);
            if (warningSink_ != nullptr) warningSink_->ShowRateLimitWarning(kTooLowWarningText);
            warningShown_.store(true, std::memory_order_relaxed);
        }
        warningDeadline_ = now + kWarningHold;
        return;
    }
    if (warningShown_.load(std::memory_order_relaxed) && now > warningDeadline_) {
        std::lock_guard<std::mutex> lock(sinkLock_);
        if (warningSink_ != nullptr) warningSink_->RemoveRateLimitWarning();
        warningShown_.store(false, std::memory_order_relaxed);
    }
}

void Globals::SetWarningSink(RateWarningSink* sink) {
    std::lock_guard<std::mutex> lock(sinkLock_);
    warningSink_ = sink;
}

void Globals::ThreadMain() {
    bool precise = IsPrecise();
    LogPrintMasked(kQuotaLog, "Quota mode changed, precise=%d", precise ? 1 : 0);
    warningDeadline_ = Clock::now();
    int untilCheck = kFirstCheckCycle;
    std::unique_lock<std::mutex> lock(sleepLock_);
    while (!stop_) {
        lock.unlock();
        RefillPools(precise);
        if (--untilCheck == 0) {
            untilCheck = kCheckEveryCycles;
            RunPayloadCheck(Clock::now());
            const bool now = IsPrecise();
            if (now != precise) {
                precise = now;
                LogPrintMasked(kQuotaLog, "Quota mode changed, precise=%d", precise ? 1 : 0);
            }
        }
        lock.lock();
        wake_.wait_for(lock, kCyclePeriod, [this] { return stop_; });
    }
}

Globals& GetGlobals() {
    static Globals globals;
    return globals;
}

Quota::Links GetTransferLinks() { return GetGlobals().TransferLinks(); }

Quota::Links GetServiceLinks() { return Quota::Links{}; }

}  // namespace Net
