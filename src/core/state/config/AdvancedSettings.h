#pragma once
// The queue through which global settings are given by name from outside the
// settings file (the configuration file, the local API, the web UI). Values
// wait as text until Apply sets them and marks them read-only, so that the
// management console's policy no longer changes them.
//
// Threads: no lock of its own; used during start-up before the core thread
// exists, and later on the core thread or under the core lock.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AdvancedSettings {
public:
    using QueuedValue = std::pair<uint32_t, std::string>;

    // The one instance, created on first use and never destroyed.
    static AdvancedSettings& GetInstance();

    // A record of the table that is advanced or managed has that name.
    bool IsAdvancedSetting(const char* name) const;
    // Type code of the first settable record with that name, or -1.
    int32_t GetAdvancedSettingType(const char* name) const;

    // Each queues (id, text) for the first settable record of the name; false
    // and nothing queued when there is none (QueueBool: none of type bool).
    bool QueueBool(const char* name, bool value);
    bool QueueInt(const char* name, int32_t value);
    bool QueueString(const char* name, const std::string& text);

    // Sets every queued value in the table and marks it read-only; a value
    // the table refuses is logged and skipped. The queue is kept.
    void Apply();
    void ClearQueue() { queue_.clear(); }

    const std::vector<uint32_t>& SettableIds() const { return settable_; }
    // The advanced records, as the advanced-settings listings show them.
    const std::vector<uint32_t>& ListedIds() const { return listed_; }
    const std::vector<QueuedValue>& Queue() const { return queue_; }

private:
    AdvancedSettings();
    // kInvalidSettingId when no settable record has the name.
    uint32_t FindSettable(const char* name) const;

    std::vector<uint32_t> settable_;
    std::vector<uint32_t> listed_;
    std::vector<QueuedValue> queue_;
};
