#include "gui/desktop-ui/JSSyncApiIDispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "gui/desktop-ui/ScriptObjectDispatch.h"
#include "gui/desktop-ui/ScriptValues.h"
#include "gui/desktop-ui/PageMemberArguments.h"
#include "gui/webui/BaseJSApi.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencTree.h"
#include "util/bencode/JsonSerializer.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/PosixThread.h"
#include "util/time/Clocks.h"

namespace {

#define PAGE_API_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/desktop/JSSyncApiIDispatch")

constexpr uint32_t kPageMethodMember = fdexPropCanCall;
constexpr uint32_t kPageValueMember = fdexPropCanGet;

// Table order is the enumeration order; ids are not in order.
constexpr DispatchMember kPageMembers[] = {
    {"alert", JSSyncApiIDispatch::kAlert, kPageMethodMember},
    {"showchoosefolderdialog", JSSyncApiIDispatch::kShowChooseFolderDialog, kPageMethodMember},
    {"showchoosefiledialog", JSSyncApiIDispatch::kShowChooseFileDialog, kPageMethodMember},
    {"closewindow", JSSyncApiIDispatch::kCloseWindow, kPageMethodMember},
    {"opennewwindow", JSSyncApiIDispatch::kOpenNewWindow, kPageMethodMember},
    {"parameter", JSSyncApiIDispatch::kParameter, kPageValueMember},
    {"copytoclipboard", JSSyncApiIDispatch::kCopyToClipboard, kPageMethodMember},
    {"shownotification", JSSyncApiIDispatch::kShowNotification, kPageMethodMember},
    {"debugtools", JSSyncApiIDispatch::kDebugTools, kPageValueMember},
    {"callapi", JSSyncApiIDispatch::kCallApi, kPageMethodMember},
    {"setcallback", JSSyncApiIDispatch::kSetCallback, kPageMethodMember},
    {"openpath", JSSyncApiIDispatch::kOpenPath, kPageMethodMember},
    {"openurl", JSSyncApiIDispatch::kOpenUrl, kPageMethodMember},
    {"performancestatevent", JSSyncApiIDispatch::kPerformanceStatEvent, kPageMethodMember},
    {"performancestatsetua", JSSyncApiIDispatch::kPerformanceStatSetUa, kPageMethodMember},
    {"getuifile", JSSyncApiIDispatch::kGetUiFile, kPageMethodMember},
    {"opensyspreferences", JSSyncApiIDispatch::kOpenSysPreferences, kPageMethodMember},
    {nullptr, 0, 0},
};

// Bit id - kAlert is set for each method: asked on every call.
constexpr uint32_t PageMethodBits() {
    uint32_t bits = 0;
    for (const DispatchMember* m = kPageMembers; m->id != 0; ++m)
        if (m->properties == kPageMethodMember) bits |= 1u << (m->id - JSSyncApiIDispatch::kAlert);
    return bits;
}
constexpr uint32_t kPageMethodBits = PageMethodBits();
static_assert(JSSyncApiIDispatch::kOpenSysPreferences - JSSyncApiIDispatch::kAlert < 32);

// For an id of a member.
bool IsPageMethod(DISPID id) { return (kPageMethodBits >> (id - JSSyncApiIDispatch::kAlert)) & 1; }

// Holds one reference to the page object until processed on "mt".
class AddDispatchToListenersMessage final : public SyncThreadMessage {
public:
    explicit AddDispatchToListenersMessage(JSSyncApiIDispatch* page) : page_(page) { page_->AddRef(); }
    ~AddDispatchToListenersMessage() override { page_->Release(); }
    void Process() override { page_->SetUpListener(); }

private:
    JSSyncApiIDispatch* page_;
};

// Folder errors the first page is told of, raised before any page existed.
bool IsReplayedFolderError(SYNC_ERROR code) {
    return code == SE_FS_NO_FOLDER || code == SE_FS_NO_PERMISSIONS || code == SE_FS_NOT_MOUNTED_FOLDER ||
           code == SE_FS_DATABASE_ERROR;
}

std::atomic<bool> g_folderErrorsReplayed{false};

// The arguments of callapi. The texts point into the argument object, which
// lives for the whole call, or into copies the call keeps.
struct PageCallArguments {
    int32_t type = 0;
    std::string_view action;
    std::string_view params;
    bool async = false;
};

// A text as its dispatch form carries it: up to the first NUL.
std::string_view PageCallText(const BencEntity& value) {
    const std::string_view text = value.GetStringView();
    return text.substr(0, text.find('\0'));
}

// The page host's own argument object is read in place, as GetParams would
// read it (the same names, the same types and conversions) but without a
// text copy and a dispatch per member; nothing when the argument is another
// object. DISP_E_BADPARAMCOUNT when a name is missing or has another type.
std::optional<HRESULT> ReadScriptCallArguments(DISPPARAMS* params, const PageMemberArguments& names,
                                               PageCallArguments& out) {
    if (params == nullptr || params->cArgs != 1 || params->rgvarg == nullptr ||
        params->rgvarg[0].vt != VT_DISPATCH || params->rgvarg[0].pdispVal == nullptr)
        return std::nullopt;
    void* found = nullptr;
    if (params->rgvarg[0].pdispVal->QueryInterface(&ScriptObjectDispatch::kIID, &found) != S_OK) return std::nullopt;
    auto* object = static_cast<ScriptObjectDispatch*>(static_cast<IDispatchEx*>(found));
    const BencDictMap& keys = object->GetScriptObject().GetDictMap();
    const BencEntity* values[5] = {};
    int32_t numbers[5] = {};
    // The keys and the names in the map's order: one walk over both.
    auto key = keys.begin();
    for (uint32_t n = 0; n < names.count; ++n) {
        const uint32_t i = names.order[n];
        const char* name = names.names[i];
        int order = 1;
        while (key != keys.end() && (order = BencKeyLess::Compare(key->first.c_str(), name)) < 0) ++key;
        if (order != 0) break;
        values[i] = &key->second;
        ++key;
    }
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < names.count && hr == S_OK; ++i)
        if (values[i] == nullptr || DispatchFormOf(*values[i], &numbers[i]) != names.types[i]) hr = DISP_E_BADPARAMCOUNT;
    if (hr == S_OK) {
        out.type = numbers[0];
        out.action = PageCallText(*values[1]);
        out.params = PageCallText(*values[2]);
        out.async = numbers[3] != 0;
    }
    // The caller's reference keeps the object, and the texts, for the call.
    object->Release();
    return hr;
}

