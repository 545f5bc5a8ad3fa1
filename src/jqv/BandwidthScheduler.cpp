/*
 * Keeps two sets of transfer limits, each with a week of hourly pairs and one global pair, and
 * merges them into the rates the core runs with. SecondsTick applies the merged limits when the
 * local hour changes, the global setters apply at once, and SetRules only clears the remembered
 * hour so that the next tick applies. Within the sets 0 stops a direction and kNoLimit frees it,
 * whereas in g_coreSettings 0 means no limit, so values are translated on the way in and out. Load
 * and Save carry both sets through bencode.
 */
#include "jqv/BandwidthScheduler.h"

#include <ctime>
#include <utility>

#include "core/agent/FileSync.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "logging/Log.h"
#include "core/agent/TorrentSession.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kSchedulerLog = LOG_GENERAL;

const BencodedDict* ScheduleDict(const BencEntity* value) {
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

bool IsIntegerKind(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT);
}

void WriteScheduleKeyInt(BencodeWriter& out, const char* key, int64_t value) {
    out.WriteCString(key);
    out.WriteInt64(value);
}

}  // namespace

BandwidthScheduler::BandwidthScheduler(SuspendControl& suspend, Clock clock)
    : suspend_(suspend), clock_(std::move(clock)) {
    // An empty clock falls back to the cached wall clock; one passed in decides which day and hour
    // the rules see.
    if (!clock_) clock_ = [] { return CachedWallClock.load(std::memory_order_relaxed); };
    Reset();
}

// Null without a core, and also when the core's schedule is of another class.
BandwidthScheduler* BandwidthScheduler::Get() {
    SyncManager* core = SyncManager::syncManager;
    return core != nullptr ? dynamic_cast<BandwidthScheduler*>(core->GetBandwidthSchedule()) : nullptr;
}

void BandwidthScheduler::Reset() {
    // No real hour equals -1, so the next SecondsTick applies the limits whatever the time.
    hour_ = -1;
    enabled_ = {};
    for (Week& week : rules_)
        for (auto& day : week) day.fill(Limits{});
    global_.fill(Limits{});
}

// The stricter limit wins: a stop beats everything, kNoLimit gives way to the other side, and
// otherwise the lower rate counts, so 500 and 200 give 200. kNoLimit is tested before the
// comparison so that it is never ranked as a rate.
int32_t BandwidthScheduler::Combine(int32_t a, int32_t b) {
    if (a == 0 || b == 0) return 0;
    if (a == kNoLimit) return b;
    if (b == kNoLimit) return a;
    return a < b ? a : b;
}

int BandwidthScheduler::SetRules(RuleSet set, const BencodedList& rules, bool* changed) {
    *changed = false;
    // The new rules replace the whole week; hours they don't name fall back to the default pair.
    for (auto& day : rules_[set]) day.fill(Limits{});
    enabled_[set] = true;
    hour_ = -1;
    for (size_t i = 0; i < rules.GetCount(); ++i) {
        const BencodedDict* rule = rules.GetDict(i);
        if (rule == nullptr) continue;
        const int64_t day = rule->GetInt64("day", 0);
        const int64_t start = rule->GetInt64("start", 0);
        const int64_t end = rule->GetInt64("end", 0);
        // The end is exclusive, so start 9 and end 9 cover no hour. Such rules are dropped without
        // a log line.
        if (start >= end) continue;
        // These bounds protect the array indexing below. An end equal to kHours is allowed, as the
        // loop stops before it.
        if (day < 0 || day >= kDays || start < 0 || end > kHours) {
            LogPrintMasked(kSchedulerLog, "Scheduler: Skip rule out of the week, day: %Ld, start: %Ld, end: %Ld",
                           static_cast<long long>(day), static_cast<long long>(start), static_cast<long long>(end));
            continue;
        }
        // A limit the rule doesn't give reads as 0, which stops that direction.
        const Limits pair{rule->GetInt("down_limit", 0), rule->GetInt("up_limit", 0)};
        // Later rules overwrite earlier ones where they overlap: after 8 to 12 and then 10 to 14,
        // hours 10 and 11 hold the second pair.
        for (int64_t hour = start; hour < end; ++hour) {
            Limits& stored = rules_[set][day][hour];
            if (stored == pair) continue;
            stored = pair;
            *changed = true;
        }
    }
    return 0;
}

void BandwidthScheduler::DisableRules(RuleSet set) {
    if (!enabled_[set]) return;
    enabled_[set] = false;
    // With both sets off, Apply writes only the settings and never calls suspend_. This call is
    // what replaces the limits last handed to it, so it has to come first.
    ApplyLimits(Limits{});
    Apply();
}

bool BandwidthScheduler::LocalDayHour(int* day, int* hour) const {
    const time_t now = static_cast<time_t>(clock_());
    tm local{};
    // Day 0 is Monday: tm_wday counts from Sunday, so Monday's 1 becomes 0 and Sunday's 0 becomes
    // 6.
    if (localtime_r(&now, &local) == nullptr) return false;
    *day = (local.tm_wday + 6) % kDays;
    *hour = local.tm_hour;
    return true;
}

