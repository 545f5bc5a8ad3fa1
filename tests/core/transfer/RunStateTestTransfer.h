#pragma once
// A concrete transfer on the real BaseTransfer, for the creation and run
// state tests: its files controller is the one the test hands it, it counts
// its discovery starts and setting calls, and it records what its listeners
// hear.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status/FolderState.h"
#include "core/NullTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/PeersPolicy.h"
#include "core/transfer/BaseTransfer.h"
#include "util/time/CoreClock.h"

namespace runstate {

// The core clocks at given seconds for a test, put back afterwards (an
// error made at wall-clock second 0 counts as invalid).
class ScopedCoreClock {
public:
    ScopedCoreClock(int64_t now, int64_t wallNow) : savedNow_(CoreNow.load()), savedWall_(CoreWallNow.load()) {
        CoreNow = now;
        CoreWallNow = wallNow;
    }
    ~ScopedCoreClock() {
        CoreNow = savedNow_;
        CoreWallNow = savedWall_;
    }
    ScopedCoreClock(const ScopedCoreClock&) = delete;
    ScopedCoreClock& operator=(const ScopedCoreClock&) = delete;

private:
    int64_t savedNow_;
    int64_t savedWall_;
};

class TestTransfer : public BaseTransfer {
public:
    TestTransfer() : BaseTransfer(NullTransfer::TestContext()) {}

    std::string GetName() const override { return "run state"; }
    const std::string& GetPath() const override { return path_; }
    uint64_t GetKey() const override { return 0; }
    bool Unload(bool) override { return true; }
    void ApplyDescription(const AddTransferParams&) override {}
    ErrorInfo InitNew(AddTransferParams&) override { return ErrorInfo(); }
    int GetTransferType() const override { return 0; }
    int GetAccessType() const override { return 1; }
    bool IgnoresGlobalPause() const override { return ignoresGlobalPause; }
    void InitDiscovery() override { ++discoveryStarts; }
    void ApplySettings(uint64_t id, const TransferSettings::BaseVal*, const TransferSettings::BaseVal*) override {
        appliedSettings.push_back(id);
    }

    void SetMerge(bool on) { runContext->settings->Set<bool>(tsid::merge_while_paused, on); }
    bool PausedBy(uint32_t sources) const { return folderState->IsPaused(sources); }
    bool StoppedBy(uint32_t sources) const { return folderState->IsStopped(sources); }
    FolderState& State() { return *folderState; }

    using BaseTransfer::CreatePeriodicTasks;
    using BaseTransfer::ResetFileError;
    using BaseTransfer::SetInitialRunState;
    using BaseTransfer::dateAdded;
    using BaseTransfer::downloadErrors;
    using BaseTransfer::filesController;
    using BaseTransfer::mcInfo;
    using BaseTransfer::peers;
    using BaseTransfer::peersPolicy;
    using BaseTransfer::resetFileErrorTask;
    using BaseTransfer::updatePeersStatTask;

    bool ignoresGlobalPause = false;
    int discoveryStarts = 0;
    int controllersMade = 0;
    std::vector<uint64_t> appliedSettings;
    std::shared_ptr<SyncFilesController> controllerToMake;

protected:
    std::shared_ptr<SyncFilesController> CreateFilesController(bool) override {
        ++controllersMade;
        return controllerToMake;
    }
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict&) override {
        return nullptr;
    }

private:
    std::string path_;
};

// The run-state callbacks a transfer listener hears, as short texts:
// "paused:1" (global), "resumed:0", "removed", "property:3".
class Heard final : public SyncCoreListener {
public:
    void OnTransferPaused(BaseTransfer*, bool global) override { lines.push_back(global ? "paused:1" : "paused:0"); }
    void OnTransferResumed(BaseTransfer*, bool global) override {
        lines.push_back(global ? "resumed:1" : "resumed:0");
    }
    void OnTransferRemoved(BaseTransfer*) override { lines.push_back("removed"); }
    void OnTransferPropertyChanged(BaseTransfer*, int property) override {
        lines.push_back("property:" + std::to_string(property));
    }
    std::vector<std::string> Take() { return std::exchange(lines, {}); }

    std::vector<std::string> lines;
};

// A connected peer that records the entries it is offered.
class OfferedPeer final : public SyncPeer {
public:
    OfferedPeer(BaseTransfer& transfer, const PeerID& id)
        : SyncPeer(transfer.GetRunContext()->settings, id, &transfer, kPeerPlain, nullptr) {}
    bool IsOnline() const override { return true; }
    void OnFileWantsDownload(SyncFileEntry* entry, bool) override { offered.push_back(entry); }

    std::vector<SyncFileEntry*> offered;
};

}  // namespace runstate
