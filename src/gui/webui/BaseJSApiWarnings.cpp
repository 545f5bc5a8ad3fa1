// The warning and error commands: one folder's or job's warnings, the core's
// errors, the performance warnings, and the invalidated-files warning of a
// read-only folder. Each handler takes its lock, answers the shutdown, then
// resolves the folder or job, then reads its parameters in order and answers
// the first that fails.
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/state/SessionStatController.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/SyncErrors.h"
#include "fs/posix/LocalFS.h"
#include "gui/webui/BaseJSApi.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/SyncPlatformApi.h"
#include "util/string/NumberParse.h"
#include "util/string/StringHelpers.h"

namespace {

// Also the answer when the transfer exists but has no folder state, so the page cannot tell the
// two cases apart.
constexpr const char* kWarningNoTransfer = "can't find transfer by id";

// A value that is not a string reads as empty text. The returned reference lives no longer than
// the request.
const std::string& WarningParam(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// A non-zero id the whole text spells; 0 for anything else.
uint64_t WarningId(const BencodedDict& request, const char* key) {
    // 0 doubles as the failure value: the callers treat it as no id, so a request with "0" ends
    // like one without an id.
    uint64_t id = 0;
    if (request.Get(key) == nullptr || ParseUInt64(WarningParam(request, key).c_str(), &id) != kNumberParseOk) return 0;
    return id;
}

// Walks the job list and returns the first match. A folder that is not in that list is not found
// here, which is why FindTransferForRequest has a second way to look. The callers hold the core
// lock, so the list stands still during the walk.
BaseTransfer* WarningJob(const SyncManager& core, uint64_t id) {
    for (BaseTransfer* job : core.GetJobs())
        if (job != nullptr && job->GetKey() == id) return job;
    return nullptr;
}

// "warning_id": false with the refusal text in *error.
bool WarningReadId(const BencodedDict& request, uint64_t* id, const char** error) {
    // Tests presence first to tell a missing parameter from a bad one. An id that is present but
    // not a string goes on to the parser as empty text.
    if (request.Get("warning_id") == nullptr) {
        *error = "warning id is not specified";
        return false;
    }
    if (ParseUInt64(WarningParam(request, "warning_id").c_str(), id) != kNumberParseOk) {
        *error = "'warning_id' parameter value is invalid";
        return false;
    }
    return true;
}

// The state of the folder or job and its "warning_id", in that order: null
// with the refusal text in *error.
FolderState* WarningTarget(BaseTransfer* transfer, const BencodedDict& request, uint64_t* id, const char** error) {
    // *error is set exactly when null comes back, so callers can pass it straight to Fail. The
    // transfer may be null; that ends in the same refusal as a transfer without a state.
    FolderState* state = transfer != nullptr ? transfer->GetFolderState() : nullptr;
    if (state == nullptr) {
        *error = kWarningNoTransfer;
        return nullptr;
    }
    return WarningReadId(request, id, error) ? state : nullptr;
}

// "maxSize": absent is 0, no limit.
bool WarningMaxSize(const BencodedDict& request, uint64_t* size) {
    *size = 0;
    // An absent key succeeds with 0. False is kept for a value that is present and does not parse.
    if (request.Get("maxSize") == nullptr) return true;
    return ParseUInt64(WarningParam(request, "maxSize").c_str(), size) == kNumberParseOk;
}

// A flag that is true when absent.
bool WarningFlag(const BencodedDict& request, const char* key) {
    // JsApiFlag is not asked about an absent key, so turning such a flag off takes an explicit
    // false value in the request.
    return request.Get(key) == nullptr || JsApiFlag(request.Get(key));
}

uint64_t WarningDecimal(const BencodedDict& request, const char* key) {
    // Parsed as signed so that a negative number can be caught: "-5" becomes 0, "20" stays 20.
    // Unlike "maxSize", a bad number here does not refuse the request.
    const int64_t value = ParseDecimal(WarningParam(request, key).c_str());
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Shows a job's location: a folder is opened, a file shown in its folder,
// a missing path is left alone.
void WarningReveal(const std::string& path) {
    if (path.empty() || !LocalFS::Exists(path.c_str())) return;
    if (LocalFS::IsFolder(path.c_str())) {
        PlatformApi::RevealInFinder(path, {});
        return;
    }
    const size_t slash = path.find_last_of('/');
    // A name without a slash has no folder part to open, so nothing is shown.
    if (slash == std::string::npos) return;
    // "/data/a.txt" has its last slash at 5, which opens "/data" and selects "a.txt". For "/a.txt"
    // the slash is at 0; keeping one character opens "/" instead of an empty path.
    PlatformApi::RevealInFinder(path.substr(0, slash == 0 ? 1 : slash), {path.substr(slash + 1)});
}

}  // namespace

// The common lookup of the warning commands, also reached from the folder commands through
// FindFolderForRequest. It takes no lock itself: the handlers calling it hold the core lock, and
// they need to go on holding it while they use the pointer.
BaseTransfer* BaseJSApi::FindTransferForRequest(const BencodedDict& request) {
    SyncManager* core = SyncManager::syncManager;
    const uint64_t id = WarningId(request, "id");
    if (core == nullptr || id == 0) return nullptr;
    // Jobs are searched only when "isfolder" is present and false. A request without the key means
    // a folder, so a job's page has to send it.
    const bool jobs = request.Get("isfolder") != nullptr && !JsApiFlag(request.Get("isfolder"));
    return jobs ? WarningJob(*core, id) : core->FindTransferByKey(id, nullptr);
}

uint32_t BaseJSApi::ApiGetWarnings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BaseTransfer* transfer = FindTransferForRequest(request);
    FolderState* state = transfer != nullptr ? transfer->GetFolderState() : nullptr;
    if (state == nullptr) return Fail(reply, kWarningNoTransfer);
    const bool all = WarningFlag(request, "all");
    const bool full = WarningFlag(request, "full");
    uint64_t maxSize = 0;
    // Tested before "value" is created, so a refusal leaves no empty list in the reply.
    if (!WarningMaxSize(request, &maxSize)) return Fail(reply, "'maxSize' parameter value is invalid");
    state->GetWarnings(reply.InsertList("value"), all, full, maxSize);
    return kOk;
}

uint32_t BaseJSApi::ApiGetWarningInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    uint64_t id = 0;
    const char* error = nullptr;
    FolderState* state = WarningTarget(FindTransferForRequest(request), request, &id, &error);
    if (state == nullptr) return Fail(reply, error);
    uint64_t maxSize = 0;
    if (!WarningMaxSize(request, &maxSize)) return Fail(reply, "'maxSize' parameter value is invalid");
    BencodedDict& value = reply.InsertDict("value");
    state->GetWarningInfo(value, id, true, maxSize);
    // An empty dictionary is the sign that the id matched no warning. In that case the reply
    // carries both the code inside "value" and the refusal text.
    if (!value.GetDictMap().empty()) return kOk;
    value.InsertInt64("error", SE_NO_WARNING);
    return Fail(reply, "no warning with specified id");
}

