#pragma once
// The common base of the transfer jobs: a transfer that distributes or
// collects a set of files once and runs user scripts at fixed stages. It adds
// the job state machine (18 stored states), the four commands with their
// script windows and environment, the expiration and finish times, the job
// status file and the job keys of the stored record. The kinds (master,
// slave, ...) derive from it and drive the transitions.
//
// Threads: everything runs on the core thread "mt" (or under the core lock),
// like every transfer. Scripts run on the script launcher's pools; their end
// arrives on the core thread through the script job's completion, their
// output lines are posted there (each carrying a weak reference to the
// job's self token, so a line that arrives after the job went is dropped).
// runningScript, deferredCommand and scriptConnections are core-thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"

class IScriptControl;
class ScriptLauncher;
class SyncIgnoreList;
struct RunContext;

// Stored in sync.dat as "job_state": the values never change.
enum class JobState : int32_t {
    INVALID = 0,
    WAITING_COMMIT = 1,
    EXECUTING_PRE_SCRIPT = 2,
    WORKING = 3,
    WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION = 4,
    EXECUTING_PRE_MOVE_SCRIPT = 5,
    MOVING = 6,
    CLEANING_UP_DST = 7,
    WAITING_SCRIPT_EXECUTION = 8,
    EXECUTING_POST_SCRIPT = 9,
    SEEDING = 10,
    EXECUTING_COMPLETE_SCRIPT = 11,
    CLEANING_UP_SRC = 12,
    ARCHIVING_LOGS = 13,
    COMPLETED = 14,
    EXPIRED = 15,
    CRITICAL_ERROR = 16,
    SCRIPT_ABORTED_ON_SHUTDOWN = 17,
};
constexpr int32_t kJobStateCount = 18;
// What the stored record's "job_state_version" says of its numbering.
constexpr int32_t kStoredJobStateVersion = 18;

// A daily window in which a waiting script may start: seconds after local
// midnight and a length; -1 in either part means no window.
struct ScriptWindow {
    int64_t start = -1;
    int64_t duration = -1;
    bool operator==(const ScriptWindow&) const = default;
};

// The command for this system, taken from a command dictionary; all empty
// when there is none.
struct ScriptCommand {
    std::string script;
    std::string shell;
    std::string ext;
};

// The four commands as the console sends them ({"win"|"osx"|"linux":
// {"script", "shell", "ext"}}), their windows and the script environment.
struct JobCommands {
    enum Index : int { kMaster = 0, kPreMove = 1, kPost = 2, kComplete = 3 };
    BencodedDict masterCommand;
    BencodedDict preMoveCommand;
    BencodedDict command;
    BencodedDict completeCommand;
    // Index kPreMove: the pre-move script's; kPost: the post-download (or
    // script-only) script's. The other two are kept but never stored.
    ScriptWindow windows[4];
    std::vector<std::pair<std::string, std::string>> environment;

    const BencodedDict& At(int index) const;
};

// One line a script wrote, as the history of the job shows it.
struct JobScriptOutputEvent {
    static constexpr int32_t kType = 31;
    int64_t time = 0;
    int64_t folderId = 0;
    std::string text;
    std::string scriptName;
    // {"isError": true|false}: the line came from the error stream.
    std::string data;
    std::string metadata;
};

// How the core hands a new job its description (the console's actions and
// the management client fill it; tests directly).
struct JobCreationParams {
    std::shared_ptr<RunContext> runContext;
    int jobType = 0;
    std::shared_ptr<FolderKey> folderKey;
    std::shared_ptr<void> creationContext;
    std::string path;
    const BaseTransfer::MCInfo* mcInfo = nullptr;
    std::shared_ptr<ScriptLauncher> scriptLauncher;
    // The job's settings dictionary; may be null.
    std::shared_ptr<BencodedDict> settings;
    // Handed to the slave kind's constructor.
    int extra = 0;
};

class TransferJob : public BaseTransfer {
public:
    // "job_type" of the stored record and GetJobType.
    enum JobType : int { kMasterJob = 0, kContinuousMasterJob = 1, kSlaveJob = 2, kScriptOnlyJob = 3 };
    // A kind's constructor for the factories: run context, path text (empty
    // for a stored record) and the slave kind's extra value.
    using KindMaker = std::function<TransferJob*(std::shared_ptr<RunContext>, const std::string&, int)>;

