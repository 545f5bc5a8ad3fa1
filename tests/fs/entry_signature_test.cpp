#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "crypto/FolderKey.h"
#include "events/PeerID.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/time/CachedClock.h"
#include "util/time/CoreClock.h"

namespace entry_signature_test {

constexpr uint32_t kSignatureField = 2;

ByteVector Bytes(size_t n, uint8_t first) {
    ByteVector b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + 11 * i));
    return b;
}

const std::string kKeyV4Rw = "G" + Base32Encode(Bytes(32, 1));
const std::string kKeyV2Rw = "A" + Base32Encode(Bytes(20, 2));
const std::string kKeyV1Rw = Base32Encode(Bytes(20, 3));

SyncFileEntry Entry(const ShareContext& ctx) {
    SyncFileEntry e(ctx, PathVectorT<std::string>("docs/report.txt", '/'), Bytes(20, 40), 1, 4096, FT_FILE);
    e.SetTimeRaw(1700000000);
    e.SetOwnerTimeRaw(uint64_t{1} << 62);  // above any id the core draws in a test
    e.SetMTimeRaw(1700000001);
    e.SetOwnerIDRaw(3);
    return e;
}

ByteVector Signature(const SyncFileEntry& e) {
    return const_cast<SyncFileEntry&>(e).GetFieldBytes(kSignatureField);
}

void SetSignature(SyncFileEntry& e, const ByteVector& sig) {
    FileEntryExtra(&e).Set(kSignatureField, sig.data(), sig.size(), sig.size());
}

class EntrySignatureTest : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(EntrySignatureTest, SignedEntryVerifiesUntilACoveredFieldChanges) {
    const auto& [text, mode] = GetParam();
    auto key = FolderKey::Create(text, 2);
    ShareContext ctx;
    ctx.signFilesMode = mode;
    ctx.folderKey = key;
    // Both forms name the owner by its peer id: ids 3 and 4 name two peers.
    ctx.peerIds = std::make_shared<PeerIDStorage>(key);
    for (uint8_t i = 1; i <= 4; ++i) {
        PeerID peer;
        peer.bytes.fill(i);
        ctx.peerIds->GetOrAdd(peer);
    }
    const int64_t savedWall = CachedWallClock.exchange(1700001234);
    struct Restore {
        int64_t v;
        ~Restore() { CachedWallClock.store(v); }
    } restore{savedWall};

    SyncFileEntry e = Entry(ctx);
    ASSERT_TRUE(key->SignEntry(e, ctx, false));
    EXPECT_EQ(key->signTime, 1700001234);
    EXPECT_EQ(Signature(e).size(), 64u);
    EXPECT_TRUE(key->VerifyEntrySignature(e, ctx));

    // Each covered field, changed alone, breaks the signature.
    struct Change {
        const char* what;
        void (*apply)(SyncFileEntry&);
    };
    const Change changes[] = {
        {"time", [](SyncFileEntry& c) { c.SetTimeRaw(c.GetTimeRaw() + 1); }},
        {"otime", [](SyncFileEntry& c) { c.SetOwnerTimeRaw(c.GetOwnerTime() + 1); }},
        {"size", [](SyncFileEntry& c) { c.SetSizeRaw(c.GetSize() + 1); }},
        {"owner", [](SyncFileEntry& c) { c.SetOwnerIDRaw(c.GetOwnerID() + 1); }},
        {"state", [](SyncFileEntry& c) { c.SetStateRaw(SyncFileEntry::kDeleted); }},
        {"hash", [](SyncFileEntry& c) {
             ByteVector h = c.GetFieldBytes(3);
             h[5] ^= 1;
             FileEntryExtra(&c).Set(3, h.data(), h.size(), h.size());
         }},
    };
    for (const Change& change : changes) {
        SyncFileEntry changed = e;
        change.apply(changed);
        EXPECT_FALSE(key->VerifyEntrySignature(changed, ctx)) << change.what;
    }

