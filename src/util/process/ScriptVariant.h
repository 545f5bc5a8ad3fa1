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
struct IDispatch : IUnknown {};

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
