// The change list of SyncFileEntryTree (declared in SyncFileEntryTree.h).
#include <algorithm>
#include <map>
#include <vector>

#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace {

// Keeps the tree's entries on a circular list threaded through their own links, with the root as
// its fixed head, so that each owner's changes follow one another in growing owner time. A changed
// entry moves to the tail, but one of owner 0 that is newer than some registered reader's position
// is parked off the list instead. When a reader leaves, the parked entries that no remaining
// reader holds back are appended. Activation must come before a rebuild, which relinks the whole
// tree from scratch.
constexpr const char* kChangeListSource = QS_ASSERT_SOURCE("fs/tree/SyncFileEntryTree");
constexpr int kLineActivateTwice = 631;
constexpr int kLineRebuildInactive = 753;
constexpr int kLineRebuildCount = 817;

// A dead entry (a stub) carries this owner id; it owns nothing.
constexpr uint32_t kDeadOwnerId = 0xFFFFFFFF;

// The root has depth 0 and its direct children 1; the cost is one step per ancestor.
uint32_t EntryDepth(const SyncFileEntry* entry) {
    uint32_t depth = 0;
    for (const SyncFileEntry* e = entry->GetParent(); e != nullptr; e = e->GetParent()) ++depth;
    return depth;
}

}  // namespace

void SyncFileEntryTree::ActivateChangeList() {
    if (root_.next_ != nullptr || root_.prev_ != nullptr) AssertFailed(kChangeListSource, kLineActivateTwice, kAssertCode);
    root_.next_ = root_.prev_ = &root_;
}

// Leaves the entry's own links pointing at its old neighbours, so the caller must overwrite or
// null them.
void SyncFileEntryTree::Unlink(SyncFileEntry* entry) {
    entry->prev_->next_ = entry->next_;
    entry->next_->prev_ = entry->prev_;
}

void SyncFileEntryTree::AppendToChangeList(SyncFileEntry* entry) {
    SyncFileEntry* tail = root_.prev_;
    tail->next_ = entry;
    entry->prev_ = tail;
    entry->next_ = &root_;
    root_.prev_ = entry;
}

void SyncFileEntryTree::DetachFromChangeList(SyncFileEntry* entry) {
    // The flag says the entry is going away: a suspended hash calculation is abandoned and only
    // the folders above the entry on its chain are marked stale.
    AbandonHashCalcFor(entry, true);
    if (entry->next_ != nullptr && entry->prev_ != nullptr) Unlink(entry);
    entry->next_ = entry->prev_ = nullptr;
    // A parked entry may be parked more than once.
    std::erase(parked_, entry);
}

// The caller holds readerMutex_. A reader at exactly this time does not count: position 5 holds
// back time 6 but not 5.
bool SyncFileEntryTree::AnyReaderBelowLocked(uint64_t otime) const {
    return std::any_of(readerPositions_.begin(), readerPositions_.end(),
                       [otime](uint64_t position) { return position < otime; });
}

void SyncFileEntryTree::UpdateLatestTime(const SyncFileEntry* entry) {
    latestTime_ = std::max(latestTime_, entry->GetTime());
}

void SyncFileEntryTree::MoveToChangeListTail(SyncFileEntry* entry) {
    if (!IsChangeListActive()) return;
    UpdateLatestTime(entry);
    const uint32_t owner = entry->GetOwnerID();
    // A dead entry has no owner whose changes it could publish.
    if (owner == kDeadOwnerId) return;
    if (latestOwnerTimes_.size() <= owner) latestOwnerTimes_.resize(size_t{owner} + 1, 0);
    const uint64_t otime = entry->GetOwnerTime();
    // With 10 recorded for the owner, time 10 leaves the entry where it is and 11 goes on. Unseen
    // owners start at 0, so time 0 is never appended here.
    if (latestOwnerTimes_[owner] >= otime) return;
    if (entry->next_ != nullptr && entry->prev_ != nullptr) Unlink(entry);
    if (owner == 0) {
        std::lock_guard<std::mutex> lock(readerMutex_);
        if (AnyReaderBelowLocked(otime)) {
            // The owner's latest time is not raised for a parked entry; otherwise the later retry
            // would be turned away by the check above.
            entry->next_ = entry->prev_ = nullptr;
            parked_.push_back(entry);
            return;
        }
    }
    latestOwnerTimes_[owner] = otime;
    AppendToChangeList(entry);
}

void SyncFileEntryTree::RegisterChangeReader(SyncFileEntry* entry) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    entry->TouchOTime();
    readerPositions_.insert(entry->GetOwnerTime());
}

