/*
 * Checks a dictionary of values against a table of named, typed fields and then applies them. The
 * conversion functions accept a number or a flag in its own type or as text, and return 0, 1 for a
 * wrong form or 2 for a number out of range. Validating a field runs the same conversion, discards
 * the value and maps the result to a bridge code. Applying runs in two passes over the dictionary,
 * so nothing is applied while any field is unknown, not writable or malformed.
 */
#include "api/EntityBridge.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include <cerrno>
#include <cstdlib>

namespace SyncApiCommon {

namespace {

bool IsBridgeInteger(const BencEntity& value) {
    return value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT;
}

// Maps a conversion result (0, 1, 2) to a bridge result (0, 3, 4).
int BridgeFromConversion(int result) {
    if (result == 0) return kBridgeValid;
    return result == 2 ? kBridgeOutOfRange : kBridgeWrongForm;
}

template <class T, class Parse>
int ParseWholeNumber(const std::string& text, T* out, Parse parse) {
    // A zero byte inside the text would end the C string early and let "12\0x" pass as 12.
    if (text.empty() || text.find('\0') != std::string::npos) return 1;
    char* end = nullptr;
    // The parse functions set errno on overflow but do not clear it, so an old ERANGE would be
    // taken for this call's.
    errno = 0;
    // Base 0 lets the prefix decide: "16" is 16, "0x10" is 16 and "010" is 8.
    const T value = parse(text.c_str(), &end, 0);
    // The whole text must be used up: "12a" and "12 " are wrong forms. The output is written only
    // on success.
    if (end == text.c_str() || *end != '\0') return 1;
    if (errno == ERANGE) return 2;
    *out = value;
    return 0;
}

}  // namespace

int ParseWholeInt64(const std::string& text, int64_t* out) {
    return ParseWholeNumber<int64_t>(text, out, [](const char* s, char** e, int b) { return int64_t(std::strtoll(s, e, b)); });
}

int ParseWholeUInt64(const std::string& text, uint64_t* out) {
    return ParseWholeNumber<uint64_t>(text, out,
                                      [](const char* s, char** e, int b) { return uint64_t(std::strtoull(s, e, b)); });
}

int ValueToBool(const BencEntity& value, bool* out) {
    if (IsBridgeInteger(value) || value.GetType() == BENC_BOOL) {
        *out = value.GetBool(false);
        return 0;
    }
    if (value.GetType() != BENC_STRING) return 1;
    const char* text = value.GetString().c_str();
    // Rejects text with a zero byte inside, which the comparisons below would read only up to that
    // byte.
    if (value.GetString().size() != std::strlen(text)) return 1;
    if (strcasecmp(text, "true") == 0 || std::strcmp(text, "1") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(text, "false") == 0 || std::strcmp(text, "0") == 0) {
        *out = false;
        return 0;
    }
    return 1;
}

// A boolean entity is not taken as a number: it is neither an integer nor text, so the result is
// 1.
int ValueToInt64(const BencEntity& value, int64_t* out) {
    if (IsBridgeInteger(value)) {
        *out = value.GetInt64(0);
        return 0;
    }
    if (value.GetType() != BENC_STRING) return 1;
    return ParseWholeInt64(value.GetString(), out);
}

int ValueToInt32(const BencEntity& value, int32_t* out) {
    int64_t wide = 0;
    const int result = ValueToInt64(value, &wide);
    if (result != 0) return result;
    // "2147483648" fits 64 bits but not 32 and gives 2, the same result as text too large for 64
    // bits.
    if (wide < INT32_MIN || wide > INT32_MAX) return 2;
    *out = static_cast<int32_t>(wide);
    return 0;
}

int ValueToText(const BencEntity& value, std::string* out) {
    switch (value.GetType()) {
        case BENC_EMPTY:
            // An empty entity counts as empty text, not as an error; lists and dictionaries fall
            // to the default.
            out->clear();
            return 0;
        case BENC_INT:
        case BENC_BIGINT:
            *out = std::to_string(value.GetInt64(0));
            return 0;
        case BENC_BOOL:
            *out = value.GetBool(false) ? "true" : "false";
            return 0;
        case BENC_STRING:
            *out = value.GetString();
            return 0;
        default:
            return 1;
    }
}

int EntityBridge::FieldDefinition::Validate(const BencEntity& value) const {
    switch (kind_) {
        case kFieldBool: {
            bool flag = false;
            return ValueToBool(value, &flag) == 0 ? kBridgeValid : kBridgeWrongForm;
        }
        case kFieldInt32: {
            int32_t number = 0;
            return BridgeFromConversion(ValueToInt32(value, &number));
        }
        case kFieldInt64: {
            int64_t number = 0;
            return BridgeFromConversion(ValueToInt64(value, &number));
        }
        case kFieldText: {
            std::string text;
            return ValueToText(value, &text) == 0 ? kBridgeValid : kBridgeWrongForm;
        }
        default:
            return kBridgeWrongForm;
    }
}

// With this answer ApplyFields reports a name outside the table as kBridgeNoField instead of
// passing over it.
bool EntityBridge::AcceptsExtraField(const std::string&) const { return false; }

void EntityBridge::AddField(std::shared_ptr<FieldDefinition> field) {
    // Copied out before the pointer is moved away. A field added under a name already in the table
    // replaces the earlier one.
    std::string name = field->Name();
    fields_[std::move(name)] = std::move(field);
}

bool EntityBridge::HasField(const std::string& name) const { return fields_.count(name) != 0; }

bool EntityBridge::IsFieldOfKind(const std::string& name, int kind) const {
    auto it = fields_.find(name);
    return it != fields_.end() && it->second->Name() == name && it->second->Kind() == kind;
}

int EntityBridge::GetFieldAccess(const std::string& name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? 0 : it->second->Access();
}

int EntityBridge::ApplyFields(const BencodedDict& fields, Errors* errors) {
    errors->clear();
    // Anything but a dictionary has no fields to apply and counts as valid.
    const BencDictMap* map = fields.GetType() == BENC_DICT ? &fields.GetDictMap() : nullptr;
    if (map == nullptr) return kBridgeValid;
    for (const auto& [name, value] : *map) {
        auto it = fields_.find(name);
        if (it == fields_.end()) {
            // An extra name that is accepted is only skipped: its value is neither validated nor
            // applied here.
            if (!AcceptsExtraField(name)) errors->emplace_back(kBridgeNoField, name);
            continue;
        }
        const int access = it->second->Access();
        if (access == kAccessWrite || access == kAccessReadWrite) {
            const int result = it->second->Validate(value);
            if (result != kBridgeValid) errors->emplace_back(result, name);
        } else {
            errors->emplace_back(kBridgeNotWritable, name);
        }
    }
    // All errors of the first pass are gathered before stopping, so the caller learns of every bad
    // field at once.
    if (!errors->empty()) return kBridgeFailed;
    for (const auto& [name, value] : *map) {
        if (fields_.count(name) == 0) {
            if (!AcceptsExtraField(name)) errors->emplace_back(kBridgeNoField, name);
            continue;
        }
        // A failure here does not end the loop: later fields are still tried, and those already
        // applied stay applied.
        if (ApplyField(name, value) != 0) errors->emplace_back(kBridgeFailed, name);
    }
    return errors->empty() ? kBridgeValid : kBridgeFailed;
}

}  // namespace SyncApiCommon
