// Signing and verifying entries with the folder key. The key's class lives
// below the entry record, so these members are defined here, with the record
// they read.

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"

namespace {

constexpr uint32_t kSignatureField = 2;
constexpr size_t kSignatureSize = 64;

const char* const kFolderKeySource = QS_ASSERT_SOURCE("core/FolderKey");
constexpr int kLineSignMode = 293;
constexpr int kLineVerifyMode = 267;

// The mode comes from a setting or a stored folder record: one naming no
// signing form signs and verifies nothing.
bool IsKnownSignFilesMode(const ShareContext& ctx, const char* what) {
    if (ctx.signFilesMode == 1 || ctx.signFilesMode == 2) return true;
    LogPrintMasked(LOG_FILES, "FolderKey: cannot %s entry, unknown file signing mode %u", what, ctx.signFilesMode);
    return false;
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
            entry.WriteSigningForm(out, ctx);
            break;
        default:
            AssertFailed(kFolderKeySource, line, kAssertCode);
    }
}

bool FolderKey::SignEntry(SyncFileEntry& entry, const ShareContext& ctx, bool touch) {
    // A read-only or v1 secret yields no signature; storing 64 bytes from an
    // empty result would read past it.
    if (!secret || !secret->CanSign()) return false;
    if (!IsKnownSignFilesMode(ctx, "sign")) return false;
    if (touch) entry.TouchOTime();
    ByteVector message;
    BuildMessage(entry, ctx, kLineSignMode, message);
    const ByteVector sig = secret->Sign(message);
    if (sig.size() != kSignatureSize) return false;
    FileEntryExtra(&entry).Set(kSignatureField, sig.data(), kSignatureSize, kSignatureSize);
    signTime.store(CachedWallClock.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return true;
}

bool FolderKey::VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& ctx) const {
    // Signing off: entries carry no signature to check.
    if (ctx.signFilesMode == 0) return true;
    const FileEntryExtra::FieldView sig = FileEntryExtra(const_cast<SyncFileEntry*>(&entry)).GetView(kSignatureField);
    if (sig.data == nullptr) return false;
    if (!secret || !secret->HasSecret()) return false;
    if (!IsKnownSignFilesMode(ctx, "verify")) return false;
    ByteVector message;
    BuildMessage(entry, ctx, kLineVerifyMode, message);
    return secret->Verify(message.data(), message.size(), sig.data, sig.size);
}
