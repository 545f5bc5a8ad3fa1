// "getsyncfolders" on a started core in this process with 100 folders, each
// with 10 peers (loopback endpoints, half of them gone offline). The command
// holds the core lock for its whole run, so its run time is the lock's hold
// time; the reply's JSON is written off the lock by the web UI connection.
// Beside it, in the same run, the baseline: a bare walk of the same transfers
// under the core lock copying what the records are made of (ids, paths,
// secrets, sizes, every peer's id, name and times) into plain structures.
// Goal: the command at most 3x the walk ("ratio").

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeeredFolders.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/files/folder/TransferSize.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "gui/webui/BaseJSApi.h"
#include "logging/DebugOptions.h"
#include "core/transfer/BaseTransfer.h"
#include "util/net/SockAddr.h"

namespace {

constexpr int kFolderStatusFolders = benchsupport::PeeredFoldersCore::kFolders;

// What one peer's record is made of.
struct FolderStatusPeerCopy {
    std::string id;
    std::string name;
    bool online = false;
    int64_t lastSync = 0;
    int64_t lastSeen = 0;
    uint64_t up = 0;
    uint64_t down = 0;
};

// What one folder's record is made of.
struct FolderStatusCopy {
    uint64_t id = 0;
    std::string path;
    std::string name;
    std::string secret;
    std::string shareId;
    int status = 0;
    uint64_t sizes[5] = {};
    std::vector<FolderStatusPeerCopy> peers;
};

class FolderStatusBenchCore {
public:
    bool Ready() const { return core_.Ready(); }

    // The baseline; the copies go when the lock is released, as a reply
    // would go to the network thread.
    size_t Walk() {
        std::vector<FolderStatusCopy> copies;
        {
            CoreLockGuard lock;
            copies.reserve(SyncManager::syncManager->GetFolders().size());
            for (BaseTransfer* folder : SyncManager::syncManager->GetFolders()) {
                if (folder == nullptr || folder->IsHidden()) continue;
                FolderStatusCopy& copy = copies.emplace_back();
                copy.id = folder->GetKey();
                copy.path = folder->GetPath();
                copy.name = folder->GetDisplayName();
                if (const std::shared_ptr<FolderKey> key = folder->GetFolderKey()) {
                    copy.shareId = key->GetIdHex();
                    if (key->secret) copy.secret = key->secret->GetFullString().GetUnprotected();
                }
                copy.status = folder->GetState();
                if (const TransferSize* size = folder->GetTransferSizeOrNull()) {
                    copy.sizes[0] = size->GetTreeSize().GetSize();
                    copy.sizes[1] = size->GetTotalFolderSize().GetSize();
                    copy.sizes[2] = size->GetPayloadSizeOnDisk().GetSize();
                    copy.sizes[3] = size->GetCurrentSizeOnDisk().GetSize();
                    copy.sizes[4] = size->GetSelectedSizeOnPeer().GetSize();
                }
                for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
                    FolderStatusPeerCopy& seen = copy.peers.emplace_back();
                    seen.id = peer->GetPeerID().ToString();
                    seen.name = peer->GetAddressString();
                    seen.online = peer->IsOnline();
                    seen.lastSync = peer->GetLastSyncCompleted();
                    seen.lastSeen = peer->GetLastSeen();
                    seen.up = peer->GetBytesToUpload();
                    seen.down = peer->GetBytesToDownload();
                }
            }
        }
        return copies.size();
    }
    // The command as the web UI runs it; the reply goes after the call.
    size_t Command() {
        BencodedDict reply;
        api_->Call("getsyncfolders", BencodedDict(), reply, SyncApiActionSource::WebUI);
        const BencEntity* folders = reply.Get("folders");
        return folders != nullptr && folders->GetType() == BENC_LIST
                   ? static_cast<const BencodedList*>(folders)->GetCount()
                   : 0;
    }

private:
    benchsupport::PeeredFoldersCore core_{"folder_status"};
    std::shared_ptr<BaseJSApi> api_ = std::make_shared<BaseJSApi>();
};

// Kept from one benchmark of this file to the next; the last one lets go.
FolderStatusBenchCore* g_folderStatusBenchCore = nullptr;

double FolderStatusMs(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Walk and command take turns in each iteration, so that both see the same
// machine load.
void BM_FolderStatus_GetSyncFoldersAgainstBareWalk(benchmark::State& state) {
    if (g_folderStatusBenchCore == nullptr) g_folderStatusBenchCore = new FolderStatusBenchCore();
    FolderStatusBenchCore* core = g_folderStatusBenchCore;
    if (!core->Ready()) {
        state.SkipWithError("the core or its folders did not start");
        return;
    }
    double walkMs = 0;
    double commandMs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core->Walk());
        walkMs += FolderStatusMs(start);
        start = std::chrono::steady_clock::now();
        const size_t listed = core->Command();
        commandMs += FolderStatusMs(start);
        if (listed != kFolderStatusFolders) {
            state.SkipWithError("the command did not list every folder");
            return;
        }
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["walk_ms"] = walkMs / n;
    state.counters["command_ms"] = commandMs / n;
    state.counters["ratio"] = walkMs > 0 ? commandMs / walkMs : 0;
}
BENCHMARK(BM_FolderStatus_GetSyncFoldersAgainstBareWalk)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FolderStatus_Teardown(benchmark::State& state) {
    for (auto _ : state) {
        delete g_folderStatusBenchCore;
        g_folderStatusBenchCore = nullptr;
    }
}
BENCHMARK(BM_FolderStatus_Teardown)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
