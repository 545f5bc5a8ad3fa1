#include "core/base/CoreServices.h"

#include "core/base/CoreLock.h"

CoreServices* CoreServices::instance_ = nullptr;
std::atomic<bool> CoreServices::started_{false};
std::atomic<int64_t> CoreServices::liveFuseVolumes{0};
std::atomic<int64_t> CoreServices::MountedVolumeCount{0};

CoreListenerList& GetCoreListenerList() {
    static CoreListenerList list;
    return list;
}

bool CoreServices::IsStarted() { return started_.load(std::memory_order_acquire); }

void CoreServices::MarkStarted(bool started) { started_.store(started, std::memory_order_release); }

bool CoreServices::AddListener(const CoreListener& entry) {
    if (entry.listener == nullptr) return false;
    CoreLockGuard lock;
    if (!GetCoreListenerList().Add(entry)) return false;
    // Folders and jobs keep lists of their own: the ones loaded already hear
    // it too, as those loaded later do.
    if (instance_ != nullptr) instance_->AddTransferListener(entry);
    return true;
}

bool CoreServices::RemoveListener(SyncCoreListener* listener) {
    CoreLockGuard lock;
    const bool removed = GetCoreListenerList().Remove(listener);
    // Left in a folder's list, it would be called after its owner freed it.
    if (instance_ != nullptr) instance_->RemoveTransferListener(listener);
    return removed;
}
