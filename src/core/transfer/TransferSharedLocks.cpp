// When the folder serves shared locks: the server's making and dropping, and
// its reports to the folder's listeners.
//
// Core thread throughout.
#include "core/transfer/BaseTransfer.h"

#include "core/base/RunContext.h"
#include "events/SharedLockRecord.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/DebugOptions.h"
#include "core/transfer/SharedLocksLink.h"
#include "core/transfer/SharedLocksScript.h"
#include "core/transfer/TransferLog.h"

namespace {

constexpr int kSynchronisedFolderType = 0;

}  // namespace

// Runs on each seconds tick and brings the server in line with three conditions: a files
// controller, this side being the server, and the setting. A replaced files controller drops the
// old server and makes a new one within the same call.
void BaseTransfer::UpdateSharedLocksServer() {
    const bool wanted = filesController != nullptr && selfIsSharedLocksServer &&
                        runContext->settings->Get<bool>(tsid::shared_locks);
    if (sharedLocks != nullptr) {
        if (!wanted) DropSharedLocksServer("no longer served here");
        else if (sharedLocksController != filesController.get()) DropSharedLocksServer("files controller changed");
        else return;
    }
    if (!wanted) return;
    const SharedLocksMaker& maker = GetSharedLocksMaker();
    // With no maker, or when the maker returns null below, sharedLocks stays null and the next
    // tick tries again.
    if (!maker) return;
    sharedLocks = maker(*this);
    if (sharedLocks == nullptr) return;
    // Kept as a bare pointer to compare with the current controller on later ticks; nothing here
    // reads through it.
    sharedLocksController = filesController.get();
    TransferLog::Folder(*this, TransferLog::kFolderMask, "shared locks server created");
}

void BaseTransfer::DropSharedLocksServer(const char* reason) {
    if (sharedLocks == nullptr) return;
    // Whoever else still holds it (a console listing) sees it stopped.
    const std::shared_ptr<SharedLocksLink> server = std::move(sharedLocks);
    // Both members are cleared before Stop, so code that Stop may reach sees no server and a
    // nested drop returns at once.
    sharedLocks = nullptr;
    sharedLocksController = nullptr;
    server->Stop();
    TransferLog::Folder(*this, TransferLog::kFolderMask, "shared locks server dropped: %s", reason);
}

void BaseTransfer::TickSharedLocksScript() {
    if (!sharedLocksScriptLoaded) {
        // Both early returns leave the flag unset, so the type and the option are looked at again
        // on the next tick.
        if (GetTransferType() != kSynchronisedFolderType) return;
        const DebugOptions* options = GetDebugOptions();
        const std::string path = options != nullptr ? options->GetSharedLocksScript() : std::string();
        if (path.empty()) return;
        // Read once: a test restarts the agent for another script.
        sharedLocksScriptLoaded = true;
        sharedLocksScript = SharedLocksScript::Load(*this, path);
    }
    // A load that gave nothing is not repeated, because the flag was set before it.
    if (sharedLocksScript) sharedLocksScript->OnSecondsTick();
}

void BaseTransfer::ReportSharedLockOpen(const std::string& path, const SharedLockRecord& lock,
                                        const std::shared_ptr<SharedLockOwner>& owner) {
    // Folders of type 0 report; other kinds stay silent, as in the two reports below.
    if (GetTransferType() != kSynchronisedFolderType) return;
    ForEachListener([&](SyncCoreListener& listener) { listener.OnSharedLockOpen(nullptr, this, path, lock, owner); });
}

void BaseTransfer::ReportSharedLockClose(const std::string& path) {
    if (GetTransferType() != kSynchronisedFolderType) return;
    ForEachListener([&](SyncCoreListener& listener) { listener.OnSharedLockClose(nullptr, this, path); });
}

void BaseTransfer::ReportSharedLockRevoked(const std::string& path, uint32_t access, uint32_t share, bool byTimeout) {
    if (GetTransferType() != kSynchronisedFolderType) return;
    ForEachListener([&](SyncCoreListener& listener) {
        listener.OnSharedLockRevoked(nullptr, this, path, access, share, byTimeout);
    });
}
