// The folder's tree hash: each folder's children hash over its children in
// name order, recomputed only for stale folders by coroutines that yield to
// the core thread between children.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "crypto/BaseHash.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace tree_hash {

constexpr const char* kThTreeHashSource = QS_ASSERT_SOURCE("fs/tree/SyncFileEntryTree");
constexpr int kThLineCalcRunning = 96;
constexpr int kThLineSoleChildNotExcluded = 322;
constexpr size_t kThMaxHashLength = 64;

// Marks the folder stale again unless dismissed: the calculation was
// abandoned, or its coroutine destroyed while suspended.
struct AbandonGuard {
    SyncFileEntry* folder;
    bool armed = true;
    ~AbandonGuard() {
        if (!armed) return;
        folder->InvalidateTreeHash();
        folder->MarkChildrenHashStale();
    }
};

// One frame's folder on the tree's chain while the frame lives.
struct ChainGuard {
    std::vector<SyncFileEntry*>& chain;
    bool& abandoned;
    ChainGuard(std::vector<SyncFileEntry*>& c, bool& a, SyncFileEntry* folder) : chain(c), abandoned(a) {
        chain.push_back(folder);
    }
    ~ChainGuard() {
        chain.pop_back();
        if (chain.empty()) abandoned = false;
    }
};

struct RunningGuard {
    bool& running;
    ~RunningGuard() { running = false; }
};

bool HasChildren(const SyncFileEntry* entry) {
    const FileEntryArray* children = entry->GetChildrenArray();
    return children != nullptr && !children->IsEmpty();
}

}  // namespace tree_hash

using namespace tree_hash;

// Made once per digest size and never written again: the core thread, the
// disk workers and the status reports compare against it at once.
const ByteVector& SyncFileEntryTree::GetStaleMarker(uint64_t digestSize) {
    constexpr uint64_t kMadeSizes = 64;
    const auto make = [](uint64_t size) {
        ByteVector marker(size);
        if (marker.empty()) return marker;
        std::memset(marker.data(), 0, marker.size());
        marker[0] = 1;
        return marker;
    };
    static const std::array<ByteVector, kMadeSizes + 1> markers = [&] {
        std::array<ByteVector, kMadeSizes + 1> made;
        for (uint64_t size = 0; size <= kMadeSizes; ++size) made[size] = make(size);
        return made;
    }();
    if (digestSize <= kMadeSizes) return markers[digestSize];
    thread_local ByteVector larger;
    if (larger.size() != digestSize) larger = make(digestSize);
    return larger;
}

bool SyncFileEntryTree::IsStaleMarker(const ByteVector& bytes) const {
    return hashLength_ != 0 && bytes == GetStaleMarker(hashLength_);
}

CoTask::EagerTask SyncFileEntryTree::CalcUpdateOfTreeHashWithout(CoUtil::Scheduler& scheduler, SyncFileEntry* folder,
                                                                 SyncFileEntry* excluded, ByteVector& out) {
    out.clear();
    const bool rootMode = folder->GetParent() == nullptr && excluded != nullptr;
    if (folder->IsHashFresh() && !rootMode) co_return;
    ChainGuard chain{hashChain_, hashCalcAbandoned_, folder};
    co_await scheduler.Yield();
    // Abandoned: folder and its children may be gone; touch nothing.
    if (hashCalcAbandoned_) co_return;
    const ShareContext& ctx = *shareContext_;
    if (folder->GetParent() != nullptr) folder->UpdateEntryHash(ctx);
    if (!folder->IsChildrenHashStale() && !rootMode) co_return;
    if (!rootMode) folder->SetFlag(SyncFileEntry::needChildrenTreeHash, false);
    FileEntryArray* children = folder->GetChildrenArray();
    if (children == nullptr) co_return;
    children->Merge(*allocator_);
    AbandonGuard guard{folder};
    // The children's entry hashes and then this folder's children hash:
    // one hasher, reset after each digest, costs far less than one each.
    std::unique_ptr<BaseHash> hash = NewEntryHasher(ctx);
    if (!hash || hash->DigestSize() > kThMaxHashLength) {
        guard.armed = false;
        co_return;
    }

    // First pass: the children's own hashes and, for stale child folders,
    // their children hashes. A leaf is done here rather than in a
    // coroutine of its own: most children are leaves.
    for (FileEntryArray::Iterator it = children->begin(); !it.IsEnd(); ++it) {
        SyncFileEntry* child = *it;
        if (child->GetChildrenArray() != nullptr) {
            co_await CalcFolderHash(scheduler, child);
            if (hashCalcAbandoned_) {
                guard.armed = false;
                co_return;
            }
        } else if (!child->IsHashFresh()) {
            co_await scheduler.Yield();
            if (hashCalcAbandoned_) {
                guard.armed = false;
                co_return;
            }
            if (it.IsInvalidated()) co_return;
            child->UpdateEntryHash(ctx, *hash);
            child->SetFlag(SyncFileEntry::needChildrenTreeHash, false);
        }
        // The slots moved while suspended: the pass cannot go on.
        if (it.IsInvalidated()) co_return;
    }
    if (!rootMode && folder->IsChildrenHashStale()) co_return;

    const ByteVector& marker = GetStaleMarker(hashLength_);
    uint8_t part[kThMaxHashLength];
    for (FileEntryArray::Iterator it = children->begin(); !it.IsEnd(); ++it) {
        const SyncFileEntry* child = *it;
        if (child != excluded) hash->Update(part, child->WriteTreeHash(marker, ctx, part));
        co_await scheduler.Yield();
        if (hashCalcAbandoned_) {
            guard.armed = false;
            co_return;
        }
        if (it.IsInvalidated() || (!rootMode && folder->IsChildrenHashStale())) co_return;
    }
    out.resize(hash->DigestSize());
    hash->Final(out.data(), out.size());
    guard.armed = false;
}

