/*
 * Keeps what is known of a peer's pieces for the files of a folder and derives how many pieces
 * could go either way. Both tables are keyed by the entry's inode. The full one reads a gap as a
 * file the peer lacks, while the partial one tells unknown from absent. The partial one has two
 * state bits per index, a detailed record where those do not suffice, and a tree of covered paths.
 * State kDetailed and its record must come and go together, and old answers are dropped only when
 * the two Expire methods are called.
 */
#include "core/files/folder/FilesAvailability.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncTreeImpl.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/AvailabilityInfo.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/time/CoreClock.h"

template class SyncNodeBase<long>;
template class SyncTree<SyncNodeBase<long>, long>;

namespace files_availability {

// Used for both timeouts while the controller has no settings object.
constexpr int64_t kDefaultTimeoutSeconds = 30;

// The counts are unsigned, so the comparison keeps a have count above the total from wrapping to a
// huge number.
uint32_t MissingPieces(const SyncFileEntry& entry) {
    const uint32_t total = entry.GetTotalPieces();
    const uint32_t mine = entry.GetHavePieces();
    return total > mine ? total - mine : 0;
}

// Lowest bit first: piece 10 is bit 2 of byte 1. A piece beyond the end of the bitmap reads as
// absent.
bool BitSet(const uint8_t* bytes, size_t size, uint32_t i) { return i / 8 < size && (bytes[i / 8] >> (i % 8) & 1); }

// Pieces below total set in `set` and clear in `clear`.
uint32_t CountSetAndClear(const ByteVector& set, const ByteVector& clear, uint32_t total) {
    // The bound is total, not the bitmap's length, so padding bits do not count. With total 3, set
    // 0b1011 and clear 0b0001 the result is 1: piece 0 is in both and bit 3 lies past the total.
    uint32_t n = 0;
    for (uint32_t i = 0; i < total; ++i)
        if (BitSet(set.data(), set.size(), i) && !BitSet(clear.data(), clear.size(), i)) ++n;
    return n;
}

// Equal counts: one piece differs when both fingerprints are known and
// disagree; nothing can be said otherwise.
uint32_t FingerprintDiffers(uint32_t piecesHash, const ByteVector& mine, const ShareContext& ctx) {
    if (piecesHash == 0 || mine.empty()) return 0;
    const HashProvider* hashes = FolderHashes(ctx);
    if (hashes == nullptr) return 0;
    // The 1 means "at least one", not a measured difference. Equal counts over different sets
    // leave a piece to move in each direction, so download and upload share this result.
    return PiecesFingerprint(mine, hashes) != piecesHash ? 1 : 0;
}

}  // namespace files_availability

// ---- EntryAvailability ----

EntryAvailability::EntryAvailability() = default;
EntryAvailability::~EntryAvailability() = default;
EntryAvailability::EntryAvailability(EntryAvailability&&) noexcept = default;
EntryAvailability& EntryAvailability::operator=(EntryAvailability&&) noexcept = default;

// Goes from the most exact knowledge to the least: a full count, then both bitmaps, then the bare
// counts, and last the fingerprints.
uint32_t EntryAvailability::PiecesToDownload(const SyncFileEntry& entry, const ShareContext& ctx,
                                             bool onlySeedable) const {
    if (onlySeedable && !seedable) return 0;
    // kNotHeld is a marker and not a number of pieces, so it has to be ruled out before count is
    // compared with anything.
    if (count == kNotHeld) return 0;
    const uint32_t total = entry.GetTotalPieces();
    if (count == total) return files_availability::MissingPieces(entry);
    const uint32_t mine = entry.GetHavePieces();
    const ByteVector myBitmap = entry.GetPieces(ctx);
    // Bitmaps see what counts hide: a peer with pieces 0 and 1 facing 2 and 3 here has two to
    // give, although both sides count two.
    if (bitfield && !myBitmap.empty()) return files_availability::CountSetAndClear(*bitfield, myBitmap, total);
    // A lower bound: a peer with 5 pieces against 3 here must have at least 2 that are missing
    // here. With fewer pieces than here, counts prove nothing and the answer is 0.
    if (mine < count) return count - mine;
    if (mine == count) return files_availability::FingerprintDiffers(piecesHash, myBitmap, ctx);
    return 0;
}

