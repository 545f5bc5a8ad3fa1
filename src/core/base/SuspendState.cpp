/*
 * Tracks who is holding the core and turns changes in those sets into calls on the transfers and
 * the host. SuspendState is bookkeeping with a countdown; SuspendControl adds an entry and acts on
 * the transfers, and undoes the effect once the set is empty again. Tick closes the loop by
 * calling the callback that Pause or Stop stored, which goes through Resume or Start like a manual
 * release.
 */
#include "core/base/SuspendState.h"

#include <utility>

#include "core/base/CoreLock.h"
#include "logging/Log.h"

// ---- SuspendState ----

void SuspendState::Add(Source source, int32_t seconds, OnExpire onExpire) {
    // The earlier hold wins: with 10 seconds left, adding the same source with 60 still leaves 10.
    // Remove the entry first to give it a new time.
    entries_.try_emplace(source, Entry{seconds, std::move(onExpire)});
}

bool SuspendState::Has(Source source) const {
    if (source == kAnySource) return !entries_.empty();
    return entries_.find(source) != entries_.end();
}

int32_t SuspendState::GetValue(Source source) const {
    const auto it = entries_.find(source);
    // An untimed hold added with -1 reads the same as no hold; Has tells them apart.
    return it == entries_.end() ? -1 : it->second.seconds;
}

std::vector<SuspendState::Source> SuspendState::Sources() const {
    std::vector<Source> sources;
    sources.reserve(entries_.size());
    for (const auto& [source, entry] : entries_) sources.push_back(source);
    return sources;
}

void SuspendState::Remove(Source source) { entries_.erase(source); }

void SuspendState::Tick() {
    // The callbacks are copied out: they remove their own entry (and may touch
    // others), which must not destroy a callable that is running.
    std::vector<std::pair<Source, OnExpire>> expired;
    for (auto& [source, entry] : entries_) {
        if (entry.seconds <= 0) continue;
        // An entry added with 3 expires on the third tick. One without a callback stays in the map
        // at 0 and from then on counts as untimed.
        if (--entry.seconds == 0 && entry.onExpire) expired.emplace_back(source, entry.onExpire);
    }
    for (auto& [source, onExpire] : expired) onExpire(source);
}

// ---- SuspendControl ----

SuspendControl::SuspendControl(SuspendState& pauseState, SuspendState& stopState, SuspendHost& host)
    : pauseState_(pauseState), stopState_(stopState), host_(host) {}

void SuspendControl::Pause(SuspendState::Source source, int seconds) {
    CoreLockGuard lock;
    LogPrint(LOG_GENERAL, "paused: %d", source);
    // Has to be read before Add, which leaves the set non-empty.
    const bool wasEmpty = pauseState_.Empty();
    pauseState_.Add(source, seconds, [this](SuspendState::Source expired) { Resume(expired); });
    // Listeners and transfers were told at the first hold.
    if (!wasEmpty) return;
    host_.NotifySyncPaused();
    host_.ForEachTransfer([](SuspendTransfer& transfer) {
        if (!transfer.IsHidden()) transfer.Pause(kCoreReason);
    });
}

void SuspendControl::Resume(SuspendState::Source source) {
    CoreLockGuard lock;
    LogPrint(LOG_GENERAL, "resumed: %d", source);
    pauseState_.Remove(source);
    // Releasing the user's pause while the scheduler's still stands erases one entry and changes
    // nothing else.
    if (!pauseState_.Empty()) return;
    // Hidden transfers too: one may have become hidden while paused.
    host_.ForEachTransfer([](SuspendTransfer& transfer) { transfer.Unpause(kCoreReason); });
    host_.ResetIdle();
    host_.NotifySyncResumed();
}

void SuspendControl::Stop(SuspendState::Source source, int seconds) {
    CoreLockGuard lock;
    LogPrint(LOG_GENERAL, "stop transfers %d", source);
    stopState_.Add(source, seconds, [this](SuspendState::Source expired) { Start(expired); });
    host_.UnloadAllTorrents();
    host_.ForEachTransfer([](SuspendTransfer& transfer) { transfer.Stop(kCoreReason); });
    host_.StopClusterCommunication();
    host_.ResetIdle();
}

void SuspendControl::Start(SuspendState::Source source) {
    CoreLockGuard lock;
    LogPrint(LOG_GENERAL, "start transfers %d", source);
    stopState_.Remove(source);
    if (!stopState_.Empty()) return;
    host_.StartClusterCommunication();
    // Read once before the walk, so that every transfer is judged against the same network.
    const int type = host_.GetConnectionType();
    const std::string network = host_.GetNetworkName();
    host_.ForEachTransfer([type, &network](SuspendTransfer& transfer) {
        if (transfer.IsNetworkAllowed(type, network)) {
            transfer.Start(kCoreReason);
        } else {
            LogPrint(LOG_GENERAL, "Start transfers: transfer %Lu is not allowed in current network (type:%d ssid:%s)",
                     transfer.GetId(), type, network.c_str());
        }
    });
    host_.ResetIdle();
}

void SuspendControl::SetUploadsOff(bool off) {
    CoreLockGuard lock;
    uploadsOff_ = off;
    host_.ForEachTransfer([off](SuspendTransfer& transfer) {
        if (!transfer.IsHidden()) transfer.SetUploadBlocked(off);
    });
}

void SuspendControl::SetDownloadsOff(bool off) {
    CoreLockGuard lock;
    downloadsOff_ = off;
    host_.ForEachTransfer([off](SuspendTransfer& transfer) {
        if (!transfer.IsHidden()) transfer.SetDownloadBlocked(off);
    });
}

void SuspendControl::ApplySchedulerLimits(int32_t uploadLimit, int32_t downloadLimit) {
    // Stays held across the nested calls, which take it again, so this relies on the core lock
    // being re-entrant.
    CoreLockGuard lock;
    const bool uploadsOff = uploadLimit == 0;
    const bool downloadsOff = downloadLimit == 0;
    if (uploadsOff != uploadsOff_) SetUploadsOff(uploadsOff);
    if (downloadsOff != downloadsOff_) SetDownloadsOff(downloadsOff);
    // Limits of 0 and 0 set both switches and pause; a following 0 and 50 clears the download
    // switch and releases the pause, with uploads still off.
    const bool held = pauseState_.Has(SuspendState::kBandwidthScheduler);
    if (uploadsOff && downloadsOff) {
        if (!held) Pause(SuspendState::kBandwidthScheduler, 0);
    } else if (held) {
        // Resume acts even for a source that holds nothing: without the check on held, a call with
        // no pause in force would still unpause transfers, reset the idle time and notify
        // listeners.
        Resume(SuspendState::kBandwidthScheduler);
    }
}

int32_t SuspendControl::EffectiveLimit(bool off, int32_t limit) const {
    if (off || !pauseState_.Empty()) return 0;
    // Zero changes meaning here: the host's 0 is unlimited, but a returned 0 means no traffic, so
    // unlimited becomes -1. A limit of 500 is returned as it is, or as 0 while paused.
    return limit == 0 ? -1 : limit;
}

int32_t SuspendControl::GetUploadLimit() const { return EffectiveLimit(uploadsOff_, host_.GetCurrentUploadLimit()); }

int32_t SuspendControl::GetDownloadLimit() const {
    return EffectiveLimit(downloadsOff_, host_.GetCurrentDownloadLimit());
}
