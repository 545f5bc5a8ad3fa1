#include "util/process/ScriptVariant.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "util/print/LogPrint.h"

namespace {

#define OLE_SOURCE QS_ASSERT_SOURCE("util/ole_utils")

constexpr VARTYPE kVariantArray = VT_ARRAY | VT_VARIANT;

SAFEARRAYBOUND* Bounds(SAFEARRAY* psa) {
    // The bounds run past the declared one-element array.
    return reinterpret_cast<SAFEARRAYBOUND*>(reinterpret_cast<char*>(psa) + offsetof(SAFEARRAY, rgsabound));
}

uint64_t ElementCount(SAFEARRAY* psa) {
    const SAFEARRAYBOUND* b = Bounds(psa);
    uint64_t n = 1;
    for (uint32_t i = 0; i < psa->cDims; ++i) n *= b[i].cElements;
    return n;
}

// Copies the value of src into dst (assumed empty) without touching any
// other VARIANT, so it is safe when src lives inside what dst owns.
HRESULT CopyValue(VARIANT* dst, const VARIANT* src) {
    VariantInit(dst);
    switch (src->vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I2:
        case VT_BOOL:
            dst->iVal = src->iVal;
            break;
        case VT_I4:
        case VT_R4:
        case VT_UI4:
        case VT_INT:
            dst->ulVal = src->ulVal;
            break;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
            dst->ullVal = src->ullVal;
            break;
        case VT_BSTR:
            dst->bstrVal = src->bstrVal ? strdup(src->bstrVal) : nullptr;
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            dst->punkVal = src->punkVal;
            if (dst->punkVal) dst->punkVal->AddRef();
            break;
        case VT_UI1:
            dst->bVal = src->bVal;
            break;
        default:
            ReportAssertFailure(OLE_SOURCE, 269, kAssertCode);
            return E_FAIL;
    }
    dst->vt = src->vt;
    dst->wReserved1 = src->wReserved1;
    dst->wReserved2 = src->wReserved2;
    dst->wReserved3 = src->wReserved3;
    return S_OK;
}

// The element's position, or DISP_E_BADINDEX. Indices are compared in 64 bits
// so that no index can wrap into range.
HRESULT FlatIndex(SAFEARRAY* psa, const int64_t* indices, uint64_t* flat) {
    const SAFEARRAYBOUND* b = Bounds(psa);
    uint64_t f = 0;
    for (uint32_t i = 0; i < psa->cDims; ++i) {
        const int64_t v = indices[i];
        const int64_t lower = b[i].lLbound;
        if (v < lower) return DISP_E_BADINDEX;
        const uint64_t offset = static_cast<uint64_t>(v) - static_cast<uint64_t>(lower);
        if (offset >= b[i].cElements) return DISP_E_BADINDEX;
        f = f * b[i].cElements + offset;
    }
    *flat = f;
    return S_OK;
}

// Counts an element access as a lock for its duration.
struct AccessLock {
    explicit AccessLock(SAFEARRAY* psa) : psa(psa), saved(psa->cLocks) { ++psa->cLocks; }
    ~AccessLock() { psa->cLocks = saved; }
    SAFEARRAY* psa;
    uint32_t saved;
};

HRESULT GetBound(SAFEARRAY* psa, uint32_t dim, const SAFEARRAYBOUND** bound) {
    if (dim == 0 || dim > psa->cDims) return DISP_E_BADINDEX;
    *bound = &Bounds(psa)[dim - 1];
    return S_OK;
}

}  // namespace

void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof(*v)); }

HRESULT VariantClear(VARIANT* v) {
    if (!v) return S_OK;
    HRESULT hr = S_OK;
    switch (v->vt) {
        case VT_BSTR:
            std::free(v->bstrVal);
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            if (v->punkVal) hr = v->punkVal->Release();
            v->punkVal = nullptr;
            break;
        case VT_SAFEARRAY:
        case kVariantArray:
            if (v->parray) hr = SafeArrayDestroy(v->parray);
            break;
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
        case VT_UI1:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_VOID:
            break;
        default:
            ReportAssertFailure(OLE_SOURCE, 317, kAssertCode);
            hr = E_FAIL;
            break;
    }
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    return hr;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
    if (!dst || !src) return E_INVALIDARG;
    if (dst == src) return S_OK;
    // Copy first: src may be owned by dst (an element of its array).
    VARIANT copy;
    const HRESULT copied = CopyValue(&copy, src);
    const HRESULT cleared = VariantClear(dst);
    if (copied != S_OK) {
        VariantInit(dst);
        return copied;
    }
    *dst = copy;
    return cleared;
}

BSTR SysAllocString(const char* s) { return s ? strdup(s) : nullptr; }

BSTR SysAllocStringLen(const char* s, uint32_t len) {
    // Only the bytes not copied need zeroing: the whole text when s is null.
    auto* out = static_cast<char*>(std::malloc(size_t(len) + 1));
    if (out == nullptr) return nullptr;
    if (s) std::memcpy(out, s, len);
    else std::memset(out, 0, len);
    out[len] = '\0';
    return out;
}

