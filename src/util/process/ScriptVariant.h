#pragma once
// The value types of the desktop script bridge, shaped after OLE Automation
// (VARIANT, SAFEARRAY, EXCEPINFO) under their usual names. Strings are heap
// UTF-8 C strings from the C allocator; results are HRESULT-style codes.
// Values belong to the calling thread.

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using BSTR = char*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80000008u);
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_VOID = 24,
    VT_SAFEARRAY = 27,
    VT_ARRAY = 0x2000,
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Reference-counted object held by VT_UNKNOWN and VT_DISPATCH values.
// Release gives a result code (0 on success), which VariantClear passes on.
struct IUnknown {
    virtual ~IUnknown() {}
    virtual HRESULT QueryInterface(const void* iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual HRESULT Release() = 0;
};
struct IDispatch;
struct VARIANT;
struct DISPPARAMS;
struct EXCEPINFO;

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int16_t iVal;
        int32_t lVal;
        float fltVal;
        double dblVal;
        BSTR bstrVal;
        IDispatch* pdispVal;
        VARIANT_BOOL boolVal;
        IUnknown* punkVal;
        uint8_t bVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        int32_t intVal;
        SAFEARRAY* parray;
    };
};
static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");

// ---- Dispatch objects

using DISPID = int32_t;
using LCID = uint32_t;

// An interface id; compared bytewise.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_STARTENUM = -1;

// Invoke flags.
constexpr uint16_t DISPATCH_METHOD = 0x1;
constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;

// Member properties and the enumeration flag of IDispatchEx.
constexpr uint32_t fdexPropCanGet = 0x1;
constexpr uint32_t fdexPropCanCall = 0x100;
constexpr uint32_t fdexEnumAll = 0x2;
constexpr uint32_t grfdexPropAll = 0x3FFF;

// Arguments stored last first (rgvarg[0] is the last argument).
struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

// The IDispatch operations; an object that answers none of them keeps the
// defaults (E_NOTIMPL).
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(uint32_t* /*count*/) { return E_NOTIMPL; }
    virtual HRESULT GetTypeInfo(uint32_t /*index*/, LCID /*locale*/, void** /*info*/) { return E_NOTIMPL; }
    // Answers one id per name; a name it does not know makes the result
    // DISP_E_UNKNOWNNAME and the others are still looked up.
    virtual HRESULT GetIDsOfNames(const IID& /*iid*/, char** /*names*/, uint32_t /*count*/, LCID /*locale*/,
                                  DISPID* /*ids*/) {
        return E_NOTIMPL;
    }
    virtual HRESULT Invoke(DISPID /*id*/, const IID& /*iid*/, LCID /*locale*/, uint16_t /*flags*/,
                           DISPPARAMS* /*params*/, VARIANT* /*result*/, EXCEPINFO* /*exception*/,
                           uint32_t* /*argError*/) {
        return E_NOTIMPL;
    }
};

// Members enumerated and invoked by id, as scripts use them.
struct IDispatchEx : IDispatch {
    virtual HRESULT GetDispID(BSTR name, uint32_t flags, DISPID* id) = 0;
    virtual HRESULT InvokeEx(DISPID id, LCID locale, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* exception, IUnknown* caller) = 0;
    virtual HRESULT DeleteMemberByName(BSTR name, uint32_t flags) = 0;
    virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;
    virtual HRESULT GetMemberProperties(DISPID id, uint32_t fetchMask, uint32_t* properties) = 0;
    // The name is a new string the caller frees.
    virtual HRESULT GetMemberName(DISPID id, BSTR* name) = 0;
    // From DISPID_STARTENUM the first member; S_FALSE after the last.
    virtual HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) = 0;
    virtual HRESULT GetNameSpaceParent(IUnknown** parent) = 0;
};

// QueryInterface of a dispatch object whose own interface id is own: it and
// IUnknown, IDispatch and IDispatchEx give the object with one more reference.
inline HRESULT QueryDispatchInterface(IDispatchEx* self, const IID& own, const void* iid, void** object) {
    if (iid == nullptr || object == nullptr) return E_NOINTERFACE;
    const IID& wanted = *static_cast<const IID*>(iid);
    if (wanted == own || wanted == IID_IUnknown || wanted == IID_IDispatch || wanted == IID_IDispatchEx) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

// Allocated with its cDims bounds directly after the header.
struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

constexpr uint16_t FADF_VARIANT = 0x0800;

struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    uint32_t dwReserved2;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

// All 16 bytes zero.
void VariantInit(VARIANT* v);
// Releases what the value owns and resets vt and the reserved words to 0
// (also when the type is not handled: E_FAIL). Null gives S_OK.
HRESULT VariantClear(VARIANT* v);
// Clears dst and copies src into it: strings are duplicated, objects get one
// more reference. Arrays and unhandled types give E_FAIL and leave dst empty.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);

BSTR SysAllocString(const char* s);
// A zero-filled block of len + 1 bytes holding the first len bytes of s (if any).
BSTR SysAllocStringLen(const char* s, uint32_t len);
HRESULT SysFreeString(BSTR s);
// strlen; 0 for null.
uint32_t SysStringLen(BSTR s);

// Zeroes the whole record.
HRESULT InitExcepInfo(EXCEPINFO* info);
// Frees the three strings and sets them to null.
HRESULT ClearExcepInfo(EXCEPINFO* info);

// vt VT_VARIANT makes an array of zeroed VARIANTs (cbElements 16, FADF_VARIANT);
// any other vt one whose elements are not interpreted (cbElements 0). Null for
// 0 dimensions or an element count too large to allocate.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds);
// Clears every VARIANT element, then frees the elements and the header. The
// code is that of the last element whose clear failed, else S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// indices holds one index per dimension. Out of bounds: DISP_E_BADINDEX.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int64_t* indices, void* dst);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int64_t* indices, const void* src);
// One past the last valid index of dimension dim (from 1): an exclusive bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* ubound);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* lbound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
// E_UNEXPECTED when the array is not locked.
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