    explicit TransferJob(std::shared_ptr<RunContext> context);
    ~TransferJob() override;

    // ---- Making jobs (core thread)
    // A new job from the console's description; null for a type this build
    // has no kind for (logged). The caller checks the folder error afterwards.
    static TransferJob* Create(JobCreationParams& params);
    // The kinds' InitNew sets a new job up through the transfer's own Create.
    using BaseTransfer::Create;
    // A job from its sync.dat record (upgraded on a copy first); null when
    // the type has no kind here or the record cannot be restored (logged):
    // the caller then keeps the record as read.
    static TransferJob* CreateFromRecord(const BencodedDict& record, std::shared_ptr<RunContext> context,
                                         bool allowPlaceholderKey, std::shared_ptr<void> creationContext,
                                         std::shared_ptr<ScriptLauncher> launcher);
    // A record the job keys can be read from: "job_type", "job_state",
    // "finish_time", "expiration", "job_state_version" and the window keys
    // are integers where present, "job_state" and the key dictionary are
    // present, the command keys are dictionaries and "env_vars" a list where
    // present. why receives the first fault.
    static bool CheckRecord(const BencodedDict& record, std::string* why);
    // The kinds register their constructor once, before jobs are made; a
    // type without one makes no job.
    static void RegisterKind(int type, KindMaker maker);
    static bool HasKind(int type);
    // Registers the kinds this build has (TransferJobKinds.cpp); the core
    // calls it once at start-up.
    static void RegisterBuiltInKinds();

    // ---- Names
    static const char* GetStateName(JobState state);
    // "master", "master_continuous", "slave" (for the slave and the
    // script-only kinds), "invalid" for any other value.
    static const char* GetJobTypeName(int type);
    static bool IsExecutingScriptState(JobState state);
    static bool IsTerminalState(JobState state);
    // The four script names, then the 18 state names; CRITICAL_ERROR else.
    static JobState StateFromName(const std::string& name);
    static JobState StateFromScriptName(const std::string& name);

    // ---- Script windows: now is seconds after local midnight. A window
    // that reaches past midnight goes on into the next day.
    static bool HasWindow(const ScriptWindow& window) { return window.start != -1 && window.duration != -1; }
    static bool IsInWindow(const ScriptWindow& window, int64_t secondsOfDay);
    static bool IsInWindow(const ScriptWindow& window);
    static int64_t LocalSecondsOfDay(int64_t unixSeconds);

    // ---- Commands
    // The "linux" entry of the command at index; an empty command (logged)
    // when it has none.
    static ScriptCommand GetCommandForThisOS(const JobCommands& commands, int index);
    // {platform: script text} for each platform entry with a script.
    static BencodedDict GetScriptTexts(const JobCommands& commands, int index);
    // A command this agent would refuse to run: a shell that is not an
    // absolute path of an executable file; empty when it may run.
    static std::string CheckCommand(const ScriptCommand& command);
    // The environment names the console may not set (loader and shell
    // start-up variables).
    static bool IsRefusedEnvironmentName(const std::string& name);
    // Where the job's script writes its status: <path>/<prefs>/transfer_job_status.txt.
    static std::string StatusFilePath(const std::string& path, const std::string& prefsFolderName);
    // A "cloud:" path: a job accepts it only with credentials for it.
    static bool IsJobCloudPath(const std::string& path);

    // ---- The job's state
    JobState GetJobStateValue() const { return state; }
    int GetJobState() const override { return static_cast<int>(state); }
    int GetJobKind() const override { return GetJobType(); }
    Kind GetTransferKind() const override { return kTransferJobKind; }
    std::string GetJobScript() const override;
    void SetState(JobState newState);
    // The heavier transition of the complete script, shutdown and expiry.
    virtual void EndTransfer(JobState newState);
    // A refusal (not in a state to complete) comes back as an error.
    ErrorInfo Complete();
    virtual void Finish();
    virtual void SetExpiration(int64_t seconds);
    int64_t GetExpiration() const { return expiration; }
    virtual int64_t GetFinishTime() const override { return finishTime; }
    bool IsCompleteRequested() const { return completeRequested; }
    virtual bool IsSource() const = 0;
    virtual int GetJobType() const = 0;
    // The job's path as the console gave it.
    std::optional<std::string> GetJobPath() const override = 0;
    virtual const std::string& GetScriptName() const;
    virtual const std::string& GetStageName() const;
    // The stage's state lies behind the current one.
    bool IsPastTransferState(const std::string& stage) const override;
    const JobCommands& GetCommands() const { return commands; }
    bool IsScriptRunning() const { return runningScript != nullptr || scriptPending; }
    // The running script's process has started and can be stopped.
    bool HasRunningScriptControl() const { return runningScript != nullptr; }

