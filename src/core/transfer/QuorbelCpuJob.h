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

#include "core/transfer/BaseTransfer.h"

class BencodedDict;
class FolderKey;

namespace QuorbelCpu {

// What the transfer uses of the remote-function component's job object,
// which lives in a library above it.
class IJobImpl {
public:
    virtual ~IJobImpl() = default;
    // Cancels every running request and drops them; always true.
    virtual bool CancelAll() = 0;
    // The policy's "workflowTransfer" entry of one of the job's folders.
    virtual void OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) = 0;
    // One "quorbelCpu" message of this job: run, answered from the response
    // cache, or skipped while the same request runs. May throw; the
    // dispatcher logs it.
    virtual void ProcessRequest(const BencodedDict& message) = 0;
    // The job run id.
    virtual std::string GetId() const = 0;
};

class Job : public BaseTransfer {
public:
    // Makes the job object for the transfer being built.
    using ImplFactory = std::function<std::shared_ptr<IJobImpl>(Job& job)>;

    Job(std::shared_ptr<RunContext> context, const ImplFactory& makeImpl);
    ~Job() override;

    // ---- The dispatcher's calls, passed on unchanged
    void OnTransferPolicy(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry);
    void ProcessRequest(const BencodedDict& message);
    std::string GetRunId() const;
    // The job object, for a holder that must notice when the transfer is
    // gone without being told (the core deletes its transfers at shutdown).
    std::weak_ptr<IJobImpl> GetImpl() const { return impl; }

    // ---- Transfer
    // The job's requests are cancelled before any listener hears of the removal.
    bool Remove(bool deleteFiles) override;
    std::string GetName() const override { return GetRunId(); }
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
    std::shared_ptr<IJobImpl> impl;
    mutable std::string storagePath_;
};

}  // namespace QuorbelCpu
