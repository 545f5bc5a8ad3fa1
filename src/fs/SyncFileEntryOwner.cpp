// An entry's owner: who it is, whether this agent trusts it as its own or
// its cluster's, the time a local change gets, and which of two versions of
// one file wins.

#include <algorithm>
#include <cstring>
#include <span>

#include "events/PeerID.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kOwnerRenameField = 7;
constexpr uint32_t kOwnerEntryHashField = 24;
constexpr size_t kRenameRecordSize = 16;
// In this cluster type no owner is trusted through the peer table.
constexpr uint32_t kUntrustedClusterType = 2;

uint64_t OwnerReadLE64(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// The agent key of a rename record that is present and not all zero.
bool RenameAgent(const SyncFileEntry& e, uint64_t& agent) {
    const FileEntryExtra::FieldView v = FileEntryExtra(&e).GetView(kOwnerRenameField);
    if (v.data == nullptr || v.size < kRenameRecordSize) return false;
    static constexpr uint8_t kZero[kRenameRecordSize] = {};
    if (std::memcmp(v.data, kZero, kRenameRecordSize) == 0) return false;
    agent = OwnerReadLE64(v.data);
    return true;
}

bool TrustsCluster(const ShareContext& ctx) { return ctx.clusterType != kUntrustedClusterType; }

// No owner, or one of the cluster while the cluster type trusts it.
bool OwnerIsLocalOrCluster(const SyncFileEntry& e, const ShareContext& ctx) {
    if (e.GetOwnerID() == 0) return true;
    return TrustsCluster(ctx) && ctx.peerIds && ctx.peerIds->IsInCluster(e.GetOwnerID());
}

// The rename was made here, or by a cluster member the type trusts.
bool RenamedByUs(const SyncFileEntry& e, const ShareContext& ctx) {
    uint64_t agent = 0;
    if (!RenameAgent(e, agent)) return false;
    if (agent == ctx.ownShortKey) return true;
    return TrustsCluster(ctx) && ctx.peerIds && ctx.peerIds->IsInClusterByShortKey(agent);
}

// The tree hash two versions are ordered by.
ByteVector OrderingTreeHash(const SyncFileEntry& e, const ShareContext& ctx) {
    if (e.IsHashFresh()) {
        // A standalone entry keeps the hash it came with.
        if (e.GetParent() != nullptr) return e.GetTreeHash(ctx);
        const FileEntryExtra::FieldView v = FileEntryExtra(&e).GetView(kOwnerEntryHashField);
        return v.data == nullptr ? ByteVector() : ByteVector(v.data, v.size);
    }
    // A stale entry is hashed first; the comparison stores nothing. A folder
    // whose children are stale compares as the stale marker.
    const FileEntryArray* children = e.GetChildrenArray();
    if (children == nullptr || children->IsEmpty()) return e.CalcEntryHash(ctx);
    return e.GetTreeHash(ctx);
}

// Byte by byte; a proper prefix is the smaller.
bool TreeHashGreater(const SyncFileEntry& a, const SyncFileEntry& b, const ShareContext& ctx) {
    const ByteVector ha = OrderingTreeHash(a, ctx);
    const ByteVector hb = OrderingTreeHash(b, ctx);
    return std::lexicographical_compare(hb.begin(), hb.end(), ha.begin(), ha.end());
}

}  // namespace

std::pair<uint64_t, uint64_t> SyncFileEntry::GetRenameInfo() const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kOwnerRenameField);
    if (v.data == nullptr || v.size < kRenameRecordSize) return {0, 0};
    return {OwnerReadLE64(v.data), OwnerReadLE64(v.data + 8)};
}

const PeerID* SyncFileEntry::GetOwner(const ShareContext& ctx) const {
    return ctx.peerIds ? ctx.peerIds->Get(ownerId_) : nullptr;
}

void SyncFileEntry::SetOwner(const PeerID& peer, const ShareContext& ctx) {
    ownerId_ = ctx.peerIds->GetOrAdd(peer).first;
    SetModified(true, false);
    InvalidateTreeHash();
}

bool SyncFileEntry::CheckOwner(const ShareContext& ctx) const { return OwnerIsLocalOrCluster(*this, ctx); }

bool SyncFileEntry::IsOwnerKnown(const ShareContext& ctx) const {
    return OwnerIsLocalOrCluster(*this, ctx) || RenamedByUs(*this, ctx);
}

int64_t SyncFileEntry::NextLocalTime(const ShareContext& ctx, int64_t seen) const {
    const int64_t wall = CoreWallNow.load();
    if (seen > 0 && seen < wall) {
        // Recorded late: the change keeps its second, yet stays newer than
        // the version it replaces.
        const int64_t time = GetTime();
        if (IsOwnerKnown(ctx)) return std::max(seen, time);
        return time >= seen ? time + 1 : seen;
    }
    const int64_t now = wall;
    if (IsOwnerKnown(ctx)) return now;
    // A foreign version: the local change comes after it even when the
    // foreign clock runs ahead.
    const int64_t time = GetTime();
    return time >= now ? time + 1 : now;
}

