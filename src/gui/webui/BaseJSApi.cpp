// The command frame: table, single calls, batches and long-running tasks.
#include "gui/webui/BaseJSApi.h"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "util/bencode/BencRender.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr const char* kJsApiFrameSource = QS_ASSERT_SOURCE("gui/webui/desktop/JSApi");
constexpr int kJsApiFinishAssertLine = 69;
constexpr const char* kJsApiUnknownAction = "Unknown action";
// The disk pool's default pool, as DiskIO::QueueJob names it.
constexpr int64_t kJsApiDefaultDrive = -2;

std::string JsApiDecimal(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

// 8 random bytes as a 64-bit number; the clock mixed in should the system
// generator fail, so that two ids still differ.
uint64_t JsApiRandomId() {
    uint64_t id = 0;
    if (ReadRandomBytes(&id, sizeof id) != sizeof id) id ^= GetMonotonicMicros();
    return id;
}

}  // namespace

void FinishJSApiCall(JSApiCallContext& context) {
    if (context.state == JSApiCallContext::kNoAnswer) return;
    if (context.state != JSApiCallContext::kAnswer) {
        ReportAssertFailure(kJsApiFrameSource, kJsApiFinishAssertLine, kAssertCode);
        return;
    }
    if (!context.responseText.empty()) return;
    BencodedDict answer;
    const std::string id = JsApiDecimal(context.id);
    answer.InsertString("id", id.data(), static_cast<int64_t>(id.size()));
    answer.Insert("response", context.reply);
    context.responseText = BencToJson(answer);
}

// ---- Long-running tasks

BaseJSApi::BaseLongRunningJsApiTask::BaseLongRunningJsApiTask() : taskId_(JsApiDecimal(JsApiRandomId())) {
    BencodedDict& value = event_.InsertDict("value");
    value.InsertString("task_id", taskId_.data(), static_cast<int64_t>(taskId_.size()));
    result_ = &value.InsertDict("result");
}

bool BaseJSApi::BaseLongRunningJsApiTask::Complete() {
    CoreServices* core = CoreServices::Get();
    if (core == nullptr || core->IsShutdownStarted()) {
        LogPrintMasked(LOG_API, "JSApi: Aborting task %s complition", taskId_.c_str());
        return true;
    }
    CompleteTask();
    const std::string json = BencToJson(event_);
    CoreLockGuard lock;
    ForEachCoreListener([&json](SyncCoreListener* listener) { listener->OnJsApiTaskCompleted(json); });
    return true;
}

std::string BaseJSApi::RunLongRunningTask(std::unique_ptr<BaseLongRunningJsApiTask>& task, bool onDiskIo) {
    CoreServices* core = CoreServices::Get();
    const std::string id = task->TaskId();
    if (onDiskIo) {
        std::shared_ptr<DiskIO> disk = core != nullptr ? core->GetDiskIO() : nullptr;
        if (!disk) {
            LogPrintMasked(LOG_API, "JSApi: Failed to get diskio to run task");
            return {};
        }
        task->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
        disk->QueueJob(std::move(task), kJsApiDefaultDrive, true);
        return id;
    }
    std::shared_ptr<WorkerPool> workers = core != nullptr ? core->GetWorkerPool() : nullptr;
    if (!workers) {
        LogPrintMasked(LOG_API, "JSApi: Failed to get workers pool to run task");
        return {};
    }
    std::unique_ptr<Worker::Job> job = std::move(task);
    workers->Queue(std::move(job));
    return id;
}

// ---- The frame

