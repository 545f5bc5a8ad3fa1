#pragma once
// MCActionsHandler: the console's "action" requests, answered by name. The
// table holds the 29 action names; a short action answers at once, a long
// one becomes a BaseMCActionJob registered under the request's token (so
// that "action_cancel" finds it) and queued on the one-thread action pool,
// the service disk pool or the worker pool. Every reply goes out in one
// envelope: "m", "token", then "error" (with "error_code" unless the code is
// SE_UNKNOWN_ERROR) or "info", "complete": false on every reply but the
// last, then the job's result keys, which never replace an envelope key.
//
// Threads: the table, the job registry, every handler, every job
// constructor and every Complete run on the core thread ("mt") with the core
// lock held. A job's Perform runs on its pool thread and reaches the console
// only through SendReply, which takes the core lock. The cancelled flag is
// written on "mt" and read on the pool thread: an atomic. The shared-lock
// registration is process-wide behind its own mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "fs/Worker.h"
#include "jqv/ConsoleMessages.h"
#include "util/bencode/bencoding.h"

class BaseTransfer;
class DeleteFilesState;
class DiskIO;
class ErrorInfo;
class WorkerPool;
struct RunContext;

// The text of a failed cloud response in an action's error reply: the
// response's message with the provider's text and ", HTTP Code N" in
// parentheses; else the status text with the bare status; else the error's
// own text with its code's name.
std::string CloudResponseErrorText(const ErrorInfo& error, const std::string& providerText);

// The log copy of a console request ("action", "action_cancel",
// "quorbelCpu"): what the received-message rule masks, and the whole values
// of "creds" and "config", which hold credentials under any key names.
MaskingJsonWriter::KeyRule ConsoleRequestLogKeys(std::string_view key, bool container);

// The answer to a path outside the folders storage while
// mc_restricted_access is on.
inline constexpr char kLocationNotAllowedText[] = "This location is not allowed by the user. Go to allowed directory";

namespace Secrets {
class BencodedDictWipe;
}

class MCActionsHandler : public std::enable_shared_from_this<MCActionsHandler> {
public:
    // True when the action was accepted; false is logged as a failure, and
    // whatever reply the handler sent stands.
    using Handler = std::function<bool(const std::string& token, const BencodedDict& request)>;

    // The realtime data streams the console starts, renews and stops.
    enum class RealtimeKind : uint8_t {
        kStats,
        kActiveConnections,
        kConnectivity,
        kFolderScanStats,
        kTransfersActivity,
    };

    // What the handler uses of its management client; called on "mt".
    struct ClientLinks {
        // One console message, without confirmation.
        std::function<void(BencodedDict&&)> send;
        // The session of the request's "source": renewed, replaced or dropped.
        std::function<void(RealtimeKind, const BencodedDict&)> realtime;
        std::function<void(const BencodedDict&)> electedClusterLeader;
        // "mc_restricted_access".
        std::function<bool()> restrictedAccess;
        // The transfer the console names by its job run id, or null.
        std::function<BaseTransfer*(const std::string&)> lookupTransfer;
        // The management server's address in use ("host:port").
        std::function<std::string()> serverAddress;
        // The client's run context, or null.
        std::function<std::shared_ptr<RunContext>()> runContext;
    };

    // The pools the jobs run on.
    struct Pools {
        std::weak_ptr<DiskIO> diskIo;
        // A private one-thread disk pool: its jobs run one after the other.
        int64_t actionPoolId = 0;
        std::weak_ptr<WorkerPool> workers;
        int32_t workerQueue = -1;
    };

    class BaseMCActionJob;

    // client: the management client's life; once it is gone nothing is sent.
    MCActionsHandler(std::weak_ptr<const void> client, ClientLinks links, Pools pools);
    // Cancels every job still registered: they finish and send nothing.
    ~MCActionsHandler();
    MCActionsHandler(const MCActionsHandler&) = delete;
    MCActionsHandler& operator=(const MCActionsHandler&) = delete;

    // A message whose "m" is "action".
    void OnAction(const BencodedDict& message);
    // A message whose "m" is "action_cancel": the reply to send.
    BencodedDict OnActionCancel(const BencodedDict& message);