void BandwidthScheduler::SecondsTick() {
    int day = 0;
    int hour = 0;
    // When the local time can't be read, hour_ stays as it was and the next tick tries again.
    if (!LocalDayHour(&day, &hour) || hour == hour_) return;
    hour_ = hour;
    Apply();
}

// A set whose rules are off still takes part through its global pair, so it can tighten the other
// set's hourly limits.
BandwidthScheduler::Limits BandwidthScheduler::CurrentPair(RuleSet set, int day, int hour) const {
    return enabled_[set] ? rules_[set][day][hour] : global_[set];
}

BandwidthScheduler::Limits BandwidthScheduler::GetCurrentLimits() const {
    if (enabled_[kUser] || enabled_[kConsole]) {
        int day = 0;
        int hour = 0;
        if (!LocalDayHour(&day, &hour)) return Limits{};
        const Limits user = CurrentPair(kUser, day, hour);
        const Limits console = CurrentPair(kConsole, day, hour);
        return {Combine(user.down, console.down), Combine(user.up, console.up)};
    }
    return {Combine(global_[kUser].down, global_[kConsole].down), Combine(global_[kUser].up, global_[kConsole].up)};
}

void BandwidthScheduler::Apply() {
    if (enabled_[kUser] || enabled_[kConsole]) {
        int day = 0;
        int hour = 0;
        // Checked here because GetCurrentLimits answers a failed clock with the default pair;
        // returning leaves the limits in force untouched.
        if (!LocalDayHour(&day, &hour)) return;
        ApplyLimits(GetCurrentLimits());
        return;
    }
    const Limits globals = GetCurrentLimits();
    const int32_t down = globals.down;
    const int32_t up = globals.up;
    LogPrintMasked(kSchedulerLog, "Scheduler: Apply global rule, download limit: %d, upload limit: %d", down, up);
    SettingsLockGuard lock(GetSettingsLock());
    g_coreSettings.max_dl_rate = down == kNoLimit ? 0 : down;
    g_coreSettings.max_ul_rate = up == kNoLimit ? 0 : up;
}

void BandwidthScheduler::ApplyLimits(Limits limits) {
    LogPrintMasked(kSchedulerLog, "Scheduler: Apply rule, download limit: %d, upload limit: %d", limits.down,
                   limits.up);
    {
        // A stopped direction keeps its previous rate.
        SettingsLockGuard lock(GetSettingsLock());
        // Writing the 0 of a stop would lift the limit instead, since the settings read 0 as
        // unlimited.
        if (limits.up != 0) g_coreSettings.max_ul_rate = limits.up == kNoLimit ? 0 : limits.up;
        if (limits.down != 0) g_coreSettings.max_dl_rate = limits.down == kNoLimit ? 0 : limits.down;
    }
    // Runs after the settings lock is released. Zeros are passed on here, so this is where a stop
    // takes effect; the upload limit goes first.
    suspend_.ApplySchedulerLimits(limits.up, limits.down);
}

void BandwidthScheduler::SetGlobalDownloadLimit(int32_t limit, RuleSet set) {
    // Zero is ignored, so a global limit can't be turned into a stop through this setter or the
    // upload one.
    if (limit == 0) return;
    global_[set].down = limit;
    Apply();
}

void BandwidthScheduler::SetGlobalUploadLimit(int32_t limit, RuleSet set) {
    if (limit == 0) return;
    global_[set].up = limit;
    Apply();
}

CoTask::LazyTask BandwidthScheduler::ApplyRateLimitsTask(CoUtil::Scheduler& scheduler) {
    co_await TorrentSession::ApplyRateLimitsAndWait(scheduler);
}

void BandwidthScheduler::GetRules(BencodedList& list, RuleSet set) const {
    for (int day = 0; day < kDays; ++day) {
        const auto& hours = rules_[set][day];
        // Joins neighbouring hours with equal pairs: the same pair in hours 9 to 16 becomes one
        // rule with start 9 and end 17. Runs end with the day, and hours with the default pair are
        // left out.
        for (int start = 0; start < kHours;) {
            int end = start + 1;
            while (end < kHours && hours[end] == hours[start]) ++end;
            if (hours[start] != Limits{}) {
                BencodedDict& rule = list.AppendDict();
                rule.InsertInt("day", day);
                rule.InsertInt("start", start);
                rule.InsertInt("end", end);
                rule.InsertInt("down_limit", hours[start].down);
                rule.InsertInt("up_limit", hours[start].up);
            }
            start = end;
        }
    }
}

void BandwidthScheduler::LoadSet(RuleSet set, const BencodedDict& stored) {
    global_[set].up = stored.GetInt("global_up", kNoLimit);
    global_[set].down = stored.GetInt("global_down", kNoLimit);
    const BencEntity* rules = stored.Get("rules");
    if (rules != nullptr && rules->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*rules);
        bool changed = false;
        if (list.GetCount() > 0) SetRules(set, list, &changed);
    }
    // Read after the rules, because SetRules switches the set on; a stored 0 or a missing value
    // must switch it off again.
    const BencEntity* enabled = stored.Get("enabled");
    enabled_[set] = IsIntegerKind(enabled) && enabled->GetInt64(0) != 0;
}