HRESULT SysFreeString(BSTR s) {
    std::free(s);
    return S_OK;
}

uint32_t SysStringLen(BSTR s) { return s ? static_cast<uint32_t>(std::strlen(s)) : 0; }

HRESULT InitExcepInfo(EXCEPINFO* info) {
    if (info) std::memset(info, 0, sizeof(*info));
    return S_OK;
}

HRESULT ClearExcepInfo(EXCEPINFO* info) {
    if (!info) return S_OK;
    // Nulled so that a second clear cannot free them again.
    for (BSTR* s : {&info->bstrSource, &info->bstrDescription, &info->bstrHelpFile}) {
        std::free(*s);
        *s = nullptr;
    }
    return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
    if (cDims == 0 || cDims > UINT16_MAX || !bounds) return nullptr;
    uint64_t count = 1;
    for (uint32_t i = 0; i < cDims; ++i) {
        if (__builtin_mul_overflow(count, uint64_t(bounds[i].cElements), &count)) return nullptr;
    }
    size_t bytes = 0;
    if (count > SIZE_MAX || __builtin_mul_overflow(size_t(count), sizeof(VARIANT), &bytes)) return nullptr;
    const size_t header = offsetof(SAFEARRAY, rgsabound) + sizeof(SAFEARRAYBOUND) * cDims;
    auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, header));
    if (!psa) return nullptr;
    void* data = nullptr;
    if (bytes) {
        data = std::calloc(bytes, 1);
        if (!data) {
            std::free(psa);
            return nullptr;
        }
    }
    psa->cDims = static_cast<uint16_t>(cDims);
    if (vt == VT_VARIANT) {
        psa->fFeatures = FADF_VARIANT;
        psa->cbElements = sizeof(VARIANT);
    }
    psa->pvData = data;
    std::memcpy(Bounds(psa), bounds, sizeof(SAFEARRAYBOUND) * cDims);
    return psa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    HRESULT hr = S_OK;
    if ((psa->fFeatures & FADF_VARIANT) && psa->pvData) {
        auto* elements = static_cast<VARIANT*>(psa->pvData);
        const uint64_t n = ElementCount(psa);
        for (uint64_t i = 0; i < n; ++i) {
            const HRESULT r = VariantClear(&elements[i]);
            if (r != S_OK) hr = r;
        }
    }
    std::free(psa->pvData);
    std::free(psa);
    return hr;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int64_t* indices, void* dst) {
    if (!psa || !indices || !dst) return E_INVALIDARG;
    AccessLock lock(psa);
    uint64_t flat = 0;
    const HRESULT hr = FlatIndex(psa, indices, &flat);
    if (hr != S_OK) return hr;
    if (psa->fFeatures == FADF_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(dst), static_cast<VARIANT*>(psa->pvData) + flat);
    }
    if (psa->fFeatures == 0) {
        std::memcpy(dst, static_cast<char*>(psa->pvData) + flat * psa->cbElements, psa->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int64_t* indices, const void* src) {
    if (!psa || !indices || !src) return E_INVALIDARG;
    AccessLock lock(psa);
    uint64_t flat = 0;
    const HRESULT hr = FlatIndex(psa, indices, &flat);
    if (hr != S_OK) return hr;
    if (psa->fFeatures == FADF_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(psa->pvData) + flat, static_cast<const VARIANT*>(src));
    }
    if (psa->fFeatures == 0) {
        std::memcpy(static_cast<char*>(psa->pvData) + flat * psa->cbElements, src, psa->cbElements);
    }
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* ubound) {
    if (!psa) {
        ReportAssertFailure(OLE_SOURCE, 607, kAssertCode);
        return E_INVALIDARG;
    }
    if (dim != 1) ReportAssertFailure(OLE_SOURCE, 608, kAssertCode);
    if (!ubound) return E_INVALIDARG;
    const SAFEARRAYBOUND* b = nullptr;
    const HRESULT hr = GetBound(psa, dim, &b);
    if (hr != S_OK) return hr;
    *ubound = static_cast<int32_t>(int64_t(b->lLbound) + b->cElements);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* lbound) {
    if (!psa) {
        ReportAssertFailure(OLE_SOURCE, 594, kAssertCode);
        return E_INVALIDARG;
    }
    if (!lbound) return E_INVALIDARG;
    const SAFEARRAYBOUND* b = nullptr;
    const HRESULT hr = GetBound(psa, dim, &b);
    if (hr != S_OK) return hr;
    *lbound = b->lLbound;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa) {
        ReportAssertFailure(OLE_SOURCE, 573, kAssertCode);
        return E_INVALIDARG;
    }
    if (!data) return E_INVALIDARG;
    ++psa->cLocks;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (!psa) {
        ReportAssertFailure(OLE_SOURCE, 583, kAssertCode);
        return E_INVALIDARG;
    }
    return SafeArrayUnlock(psa);
}
