/*
 * Tracks which files count as available in the cluster, using two time-stamped maps: local entries
 * by pointer, and announced entries by path. When a matching local entry is added, its
 * announcement is turned into an availability mark. A self-rescheduling task drops records from
 * both maps once they reach the time to live.
 */
#include "core/GatewayCache.h"

#include <utility>

#include "core/SyncFilesController.h"
#include "core/SyncMessageThread.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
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
    // The interval callback holds its own reference to the settings instead of going through this
    // object; the cleanup callback does use this.
    std::shared_ptr<TransferSettings> intervalSettings = settings_;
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

// The zero byte keeps component boundaries distinct: "a", "bc" and "ab", "c" give different keys,
// where plain joining would give "abc" for both.
std::string GatewayCache::PathKey(const PathVectorT<std::string_view>& path) {
    std::string key;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i != 0) key.push_back('\0');
        key.append(path[i]);
    }
    return key;
}

void GatewayCache::MarkAvailable(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    available_[entry] = ::CoreNow.load(std::memory_order_relaxed);
}

void GatewayCache::AddAnnounced(std::shared_ptr<SyncFileEntry> entry) {
    if (!entry) return;
    const PathVectorT<std::string_view> view = entry->GetPathView();
    Announced& record = announced_[PathKey(view)];
    // The path is stored on the first announcement only; later ones under the same key replace the
    // entry and keep it.
    if (record.path.size() == 0) record.path = entry->GetPathVector();
    // Stamping the entry restarts its time to live, so repeated announcements keep it cached. This
    // must precede the move below, which empties the pointer.
    entry->SetLastSeen(::CoreNow.load(std::memory_order_relaxed));
    record.entry = std::move(entry);
}

// The version comparison is tried in both directions, so a match does not depend on which entry is
// passed first.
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
    return IsAvailable(local) || HasMatchingAnnounced(remote);
}

void GatewayCache::OnEntryAdded(SyncFileEntry* entry) {
    if (entry == nullptr || announced_.empty()) return;
    const auto it = announced_.find(PathKey(entry->GetPathView()));
    // An announcement that differs from the new entry stays, and the entry gets no mark.
    if (it == announced_.end() || !it->second.entry || !Matches(*it->second.entry, *entry)) return;
    announced_.erase(it);
    available_[entry] = ::CoreNow.load(std::memory_order_relaxed);
}

void GatewayCache::Cleanup() {
    const int64_t now = ::CoreNow.load(std::memory_order_relaxed);
    if (!available_.empty()) {
        const int64_t ttl = GetTtl();
        std::unordered_map<const SyncFileEntry*, int64_t> kept;
        kept.max_load_factor(1.0f);
        // The limit is exclusive: with a time to live of 3600, a mark made at 1000 survives at
        // 4599 and goes at 4600.
        for (const auto& [entry, marked] : available_)
            if (now - marked < ttl) kept.emplace(entry, marked);
        available_ = std::move(kept);
    }
    if (!announced_.empty()) {
        const int64_t ttl = GetTtl();
        std::unordered_map<std::string, Announced> kept;
        kept.max_load_factor(1.0f);
        for (auto& [key, record] : announced_) {
            const int64_t seen = record.entry ? record.entry->GetLastSeen(kNeverSeen) : kNeverSeen;
            // A record without an entry has seen = -1, so its age is now + 1 and it goes as soon
            // as that reaches the time to live. The key is const inside the map and is copied,
            // while the record is moved.
            if (now - seen < ttl) kept.emplace(key, std::move(record));
        }
        announced_ = std::move(kept);
    }
    // The task runs once per Schedule: the next run is due an interval on.
    ScheduleCleanup();
}
