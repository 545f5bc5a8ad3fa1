#pragma once
// A started core in this process with 100 folders on scratch directories,
// each with 10 peers (loopback endpoints, every second one gone offline):
// the set-up of the benchmarks that read many folders under the core lock.
//
// Threads: made and destroyed on the benchmark thread; the core's own
// threads run meanwhile, so readers take the core lock.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "BenchFolderCore.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "crypto/SyncSecret.h"
#include "logging/DebugOptions.h"
#include "core/transfer/BaseTransfer.h"
#include "util/net/SockAddr.h"

namespace benchsupport {

class PeeredFoldersCore {
public:
    static constexpr int kFolders = 100;
    static constexpr int kPeers = 10;
    static constexpr uint32_t kPeerVersion = 0x04010000;
    static constexpr uint16_t kFirstPort = 20000;

    explicit PeeredFoldersCore(const char* scratchName) : scratch_(scratchName) {
        if (!scratch_.Ok()) return;
        if (!StartCore(scratch_)) return;
        CoreLockGuard lock;
        SyncManager& core = *SyncManager::syncManager;
        uint16_t port = kFirstPort;
        for (int i = 0; i < kFolders; ++i) {
            AddTransferParams params;
            params.path = scratch_.Folder() + "/f" + std::to_string(i);
            ::mkdir(params.path.c_str(), 0755);
            params.secret = GenerateSyncSecret();
            params.force = true;
            ErrorInfo error;
            BaseTransfer* folder = core.AddTransfer(params, error, nullptr, nullptr);
            if (folder == nullptr) return;
            for (int p = 0; p < kPeers; ++p) {
                PeerID id;
                id.bytes[0] = static_cast<uint8_t>(i);
                id.bytes[1] = static_cast<uint8_t>(p + 1);
                bool changed = false;
                const std::shared_ptr<SyncPeer> peer =
                    folder->AddOrUpdatePeer(id, SockAddr::FromIPv4(0x7F000001, port++), TCP, kPeerVersion,
                                            ByteVector(), kPeerPlain, nullptr, changed);
                if (!peer) return;
                peer->SetLastSyncCompleted(1'700'000'000 + p);
                if (p % 2 == 1) peer->OnDisconnected();
            }
        }
        ready_ = core.GetFolders().size() == kFolders;
    }
    ~PeeredFoldersCore() {
        StopCore();
    }
    PeeredFoldersCore(const PeeredFoldersCore&) = delete;
    PeeredFoldersCore& operator=(const PeeredFoldersCore&) = delete;

    bool Ready() const { return ready_; }

private:
    FolderScratch scratch_;
    bool ready_ = false;
};

}  // namespace benchsupport