// The mirror of PiecesToDownload, without the seedable test. A count of 0 makes every piece held
// here uploadable, whereas kNotHeld makes none.
uint32_t EntryAvailability::PiecesToUpload(const SyncFileEntry& entry, const ShareContext& ctx) const {
    const uint32_t total = entry.GetTotalPieces();
    if (count == total || count == kNotHeld) return 0;
    const uint32_t mine = entry.GetHavePieces();
    const ByteVector myBitmap = entry.GetPieces(ctx);
    if (bitfield && !myBitmap.empty()) return files_availability::CountSetAndClear(myBitmap, *bitfield, total);
    if (mine > count) return mine - count;
    if (mine == count) return files_availability::FingerprintDiffers(piecesHash, myBitmap, ctx);
    return 0;
}

// Replaces count, fingerprint and bitfield together, so no bitfield from an earlier count
// survives. The seedable flag is left as it was.
void EntryAvailability::Set(const SyncFileEntry& entry, uint32_t newCount, std::span<const uint8_t> newBitfield,
                            uint32_t newPiecesHash) {
    count = newCount;
    piecesHash = newPiecesHash;
    const uint32_t total = entry.GetTotalPieces();
    // For none, all or kNotHeld the count says everything, so no bitmap is stored.
    if (newBitfield.empty() || newCount == 0 || newCount == total || newCount == kNotHeld) {
        bitfield.reset();
        return;
    }
    // Whole words; a short bitfield from a peer leaves the rest absent.
    const size_t length = (size_t{total} + 31) / 32 * 4;
    // For 40 pieces the length is (40 + 31) / 32 * 4 = 8 bytes. If the peer sends 5, the last 3
    // stay zero; anything beyond 8 is cut off, which keeps the copy within both buffers.
    auto kept = std::make_unique<ByteVector>(length, uint8_t{0});
    std::memcpy(kept->data(), newBitfield.data(), std::min(length, newBitfield.size()));
    bitfield = std::move(kept);
}

// An empty file has a total of 0, so a count of 0 makes it complete.
bool EntryAvailability::IsComplete(const SyncFileEntry& entry) const {
    return count != kNotHeld && count == entry.GetTotalPieces();
}

std::optional<uint32_t> EntryAvailability::HeldPieces(const SyncFileEntry& entry) const {
    if (count == kNotHeld) return std::nullopt;
    // Zero pieces of a file that has some is reported as no holding, while an empty file yields 0.
    if (count == 0 && entry.GetTotalPieces() != 0) return std::nullopt;
    return count;
}

// ---- FilesAvailability ----

FilesAvailability::FilesAvailability(std::shared_ptr<const ShareContext> ctx) : ctx_(std::move(ctx)) {}

FilesAvailability::~FilesAvailability() = default;

// ---- FullFilesAvailability ----

FullFilesAvailability::FullFilesAvailability(std::shared_ptr<const ShareContext> ctx)
    : FilesAvailability(std::move(ctx)) {}

FullFilesAvailability::~FullFilesAvailability() = default;

const EntryAvailability* FullFilesAvailability::Find(const SyncFileEntry& entry) const {
    const uint64_t index = entry.GetInode();
    return index < records_.size() ? &records_[index] : nullptr;
}

// Resizing may move the records, so a pointer from Find or a reference from an earlier Grow must
// not be used after this call.
EntryAvailability& FullFilesAvailability::Grow(const SyncFileEntry& entry) {
    const uint64_t index = entry.GetInode();
    // The extra room spares a resize for each following index. kGrowBeyond must be at least 1, or
    // records_[index] would lie past the end.
    if (index >= records_.size()) records_.resize(index + kGrowBeyond);
    return records_[index];
}

