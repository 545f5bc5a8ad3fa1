#include "crypto/SyncFileEntry.h"

#include <atomic>

namespace {

constexpr size_t kEntrySignatureSize = 64;
constexpr size_t kSignedFieldsReserve = 1024;

// Event identifiers only grow; the core's counter replaces this one.
std::atomic<int64_t> gLastEventId{0};

void PutU32(ByteVector& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.Append(b, sizeof(b));
}

void PutI64(ByteVector& out, int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    out.Append(b, sizeof(b));
}

void PutBytes(ByteVector& out, const void* data, size_t len) {
    PutU32(out, static_cast<uint32_t>(len));
    out.Append(data, len);
}

}  // namespace

void SyncFileEntry::WriteBencodedMain(const SyncFileEntry& e, BencodedDict& out, const ShareContext&) {
    if (!e.extraMain.empty()) {
        BencodedDict base(e.extraMain);
        if (base.GetType() == BENC_DICT) out = std::move(base);
    }
    out.InsertStringChecked("path", e.path);
    out.InsertInt("state", e.state);
    out.InsertInt64("time", e.time);
    out.InsertInt64("otime", e.otime);
    if (!e.owner.empty()) out.InsertByteVector("owner", e.owner);
    out.InsertInt("type", e.type);
    out.InsertInt64("mtime", e.mtime);
    out.InsertInt64("size", e.size);
    if (!e.hash.empty()) out.InsertByteVector("hash", e.hash);
}

void SyncFileEntry::WriteSignedFields(const SyncFileEntry& e, ByteVector& out, const ShareContext&) {
    out.clear();
    if (out.capacity() < kSignedFieldsReserve) out.reserve(kSignedFieldsReserve);
    PutBytes(out, e.path.data(), e.path.size());
    PutU32(out, static_cast<uint32_t>(e.state));
    PutU32(out, static_cast<uint32_t>(e.type));
    PutI64(out, e.time);
    PutI64(out, e.otime);
    PutI64(out, e.mtime);
    PutI64(out, e.size);
    PutBytes(out, e.owner.data(), e.owner.size());
    PutBytes(out, e.hash.data(), e.hash.size());
}

std::pair<const uint8_t*, size_t> SyncFileEntry::GetSignature(const SyncFileEntry& e) {
    if (e.signature_.empty()) return {nullptr, 0};
    return {e.signature_.data(), e.signature_.size()};
}

void SyncFileEntry::SetSignature(SyncFileEntry& e, const uint8_t* sig) { e.signature_.Assign(sig, kEntrySignatureSize); }

void SyncFileEntry::SetReceivedSignature(SyncFileEntry& e, const void* sig, size_t len) {
    e.signature_.Assign(sig, len);
}

void SyncFileEntry::TouchOTime(SyncFileEntry& e) {
    e.otime = gLastEventId.fetch_add(1) + 1;
    e.modified = true;
}
