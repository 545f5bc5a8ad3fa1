/*
 * Looks settings up by name in the global settings table and holds values for them as text until
 * they are set in one step. The constructor collects two id lists; name lookups scan the settable
 * one, and the Queue methods append (id, text) pairs to a shared queue. Apply walks that queue in
 * insertion order, so whatever it is to set must be queued before it runs.
 */
#include "core/state/config/AdvancedSettings.h"

#include <cstring>

#include "settings/GlobalSettings.h"
#include "logging/Log.h"
#include "util/string/strfmt.h"

AdvancedSettings& AdvancedSettings::GetInstance() {
    // Never destroyed: callers may still queue while statics are torn down.
    static AdvancedSettings* instance = new AdvancedSettings();
    return *instance;
}

AdvancedSettings::AdvancedSettings() {
    CollectSettingIds(listed_, kSettingAdvanced);
    // Wider than listed_: managed records can be given by name too, though the listing leaves out
    // those that are not advanced.
    CollectSettingIds(settable_, kSettingAdvanced | kSettingManaged);
}

uint32_t AdvancedSettings::FindSettable(const char* name) const {
    if (!name) return kInvalidSettingId;
    for (uint32_t id : settable_) {
        const SettingsTableEntry* e = GetSettingEntry(id);
        if (e && e->name && std::strcmp(e->name, name) == 0) return id;
    }
    return kInvalidSettingId;
}

bool AdvancedSettings::IsAdvancedSetting(const char* name) const { return FindSettable(name) != kInvalidSettingId; }

int32_t AdvancedSettings::GetAdvancedSettingType(const char* name) const {
    const uint32_t id = FindSettable(name);
    return id == kInvalidSettingId ? -1 : GetSettingType(id);
}

bool AdvancedSettings::QueueBool(const char* name, bool value) {
    if (!name) return false;
    for (uint32_t id : settable_) {
        const SettingsTableEntry* e = GetSettingEntry(id);
        // The type is tested inside the scan, not after FindSettable, so a bool record is still
        // found behind a record of the same name but another type.
        if (e && e->name && std::strcmp(e->name, name) == 0 && e->Type() == kSettingBool) {
            queue_.emplace_back(id, value ? "1" : "0");
            return true;
        }
    }
    return false;
}

bool AdvancedSettings::QueueInt(const char* name, int32_t value) {
    const uint32_t id = FindSettable(name);
    if (id == kInvalidSettingId) return false;
    // Decimal text, so -1 waits as "-1" and is parsed only in Apply.
    queue_.emplace_back(id, StrFormat("%d", value));
    return true;
}

bool AdvancedSettings::QueueString(const char* name, const std::string& text) {
    const uint32_t id = FindSettable(name);
    if (id == kInvalidSettingId) return false;
    queue_.emplace_back(id, text);
    return true;
}

void AdvancedSettings::Apply() {
    for (const QueuedValue& q : queue_) {
        SettingsTableEntry* e = GetSettingEntry(q.first);
        if (!e) continue;
        if (SetSettingFromText(q.first, q.second.c_str())) {
            // Marked only after the value was accepted; a refused one leaves the record's flag as
            // it was.
            e->read_only = 1;
        } else {
            // Secret records never show their texts in the log.
            LogPrintAlways("AdvancedSettings: Ignored invalid value \"%s\" for \"%S\". Current value is \"%s\"",
                           MaskSettingTextForLog(q.first, q.second).c_str(), e->name,
                           FormatSettingValueForLog(q.first).c_str());
        }
    }
}