uint32_t FullFilesAvailability::GetPiecesToDownload(const SyncFileEntry& entry, bool onlySeedable,
                                                    bool /*noOwnerGuess*/) const {
    const EntryAvailability* r = Find(entry);
    return r != nullptr ? r->PiecesToDownload(entry, GetShareContext(), onlySeedable) : 0;
}

// Without a record there is nothing to download from the peer, but all pieces held here can go to
// it.
uint32_t FullFilesAvailability::GetPiecesToUpload(const SyncFileEntry& entry) const {
    const EntryAvailability* r = Find(entry);
    return r != nullptr ? r->PiecesToUpload(entry, GetShareContext()) : entry.GetHavePieces();
}

// The whole table is told: an entry without a record is one the peer lacks.
uint32_t FullFilesAvailability::GetKnownPiecesToUpload(const SyncFileEntry& entry) const {
    return GetPiecesToUpload(entry);
}

void FullFilesAvailability::SetAvailability(const SyncFileEntry& entry, uint32_t count,
                                            std::span<const uint8_t> bitfield, uint32_t piecesHash) {
    Grow(entry).Set(entry, count, bitfield, piecesHash);
}

void FullFilesAvailability::SetSeedable(const SyncFileEntry& entry, bool seedable) { Grow(entry).seedable = seedable; }

bool FullFilesAvailability::IsSeedable(const SyncFileEntry& entry) const {
    const EntryAvailability* r = Find(entry);
    return r != nullptr && r->seedable;
}

bool FullFilesAvailability::IsComplete(const SyncFileEntry& entry, bool /*noOwnerGuess*/) const {
    const EntryAvailability* r = Find(entry);
    return r != nullptr && r->IsComplete(entry);
}

// A complete copy is not enough: the peer must also be marked seedable.
bool FullFilesAvailability::CannotSupply(const SyncFileEntry& entry) const {
    const EntryAvailability* r = Find(entry);
    return r == nullptr || !(r->IsComplete(entry) && r->seedable);
}

// Differs from Clear in its effect on uploads: after this the entry offers none, after Clear it
// offers what is held here again.
void FullFilesAvailability::SetNotHeld(const SyncFileEntry& entry, bool /*force*/) {
    Grow(entry).Set(entry, EntryAvailability::kNotHeld, {}, 0);
}

// Does not grow the table, since an index beyond it already reads as nothing held.
void FullFilesAvailability::Clear(const SyncFileEntry& entry) {
    const uint64_t index = entry.GetInode();
    if (index < records_.size()) records_[index].Set(entry, 0, {}, 0);
}

std::optional<uint32_t> FullFilesAvailability::GetHeldPieces(const SyncFileEntry& entry) const {
    const EntryAvailability* r = Find(entry);
    return r != nullptr ? r->HeldPieces(entry) : std::nullopt;
}

// ---- PartialFilesAvailability ----

PartialFilesAvailability::PartialFilesAvailability(std::shared_ptr<SyncFilesController> filesController,
                                                   const PeerID& peer)
    : FilesAvailability(filesController->GetShareContext()),
      filesController_(std::move(filesController)),
      peer_(peer),
      covered_(std::make_unique<CoveredTree>('/')) {
    // Prune and the other walks start from the root, and IsCoveredTreeEmpty dereferences it
    // untested, so it must exist from construction on.
    covered_->CreateRoot(std::string_view());
}

PartialFilesAvailability::~PartialFilesAvailability() = default;

// Four states share a byte: index 9 is in byte 2, bits 2 and 3.
PartialFilesAvailability::State PartialFilesAvailability::StateAt(uint64_t index) const {
    const uint64_t byte = index / 4;
    if (byte >= states_.size()) return kUnknown;
    return static_cast<State>(states_[byte] >> (2 * (index % 4)) & 3);
}

