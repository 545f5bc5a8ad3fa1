// The core's side of the session statistics: what the controller reads of
// the core object.

#include <atomic>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/state/SessionStatController.h"
#include "core/base/UsageTotals.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"

namespace {

// Supplies the session statistics with current figures, read from the core at each call rather
// than cached. The controller asks through a host object that forwards to the core, while the
// usage totals come from a source registered for the whole process. That source is stored as a
// bare pointer, so it must stay valid while anyone may still read totals.
std::atomic<const UsageTotalsSource*> g_usageTotals{nullptr};

class CoreSessionStatHost final : public SessionStatHost {
public:
    explicit CoreSessionStatHost(SyncManager& core) : core_(core) {}

    bool IsShuttingDown() const override { return core_.IsShutdownStarted(); }
    bool IsCoreStarted() const override { return SyncManager::IsStarted(); }
    uint64_t GetDownloadSpeed() const override { return core_.GetTotals().transfers.downRate; }
    uint64_t GetUploadSpeed() const override { return core_.GetTotals().transfers.upRate; }
    const std::vector<BaseTransfer*>& GetStatTransfers() const override { return core_.GetTransfers(); }
    DiskIO* GetStatDiskIO() const override { return core_.GetDiskIO().get(); }
    SystemResources* GetStatResources() const override { return core_.GetSystemResources(); }
    int32_t GetDiskListInterval() const override {
        const TransferSettings* layer = core_.GetCoreSettings();
        // Without a settings layer the interval falls back to 60.
        return layer != nullptr ? layer->Get<int32_t>(tsid::disk_list_interval) : 60;
    }
    std::pair<uint64_t, uint64_t> GetUsageTotals() const override {
        const UsageTotals totals = GetUsageDataTotals();
        return {totals.down, totals.up};
    }

private:
    SyncManager& core_;
};

}  // namespace

// The release store pairs with the acquire loads in the readers, so whatever was written to the
// source before this call is visible to them.
void SetUsageTotalsSource(const UsageTotalsSource* source) { g_usageTotals.store(source, std::memory_order_release); }

UsageTotals GetUsageDataTotals() {
    const UsageTotalsSource* source = g_usageTotals.load(std::memory_order_acquire);
    // A missing source and a source without this function both give default totals, so callers
    // need no check.
    return source != nullptr && source->data != nullptr ? source->data() : UsageTotals{};
}

UsageTotals GetUsageNetworkTotals() {
    const UsageTotalsSource* source = g_usageTotals.load(std::memory_order_acquire);
    return source != nullptr && source->network != nullptr ? source->network() : UsageTotals{};
}

void SyncManager::CreateSessionStats() {
    // The host comes first because the controller is built on a reference to it.
    sessionStatHost_ = std::make_unique<CoreSessionStatHost>(*this);
    sessionStats_ = std::make_unique<SessionStatController>(*sessionStatHost_);
}
