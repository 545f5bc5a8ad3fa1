/*
 * Converts values between the page's value tree and VARIANT, singly and as whole argument lists.
 * DispatchFormOf alone decides which type a value gets, and NativeToDispatch builds what it names,
 * so asking for the form and converting can't disagree. DispatchToNative goes the other way and
 * accepts more types than NativeToDispatch produces. Argument lists from MakeDispParams own their
 * texts and objects until FreeDispParams releases them.
 */
#include "gui/desktop-ui/ScriptValues.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "gui/desktop-ui/ScriptObjectDispatch.h"

// number is written for booleans and numbers only, so the caller must give it a starting value.
VARTYPE DispatchFormOf(const BencEntity& value, int32_t* number) {
    switch (value.GetType()) {
        case BENC_STRING:
            return VT_BSTR;
        case BENC_BOOL:
            *number = value.GetBool(false) ? 1 : 0;
            return VT_BOOL;
        case BENC_INT:
        case BENC_BIGINT:
            *number = static_cast<int32_t>(value.GetInt64(0));
            return VT_I4;
        // The fraction is cut off towards zero: -2.7 becomes -2. 3000000000.0 doesn't fit 32 bits
        // and becomes 0.
        case BENC_DOUBLE: {
            const double n = value.GetDouble(0);
            // Out of range or not a number: no integer to truncate to.
            *number = std::isfinite(n) && std::fabs(n) < 2147483648.0 ? static_cast<int32_t>(n) : 0;
            return VT_I4;
        }
        case BENC_DICT:
            return VT_DISPATCH;
        default:
            return VT_EMPTY;
    }
}

void NativeToDispatch(const BencEntity& value, VARIANT* out) {
    // This overwrites whatever out held without releasing it, hence the need for an empty out.
    VariantInit(out);
    int32_t number = 0;
    switch (DispatchFormOf(value, &number)) {
        case VT_BSTR:
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocStringLen(value.GetStringView().data(), uint32_t(value.GetStringView().size()));
            break;
        case VT_BOOL:
            out->vt = VT_BOOL;
            // True is stored as 1, not as the -1 usual in COM. DispatchToNative tests the low byte
            // for nonzero and so reads both as true.
            out->boolVal = VARIANT_BOOL(number);
            break;
        case VT_I4:
            out->vt = VT_I4;
            out->lVal = number;
            break;
        case VT_DISPATCH:
            out->vt = VT_DISPATCH;
            // The constructor takes its dictionary by value, so the new object has a copy and may
            // outlive value. Its single reference belongs to out.
            out->pdispVal = new ScriptObjectDispatch(static_cast<const BencodedDict&>(value));
            break;
        default:
            break;
    }
}

BencEntity DispatchToNative(const VARIANT& value) {
    BencEntity out;
    switch (value.vt) {
        case VT_I2:
            out.SetInt(value.iVal);
            break;
        case VT_I4:
            out.SetInt(value.lVal);
            break;
        case VT_R4:
            out.SetDouble(value.fltVal);
            break;
        case VT_R8:
            out.SetDouble(value.dblVal);
            break;
        case VT_BSTR:
            // A null BSTR counts as an empty text, not as an empty value.
            out.SetString(value.bstrVal != nullptr ? value.bstrVal : "", -1);
            break;
        case VT_DISPATCH: {
            void* object = nullptr;
            // Asking for kIID tells a wrapped script object from other dispatch objects, and only
            // then is the cast below valid.
            if (value.pdispVal != nullptr &&
                value.pdispVal->QueryInterface(&ScriptObjectDispatch::kIID, &object) == S_OK) {
                auto* script = static_cast<ScriptObjectDispatch*>(static_cast<IDispatchEx*>(object));
                // Copied before Release, which may delete the object and its dictionary.
                out = script->GetScriptObject();
                script->Release();
            }
            break;
        }
        case VT_BOOL:
            out.SetBool((value.boolVal & 0xFF) != 0);
            break;
        case VT_UI1:
            out.SetInt(value.bVal);
            break;
        case VT_I8:
            out.SetInt64(value.llVal);
            break;
        case VT_UI8:
            // Beyond the signed range the value keeps its magnitude as a double.
            if (value.ullVal > uint64_t(INT64_MAX)) out.SetDouble(double(value.ullVal));
            else out.SetInt64(int64_t(value.ullVal));
            break;
        case VT_INT:
            out.SetInt(value.intVal);
            break;
        case VT_SAFEARRAY:
        case VT_ARRAY | VT_VARIANT: {
            SAFEARRAY* array = value.parray;
            int32_t upper = 0;
            // Without an array or its bound the result is empty, not an empty list.
            if (array == nullptr || SafeArrayGetUBound(array, 1, &upper) != S_OK) break;
            BencodedList list;
            for (int64_t i = 0; i < upper; ++i) {
                VARIANT element;
                VariantInit(&element);
                if (SafeArrayGetElement(array, &i, &element) != S_OK) break;
                // Elements convert by the same rules, nested arrays included. The list has its own
                // value by then, so the element can be cleared.
                list.Append(DispatchToNative(element));
                VariantClear(&element);
            }
            out = std::move(list);
            break;
        }
        default:
            break;
    }
    return out;
}

// The first argument goes into the last slot: a, b, c are stored as c, b, a. Without arguments
// rgvarg stays null.
DISPPARAMS MakeDispParams(const std::vector<BencEntity>& arguments) {
    DISPPARAMS params{nullptr, nullptr, static_cast<uint32_t>(arguments.size()), 0};
    if (arguments.empty()) return params;
    // Zeroed memory makes every slot an empty VARIANT. It comes from calloc, so FreeDispParams
    // must free it, not delete.
    params.rgvarg = static_cast<VARIANT*>(std::calloc(arguments.size(), sizeof(VARIANT)));
    for (size_t i = 0; i < arguments.size(); ++i)
        NativeToDispatch(arguments[i], &params.rgvarg[arguments.size() - 1 - i]);
    return params;
}

std::vector<BencEntity> DispParamsToArray(const DISPPARAMS& params) {
    std::vector<BencEntity> out;
    // Runs from the last slot down to slot 0, which undoes the order of MakeDispParams.
    for (uint32_t i = params.cArgs; i > 0; --i) out.push_back(DispatchToNative(params.rgvarg[i - 1]));
    return out;
}

void FreeDispParams(DISPPARAMS& params) {
    for (uint32_t i = 0; i < params.cArgs; ++i) VariantClear(&params.rgvarg[i]);
    std::free(params.rgvarg);
    // With the count at 0 and the pointer null, a second call does nothing.
    params = DISPPARAMS{nullptr, nullptr, 0, 0};
}