void BandwidthScheduler::TakeRatePreferences() {
    SettingsLockGuard lock(GetSettingsLock());
    // The reverse of the translation in Apply: the settings' 0 becomes kNoLimit.
    global_[kUser].down = g_coreSettings.max_dl_rate == 0 ? kNoLimit : g_coreSettings.max_dl_rate;
    global_[kUser].up = g_coreSettings.max_ul_rate == 0 ? kNoLimit : g_coreSettings.max_ul_rate;
}

BandwidthScheduler::Limits BandwidthScheduler::ConfiguredLimits() {
    const SyncManager* core = SyncManager::syncManager;
    const SyncConfig* config = core != nullptr ? core->GetConfig().get() : nullptr;
    if (config == nullptr) return Limits{};
    return Limits{config->download_limit > 0 ? config->download_limit : kNoLimit,
                  config->upload_limit > 0 ? config->upload_limit : kNoLimit};
}

void BandwidthScheduler::TakeConfiguredLimits() {
    const SyncManager* core = SyncManager::syncManager;
    const SyncConfig* config = core != nullptr ? core->GetConfig().get() : nullptr;
    if (config == nullptr) return;
    // -1 is a limit the configuration does not give.
    const Limits configured = ConfiguredLimits();
    // A configured 0 therefore lifts the stored limit, while -1 keeps it.
    if (config->download_limit != -1) global_[kUser].down = configured.down;
    if (config->upload_limit != -1) global_[kUser].up = configured.up;
}

// Accepts three forms: no dictionary, one with a "user" entry, and one that is itself the
// console's set. Nothing is applied here; the loaded limits wait for the next Apply.
void BandwidthScheduler::Load(const BencEntity* value) {
    const BencodedDict* stored = ScheduleDict(value);
    if (stored == nullptr) {
        TakeRatePreferences();
        return;
    }
    if (const BencEntity* user = stored->Get("user")) {
        // A user entry of another kind reads as an empty one.
        const BencodedDict empty;
        const BencodedDict* userDict = ScheduleDict(user);
        LoadSet(kUser, userDict != nullptr ? *userDict : empty);
        // Follows LoadSet so that configured limits override the stored global ones.
        TakeConfiguredLimits();
        if (const BencodedDict* console = ScheduleDict(stored->Get("mc"))) LoadSet(kConsole, *console);
        return;
    }
    // Files of the console-only form kept the user's limits in the rate
    // preferences.
    TakeRatePreferences();
    LoadSet(kConsole, *stored);
}

void BandwidthScheduler::SaveSet(BencodeWriter& out, RuleSet set) const {
    out.WriteRaw("d");
    WriteScheduleKeyInt(out, "enabled", enabled_[set] ? 1 : 0);
    WriteScheduleKeyInt(out, "global_up", global_[set].up);
    WriteScheduleKeyInt(out, "global_down", global_[set].down);
    out.WriteCString("rules");
    out.WriteRaw("l");
    for (int day = 0; day < kDays; ++day) {
        // Writes one rule per hour, unlike GetRules, which joins them; SetRules reads both forms
        // to the same week. The rules are written even when the set is off, so they survive a
        // restart.
        for (int hour = 0; hour < kHours; ++hour) {
            const Limits& pair = rules_[set][day][hour];
            if (pair == Limits{}) continue;
            out.WriteRaw("d");
            WriteScheduleKeyInt(out, "day", day);
            WriteScheduleKeyInt(out, "start", hour);
            WriteScheduleKeyInt(out, "end", hour + 1);
            WriteScheduleKeyInt(out, "down_limit", pair.down);
            WriteScheduleKeyInt(out, "up_limit", pair.up);
            out.WriteRaw("e");
        }
    }
    // Closes the list, then the dictionary; each raw opening letter needs its own end mark.
    out.WriteRaw("e");
    out.WriteRaw("e");
}

void BandwidthScheduler::Save(BencodeWriter& out) const {
    out.WriteRaw("d");
    out.WriteCString("user");
    SaveSet(out, kUser);
    out.WriteCString("mc");
    SaveSet(out, kConsole);
    out.WriteRaw("e");
}

bool BandwidthScheduler::Write(BencodeWriter& out, const char* key) {
    out.WriteCString(key);
    Save(out);
    return true;
}

namespace BandwidthScheduling {

// Registers a maker that builds a scheduler with the default clock.
void Install() {
    SetBandwidthScheduleMaker(
        [](SuspendControl& suspend) -> std::unique_ptr<BandwidthSchedule> {
            return std::make_unique<BandwidthScheduler>(suspend);
        });
}

void Uninstall() { SetBandwidthScheduleMaker({}); }

}  // namespace BandwidthScheduling
