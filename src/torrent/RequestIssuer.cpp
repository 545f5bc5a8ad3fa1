#include "torrent/RequestIssuer.h"

#include <algorithm>
#include <functional>

#include "torrent/TorrentHost.h"
#include "torrent/TorrentPeer.h"
#include "util/time/MonotonicClock.h"

RequestIssuer::RequestIssuer(TorrentPeer* owner) : owner_(owner) { records_.max_load_factor(1.0f); }

void RequestIssuer::Unready(Record* record) {
    record->idle = true;
    for (size_t i = 0; i < ready_.size(); ++i) {
        if (ready_[i] != record) continue;
        ready_[i] = ready_.back();
        ready_.pop_back();
        return;
    }
}

void RequestIssuer::AddSource(RequestSource* source) {
    Record& record = records_[source];
    record.source = source;
    if (!record.idle) return;
    record.idle = false;
    ready_.push_back(&record);
    Issue();
}

void RequestIssuer::RemoveSource(RequestSource* source) {
    const auto it = records_.find(source);
    if (it == records_.end()) return;
    if (!it->second.idle) Unready(&it->second);
    outstanding_ -= it->second.outstanding;
    if (current_ == &it->second) current_ = nullptr;
    records_.erase(it);
    Issue();
}

void RequestIssuer::OnRequestDone(RequestSource* source, uint64_t bytes) {
    const auto it = records_.find(source);
    if (it == records_.end()) return;
    it->second.outstanding = uint32_t(it->second.outstanding - bytes);
    outstanding_ -= bytes;
    Issue();
}

void RequestIssuer::OnRequestServed(RequestSource* source, uint64_t finished, uint64_t sent) {
    queued_ += sent;
    const auto it = records_.find(source);
    if (it == records_.end()) return;
    it->second.outstanding = uint32_t(it->second.outstanding - finished);
    outstanding_ -= finished;
    Issue();
}

uint64_t RequestIssuer::Issue() {
    // A unit may end inside its own IssueNext (a read refused at once); its
    // report lands here before the loop below adds the unit. The counts are
    // modular, so the pair nets out, and the loop is not entered twice.
    if (issuing_) return outstanding_ + queued_;
    issuing_ = true;
    while (outstanding_ + queued_ < window_ && !ready_.empty()) {
        current_ = ready_[counter_ % ready_.size()];
        ++counter_;
        while (outstanding_ + queued_ < window_) {
            const RequestSource::Issued issued = current_->source->IssueNext();
            if ((issued.flags & RequestSource::kQueued) != 0) {
                queued_ += issued.bytes;
            } else if (current_ != nullptr) {
                outstanding_ += issued.bytes;
                current_->outstanding = uint32_t(current_->outstanding + issued.bytes);
            }
            // Removed during its turn: nothing of it is counted any more.
            if (current_ == nullptr) break;
            if ((issued.flags & RequestSource::kIdle) != 0) {
                Unready(current_);
                break;
            }
        }
    }
    current_ = nullptr;
    issuing_ = false;
    windowFull_ = outstanding_ + queued_ >= window_;
    return outstanding_ + queued_;
}

void RequestIssuer::OnPacketSentNT(uint64_t bytes) {
    if (sent_.fetch_add(bytes, std::memory_order_acq_rel) != 0) return;
    std::shared_ptr<RequestIssuer> self = weak_from_this().lock();
    if (self == nullptr) return;
    Torrents::PostToCoreThread([self = std::move(self)] { self->ProcessSentBytes(); });
}

uint64_t RequestIssuer::ProcessSentBytes() { return ProcessSentBytes(GetMonotonicMicros()); }

void RequestIssuer::MeasureDrain(uint64_t taken, uint64_t nowMicros) {
    // A window that was not full let the sources, not the road, set the pace.
    if (!windowFull_) {
        periodOpen_ = false;
        return;
    }
    if (!periodOpen_) {
        periodOpen_ = true;
        periodStart_ = nowMicros;
        periodSent_ = 0;
        return;
    }
    periodSent_ += taken;
    const uint64_t elapsed = nowMicros - periodStart_;
    if (elapsed < kRatePeriodMicros) return;
    drainRate_ = periodSent_ * 1000000 / elapsed;
    periodStart_ = nowMicros;
    periodSent_ = 0;
}

uint64_t RequestIssuer::ProcessSentBytes(uint64_t nowMicros) {
    const uint64_t taken = sent_.exchange(0, std::memory_order_acq_rel);
    // Sent reports never exceed what was queued; the clamp keeps a stray one
    // from wrapping the count.
    queued_ -= std::min(queued_, taken);
    MeasureDrain(taken, nowMicros);
    const bool measured = drainRate_ != 0;
    const uint64_t drainable = std::max(kMinDrainWindow, drainRate_ * kDrainSeconds);
    if (measured && window_ > drainable) {
        window_ = drainable;
    } else if (queued_ <= kDrainedQueue && windowFull_) {
        if (window_ < maxWindow_) {
            // Until a rate is known, only a queue that emptied shows a road
            // faster than the window: one that only fell may have gone into
            // the kernel's buffer, which takes the first bytes of even the
            // slowest road at once.
            const bool drained = measured ? window_ + kWindowStep <= drainable : queued_ == 0;
            if (drained) window_ += kWindowStep;
        } else if (!limitWarned_) {
            limitWarned_ = true;
            if (owner_ != nullptr) owner_->OnRequestLimitReached();
        }
    }
    return Issue();
}