    // ---- Commands and scripts
    // The local API's "set_transfer_command": each of "command",
    // "master_command" and "complete_command" that is a non-empty text
    // becomes that command ({"linux": {"shell": "/bin/sh", "ext": "sh",
    // "script": text}}), then "commit" commits. The first refusal (of a
    // command or of the commit) is returned; also for a transfer that is
    // not a job.
    static ErrorInfo SetTransferCommand(BaseTransfer& transfer, const BencodedDict& request);
    // Refused (false, error set) when the command cannot run here.
    virtual bool SetCommand(const BencodedDict& command, ErrorInfo* error = nullptr);
    virtual bool SetMasterCommand(const BencodedDict& command, ErrorInfo* error = nullptr) = 0;
    virtual bool SetCompleteCommand(const BencodedDict& command, ErrorInfo* error = nullptr);
    void SetScriptWindow(int index, ScriptWindow window);
    ScriptWindow GetScriptWindow(int index) const;
    // Refused (false, error set) when a name may not be set; nothing changes then.
    bool SetEnvironment(const std::vector<std::pair<std::string, std::string>>& vars, ErrorInfo* error = nullptr);
    // Runs the command for the current stage; an empty one ends at once with 0.
    void ExecuteCommand(ScriptCommand& command);
    virtual void OnCommandExecuted(int exitCode);
    virtual bool DeferCommand(ScriptCommand& command);
    void OnLeaderPassedTransferState() override;
    // A command deferred to the leader runs here now that this member leads.
    void OnBecameClusterLeader() override;
    bool HasDeferredCommand() const { return deferredCommand != nullptr; }
    virtual void CheckScriptWindow();
    virtual void RunWaitingScript() {}

    // ---- Status file
    std::string GetStatusFilePath() const;
    virtual bool ReadStatus();
    virtual void ScheduleReadStatus(const char* reason);

    // ---- Files
    virtual bool AddPath(const std::string& path, const std::string& treePath, bool createParents, ErrorInfo* error);
    bool AddFiles(const std::map<std::string, std::string>& files, ErrorInfo* error);
    // A refusal (nothing to commit, committed already, a kind that does not
    // commit) comes back as an error; it is logged as before.
    virtual ErrorInfo Commit() = 0;
    // The job's path and the names of its files controller's root children
    // that the top-level ignore list does not match.
    virtual std::pair<std::string, std::vector<std::string>> ListTopLevelEntries() const;
    // The patterns ListTopLevelEntries leaves out; the kinds fill it.
    SyncIgnoreList& GetTopLevelIgnoreList() { return *ignoreList; }

    // ---- File errors (core thread)
    // A local file of the job was changed under it: listed in the folder's
    // file-modified warning, and the listeners hear of it when it shows.
    virtual void OnEntryFileError(SyncFileEntry* entry);
    // With "transfer_job_skip_locked_files", an entry that carries error
    // records is skipped: it and its created descendants ignore their
    // local changes, and the listeners hear the skip with the reason.
    // reason: the error status just recorded. Always true.
    virtual bool ReportFileErrors(SyncFileEntry* entry, int reason);
    // The reason a skipped entry's error records give.
    static std::string FileErrorsText(const SyncFileEntry& entry);
    bool OnEntryErrorAdded(SyncFileEntry* entry, uint32_t status) override;
    void OnFileDownloadError(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                             int32_t kind = 0) override;
    // Tells every listener of the job; the controller's answer is 0.
    int32_t OnFileSkipped(const std::string& path, const ErrorInfo& reason) override;

