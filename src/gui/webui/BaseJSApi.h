#pragma once
// The command frame of the HTML user interface: a table from command name
// to handler, the rules every handler follows, one call or a batch of calls
// run and answered, and the base of long-running command work.
//
// A handler takes the request (parameters as texts), fills the reply and
// returns an HTTP-like status: 200 done, 400 no such command, 500 refused or
// failed. Results go under "value"; a refusal sets "error" to its text.
// Handlers that read or change core objects hold the core lock for their
// whole run and answer "Rezo is shutting down" (500) once SetShuttingDown
// was called; handlers of process-wide values take no lock and keep working.
//
// Threads:
// - The command table is written by the constructors only and read without
//   a lock afterwards.
// - Call runs on the caller's thread (the core thread for the web UI over
//   HTTP); CallBatch on the desktop caller's thread, holding the core lock
//   once for a batch of more than one call.
// - apiMutex_ guards the shutting-down switch and is the lock of
//   "getstatuses"; lock order: the core lock, then apiMutex_, never the
//   other way round.
// - A long-running task performs on a disk or worker thread and completes
//   on the core thread, which tells every core listener
//   (OnJsApiTaskCompleted) unless the core is shutting down.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "util/bencode/bencoding.h"

class BaseTransfer;
class SyncLogController;

// Who issued a call.
enum class SyncApiActionSource : int32_t {
    WebUI = 0,      // the web UI over HTTP
    DesktopUI = 1,  // the desktop's own page, single and batched calls
};

// One queued call of the desktop page, held by shared pointer.
struct JSApiCallContext {
    enum State : int32_t { kNoAnswer = 0, kAnswer = 1 };

    uint64_t id = 0;
    std::string name;
    BencodedDict request;
    int32_t state = kAnswer;
    BencodedDict reply;
    // Built once by FinishJSApiCall.
    std::string responseText;
};

// State kAnswer: {"id": id as decimal text, "response": reply} as JSON into
// responseText, unless it is set already. Any other state but kNoAnswer is a
// programming error (assertion, context left unanswered).
void FinishJSApiCall(JSApiCallContext& context);

// For logging: the texts with the values of sensitive keys hidden. A JSON
// text that does not parse, and a query without sensitive keys, come back
// byte for byte.
std::string MaskSecretsInJson(const std::string& text);
std::string MaskSecretsInQuery(const std::string& text);
std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator);
// One answered web UI call, parameters and reply masked ("log" is never
// logged, "setlocalstorage" by name only).
void LogJsApiCall(const std::string& name, const std::string& paramsJson, const std::string& replyJson);

// A flag parameter: "true" in any case or a non-zero whole number; a value
// that is not text counts as empty.
bool JsApiFlag(const BencEntity* value);
// A "dlrate" or "ulrate" parameter: a whole number above 0, or -1 for none;
// a rate beyond 32 bits is capped. False, *rate unchanged, for any other text.
bool JsApiRate(const std::string& text, int32_t* rate);
// Text of any bytes, embedded zeros kept, under the key.
void JsApiInsertText(BencodedDict& out, const char* key, const std::string& text);

// What the transport knows of the caller of the command running on this
// thread: the web UI connection sets it around its call, from the
// connection's own state and never from the request. Without one in scope
// (the desktop page, a test) the caller may see folder secrets.
class ScopedJsApiCaller {
public:
    explicit ScopedJsApiCaller(bool secretsAllowed);
    ~ScopedJsApiCaller();
    ScopedJsApiCaller(const ScopedJsApiCaller&) = delete;
    ScopedJsApiCaller& operator=(const ScopedJsApiCaller&) = delete;

    static bool SecretsAllowed();

private:
    const ScopedJsApiCaller* previous_;
    bool secretsAllowed_;
};

class BaseJSApi : public std::enable_shared_from_this<BaseJSApi> {
public:
    static constexpr uint32_t kOk = 200;
    static constexpr uint32_t kUnknownAction = 400;
    static constexpr uint32_t kFailed = 500;
    static constexpr const char* kShuttingDownText = "Rezo is shutting down";

    using Handler = std::function<uint32_t(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource)>;

    // Work of a command that outlives its call: Perform runs on a pool
    // thread, CompleteTask on the core thread writes the outcome into
    // Result(); the event {"value": {"task_id", "result"}} then reaches every
    // core listener.
    class BaseLongRunningJsApiTask : public Worker::Job {
    public:
        BaseLongRunningJsApiTask();
        // Core thread (the completion queue). Always done.
        bool Complete() final;
        virtual void CompleteTask() {}