// The parameters of a call: JSON (type 2) or a URL query without a path.
BencodedDict PageCallParameters(int32_t type, std::string_view params) {
    BencodedDict out;
    if (params.empty()) return out;
    if (type == 2) {
        BencEntity document = BencJson::FromJson(params);
        if (document.GetType() == BENC_DICT) out = std::move(static_cast<BencodedDict&>(document));
        return out;
    }
    BencEntity parsed;
    BencTree::FromUrlQuery(parsed, params.data(), params.size(), true);
    BencEntity* pairs = static_cast<BencodedDict&>(parsed).Get("");
    if (pairs != nullptr && pairs->GetType() == BENC_DICT) out = std::move(static_cast<BencodedDict&>(*pairs));
    return out;
}

std::string HidePageLogValue(std::string value, const char* key) {
    const std::string marker = std::string("\"") + key + "\":\"";
    const std::string shown = marker + "[secret]\"";
    size_t at = 0;
    while ((at = value.find(marker, at)) != std::string::npos) {
        const size_t close = value.find('"', at + marker.size());
        const size_t end = close == std::string::npos ? value.size() : close + 1;
        value.replace(at, end - at, shown);
        at += shown.size();
    }
    return value;
}

}  // namespace

// ---- Page thread: construction, members, detaching