void PartialFilesAvailability::SetStateAt(uint64_t index, State state) {
    const uint64_t byte = index / 4;
    if (byte >= states_.size()) {
        if (state == kUnknown) return;  // reads beyond the array are unknown already
        // New bytes are filled with 0, which must read as kUnknown for the indexes skipped over.
        states_.resize(byte + kStateGrowBeyond, 0);
    }
    const unsigned shift = static_cast<unsigned>(2 * (index % 4));
    // The old two bits are cleared first, as OR alone would blend the old state with the new one.
    states_[byte] = static_cast<uint8_t>((states_[byte] & ~(3u << shift)) | uint32_t{state} << shift);
}

PartialFilesAvailability::State PartialFilesAvailability::GetState(const SyncFileEntry& entry) const {
    return StateAt(entry.GetInode());
}

const PartialFilesAvailability::Detailed* PartialFilesAvailability::FindDetailed(const SyncFileEntry& entry) const {
    const auto it = detailed_.find(entry.GetInode());
    return it != detailed_.end() ? &it->second : nullptr;
}

// Moves an entry to the detailed state, or returns the record it already has. From then on the
// record answers for the entry and the guess from its owner no longer applies.
PartialFilesAvailability::Detailed& PartialFilesAvailability::MakeDetailed(const SyncFileEntry& entry) {
    const uint64_t index = entry.GetInode();
    const State before = StateAt(index);
    auto [it, made] = detailed_.try_emplace(index);
    if (made) {
        // Only a new record is stamped here, so changing the seedable flag of an existing one does
        // not prolong its life.
        it->second.stamp = CoreNow.load();
        // Carries over what the two bits said; otherwise marking a complete file unseedable would
        // lose the fact that the peer has it all.
        if (before == kComplete) it->second.record.count = entry.GetTotalPieces();
    }
    SetStateAt(index, kDetailed);
    return it->second;
}

bool PartialFilesAvailability::OwnedByPeer(const SyncFileEntry& entry) const {
    const PeerID* owner = entry.GetOwner(GetShareContext());
    return owner != nullptr && *owner == peer_;
}

int64_t PartialFilesAvailability::SettingSeconds(uint64_t id, int64_t fallback) const {
    const std::shared_ptr<TransferSettings>& settings = filesController_->GetSettings();
    return settings ? int64_t{settings->Get<int>(id)} : fallback;
}

// With nothing known, the entry's owner is taken to have the whole file, unless noOwnerGuess
// forbids it. Any other peer then counts as having nothing to give.
uint32_t PartialFilesAvailability::GetPiecesToDownload(const SyncFileEntry& entry, bool onlySeedable,
                                                       bool noOwnerGuess) const {
    switch (GetState(entry)) {
        case kDetailed: {
            const Detailed* d = FindDetailed(entry);
            return d != nullptr ? d->record.PiecesToDownload(entry, GetShareContext(), onlySeedable) : 0;
        }
        case kComplete: return files_availability::MissingPieces(entry);
        case kNone: return 0;
        case kUnknown: break;
    }
    if (noOwnerGuess || !OwnedByPeer(entry)) return 0;
    return files_availability::MissingPieces(entry);
}

uint32_t PartialFilesAvailability::GetPiecesToUpload(const SyncFileEntry& entry) const {
    switch (GetState(entry)) {
        case kComplete: return 0;
        case kDetailed: {
            const Detailed* d = FindDetailed(entry);
            return d != nullptr ? d->record.PiecesToUpload(entry, GetShareContext()) : 0;
        }
        case kNone:
        case kUnknown: break;
    }
    return entry.GetHavePieces();
}

// GetPiecesToUpload treats unknown like none and offers everything; here unknown gives 0, so only
// what the peer has told counts.
uint32_t PartialFilesAvailability::GetKnownPiecesToUpload(const SyncFileEntry& entry) const {
    return GetState(entry) != kUnknown ? GetPiecesToUpload(entry) : 0;
}

