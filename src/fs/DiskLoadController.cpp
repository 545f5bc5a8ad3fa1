#include "fs/DiskLoadController.h"

#include <utility>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/Log.h"

namespace {

constexpr const char* kLoadControllerSource = QS_ASSERT_SOURCE("fs/DiskLoadController");

int32_t AtLeastOne(int32_t limit) { return limit < 1 ? 1 : limit; }

}  // namespace

DiskLoadController::DiskLoadController(const TransferSettings& settings)
    : DiskLoadController(settings.Get<int>(tsid::disk_max_parallel_io)) {}

DiskLoadController::DiskLoadController(int32_t limit) : limit_(AtLeastOne(limit)) {}

void DiskLoadController::SetLimit(int32_t limit) { limit_.store(AtLeastOne(limit), std::memory_order_relaxed); }

void DiskLoadController::Acquire(int64_t driveId, Callback callback) {
    const int32_t limit = GetLimit();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Drive& drive = drives_[driveId];
        if (drive.inUse >= limit) {
            drive.waiting.push_back(std::move(callback));
            return;
        }
        ++drive.inUse;
    }
    callback(DiskIOQuota(driveId));
}

void DiskLoadController::Release(int64_t driveId) {
    Callback next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = drives_.find(driveId);
        if (it == drives_.end()) {
            ReportAssertFailure(kLoadControllerSource, 60, kAssertCode);
            return;
        }
        Drive& drive = it->second;
        if (!drive.waiting.empty()) {
            // The quota passes on; in use stays.
            next = std::move(drive.waiting.front());
            drive.waiting.pop_front();
        } else if (--drive.inUse <= 0) {
            drives_.erase(it);
        }
    }
    if (next) next(DiskIOQuota(driveId));
}

int32_t DiskLoadController::GetInUse(int64_t driveId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drives_.find(driveId);
    return it == drives_.end() ? 0 : it->second.inUse;
}

size_t DiskLoadController::GetWaiting(int64_t driveId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drives_.find(driveId);
    return it == drives_.end() ? 0 : it->second.waiting.size();
}

bool DiskLoadController::IsIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drives_.empty();
}

size_t DiskLoadController::DropWaiting() {
    std::vector<Callback> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = drives_.begin(); it != drives_.end();) {
            for (Callback& callback : it->second.waiting) dropped.push_back(std::move(callback));
            it->second.waiting.clear();
            if (it->second.inUse <= 0) it = drives_.erase(it);
            else ++it;
        }
    }
    if (!dropped.empty()) LogPrintMasked(2, "DiskLoadController: dropped %z waiting requests", dropped.size());
    const size_t count = dropped.size();
    dropped.clear();
    return count;
}

void DiskLoadController::CheckIdle() {
    if (!IsIdle()) AssertFailed(kLoadControllerSource, 33, kAssertCode);
}
