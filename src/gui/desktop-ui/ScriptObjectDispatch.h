#pragma once
// A page's script object seen as a dispatch object: what a page member's
// one argument is. Members are the object's keys; ids are handed out in the
// order names are first looked up (the first new name gets 1). Every read
// answers the key's value converted with NativeToDispatch, whatever the
// flags. The enumeration and type operations are not provided: each is
// reported and answers S_OK without results.
//
// A call's argument object may be borrowed: the object then reads the
// host's script object in place, as a web view's wrapper holds the page's
// own object, and makes a copy of its own only when a member keeps a
// reference beyond the call (Keep).
//
// Threads: one thread, the page's; the count is not atomic.

#include <cstdint>
#include <string>
#include <vector>

#include "util/bencode/bencoding.h"
#include "util/process/ScriptVariant.h"

class ScriptObjectDispatch final : public IDispatchEx {
public:
    // Count 1.
    explicit ScriptObjectDispatch(BencodedDict object);
    struct Borrowed {};
    // Count 1; the caller's object must stay as it is until Keep or the
    // last Release.
    ScriptObjectDispatch(Borrowed, const BencodedDict& object);
    ScriptObjectDispatch(const ScriptObjectDispatch&) = delete;
    ScriptObjectDispatch& operator=(const ScriptObjectDispatch&) = delete;

    HRESULT QueryInterface(const void* iid, void** object) override;
    uint32_t AddRef() override;
    // Deletes the object when the count drops to 0; S_OK.
    HRESULT Release() override;
    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID locale, void** info) override;
    // A key the object lacks gets id -1 and makes the result DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(const IID& iid, char** names, uint32_t count, LCID locale, DISPID* ids) override;
    // -1: DISP_E_PARAMNOTFOUND; an id never handed out: DISP_E_MEMBERNOTFOUND.
    HRESULT Invoke(DISPID id, const IID& iid, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, uint32_t* argError) override;

    HRESULT GetDispID(BSTR name, uint32_t flags, DISPID* id) override;
    HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* exception, IUnknown* caller) override;
    HRESULT DeleteMemberByName(BSTR name, uint32_t flags) override;
    HRESULT DeleteMemberByDispID(DISPID id) override;
    HRESULT GetMemberProperties(DISPID id, uint32_t fetchMask, uint32_t* properties) override;
    HRESULT GetMemberName(DISPID id, BSTR* name) override;
    HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) override;
    HRESULT GetNameSpaceParent(IUnknown** parent) override;

    const BencodedDict& GetScriptObject() const { return *object_; }
    uint32_t References() const { return refs_; }
    // From now on the object reads a copy of its own, not the lender's.
    void Keep();

    static constexpr IID kIID = {0x7C76F74B, 0xBD9D, 0x4A74, {0xB6, 0x35, 0x7C, 0x9E, 0x0A, 0xD3, 0xA3, 0x89}};

private:
    ~ScriptObjectDispatch() override = default;

    uint32_t refs_ = 1;
    BencodedDict own_;
    // own_, or the lender's object until Keep.
    const BencodedDict* object_;
    // The object's keys, id = position + 1; the object never changes, so
    // they stay where they are (Keep moves them to the copy).
    std::vector<const BencDictMap::value_type*> names_;
};