void SyncFileEntryTree::UnregisterChangeReader(uint64_t position) {
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        const auto it = readerPositions_.find(position);
        if (it != readerPositions_.end()) readerPositions_.erase(it);
    }
    // Newest first, so the back holds the oldest. Appending a newer entry first would raise the
    // owner's latest time and shut out the older ones.
    std::sort(parked_.begin(), parked_.end(), [](const SyncFileEntry* a, const SyncFileEntry* b) {
        return a->GetOwnerTime() > b->GetOwnerTime();
    });
    while (!parked_.empty()) {
        SyncFileEntry* entry = parked_.back();
        {
            // The lock ends before the move below, which takes the same non-recursive mutex for
            // owner 0. Stopping at the first blocked entry is enough: with times 9, 7, 5 and a
            // reader at 6, 5 is released, and 7 blocks, so 9 does too.
            std::lock_guard<std::mutex> lock(readerMutex_);
            if (AnyReaderBelowLocked(entry->GetOwnerTime())) return;
        }
        parked_.pop_back();
        MoveToChangeListTail(entry);
    }
}

bool SyncFileEntryTree::IsPassedByAllReaders(const SyncFileEntry* entry) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    return !AnyReaderBelowLocked(entry->GetOwnerTime());
}

void SyncFileEntryTree::RebuildChangeList() {
    if (!IsChangeListActive()) AssertFailed(kChangeListSource, kLineRebuildInactive, kAssertCode);
    latestOwnerTimes_.clear();

    // Buckets by owner id in id order; dead entries come last.
    std::map<uint32_t, std::vector<SyncFileEntry*>> buckets;
    size_t walked = 1;
    buckets[root_.GetOwnerID()].push_back(&root_);
    for (SyncFileEntry::d_iterator it(&root_); it != SyncFileEntry::d_end(); ++it) {
        ++walked;
        buckets[it->GetOwnerID()].push_back(*it);
    }
    // std::stable_sort takes a buffer when it can have one and merges in
    // place when not.
    for (auto& [owner, bucket] : buckets)
        std::stable_sort(bucket.begin(), bucket.end(), [](const SyncFileEntry* a, const SyncFileEntry* b) {
            return a->GetOwnerTime() < b->GetOwnerTime();
        });

    root_.next_ = root_.prev_ = &root_;
    struct Cursor {
        std::vector<SyncFileEntry*>* bucket;
        size_t at;
    };
    std::vector<Cursor> cursors;
    for (auto& [owner, bucket] : buckets) cursors.push_back({&bucket, 0});
    size_t linked = 1;
    size_t open = cursors.size();
    // A round admits entries up to its depth, and a deeper entry holds back those behind it in its
    // bucket, which preserves time order. Depths 1, 3, 1 for one owner and 2 for the next link as
    // the first entry, then the other owner's, then the remaining two in round 3.
    for (uint32_t round = 1; open != 0; ++round) {
        for (Cursor& c : cursors) {
            std::vector<SyncFileEntry*>& bucket = *c.bucket;
            // Skipping finished buckets keeps open from being decremented twice for one.
            if (c.at == bucket.size()) continue;
            while (c.at < bucket.size() && EntryDepth(bucket[c.at]) <= round) {
                SyncFileEntry* entry = bucket[c.at++];
                if (entry == &root_) continue;
                AppendToChangeList(entry);
                ++linked;
            }
            if (c.at == bucket.size()) --open;
        }
    }
    // Both counts start at 1 for the root, which heads the list and is not appended.
    if (linked != walked) AssertFailed(kChangeListSource, kLineRebuildCount, kAssertCode);

    for (auto& [owner, bucket] : buckets) {
        if (owner == kDeadOwnerId || bucket.empty()) continue;
        if (latestOwnerTimes_.size() <= owner) latestOwnerTimes_.resize(size_t{owner} + 1, 0);
        // The bucket is sorted, so its last entry has the owner's highest time.
        latestOwnerTimes_[owner] = bucket.back()->GetOwnerTime();
    }
}

void ChangeListReader::Register(SyncFileEntry* entry) {
    if (tree_ == nullptr) return;
    // Must precede the lock, since unregistering takes the same mutex. Position 0 means not
    // registered.
    if (position_ != 0) tree_->UnregisterChangeReader(position_);
    std::lock_guard<std::mutex> lock(tree_->readerMutex_);
    entry->TouchOTime();
    position_ = entry->GetOwnerTime();
    tree_->readerPositions_.insert(position_);
}

void ChangeListReader::Reset() {
    if (tree_ != nullptr && position_ != 0) tree_->UnregisterChangeReader(position_);
    position_ = 0;
    tree_ = nullptr;
}
