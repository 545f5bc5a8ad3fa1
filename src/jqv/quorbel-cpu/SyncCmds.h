#pragma once
// The sync commands of the remote-function component: "sendfiles" offers
// the files of a location through a temporary synchronised folder,
// "recvfiles" receives them into a location on another agent, "checkrecv"
// reports on a receive and removes its folder, "stopsending" ends a send.
// Each answers with the folder's tree hash once the folder has settled; the
// console compares the hashes of the two sides.
//
// Threads: core thread under the core lock: construction and Execute (from
// the job), the folder's callbacks, the per-second check (the core message
// thread) and the answers. No lock of their own.

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "util/memory/ByteVector.h"

class QuorbelCpuSyncFolder;

namespace QuorbelCpu {

// The machine's traits a location dictionary is matched against: system
// name, hardware name, release and version from uname ("unknown" each when
// it fails).
const std::vector<std::string>& MachineTraits();

class BasicSyncFunction : public AbstractRequest {
public:
    // secretKey: the member of "opts" that holds the folder's secret.
    BasicSyncFunction(const BencodedDict& message, ITaskCallback* job, const char* secretKey);
    ~BasicSyncFunction() override;

    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    // Stops observing the folder, removes it when asked, and leaves the job
    // without an answer.
    void Cancel(bool removeFolder) override;
    // On a running request, with a new one: this when the new one wants the
    // same location with another secret or other files.
    const AbstractRequest* ConflictsWith(const AbstractRequest& other) const override;
    // On a running request, with a new one: this when both are the same
    // operation (secret, location and files).
    const AbstractRequest* IsSameOperation(const AbstractRequest& other) const override;

    // True once the request has answered.
    virtual bool CheckCompletion(QuorbelCpuSyncFolder& folder) = 0;
    virtual void Detach();
    // Whether this request may take the folder of a running one of the same
    // operation over.
    virtual bool IsNewerThan(const BasicSyncFunction& previous) const = 0;
    // Throws std::exception while the folder is busy.
    virtual ByteVector GetFolderHash(QuorbelCpuSyncFolder& folder) = 0;
    virtual void FillFolderDescription(BencodedDict& description) const;
    // Applies the "files" list to the folder; throws what it cannot do.
    virtual void StartFiles() {}

    void OnTransferStatsUpdated(BaseTransfer* transfer, uint64_t up, uint64_t down) override;
    void OnExclusiveMergeFinished(BaseTransfer* transfer) override;
    // The folder is gone under a running request: it answers so.
    void OnSyncFolderDestroyed(SyncFolder* folder) override;

    const std::string& GetSecret() const { return secret_; }
    const std::string& GetLocation() const { return location_; }
    const std::shared_ptr<std::vector<std::string>>& GetFiles() const { return files_; }
    int32_t GetRetry() const { return retry_; }
    QuorbelCpuSyncFolder* GetFolder() const { return folder_; }
    // The folder key's identity in hexadecimal: what log lines and answers
    // name instead of the secret.
    const std::string& GetKeyId() const { return keyId_; }

protected:
    bool SameFiles(const BasicSyncFunction& other) const;
    // The folder's files controller is the virtual one, else throws.
    void RequireVirtualController(const char* what) const;
    // Compares the folder's hash with the stored one and answers a new one
    // with it: the completion on a new tree hash.
    bool CompleteOnNewHash(QuorbelCpuSyncFolder& folder, const ByteVector& hash);

    BencodedDict options_;
    QuorbelCpuSyncFolder* folder_ = nullptr;
    std::string secret_;
    std::string location_;
    std::shared_ptr<std::vector<std::string>> files_;
    int32_t retry_ = 0;
    ByteVector storedHash_;

private:
    void CreateFolder();

    std::string keyId_;
};

class TimedBasicSyncFunction : public BasicSyncFunction, public BaseTask {
public:
    TimedBasicSyncFunction(const BencodedDict& message, ITaskCallback* job, const char* secretKey);

    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    void Detach() override;
    // The base's check on a new tree hash.
    bool CheckCompletion(QuorbelCpuSyncFolder& folder) override;

    // At least every 61 seconds while running, sooner after a download.
    virtual void OnSecondsTick();
    void SecondsTick() override { OnSecondsTick(); }
    void InvokeImmediately() override {}

    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;

protected:
    int64_t Now() const;

    int64_t lastCheck_ = 0;
    bool running_ = false;
};

class SendFunction final : public TimedBasicSyncFunction {
public:
    SendFunction(const BencodedDict& message, ITaskCallback* job);

    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    const AbstractRequest* IsSameOperation(const AbstractRequest& other) const override;
    bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
    ByteVector GetFolderHash(QuorbelCpuSyncFolder& folder) override;
    bool CheckCompletion(QuorbelCpuSyncFolder& folder) override;
    void FillFolderDescription(BencodedDict& description) const override;
    void StartFiles() override;

    void OnTransferScanFinished(BaseTransfer* transfer, bool initial) override;
};

class RecvFunction final : public TimedBasicSyncFunction {
public:
    RecvFunction(const BencodedDict& message, ITaskCallback* job);

    bool IsNewerThan(const BasicSyncFunction& previous) const override { return retry_ > previous.GetRetry(); }
    ByteVector GetFolderHash(QuorbelCpuSyncFolder& folder) override;
    void StartFiles() override;
};

class CheckRecvFunction final : public TimedBasicSyncFunction {
public:
    CheckRecvFunction(const BencodedDict& message, ITaskCallback* job);

    bool IsNewerThan(const BasicSyncFunction& previous) const override { return retry_ >= previous.GetRetry(); }
    ByteVector GetFolderHash(QuorbelCpuSyncFolder& folder) override;
    bool CheckCompletion(QuorbelCpuSyncFolder& folder) override;
    void StartFiles() override;

private:
    // 0: "location", 1: "missingFiles".
    std::set<int> responseItems_;
};

class StopSendFunction final : public BasicSyncFunction {
public:
    StopSendFunction(const BencodedDict& message, ITaskCallback* job);

    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) override;
    bool CheckCompletion(QuorbelCpuSyncFolder&) override { return true; }
    bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
    ByteVector GetFolderHash(QuorbelCpuSyncFolder&) override { return ByteVector(); }
};

}  // namespace QuorbelCpu
