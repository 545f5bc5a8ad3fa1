/*
 * Ties the one UsageStatistics object to the running core. AttachUsageStatistics gives it
 * callbacks that read the core, a "stat" section in the state file and a listener for ticks,
 * config load, shutdown and finished files, and makes it the source of request parameters, totals
 * and page events. ReleaseUsageStatistics takes the hooks back, and DetachUsageStatistics first
 * removes the section from the state file. The hooks change under the core lock. Some callbacks
 * and the section hold a reference to the core, so the core must outlive them.
 */
#include "desktop/CoreUsageStatistics.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/SyncApiConnection.h"
#include "core/files/jobs/CancelDownloadingEntryMessage.h"
#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/TransferSize.h"
#include "core/state/links/UIStartupOptions.h"
#include "core/base/UsageCounters.h"
#include "core/base/UsageTotals.h"
#include "core/agent/wndmain.h"
#include "desktop/UsageStatistics.h"
#include "feedback/LogFeedback.h"
#include "gui/webui/SyncJSApi.h"
#include "gui/webui/SyncUIListener.h"
#include "net/NetGlobals.h"
#include "torrent/TorrentController.h"
#include "core/agent/TorrentSession.h"
#include "core/transfer/SyncFolder.h"
#include "util/process/ProcessState.h"

namespace {

// Builds a snapshot of plain copies, so the result stays valid after the core's folders and peers
// change. Transfers that are not a SyncFolder, and hidden folders, are left out.
std::vector<UsageFolder> CoreFolders(SyncManager& core) {
    std::vector<UsageFolder> folders;
    for (BaseTransfer* transfer : core.GetTransfers()) {
        const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
        if (folder == nullptr || folder->IsHidden()) continue;
        UsageFolder out;
        out.displayPath = folder->GetPath();
        const TransferSize* size = folder->GetTransferSizeOrNull();
        // A folder without a size object yet is still listed, with 0 files.
        out.files = size != nullptr ? size->GetTreeSize().GetFiles() : 0;
        out.selectiveSync = folder->IsSelectiveSync();
        // Folds the access types into two values: 1 stays 1, and anything else, such as 0 or 3,
        // becomes 2.
        out.access = folder->GetAccessType() == 1 ? 1 : 2;
        for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
            if (!peer) continue;
            const PeerID id = peer->GetPeerID();
            const ByteVector& user = peer->GetUserId();
            // The ids are raw bytes, not text. Passing the length keeps zero bytes, at which a
            // string built from the pointer alone would stop.
            out.peers.push_back({std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()),
                                 std::string(reinterpret_cast<const char*>(user.data()), user.size()),
                                 peer->IsOnline(), peer->GetLastSeen()});
        }
        folders.push_back(std::move(out));
    }
    return folders;
}

// Answers for the counters that the core's own classes keep. Any other counter reads as 0 here, so
// a new core-side counter needs its own case.
uint64_t CoreCount(UsageStatistics::Counter counter) {
    using Counter = UsageStatistics::Counter;
    using UsageCounters::Event;
    switch (counter) {
        case Counter::tpr: return SyncDiscovery::GetTrackerListsReceived();
        case Counter::ppr: return SyncDiscovery::GetPingsReceived();
        case Counter::enf: return UsageCounters::Get(Event::kNestedFolderRefused);
        case Counter::eaf: return UsageCounters::Get(Event::kFolderAddFailed);
        case Counter::ssfs: return UsageCounters::Get(Event::kReadOnlyFileSelected);
        case Counter::ssfc: return CancelDownloadingEntryMessage::GetCancelledCount();
        default: return 0;
    }
}

std::pair<uint64_t, uint64_t> NetworkBytes() {
    Net::Globals& globals = Net::GetGlobals();
    // Upload comes first, then download, the reverse of the order in TotalsSource; both are plain
    // uint64_t, so a swap would compile unnoticed.
    return {globals.UploadPool().GetTotalBytes(), globals.DownloadPool().GetTotalBytes()};
}

// The core's events reach the statistics on the core thread with the core
// lock held, as their own rules ask.
class CoreTickLink final : public SyncCoreListener {
public:
    void OnSecondsTick(int64_t) override { GetUsageStatistics().OnSecondsTick(); }
    void OnShuttingDown() override { GetUsageStatistics().OnShutdown(); }
    // The state file has been read and the core restored from it.
    void OnConfigLoaded() override { GetUsageStatistics().OnStateLoadFinished(); }
    // Once per finished file: no per-piece work here.
    void OnFileDownloadingComplete(SyncFileEntry*, BaseTransfer* transfer, bool success) override {
        // A download counts only if it succeeded and its transfer uses selective sync; a null
        // transfer is ignored.
        if (success && transfer != nullptr && transfer->IsSelectiveSync())
            GetUsageStatistics().Increment(UsageStatistics::Counter::ssfd);
    }
};

