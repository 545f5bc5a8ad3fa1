/*
 * Remembers, with time stamps, which files other cluster members hold, in two maps: marks keyed by
 * tree entry pointer and announcements keyed by path. When an entry enters the tree, a matching
 * announcement is turned into a mark on it. A third map counts the last names of announced paths
 * and has to change together with the announcements, as it lets most lookups for new entries end
 * early. A scheduled task drops what has outlived the ttl and then schedules itself again.
 */
#include "core/files/folder/GatewayCache.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "util/time/CoreClock.h"

namespace {

constexpr int kDefaultCleanupInterval = 300;
constexpr int64_t kDefaultEntryTtl = 3600;
// An announcement without a last-seen time counts as seen at this time.
constexpr int64_t kNeverSeen = -1;

}  // namespace

GatewayCache::GatewayCache(std::shared_ptr<TransferSettings> settings, const SyncFilesController& controller)
    : settings_(std::move(settings)), controller_(controller) {
    available_.max_load_factor(1.0f);
    announced_.max_load_factor(1.0f);
    std::shared_ptr<TransferSettings> intervalSettings = settings_;
    // The interval callback holds its own reference to the settings, while the clean-up callback
    // holds a bare pointer to this cache, which owns the task.
    cleanupTask_ = std::make_unique<ScheduledTask>(
        [intervalSettings] {
            return intervalSettings ? intervalSettings->Get<int>(tsid::gateway_cache_cleanup_interval)
                                    : kDefaultCleanupInterval;
        },
        new ScheduledTaskVoidCallback<GatewayCache, &GatewayCache::Cleanup>(this), "GatewayCacheCleanup");
    ScheduleCleanup();
}

GatewayCache::~GatewayCache() = default;

void GatewayCache::ScheduleCleanup() { cleanupTask_->Schedule("gateway cache"); }

int64_t GatewayCache::GetTtl() const {
    return settings_ ? settings_->Get<int>(tsid::gateway_cache_entry_ttl) : kDefaultEntryTtl;
}

std::string GatewayCache::PathKey(const PathVectorT<std::string_view>& path) {
    std::string key;
    for (size_t i = 0; i < path.size(); ++i) {
        // The separator keeps different splits apart: "a", "bc" and "ab", "c" would otherwise
        // share the key "abc".
        if (i != 0) key.push_back('\0');
        key.append(path[i]);
    }
    return key;
}

std::string_view GatewayCache::LastName(const PathVectorT<std::string>& path) {
    return path.size() == 0 ? std::string_view() : path[path.size() - 1];
}

void GatewayCache::ForgetName(std::string_view name) {
    const auto it = announcedNames_.find(name);
    // Two announced paths ending in the same name give it a count of 2; forgetting one leaves 1,
    // and the name goes only with the second.
    if (it != announcedNames_.end() && --it->second == 0) announcedNames_.erase(it);
}

void GatewayCache::MarkAvailable(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    available_[entry] = ::CoreNow.load(std::memory_order_relaxed);
}

void GatewayCache::AddAnnounced(std::shared_ptr<SyncFileEntry> entry) {
    if (!entry) return;
    const PathVectorT<std::string_view> view = entry->GetPathView();
    Announced& record = announced_[PathKey(view)];
    // A record without an entry was just created by the lookup above. Only then is its name
    // counted, so a repeated announcement for the path replaces the entry and renews its time
    // without counting the name twice.
    if (!record.entry) {
        record.path = entry->GetPathVector();
        ++announcedNames_[std::string(LastName(record.path))];
    }
    entry->SetLastSeen(::CoreNow.load(std::memory_order_relaxed));
    record.entry = std::move(entry);
}

bool GatewayCache::Matches(const SyncFileEntry& a, const SyncFileEntry& b) const {
    return a.EqualsMetadata(b) || controller_.IsSameVersion(&a, &b) || controller_.IsSameVersion(&b, &a);
}

bool GatewayCache::IsAvailable(const SyncFileEntry* entry) const {
    return entry != nullptr && available_.find(entry) != available_.end();
}

bool GatewayCache::HasMatchingAnnounced(const SyncFileEntry* entry) const {
    if (entry == nullptr || announced_.empty()) return false;
    const auto it = announced_.find(PathKey(entry->GetPathView()));
    return it != announced_.end() && it->second.entry && Matches(*it->second.entry, *entry);
}

bool GatewayCache::IsAvailableInCluster(const SyncFileEntry* local, const SyncFileEntry* remote) const {
    // The local entry is looked up by identity, the remote one by its path and then by metadata or
    // version.
    return IsAvailable(local) || HasMatchingAnnounced(remote);
}

void GatewayCache::OnEntryAdded(SyncFileEntry* entry) {
    if (entry == nullptr || announced_.empty()) return;
    if (entry->IsInTree() && announcedNames_.find(entry->GetName()) == announcedNames_.end()) return;
    const auto it = announced_.find(PathKey(entry->GetPathView()));
    if (it == announced_.end() || !it->second.entry || !Matches(*it->second.entry, *entry)) return;
    // Has to come before the erase: the name passed is a view into the record's own path.
    ForgetName(LastName(it->second.path));
    announced_.erase(it);
    available_[entry] = ::CoreNow.load(std::memory_order_relaxed);
}

void GatewayCache::Cleanup() {
    const int64_t now = ::CoreNow.load(std::memory_order_relaxed);
    // Erased in place in one pass: cheaper than rebuilding the maps (see
    // bench_gateway_cache).
    if (!available_.empty()) {
        const int64_t ttl = GetTtl();
        // With a ttl of 3600, a mark set at 1000 survives a run at 4599 and is dropped at 4600.
        std::erase_if(available_, [now, ttl](const auto& mark) { return now - mark.second >= ttl; });
    }
    if (!announced_.empty()) {
        const int64_t ttl = GetTtl();
        std::erase_if(announced_, [this, now, ttl](const auto& item) {
            const Announced& record = item.second;
            const int64_t seen = record.entry ? record.entry->GetLastSeen(kNeverSeen) : kNeverSeen;
            if (now - seen < ttl) return false;
            // Keeps the name counts in step with the announcements; the record is still alive
            // here, since it is erased only after true is returned.
            ForgetName(LastName(record.path));
            return true;
        });
    }
    // The task runs once per Schedule: the next run is due an interval on.
    ScheduleCleanup();
}