void PartialFilesAvailability::SetAvailability(const SyncFileEntry& entry, uint32_t count,
                                               std::span<const uint8_t> bitfield, uint32_t piecesHash) {
    const uint64_t index = entry.GetInode();
    // A detailed entry stays detailed even at a full or zero count, because its record also
    // carries the seedable flag.
    if (StateAt(index) != kDetailed) {
        // Tested before zero, so an empty file with count 0 becomes kComplete and not kNone.
        if (count == entry.GetTotalPieces()) {
            SetStateAt(index, kComplete);
            return;
        }
        if (count == 0) {
            SetStateAt(index, kNone);
            return;
        }
    }
    Detailed& d = MakeDetailed(entry);
    // MakeDetailed leaves the stamp of an existing record alone, so fresh news has to renew it
    // here.
    d.stamp = CoreNow.load();
    d.record.Set(entry, count, bitfield, piecesHash);
}

void PartialFilesAvailability::SetSeedable(const SyncFileEntry& entry, bool seedable) {
    // Seedable is what IsSeedable assumes without a record, so true needs storing only where a
    // record exists. False always needs one.
    if (seedable && GetState(entry) != kDetailed) return;
    MakeDetailed(entry).record.seedable = seedable;
}

bool PartialFilesAvailability::IsSeedable(const SyncFileEntry& entry) const {
    const Detailed* d = FindDetailed(entry);
    return d == nullptr || d->record.seedable;
}

bool PartialFilesAvailability::IsComplete(const SyncFileEntry& entry, bool noOwnerGuess) const {
    switch (GetState(entry)) {
        case kComplete: return true;
        case kNone: return false;
        case kDetailed: {
            // A full count stays detailed until it expires; it is complete
            // all the same.
            const Detailed* d = FindDetailed(entry);
            return d != nullptr && d->record.IsComplete(entry);
        }
        case kUnknown: break;
    }
    return !noOwnerGuess && OwnedByPeer(entry);
}

// Unknown gives false, since nothing rules the peer out yet; the full table answers true for an
// entry without a record.
bool PartialFilesAvailability::CannotSupply(const SyncFileEntry& entry) const {
    switch (GetState(entry)) {
        case kUnknown:
        case kComplete: return false;
        case kNone: return true;
        case kDetailed: break;
    }
    const Detailed* d = FindDetailed(entry);
    return d == nullptr || !(d->record.IsComplete(entry) && d->record.seedable);
}

void PartialFilesAvailability::SetNotHeld(const SyncFileEntry& entry, bool force) {
    // Without force only an existing record is changed, and a state held in the two bits alone
    // stays.
    if (!force && GetState(entry) != kDetailed) return;
    MakeDetailed(entry).record.Set(entry, EntryAvailability::kNotHeld, {}, 0);
}

// Both halves go: a kDetailed state left without its record would read as nothing to move instead
// of unknown.
void PartialFilesAvailability::Clear(const SyncFileEntry& entry) {
    const uint64_t index = entry.GetInode();
    SetStateAt(index, kUnknown);
    detailed_.erase(index);
}

std::optional<uint32_t> PartialFilesAvailability::GetHeldPieces(const SyncFileEntry& entry) const {
    switch (GetState(entry)) {
        case kComplete: return entry.GetTotalPieces();
        case kNone: return std::nullopt;
        case kDetailed: {
            const Detailed* d = FindDetailed(entry);
            return d != nullptr ? d->record.HeldPieces(entry) : std::nullopt;
        }
        case kUnknown: break;
    }
    // The owner guess applies here too, and this call has no switch to turn it off.
    if (!OwnedByPeer(entry)) return std::nullopt;
    return entry.GetTotalPieces();
}

bool PartialFilesAvailability::HasInfoOrCovered(const SyncFileEntry& entry) const {
    if (GetState(entry) != kUnknown) return true;
    const PathVectorT<std::string_view> path = entry.GetPathView();
    // The span points into path, which therefore has to stay alive during the call.
    return IsCovered(std::span<const std::string_view>(path.begin(), path.Size()));
}

