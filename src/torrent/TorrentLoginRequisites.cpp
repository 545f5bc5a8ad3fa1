/*
 * Builds, serialises and compares the value that names one file version in a peer login. FromEntry
 * makes the local value in the form KindFor picks, ToDict and FromDict carry a value through a
 * bencoded dictionary, and Matches builds the local value for the same peer version and holds the
 * received one against it. kind_ decides which fields have meaning, so the methods switch on it
 * before they read any. The InfoV3 record stays a raw byte array with little-endian numbers, which
 * lets it be copied to and from the dictionary whole.
 */
#include "torrent/TorrentLoginRequisites.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"

namespace {

// Record offsets.
constexpr size_t kTime = 0;
constexpr size_t kMTime = 4;
constexpr size_t kOwner = 8;
// The piece count shifted left by one, with the has-hash flag in bit 0. The two times and the
// owner bytes fill exactly the 12 bytes before it, which Matches relies on to compare them in one
// memcmp.
constexpr size_t kPieces = 12;
constexpr size_t kSize = 16;
constexpr size_t kOTime = 24;

}  // namespace

// The static outlives every caller, so GetInfo can return a reference for kinds that have no info
// bytes.
const ByteVector& TorrentLoginRequisites::Empty() {
    static const ByteVector empty;
    return empty;
}

// Tested from the newest down: 0x04000001 would also pass the second test and stop at InfoV2 if
// the order were reversed.
TorrentLoginRequisites::Kind TorrentLoginRequisites::KindFor(uint32_t peerVersion) {
    if (peerVersion >= kInfoV3Version) return InfoV3;
    if (peerVersion >= kInfoV2Version) return InfoV2;
    return InfoV1;
}

TorrentLoginRequisites TorrentLoginRequisites::FromDict(const BencodedDict& dict) {
    TorrentLoginRequisites out;
    if (const BencEntity* info = dict.Get("i")) {
        const std::string_view bytes = Bencoding::TextOf(*info);
        out.info_.Assign(bytes.data(), bytes.size());
    } else if (const BencEntity* owner = dict.Get("o")) {
        const std::string_view bytes = Bencoding::TextOf(*owner);
        out.kind_ = InfoV2;
        out.owner_ = PeerID::FromBytes(bytes.data(), bytes.size());
        out.otime_ = uint64_t(dict.GetInt64("t", 0));
    } else if (const BencEntity* record = dict.Get("x")) {
        const std::string_view bytes = Bencoding::TextOf(*record);
        // Any other length leaves the default InfoV1 with empty bytes, so an InfoV3 value has all
        // 32 bytes that the offsets address.
        if (bytes.size() == kRecordSize) {
            out.kind_ = InfoV3;
            std::memcpy(out.record_.data(), bytes.data(), kRecordSize);
        }
    }
    return out;
}

TorrentLoginRequisites TorrentLoginRequisites::FromEntry(const SyncFileEntry& entry, uint32_t peerVersion,
                                                         const ShareContext& ctx) {
    TorrentLoginRequisites out;
    out.kind_ = KindFor(peerVersion);
    // Not looked up for InfoV1, which has no owner. A null owner leaves owner_ at its default, or
    // the record's owner bytes at zero.
    const PeerID* owner = out.kind_ == InfoV1 ? nullptr : entry.GetOwner(ctx);
    switch (out.kind_) {
        case InfoV1:
            out.info_ = entry.GetHash();
            break;
        case InfoV2:
            if (owner != nullptr) out.owner_ = *owner;
            out.otime_ = entry.GetOwnerTime();
            break;
        case InfoV3: {
            uint8_t* r = out.record_.data();
            // Raw times are 32 bits already; unset reads as 0xFFFFFFFF.
            ByteOrder::StoreLE32(r + kTime, entry.GetTimeRaw());
            ByteOrder::StoreLE32(r + kMTime, entry.GetMTimeRaw());
            // The record has room for only the last four bytes of the ID, copied in their own
            // order.
            if (owner != nullptr) std::memcpy(r + kOwner, owner->bytes.data() + PeerID::kSize - 4, 4);
            // Five pieces give 5 << 1 | 1 = 11 with a hash and 10 without.
            ByteOrder::StoreLE32(r + kPieces, entry.GetTotalPieces() << 1 | (entry.HasNoHash() ? 0u : 1u));
            ByteOrder::StoreLE64(r + kSize, entry.GetSize());
            ByteOrder::StoreLE64(r + kOTime, entry.GetOwnerTime());
            break;
        }
    }
    return out;
}

