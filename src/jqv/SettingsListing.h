#pragma once
// The settings as "getSettings" describes them to the console: per name its
// "type", "restart" {"core", "transfer"}, "default" and, with values, the
// current "value" and "readOnly". The per-folder settings come from a fresh
// registry (built-in defaults) and the agent-wide layer; the global ones
// from the global table's records that the console manages or lists.
//
// Threads: the core thread, or the core lock held (the agent-wide layer is
// read); the global values are read under the settings lock.

#include "util/bencode/bencoding.h"

#include "settings/TransferSettings.h"

struct SettingsTableEntry;

// {"settings": {name: entry}}; current: the agent-wide layer (null: the
// built-in defaults stand for the current values).
BencodedDict ListSettings(const TransferSettings* current, bool values);

// One per-folder setting into entry: "type", "restart" and "default" from
// the built-in value; with current also "value" and "readOnly".
void WriteFolderSettingEntry(BencodedDict& entry, uint64_t id, const TransferSettings::BaseVal& builtIn,
                             const TransferSettings::BaseVal* current);

// One global record into entry: keys already there keep their values; a
// type without a console form is "unknown" with neither default nor value.
// value: the record's value in its block (null reads as empty or 0).
void WriteGlobalSettingEntry(BencodedDict& entry, const SettingsTableEntry& record, const void* value, bool values);