// "stat" of the state file, read when the core begins restoring its state
// (also on a start without one, with an empty dictionary).
class StatSection final : public CoreStateSection {
public:
    explicit StatSection(SyncManager& core) : core_(core) {}
    void Load(const BencEntity* value) override {
        UsageStatistics& statistics = GetUsageStatistics();
        // The order matters to the statistics: they hear that loading has begun, then of an
        // upgrade if there was one, and only then get the saved values. OnStateLoadFinished
        // follows later, from CoreTickLink::OnConfigLoaded.
        statistics.OnStateLoadStarted();
        // A state file there is, written by another version.
        const BencodedDict* state = core_.GetStateFile().GetLoadedState();
        // No loaded state means there is no earlier version to compare with, so a first start is
        // not reported as an upgrade.
        if (state != nullptr) {
            const std::string version = state->GetStringCopy("version");
            if (version != kStateFileVersion) statistics.OnUpgrade(version);
        }
        statistics.Load(value, state);
    }
    bool Write(BencodeWriter& out, const char* key) override { return GetUsageStatistics().Write(out, key); }

private:
    SyncManager& core_;
};

// Owns the section, while the state file gets only a raw pointer to it. Empty before the attach
// and again after the release.
std::unique_ptr<StatSection>& Section() {
    static std::unique_ptr<StatSection> section;
    return section;
}

// A single static object, so that RemoveListener is given the same address that AddListener got.
CoreTickLink& TickLink() {
    static CoreTickLink link;
    return link;
}

std::map<std::string, std::string> RequestParams() { return GetUsageStatistics().GetRequestParams(); }

// A page's "sendstat": the page's own fields, without the common ones.
void PageStatEvent(const std::string& name, const std::string& action, const BencodedDict* extra, int32_t kind) {
    CoreLockGuard lock;
    GetUsageStatistics().SendStatisticEvent(name, action, extra, false, kind);
}

const UsageTotalsSource& TotalsSource() {
    // Static because SetUsageTotalsSource is given its address, which must stay valid after this
    // function returns. The lambdas read the statistics afresh at each call.
    static const UsageTotalsSource source{
        [] { return UsageTotals{GetUsageStatistics().DataTotalDown(), GetUsageStatistics().DataTotalUp()}; },
        [] { return UsageTotals{GetUsageStatistics().GetNetTotalDown(), GetUsageStatistics().GetNetTotalUp()}; },
    };
    return source;
}

}  // namespace

// Built on the first call and kept until the program exits; releasing the hooks does not destroy
// it or clear its counts.
UsageStatistics& GetUsageStatistics() {
    static UsageStatistics statistics;
    return statistics;
}

void AttachUsageStatistics(SyncManager& core, bool install) {
    CoreLockGuard lock;
    UsageStatistics& statistics = GetUsageStatistics();
    // The lambdas that capture core do so by reference; ReleaseUsageStatistics replaces this view
    // with an empty one to let go of it.
    statistics.SetCoreView({
        [] { return SyncManager::IsStarted(); },
        [&core] { return core.IsShutdownStarted(); },
        [&core] { return CoreFolders(core); },
        [] { return !SyncApiConnection::GetRestToken().empty(); },
        [] { return SyncApiConnection::TakeRequestCounts(); },
        &CoreCount,
        [] { return TorrentController::GetPayloadTraffic(); },
        &NetworkBytes,
    });
    if (install) statistics.OnInstall(std::nullopt);
    Section() = std::make_unique<StatSection>(core);
    core.GetStateFile().AttachSection("stat", Section().get());
    SyncManager::AddListener(CoreListener{&TickLink(), "Usage statistics"});
    // The shutdown event gets its few seconds; whatever is still on its way
    // then would keep the connection pools busy.
    TorrentSession::SetShutdownWait([] { return GetUsageStatistics().CanFinishShutdown(); },
                                    [] { GetUsageStatistics().CancelRequests(); });
    SetStatisticsParamsSource(&RequestParams);
    SetUsageTotalsSource(&TotalsSource());
    SetSyncJSApiStatSink(&PageStatEvent);
}

void DetachUsageStatistics(SyncManager& core) {
    CoreLockGuard lock;
    // The section must leave the state file before the release destroys it, or the file would be
    // left with a pointer to a dead object. The release takes the core lock again on this same
    // thread.
    core.GetStateFile().AttachSection("stat", nullptr);
    ReleaseUsageStatistics();
}

namespace {

void StartWithUsageStatistics(const SyncConfig& config) {
    // Has to run first: the lines below use the core object and the minimized flag.
    RunUIStartup(config);
    // The core object exists and its Init has not read the state file yet.
    GetUsageStatistics().Init();
    // A start without a window measures no window's start-up.
    GetUsageStatistics().SetMinimized(GetStartMinimizedFlag());
    // Attaching before the state file is read is what lets StatSection::Load receive the saved
    // "stat" value.
    AttachUsageStatistics(*SyncManager::syncManager, IsFirstLaunch());
}

}  // namespace

// Only registers the step; nothing is attached until the UI startup runs it, so call this before
// then.
void InstallUsageStatisticsStartup() { SetUIStartupStep(&StartWithUsageStatistics); }

void ReleaseUsageStatistics() {
    CoreLockGuard lock;
    SyncManager::RemoveListener(&TickLink());
    TorrentSession::SetShutdownWait(nullptr, nullptr);
    GetUsageStatistics().CancelRequests();
    SetStatisticsParamsSource(nullptr);
    SetUsageTotalsSource(nullptr);
    SetSyncJSApiStatSink(nullptr);
    Section().reset();
    // Drops the callbacks, and with them the references to the core. The statistics object itself
    // lives on and can be attached again.
    GetUsageStatistics().SetCoreView({});
}
