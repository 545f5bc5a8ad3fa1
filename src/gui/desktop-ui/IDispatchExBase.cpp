/*
 * Answers name and id lookups for a scriptable object from a constant table of members, and moves
 * named parameters between such objects. The table ends at an entry with id 0, so every walk
 * through it stops there and 0 can't be a real member's id. Callers turn a name into an id with
 * GetDispID or GetIDsOfNames, or enumerate ids with GetNextDispID, and then reach the value
 * through Invoke. GetParams and RedirectParams use that same protocol on other objects, so these
 * needn't be built on such a table.
 */
#include "gui/desktop-ui/IDispatchExBase.h"

#include <cstring>
#include <map>
#include <string>

#include "util/print/LogPrint.h"

namespace {

#define DISPATCH_BASE_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/desktop/IDispatchExBase")

}  // namespace

// Keeps the pointer, not a copy: the table must outlive the object and carry the closing id 0
// entry.
IDispatchExBase::IDispatchExBase(const DispatchMember* members) : members_(members) {}

HRESULT IDispatchExBase::QueryInterface(const void* iid, void** object) {
    return QueryDispatchInterface(this, kIID, iid, object);
}

uint32_t IDispatchExBase::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

HRESULT IDispatchExBase::Release() {
    // fetch_sub gives the count before the decrement, so 1 means the last reference went. The
    // acquire-release order makes other threads' writes visible before the delete, which also
    // requires the object to come from new.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    return S_OK;
}

HRESULT IDispatchExBase::GetTypeInfoCount(uint32_t*) { return S_OK; }
HRESULT IDispatchExBase::GetTypeInfo(uint32_t, LCID, void**) { return S_OK; }
HRESULT IDispatchExBase::DeleteMemberByDispID(DISPID) { return S_OK; }
HRESULT IDispatchExBase::DeleteMemberByName(BSTR, uint32_t) { return S_OK; }
HRESULT IDispatchExBase::GetNameSpaceParent(IUnknown**) { return S_OK; }

const DispatchMember* IDispatchExBase::Find(DISPID id) const {
    for (const DispatchMember* m = members_; m->id != 0; ++m)
        if (m->id == id) return m;
    return nullptr;
}

HRESULT IDispatchExBase::GetIDsOfNames(const IID&, char** names, uint32_t count, LCID, DISPID* ids) {
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        // GetDispID leaves the id alone when it fails, so an unknown name reads as 0. The loop
        // goes on, and the remaining names are still resolved.
        ids[i] = 0;
        if (GetDispID(names[i], 0, &ids[i]) != S_OK) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT IDispatchExBase::GetDispID(BSTR name, uint32_t, DISPID* id) {
    if (name == nullptr) return DISP_E_UNKNOWNNAME;
    // The first letter rules out most members without a call.
    for (const DispatchMember* m = members_; m->id != 0; ++m) {
        if (m->name[0] == name[0] && std::strcmp(m->name, name) == 0) {
            *id = m->id;
            return S_OK;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

HRESULT IDispatchExBase::GetMemberName(DISPID id, BSTR* name) {
    const DispatchMember* m = Find(id);
    if (m == nullptr) return DISP_E_UNKNOWNNAME;
    *name = SysAllocString(m->name);
    return S_OK;
}

HRESULT IDispatchExBase::GetMemberProperties(DISPID id, uint32_t, uint32_t* properties) {
    const DispatchMember* m = Find(id);
    if (m == nullptr) return DISP_E_UNKNOWNNAME;
    *properties = m->properties;
    return S_OK;
}

// Steps by table position, not by id value: with ids 5, 9, 0, the start value gives 5, 5 gives 9,
// and 9 gives 0 with S_FALSE. Reading m[1] stays inside the table because Find never returns the
// closing entry.
HRESULT IDispatchExBase::GetNextDispID(uint32_t, DISPID id, DISPID* next) {
    if (id == DISPID_STARTENUM) {
        *next = members_[0].id;
        return *next == 0 ? S_FALSE : S_OK;
    }
    const DispatchMember* m = Find(id);
    if (m == nullptr) {
        ReportAssertFailure(DISPATCH_BASE_SOURCE, 88, kAssertCode);
        *next = 0;
        return S_FALSE;
    }
    *next = m[1].id;
    return *next == 0 ? S_FALSE : S_OK;
}

HRESULT IDispatchExBase::InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                  EXCEPINFO* exception, IUnknown*) {
    return Invoke(id, IID_NULL, locale, flags, params, result, exception, nullptr);
}

// Expects a single argument, an object whose properties are the named parameters. Values land in
// the order of names, and each type must match exactly, as nothing is converted.
HRESULT IDispatchExBase::GetParams(DISPPARAMS* params, const char* const* names, const VARTYPE* types,
                                   VARIANT* values, uint32_t count) {
    if (params == nullptr || params->cArgs != 1 || params->rgvarg == nullptr ||
        params->rgvarg[0].vt != VT_DISPATCH || params->rgvarg[0].pdispVal == nullptr)
        return DISP_E_BADPARAMCOUNT;
    if (count == 0) return S_OK;
    IDispatch* object = params->rgvarg[0].pdispVal;
    DISPID ids[16];
    // Bounds the fixed id array: 16 names fit, 17 are refused.
    if (count > sizeof ids / sizeof ids[0]) return DISP_E_BADPARAMCOUNT;
    if (object->GetIDsOfNames(IID_NULL, const_cast<char**>(names), count, 0, ids) != S_OK)
        return DISP_E_BADPARAMCOUNT;
    for (uint32_t i = 0; i < count; ++i) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (object->Invoke(ids[i], IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &values[i], nullptr, nullptr) != S_OK ||
            values[i].vt != types[i])
            return DISP_E_BADPARAMCOUNT;
    }
    return S_OK;
}

HRESULT IDispatchExBase::RedirectParams(IDispatchEx* source, IDispatchEx* destination) {
    if (source == nullptr || destination == nullptr) return DISP_E_BADPARAMCOUNT;
    // Names are gathered first, since ids belong to one object only and the name is what links
    // source to destination. The map also makes the copying run in name order.
    std::map<std::string, DISPID> names;
    DISPID id = DISPID_STARTENUM;
    // S_FALSE ends the walk. The id goes in by value, so the same variable can receive the next
    // one.
    while (source->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
        BSTR name = nullptr;
        if (source->GetMemberName(id, &name) == S_OK && name != nullptr) names.emplace(name, id);
        SysFreeString(name);
    }
    HRESULT hr = S_OK;
    std::map<std::string, DISPID> targets;
    for (const auto& [name, sourceId] : names) {
        char* text = const_cast<char*>(name.c_str());
        DISPID target = 0;
        hr = destination->GetIDsOfNames(IID_NULL, &text, 1, 0, &target);
        if (hr != S_OK)
            LogPrintAlways("RedirectParams error: param \"%s\" not found in destination dispatcher", name.c_str());
        else
            targets.emplace(name, target);
    }
    for (const auto& [name, target] : targets) {
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        hr = source->Invoke(names[name], IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        if (hr != S_OK) {
            LogPrintAlways("RedirectParams error: can't get param \"%s\" from source dispatcher", name.c_str());
            continue;
        }
        DISPPARAMS one{&value, nullptr, 1, 0};
        hr = destination->Invoke(target, IID_NULL, 0, DISPATCH_PROPERTYPUT, &one, nullptr, nullptr, nullptr);
        VariantClear(&value);
    }
    return hr;
}

#undef DISPATCH_BASE_SOURCE