uint32_t BaseJSApi::ApiIgnoreWarning(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    uint64_t id = 0;
    const char* error = nullptr;
    FolderState* state = WarningTarget(FindTransferForRequest(request), request, &id, &error);
    if (state == nullptr) return Fail(reply, error);
    // An id that names no warning changes nothing; the page is not told.
    state->IgnoreWarning(id);
    return kOk;
}

uint32_t BaseJSApi::ApiOpenJobLocation(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    const uint64_t id = WarningId(request, "id");
    // Looks among the jobs alone and does not read "isfolder".
    BaseTransfer* job = core != nullptr && id != 0 ? WarningJob(*core, id) : nullptr;
    if (job == nullptr) return Fail(reply, "can't find job by id");
    const std::string path = job->GetJobPath().value_or(std::string());
    // WarningReveal stays silent about a path it cannot find, so a cloud path is refused here,
    // where the page still gets a reason. A local path that no longer exists is answered with kOk.
    if (TransferJob::IsJobCloudPath(path)) return Fail(reply, "can't open cloud path");
    WarningReveal(path);
    return kOk;
}

uint32_t BaseJSApi::ApiRecheckLockedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    const uint64_t id = WarningId(request, "id");
    // Goes through GetTransferById, so "isfolder" plays no part in this command.
    BaseTransfer* transfer = core != nullptr && id != 0 ? core->GetTransferById(id) : nullptr;
    if (transfer == nullptr) return Fail(reply, kWarningNoTransfer);
    transfer->RecheckLockedFiles();
    return kOk;
}

