#pragma once
// A torrent of a chosen kind that records what its controller and its jobs
// do to it; it needs no folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torrent/BaseTorrent.h"

namespace torrent_test_support {

class TestTorrent : public BaseTorrentFile {
public:
    explicit TestTorrent(int32_t type = kTorrentFile, std::shared_ptr<TransferSettings> settings = nullptr)
        : BaseTorrentFile(std::move(settings)), type_(type) {}
    ~TestTorrent() override {
        if (destroyed != nullptr) *destroyed = true;
    }

    void OnMetadataLoaded() override { ++metadataLoaded; }
    void Load() override {
        keyAtLoad = GetControllerKey();
        ++loads;
    }
    void Remove(const char* reason) override {
        removals.emplace_back(reason);
        MarkDeleted();
    }
    void OnTimer() override {
        ++timers;
        CheckInactivity();
    }
    void PrintStatus() override {}
    bool CanAddPeer() override { return false; }
    bool CanUnload() override { return unloadable; }
    bool IsActive() const override { return active; }
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>&) override { return false; }
    void KillPeers(const char*) override {}
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override { return {}; }
    void DisconnectPeersWithError(uint64_t code) override { disconnectedWith = code; }
    int32_t GetType() const override { return type_; }
    uint64_t GetBytesToDownload() const override { return bytesToDownload; }

    bool* destroyed = nullptr;
    std::vector<std::string> removals;
    int metadataLoaded = 0;
    int loads = 0;
    // The controller key when Load ran: empty before registration.
    std::string keyAtLoad = "unset";
    int timers = 0;
    bool unloadable = false;
    bool active = true;
    uint64_t disconnectedWith = 0;
    uint64_t bytesToDownload = 0;

private:
    int32_t type_;
};

}  // namespace torrent_test_support
