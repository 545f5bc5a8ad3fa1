#pragma once
// A transfer that does nothing: test fakes derive from it and override only
// what their test looks at. The queries the folder state makes answer the
// public fields, which a test sets.

#include <memory>
#include <string>
#include <vector>

#include "core/base/RunContext.h"
#include "events/ListenerList.h"
#include "events/SyncCoreListener.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/transfer/BaseTransfer.h"
#include "util/memory/ByteVector.h"

class NullTransfer : public BaseTransfer {
public:
    // A core context of its own, whose settings layer the transfer's layer
    // derives from.
    static std::shared_ptr<RunContext> TestContext() {
        auto context = std::make_shared<RunContext>();
        context->settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*context->settings);
        return context;
    }

    NullTransfer() : BaseTransfer(TestContext()) {}
    explicit NullTransfer(std::shared_ptr<RunContext> context) : BaseTransfer(std::move(context)) {}

    std::string GetName() const override { return "null"; }
    const std::string& GetPath() const override { return path_; }
    uint64_t GetKey() const override { return 0; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool HasFilesController() const override { return controller != nullptr; }
    void SecondsTick() override {}
    bool Unload(bool) override { return true; }
    void ApplyDescription(const AddTransferParams&) override {}
    ErrorInfo InitNew(AddTransferParams&) override { return ErrorInfo(); }
    std::shared_ptr<SyncFilesController> GetFilesController() const override { return controller; }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    const ByteVector& GetLogIdentity() const override { return logIdentity; }
    std::string GetClusterName() const override { return clusterName; }
    bool IsReadWrite() const override { return readWrite; }
    TransferPeerCounts GetPeerCounts() const override { return peerCounts; }
    int GetTransferType() const override { return 0; }
    int GetAccessType() const override { return readWrite ? 1 : 0; }

    uint64_t GetId() const override { return 0; }
    bool IsHidden() const override { return false; }
    void Pause(int) override {}
    void Unpause(int) override {}
    void Stop(int) override {}
    void Start(int) override {}
    bool IsNetworkAllowed(int, const std::string&) const override { return true; }
    void SetUploadBlocked(bool) override {}
    void SetDownloadBlocked(bool) override {}
    // Its settings layer is often left out: the loading rules, which read
    // it, are tested on a transfer of their own.
    bool CanLoadTorrents(int32_t) override { return true; }
    bool CanProcessFiles() const override { return canProcess; }

    std::shared_ptr<SyncFilesController> controller;
    using BaseTransfer::listeners;
    using BaseTransfer::peers;
    std::shared_ptr<TransferSettings> settings;
    ByteVector logIdentity{std::string("null")};
    std::string clusterName;
    bool readWrite = true;
    bool canProcess = false;
    TransferPeerCounts peerCounts;

protected:
    std::shared_ptr<SyncFilesController> CreateFilesController(bool) override { return nullptr; }
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict&) override {
        return nullptr;
    }

private:
    std::string path_;
};