JSSyncApiIDispatch::JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate, std::weak_ptr<BaseJSApi> api,
                                       JSSyncApiLogFilter::Clock clock)
    : IDispatchExBase(kPageMembers),
      filter_(clock),
      delegate_(delegate),
      api_(std::move(api)),
      thread_(std::make_unique<PosixThread>()) {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
    SyncMessageThread::Get().AddMessage(new AddDispatchToListenersMessage(this));
    if (api_.expired()) ReportAssertFailure(PAGE_API_SOURCE, 105, kAssertCode);
}

JSSyncApiIDispatch::~JSSyncApiIDispatch() {
    CoreServices::RemoveListener(this);
    Stop(*thread_);
    for (int& fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void JSSyncApiIDispatch::Detach() {
    {
        // One hold with the registration (which runs under the core lock):
        // a page that went is never registered again.
        CoreLockGuard core;
        CoreServices::RemoveListener(this);
        std::lock_guard<std::recursive_mutex> hold(lock_);
        delegate_ = nullptr;
    }
    // Not under the core lock: the thread may be waiting for it in a batch.
    ResetChannel();
}

HRESULT JSSyncApiIDispatch::Invoke(DISPID id, const IID&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, uint32_t*) {
    return InvokeMember(id, flags, params, result);
}

HRESULT JSSyncApiIDispatch::InvokeMember(DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result) {
    if (result != nullptr) VariantClear(result);
    if (id < kAlert || id > kOpenSysPreferences) return -1;
    if (IsPageMethod(id) && (flags & DISPATCH_METHOD) == 0) return E_FAIL;
    switch (id) {
        case kAlert:
            if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
            return PageService(id, params, result);
        case kCloseWindow: {
            if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
            std::lock_guard<std::recursive_mutex> hold(lock_);
            if (delegate_ != nullptr) delegate_->CloseWindow();
            return S_OK;
        }
        case kParameter: {
            if ((flags & DISPATCH_PROPERTYGET) == 0) return E_FAIL;
            if (result == nullptr) ReportAssertFailure(PAGE_API_SOURCE, 585, kAssertCode);
            std::lock_guard<std::recursive_mutex> hold(lock_);
            PageResultText(result, delegate_ != nullptr ? delegate_->GetParameter() : std::string());
            return S_OK;
        }
        case kDebugTools: {
            if (flags & DISPATCH_PROPERTYGET) {
                if (result == nullptr) ReportAssertFailure(PAGE_API_SOURCE, 553, kAssertCode);
                std::lock_guard<std::recursive_mutex> hold(lock_);
                // Without a page there is nothing to debug.
                PageResultBool(result, delegate_ != nullptr && delegate_->GetDebugtools());
                return S_OK;
            }
            if ((flags & DISPATCH_PROPERTYPUT) == 0) return E_FAIL;
            if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_BOOL) return DISP_E_BADPARAMCOUNT;
            std::lock_guard<std::recursive_mutex> hold(lock_);
            if (delegate_ != nullptr) delegate_->SetDebugtools(params->rgvarg[0].boolVal != 0);
            return S_OK;
        }
        case kCallApi:
            return CallApi(params, result);
        case kSetCallback:
            return SetCallback(params);
        default:
            return PageService(id, params, result);
    }
}

HRESULT JSSyncApiIDispatch::CallApi(DISPPARAMS* params, VARIANT* result) {
    static const PageMemberArguments* const arguments = PageArgumentsOf(kCallApi);
    PageCallArguments call;
    // The texts of another kind of argument object, read out by name.
    std::string namedAction, namedParams;
    if (const std::optional<HRESULT> read = ReadScriptCallArguments(params, *arguments, call)) {
        if (*read != S_OK) return *read;
    } else {
        PageArgumentValues values;
        const HRESULT got = GetParams(params, arguments->names, arguments->types, values.values, arguments->count);
        if (got != S_OK) return got;
        call.type = values.values[0].lVal;
        namedAction = values.Text(1);
        namedParams = values.Text(2);
        call.action = namedAction;
        call.params = namedParams;
        call.async = values.values[3].boolVal != 0;
    }
    const std::string action(call.action);
    const std::string_view paramsText = call.params;
    const bool async = call.async;
    const BencodedDict request = PageCallParameters(call.type, paramsText);

    const bool logged = IsLogMaskEnabled(LOG_API);
    if (logged && action != "log")
        filter_.LogCall(action, action == "setlocalstorage" ? std::string() : std::string(paramsText));

    std::string reply;
    if (!async) {
        if (logged && !JSSyncApiLogFilter::IsQuietCall(action))
            LogPrintMasked(LOG_API, "API: action \"%s\" processing synchronously", action.c_str());
        BencodedDict replyDict;
        if (std::shared_ptr<BaseJSApi> api = api_.lock()) {
            api->Call(action, request, replyDict, SyncApiActionSource::DesktopUI);
        } else {
            replyDict.InsertCString("error", "No API handler");
            replyDict.InsertInt("status", 500);
        }
        // Straight from the renderer's buffer into the result; JSON escapes
        // every NUL.
        const std::string_view json = BencToJsonView(replyDict);
        if (result == nullptr) ReportAssertFailure(PAGE_API_SOURCE, 703, kAssertCode);
        else PageResultTextWithoutNul(result, json);
        if (logged && action != "log") filter_.LogReply(action, std::string(json), false);
        return S_OK;
    } else {
        bool named;
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            named = !callbackName_.empty();
        }
        if (!named) {
            LogPrintMasked(LOG_API, "API: failed to process action \"%s\" asynchronously, no callback function",
                           action.c_str());
            reply = R"({"status":500,"error":"No callback function"})";
        } else if (thread_->IsRunning()) {
            reply = StrFormat(R"({"status":200,"id":"%Lu"})", QueueAsyncCall(action, request));
        } else {
            ReportAssertFailure(PAGE_API_SOURCE, 669, kAssertCode);
            LogPrintMasked(LOG_API, "API: failed to process action \"%s\" asynchronously, no thread", action.c_str());
            reply = R"({"status":500,"error":"No thread"})";
        }
    }
    if (result == nullptr) ReportAssertFailure(PAGE_API_SOURCE, 703, kAssertCode);
    PageResultText(result, reply);
    return S_OK;
}

