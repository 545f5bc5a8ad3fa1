#include "gui/desktop-ui/PageScriptObject.h"

#include <memory>
#include <utility>

#include "gui/desktop-ui/ScriptObjectDispatch.h"
#include "gui/desktop-ui/ScriptValues.h"
#include "util/print/LogPrint.h"

namespace {

#define PAGE_SCRIPT_OBJECT_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/PageScriptObject")

// The key a page host uses for the object itself.
constexpr const char* kPageScriptSelfKey = "obj";

// A call's arguments as DISPPARAMS, stored last first; the few a page passes
// stay on the stack. Script objects are lent to their dispatch objects for
// the call; one a member still holds afterwards takes a copy of its own.
class MethodArguments {
public:
    explicit MethodArguments(std::span<const BencEntity> arguments) {
        const size_t n = arguments.size();
        if (n > kOnStack) {
            heapValues_ = std::make_unique<VARIANT[]>(n);
            heapLent_ = std::make_unique<ScriptObjectDispatch*[]>(n);
            values_ = heapValues_.get();
            lent_ = heapLent_.get();
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t slot = n - 1 - i;
            lent_[slot] = nullptr;
            if (arguments[i].GetType() != BENC_DICT) {
                NativeToDispatch(arguments[i], &values_[slot]);
                continue;
            }
            lent_[slot] = new ScriptObjectDispatch(ScriptObjectDispatch::Borrowed{},
                                                   static_cast<const BencodedDict&>(arguments[i]));
            VariantInit(&values_[slot]);
            values_[slot].vt = VT_DISPATCH;
            values_[slot].pdispVal = lent_[slot];
        }
        params_ = DISPPARAMS{n != 0 ? values_ : nullptr, nullptr, static_cast<uint32_t>(n), 0};
    }
    ~MethodArguments() {
        for (uint32_t i = 0; i < params_.cArgs; ++i) {
            if (lent_[i] == nullptr) {
                VariantClear(&values_[i]);
                continue;
            }
            // The lender's object goes after the call.
            if (lent_[i]->References() > 1) lent_[i]->Keep();
            lent_[i]->Release();
        }
    }
    MethodArguments(const MethodArguments&) = delete;
    MethodArguments& operator=(const MethodArguments&) = delete;

    DISPPARAMS* Params() { return &params_; }

private:
    static constexpr size_t kOnStack = 4;
    VARIANT stack_[kOnStack];
    ScriptObjectDispatch* stackLent_[kOnStack];
    std::unique_ptr<VARIANT[]> heapValues_;
    std::unique_ptr<ScriptObjectDispatch*[]> heapLent_;
    VARIANT* values_ = stack_;
    ScriptObjectDispatch** lent_ = stackLent_;
    DISPPARAMS params_;
};

}  // namespace

PageScriptObject::PageScriptObject(IDispatchEx* object, std::string pathName)
    : object_(object), pathName_(std::move(pathName)) {
    object_->AddRef();
}

PageScriptObject::~PageScriptObject() { object_->Release(); }

DISPID PageScriptObject::LookUp(const std::string& name) {
    if (lastId_ != DISPID_UNKNOWN && name == lastName_) return lastId_;
    DISPID id = DISPID_UNKNOWN;
    std::string copy = name;
    if (object_->GetDispID(copy.data(), 12, &id) == S_OK && id != DISPID_UNKNOWN) {
        lastName_ = name;
        lastId_ = id;
    }
    return id;
}

std::optional<BencEntity> PageScriptObject::InvokeMethod(const std::string& name,
                                                        std::span<const BencEntity> arguments) {
    // Asked once: the page calls several times a second.
    const bool logged = IsLogMaskEnabled(LOG_API);
    // Never the arguments: they carry passwords and secrets.
    if (logged)
        LogPrintMasked(LOG_API, "--> PageScriptObject(%s): Method %s is calling...", pathName_.c_str(), name.c_str());
    const DISPID id = LookUp(name);
    HRESULT hr;
    VARIANT result;
    VariantInit(&result);
    {
        MethodArguments params(arguments);
        hr = object_->InvokeEx(id, 0, DISPATCH_METHOD, params.Params(), &result, nullptr, nullptr);
    }
    std::optional<BencEntity> answer;
    if (hr != S_OK) {
        LogPrintMasked(LOG_API, "PageScriptObject(%s): method %s failed hr = %d", pathName_.c_str(), name.c_str(),
                       hr);
    } else if (result.vt == VT_BSTR) {
        // The usual answer, a text, goes straight into its place.
        answer.emplace().SetString(result.bstrVal != nullptr ? result.bstrVal : "", -1);
    } else {
        answer = DispatchToNative(result);
    }
    VariantClear(&result);
    if (logged) LogPrintMasked(LOG_API, "<-- PageScriptObject(%s): Method %s returns", pathName_.c_str(), name.c_str());
    return answer;
}

void PageScriptObject::SetValue(const std::string& name, const BencEntity& value) {
    LogPrintMasked(LOG_API, "PageScriptObject(%s): setValue %s ...", pathName_.c_str(), name.c_str());
    const DISPID id = LookUp(name);
    HRESULT hr;
    {
        MethodArguments params(std::span<const BencEntity>(&value, 1));
        hr = object_->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, params.Params(), nullptr, nullptr, nullptr);
    }
    if (hr != S_OK) LogPrintMasked(LOG_API, "PageScriptObject: setValue failed hr = %d", hr);
    LogPrintMasked(LOG_API, "<-- PageScriptObject(%s): setValue %s", pathName_.c_str(), name.c_str());
}

BencEntity PageScriptObject::GetValue(const std::string& name) {
    LogPrintMasked(LOG_API, "--> PageScriptObject(%s): valueForKey %s ...", pathName_.c_str(), name.c_str());
    BencEntity answer;
    if (name != kPageScriptSelfKey) {
        const DISPID id = LookUp(name);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = object_->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
        if (hr != S_OK) LogPrintMasked(LOG_API, "PageScriptObject: valueForKey failed hr = %d", hr);
        else answer = DispatchToNative(result);
        VariantClear(&result);
    }
    LogPrintMasked(LOG_API, "<-- PageScriptObject(%s): valueForKey %s", pathName_.c_str(), name.c_str());
    return answer;
}

std::vector<std::string> PageScriptObject::AttributeKeys() {
    std::vector<std::string> keys;
    DISPID id = DISPID_STARTENUM;
    while (object_->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
        uint32_t properties = 0;
        if (object_->GetMemberProperties(id, grfdexPropAll, &properties) != S_OK || !(properties & fdexPropCanGet))
            continue;
        BSTR name = nullptr;
        if (object_->GetMemberName(id, &name) == S_OK && name != nullptr) keys.emplace_back(name);
        SysFreeString(name);
    }
    for (const std::string& key : keys)
        if (key == kPageScriptSelfKey) ReportAssertFailure(PAGE_SCRIPT_OBJECT_SOURCE, 109, kAssertCode);
    keys.emplace_back(kPageScriptSelfKey);
    return keys;
}

#undef PAGE_SCRIPT_OBJECT_SOURCE
