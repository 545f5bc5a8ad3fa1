#include "torrent/RequestIssuer.h"

#include <algorithm>
#include <functional>

#include "torrent/TorrentHost.h"
#include "torrent/TorrentPeer.h"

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

uint64_t RequestIssuer::ProcessSentBytes() {
    const uint64_t taken = sent_.exchange(0, std::memory_order_acq_rel);
    // Sent reports never exceed what was queued; the clamp keeps a stray one
    // from wrapping the count.
    queued_ -= std::min(queued_, taken);
    if (queued_ <= kDrainedQueue && windowFull_) {
        if (window_ < maxWindow_) {
            window_ += kWindowStep;
        } else if (!limitWarned_) {
            limitWarned_ = true;
            if (owner_ != nullptr) owner_->OnRequestLimitReached();
        }
    }
    return Issue();
}