uint64_t JSSyncApiIDispatch::QueueAsyncCall(const std::string& action, const BencodedDict& request) {
    auto context = std::make_shared<JSApiCallContext>();
    context->name = action;
    context->request = request;
    context->state = JSApiCallContext::kAnswer;
    uint64_t id = 0;
    RandomBytesMt(&id, sizeof id);
    context->id = id;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        pending_.emplace_back(id, std::move(context));
    }
    Wake();
    return id;
}

HRESULT JSSyncApiIDispatch::SetCallback(DISPPARAMS* params) {
    static const char* const names[] = {"functionname"};
    static const VARTYPE types[] = {VT_BSTR};
    PageArgumentValues values;
    const HRESULT read = GetParams(params, names, types, values.values, 1);
    if (read != S_OK) return read;
    const std::string name = values.Text(0);
    if (name.empty()) {
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            callbackName_.clear();
        }
        ResetChannel();
        return S_OK;
    }
    if (!thread_->IsRunning()) {
        ClearStop();
        if (!Start(*thread_) || !thread_->IsStarted()) {
            LogPrintMasked(LOG_API, "Failed to start thread for async API");
            thread_ = std::make_unique<PosixThread>();
        }
    }
    // Under one hold: no event overtakes the ones that waited.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    callbackName_ = name;
    std::deque<std::pair<int32_t, std::string>> waiting;
    waiting.swap(deferred_);
    for (const auto& [id, value] : waiting) OnEvent(id, value, false);
    return S_OK;
}

void JSSyncApiIDispatch::ResetChannel() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        callbackName_.clear();
    }
    // Not under lock_: the thread takes it for its queue.
    Stop(*thread_);
    ClearStop();
    DrainPipe();
    signalled_.store(0, std::memory_order_release);
    thread_ = std::make_unique<PosixThread>();
}

void JSSyncApiIDispatch::DrainPipe() {
    char buffer[16];
    while (pipe_[0] >= 0 && ::read(pipe_[0], buffer, sizeof buffer) > 0) {
    }
}