uint32_t BaseJSApi::ApiGetCoreErrors(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    // Refuses until the core has started, whereas ApiListSyncFolders answers the same moment with
    // an empty list.
    if (core == nullptr || !SyncManager::IsStarted()) return Fail(reply, "Core is not initialized yet");
    BencodedList& value = reply.InsertList("value");
    for (const CoreState::ErrorEntry& entry : core->GetCoreState().GetErrors(false)) {
        BencodedDict& out = value.AppendDict();
        out.InsertInt("type", entry.type);
        out.InsertInt64("error", entry.code);
        out.InsertString("message", entry.message.data(), static_cast<int64_t>(entry.message.size()));
        out.InsertInt64("time", entry.last_updated);
        out.InsertInt("priority", entry.priority);
        // Optional: copied into the entry only when the error has extra data, so the key may be
        // missing.
        if (entry.extra != nullptr) out.Insert("extra", *entry.extra);
    }
    return kOk;
}

uint32_t BaseJSApi::ApiGetPerformanceWarnings(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    // Takes the API mutex instead of the core lock, as nothing here walks folders, jobs or peers.
    // Code added here that does needs the core lock, taken before this mutex: ApiRemoveFolder and
    // ApiDeletePath lock in that order, and the reverse order could deadlock with them.
    std::lock_guard<std::recursive_mutex> hold(ApiMutex());
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || !SyncManager::IsStarted()) return Fail(reply, "Core is not initialized yet");
    BencodedList& value = reply.InsertList("value");
    // The statistics controller builds it under its own lock.
    if (SessionStatController* stats = core->GetSessionStats()) stats->GetRelayOnlyWarning(value);
    return kOk;
}

uint32_t BaseJSApi::ApiGetInvalidatedFilesWarningTree(const BencodedDict& request, BencodedDict& reply,
                                                      SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    uint64_t id = 0;
    const char* error = nullptr;
    FolderState* state = WarningTarget(FindTransferForRequest(request), request, &id, &error);
    if (state == nullptr) return Fail(reply, error);
    const std::string& path = WarningParam(request, "path");
    const bool fullTree = JsApiFlag(request.Get("full_tree"));
    // Both numbers fall back to 0 when negative; the request is not refused for them.
    const uint64_t start = WarningDecimal(request, "start_idx");
    const uint64_t maxItems = WarningDecimal(request, "max_items");
    // Without such a warning the state writes "error" into the value itself.
    if (!state->GetInvalidatedFilesTree(reply.InsertDict("value"), id, fullTree, path, start, maxItems))
        return Fail(reply, "serialization failed");
    return kOk;
}

uint32_t BaseJSApi::ApiFixInvalidatedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    // Needs no "warning_id": the fix goes through the files controller by path, while
    // ApiIgnoreInvalidatedFiles goes through the folder state and has to name the warning.
    BaseTransfer* transfer = FindTransferForRequest(request);
    if (transfer == nullptr) return Fail(reply, kWarningNoTransfer);
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    // The path is then split into components: "/docs//a" becomes "docs" and "a". A result of 0
    // means nothing under it was fixed, and that is refused.
    if (fc == nullptr) return Fail(reply, "no files controller");
    // Split as the folder's path vectors do: empty components dropped.
    if (fc->FixInvalidatedFiles(SplitStringByChar(WarningParam(request, "path"), '/', false)) == 0)
        return Fail(reply, "path doesn't contain invalidated files");
    return kOk;
}

uint32_t BaseJSApi::ApiIgnoreInvalidatedFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    uint64_t id = 0;
    const char* error = nullptr;
    FolderState* state = WarningTarget(FindTransferForRequest(request), request, &id, &error);
    // A missing folder, a missing state and a bad id all arrive here as null, each with its own
    // text in error.
    if (state == nullptr) return Fail(reply, error);
    // Refused for a writable folder: only read-only folders hold such files.
    if (!state->IgnoreInvalidatedFiles(id, WarningParam(request, "path")))
        return Fail(reply, "failed to ignore path. invalid parameters");
    return kOk;
}