    // ---- BaseTransfer
    std::string GetName() const override { return uiName; }
    uint64_t GetKey() const override { return static_cast<uint64_t>(folderId); }
    int GetTransferType() const override { return 1; }
    int GetAccessType() const override { return 1; }
    bool Unload(bool flag) override { return Remove(flag); }
    void ApplyDescription(const AddTransferParams& params) override;
    // Jobs are made from JobCreationParams, never from a folder's description.
    ErrorInfo InitNew(AddTransferParams& params) override;
    bool IsActive() const override;
    int GetState() const override;
    std::string GetStatusText() const override;
    // Busy while a script of this agent runs, and while the logs are archived.
    bool IsFilesControllerIdle() const override;
    void SecondsTick() override;
    void Start(int source, bool force) override;
    using BaseTransfer::Start;
    void Shutdown() override;
    void SerializeFields(BencodeWriter& writer) override;
    void OnFoundPeer(const PeerID& id, const Scaleout::RemoteClusterID* cluster, const SockAddr& address,
                     TRANSPORT transport, uint32_t version, const ByteVector& extra, SyncPeerType type) override;

    // The core's history of script output lines; none until the core sets
    // one (the lines are then logged under the job mask only).
    using ScriptOutputSink = std::function<void(const JobScriptOutputEvent&)>;
    static void SetScriptOutputSink(ScriptOutputSink sink);

protected:
    // The kinds' initialisation of a new job (they call BaseTransfer::Init).
    virtual bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> creationContext,
                         const BencodedDict& clusterInfo, const MCInfo& info) = 0;
    // The kinds' restore from a record (they call TransferJob::Load first).
    virtual bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                                std::shared_ptr<void> creationContext) = 0;
    // Restores the job keys and the base record without running any side
    // effect of the restored state; RunRestoredState runs those once the
    // whole record (the kind's keys included) is in; CreateFromRecord calls
    // it after InitFromRecord. False: the base record
    // could not be restored (no key).
    bool Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> creationContext) override;
    // What a restored state still has to do: the complete script runs again;
    // a terminal state does nothing (its logs were archived when entered).
    virtual void RunRestoredState();
    void OnInit() override;
    void ResetCluster(const BencodedDict& clusterInfo, bool resetLocalPeerId) override;
    virtual bool StopsOnState(JobState) const { return true; }
    virtual bool ReleasesOnState(JobState) const { return true; }
    // The working folder of scripts and the status file: the system's
    // temporary folder for a cloud path.
    static std::string GetLocalPath(const std::string& path);
    // Listener walks the kinds use.
    void NotifyStateChanged();
    void NotifyFileSkipped(const std::string& path, const std::string& reason);
    // Marks the entry and its created descendants to ignore their local
    // changes, then the tree changed.
    void SkipEntryTree(SyncFileEntry* entry);
    // Some descendant of the controller's root is a plain file still to be
    // downloaded.
    bool HasFileToDownload() const;

    void SaveCommands(BencodeWriter& writer) const;
    void LoadCommands(const BencodedDict& record);
    // Reported in error scope 7 and logged; the job ends in CRITICAL_ERROR.
    void FailJob(SYNC_ERROR code, const std::string& text);
    // Asked for the local time of day; tests hand a fixed one.
    static int64_t NowSeconds();

    // The end and output of a started script (core thread).
    void OnScriptFinished(int exitCode);
    void OnScriptLine(const std::string& scriptName, const std::string& line, bool fromStderr);

    // ---- Members
    std::shared_ptr<ScheduledTask> readStatusTask;
    int64_t expiration = 0;
    int64_t finishTime = 0;
    JobState state = JobState::INVALID;
    std::unique_ptr<SyncIgnoreList> ignoreList;
    JobCommands commands;
    std::shared_ptr<ScriptLauncher> scriptLauncher;
    bool completeRequested = false;
    // The running script's control; null when none runs.
    IScriptControl* runningScript = nullptr;
    // A script handed to the launcher that has not started yet.
    bool scriptPending = false;
    struct DeferredCommand {
        ScriptCommand command;
        bool asked = false;
    };
    std::unique_ptr<DeferredCommand> deferredCommand;
    // Disconnects the script job's signals when the job goes.
    std::vector<std::shared_ptr<void>> scriptConnections;
    // The state's name for the log, set when a command starts.
    std::string runningScriptName;
};