// ---- Core thread: registration and events

void JSSyncApiIDispatch::SetUpListener() {
    CoreLockGuard core;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (delegate_ == nullptr) {
            LogPrint(LOG_API, "JSSyncApiIDispatch::SetUpListener do not add listener, delegate is NULL");
            return;
        }
    }
    CoreServices::AddListener(CoreListener{this, "JSSyncApiIDispatch"});
    if (g_folderErrorsReplayed.exchange(true) || CoreServices::Get() == nullptr) return;
    for (BaseTransfer* transfer : CoreServices::Get()->GetTransfers()) {
        const FolderState* state = transfer->GetFolderState();
        if (state == nullptr) continue;
        for (const std::shared_ptr<BaseTransferError>& entry : state->GetEntries()) {
            const std::shared_ptr<TransferError> error = entry->GetError();
            if (error == nullptr || !IsReplayedFolderError(error->error)) continue;
            ErrorInfo info(error->error);
            info.http_status = 200;
            OnTransferError(transfer, info);
            break;
        }
    }
}

std::string JSSyncApiIDispatch::HideSecretsForLog(std::string value) {
    return HidePageLogValue(HidePageLogValue(std::move(value), "folder"), "secret");
}

bool JSSyncApiIDispatch::OnEvent(int32_t callbackId, const std::string& json, bool canDefer) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (callbackId != kAsyncReplyId && IsLogMaskEnabled(LOG_API)) {
        const std::string shown = HideSecretsForLog(json);
        LogPrintMasked(LOG_API, "API: callback id=%d, value=\"%s\", can_deferred=%d, _delegate=%p", callbackId,
                       shown.c_str(), canDefer ? 1 : 0, static_cast<void*>(delegate_));
    }
    if (delegate_ == nullptr) return false;
    if (!callbackName_.empty()) return delegate_->CallFunction(callbackName_, callbackId, json);
    if (!canDefer) return false;
    deferred_.emplace_back(callbackId, json);
    // A page that never names its function must not grow this without end.
    while (deferred_.size() > kMaxDeferredEvents) deferred_.pop_front();
    return true;
}

// ---- Asynchronous thread

void JSSyncApiIDispatch::Wake() {
    uint8_t expected = 0;
    if (!signalled_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    if (pipe_[1] >= 0) {
        const char byte = '1';
        [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
    }
}

intptr_t JSSyncApiIDispatch::Run() {
    const uint64_t self = static_cast<uint64_t>(pthread_self());
    LogPrintMasked(LOG_API, "Async API thread started (0x%Lx)", self);
    while (!IsStopRequested()) {
        pollfd entry{pipe_[0], POLLIN, 0};
        ::poll(&entry, 1, -1);
        DrainPipe();
        signalled_.store(0, std::memory_order_release);
        if (IsStopRequested()) break;

        std::vector<std::pair<uint64_t, std::shared_ptr<JSApiCallContext>>> taken;
        {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            taken.swap(pending_);
        }
        if (taken.empty()) continue;
        std::vector<std::shared_ptr<JSApiCallContext>> batch;
        batch.reserve(taken.size());
        for (auto& [id, context] : taken) batch.push_back(context);
        if (std::shared_ptr<BaseJSApi> api = api_.lock()) {
            api->CallBatch(batch);
        } else {
            for (const std::shared_ptr<JSApiCallContext>& context : batch) {
                context->reply.InsertCString("error", "No API handler");
                context->reply.InsertInt("status", 500);
                FinishJSApiCall(*context);
            }
        }
        for (const std::shared_ptr<JSApiCallContext>& context : batch) {
            filter_.LogReply(context->name, context->responseText, true);
            std::lock_guard<std::recursive_mutex> hold(lock_);
            if (delegate_ != nullptr && !callbackName_.empty())
                delegate_->CallFunction(callbackName_, kAsyncReplyId, context->responseText);
        }
    }
    LogPrintMasked(LOG_API, "Async API thread ended (0x%Lx)", self);
    return 0;
}

#undef PAGE_API_SOURCE
