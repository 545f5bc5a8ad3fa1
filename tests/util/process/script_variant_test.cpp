#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "util/process/ScriptVariant.h"

namespace {

struct CountedObject : IDispatch {
    int refs = 1;
    HRESULT QueryInterface(const void*, void** object) override {
        *object = this;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    HRESULT Release() override {
        --refs;
        return S_OK;
    }
};

VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

VARIANT MakeString(const char* s) {
    VARIANT v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(s);
    return v;
}

VARIANT MakeInt(int32_t i) {
    VARIANT v = Make(VT_I4);
    v.lVal = i;
    return v;
}

TEST(Variant, InitZeroesAllSixteenBytes) {
    VARIANT v;
    std::memset(&v, 0xA5, sizeof(v));
    VariantInit(&v);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(&v, zero, sizeof(v)), 0);
}

TEST(Variant, CopyOfAStringIsIndependent) {
    VARIANT src = MakeString("hello");
    src.wReserved2 = 7;
    VARIANT dst = MakeInt(3);
    EXPECT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_EQ(dst.wReserved2, 7);
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_STREQ(dst.bstrVal, "hello");
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    EXPECT_STREQ(src.bstrVal, "hello");
    EXPECT_EQ(VariantClear(&src), S_OK);
}

TEST(Variant, CopyAndClearOfObjectsCountReferences) {
    for (VARTYPE vt : {VARTYPE(VT_DISPATCH), VARTYPE(VT_UNKNOWN)}) {
        CountedObject object;
        VARIANT src = Make(vt);
        src.pdispVal = &object;
        VARIANT dst = Make(VT_EMPTY);
        EXPECT_EQ(VariantCopy(&dst, &src), S_OK);
        EXPECT_EQ(object.refs, 2) << vt;
        EXPECT_EQ(dst.punkVal, &object);
        EXPECT_EQ(VariantClear(&dst), S_OK);
        EXPECT_EQ(object.refs, 1) << vt;
        EXPECT_EQ(dst.punkVal, nullptr);
        EXPECT_EQ(dst.vt, VT_EMPTY);
    }
}

TEST(Variant, CopiesScalarsAtTheirWidth) {
    struct Case {
        VARTYPE vt;
        uint64_t value;
        uint64_t copied;
    } cases[] = {
        {VT_EMPTY, 0x1122334455667788ull, 0},
        {VT_NULL, 0x1122334455667788ull, 0},
        {VT_I2, 0x1122334455667788ull, 0x7788},
        {VT_BOOL, 0x1122334455667788ull, 0x7788},
        {VT_I4, 0x1122334455667788ull, 0x55667788},
        {VT_R4, 0x1122334455667788ull, 0x55667788},
        {VT_UI4, 0x1122334455667788ull, 0x55667788},
        {VT_INT, 0x1122334455667788ull, 0x55667788},
        {VT_R8, 0x1122334455667788ull, 0x1122334455667788ull},
        {VT_I8, 0x1122334455667788ull, 0x1122334455667788ull},
        {VT_UI8, 0x1122334455667788ull, 0x1122334455667788ull},
        {VT_UI1, 0x1122334455667788ull, 0x88},
    };
    for (const Case& c : cases) {
        VARIANT src = Make(c.vt);
        src.ullVal = c.value;
        VARIANT dst = Make(VT_EMPTY);
        EXPECT_EQ(VariantCopy(&dst, &src), S_OK) << c.vt;
        EXPECT_EQ(dst.vt, c.vt);
        EXPECT_EQ(dst.ullVal, c.copied) << c.vt;
    }
}

TEST(Variant, UnhandledTypesFailAndLeaveAnEmptyValue) {
    VARIANT v = Make(6);
    v.wReserved1 = 9;
    EXPECT_EQ(VariantClear(&v), E_FAIL);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.wReserved1, 0);

    // Arrays are not copied: the destination must not claim the source's array.
    SAFEARRAYBOUND bound{2, 0};
    VARIANT arr = Make(VT_ARRAY | VT_VARIANT);
    arr.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    VARIANT dst = MakeString("old");
    EXPECT_EQ(VariantCopy(&dst, &arr), E_FAIL);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(VariantClear(&arr), S_OK);

    EXPECT_EQ(VariantClear(nullptr), S_OK);
    EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
}

TEST(Variant, CopyOntoItselfOrFromItsOwnElementIsSafe) {
    VARIANT v = MakeString("self");
    EXPECT_EQ(VariantCopy(&v, &v), S_OK);
    EXPECT_STREQ(v.bstrVal, "self");
    VariantClear(&v);

    // The source lives inside the array the destination owns.
    SAFEARRAYBOUND bound{1, 0};
    VARIANT holder = Make(VT_ARRAY | VT_VARIANT);
    holder.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    auto* element = static_cast<VARIANT*>(holder.parray->pvData);
    *element = MakeString("inner");
    EXPECT_EQ(VariantCopy(&holder, element), S_OK);
    EXPECT_EQ(holder.vt, VT_BSTR);
    EXPECT_STREQ(holder.bstrVal, "inner");
    VariantClear(&holder);
}