        const std::string& TaskId() const { return taskId_; }
        const BencodedDict& Event() const { return event_; }

    protected:
        BencodedDict& Result() { return *result_; }

    private:
        std::string taskId_;
        BencodedDict event_;
        BencodedDict* result_ = nullptr;
    };

    BaseJSApi();
    virtual ~BaseJSApi();
    BaseJSApi(const BaseJSApi&) = delete;
    BaseJSApi& operator=(const BaseJSApi&) = delete;

    // Once and for good: handlers that lock answer kShuttingDownText. Called
    // without the core lock held.
    virtual void SetShuttingDown();
    bool IsShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

    // Runs the named command and sets reply "status"; a name not in the table
    // gets {"error":"Unknown action"} without "status" and 400.
    virtual uint32_t Call(const std::string& name, const BencodedDict& request, BencodedDict& reply,
                          SyncApiActionSource source);
    // Runs every context as a desktop call and finishes it; an unknown name
    // gets "error" and "status" 400 in its reply.
    virtual void CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch);

    // Queues the task on the disk pool (onDiskIo) or the worker pool of the
    // running core and returns its id; empty when there is no such pool, and
    // the task then stays with the caller.
    std::string RunLongRunningTask(std::unique_ptr<BaseLongRunningJsApiTask>& task, bool onDiskIo);

    bool HasCommand(const std::string& name) const { return commands_.count(name) != 0; }

    // ---- Folder and job status (BaseJSApiStatus.cpp, BaseJSApiWarnings.cpp)
    // The status record of one folder or job, keys in a fixed order; the
    // secrets only when ScopedJsApiCaller allows them. Core lock held.
    static void FillFolderStatus(BaseTransfer& transfer, BencodedDict& out);
    // "id" (non-zero) among the active folders, or among the jobs when
    // "isfolder" is given and false; null when nothing matches. Core lock held.
    static BaseTransfer* FindTransferForRequest(const BencodedDict& request);

    // The history walk of "history", apart from where the history lives.
    struct HistoryQuery {
        int64_t start = 0;
        int64_t startId = 0;
        int64_t length = 0;
        bool oldestFirst = false;
    };
    static BencodedList WalkHistory(const SyncLogController& history, const HistoryQuery& query);
    // The "history" parameters: false with the refusal text in *error.
    static bool ReadHistoryQuery(const BencodedDict& request, HistoryQuery* query, std::string* error);

protected:
    // Replaces the handler of a name that exists: a derived constructor
    // overrides base commands this way.
    void RegisterCommand(const std::string& name, Handler handler);
    // A copy of the handler registered under the name, empty when none: a
    // derived constructor keeps the base handler it replaces and runs it
    // first.
    Handler FindHandler(const std::string& name) const;
    template <class T>
    void RegisterMember(const std::string& name,
                        uint32_t (T::*member)(const BencodedDict&, BencodedDict&, SyncApiActionSource)) {
        T* self = static_cast<T*>(this);
        RegisterCommand(name, [self, member](const BencodedDict& request, BencodedDict& reply,
                                             SyncApiActionSource source) { return (self->*member)(request, reply, source); });
    }

    // Sets "error" and returns 500.
    static uint32_t Fail(BencodedDict& reply, const char* text);
    // Caller holds its lock: when shutting down, the refusal; else 0.
    uint32_t RefuseWhileShuttingDown(BencodedDict& reply) const;

    std::recursive_mutex& ApiMutex() const { return apiMutex_; }

private:
    // Base commands, in the order of registration.
    uint32_t ApiGetSystemInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiVersion(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetAppInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiPause(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetPause(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiListSyncFolders(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetStatuses(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSettings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiOsType(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiHistory(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiLocalStorage(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetLocalStorage(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiLog(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiDebugMode(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetDebugMode(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSleep(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetWebUIContext(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetDriveInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetScheduler(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiShutdown(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiShutdownCancelled(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    // Folder and job status
    uint32_t ApiGetFilesList(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiListSyncJobs(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    // Warnings and errors
    uint32_t ApiGetWarnings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetWarningInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiIgnoreWarning(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiOpenJobLocation(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiRecheckLockedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetCoreErrors(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetPerformanceWarnings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetInvalidatedFilesWarningTree(const BencodedDict& request, BencodedDict& reply,
                                               SyncApiActionSource source);
    uint32_t ApiFixInvalidatedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiIgnoreInvalidatedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);

    mutable std::recursive_mutex apiMutex_;
    std::atomic<bool> shuttingDown_{false};
    std::map<std::string, Handler> commands_;
};
