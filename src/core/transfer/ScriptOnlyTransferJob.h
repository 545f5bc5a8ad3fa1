#pragma once
// A job that transfers nothing: it runs its one script on this agent, when
// committed or once its daily window opens, and reports the outcome through
// the job states. No files controller, no peers, no discovery; the path is
// where the script runs.
//
// Threads: core thread (or under the core lock), like every transfer.

#include <memory>
#include <optional>
#include <string>

#include "core/transfer/TransferJob.h"

class ScriptOnlyTransferJob : public TransferJob {
public:
    ScriptOnlyTransferJob(std::shared_ptr<RunContext> context, const std::string& jobPath);

    // Lets TransferJob::Create and CreateFromRecord make job type 3.
    static void RegisterKind();

    // ---- Commands: all three set the one script.
    bool SetCommand(const BencodedDict& command, ErrorInfo* error = nullptr) override;
    bool SetMasterCommand(const BencodedDict& command, ErrorInfo* error = nullptr) override;
    ErrorInfo Commit() override;
    void RunWaitingScript() override;
    // The script runs on every cluster member.
    bool DeferCommand(ScriptCommand&) override { return false; }

    // ---- Values
    bool IsSource() const override { return false; }
    int GetAccessType() const override { return 0; }
    int GetJobType() const override { return kScriptOnlyJob; }
    std::optional<std::string> GetJobPath() const override { return path; }
    const std::string& GetPath() const override { return path; }
    std::string GetStatusText() const override;
    const std::string& GetScriptName() const override;

    // ---- Running: only the folder state's masks change.
    void Start(int source, bool force) override;
    using TransferJob::Start;
    void Stop(int source, bool keepSource, bool keepCluster) override;
    void Pause(int source, std::string_view reason) override;
    void Unpause(int source, std::string_view reason) override;

    void SerializeFields(BencodeWriter& writer) override;

protected:
    bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> creationContext,
                 const BencodedDict& clusterInfo, const MCInfo& info) override;
    bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                        std::shared_ptr<void> creationContext) override;
    std::shared_ptr<SyncFilesController> CreateFilesController(bool) override { return nullptr; }
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict&) override {
        return nullptr;
    }

private:
    static std::string NormalizeJobPath(const std::string& jobPath);
    // <path>/<prefs folder name>/, made with its parents; the result is not
    // looked at (the script may still run).
    void CreatePrefsFolder();

    std::string path;
};
