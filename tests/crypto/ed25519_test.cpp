/*
 * Tests the SHA-512 and Ed25519 code at two levels: plain functions on raw byte arrays, and the
 * ED25519PrivateKey and ED25519PublicKey objects. Expected values come from the RFC 8032 vectors,
 * from OpenSSL run on the same input, or from group arithmetic that predicts the result. A typical
 * test goes from seed to KeyPair to signature and then alters one part. The random generators have
 * fixed seeds, so their failures repeat; default-constructed key objects differ from run to run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Ed25519Key.h"
#include "crypto/KeyObject.h"
#include "crypto/ed25519/Ed25519.h"
#include "crypto/ed25519/Sha512.h"

namespace {

using Raw = std::vector<uint8_t>;

// Reads two digits at a time, so "af82" gives {0xAF, 0x82}. An empty string gives no bytes, and a
// single digit left at the end is ignored.
Raw RawFromHex(const std::string& hex) {
    Raw out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

ByteVector Bv(const Raw& b) { return ByteVector(b.data(), b.size()); }

// All fields are hex text. The seed and public key decode to 32 bytes each and the signature to
// 64: R in the first half, S in the second.
struct RfcVector {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1-3.
const RfcVector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The private key is the 32-byte seed followed by a copy of the public key; signing uses both
// halves, so they have to belong together.
struct KeyPair {
    uint8_t pk[32];
    uint8_t sk[64];
};

KeyPair MakeKeys(const Raw& seed) {
    KeyPair kp;
    EXPECT_TRUE(Ed25519KeyPairFromSeed(seed.data(), seed.size(), kp.pk, kp.sk));
    return kp;
}

Raw Sign(const KeyPair& kp, const Raw& msg) {
    Raw sig(64);
    EXPECT_TRUE(Ed25519Sign(msg.empty() ? nullptr : msg.data(), msg.size(), kp.sk, sig.data()));
    return sig;
}

bool Verify(const uint8_t* pk, const Raw& msg, const Raw& sig) {
    return Ed25519Verify(msg.empty() ? nullptr : msg.data(), msg.size(), sig.data(), pk);
}

// Reference signature and public key from the TLS library, for cross-checks.
void OpenSslSign(const Raw& seed, const Raw& msg, Raw& pk, Raw& sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    // ASSERT macros need a function returning void, which is why the key and signature come back
    // through reference parameters.
    ASSERT_NE(key, nullptr);
    size_t pkLen = 32;
    pk.assign(32, 0);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pk.data(), &pkLen), 1);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own SHA-512 hashing, and the
    // signature is made by the one-shot EVP_DigestSign below.
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    size_t sigLen = 64;
    sig.assign(64, 0);
    ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sigLen, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

Raw RandomBytes(std::mt19937& rng, size_t n) {
    Raw b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// a + b for 32-byte little-endian integers (no overflow expected here).
Raw AddLE(const uint8_t* a, const uint8_t* b) {
    Raw out(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned s = a[i] + b[i] + carry;
        out[i] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
    return out;
}

// The group order L, little-endian.
const Raw kOrder = RawFromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(Sha512, MatchesFipsVectorAndReference) {
    uint8_t out[64];
    Sha512::Digest("abc", 3, out);
    EXPECT_EQ(Raw(out, out + 64),
              RawFromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));

    // Every length around the block and length-field boundaries, fed in uneven pieces.
    std::mt19937 rng(7);
    // 400 bytes span three full 128-byte blocks and part of a fourth. Padding needs one byte plus
    // a 16-byte length, so a tail of 111 bytes still fits (111 + 1 + 16 = 128) while 112 forces
    // another block.
    Raw data = RandomBytes(rng, 400);
    for (size_t len = 0; len <= data.size(); ++len) {
        uint8_t ref[64];
        unsigned refLen = 0;
        ASSERT_EQ(EVP_Digest(data.data(), len, ref, &refLen, EVP_sha512(), nullptr), 1);
        Sha512 h;
        // The piece size runs 1, 4, 13, 40, 121, 62 and so on, so long inputs are cut at offsets
        // 1, 5, 18, 58 and 179. The formula never gives 0, which keeps the loop advancing.
        size_t pos = 0, step = 1;
        while (pos < len) {
            size_t n = std::min(step, len - pos);
            h.Update(data.data() + pos, n);
            pos += n;
            step = step * 3 % 151 + 1;
        }
        h.Final(out);
        ASSERT_EQ(std::memcmp(out, ref, 64), 0) << "length " << len;
    }
}

TEST(Ed25519, RfcVectorsDeriveSignAndVerify) {
    for (const auto& v : kRfcVectors) {
        SCOPED_TRACE(v.publicKey);
        Raw seed = RawFromHex(v.seed), msg = RawFromHex(v.message);
        KeyPair kp = MakeKeys(seed);
        EXPECT_EQ(Raw(kp.pk, kp.pk + 32), RawFromHex(v.publicKey));
        EXPECT_EQ(Raw(kp.sk, kp.sk + 32), seed);
        EXPECT_EQ(std::memcmp(kp.sk + 32, kp.pk, 32), 0);
        Raw sig = Sign(kp, msg);
        EXPECT_EQ(sig, RawFromHex(v.signature));
        EXPECT_TRUE(Verify(kp.pk, msg, sig));

        Raw badR = sig;
        badR[5] ^= 0x10;
        EXPECT_FALSE(Verify(kp.pk, msg, badR));
        Raw badS = sig;
        badS[40] ^= 0x01;
        EXPECT_FALSE(Verify(kp.pk, msg, badS));
        Raw otherMsg = msg;
        otherMsg.push_back(0);
        EXPECT_FALSE(Verify(kp.pk, otherMsg, sig));
    }
}

TEST(Ed25519, MatchesReferenceImplementation) {
    std::mt19937 rng(12345);
    // Ed25519 hashes the message behind a 32-byte prefix and once more behind the 64 bytes of R
    // and public key. Lengths around 64 therefore bring the second input close to a block
    // boundary, for example 64 + 64 = 128.
    for (size_t len : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 239u, 240u, 256u, 1000u}) {
        for (int rep = 0; rep < 4; ++rep) {
            Raw seed = RandomBytes(rng, 32), msg = RandomBytes(rng, len);
            Raw refPk, refSig;
            OpenSslSign(seed, msg, refPk, refSig);
            KeyPair kp = MakeKeys(seed);
            ASSERT_EQ(Raw(kp.pk, kp.pk + 32), refPk);
            ASSERT_EQ(Sign(kp, msg), refSig) << "length " << len;
            ASSERT_TRUE(Verify(kp.pk, msg, refSig));
        }
    }
}

// A 20-byte seed gains 12 zero bytes and must give the same pair as the 32-byte seed spelled out.
// Comparing all 64 private bytes also shows that the padded seed is what gets stored.
TEST(Ed25519, ShortSeedIsZeroPadded) {
    Raw seed20 = RawFromHex("0102030405060708090a0b0c0d0e0f1011121314");
    Raw seed32 = seed20;
    seed32.resize(32, 0);
    KeyPair a = MakeKeys(seed20), b = MakeKeys(seed32);
    EXPECT_EQ(std::memcmp(a.pk, b.pk, 32), 0);
    EXPECT_EQ(std::memcmp(a.sk, b.sk, 64), 0);

    KeyPair empty;
    ASSERT_TRUE(Ed25519KeyPairFromSeed(nullptr, 0, empty.pk, empty.sk));
    KeyPair zeros = MakeKeys(Raw(32, 0));
    EXPECT_EQ(std::memcmp(empty.sk, zeros.sk, 64), 0);
}

TEST(Ed25519, OverlongSeedIsRefusedWithoutWriting) {
    Raw seed(33, 0x11);
    // One byte more than each output needs, so the fill pattern also exposes a write just past the
    // end.
    uint8_t pk[33], sk[65];
    std::memset(pk, 0x5A, sizeof(pk));
    std::memset(sk, 0x5A, sizeof(sk));
    EXPECT_FALSE(Ed25519KeyPairFromSeed(seed.data(), seed.size(), pk, sk));
    for (uint8_t c : pk) EXPECT_EQ(c, 0x5A);
    for (uint8_t c : sk) EXPECT_EQ(c, 0x5A);
}

TEST(Ed25519, EmptyMessageWithNullPointerAndDeterminism) {
    KeyPair kp = MakeKeys(Raw(32, 0x42));
    uint8_t s1[64], s2[64];
    ASSERT_TRUE(Ed25519Sign(nullptr, 0, kp.sk, s1));
    // The nonce is derived from the private key and message, without a random source, so signing
    // twice yields the same 64 bytes.
    ASSERT_TRUE(Ed25519Sign(nullptr, 0, kp.sk, s2));
    EXPECT_EQ(std::memcmp(s1, s2, 64), 0);
    EXPECT_TRUE(Ed25519Verify(nullptr, 0, s1, kp.pk));

    Raw msg(300, 0x33);
    EXPECT_EQ(Sign(kp, msg), Sign(kp, msg));
}

TEST(Ed25519, AnyFlippedBitIsRejected) {
    KeyPair kp = MakeKeys(RawFromHex(kRfcVectors[2].seed));
    Raw msg = RawFromHex("af82c0ffee");
    Raw sig = Sign(kp, msg);
    ASSERT_TRUE(Verify(kp.pk, msg, sig));
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
        Raw m = msg;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Verify(kp.pk, m, sig)) << "message bit " << bit;
    }
    // 256 bits cover the R half of the signature and equally the public key, so one loop serves
    // both. A changed key either fails to decode or names another point, and each case must end in
    // false.
    for (size_t bit = 0; bit < 256; ++bit) {
        Raw s = sig;
        s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Verify(kp.pk, msg, s)) << "R bit " << bit;
        uint8_t pk[32];
        std::memcpy(pk, kp.pk, 32);
        pk[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Verify(pk, msg, sig)) << "key bit " << bit;
    }
}

TEST(Ed25519, MismatchedPrivateKeyHalfGivesInvalidSignatures) {
    KeyPair a = MakeKeys(Raw(32, 1)), b = MakeKeys(Raw(32, 2));
    // The secret scalar now comes from a's seed while the hash k covers b's public key. Checked
    // against b, k agrees but the scalar does not; checked against a, the scalar agrees but k
    // differs. Neither key accepts the signature.
    std::memcpy(a.sk + 32, b.pk, 32);
    Raw msg = {1, 2, 3};
    Raw sig = Sign(a, msg);
    EXPECT_FALSE(Verify(b.pk, msg, sig));
    KeyPair real = MakeKeys(Raw(32, 1));
    EXPECT_FALSE(Verify(real.pk, msg, sig));
}

TEST(Ed25519, HighSIsRejectedAndSPlusOrderIsAccepted) {
    KeyPair kp = MakeKeys(Raw(32, 9));
    for (uint8_t i = 0; i < 8; ++i) {
        Raw msg = {i, 0xAB};
        Raw sig = Sign(kp, msg);
        // S + L stays below 2^253 for all but a negligible share of S.
        Raw plusL = AddLE(sig.data() + 32, kOrder.data());
        // Bit 5 of byte 31 is bit 31 * 8 + 5 = 253, so a top byte below 0x20 means a value below
        // 2^253.
        ASSERT_LT(plusL[31], 0x20);
        Raw bumped = sig;
        std::copy(plusL.begin(), plusL.end(), bumped.begin() + 32);
        // L times the base point is the identity, so [S + L]B equals [S]B and the equation still
        // holds. The accepted range for S ends at 2^253, not at L.
        EXPECT_TRUE(Verify(kp.pk, msg, bumped));
        // S + 2L is at least 2^253: rejected although it is S modulo L.
        Raw plus2L = AddLE(plusL.data(), kOrder.data());
        ASSERT_GE(plus2L[31], 0x20);
        std::copy(plus2L.begin(), plus2L.end(), bumped.begin() + 32);
        EXPECT_FALSE(Verify(kp.pk, msg, bumped));
    }
    for (uint8_t top : {0x20, 0x40, 0x80, 0xFF}) {
        Raw msg = {5};
        Raw sig = Sign(kp, msg);
        sig[63] = static_cast<uint8_t>(sig[63] | top);
        EXPECT_FALSE(Verify(kp.pk, msg, sig));
    }
}

TEST(Ed25519, MalformedPublicKeysFailCleanly) {
    Raw msg = {1, 2, 3};
    KeyPair kp = MakeKeys(Raw(32, 3));
    Raw sig = Sign(kp, msg);
    // y = 2 and y = 7 have no x on the curve.
    for (uint8_t y : {2, 7}) {
        // The other 31 bytes are zero, so this encodes y = 2 or 7 with the sign bit clear. Setting
        // byte 31 to 0x80 asks for the other sign of x, which does not exist either.
        uint8_t pk[32] = {y};
        EXPECT_FALSE(Verify(pk, msg, sig));
        pk[31] = 0x80;
        EXPECT_FALSE(Verify(pk, msg, sig));
    }
    uint8_t allOnes[32];
    std::memset(allOnes, 0xFF, sizeof(allOnes));
    EXPECT_FALSE(Verify(allOnes, msg, sig));
}

TEST(Ed25519, LenientKeyDecoding) {
    // The identity point: with S = 0 and R the identity, [S]B - [k]A is the
    // identity for any message. Its encodings with y reduced from p + 1 and
    // with the sign bit set on x = 0 are accepted as the same point.
    Raw sig(64, 0);
    // The identity has x = 0 and y = 1, so its encoding is a 1 followed by zeros. Bytes 32 to 63
    // stay zero and form S.
    sig[0] = 1;
    Raw identity(32, 0);
    identity[0] = 1;
    Raw identitySigned = identity;
    identitySigned[31] = 0x80;
    // p is 2^255 - 19, whose lowest byte is 0xED; with 0xEE the value is p + 1, which reduces to y
    // = 1.
    Raw yPlusP = RawFromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    Raw msg = {9, 9, 9};
    for (const Raw* pk : {&identity, &identitySigned, &yPlusP}) EXPECT_TRUE(Verify(pk->data(), msg, sig));
}

TEST(Ed25519, CheckedVerifyRefusesOtherSignatureLengths) {
    KeyPair kp = MakeKeys(Raw(32, 4));
    Raw msg = {7};
    Raw sig = Sign(kp, msg);
    EXPECT_TRUE(Ed25519VerifyChecked(msg.data(), msg.size(), sig.data(), sig.size(), kp.pk));
    // Shorter buffers live on the heap at their exact size so a read past
    // them would show under a sanitizer.
    for (size_t len : {0u, 1u, 32u, 63u, 65u, 128u}) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
        // The signature has only 64 bytes to copy. For 65 and 128 the rest of the buffer stays
        // unset, as the length alone must cause the refusal.
        std::memcpy(buf.get(), sig.data(), std::min<size_t>(len, 64));
        EXPECT_FALSE(Ed25519VerifyChecked(msg.data(), msg.size(), buf.get(), len, kp.pk)) << len;
    }
    EXPECT_FALSE(Ed25519VerifyChecked(msg.data(), msg.size(), nullptr, 64, kp.pk));
}

TEST(Ed25519, ConcurrentUseGivesTheSameResults) {
    const RfcVector& v = kRfcVectors[2];
    const Raw seed = RawFromHex(v.seed), msg = RawFromHex(v.message), expected = RawFromHex(v.signature);
    // Each thread writes only its own slot, and the slots are read after the joins, so the
    // counters need no lock.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                KeyPair kp;
                Ed25519KeyPairFromSeed(seed.data(), seed.size(), kp.pk, kp.sk);
                uint8_t sig[64];
                Ed25519Sign(msg.data(), msg.size(), kp.sk, sig);
                if (std::memcmp(sig, expected.data(), 64) != 0 ||
                    !Ed25519Verify(msg.data(), msg.size(), sig, kp.pk))
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Ed25519Key, WrongLengthsGiveInvalidKeys) {
    // A length of 20 is refused here although Ed25519KeyPairFromSeed pads a seed that short: the
    // key objects want 32 bytes.
    for (size_t len : {0u, 20u, 31u, 33u, 64u}) {
        ED25519PublicKey pub(Bv(Raw(len, 0x11)));
        EXPECT_FALSE(pub.IsValid()) << len;
        SerializedEntity e = pub.Serialize();
        EXPECT_EQ(e.status, -1);
        EXPECT_TRUE(e.empty());
        uint8_t sig[64] = {};
        EXPECT_FALSE(pub.Verify("x", 1, sig));

        ED25519PrivateKey priv(Bv(Raw(len, 0x11)));
        EXPECT_FALSE(priv.IsValid()) << len;
        SerializedEntity pe = priv.Serialize();
        EXPECT_EQ(pe.status, -1);
        EXPECT_TRUE(pe.empty());
        EXPECT_TRUE(priv.Sign("x", 1).empty());
        // An invalid private key still hands out a public key object, itself invalid, so callers
        // have to test IsValid and not only the pointer.
        std::shared_ptr<ED25519PublicKey> derived = priv.GetPublicKey();
        ASSERT_TRUE(derived);
        EXPECT_FALSE(derived->IsValid());
    }
}

TEST(Ed25519Key, ObjectsMatchPlainOperationsAndRoundTrip) {
    const RfcVector& v = kRfcVectors[1];
    Raw seed = RawFromHex(v.seed), msg = RawFromHex(v.message);
    ED25519PrivateKey priv(Bv(seed));
    ASSERT_TRUE(priv.IsValid());
    SerializedEntity ser = priv.Serialize();
    EXPECT_EQ(ser.status, 0);
    // The private key is serialised as its 32-byte seed, not the 64-byte form. The cast compares
    // the bytes alone, leaving status aside.
    EXPECT_EQ(static_cast<const ByteVector&>(ser), Bv(seed));

    std::shared_ptr<ED25519PublicKey> pub = priv.GetPublicKey();
    ASSERT_TRUE(pub && pub->IsValid());
    SerializedEntity pubSer = pub->Serialize();
    EXPECT_EQ(pubSer.status, 0);
    EXPECT_EQ(static_cast<const ByteVector&>(pubSer), Bv(RawFromHex(v.publicKey)));

    ByteVector sig = priv.Sign(msg.data(), msg.size());
    EXPECT_EQ(sig, Bv(RawFromHex(v.signature)));
    EXPECT_TRUE(pub->Verify(msg.data(), msg.size(), sig.data()));
    EXPECT_TRUE(pub->Verify(msg.data(), msg.size(), sig.data(), sig.size()));
    EXPECT_FALSE(pub->Verify(msg.data(), msg.size(), sig.data(), 63));

    // Rebuilt from their serialisations the keys are the same keys.
    ED25519PrivateKey again(ser);
    EXPECT_EQ(static_cast<const ByteVector&>(again.Serialize()), static_cast<const ByteVector&>(ser));
    EXPECT_EQ(again.Sign(msg.data(), msg.size()), sig);
    ED25519PublicKey pubAgain(pubSer);
    EXPECT_EQ(static_cast<const ByteVector&>(pubAgain.Serialize()), static_cast<const ByteVector&>(pubSer));
}

TEST(Ed25519Key, RandomKeysAreValidAndDistinct) {
    ED25519PrivateKey a, b;
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(b.IsValid());
    EXPECT_NE(static_cast<const ByteVector&>(a.Serialize()), static_cast<const ByteVector&>(b.Serialize()));
    const char msg[] = "entry";
    // sizeof counts the terminating NUL, so six bytes are signed; verification has to use the same
    // length.
    ByteVector sig = a.Sign(msg, sizeof(msg));
    EXPECT_TRUE(a.GetPublicKey()->Verify(msg, sizeof(msg), sig.data()));
    EXPECT_FALSE(b.GetPublicKey()->Verify(msg, sizeof(msg), sig.data()));
}

}  // namespace
