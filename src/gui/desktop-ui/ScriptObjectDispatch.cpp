/*
 * Answers a dispatch caller from a dictionary: GetIDsOfNames turns keys into ids and Invoke turns
 * ids into converted values. Both work on names_, which points at the dictionary's own entries
 * instead of copying them. Those pointers hold only while the dictionary stays unchanged, and Keep
 * moves them when a borrowed dictionary gives way to a copy. An id has to come from a lookup on
 * the same object before Invoke accepts it.
 */
#include "gui/desktop-ui/ScriptObjectDispatch.h"

#include <cstring>
#include <utility>

#include "gui/desktop-ui/ScriptValues.h"
#include "util/print/LogPrint.h"

namespace {

#define SCRIPT_OBJECT_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/ScriptObjectDispatch")

// The operations a script object does not need.
HRESULT NotProvidedOnScriptObject(int line) {
    ReportAssertFailure(SCRIPT_OBJECT_SOURCE, line, kAssertCode);
    return S_OK;
}

}  // namespace

ScriptObjectDispatch::ScriptObjectDispatch(BencodedDict object) : own_(std::move(object)), object_(&own_) {}

ScriptObjectDispatch::ScriptObjectDispatch(Borrowed, const BencodedDict& object) : object_(&object) {}

void ScriptObjectDispatch::Keep() {
    // An object that owns its dictionary, from the start or through an earlier Keep, has nothing
    // to do.
    if (object_ == &own_) return;
    own_ = *object_;
    object_ = &own_;
    const BencDictMap& keys = own_.GetDictMap();
    // Each pointer still leads to the lender's entry, whose key is looked up in the copy. The copy
    // has the same keys, so find succeeds, and positions don't change: ids handed out before stay
    // good.
    for (const BencDictMap::value_type*& name : names_) name = &*keys.find(name->first);
}

HRESULT ScriptObjectDispatch::QueryInterface(const void* iid, void** object) {
    return QueryDispatchInterface(this, kIID, iid, object);
}

uint32_t ScriptObjectDispatch::AddRef() { return ++refs_; }

HRESULT ScriptObjectDispatch::Release() {
    // Nothing may touch a member after this line, as the object may be gone.
    if (--refs_ == 0) delete this;
    return S_OK;
}

HRESULT ScriptObjectDispatch::GetTypeInfoCount(uint32_t*) { return NotProvidedOnScriptObject(51); }
HRESULT ScriptObjectDispatch::GetTypeInfo(uint32_t, LCID, void**) { return NotProvidedOnScriptObject(58); }

HRESULT ScriptObjectDispatch::GetIDsOfNames(const IID&, char** names, uint32_t count, LCID, DISPID* ids) {
    HRESULT hr = S_OK;
    const BencDictMap& keys = object_->GetDictMap();
    names_.reserve(keys.size());
    for (uint32_t i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        const char* name = names[i] != nullptr ? names[i] : "";
        // Known names are searched first, so a name keeps its id: looking up "b", "a", "b" gives
        // 1, 2, 1.
        for (size_t n = 0; n < names_.size() && ids[i] == DISPID_UNKNOWN; ++n)
            if (std::strcmp(names_[n]->first.c_str(), name) == 0) ids[i] = static_cast<DISPID>(n + 1);
        if (ids[i] != DISPID_UNKNOWN) continue;
        const auto found = keys.find(name);
        if (found != keys.end()) {
            names_.push_back(&*found);
            ids[i] = static_cast<DISPID>(names_.size());
        } else {
            // The loop goes on, so the other names still get their ids although the result reports
            // a failure.
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

HRESULT ScriptObjectDispatch::Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS*, VARIANT* result,
                                     EXCEPINFO*, uint32_t*) {
    // This is the id a failed lookup leaves, so it is refused without a report; other ids out of
    // range are reported.
    if (id == DISPID_UNKNOWN) return DISP_E_PARAMNOTFOUND;
    if (id < 1 || static_cast<size_t>(id) > names_.size()) {
        ReportAssertFailure(SCRIPT_OBJECT_SOURCE, 100, kAssertCode);
        return DISP_E_MEMBERNOTFOUND;
    }
    if (result == nullptr) return S_OK;
    // NativeToDispatch starts by initializing its target without freeing it, so what the caller's
    // result held must be released first.
    VariantClear(result);
    NativeToDispatch(names_[size_t(id) - 1]->second, result);
    return S_OK;
}

HRESULT ScriptObjectDispatch::GetDispID(BSTR, uint32_t, DISPID*) { return NotProvidedOnScriptObject(143); }
HRESULT ScriptObjectDispatch::InvokeEx(DISPID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, IUnknown*) {
    return NotProvidedOnScriptObject(150);
}
HRESULT ScriptObjectDispatch::DeleteMemberByName(BSTR, uint32_t) { return NotProvidedOnScriptObject(157); }
HRESULT ScriptObjectDispatch::DeleteMemberByDispID(DISPID) { return NotProvidedOnScriptObject(164); }
HRESULT ScriptObjectDispatch::GetMemberProperties(DISPID, uint32_t, uint32_t*) {
    return NotProvidedOnScriptObject(171);
}
HRESULT ScriptObjectDispatch::GetMemberName(DISPID, BSTR*) { return NotProvidedOnScriptObject(178); }
HRESULT ScriptObjectDispatch::GetNextDispID(uint32_t, DISPID, DISPID*) { return NotProvidedOnScriptObject(185); }
HRESULT ScriptObjectDispatch::GetNameSpaceParent(IUnknown**) { return NotProvidedOnScriptObject(192); }

#undef SCRIPT_OBJECT_SOURCE
