#pragma once
// The transfer that stands for one remote-function job: it has no files and
// no discovery of its own and hands every call of the remote-function
// dispatcher to the job's own object, which runs the console's requests.
//
// Threads: core thread, like every transfer. The job object is called on
// it too.

#include <functional>
#include <memory>
#include <string>

#include "transfer/BaseTransfer.h"

class BencodedDict;

namespace QuorbelCpu {

// What the transfer uses of the remote-function component's job object.
class JobImpl {
public:
    virtual ~JobImpl() = default;
    // Cancels every request the job holds and drops them; always true.
    virtual bool CancelAllRequests() = 0;
    // The console policy announced a transfer of the job; its id is allocated.
    virtual void OnTransferAnnounced(const BencodedDict& transfer) = 0;
    // A command request: run, answered from the response cache, or skipped
    // while the same command runs.
    virtual void OnCommandRequest(const BencodedDict& request) = 0;
    virtual std::string GetIdText() const = 0;
};

class Job : public BaseTransfer {
public:
    // Makes the job object for the transfer being built.
    using ImplFactory = std::function<std::shared_ptr<JobImpl>(Job& job)>;

    Job(std::shared_ptr<RunContext> context, const ImplFactory& makeImpl);
    ~Job() override;

    // ---- The dispatcher's calls, passed on unchanged
    void OnTransferAnnounced(const BencodedDict& transfer);
    void OnCommandRequest(const BencodedDict& request);
    std::string GetIdText() const;

    // ---- Transfer
    // The job's requests are cancelled before any listener hears of the removal.
    bool Remove(bool deleteFiles) override;
    std::string GetName() const override { return GetIdText(); }
    // The agent's folders-storage path, read anew at each call.
    const std::string& GetPath() const override;
    uint64_t GetKey() const override { return static_cast<uint64_t>(folderId); }
    bool Unload(bool flag) override { return Remove(flag); }
    void ApplyDescription(const AddTransferParams&) override {}
    ErrorInfo InitNew(AddTransferParams&) override { return ErrorInfo(); }
    int GetTransferType() const override { return 2; }
    Kind GetTransferKind() const override { return kRemoteFunctionJobKind; }
    int GetAccessType() const override { return 0; }
    void InitDiscovery() override {}
    // A remote-function job is not kept across restarts.
    void SerializeFields(BencodeWriter&) override {}

protected:
    std::shared_ptr<SyncFilesController> CreateFilesController(bool) override { return nullptr; }
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict&) override {
        return nullptr;
    }

private:
    std::shared_ptr<JobImpl> impl;
    mutable std::string storagePath_;
};

}  // namespace QuorbelCpu
