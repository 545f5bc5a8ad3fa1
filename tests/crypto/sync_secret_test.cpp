#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/SyncSecret.h"
#include "util/codec/Base64.h"

namespace {

// Independent reference values: OpenSSL's digests and Ed25519, not the code
// under test.
ByteVector Digest(const char* name, const void* data, size_t len) {
    unsigned int n = 0;
    ByteVector out;
    out.resize(EVP_MAX_MD_SIZE);
    EVP_Digest(data, len, out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}
ByteVector Sha256(const ByteVector& b) { return Digest("SHA256", b.data(), b.size()); }
ByteVector Sha1(const ByteVector& b) { return Digest("SHA1", b.data(), b.size()); }

ByteVector RefPublicKey(ByteVector seed) {
    seed.resize(32);  // shorter seeds are zero-extended
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    ByteVector pub;
    pub.resize(32);
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    EVP_PKEY_free(key);
    return pub;
}

bool RefVerify(const ByteVector& pub, const ByteVector& msg, const ByteVector& sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

ByteVector Bytes(size_t n, uint8_t first) {
    ByteVector b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + 7 * i));
    return b;
}

std::string Text(const Secrets::String& s) { return std::string(s.View()); }

std::shared_ptr<SyncSecret> Parse(const std::string& text) { return CreateSyncSecret(text); }

const std::string kV4Rw = "G" + Base32Encode(Bytes(32, 1));
const std::string kV2Rw = "A" + Base32Encode(Bytes(20, 2));
const std::string kV1Rw = Base32Encode(Bytes(20, 3));

TEST(SyncSecretTest, TextFormsParseToTheirKind) {
    enum Kind { V4, V2, V1 };
    struct Case {
        std::string text;
        Kind kind;
        int type;
        bool canSign;
        size_t shareIdSize;
        int version;
    } cases[] = {
        {kV4Rw, V4, 1, true, 32, 2},
        {"H" + Base32Encode(Bytes(32, 4)), V4, 2, false, 32, 2},
        {kV2Rw, V2, 1, true, 20, 1},
        {"B" + Base32Encode(Bytes(20, 5)), V2, 2, false, 20, 1},
        // A v1 text's version follows whatever letter it happens to begin with.
        {kV1Rw, V1, 1, false, 32, -1},
        {"R" + Base32Encode(Bytes(20, 6)), V1, 2, false, 32, 0},
        {Base64Encode(Bytes(40, 7)), V1, 1, false, 32, -1},
        {Base64Encode(ByteVector(std::string("RONLY") + std::string(40, 'k'))), V1, 2, false, 32, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = Parse(c.text);
        ASSERT_TRUE(s);
        EXPECT_EQ(dynamic_cast<SyncSecret_v4*>(s.get()) != nullptr, c.kind == V4);
        EXPECT_EQ(dynamic_cast<SyncSecret_v2*>(s.get()) != nullptr, c.kind == V2);
        EXPECT_EQ(dynamic_cast<SyncSecret_v1*>(s.get()) != nullptr, c.kind == V1);
        EXPECT_TRUE(s->IsValid());
        EXPECT_EQ(s->GetSecretType(), c.type);
        EXPECT_EQ(s->IsReadWrite(), c.type == 1);
        EXPECT_FALSE(s->IsReadWriteM());
        EXPECT_EQ(s->CanSign(), c.canSign);
        EXPECT_EQ(s->GetShareID().size(), c.shareIdSize);
        EXPECT_TRUE(SyncSecret::IsValidShareID(s->GetShareID()));
        if (c.version >= 0) {
            EXPECT_EQ(s->GetVersion(), c.version);
        }
        EXPECT_EQ(Text(s->GetFullString()), c.text);
        EXPECT_TRUE(s->HasNoSuffix());
        EXPECT_TRUE(s->HasSecret());

        // The read-only text names the same folder and parses back as read-only.
        const std::string ro = s->GetReadOnlyFullStringPlain();
        auto r = Parse(ro);
        ASSERT_TRUE(r) << ro;
        EXPECT_EQ(r->GetSecretType(), 2);
        EXPECT_EQ(r->GetShareID(), s->GetShareID());
        EXPECT_EQ(r->GetEncryptionKey().GetUnprotected(), s->GetEncryptionKey().GetUnprotected());
        EXPECT_EQ(r->GetReadOnlyFullStringPlain(), ro);
        if (c.type == 2) {
            EXPECT_EQ(ro, c.text);
        }
    }
}

TEST(SyncSecretTest, V4DerivationChain) {
    const ByteVector seed = Bytes(32, 1);
    auto s = Parse(kV4Rw);
    ASSERT_TRUE(s);
    const ByteVector pub = RefPublicKey(seed);
    EXPECT_EQ(s->GetPubKey().GetUnprotected(), pub);
    const ByteVector ro = Sha256(pub);
    EXPECT_EQ(Text(s->GetReadOnlySecret()), "H" + Base32Encode(ro));
    EXPECT_EQ(s->GetEncryptionKey().GetUnprotected(), ro);
    EXPECT_EQ(s->GetShareID(), Sha256(ro));
    EXPECT_EQ(Text(s->GetReadOnlySecret()).size(), 53u);
}

TEST(SyncSecretTest, V2DerivationChainUsesZeroExtendedSeedAndSha1) {
    const ByteVector seed = Bytes(20, 2);
    auto s = Parse(kV2Rw);
    ASSERT_TRUE(s);
    const ByteVector pub = RefPublicKey(seed);
    EXPECT_EQ(s->GetPubKey().GetUnprotected(), pub);
    const ByteVector ro = Sha1(pub);
    EXPECT_EQ(Text(s->GetReadOnlySecret()), "B" + Base32Encode(ro));
    EXPECT_EQ(s->GetShareID(), Sha1(ro));
}

TEST(SyncSecretTest, V1KeysAreStretchedOrTaken) {
    // 32 base-32 characters: the key is the payload's digest cut to 20 bytes.
    const ByteVector payload = Bytes(20, 3);
    auto s = Parse(kV1Rw);
    ASSERT_TRUE(s);
    ByteVector key = Sha256(payload);
    key.resize(20);
    EXPECT_EQ(s->GetEncryptionKey().GetUnprotected(), key);
    EXPECT_EQ(s->GetShareID(), Sha256(key));
    EXPECT_EQ(Text(s->GetReadOnlySecret()), "R" + Base32Encode(key));
    EXPECT_TRUE(s->GetPubKey().empty());

    // A 40-byte Base64 payload: the digest repeated up to 40 bytes; the
    // read-only form of a key of 32 bytes or more is Base64 with "RONLY".
    const ByteVector longPayload = Bytes(40, 7);
    auto l = Parse(Base64Encode(longPayload));
    ASSERT_TRUE(l);
    ByteVector longKey = Sha256(longPayload);
    longKey.insert(longKey.end(), longKey.begin(), longKey.begin() + 8);
    EXPECT_EQ(l->GetEncryptionKey().GetUnprotected(), longKey);
    ByteVector tagged(std::string("RONLY"));
    tagged.Append(longKey.data(), longKey.size());
    EXPECT_EQ(Text(l->GetReadOnlySecret()), Base64Encode(tagged));
}

TEST(SyncSecretTest, RejectedTexts) {
    const std::string ronly9 = Base64Encode(ByteVector(std::string("RONLY") + std::string(9, 'x')));
    const std::string ronlyOnly = Base64Encode(ByteVector(std::string("RONLY")));
    const char* cases[] = {
        "",
        "@G",
        "tooshort",
        // Lower-case prefix: neither v2 nor (33 characters without "R") v1.
        "aAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "XAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        // Invalid base-32 character in a fixed-length text.
        "B9AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA9",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(Parse(c));
    }
    // "RONLY" with 9 bytes or fewer after it is too short to be a key; the
    // trailing padding brings the text to the Base64 length.
    EXPECT_FALSE(Parse(ronly9 + std::string(41 - ronly9.size(), '=')));
    EXPECT_FALSE(Parse(ronlyOnly + std::string(41 - ronlyOnly.size(), '=')));
    // One byte more is a key.
    const std::string ronly10 = Base64Encode(ByteVector(std::string("RONLY") + std::string(10, 'x')));
    auto ok = Parse(ronly10 + std::string(41 - ronly10.size(), '='));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->GetSecretType(), 2);
    EXPECT_EQ(ok->GetEncryptionKey().size(), 10u);
}

TEST(SyncSecretTest, LenientPayloadCharacters) {
    // Lower case is read; the rebuilt read-only text is upper case.
    const std::string ro = "H" + Base32Encode(Bytes(32, 9));
    std::string lower = ro;
    for (size_t i = 1; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    auto s = Parse(lower);
    ASSERT_TRUE(s);
    EXPECT_EQ(Text(s->GetReadOnlySecret()), ro);
    EXPECT_EQ(s->GetShareID(), Parse(ro)->GetShareID());

    // A "-" counts towards the length but decodes to nothing.
    const std::string b = "B-" + Base32Encode(Bytes(20, 5)).substr(1);
    auto sb = Parse(b);
    ASSERT_TRUE(sb);
    EXPECT_TRUE(dynamic_cast<SyncSecret_v2*>(sb.get()));
    EXPECT_EQ(sb->GetSecretType(), 2);
    EXPECT_EQ(sb->GetEncryptionKey().size(), 19u);
    EXPECT_TRUE(sb->GetShareID().empty());
    EXPECT_FALSE(SyncSecret::IsValidShareID(sb->GetShareID()));

    auto sh = Parse("H-" + Base32Encode(Bytes(32, 4)).substr(1));
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->GetSecretType(), 2);
    EXPECT_TRUE(sh->GetShareID().empty());

    for (const std::string& rw : {"A-" + kV2Rw.substr(2), "G-" + kV4Rw.substr(2)}) {
        SCOPED_TRACE(rw);
        auto s2 = Parse(rw);
        ASSERT_TRUE(s2);
        EXPECT_EQ(s2->GetSecretType(), 1);
        EXPECT_TRUE(SyncSecret::IsValidShareID(s2->GetShareID()));
        EXPECT_TRUE(s2->CanSign());
    }
}

TEST(SyncSecretTest, InvalidV4PayloadFallsBackToV1Base64) {
    // '=' is not base-32, so this is no v4 text; as Base64 it gives 39 bytes.
    const std::string text = "G" + std::string(51, 'Q') + "=";
    ASSERT_EQ(text.size(), 53u);
    auto s = Parse(text);
    ASSERT_TRUE(s);
    EXPECT_TRUE(dynamic_cast<SyncSecret_v1*>(s.get()));
    EXPECT_EQ(s->GetSecretType(), 1);
    EXPECT_EQ(s->GetEncryptionKey().size(), 39u);
}

TEST(SyncSecretTest, SuffixIsKeptButTakesNoPart) {
    const std::string full = kV2Rw + "@some@thing";
    auto s = Parse(full);
    ASSERT_TRUE(s);
    EXPECT_EQ(Text(s->GetFullString()), full);
    EXPECT_EQ(s->GetSuffix(), "some@thing");
    EXPECT_FALSE(s->HasNoSuffix());
    auto plain = Parse(kV2Rw);
    EXPECT_EQ(s->GetShareID(), plain->GetShareID());
    EXPECT_EQ(s->GetReadOnlyFullStringPlain(), Text(plain->GetReadOnlySecret()) + "@some@thing");
    EXPECT_EQ(Text(s->GetReadOnlyFullString()), s->GetReadOnlyFullStringPlain());
    EXPECT_FALSE(*s == *plain);
    EXPECT_TRUE(*s == *Parse(full));
}

TEST(SyncSecretTest, SignAndVerify) {
    const ByteVector msg(std::string("entry bytes"));
    for (const std::string& text : {kV4Rw, kV2Rw}) {
        SCOPED_TRACE(text);
        auto s = Parse(text);
        ASSERT_TRUE(s);
        const ByteVector sig = s->Sign(msg);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_EQ(s->Sign(msg), sig);  // deterministic
        // v4 signs the message itself, v2 its SHA-1.
        const ByteVector signedBytes = text[0] == 'G' ? msg : Sha1(msg);
        EXPECT_TRUE(RefVerify(s->GetPubKey().GetUnprotected(), signedBytes, sig));
        EXPECT_TRUE(s->Verify(msg.data(), msg.size(), sig.data(), sig.size()));

        ByteVector changed = msg;
        changed[3] ^= 1;
        EXPECT_FALSE(s->Verify(changed.data(), changed.size(), sig.data(), sig.size()));
        ByteVector badSig = sig;
        badSig[10] ^= 0x40;
        EXPECT_FALSE(s->Verify(msg.data(), msg.size(), badSig.data(), badSig.size()));

        // A peer's signature of the wrong length is refused without reading
        // past its end; a longer one is not cut down to 64 bytes.
        ByteVector longer = sig;
        longer.push_back(0);
        EXPECT_FALSE(s->Verify(msg.data(), msg.size(), sig.data(), 63));
        EXPECT_FALSE(s->Verify(msg.data(), msg.size(), longer.data(), longer.size()));
        EXPECT_FALSE(s->Verify(msg.data(), msg.size(), nullptr, 0));
        EXPECT_FALSE(s->Verify(msg.data(), msg.size(), nullptr, 64));

        // The read-only twin neither signs nor verifies until it accepts the key.
        auto ro = Parse(s->GetReadOnlyFullStringPlain());
        ASSERT_TRUE(ro);
        EXPECT_TRUE(ro->Sign(msg).empty());
        EXPECT_FALSE(ro->Verify(msg.data(), msg.size(), sig.data(), sig.size()));
        EXPECT_FALSE(ro->SetPubKey(Secrets::Blob(RefPublicKey(Bytes(32, 99)))));
        ByteVector shortKey = s->GetPubKey().GetUnprotected();
        shortKey.pop_back();
        EXPECT_FALSE(ro->SetPubKey(Secrets::Blob(std::move(shortKey))));
        EXPECT_TRUE(ro->GetPubKey().empty());
        EXPECT_TRUE(ro->SetPubKey(s->GetPubKey()));
        EXPECT_TRUE(ro->Verify(msg.data(), msg.size(), sig.data(), sig.size()));
        EXPECT_FALSE(ro->Verify(changed.data(), changed.size(), sig.data(), sig.size()));
        // A read-write secret takes no key from outside.
        EXPECT_FALSE(s->SetPubKey(s->GetPubKey()));
    }
}

TEST(SyncSecretTest, EmptyMessageSigns) {
    auto s = Parse(kV4Rw);
    const ByteVector sig = s->Sign(ByteVector());
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(s->Verify(nullptr, 0, sig.data(), sig.size()));
}

TEST(SyncSecretTest, V1NeitherSignsNorRefuses) {
    auto s = Parse(kV1Rw);
    EXPECT_TRUE(s->Sign(ByteVector(std::string("x"))).empty());
    const uint8_t junk[3] = {1, 2, 3};
    EXPECT_TRUE(s->Verify(junk, 3, junk, 3));
    EXPECT_TRUE(s->SetPubKey(Secrets::Blob(Bytes(32, 1))));
    EXPECT_TRUE(s->GetPubKey().empty());
}

TEST(SyncSecretTest, MakeReadOnlyKeepsFolderAndVerifies) {
    auto s = Parse(kV2Rw + "@tag");
    const ByteVector msg(std::string("before"));
    const ByteVector sig = s->Sign(msg);
    const ByteVector shareId = s->GetShareID();
    s->MakeReadOnly();
    const std::string full = Text(s->GetFullString());
    EXPECT_EQ(full.substr(0, 1), "B");
    EXPECT_EQ(full.size(), 33u + 4u);
    EXPECT_EQ(s->GetSuffix(), "tag");
    EXPECT_EQ(s->GetSecretType(), 2);
    EXPECT_FALSE(s->CanSign());
    EXPECT_EQ(s->GetShareID(), shareId);
    EXPECT_TRUE(s->Sign(msg).empty());
    EXPECT_TRUE(s->Verify(msg.data(), msg.size(), sig.data(), sig.size()));
}

TEST(SyncSecretTest, MergeFromSameFolderOnly) {
    auto rw = Parse(kV2Rw);
    auto ro = Parse(rw->GetReadOnlyFullStringPlain());
    ASSERT_TRUE(ro->SetPubKey(rw->GetPubKey()));
    auto other = Parse("A" + Base32Encode(Bytes(20, 50)));
    EXPECT_FALSE(ro->MergeFrom(other));
    EXPECT_FALSE(ro->MergeFrom(nullptr));
    EXPECT_FALSE(ro->MergeFrom(Parse(kV4Rw)));
    EXPECT_EQ(ro->GetSecretType(), 2);

    EXPECT_TRUE(ro->MergeFrom(rw));
    EXPECT_TRUE(*ro == *rw);
    EXPECT_TRUE(ro->CanSign());
    const ByteVector msg(std::string("m"));
    EXPECT_EQ(ro->Sign(msg), rw->Sign(msg));

    // Merging a secret into itself changes nothing.
    EXPECT_TRUE(rw->MergeFrom(rw));
    EXPECT_EQ(Text(rw->GetFullString()), kV2Rw);
    EXPECT_EQ(rw->Sign(msg).size(), 64u);

    // A read-only secret without a key keeps the public key it had.
    auto roNoKey = Parse(rw->GetReadOnlyFullStringPlain());
    auto roKeyed = Parse(rw->GetReadOnlyFullStringPlain());
    ASSERT_TRUE(roKeyed->SetPubKey(rw->GetPubKey()));
    EXPECT_TRUE(roKeyed->MergeFrom(roNoKey));
    EXPECT_EQ(roKeyed->GetPubKey().GetUnprotected(), rw->GetPubKey().GetUnprotected());
}

TEST(SyncSecretTest, GeneratedSecrets) {
    auto v2 = CreateSyncSecret(GenerateSyncSecret());
    ASSERT_TRUE(v2);
    EXPECT_TRUE(dynamic_cast<SyncSecret_v2*>(v2.get()));
    EXPECT_EQ(v2->GetSecretType(), 1);
    EXPECT_EQ(v2->GetShareID().size(), 20u);
    EXPECT_EQ(Text(v2->GetFullString()).size(), 33u);

    auto v4 = CreateSyncSecret(GenerateSyncSecretV4());
    ASSERT_TRUE(v4);
    EXPECT_TRUE(dynamic_cast<SyncSecret_v4*>(v4.get()));
    EXPECT_EQ(v4->GetShareID().size(), 32u);
    EXPECT_EQ(Text(v4->GetFullString()).size(), 53u);
    EXPECT_FALSE(Text(GenerateSyncSecretV4()) == Text(GenerateSyncSecretV4()));
}

TEST(SyncSecretTest, ShareIdHelpers) {
    SyncSecret_Bad bad(ByteVector(std::string("\x01\x02\xab\x0f", 4)));
    EXPECT_FALSE(bad.IsValid());
    EXPECT_FALSE(bad.HasSecret());
    EXPECT_FALSE(bad.CanSign());
    EXPECT_EQ(bad.GetSecretType(), 0);
    EXPECT_EQ(bad.GetShortShareID(), "AB0F");
    EXPECT_TRUE(Text(bad.GetReadOnlySecret()).empty());
    EXPECT_FALSE(SyncSecret::IsValidShareID(bad.GetShareID()));
    EXPECT_TRUE(SyncSecret::IsValidShareID(ByteVector(std::string(20, 'x'))));
    EXPECT_TRUE(SyncSecret::IsValidShareID(ByteVector(std::string(32, 'x'))));
    EXPECT_FALSE(SyncSecret::IsValidShareID(ByteVector(std::string(21, 'x'))));
    EXPECT_EQ(SyncSecret_Bad(ByteVector()).GetShortShareID(), "");
}

TEST(SyncSecretDeathTest, UnofferedOperationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto v4 = Parse(kV4Rw);
    EXPECT_DEATH(v4->MakeReadOnly(), "");
    EXPECT_DEATH(v4->MergeFrom(v4), "");
    auto ro = Parse("B" + Base32Encode(Bytes(20, 5)));
    EXPECT_DEATH(ro->MakeReadOnly(), "");
    SyncSecret_Bad bad(ByteVector(std::string(20, 'x')));
    EXPECT_DEATH(bad.Sign(ByteVector()), "");
    EXPECT_DEATH(bad.Verify(nullptr, 0, nullptr, 0), "");
}

}  // namespace
