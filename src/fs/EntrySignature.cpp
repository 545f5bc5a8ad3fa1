// Signing and verifying entries with the folder key. The key's class lives
// below the entry record, so these members are defined here, with the record
// they read.

#include <string_view>

#include "core/events/EventIdGenerator.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"
#include "util/bencode/bencoding.h"
#include "util/path/PathVector.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kSignatureField = 2;
constexpr uint32_t kHashField = 3;
constexpr uint32_t kCarriedOverField = 29;
constexpr size_t kSignatureSize = 64;
constexpr size_t kSignedFieldsReserve = 1024;

const char* const kFolderKeySource = QS_ASSERT_SOURCE("core/FolderKey");
constexpr int kLineSignMode = 293;
constexpr int kLineVerifyMode = 267;

void PutU32(ByteVector& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.Append(b, sizeof(b));
}

void PutU64(ByteVector& out, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    out.Append(b, sizeof(b));
}

void PutBytes(ByteVector& out, const void* data, size_t len) {
    PutU32(out, static_cast<uint32_t>(len));
    if (len != 0) out.Append(data, len);
}

}  // namespace

// stand-in until the entry's peer form exists: the main part it signs.
// Carried-over keys come first; an existing key keeps its value.
void SyncFileEntry::WriteMainPart(BencodedDict& out, const ShareContext& /*ctx*/) const {
    const SyncFileEntry& e = *this;
    const FileEntryExtra::FieldView carried = FileEntryExtra(const_cast<SyncFileEntry*>(&e)).GetView(kCarriedOverField);
    if (carried.data != nullptr) {
        BencodedDict base(ByteVector(carried.data, carried.size));
        if (base.GetType() == BENC_DICT) out = std::move(base);
    }
    BencodedList& path = out.InsertList("path");
    const PathVectorT<std::string_view> components = e.GetPathView();
    for (size_t i = 0; i < components.Size(); ++i) path.AppendString(components[i].data(), components[i].size());
    out.InsertInt("state", static_cast<int32_t>(e.GetStateRaw()));
    out.InsertInt64("time", e.GetTime());
    out.InsertInt64("otime", static_cast<int64_t>(e.GetOwnerTime()));
    // The owner's id until the peer id table can name its peer.
    out.InsertInt64("owner", e.GetOwnerID());
    out.InsertInt("type", static_cast<int32_t>(e.GetType()));
    out.InsertInt64("mtime", e.GetMTimeRaw() == SyncFileEntry::kUnsetTime ? -1 : int64_t{e.GetMTimeRaw()});
    out.InsertInt64("size", static_cast<int64_t>(e.GetSize()));
    const FileEntryExtra::FieldView hash = FileEntryExtra(const_cast<SyncFileEntry*>(&e)).GetView(kHashField);
    if (hash.data != nullptr) out.InsertString("hash", reinterpret_cast<const char*>(hash.data), hash.size);
}

namespace {

// stand-in until the entry's signing form exists: the signed fields in a
// fixed binary sequence.
void WriteSignedFields(const SyncFileEntry& e, ByteVector& out) {
    out.clear();
    if (out.capacity() < kSignedFieldsReserve) out.reserve(kSignedFieldsReserve);
    const std::string path = e.GetPath();
    PutBytes(out, path.data(), path.size());
    PutU32(out, e.GetStateRaw());
    PutU32(out, e.GetType());
    PutU64(out, e.GetTimeRaw());
    PutU64(out, e.GetOwnerTime());
    PutU64(out, e.GetMTimeRaw());
    PutU64(out, e.GetSize());
    PutU32(out, e.GetOwnerID());
    const FileEntryExtra::FieldView hash = FileEntryExtra(const_cast<SyncFileEntry*>(&e)).GetView(kHashField);
    PutBytes(out, hash.data, hash.size);
}

}  // namespace

void FolderKey::BuildMessage(const SyncFileEntry& entry, const ShareContext& ctx, int line, ByteVector& out) const {
    switch (ctx.signFilesMode) {
        case 1: {
            BencodedDict main;
            entry.WriteMainPart(main, ctx);
            out = main.SerializeToByteVector();
            break;
        }
        case 2:
            WriteSignedFields(entry, out);
            break;
        default:
            AssertFailed(kFolderKeySource, line, kAssertCode);
    }
}

bool FolderKey::SignEntry(SyncFileEntry& entry, const ShareContext& ctx, bool touch) {
    // A read-only or v1 secret yields no signature; storing 64 bytes from an
    // empty result would read past it.
    if (!secret || !secret->CanSign()) return false;
    if (touch) entry.TouchOTime();
    ByteVector message;
    BuildMessage(entry, ctx, kLineSignMode, message);
    const ByteVector sig = secret->Sign(message);
    if (sig.size() != kSignatureSize) return false;
    FileEntryExtra(&entry).Set(kSignatureField, sig.data(), kSignatureSize, kSignatureSize);
    signTime = CachedWallClock.load(std::memory_order_relaxed);
    return true;
}

bool FolderKey::VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& ctx) const {
    // Signing off: entries carry no signature to check.
    if (ctx.signFilesMode == 0) return true;
    const FileEntryExtra::FieldView sig = FileEntryExtra(const_cast<SyncFileEntry*>(&entry)).GetView(kSignatureField);
    if (sig.data == nullptr) return false;
    if (!secret || !secret->HasSecret()) return false;
    ByteVector message;
    BuildMessage(entry, ctx, kLineVerifyMode, message);
    return secret->Verify(message.data(), message.size(), sig.data, sig.size);
}