CoTask::EagerTask SyncFileEntryTree::CalcFolderHash(CoUtil::Scheduler& scheduler, SyncFileEntry* folder) {
    ByteVector hash;
    co_await CalcUpdateOfTreeHashWithout(scheduler, folder, nullptr, hash);
    // Still set while a parent frame runs; folder may be gone. The root's
    // frame, the last, clears it, and the root is never freed.
    if (hashCalcAbandoned_) co_return;
    FileEntryArray* children = folder->GetChildrenArray();
    if (!hash.empty() && children != nullptr) children->SetHeader(hash.data(), hash.size());
}

CoTask::EagerTask SyncFileEntryTree::CalcTreeHash(CoUtil::Scheduler& scheduler) {
    if (hashCalcRunning_) AssertFailed(kThTreeHashSource, kThLineCalcRunning, kAssertCode);
    hashCalcRunning_ = true;
    RunningGuard running{hashCalcRunning_};
    if (!root_.IsChildrenHashStale()) co_return;
    co_await CalcFolderHash(scheduler, &root_);
    uint8_t hash[kThMaxHashLength];
    const ByteVector& marker = GetStaleMarker(hashLength_);
    const size_t length = HasChildren(&root_) ? root_.WriteTreeHash(marker, *shareContext_, hash)
                                              : root_.WriteOwnHash(marker, hash);
    treeHash_ = ByteVector(hash, length);
}

CoTask::EagerTask SyncFileEntryTree::CalcTreeHashWithout(CoUtil::Scheduler& scheduler, SyncFileEntry* excluded,
                                                         ByteVector& out) {
    out.clear();
    if (excluded == nullptr) {
        co_await CalcTreeHash(scheduler);
        out = treeHash_;
        co_return;
    }
    const FileEntryArray* children = root_.GetChildrenArray();
    const size_t count = children != nullptr ? children->Size() : 0;
    if (count > 1) {
        co_await CalcUpdateOfTreeHashWithout(scheduler, &root_, excluded, out);
    } else if (count == 1 && children->At(0) != excluded) {
        AssertFailed(kThTreeHashSource, kThLineSoleChildNotExcluded, kAssertCode);
    }
}

const ByteVector& SyncFileEntryTree::GetTreeHash(bool force) {
    if (root_.IsChildrenHashStale() && (force || hashOnDemand_)) {
        CoTask::EagerTask run = CalcTreeHash(CoUtil::Scheduler::GetDefault());
        while (run.ResumeInnermost()) {
        }
    }
    if (!root_.IsHashFresh()) {
        const ByteVector& marker = GetStaleMarker(hashLength_);
        if (!(treeHash_ == marker)) treeHash_ = marker;
    }
    return treeHash_;
}

void SyncFileEntryTree::AbandonHashCalcFor(const SyncFileEntry* entry, bool entryFreed) {
    if (hashCalcAbandoned_) return;
    const auto at = std::find(hashChain_.begin(), hashChain_.end(), entry);
    if (at == hashChain_.end()) return;
    hashCalcAbandoned_ = true;
    const auto live = entryFreed ? at : at + 1;
    for (auto it = hashChain_.begin(); it != live; ++it) {
        (*it)->InvalidateTreeHash();
        (*it)->MarkChildrenHashStale();
    }
}