// Stamps the highest covered node on the way down. With "a" covered, marking a/b/c renews the
// stamp of "a" and creates no nodes. Marking "a" after a/b adds a stamp above the older one, which
// stays until it expires. An empty path covers the whole folder.
void PartialFilesAvailability::MarkCovered(std::span<const std::string_view> path) {
    const int64_t now = CoreNow.load();
    CoveredNode* node = covered_->GetRoot();
    for (size_t i = 0;; ++i) {
        if (long* stamp = node->GetInfo()) {
            // An ancestor (or the path itself) covers it already.
            *stamp = static_cast<long>(now);
            return;
        }
        // Comes after the stamp test, so the last node is examined too, and before path[i], which
        // would be out of range.
        if (i == path.size()) break;
        node = node->GetOrInsertChild(path[i]);
    }
    node->SetInfo(new long(static_cast<long>(now)));
}

// A stamp on any node from the root down to the path is enough. The walk inserts nothing and ends
// at the first component the tree lacks.
bool PartialFilesAvailability::IsCovered(std::span<const std::string_view> path) const {
    const CoveredNode* node = covered_->GetRoot();
    for (size_t i = 0; node != nullptr; ++i) {
        if (node->GetInfo() != nullptr) return true;
        if (i == path.size()) break;
        node = node->FindChild(path[i]);
    }
    return false;
}

bool PartialFilesAvailability::IsCoveredTreeEmpty() const {
    const CoveredNode* root = covered_->GetRoot();
    return root->GetChildren().count == 0 && root->GetInfo() == nullptr;
}

bool PartialFilesAvailability::Prune(CoveredNode* node, int64_t cutoff) {
    bool changed = false;
    // An expired stamp stops covering even where deeper stamps keep the
    // node: the peer's answer for the whole folder is no longer fresh.
    if (const long* stamp = node->GetInfo(); stamp != nullptr && *stamp < cutoff) {
        node->SetInfo(nullptr);
        changed = true;
    }
    const CoveredNode::Array& children = node->GetChildren();
    // Runs from the last child down because DeleteChild shrinks the array being walked.
    for (uint32_t i = children.count; i-- > 0;) {
        CoveredNode* child = children.items[i];
        // The call stands left of ||, since the other order would skip the remaining subtrees
        // after the first change.
        changed = Prune(child, cutoff) || changed;
        // Checked after the child's own pruning, so an expired a/b/c with no other stamps
        // disappears as a whole in one pass. The root itself is never deleted.
        if (child->GetChildren().count == 0 && child->GetInfo() == nullptr) {
            node->DeleteChild(child);
            changed = true;
        }
    }
    return changed;
}

bool PartialFilesAvailability::ExpireAvailability() {
    bool changed = false;
    for (uint8_t& byte : states_) {
        for (unsigned shift = 0; shift < 8; shift += 2) {
            // kNone has no stamp and is forgotten at each call, whatever its age. kComplete stays,
            // and kDetailed is left to ExpireDetailed.
            if ((byte >> shift & 3) == kNone) {
                byte = static_cast<uint8_t>(byte & ~(3u << shift));
                changed = true;
            }
        }
    }
    const int64_t timeout =
        SettingSeconds(tsid::partial_availability_timeout, files_availability::kDefaultTimeoutSeconds);
    // Prune comes first so that it runs even when a state has changed. At time 1000 with a timeout
    // of 30, a stamp of 969 goes and 970 stays.
    return Prune(covered_->GetRoot(), CoreNow.load() - timeout) || changed;
}

bool PartialFilesAvailability::ExpireDetailed() {
    const int64_t timeout =
        SettingSeconds(tsid::partial_availability_timeout_extended, files_availability::kDefaultTimeoutSeconds);
    const int64_t now = CoreNow.load();
    const size_t before = detailed_.size();
    for (auto it = detailed_.begin(); it != detailed_.end();) {
        if (now - it->second.stamp > timeout) {
            // The state is reset before the erase, while the iterator still gives the index. Even
            // a record with a full count falls back to unknown here.
            SetStateAt(it->first, kUnknown);
            it = detailed_.erase(it);
        } else {
            ++it;
        }
    }
    return detailed_.size() != before;
}
