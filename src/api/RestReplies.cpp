#include "api/RestReplies.h"

#include "api/EntityBridge.h"
#include "core/agent/FileSync.h"
#include "errors/SyncErrors.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"

namespace SyncApiCommon {

namespace {

constexpr int kRestRepliesStatusBad = 400;
constexpr int kRestRepliesStatusNotFound = 404;
// Line numbers of the non-fatal reports in this file.
constexpr int kRestRepliesStrictBoolLine = 1;

void FillRestError(BencodedDict& error, uint64_t code, std::string_view text) {
    error.Set("error", [&] {
        BencEntity value;
        value.SetInt64(static_cast<int64_t>(code));
        return value;
    }());
    error.Set("message", [&] {
        BencEntity value;
        value.SetString(text.data(), int64_t(text.size()));
        return value;
    }());
    error.Set("status", [] {
        BencEntity value;
        value.SetInt64(2);
        return value;
    }());
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }


}  // namespace

void JsonReply(const BencEntity& value, std::string& contentType, std::string& body) {
    body = BencToJson(value);
    contentType = kRestJsonType;
}

void TextReply(std::string_view text, std::string& contentType, std::string& body) {
    body.assign(text.data(), text.size());
    contentType = kRestTextType;
}

int InvalidParameter(BencodedDict& error, std::string_view name) {
    FillRestError(error, SE_INVALID_PARAMETER, "invalid parameter " + Quoted(name) + " submitted");
    return kRestRepliesStatusBad;
}

void ErrorWithText(BencodedDict& error, uint64_t code, std::string_view text) { FillRestError(error, code, text); }

void ErrorByCode(BencodedDict& error, uint64_t code) { FillRestError(error, code, SyncErrorMessage(code)); }

int MissingParameter(BencodedDict& error, std::string_view name) {
    FillRestError(error, SE_MISSING_REQUIRED_PARAMETER, "command requires " + Quoted(name) + " parameter");
    return kRestRepliesStatusBad;
}

int InvalidValue(BencodedDict& error, std::string_view name) {
    FillRestError(error, SE_INVALID_PARAMETER_VALUE,
                  "invalid value submitted for " + Quoted(name) + " parameter");
    return kRestRepliesStatusBad;
}

int MissingOneOf(BencodedDict& error, const std::vector<std::string>& names) {
    std::string text = "command requires at least one of the following parameters:  ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += Quoted(names[i]);
    }
    FillRestError(error, SE_MISSING_REQUIRED_PARAMETER, text);
    return kRestRepliesStatusBad;
}

int ObjectNotFound(BencodedDict& error, std::string_view id) {
    FillRestError(error, SE_OBJECT_NOT_FOUND, "object with id " + Quoted(id) + " not found.");
    return kRestRepliesStatusNotFound;
}

int NotFoundByKey(BencodedDict& error, std::string_view keyName, std::string_view kind, std::string_view value) {
    FillRestError(error, SE_OBJECT_NOT_FOUND,
                  "Can't find " + std::string(kind) + " with " + std::string(keyName) + " " + Quoted(value));
    return kRestRepliesStatusNotFound;
}

int AlreadyExists(BencodedDict& error, std::string_view kind, std::string_view value) {
    FillRestError(error, SE_OBJECT_EXISTS, Quoted(kind) + " with " + Quoted(value) + " already exists");
    return kRestRepliesStatusBad;
}

int CheckUnexpectedParameters(BencodedDict& error, const std::vector<std::string>& allowed,
                              const BencodedDict& params) {
    const BencDictMap* map = params.GetType() == BENC_DICT ? &params.GetDictMap() : nullptr;
    if (map == nullptr) return 0;
    for (const auto& entry : *map) {
        const std::string& name = entry.first;
        if (name == "##METHOD" || name == "##PATH" || name == "token") continue;
        bool known = false;
        for (const std::string& allowedName : allowed) known = known || allowedName == name;
        if (!known) return InvalidParameter(error, name);
    }
    return 0;
}

int ReadBoolParam(const char* name, const BencodedDict& params, bool* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    const BencType type = value->GetType();
    if (type == BENC_INT || type == BENC_BIGINT || type == BENC_BOOL) {
        *out = value->GetBool(false);
        return kParamRead;
    }
    if (type != BENC_STRING) return kParamWrongKind;
    return ValueToBool(*value, out) == 0 ? kParamRead : kParamUnparsable;
}

int ReadTextParam(const char* name, const BencodedDict& params, std::string* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    if (value->GetType() != BENC_STRING) return kParamWrongKind;
    *out = value->GetString();
    return kParamRead;
}