void TorrentLoginRequisites::ToDict(BencodedDict& dict) const {
    switch (kind_) {
        case InfoV1:
            dict.InsertByteVector("i", info_);
            break;
        case InfoV2:
            dict.InsertString("o", reinterpret_cast<const char*>(owner_.bytes.data()), PeerID::kSize);
            dict.InsertInt64("t", int64_t(otime_));
            break;
        case InfoV3:
            dict.InsertString("x", reinterpret_cast<const char*>(record_.data()), kRecordSize);
            break;
    }
}

std::optional<bool> TorrentLoginRequisites::HasHash() const {
    if (kind_ != InfoV3) return std::nullopt;
    // Little-endian storage puts the lowest bits in the first byte of the field, so this one byte
    // is enough.
    return (record_[kPieces] & 1) != 0;
}

bool TorrentLoginRequisites::operator==(const TorrentLoginRequisites& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case InfoV1:
            return info_ == other.info_;
        case InfoV2:
            return owner_.bytes == other.owner_.bytes && otime_ == other.otime_;
        case InfoV3:
            return record_ == other.record_;
    }
    return false;
}

bool TorrentLoginRequisites::Matches(const SyncFileEntry& entry, uint32_t peerVersion, const ShareContext& ctx) const {
    // Built for the version of the remote that sent this value, so both sides normally have the
    // same kind; differing kinds compare unequal below.
    const TorrentLoginRequisites local = FromEntry(entry, peerVersion, ctx);
    if (kind_ != InfoV3 || local.kind_ != InfoV3) return *this == local;
    const uint8_t* a = record_.data();
    const uint8_t* b = local.record_.data();
    // Setting bit 0 on both sides hides the hash flag: 10 and 11 both become 11, while other piece
    // counts still differ.
    const bool sameRecord = std::memcmp(a, b, kPieces) == 0 &&
                            (ByteOrder::LoadLE32(a + kPieces) | 1) == (ByteOrder::LoadLE32(b + kPieces) | 1) &&
                            ByteOrder::LoadLE64(a + kSize) == ByteOrder::LoadLE64(b + kSize);
    // A remote copy without hash: the owner time is not compared, nor the
    // hash bit.
    if (!*HasHash()) return sameRecord;
    // Whole equality, with hash bit and owner time included, is the usual case for a remote that
    // has the hash.
    if (record_ == local.record_) return true;
    // This device's own file, hashed by it for a peer and announced, but
    // come back unhashed with its older owner time after a kill: the remote
    // means these bytes, and checks them against the hash it holds.
    return sameRecord && entry.HasNoOwner() && entry.HasNoHash() &&
           ByteOrder::LoadLE64(a + kOTime) >= ByteOrder::LoadLE64(b + kOTime);
}

std::string TorrentLoginRequisites::ToString() const {
    char text[128];
    switch (kind_) {
        case InfoV1:
            return info_.ToString();
        case InfoV2:
            // Shows just the last two owner bytes: 0x0A and 0x1F print as 0A1F.
            std::snprintf(text, sizeof(text), "[%04X:%" PRIu64 "]",
                          unsigned(owner_.bytes[PeerID::kSize - 2]) << 8 | owner_.bytes[PeerID::kSize - 1], otime_);
            return text;
        case InfoV3: {
            const uint8_t* r = record_.data();
            // Owner and piece count are left out, so two unequal records can print the same text.
            // The longest result is 67 characters, well within the buffer.
            std::snprintf(text, sizeof(text), "[%u:%u:%" PRIu64 ":%" PRIu64 ":%u]", ByteOrder::LoadLE32(r + kTime),
                          ByteOrder::LoadLE32(r + kMTime), ByteOrder::LoadLE64(r + kSize),
                          ByteOrder::LoadLE64(r + kOTime), unsigned(r[kPieces] & 1));
            return text;
        }
    }
    return {};
}
