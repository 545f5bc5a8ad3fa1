#pragma once
// The console policy's transfer jobs ("transfer": a master when the job's key
// may write, a slave when it may only read), script-only jobs ("script") and
// remote-function jobs ("workflowJob"). Each entry finds the job bound to its
// id or makes one: path checks, the job kind, name, script environment,
// script windows, ignore list and commands, then the core takes it. A
// failure is logged, reported once to the console, set on the entry and told
// to the history at most once a minute per job and code.
//
// Threads: everything runs on the core thread with the core lock held, from
// inside PolicyJobs::ProcessJobs. The jobs made here belong to the core from
// the moment it takes them; jobMap only names them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "core/transfer/BaseTransfer.h"

class BencodedDict;
class FolderKey;
class ManagedClientContext;
class PolicyFolders;
class PolicyJobEntry;
class PolicyJobHost;
class PolicyJobs;
class PolicyStartIds;
class TransferJob;
struct ResolvedTransferPath;

class PolicyTransferJobs {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // host: log values and the console reports; folders: path resolution,
    // the restriction rule and preferences shared with the folders; context: the custom path cache
    // and the agent's tag variables.
    PolicyTransferJobs(PolicyJobHost& host, PolicyJobs& jobs, PolicyStartIds& startIds, PolicyFolders& folders,
                       ManagedClientContext& context);
    PolicyTransferJobs(const PolicyTransferJobs&) = delete;
    PolicyTransferJobs& operator=(const PolicyTransferJobs&) = delete;

    // A "transfer" or "script" entry: kJobFailed, kJobUpToDate or kJobPostponed.
    // scripts: the policy's "scripts" (null when absent).
    int ProcessTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const BencodedDict* scripts);
    // Makes the job of an entry that has none. kJobUpToDate with the job, or
    // kJobPostponed, or kJobFailed with code and text set (the text is never
    // empty for a non-zero code). Reports nothing to the console: the
    // caller does that once.
    int AddNewTransferJob(const std::shared_ptr<PolicyJobEntry>& entry, const ResolvedTransferPath& resolved,
                          const BencodedDict* scripts, const BaseTransfer::MCInfo& identity, SYNC_ERROR& code,
                          std::string& text, TransferJob*& job);
    // A "workflowJob" entry: kJobFailed when its id is bound to a transfer of
    // another kind, else kJobNothing. Made once per job id.
    int ProcessWorkflowJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& job);

    // Any of the four commands, or a named script set that is a non-empty
    // dictionary of scripts.
    static bool JobHasScripts(const BencodedDict& job, const BencodedDict* scripts);
    static bool JobHasPreMoveCommand(const BencodedDict& job, const BencodedDict* scripts);
    // The tag variables whose names are fit for a script environment (A-Z,
    // 0-9, '_' after "TAG_"; the others go to skipped when given), then
    // JOB_ROLE, JOB_NAME, JOB_PATH and JOB_START_TIME.
    static Environment BuildEnvironment(const Environment& tagVariables, const std::string& role,
                                        const std::string& name, const std::string& path, int64_t startTime,
                                        std::vector<std::string>* skipped = nullptr);
    // A receiving job's preferences folder (the path joined with the name, or
    // ".sync") must not be another loaded transfer's path.
    static ErrorInfo CheckJobPath(const PolicyJobEntry& entry, const ResolvedTransferPath& resolved,
                                  const std::string& prefsFolderName);

private:
    // Sets the commands, windows and ignore list of a job just taken by the core.
    void SetUpNewJob(TransferJob& job, const PolicyJobEntry& entry, const ResolvedTransferPath& resolved,
                     const BencodedDict* scripts);
    // The history event (once a minute per id and code) and the entry's error.
    void RecordFailure(PolicyJobEntry& entry, const std::string& jobId, SYNC_ERROR code, const std::string& text,
                       bool jobMade);

    PolicyJobHost& host_;
    PolicyJobs& jobs_;
    PolicyStartIds& startIds_;
    PolicyFolders& folders_;
    ManagedClientContext& context_;
};