    // Touching refreshes the owner time, which the new signature covers.
    const uint64_t before = e.GetOwnerTime();
    e.SetModified(false, false);
    ASSERT_TRUE(key->SignEntry(e, ctx, true));
    EXPECT_NE(e.GetOwnerTime(), before);
    EXPECT_TRUE(e.IsModified());
    EXPECT_TRUE(key->VerifyEntrySignature(e, ctx));
    SyncFileEntry older = e;
    older.SetOwnerTimeRaw(before);
    EXPECT_FALSE(key->VerifyEntrySignature(older, ctx));

    // A signature with one byte changed is refused.
    SyncFileEntry bad = e;
    ByteVector sig = Signature(e);
    sig[10] ^= 0x40;
    SetSignature(bad, sig);
    EXPECT_FALSE(key->VerifyEntrySignature(bad, ctx));

    // An entry without a signature fails while signing is on.
    EXPECT_FALSE(key->VerifyEntrySignature(Entry(ctx), ctx));

    // The read-only key verifies only once it has the folder's public key.
    auto ro = key->CreateReadOnlyCopy();
    EXPECT_FALSE(ro->VerifyEntrySignature(e, ctx));
    ASSERT_TRUE(ro->secret->SetPubKey(key->secret->GetPubKey()));
    EXPECT_TRUE(ro->VerifyEntrySignature(e, ctx));
    EXPECT_FALSE(ro->VerifyEntrySignature(older, ctx));

    // A read-only key cannot sign: false, and the entry stays as it was.
    SyncFileEntry untouched = Entry(ctx);
    const uint64_t otime = untouched.GetOwnerTime();
    const int64_t signTime = ro->signTime;
    EXPECT_FALSE(ro->SignEntry(untouched, ctx, true));
    EXPECT_EQ(untouched.GetOwnerTime(), otime);
    EXPECT_TRUE(Signature(untouched).empty());
    EXPECT_EQ(ro->signTime, signTime);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntrySignatureTest,
                         ::testing::Combine(::testing::Values(kKeyV4Rw, kKeyV2Rw), ::testing::Values(1u, 2u)));

TEST(EntrySignature, TouchDrawsRisingOwnerTimesFromTheCore) {
    ShareContext ctx;
    SyncFileEntry e = Entry(ctx);
    e.TouchOTime();
    const uint64_t first = e.GetOwnerTime();
    e.TouchOTime();
    EXPECT_GT(e.GetOwnerTime(), first);
    EXPECT_TRUE(e.IsModified());
}

TEST(EntrySignature, SigningOffAndOlderSecrets) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    ShareContext off;
    off.signFilesMode = 0;
    // Signing off: verifying has nothing to check and must not end the process.
    SyncFileEntry unsigned_ = Entry(off);
    EXPECT_TRUE(key->VerifyEntrySignature(unsigned_, off));
    SetSignature(unsigned_, Bytes(64, 7));
    EXPECT_TRUE(key->VerifyEntrySignature(unsigned_, off));

    // A v1 secret cannot sign and accepts every signature.
    auto v1 = FolderKey::Create(kKeyV1Rw, 1);
    ShareContext on;
    on.signFilesMode = 2;
    SyncFileEntry e = Entry(on);
    EXPECT_FALSE(v1->SignEntry(e, on, false));
    EXPECT_TRUE(Signature(e).empty());
    SetSignature(e, Bytes(64, 7));
    EXPECT_TRUE(v1->VerifyEntrySignature(e, on));
}

// The mode comes from a setting or a stored folder record: an unknown one
// makes no signature and accepts none, and the process goes on.
TEST(EntrySignature, UnknownSigningModeSignsAndVerifiesNothing) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    for (uint32_t mode : {3u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mode);
        ShareContext ctx;
        ctx.signFilesMode = mode;
        SyncFileEntry e = Entry(ctx);
        EXPECT_FALSE(key->SignEntry(e, ctx, false));
        EXPECT_TRUE(Signature(e).empty());
        SetSignature(e, Bytes(64, 7));
        EXPECT_FALSE(key->VerifyEntrySignature(e, ctx));
    }
}

}  // namespace entry_signature_test
