/*
 * Gives tests a concrete job whose overrides mostly count, store or pass on to the TransferJob
 * base, so that the base's own behaviour can be watched. A test builds a context, creates the job
 * directly or through a registered factory, drives it with the stage helpers, and reads the
 * outcome from public counters, re-exported base members or the listener's text lines.
 */
#pragma once
// A job kind on the real TransferJob base for the base's tests: it keeps a
// path, makes no files controller unless the test hands it one, and writes
// and reads its path with the job record. It registers under a job type for
// the factories while a JobKindRegistration lives.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "events/SyncCoreListener.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencstream.h"

namespace jobtest {

// The settings root has no parent, and the transfer settings are registered on it before the
// context is handed out, so a job finds them from its construction on.
inline std::shared_ptr<RunContext> JobTestContext() {
    auto context = std::make_shared<RunContext>();
    context->settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*context->settings);
    return context;
}

class JobTestKind : public TransferJob {
public:
    explicit JobTestKind(std::shared_ptr<RunContext> context, std::string path = std::string(),
                         int type = kContinuousMasterJob)
        : TransferJob(std::move(context)), path_(std::move(path)), type_(type) {}

    bool IsSource() const override { return source; }
    int GetJobType() const override { return type_; }
    const std::string& GetPath() const override { return path_; }
    std::optional<std::string> GetJobPath() const override { return path_; }
    bool SetMasterCommand(const BencodedDict& command, ErrorInfo*) override {
        // Keeps a copy and accepts any command, so a test can look at what was passed without
        // having to satisfy a real kind's checks.
        commands.masterCommand = command;
        return true;
    }
    ErrorInfo Commit() override {
        ++commits;
        return ErrorInfo();
    }
    bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> context, const BencodedDict& cluster,
                 const MCInfo& info) override {
        return Create(std::move(folderKey), std::move(context), {}, true, cluster, info);
    }
    bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> context) override {
        // The base goes first and may refuse the record; the path is then left as it was and the
        // caller gets false.
        if (!Load(record, allowPlaceholderKey, std::move(context))) return false;
        path_ = record.GetStringCopy("path");
        return true;
    }
    void SerializeFields(BencodeWriter& writer) override {
        // The base's fields come first and the path is added to the same dictionary. The key must
        // stay "path", since InitFromRecord reads it back under that name.
        TransferJob::SerializeFields(writer);
        writer.WriteCString("path");
        writer.WriteString(path_.data(), static_cast<uint32_t>(path_.size()));
    }
    void RunWaitingScript() override {
        ++waitingScriptRuns;
        // Skips any waiting and goes straight on to the post command. The state changes before the
        // command runs, so listeners hear the new state ahead of the command's start.
        SetState(JobState::EXECUTING_POST_SCRIPT);
        ScriptCommand command = GetCommandForThisOS(commands, JobCommands::kPost);
        ExecuteCommand(command);
    }

    // What a kind's stage does: its state, then the command of its index.
    void RunStage(JobState stage, int index) {
        SetState(stage);
        ScriptCommand command = GetCommandForThisOS(commands, index);
        ExecuteCommand(command);
    }
    void SetPath(std::string path) { path_ = std::move(path); }
    void SetLauncher(std::shared_ptr<ScriptLauncher> launcher) { scriptLauncher = std::move(launcher); }
    void SetCommandAt(int index, const BencodedDict& command) {
        // At gives only a const reference; the cast lets a test replace a single command without
        // building a whole command set.
        const_cast<BencodedDict&>(commands.At(index)) = command;
    }

    using BaseTransfer::filesController;
    using BaseTransfer::ResetCluster;
    using BaseTransfer::folderState;
    using TransferJob::readStatusTask;
    using BaseTransfer::updatePeersStatTask;
    using TransferJob::CreatePeriodicTasks;
    using TransferJob::state;

    bool source = true;
    int commits = 0;
    int waitingScriptRuns = 0;

protected:
    // A job without a files controller is the normal case here. Tests that need one assign it
    // through the re-exported filesController member.
    std::shared_ptr<SyncFilesController> CreateFilesController(bool) override { return nullptr; }
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict&) override {
        return nullptr;
    }

private:
    std::string path_;
    int type_;
};

// Makes JobTestKind the job kind of a type for the factories while it lives.
class JobKindRegistration {
public:
    explicit JobKindRegistration(int type) : type_(type) {
        // The lambda captures the type by value and not the registration object. It returns a
        // plain new object, so whoever calls the factory has to take ownership.
        TransferJob::RegisterKind(type, [type](std::shared_ptr<RunContext> context, const std::string& path, int) {
            return new JobTestKind(std::move(context), path, type);
        });
    }
    // Clears the entry instead of restoring an earlier one, so two registrations for the same type
    // should not overlap.
    ~JobKindRegistration() { TransferJob::RegisterKind(type_, nullptr); }
    // A copy would clear the type in its destructor while the first registration still lives, so
    // copying is ruled out.
    JobKindRegistration(const JobKindRegistration&) = delete;
    JobKindRegistration& operator=(const JobKindRegistration&) = delete;

private:
    int type_;
};

// What the job's listeners hear, as texts: "state:WORKING",
// "started", "finished:3", "status".
class JobHeard final : public SyncCoreListener {
public:
    void OnTransferStateChanged(BaseTransfer* transfer) override {
        lines.push_back(std::string("state:") +
                        TransferJob::GetStateName(static_cast<JobState>(transfer->GetJobState())));
    }
    void OnTransferCommandStarted(BaseTransfer*) override { lines.push_back("started"); }
    void OnTransferCommandFinished(BaseTransfer*, int exitCode) override {
        lines.push_back("finished:" + std::to_string(exitCode));
    }
    void OnTransferStatusChanged(BaseTransfer*) override { lines.push_back("status"); }
    // Hands over the lines and leaves the list empty, so each check sees only what was heard since
    // the one before.
    std::vector<std::string> Take() { return std::exchange(lines, {}); }

    std::vector<std::string> lines;
};

}  // namespace jobtest