BaseJSApi::BaseJSApi() {
    RegisterMember(std::string("getsysteminfo"), &BaseJSApi::ApiGetSystemInfo);
    RegisterMember(std::string("version"), &BaseJSApi::ApiVersion);
    RegisterMember(std::string("getappinfo"), &BaseJSApi::ApiGetAppInfo);
    RegisterMember(std::string("pause"), &BaseJSApi::ApiPause);
    RegisterMember(std::string("setpause"), &BaseJSApi::ApiSetPause);
    RegisterMember(std::string("getsyncfolders"), &BaseJSApi::ApiListSyncFolders);
    RegisterMember(std::string("getstatuses"), &BaseJSApi::ApiGetStatuses);
    RegisterMember(std::string("settings"), &BaseJSApi::ApiSettings);
    RegisterMember(std::string("ostype"), &BaseJSApi::ApiOsType);
    RegisterMember(std::string("history"), &BaseJSApi::ApiHistory);
    RegisterMember(std::string("localstorage"), &BaseJSApi::ApiLocalStorage);
    RegisterMember(std::string("setlocalstorage"), &BaseJSApi::ApiSetLocalStorage);
    RegisterMember(std::string("log"), &BaseJSApi::ApiLog);
    RegisterMember(std::string("debugmode"), &BaseJSApi::ApiDebugMode);
    RegisterMember(std::string("setdebugmode"), &BaseJSApi::ApiSetDebugMode);
    RegisterMember(std::string("sleep"), &BaseJSApi::ApiSleep);
    RegisterMember(std::string("getwebuicontext"), &BaseJSApi::ApiGetWebUIContext);
    RegisterMember(std::string("getdriveinfo"), &BaseJSApi::ApiGetDriveInfo);
    RegisterMember(std::string("getfileslist"), &BaseJSApi::ApiGetFilesList);
    RegisterMember(std::string("setscheduler"), &BaseJSApi::ApiSetScheduler);
    RegisterMember(std::string("shutdown"), &BaseJSApi::ApiShutdown);
    RegisterMember(std::string("shutdowncancelled"), &BaseJSApi::ApiShutdownCancelled);
    RegisterMember(std::string("getsyncjobs"), &BaseJSApi::ApiListSyncJobs);
    RegisterMember(std::string("getwarnings"), &BaseJSApi::ApiGetWarnings);
    RegisterMember(std::string("getwarninginfo"), &BaseJSApi::ApiGetWarningInfo);
    RegisterMember(std::string("ignorewarning"), &BaseJSApi::ApiIgnoreWarning);
    RegisterMember(std::string("openjoblocation"), &BaseJSApi::ApiOpenJobLocation);
    RegisterMember(std::string("rechecklockedfiles"), &BaseJSApi::ApiRecheckLockedFiles);
    RegisterMember(std::string("getcoreerrors"), &BaseJSApi::ApiGetCoreErrors);
    RegisterMember(std::string("getperformancewarnings"), &BaseJSApi::ApiGetPerformanceWarnings);
    RegisterMember(std::string("getinvalidatedfileswarningtree"), &BaseJSApi::ApiGetInvalidatedFilesWarningTree);
    RegisterMember(std::string("fixinvalidatedfiles"), &BaseJSApi::ApiFixInvalidatedFiles);
    RegisterMember(std::string("ignoreinvalidatedfiles"), &BaseJSApi::ApiIgnoreInvalidatedFiles);
}

BaseJSApi::~BaseJSApi() = default;

void BaseJSApi::RegisterCommand(const std::string& name, Handler handler) { commands_[name] = std::move(handler); }

BaseJSApi::Handler BaseJSApi::FindHandler(const std::string& name) const {
    auto it = commands_.find(name);
    return it != commands_.end() ? it->second : Handler();
}

void BaseJSApi::SetShuttingDown() {
    std::lock_guard<std::recursive_mutex> hold(apiMutex_);
    shuttingDown_.exchange(true, std::memory_order_acq_rel);
}

uint32_t BaseJSApi::Fail(BencodedDict& reply, const char* text) {
    reply.InsertCString("error", text);
    return kFailed;
}

uint32_t BaseJSApi::RefuseWhileShuttingDown(BencodedDict& reply) const {
    return IsShuttingDown() ? Fail(reply, kShuttingDownText) : 0;
}

uint32_t BaseJSApi::Call(const std::string& name, const BencodedDict& request, BencodedDict& reply,
                         SyncApiActionSource source) {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        reply.InsertCString("error", kJsApiUnknownAction);
        return kUnknownAction;
    }
    const uint32_t status = it->second(request, reply, source);
    reply.Set("status", BencEntity()).SetInt64(status);
    return status;
}

void BaseJSApi::CallBatch(const std::vector<std::shared_ptr<JSApiCallContext>>& batch) {
    // One call takes the locks its handler needs; more calls see one core
    // state throughout.
    std::optional<CoreLockGuard> lock;
    if (batch.size() > 1) lock.emplace();
    for (const std::shared_ptr<JSApiCallContext>& context : batch) {
        auto it = commands_.find(context->name);
        if (it == commands_.end()) {
            context->reply.InsertCString("error", kJsApiUnknownAction);
            context->reply.Set("status", BencEntity()).SetInt64(kUnknownAction);
        } else {
            const uint32_t status = it->second(context->request, context->reply, SyncApiActionSource::DesktopUI);
            context->reply.Set("status", BencEntity()).SetInt64(status);
        }
        FinishJSApiCall(*context);
    }
}
