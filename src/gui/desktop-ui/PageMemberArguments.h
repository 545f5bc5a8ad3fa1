#pragma once
// The named arguments of the page API object's members, as GetParams reads
// them (names and types in the member's order), the values one call read,
// and the result forms the members answer with. Shared by the object's own
// members and its page services.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/process/ScriptVariant.h"

struct PageMemberArguments {
    DISPID id;
    uint32_t count;
    const char* names[5];
    VARTYPE types[5];
    // The names' positions in the order a script object's keys come in
    // (bytes compared as C strings), filled in by the table.
    uint8_t order[5] = {};
};

// Null for a member that takes no named arguments.
const PageMemberArguments* PageArgumentsOf(DISPID id);

// Values read by GetParams, cleared on every way out.
struct PageArgumentValues {
    VARIANT values[5];
    PageArgumentValues() {
        for (VARIANT& v : values) VariantInit(&v);
    }
    ~PageArgumentValues() {
        for (VARIANT& v : values) VariantClear(&v);
    }
    PageArgumentValues(const PageArgumentValues&) = delete;
    PageArgumentValues& operator=(const PageArgumentValues&) = delete;
    std::string Text(int i) const {
        return values[i].vt == VT_BSTR && values[i].bstrVal != nullptr ? values[i].bstrVal : "";
    }
    int32_t Int(int i) const { return values[i].lVal; }
    bool Bool(int i) const { return values[i].boolVal != 0; }
};

// Up to the first NUL, as a C string carries it; nothing without a slot.
void PageResultText(VARIANT* result, std::string_view text);
// The same for a text that holds no NUL (a JSON text), without the search.
void PageResultTextWithoutNul(VARIANT* result, std::string_view text);
void PageResultBool(VARIANT* result, bool value);
