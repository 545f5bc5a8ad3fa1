#pragma once
// The weekly bandwidth schedule. Two parties each keep a rule set of hourly
// (download, upload) limits and a global pair for when their hourly rules are
// off: the local user (set 0, "user") and the management console (set 1,
// "mc"). Every hour of the local clock the two are combined and applied to
// the core: the global rate preferences max_dl_rate and max_ul_rate, the
// uploads-off and downloads-off switches and, when both directions are off,
// a pause of the core by the scheduler's suspend source.
//
// A limit is -1 for none from this party, 0 for a stopped direction, else a
// rate in kB/s. Stored in the state file under "speed_schedule".
//
// Threads: core thread or core lock, as the core that owns it.

#include <array>
#include <cstdint>
#include <functional>

#include "core/state/links/BandwidthScheduleLink.h"
#include "core/base/CoTask.h"

class BencEntity;
class BencodedDict;
class BencodedList;
class BencodeWriter;
class SuspendControl;

class BandwidthScheduler final : public BandwidthSchedule {
public:
    enum RuleSet : int { kUser = 0, kConsole = 1 };

    static constexpr int kDays = 7;
    static constexpr int kHours = 24;
    static constexpr int32_t kNoLimit = -1;

    struct Limits {
        int32_t down = kNoLimit;
        int32_t up = kNoLimit;
        bool operator==(const Limits&) const = default;
    };

    // The wall clock in UNIX seconds; the local hour is taken from it with
    // the process time zone.
    using Clock = std::function<int64_t()>;

    // An empty clock reads the core's cached wall clock.
    explicit BandwidthScheduler(SuspendControl& suspend, Clock clock = {});

    // The core's scheduler; null when the core has none.
    static BandwidthScheduler* Get();

    // Nothing enabled, every limit -1, applied at the next tick.
    void Reset();

    // Replaces the set's hourly rules and enables it; they are applied at the
    // next tick. *changed: some hour got a pair other than (-1, -1). Rules
    // with "start" not below "end" are ignored; rules outside the week are
    // skipped with a log line. Always 0.
    int SetRules(RuleSet set, const BencodedList& rules, bool* changed);
    // Turns the set's hourly rules off and applies at once.
    void DisableRules(RuleSet set);
    bool IsEnabled(RuleSet set) const { return enabled_[set]; }

    void SecondsTick() override;
    // Computes and applies the limits of now.
    void Apply();
    // The limits Apply gives the core now: both sets' hourly pairs when a
    // set's rules are on, else the globals, combined.
    Limits GetCurrentLimits() const;
    void ApplyLimits(Limits limits);

    // A 0 is ignored (the local API passes -1 for a requested 0); any other
    // value is stored and applied at once.
    void SetGlobalDownloadLimit(int32_t limit, RuleSet set);
    void SetGlobalUploadLimit(int32_t limit, RuleSet set);
    // Gives the applied limits to the network layer, then waits (yielding to
    // the caller's loop) until every running connection pool has seen them.
    static CoTask::LazyTask ApplyRateLimitsTask(CoUtil::Scheduler& scheduler);
    int32_t GetGlobalDownloadLimit(RuleSet set) const { return global_[set].down; }
    int32_t GetGlobalUploadLimit(RuleSet set) const { return global_[set].up; }

    // Appends the set's rules, equal consecutive hours of a day merged.
    void GetRules(BencodedList& list, RuleSet set) const;

    // The state file's "speed_schedule" (a dictionary, or null). Without a
    // stored user set the rate preferences are the user's globals; a limit the
    // configuration gives is taken over the stored one.
    void Load(const BencEntity* value) override;
    // Writes the key, then Save.
    bool Write(BencodeWriter& out, const char* key) override;
    // The stored dictionary: "user" and "mc", each with one rule per hour.
    void Save(BencodeWriter& out) const;

    // Combines the user's limit a with the console's b.
    static int32_t Combine(int32_t a, int32_t b);

    // The user's limits the core's configuration gives ("download_limit",
    // "upload_limit"): -1 where it gives none or no limit.
    static Limits ConfiguredLimits();

private:
    using Week = std::array<std::array<Limits, kHours>, kDays>;

    void LoadSet(RuleSet set, const BencodedDict& stored);
    // The user's globals from max_dl_rate and max_ul_rate, 0 becoming -1.
    void TakeRatePreferences();
    // A limit the configuration gives replaces the user's stored global, as
    // it replaced the rate preference at start.
    void TakeConfiguredLimits();
    void SaveSet(BencodeWriter& out, RuleSet set) const;
    Limits CurrentPair(RuleSet set, int day, int hour) const;
    // Local weekday (0 Monday) and hour of the clock; false when it cannot
    // be converted.
    bool LocalDayHour(int* day, int* hour) const;

    SuspendControl& suspend_;
    Clock clock_;
    int32_t hour_ = -1;
    std::array<bool, 2> enabled_{};
    std::array<Week, 2> rules_{};
    std::array<Limits, 2> global_{};
};

namespace BandwidthScheduling {

// Has every core made from now on make its scheduler.
void Install();
void Uninstall();

}  // namespace BandwidthScheduling