    // The reply envelope, sent unless the client is gone.
    void SendActionReply(const std::string& token, const std::string& text, const char* replyType,
                         const BencodedDict& result, SYNC_ERROR code, bool final);
    void SendActionInfo(const std::string& token, const std::string& text, const char* replyType,
                        const BencodedDict& result, bool final);
    // A refusal found before any job exists: final, "error" without "error_code".
    void SendActionError(const std::string& token, const std::string& text);
    // A message of the action's own form, outside the envelope.
    void SendMessage(BencodedDict&& message);

    // Hands the job to a pool; a job the pool refuses is deleted unrun
    // and leaves the registry. False when the pool is gone.
    bool QueueOnActionPool(std::unique_ptr<BaseMCActionJob> job);
    bool QueueOnWorkers(std::unique_ptr<BaseMCActionJob> job);

    bool IsRestrictedAccess() const;
    // The console's credentials for a cloud path (copied from "creds"), or
    // null once the refusal went out: none in restricted mode, or "creds"
    // not a dictionary.
    std::unique_ptr<Secrets::BencodedDictWipe> TakeCloudCredentials(const std::string& token,
                                                                    const BencodedDict& request, bool restricted);
    std::string GetServerAddress() const { return links_.serverAddress ? links_.serverAddress() : std::string(); }
    // text with its first "{MANAGEMENT_HOST}" replaced by the server's host.
    std::string ExpandManagementHost(const std::string& text) const;
    std::shared_ptr<RunContext> GetRunContext() const;
    const Pools& GetPools() const { return pools_; }
    BaseTransfer* LookupTransfer(const std::string& id) const {
        return links_.lookupTransfer ? links_.lookupTransfer(id) : nullptr;
    }
    bool HasDiskIo() const { return !pools_.diskIo.expired(); }
    size_t RegisteredJobs() const { return jobs_.size(); }
    bool IsRegistered(const std::string& token) const { return jobs_.count(token) != 0; }
    size_t ActionCount() const { return actions_.size(); }

    // The handlers of "getSharedLocksList" and "forceRevokeSharedLocks",
    // handed in by the shared-lock library at start-up; until then (and
    // after an empty pair) both answer a final error. They live above this
    // library, so they get the handler whose pools and replies they use.
    // Any thread.
    using SharedLockHandler =
        std::function<bool(MCActionsHandler& handler, const std::string& token, const BencodedDict& request)>;
    static void RegisterSharedLockActions(SharedLockHandler list, SharedLockHandler forceRevoke);

    // ---- Actions of this unit
    bool ActionAddFiles(const std::string& token, const BencodedDict& request);
    bool ActionElectedClusterLeader(const std::string& token, const BencodedDict& request);
    bool ActionRealtime(RealtimeKind kind, const BencodedDict& request);
    bool ActionSharedLocks(const char* name, const std::string& token, const BencodedDict& request);
    // ---- Listings (actions/MCActionGetFoldersList.cpp)
    bool ActionGetFsEntriesList(const std::string& token, const BencodedDict& request);
    bool ActionGetFoldersList(const std::string& token, const BencodedDict& request);
    // ---- Files by query (actions/MCActionGetFilesByQuery.cpp)
    bool ActionGetFilesByQuery(const std::string& token, const BencodedDict& request);
    // ---- File policy (actions/MCActionFilePolicyAction.cpp)
    bool ActionFilePolicyAction(const std::string& token, const BencodedDict& request);
    // ---- Files of a folder warning (actions/MCActionGetFilesFromError.cpp,
    // actions/MCActionExportFilesFromError.cpp)
    bool ActionGetFilesFromError(const std::string& token, const BencodedDict& request);
    bool ActionExportFilesFromError(const std::string& token, const BencodedDict& request);
    // ---- Log uploads (actions/MCActionUploadLogs.cpp)
    bool ActionUploadLogs(const std::string& token, const BencodedDict& request);
    bool ActionUploadEventsLogs(const std::string& token, const BencodedDict& request);
    bool ActionCancelUpload(const std::string& token, const BencodedDict& request);
    // ---- Network speed test (actions/MCActionTestNetworkSpeed.cpp)
    bool ActionTestNetworkSpeed(const std::string& token, const BencodedDict& request);
    // ---- Create directory (actions/MCActionCreateDirectory.cpp)
    bool ActionCreateDirectory(const std::string& token, const BencodedDict& request);
    // ---- Cloud connection test (actions/MCActionTestCloudConnection.cpp)
    bool ActionTestCloudConnection(const std::string& token, const BencodedDict& request);
    // ---- Disk write test (actions/MCActionTestDiskPerformance.cpp)
    bool ActionTestDiskWritePerformance(const std::string& token, const BencodedDict& request);
    // 1 while a disk write test prepares or writes, 2 while its files are
    // deleted, 3 when their deletion could not start, else 0. Core thread
    // writes, any thread reads.
    int32_t GetDiskWriteTestFlag() const { return diskWriteTestFlag_->load(); }
    // ---- Disk hashing and listing speed (actions/DiskPerformanceTestHolderJob.cpp)
    bool ActionTestDiskPerformance(const std::string& token, const BencodedDict& request);
    // ---- Agent state (actions/MCActionGetDetailedInfo.cpp, MCActionGetSettings.cpp)
    bool ActionGetDetailedInfo(const std::string& token, const BencodedDict& request);
    bool ActionGetSettings(const std::string& token, const BencodedDict& request);
    // ---- Agent steering (actions/MCActionSetDeviceName.cpp, MCActionRestart.cpp,
    // MCActionRecheckLockedFiles.cpp)
    bool ActionSetDeviceName(const std::string& token, const BencodedDict& request);
    bool ActionRestart(const std::string& token, const BencodedDict& request);
    bool ActionRecheckLockedFiles(const std::string& token, const BencodedDict& request);
    // ---- Files queue (actions/MCActionGetFilesQueue.cpp)
    bool ActionGetFilesQueue(const std::string& token, const BencodedDict& request);

private:
    friend class BaseMCActionJob;

