#pragma once
// The two value languages between a page and its page API object: script
// values, as the page host hands them over (the codebase's value tree:
// texts, numbers, booleans, lists, objects; empty for undefined and null),
// and dispatch values (VARIANT). A script object (a dictionary) becomes a
// ScriptObjectDispatch. A list, and a dispatch object other than a wrapped
// script object, have no form on the other side: they convert to nothing,
// so a member that expects a value of some type refuses them.
//
// Threads: the caller's; nothing is shared.

#include <cstdint>
#include <string>
#include <vector>

#include "util/bencode/bencoding.h"
#include "util/process/ScriptVariant.h"

// Into an empty out: empty (undefined, null, lists), a text copy, a boolean
// 1 or 0, any other number as a 32-bit integer (truncated: 2.7 is 2), a
// script object as a new ScriptObjectDispatch (count 1).
void NativeToDispatch(const BencEntity& value, VARIANT* out);
// The type NativeToDispatch gives a value, without converting it; for
// VT_I4 and VT_BOOL also the number it holds (lVal, or 1 and 0).
VARTYPE DispatchFormOf(const BencEntity& value, int32_t* number);
// Numbers, texts, booleans, a wrapped script object and arrays (elements by
// index from 0); empty for anything else.
BencEntity DispatchToNative(const VARIANT& value);

// The script arguments stored last first, as DISPPARAMS wants them.
DISPPARAMS MakeDispParams(const std::vector<BencEntity>& arguments);
// Back in script order.
std::vector<BencEntity> DispParamsToArray(const DISPPARAMS& params);
// Clears every argument and frees the array.
void FreeDispParams(DISPPARAMS& params);
