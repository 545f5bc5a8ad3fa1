#pragma once
// A transfer that does nothing: test fakes derive from it and override only
// what their test looks at. The queries the folder state makes answer the
// public fields, which a test sets.

#include <memory>
#include <string>
#include <vector>

#include "core/BaseTransfer.h"
#include "core/events/ListenerList.h"
#include "core/events/SyncCoreListener.h"
#include "core/errors/ErrorInfo.h"
#include "util/memory/ByteVector.h"

class NullTransfer : public BaseTransfer {
public:
    std::string GetName() const override { return "null"; }
    const std::string& GetPath() const override { return path_; }
    uint64_t GetKey() const override { return 0; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool HasFilesController() const override { return controller != nullptr; }
    void SecondsTick() override {}
    bool Unload(bool) override { return true; }
    void AddListener(SyncCoreListener* listener, const std::string& name) override {
        listeners.Add({listener, name});
    }
    void ApplyDescription(const AddTransferParams&) override {}
    void SetSettings(const BencodedDict&) override {}
    ErrorInfo InitNew(AddTransferParams&) override { return ErrorInfo(); }
    std::shared_ptr<SyncFilesController> GetFilesController() const override { return controller; }
    std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return peers; }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    ListenerList<Listener<SyncCoreListener*>>* GetListeners() override { return &listeners; }
    const ByteVector& GetLogIdentity() const override { return logIdentity; }
    std::string GetClusterName() const override { return clusterName; }
    bool IsReadWrite() const override { return readWrite; }
    TransferPeerCounts GetPeerCounts() const override { return peerCounts; }

    uint64_t GetId() const override { return 0; }
    bool IsHidden() const override { return false; }
    void Pause(int) override {}
    void Unpause(int) override {}
    void Stop(int) override {}
    void Start(int) override {}
    bool IsAllowedInNetwork(int, const std::string&) const override { return true; }
    void SetUploadBlocked(bool) override {}
    void SetDownloadBlocked(bool) override {}
    bool CanLoadTorrents(int32_t) override { return true; }
    int32_t ChooseTorrentKind(const SyncFileEntry&, const SyncPeer&) override { return 3; }
    void SetDownloadFailed(SyncFileEntry*) override {}
    void SetTorrentPriorityPolicy(BaseTorrentFile*) override {}
    bool CanProcessFiles() const override { return canProcess; }

    std::shared_ptr<SyncFilesController> controller;
    std::vector<std::shared_ptr<SyncPeer>> peers;
    std::shared_ptr<TransferSettings> settings;
    ListenerList<Listener<SyncCoreListener*>> listeners;
    ByteVector logIdentity{std::string("null")};
    std::string clusterName;
    bool readWrite = true;
    bool canProcess = false;
    TransferPeerCounts peerCounts;

private:
    std::string path_;
};
