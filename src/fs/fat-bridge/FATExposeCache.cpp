/*
 * Keeps one entry per named path with the last reported time and size and the moments of the last
 * exposure and the last passed event. Expose refreshes an entry once its exposure is an interval
 * old, and OnFsEvent uses the same entry to decide whether a notification goes through. Get builds
 * the single cache from what SetSource stored, so the source must be set before the first Get. Old
 * entries are swept out during lookups, not by a timer.
 */
#include "fs/fat-bridge/FATExposeCache.h"

#include <utility>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kFATLogMask = 2;
// With the default interval of 300 seconds, sweeps are at least 1500 seconds apart and remove
// entries idle for more than 600.
constexpr int64_t kCleanupIntervals = 5;
constexpr int64_t kIdleIntervals = 2;

struct FATExposeSource {
    std::mutex lock;
    // Not kept alive here: the layer belongs to the core.
    std::weak_ptr<const TransferSettings> settings;
    FATPathMatcherMaker maker;
};

FATExposeSource& ExposeSource() {
    static FATExposeSource* source = new FATExposeSource;  // outlives every user
    return *source;
}

}  // namespace

FATPathMatcher::~FATPathMatcher() = default;

FATExposeCache::FATExposeCache(std::unique_ptr<FATPathMatcher> matcher, uint64_t interval)
    : matcher_(std::move(matcher)), interval_(interval) {
    LogPrintMasked(kFATLogMask, "FAT: init: expose interval = %t", interval_);
    LogPrintMasked(kFATLogMask, "FAT: ++++++++++++++++++++++++++++");
    if (matcher_) {
        for (const std::string& text : matcher_->GetPatternTexts()) LogPrintMasked(kFATLogMask, "FAT: %s", text.c_str());
    }
    LogPrintMasked(kFATLogMask, "FAT: ++++++++++++++++++++++++++++");
}

void FATExposeCache::SetSource(std::shared_ptr<const TransferSettings> agentSettings, FATPathMatcherMaker maker) {
    FATExposeSource& source = ExposeSource();
    std::lock_guard<std::mutex> hold(source.lock);
    source.settings = std::move(agentSettings);
    source.maker = std::move(maker);
}

FATExposeCache& FATExposeCache::Get() {
    // Initialization of a local static runs once even when several threads arrive together; the
    // others wait for the finished cache.
    static FATExposeCache* const cache = [] {
        FATExposeSource& source = ExposeSource();
        std::lock_guard<std::mutex> hold(source.lock);
        uint64_t interval = kDefaultInterval;
        std::unique_ptr<FATPathMatcher> matcher;
        // If the settings are already gone, the default interval stays and no matcher is made, so
        // no path is named.
        if (const std::shared_ptr<const TransferSettings> settings = source.settings.lock()) {
            const int configured = settings->Get<int>(tsid::fs_fat_expose_real_stats_interval);
            // Zero or a negative setting gives an interval of 0: every lookup then takes the real
            // values and no event is held back.
            interval = configured > 0 ? static_cast<uint64_t>(configured) : 0;
            // Text settings are read through their ThreadSafeString.
            const std::string lines = settings->Get<std::string>(tsid::fs_fat_patterns);
            if (source.maker) matcher = source.maker(lines);
        }
        return new FATExposeCache(std::move(matcher), interval);
    }();
    return *cache;
}

std::optional<FATExposeCache::Stats> FATExposeCache::Expose(const std::string& path, uint64_t mtime, uint64_t size) {
    if (!IsMatched(path)) return std::nullopt;
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lock_);
    Entry& entry = entries_[path];
    // Exposed at 1000 with an interval of 300, a lookup at 1299 still gets the stored values and
    // one at 1300 takes the new ones.
    if (entry.lastExposure == 0 || now - entry.lastExposure >= static_cast<int64_t>(interval_)) {
        entry.mtime = mtime;
        entry.size = size;
        entry.lastExposure = now;
        // Forgetting the last event lets the next change through at once, since the values just
        // reported may soon be outdated.
        entry.lastEvent = 0;
        LogPrintMasked(kFATLogMask, "FAT: expose \"%s\": [%t/%Lu]", path.c_str(), mtime, size);
    }
    const Stats answer{entry.mtime, entry.size};
    CleanUp(now);
    return answer;
}

bool FATExposeCache::OnFsEvent(const std::string& path) {
    if (!IsMatched(path)) return false;
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lock_);
    Entry& entry = entries_[path];
    // A dropped event does not move lastEvent, so a steady stream still gets one through per
    // interval: after one at 1000, those up to 1299 are dropped and 1300 passes.
    if (entry.lastEvent != 0 && now - entry.lastEvent < static_cast<int64_t>(interval_)) return true;
    LogPrintMasked(kFATLogMask, "FAT: expose \"%s\": fs event", path.c_str());
    entry.lastEvent = now;
    return false;
}

void FATExposeCache::CleanUp(int64_t now) {
    const int64_t interval = static_cast<int64_t>(interval_);
    if (now < lastCleanup_ + kCleanupIntervals * interval) return;
    const int64_t idleBefore = now - kIdleIntervals * interval;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Both times must be old. Such an entry would be refreshed by the next lookup and would
        // hold back no event, so removing it changes no answer.
        if (it->second.lastExposure < idleBefore && it->second.lastEvent < idleBefore) {
            LogPrintMasked(kFATLogMask, "FAT: remove from cache \"%s\"", it->first.c_str());
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    lastCleanup_ = now;
}
