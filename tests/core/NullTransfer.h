#pragma once
// A transfer that does nothing: test fakes derive from it and override only
// what their test looks at.

#include <memory>
#include <string>

#include "core/BaseTransfer.h"
#include "core/errors/ErrorInfo.h"

class NullTransfer : public BaseTransfer {
public:
    std::string GetName() const override { return "null"; }
    const std::string& GetPath() const override { return path_; }
    uint64_t GetKey() const override { return 0; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool HasFilesController() const override { return false; }
    void SecondsTick() override {}
    bool Unload(bool) override { return true; }
    void AddListener(SyncCoreListener*, const std::string&) override {}
    void ApplyDescription(const AddTransferParams&) override {}
    void SetSettings(const BencodedDict&) override {}
    ErrorInfo InitNew(AddTransferParams&) override { return ErrorInfo(); }

    uint64_t GetId() const override { return 0; }
    bool IsHidden() const override { return false; }
    void Pause(int) override {}
    void Unpause(int) override {}
    void Stop(int) override {}
    void Start(int) override {}
    bool IsAllowedInNetwork(int, const std::string&) const override { return true; }
    void SetUploadBlocked(bool) override {}
    void SetDownloadBlocked(bool) override {}

private:
    std::string path_;
};