    void InitActionsMap();
    // Registry of running jobs, by token; not owning.
    void Register(const std::string& token, BaseMCActionJob* job);
    void Unregister(const std::string& token, const BaseMCActionJob* job);

    std::weak_ptr<const void> client_;
    ClientLinks links_;
    Pools pools_;
    std::map<std::string, Handler, std::less<>> actions_;
    std::map<std::string, BaseMCActionJob*, std::less<>> jobs_;
    // Shared with the disk write tests and their deletion jobs; the state
    // is made by the first test and kept for the next ones.
    std::shared_ptr<std::atomic<int32_t>> diskWriteTestFlag_ = std::make_shared<std::atomic<int32_t>>(0);
    std::shared_ptr<DeleteFilesState> deleteFilesState_;
};

// The base of the long-running actions: a pool job that knows its token,
// collects its result and sends its replies. Constructed on "mt", where it
// registers itself under the token; Complete (on "mt") sends the final reply
// unless cancelled and leaves the registry.
class MCActionsHandler::BaseMCActionJob : public Worker::Job {
public:
    BaseMCActionJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                    const char* replyType = "action");
    ~BaseMCActionJob() override;

    bool Complete() override;
    // On "mt": nothing more is sent for the job. Subclasses stop early too.
    virtual void Cancel();

    // Any thread: a reply now (core lock taken) unless cancelled. The short
    // forms: progress "info" with "complete": false; "info" with final; a
    // coded error, not final.
    void SendReply(const std::string& text, SYNC_ERROR code, bool final);
    void SendReply(const std::string& text) { SendReply(text, 0, false); }
    void SendReply(const std::string& text, bool final) { SendReply(text, 0, final); }
    void SendReply(const std::string& text, SYNC_ERROR code) { SendReply(text, code, false); }
    // For subclasses with their own Complete.
    void Unregister();

    // "Failed to <what>: <error's text form>" and "Failed to <what>: <text>".
    void SetError(const std::string& what, const ErrorInfo& error);
    void SetError(const std::string& what, const std::string& text);

    const std::string& GetToken() const { return token_; }
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

protected:
    std::shared_ptr<MCActionsHandler> LockHandler() const { return handler_.lock(); }

    // Set on the pool thread by Perform, read by Complete on "mt" after it.
    std::string info_;
    std::string error_;
    BencodedDict result_;

private:
    std::weak_ptr<MCActionsHandler> handler_;
    std::string token_;
    std::atomic<bool> cancelled_{false};
    const char* replyType_;
    bool registered_ = false;
};
