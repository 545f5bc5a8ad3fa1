// "getSettings": every per-folder setting and the console's global
// settings, each with its type, restart needs and built-in default, and
// with "values" also its agent-wide value and read-only state. Built on the
// core thread in one go and sent as JSON text in "info".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreServices.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/SettingsListing.h"
#include "util/bencode/BencRender.h"
#include "util/string/strfmt.h"

namespace {
namespace get_settings {

constexpr uint32_t kCoreRestartBit = 0x100;
constexpr uint32_t kTransferRestartBit = 0x200;
constexpr uint32_t kMultilineBit = 0x400;
// The global settings the console manages or lists as advanced.
constexpr uint32_t kListedGlobalMask = 0xC0;

void WriteRestart(BencodedDict& entry, uint32_t flags) {
    BencodedDict& restart = entry.InsertDict("restart");
    restart.InsertBool("core", (flags & kCoreRestartBit) != 0);
    restart.InsertBool("transfer", (flags & kTransferRestartBit) != 0);
}

// One per-folder value into its entry: the type and restart needs when
// asked, the value under key when asked.
class PerTypeSerialize final : public TransferSettings::IVisitor {
public:
    PerTypeSerialize(BencodedDict& entry, const char* key, uint32_t flags, bool writeType, bool writeValue)
        : entry_(entry), key_(key), flags_(flags), writeType_(writeType), writeValue_(writeValue) {}

    void VisitString(uint64_t, const std::string& v) override {
        Type((flags_ & kMultilineBit) != 0 ? "multiline-string" : "string");
        if (writeValue_) entry_.InsertStringChecked(key_, v);
    }
    void VisitBool(uint64_t, bool v) override {
        Type("boolean");
        if (writeValue_) entry_.InsertBool(key_, v);
    }
    void VisitInt(uint64_t, int v) override {
        Type("number");
        if (writeValue_) entry_.InsertInt64(key_, v);
    }
    void VisitUInt64(uint64_t, uint64_t v) override {
        Type("number");
        if (writeValue_) entry_.InsertInt64(key_, static_cast<int64_t>(v));
    }
    void VisitDouble(uint64_t, double v) override {
        Type("double");
        if (writeValue_) entry_.InsertStringChecked(key_, StrFormat("%f", v));
    }
    void VisitStringList(uint64_t, const TransferSettings::StringList& v) override {
        Type("stringList");
        if (!writeValue_) return;
        BencodedList list;
        for (const std::string& text : v) list.AppendString(text.data(), text.size());
        entry_.Emplace(key_, std::move(list));
    }
    void VisitDuration(uint64_t, TransferSettings::Duration v) override {
        Type("milliseconds");
        if (writeValue_) entry_.InsertInt64(key_, static_cast<int64_t>(v.count()));
    }

private:
    void Type(const char* type) {
        if (!writeType_) return;
        entry_.InsertStringChecked("type", type);
        WriteRestart(entry_, flags_);
    }

    BencodedDict& entry_;
    const char* key_;
    uint32_t flags_;
    bool writeType_;
    bool writeValue_;
};

}  // namespace get_settings
}  // namespace

void WriteFolderSettingEntry(BencodedDict& entry, uint64_t id, const TransferSettings::BaseVal& builtIn,
                             const TransferSettings::BaseVal* current) {
    using namespace get_settings;
    PerTypeSerialize defaults(entry, "default", builtIn.flags, true, true);
    builtIn.Accept(defaults, id);
    if (current == nullptr) return;
    PerTypeSerialize value(entry, "value", current->flags, false, true);
    current->Accept(value, id);
    entry.InsertBool("readOnly", current->ro != 0);
}

void WriteGlobalSettingEntry(BencodedDict& entry, const SettingsTableEntry& record, const void* value, bool values) {
    using namespace get_settings;
    const SettingType type = record.Type();
    const char* typeName = nullptr;
    switch (type) {
        case kSettingText:
        case kSettingExactText:
            typeName = "string";
            break;
        case kSettingInt32:
        case kSettingByte:
        case kSettingInt64:
            typeName = "number";
            break;
        case kSettingBool:
            typeName = "boolean";
            break;
        default:
            entry.InsertStringChecked("type", "unknown");
            WriteRestart(entry, record.flags);
            return;
    }
    entry.InsertStringChecked("type", typeName);
    WriteRestart(entry, record.flags);
    if (type == kSettingText || type == kSettingExactText) {
        if (values) {
            const char* text = value != nullptr ? *static_cast<char* const*>(value) : nullptr;
            entry.InsertStringChecked("value", text != nullptr ? text : "");
        }
        entry.InsertStringChecked("default", record.defaultValue.text != nullptr ? record.defaultValue.text : "");
    } else if (type == kSettingBool) {
        if (values) entry.InsertBool("value", value != nullptr && ReadSettingNumber(type, static_cast<const uint8_t*>(value)) != 0);
        entry.InsertBool("default", record.defaultValue.number != 0);
    } else {
        if (values) entry.InsertInt64("value", value != nullptr ? ReadSettingNumber(type, static_cast<const uint8_t*>(value)) : 0);
        entry.InsertInt64("default", record.defaultValue.number);
    }
    if (values) entry.InsertBool("readOnly", record.read_only != 0);
}

BencodedDict ListSettings(const TransferSettings* current, bool values) {
    using namespace get_settings;
    BencodedDict document;
    BencodedDict& settings = document.InsertDict("settings");
    // A fresh registry: the built-in defaults, whatever the layers changed.
    const auto registry = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*registry);
    // Every registered id, however many the registry holds.
    for (uint64_t id = registry->NextValueId(0); id < TransferSettings::kNumSettings;
         id = registry->NextValueId(id + 1)) {
        const TransferSettings::BaseVal* builtIn = registry->GetEffective(id);
        if (builtIn == nullptr || builtIn->name.empty()) continue;
        const TransferSettings::BaseVal* now = nullptr;
        if (values) {
            now = current != nullptr ? current->GetEffective(id) : nullptr;
            if (now == nullptr) now = builtIn;
        }
        WriteFolderSettingEntry(settings.InsertDict(builtIn->name.c_str()), id, *builtIn, now);
    }
    std::vector<uint32_t> ids;
    CollectSettingIds(ids, kListedGlobalMask);
    SettingsLockGuard lock(GetSettingsLock());
    for (const uint32_t id : ids) {
        const SettingsTableEntry* record = GetSettingEntry(id);
        if (record == nullptr || record->name == nullptr) continue;
        // A per-folder entry of the same name keeps its keys; a secret's
        // value never leaves the agent this way.
        WriteGlobalSettingEntry(settings.InsertDict(record->name), *record, GetSettingValuePtr(id),
                                values && !IsSecretSetting(id));
    }
    return document;
}

bool MCActionsHandler::ActionGetSettings(const std::string& token, const BencodedDict& request) {
    const bool values = request.GetBool("values", false);
    CoreServices* core = CoreServices::Get();
    const TransferSettings* current = core != nullptr ? core->GetCoreSettings() : nullptr;
    SendActionInfo(token, BencToJson(ListSettings(current, values)), "action", BencodedDict(), true);
    return true;
}