int ReadInt64Param(const char* name, const BencodedDict& params, int64_t* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    const BencType type = value->GetType();
    if (type == BENC_INT || type == BENC_BIGINT) {
        *out = value->GetInt64(0);
        return kParamRead;
    }
    if (type != BENC_STRING) return kParamWrongKind;
    return ParseWholeInt64(value->GetString(), out) == 0 ? kParamRead : kParamUnparsable;
}

int ReadUInt64Param(const char* name, const BencodedDict& params, uint64_t* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    const BencType type = value->GetType();
    if (type == BENC_INT || type == BENC_BIGINT) {
        *out = static_cast<uint64_t>(value->GetInt64(0));
        return kParamRead;
    }
    if (type != BENC_STRING) return kParamWrongKind;
    return ParseWholeUInt64(value->GetString(), out) == 0 ? kParamRead : kParamUnparsable;
}

int ReadTextListParam(const char* name, const BencodedDict& params, std::vector<std::string>* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    if (value->GetType() == BENC_STRING) {
        out->push_back(value->GetString());
        return kParamRead;
    }
    if (value->GetType() != BENC_LIST) return kParamWrongKind;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        if (element == nullptr || element->GetType() != BENC_STRING) return kParamWrongKind;
        out->push_back(element->GetString());
    }
    return kParamRead;
}

int ReadInt64ListParam(const char* name, const BencodedDict& params, std::vector<int64_t>* out) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return kParamAbsent;
    // One element: an integer or a numeric text.
    auto readOne = [out](const BencEntity& element) {
        const BencType type = element.GetType();
        if (type == BENC_INT || type == BENC_BIGINT) {
            out->push_back(element.GetInt64(0));
            return int(kParamRead);
        }
        if (type != BENC_STRING) return int(kParamWrongKind);
        int64_t number = 0;
        if (ParseWholeInt64(element.GetString(), &number) != 0) return int(kParamUnparsable);
        out->push_back(number);
        return int(kParamRead);
    };
    if (value->GetType() != BENC_LIST) {
        const BencType type = value->GetType();
        if (type != BENC_INT && type != BENC_BIGINT && type != BENC_STRING) return kParamWrongKind;
        return readOne(*value);
    }
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        if (element == nullptr) return kParamWrongKind;
        const int result = readOne(*element);
        if (result != kParamRead) return result;
    }
    return kParamRead;
}

size_t ParamValueCount(const char* name, const BencodedDict& params) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return 0;
    if (value->GetType() == BENC_LIST) return static_cast<const BencodedList&>(*value).GetCount();
    return 1;
}

std::optional<std::string> ParamValueAt(const char* name, size_t index, const BencodedDict& params) {
    const BencEntity* value = params.Get(name);
    if (value == nullptr) return std::nullopt;
    if (value->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*value);
        if (index >= list.GetCount()) return std::nullopt;
        const BencEntity* element = list.At(index);
        if (element == nullptr || element->GetType() != BENC_STRING) return std::nullopt;
        return element->GetString();
    }
    if (index != 0 || value->GetType() != BENC_STRING) return std::nullopt;
    return value->GetString();
}

bool StrictBoolText(std::string_view text) {
    if (text == "true") return true;
    if (text != "false")
        ReportAssertFailure(QS_ASSERT_SOURCE("api/desktop/SyncApiCommon"), kRestRepliesStrictBoolLine, 0);
    return false;
}

BaseTransfer* FindTransferParam(const BencodedDict& params, const char* keyName, size_t* index, uint64_t* key) {
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return nullptr;
    if (keyName == nullptr || *keyName == '\0') {
        if (key == nullptr) return nullptr;
        return core->FindTransferByKey(*key, index);
    }
    std::string text;
    if (ReadTextParam(keyName, params, &text) != kParamRead || text.empty()) return nullptr;
    uint64_t number = 0;
    if (ParseWholeUInt64(text, &number) == 0) {
        if (BaseTransfer* transfer = core->FindTransferByKey(number, index)) return transfer;
    }
    if (text.size() % 2 != 0) return nullptr;
    ByteVector shareId;
    shareId.resize(text.size() / 2);
    if (!HexDecode(shareId.data(), text.c_str(), text.size(), true)) return nullptr;
    BaseTransfer* transfer = core->GetTransferByShareID(shareId);
    if (transfer != nullptr && key != nullptr) *key = transfer->GetKey();
    return transfer;
}

}  // namespace SyncApiCommon