TEST(SafeArray, UpperBoundIsExclusiveAndIndicesAreChecked) {
    SAFEARRAYBOUND bound{3, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(psa->cbElements, 16u);
    EXPECT_EQ(psa->fFeatures, FADF_VARIANT);
    for (int64_t i = 0; i < 3; ++i) {
        VARIANT v = MakeInt(static_cast<int32_t>(100 + i));
        EXPECT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
    }
    int32_t upper = -1, lower = -1;
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &upper), S_OK);
    EXPECT_EQ(upper, 3);
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lower), S_OK);
    EXPECT_EQ(lower, 0);

    const struct {
        int64_t index;
        HRESULT hr;
    } cases[] = {{0, S_OK}, {1, S_OK}, {2, S_OK}, {3, DISP_E_BADINDEX}, {-1, DISP_E_BADINDEX},
                 // Would be 1 if cut to 32 bits.
                 {(int64_t(1) << 32) + 1, DISP_E_BADINDEX}, {INT64_MIN, DISP_E_BADINDEX},
                 {INT64_MAX, DISP_E_BADINDEX}};
    for (const auto& c : cases) {
        VARIANT out = Make(VT_EMPTY);
        EXPECT_EQ(SafeArrayGetElement(psa, &c.index, &out), c.hr) << c.index;
        EXPECT_EQ(psa->cLocks, 0u) << c.index;
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, VT_I4);
            EXPECT_EQ(out.lVal, 100 + c.index);
        }
    }
    EXPECT_EQ(SafeArrayGetElement(psa, nullptr, &upper), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, LowerBoundAndSeveralDimensions) {
    const SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    ASSERT_NE(psa, nullptr);
    for (int64_t a = -1; a <= 0; ++a) {
        for (int64_t b = 5; b <= 7; ++b) {
            const int64_t idx[2] = {a, b};
            VARIANT v = MakeInt(static_cast<int32_t>(a * 10 + b));
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
        }
    }
    // Row-major over the dimensions in order.
    auto* elements = static_cast<VARIANT*>(psa->pvData);
    EXPECT_EQ(elements[0].lVal, -10 + 5);
    EXPECT_EQ(elements[5].lVal, 7);
    const int64_t outside[2] = {0, 8};
    VARIANT out = Make(VT_EMPTY);
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &out), DISP_E_BADINDEX);
    int32_t upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &upper), S_OK);
    EXPECT_EQ(upper, 8);
    EXPECT_EQ(SafeArrayGetUBound(psa, 3, &upper), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(nullptr, 1, &upper), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, DestroyReleasesElementsAndReportsFailures) {
    CountedObject object;
    SAFEARRAYBOUND bound{3, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    ASSERT_NE(psa, nullptr);
    auto* elements = static_cast<VARIANT*>(psa->pvData);
    elements[0] = Make(VT_DISPATCH);
    elements[0].pdispVal = &object;
    object.AddRef();
    elements[1] = Make(6);  // not handled
    elements[2] = MakeString("freed");
    EXPECT_EQ(SafeArrayDestroy(psa), E_FAIL);
    EXPECT_EQ(object.refs, 1);
}

TEST(SafeArray, LocksAndCreationLimits) {
    SAFEARRAYBOUND bound{2, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayLock(psa), S_OK);
    void* data = nullptr;
    EXPECT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    EXPECT_EQ(data, psa->pvData);
    EXPECT_EQ(psa->cLocks, 2u);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
    EXPECT_EQ(psa->cLocks, 0u);
    SafeArrayDestroy(psa);

    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 0, &bound), nullptr);
    const SAFEARRAYBOUND huge[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 3, huge), nullptr);
}

TEST(ExcepInfo, ClearFreesTheStringsOnce) {
    EXCEPINFO info;
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(InitExcepInfo(&info), S_OK);
    EXPECT_EQ(info.wCode, 0);
    EXPECT_EQ(info.bstrSource, nullptr);
    EXPECT_EQ(info.dwHelpContext, 0u);
    info.bstrSource = SysAllocString("src");
    info.bstrDescription = SysAllocString("desc");
    EXPECT_EQ(ClearExcepInfo(&info), S_OK);
    EXPECT_EQ(info.bstrSource, nullptr);
    EXPECT_EQ(ClearExcepInfo(&info), S_OK);  // a second clear frees nothing twice
}

TEST(SysString, AllocatesCopies) {
    BSTR s = SysAllocStringLen("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysFreeString(s), S_OK);
    // Without a source the text is all zero bytes, terminator included.
    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(std::string(blank, 5), std::string(5, '\0'));
    EXPECT_EQ(SysFreeString(blank), S_OK);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysFreeString(nullptr), S_OK);
}

}  // namespace
