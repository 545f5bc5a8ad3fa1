// Small controller services for jobs, the indexer, the torrent engine and
// the local interfaces: indexing progress and a few folder settings with the
// storage's capabilities.
#include <memory>

#include "core/files/folder/FilesControllerListener.h"
#include "core/base/RunContext.h"
#include "core/base/ScheduledJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/time/CoreClock.h"

namespace {

// Added to a scan's flag word while the initial scan is pending.
constexpr uint32_t kInitialScanFlags = 0x2 | 0x4;

bool HelperSettingOn(const std::shared_ptr<TransferSettings>& settings, uint64_t id) {
    return settings && settings->Get<bool>(id);
}

}  // namespace

void SyncFilesController::OnIndexingProgress(uint64_t bytes, bool finished) {
    indexedBytes.fetch_add(bytes, std::memory_order_relaxed);
    // The tick, the flag and the transfer's counters are the core thread's:
    // a worker posts them. The transfer dies on the core thread, so a worker
    // calling it could run into its destructor.
    auto mark = [weak = weak_from_this(), bytes, finished] {
        if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) {
            fc->scans.MarkLocalActivity();
            if (bytes != 0 || finished) fc->ForwardIndexingProgress(bytes, finished);
        }
    };
    RunInMessageThread(std::move(mark));
}

void SyncFilesController::ForwardIndexingProgress(uint64_t bytes, bool finished) {
    GetListener()->AddIndexingProgress(bytes, finished ? 1 : 0);
}

bool SyncFilesController::IsLazyIndexing() const {
    if (!HelperSettingOn(settings, tsid::lazy_indexing)) return false;
    const std::shared_ptr<RunContext>& context = SyncMessageThread::Get().GetRunContext();
    return !context || !context->features || context->features->lazyIndexing;
}

uint32_t SyncFilesController::GetAclMode() const { return shareContext ? shareContext->GetEffectiveAclMode() : 0; }

void SyncFilesController::SetWindowsAclMode(uint32_t mode) {
    // A read-only setting is refused and logged by the settings layer.
    if (settings) settings->Set<int>(tsid::windows_fs_acl_mode, static_cast<int>(mode));
}

bool SyncFilesController::AreSymlinksSupported() const {
    if (!HelperSettingOn(settings, tsid::fs_symlinks_supported)) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    return bridge && bridge->SupportsSymlinks();
}

bool SyncFilesController::FollowsSymlinks() const {
    if (!HelperSettingOn(settings, tsid::follow_symlinks)) return false;
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    return bridge && bridge->CanFollowSymlinks();
}

uint32_t SyncFilesController::AddInitialScanFlags(uint32_t flags) const {
    return scans.IsInitialPending() ? flags | kInitialScanFlags : flags;
}

int64_t SyncFilesController::GetMTimeResolution() const {
    return shareContext ? shareContext->GetMTimeResolution() : 0;
}