void SyncFileEntry::PropagateSubtreeChangeTime(const ShareContext& ctx, int64_t t) {
    if (!OwnerIsLocalOrCluster(*this, ctx)) return;
    const uint32_t value = ClampTime(t);
    if (IsFolder()) {
        if (GetSubtreeChangeTimeRaw() >= value) return;
        SetSubtreeChangeTime(value);
    }
    // Every ancestor up to the one that already holds a later change.
    for (SyncFileEntry* a = GetParent(); a != nullptr; a = a->GetParent()) {
        if (a->GetSubtreeChangeTimeRaw() >= value) return;
        if (a->IsFolder()) a->SetSubtreeChangeTime(value);
    }
}

void SyncFileEntry::KeepTimeOfReplaced(const SyncFileEntry& replaced) {
    // An owner that lost its records indexes its file anew with the file's
    // modification time, earlier than its version before when that one was
    // a change of mode or a move of an older file. Its owner time wins over
    // that version, yet against another owner's copy of an older version the
    // times decide, and the older copy would win on every peer.
    if (ownerId_ != replaced.ownerId_ || otime_ == 0 || replaced.otime_ == 0 || otime_ <= replaced.otime_) return;
    if (GetTime() >= 0 && replaced.GetTime() > GetTime()) SetTime(replaced.GetTime());
}

bool SyncFileEntry::IsNewerThan(const SyncFileEntry& other, const ShareContext& ctx, bool preferOwnerTime) const {
    const int64_t time = GetTime();
    const int64_t otherTime = other.GetTime();
    const bool ownerTimesSet = otime_ != 0 && other.otime_ != 0;
    if (ownerId_ == other.ownerId_) {
        if (preferOwnerTime) {
            if (ownerTimesSet && otime_ != other.otime_) return otime_ > other.otime_;
            if (time != otherTime) return time > otherTime;
        } else {
            if (time != otherTime) return time > otherTime;
            if (ownerTimesSet && otime_ != other.otime_) return otime_ > other.otime_;
        }
        return TreeHashGreater(*this, other, ctx);
    }
    const bool writes = OwnerWritesTimes();
    const bool sameKind = (GetStateRaw() == kCreated) == (other.GetStateRaw() == kCreated) &&
                          (GetType() == FT_FILE) == (other.GetType() == FT_FILE) && size_ == other.size_;
    // Two copies of one file where only one owner could set its times: the
    // one with the real times wins.
    if (writes != other.OwnerWritesTimes() && sameKind && GetHash().empty() && other.GetHash().empty())
        return writes;
    // The same bytes from two owners are one version, such as a copy of a
    // peer's file indexed anew after a lost database: the earlier one wins,
    // so neither side takes the other's, transfers or archives the file. The
    // owner times, which follow every peer's event ids, tell which side
    // indexed the bytes first; the version times only where they are unset.
    // A copy found anew has the file's modification time, earlier than the
    // version it copies when that version came of a rename or of its folder's
    // one: ranked by that time, the copy would beat the version and lose to
    // the version's older ones, which would come back. A link's content is
    // its target: no times are written to a placed link, so its copy found
    // anew has the second it was placed in, later than the version it copies.
    const bool sameLink = GetType() == FT_SYMLINK && other.GetType() == FT_SYMLINK && perm_ == other.perm_ &&
                          GetStateRaw() == kCreated && other.GetStateRaw() == kCreated &&
                          GetLink() == other.GetLink() && SameIds(GetAclIds(), other.GetAclIds());
    if (time >= 0 && otherTime >= 0 && writes == other.OwnerWritesTimes() &&
        (time != otherTime || (ownerTimesSet && otime_ != other.otime_)) && (sameLink || HoldsSameContent(other)))
        return ownerTimesSet && otime_ != other.otime_ ? otime_ < other.otime_ : time < otherTime;
    if (time != otherTime) return time > otherTime;
    // Only what every agent holds alike decides, so that both sides pick the
    // same winner: the content hash (the zeros of a file not yet hashed count
    // as none; a received copy has them where the owner's entry may not),
    // then the owner's peer id. The tree hash also covers fields each agent
    // keeps its own way; it is left for owners the peer table cannot name.
    const std::span<const uint8_t> hash = GetHashView();
    const std::span<const uint8_t> otherHash = other.GetHashView();
    if (hash.size() != otherHash.size()) return hash.size() > otherHash.size();
    if (!std::equal(hash.begin(), hash.end(), otherHash.begin()))
        return std::lexicographical_compare(otherHash.begin(), otherHash.end(), hash.begin(), hash.end());
    const PeerID* owner = GetOwner(ctx);
    const PeerID* otherOwner = other.GetOwner(ctx);
    if (owner != nullptr && otherOwner != nullptr && owner->bytes != otherOwner->bytes)
        return owner->bytes > otherOwner->bytes;
    return TreeHashGreater(*this, other, ctx);
}
