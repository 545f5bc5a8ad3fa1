#pragma once
// The generic part of a scriptable object: members addressed by name and
// dispatch id from a fixed table, an atomic reference count, and the two
// argument helpers every member uses. Invoke is left to the derived object.
//
// Threads: the table is constant; AddRef and Release may be called from any
// thread; the lookups keep no state. GetParams and RedirectParams run on the
// caller's thread and call the argument objects there.

#include <atomic>
#include <cstdint>

#include "util/process/ScriptVariant.h"

// Ends a member table: the entry whose id is 0.
struct DispatchMember {
    const char* name;
    DISPID id;
    uint32_t properties;  // fdexPropCanGet, fdexPropCanCall
};

class IDispatchExBase : public IDispatchEx {
public:
    // The table is not owned and must outlive the object. Count 1.
    explicit IDispatchExBase(const DispatchMember* members);
    ~IDispatchExBase() override = default;
    IDispatchExBase(const IDispatchExBase&) = delete;
    IDispatchExBase& operator=(const IDispatchExBase&) = delete;

    // Its own id, IUnknown, IDispatch and IDispatchEx: one more reference.
    HRESULT QueryInterface(const void* iid, void** object) override;
    uint32_t AddRef() override;
    // Deletes the object when the count reaches 0; S_OK always (the codes of
    // this header say success, not a count).
    HRESULT Release() override;

    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID locale, void** info) override;
    // Exact, case-sensitive names; an unknown one gets id 0.
    HRESULT GetIDsOfNames(const IID& iid, char** names, uint32_t count, LCID locale, DISPID* ids) override;

    HRESULT DeleteMemberByDispID(DISPID id) override;
    HRESULT DeleteMemberByName(BSTR name, uint32_t flags) override;
    HRESULT GetDispID(BSTR name, uint32_t flags, DISPID* id) override;
    HRESULT GetMemberName(DISPID id, BSTR* name) override;
    HRESULT GetMemberProperties(DISPID id, uint32_t fetchMask, uint32_t* properties) override;
    HRESULT GetNameSpaceParent(IUnknown** parent) override;
    // Table order; an id not in the table is reported and ends the walk.
    HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) override;
    // Invoke with the null interface id and no argument-error slot.
    HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* exception, IUnknown* caller) override;

    // The one argument must be a dispatch object; each name is read from it
    // into values[i] and must have types[i]. DISP_E_BADPARAMCOUNT otherwise
    // (values after the failing one stay empty). The caller clears values.
    virtual HRESULT GetParams(DISPPARAMS* params, const char* const* names, const VARTYPE* types, VARIANT* values,
                              uint32_t count);
    // Copies every member of source that destination knows, by name.
    // Returns the code of the last step.
    virtual HRESULT RedirectParams(IDispatchEx* source, IDispatchEx* destination);

    static constexpr IID kIID = {0xDCE027DA, 0x73D1, 0x4F98, {0xAE, 0x21, 0xEF, 0x71, 0x42, 0x85, 0x96, 0x25}};

private:
    const DispatchMember* Find(DISPID id) const;

    const DispatchMember* members_;
    std::atomic<uint32_t> refs_{1};
};
