// An entry's own hash within the folder's tree hash (extra field 24), and
// the hashes a folder's children hash is made of.

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace entry_hash {

constexpr uint32_t kEhHashField = 3;
constexpr uint32_t kEhLinkField = 4;
constexpr uint32_t kEhAclField = 5;
constexpr uint32_t kEhEtagField = 6;
constexpr uint32_t kEhRenameField = 7;
constexpr uint32_t kEhCarriedOverField = 29;
constexpr uint32_t kEhNetExtraField = 30;
constexpr uint32_t kEhEntryHashField = 24;
constexpr uint32_t kEhMainPartShift = 22;
// A main part longer than the local one carries a tail in field 29.
constexpr uint32_t kEhFirstLongMainPart = 57;
// Bits 10 to 17 of packed_, masked out before hashing so that entries differing only there get the
// same hash.
constexpr uint32_t kEhLayoutVersionBits = 0xFFu << 10;
constexpr uint32_t kEhLowPresenceBits = 0xF8;
constexpr uint32_t kEhLengthUnit = 1024;
constexpr size_t kEhWordSize = 4;
constexpr size_t kEhUsableHashProbe = 8;
constexpr size_t kEhPeerIdSize = 20;  // also the SHA-1 digest size
constexpr size_t kEhMaxHashLength = 64;

const char* const kEhEntryHashSource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr int kEhLineEntryHashNotStale = 5356;

// Gathers small writes into one buffer so the digest sees few updates.
class HashFeed {
public:
    explicit HashFeed(BaseHash& hash) : hash_(hash) {}
    // FeedEntryHash relies on this: its feed is a local object, so the last buffered bytes reach
    // the digest when it returns, before the caller runs Final.
    ~HashFeed() { Flush(); }
    HashFeed(const HashFeed&) = delete;
    HashFeed& operator=(const HashFeed&) = delete;

    // The buffer is flushed before a large block goes straight to the digest, which keeps the
    // bytes in order. With 500 bytes held, a 20-byte write flushes and is then buffered, while a
    // 600-byte write flushes and bypasses the buffer. The zero-length test lets absent fields pass
    // null data.
    void Put(const void* data, size_t length) {
        if (length == 0) return;
        if (used_ + length > sizeof(buffer_)) {
            Flush();
            if (length > sizeof(buffer_)) {
                hash_.Update(static_cast<const uint8_t*>(data), length);
                return;
            }
        }
        std::memcpy(buffer_ + used_, data, length);
        used_ += length;
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        ByteOrder::StoreLE32(b, v);
        Put(b, sizeof(b));
    }
    void U64(uint64_t v) {
        uint8_t b[8];
        ByteOrder::StoreLE64(b, v);
        Put(b, sizeof(b));
    }
    void Flush() {
        if (used_ != 0) hash_.Update(buffer_, used_);
        used_ = 0;
    }

private:
    BaseHash& hash_;
    size_t used_ = 0;
    uint8_t buffer_[512];
};

// Bytes beyond the available ones count as zero: the two bytes 01 02 give 0x0201.
uint32_t EhLoadWordLE(const uint8_t* p, size_t available) {
    uint32_t v = 0;
    for (size_t i = 0; i < kEhWordSize && i < available; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

// A hash whose first 8 bytes are all zero counts as absent, whatever follows them.
bool EhIsUsableHash(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return false;
    for (size_t i = 0; i < size && i < kEhUsableHashProbe; ++i)
        if (data[i] != 0) return true;
    return false;
}

// Feeds the path from the top down, joined with slashes, with no leading slash and without the
// root's name. The climb collects the names bottom up, so a/b/c is gathered as c, b, a and fed in
// reverse.
void FeedPathNames(const SyncFileEntry& e, HashFeed& feed) {
    if (!e.IsInTree()) {
        const std::vector<std::string_view> names = e.GetRootRecordComponents();
        for (size_t i = 0; i < names.size(); ++i) {
            if (i != 0) feed.Put("/", 1);
            feed.Put(names[i].data(), names[i].size());
        }
        return;
    }
    // Folders rarely nest deeper than this; deeper chains take the heap.
    std::array<const SyncFileEntry*, 64> shallow;
    std::vector<const SyncFileEntry*> deep;
    size_t depth = 0;
    for (const SyncFileEntry* a = &e; a->GetParent() != nullptr; a = a->GetParent()) {
        if (depth < shallow.size()) {
            shallow[depth] = a;
        } else {
            // The 65th level copies the 64 pointers gathered so far; from then on deep holds the
            // whole chain and shallow is no longer read.
            if (deep.empty()) deep.assign(shallow.begin(), shallow.end());
            deep.push_back(a);
        }
        ++depth;
    }
    const SyncFileEntry* const* chain = deep.empty() ? shallow.data() : deep.data();
    for (size_t i = depth; i-- > 0;) {
        const std::string_view name = chain[i]->GetName();
        feed.Put(name.data(), name.size());
        if (i != 0) feed.Put("/", 1);
    }
}

void FeedAcls(const FileEntryExtra::FieldView& ids, const ShareContext& ctx, HashFeed& feed) {
    const size_t count = ids.size / kEhWordSize;
    if (count == 0 || !ctx.acls) return;
    const FSAclStorage& acls = *ctx.acls;
    if (count == 1) {
        const ByteVector& digest = acls.GetDigest(EhLoadWordLE(ids.data, kEhWordSize));
        feed.Put(digest.data(), digest.size());
        return;
    }
    // The slots are indexed by kind, so kPosix and kWindows must stay 0 and 1. Digests are then
    // fed in order of kind, not of the ids in the field. Ids without an object are skipped, and a
    // later id of the same kind replaces an earlier one.
    uint32_t slots[2] = {FSAclStorage::kNoId, FSAclStorage::kNoId};
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = EhLoadWordLE(ids.data + i * kEhWordSize, kEhWordSize);
        const FSAclBase* acl = acls.GetAclObject(id);
        if (acl == nullptr) continue;
        const int32_t kind = acl->GetType();
        if (kind == FSAclBase::kPosix || kind == FSAclBase::kWindows) slots[kind] = id;
    }
    for (uint32_t id : slots) {
        const ByteVector& digest = acls.GetDigest(id);
        feed.Put(digest.data(), digest.size());
    }
}

}  // namespace entry_hash

using namespace entry_hash;

// Null means there is no folder key or no hash provider. Callers must test for it: CalcEntryHash
// then returns an empty vector and WriteTreeHash returns 0.
std::unique_ptr<BaseHash> NewEntryHasher(const ShareContext& ctx) {
    if (!ctx.folderKey || ctx.folderKey->hashProvider == nullptr) return nullptr;
    return ctx.folderKey->hashProvider->NewEntryHash();
}

ByteVector SyncFileEntry::CalcEntryHash(const ShareContext& ctx) const {
    std::unique_ptr<BaseHash> hash = NewEntryHasher(ctx);
    if (!hash) return ByteVector();
    // Mode 1 hashes the serialized main part and the other modes hash the binary feed, so the same
    // entry gets different hashes in the two cases.
    if (ctx.signFilesMode == 1) {
        BencodedDict main;
        WriteMainPart(main, ctx);
        hash->Update(main.SerializeToByteVector());
    } else {
        FeedEntryHash(*hash, ctx);
    }
    ByteVector out;
    out.resize(hash->DigestSize());
    hash->Final(out.data(), out.size());
    return out;
}

// The order and width of what is fed define the hash: a fixed 52-byte head, then the variable
// fields, the path, the owner and the ACL digests. Moving, widening or dropping a value changes
// the hashes of entries.
void SyncFileEntry::FeedEntryHash(BaseHash& hash, const ShareContext& ctx) const {
    const FileEntryExtra extra(this);
    FileEntryExtra::FieldView views[4] = {};
    const uint32_t viewFields[4] = {kEhHashField, kEhLinkField, kEhEtagField, kEhRenameField};
    uint64_t viewSum = 0;
    // Only fields up to 7 count; none of them present is the usual case.
    if ((presence_ & 0xD8) != 0) {
        // The mask 0xD8 has bits 3, 4, 6 and 7 set, one for each field in viewFields. The ACL
        // field, bit 5, is left out because it is fed separately at the end.
        for (size_t i = 0; i < 4; ++i) {
            if (!extra.Has(viewFields[i])) continue;
            views[i] = extra.GetView(viewFields[i]);
            viewSum += views[i].size;
        }
    }
    const uint32_t mainPart = packed_ >> kEhMainPartShift;
    // The low 10 bits hold the main part's length and the bits above them the total field length.
    // A 20-byte hash and a 10-byte link with a main part of 60 give 30 * 1024 + 60 = 30780.
    uint32_t wordA = static_cast<uint32_t>(viewSum * kEhLengthUnit) | mainPart;
    uint32_t wordB = 0;
    FileEntryExtra::FieldView netExtra = {};
    if (extra.Has(kEhNetExtraField)) {
        netExtra = extra.GetView(kEhNetExtraField);
        wordA += static_cast<uint32_t>(netExtra.size - kEhWordSize) * kEhLengthUnit;
        // A field shorter than its leading word (a peer's bytes) is read
        // only as far as it goes.
        wordB = EhLoadWordLE(netExtra.data, netExtra.size);
    }

    HashFeed feed(hash);
    feed.U32(wordA);
    feed.U32(time_);
    feed.U32(perm_);
    feed.U32(totalPieces_);
    feed.U32(0);
    feed.U64(size_);
    feed.U64(otime_);
    feed.U32(mtime_);
    feed.U32(ctime_);
    feed.U32(packed_ & ~kEhLayoutVersionBits);
    // Only presence bits 3 to 7 are hashed. Bit 24 must stay out: it belongs to the field where
    // the result is stored, so storing a hash would otherwise change the next one computed.
    feed.U32((presence_ & kEhLowPresenceBits) | wordB);
    if (mainPart >= kEhFirstLongMainPart && extra.Has(kEhCarriedOverField)) {
        const FileEntryExtra::FieldView tail = extra.GetView(kEhCarriedOverField);
        feed.Put(tail.data, tail.size);
    }
    for (const FileEntryExtra::FieldView& v : views) feed.Put(v.data, v.size);
    // The first 4 bytes are already in the head as wordB, so only the rest is fed.
    if (netExtra.size > kEhWordSize) feed.Put(netExtra.data + kEhWordSize, netExtra.size - kEhWordSize);
    FeedPathNames(*this, feed);

    const PeerID* owner = ctx.peerIds ? ctx.peerIds->Get(ownerId_) : nullptr;
    static const PeerID kNoOwner{};
    // An unknown owner still feeds 20 bytes, from a default PeerID, so the length of this part
    // does not vary.
    feed.Put((owner ? owner : &kNoOwner)->bytes.data(), kEhPeerIdSize);
    // The field's ids only have meaning in this ACL table, so the digests of the ACLs are hashed
    // instead.
    if (extra.Has(kEhAclField)) FeedAcls(extra.GetView(kEhAclField), ctx, feed);
}

void SyncFileEntry::UpdateEntryHash(const ShareContext& ctx) {
    if (!HasFlag(needTreeHash)) return;
    const ByteVector hash = CalcEntryHash(ctx);
    SetEntryHash(hash.data(), hash.size());
}

// Uses the caller's hasher to save creating one per entry. It must arrive with nothing fed into
// it, as it is not reset here. Mode 1 and digests too long for the 64-byte stack buffer take the
// other overload.
void SyncFileEntry::UpdateEntryHash(const ShareContext& ctx, BaseHash& hasher) {
    if (!HasFlag(needTreeHash)) return;
    if (ctx.signFilesMode == 1 || hasher.DigestSize() > kEhMaxHashLength) {
        UpdateEntryHash(ctx);
        return;
    }
    FeedEntryHash(hasher, ctx);
    uint8_t digest[kEhMaxHashLength];
    hasher.Final(digest);
    SetEntryHash(digest, hasher.DigestSize());
}

// Call it while needTreeHash is still set, and leave clearing the flag to this method: a flag
// already cleared triggers the assert.
void SyncFileEntry::SetEntryHash(const uint8_t* data, size_t length) {
    if (!HasFlag(needTreeHash)) AssertFailed(kEhEntryHashSource, kEhLineEntryHashNotStale, kAssertCode);
    SetFlag(needTreeHash, false);
    FileEntryExtra(this).SetOrRemove(kEhEntryHashField, data, length, BlobAllocator());
}

ByteVector SyncFileEntry::GetEntryHash() const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kEhEntryHashField);
    return EhIsUsableHash(v.data, v.size) ? ByteVector(v.data, v.size) : ByteVector();
}

ByteVector SyncFileEntry::GetChildrenHash() const {
    if (children_ == nullptr) return ByteVector();
    const auto [bytes, size] = children_->GetHeader();
    return ByteVector(bytes, size);
}

// Picks a marker length that matches the hashes in use: the tree's own length, else that of the
// stored hash, else 20.
size_t SyncFileEntry::HashLengthForMarker() const {
    if (const SyncFileEntryTree* tree = GetTree()) return tree->GetHashLength();
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kEhEntryHashField);
    return v.data != nullptr ? v.size : kEhPeerIdSize;
}

ByteVector SyncFileEntry::GetOwnHash() const {
    uint8_t out[kEhMaxHashLength];
    const size_t n = WriteOwnHash(SyncFileEntryTree::GetStaleMarker(HashLengthForMarker()), out);
    return ByteVector(out, n);
}

ByteVector SyncFileEntry::GetTreeHash(const ShareContext& ctx) const {
    uint8_t out[kEhMaxHashLength];
    const size_t n = WriteTreeHash(SyncFileEntryTree::GetStaleMarker(HashLengthForMarker()), ctx, out);
    return ByteVector(out, n);
}

// Writes the marker while the hash is stale, otherwise the stored hash, and returns the length.
// Zero means no hash: the entry has no parent, or its stored hash is unusable. The caller's buffer
// must have room for the marker as well as for 64 bytes.
size_t SyncFileEntry::WriteOwnHash(const ByteVector& marker, uint8_t* out) const {
    if (!IsHashFresh()) {
        // Without a folder key the marker is empty (and its data null).
        if (!marker.empty()) std::memcpy(out, marker.data(), marker.size());
        return marker.size();
    }
    if (GetParent() == nullptr) return 0;
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kEhEntryHashField);
    if (!EhIsUsableHash(v.data, v.size) || v.size > kEhMaxHashLength) return 0;
    std::memcpy(out, v.data, v.size);
    return v.size;
}

// A stale or childless entry gives the same result as WriteOwnHash. The root gives its children's
// header unchanged; other entries give the digest of their own hash followed by that header, in
// this order.
size_t SyncFileEntry::WriteTreeHash(const ByteVector& marker, const ShareContext& ctx, uint8_t* out) const {
    if (!IsHashFresh() || children_ == nullptr || children_->IsEmpty()) return WriteOwnHash(marker, out);
    const auto [header, headerSize] = children_->GetHeader();
    if (GetParent() == nullptr) {
        std::memcpy(out, header, headerSize);
        return headerSize;
    }
    std::unique_ptr<BaseHash> hash = NewEntryHasher(ctx);
    if (!hash || hash->DigestSize() > kEhMaxHashLength) return 0;
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kEhEntryHashField);
    if (EhIsUsableHash(v.data, v.size)) hash->Update(v.data, v.size);
    hash->Update(header, headerSize);
    const size_t n = hash->DigestSize();
    hash->Final(out, n);
    return n;
}
