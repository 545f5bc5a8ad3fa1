/*
 * Checks the AES classes and the free CBC, CTR and PKCS#7 functions, against published known
 * answers where there are some and otherwise against the rule recomputed in the test. Vectors go
 * from hex text through FromHex into byte buffers, the cipher runs on them, and Hex turns results
 * back into text so that a mismatch prints readably. Counting supplies predictable keys and data
 * for the remaining cases. Each test builds its own ciphers, buffers and IVs; since several
 * functions update the IV or the length they are given, those variables are set again wherever the
 * starting value matters.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crypto/Aes.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "crypto/HexBytes.h"
#include "util/codec/TextCodecs.h"

namespace {

// The cast wraps at 256, so a start of 0xE0 with n = 16 gives e0 to ef, and counting on past ff
// would continue with 00.
ByteVector Counting(size_t n, uint8_t start = 0) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
    return v;
}

// The key length comes from the cipher itself, so one body covers the three key sizes: a 24-byte
// key becomes 00 to 17. The plaintext is the same for each size and only the expected ciphertext
// differs.
template <class Cipher>
void CheckFips197(const std::string& cipherHex) {
    Cipher aes;
    const ByteVector key = Counting(aes.GetKeySize());
    ASSERT_TRUE(aes.SetKey(key.data()));
    const ByteVector plain = FromHex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    // The length goes in as the room in the output buffer and comes back as the number of bytes
    // written.
    size_t outLen = sizeof(out);
    ASSERT_TRUE(aes.Encrypt(plain.data(), plain.size(), out, outLen));
    EXPECT_EQ(outLen, 16u);
    EXPECT_EQ(Hex(out, 16), cipherHex);
    uint8_t back[16];
    size_t backLen = sizeof(back);
    ASSERT_TRUE(aes.Decrypt(out, 16, back, backLen));
    EXPECT_EQ(Hex(back, 16), Hex(plain));
}

// FIPS-197 appendix C.
TEST(AesTest, Fips197ExampleVectors) {
    CheckFips197<Aes>("69c4e0d86a7b0430d8cdb78070b4c55a");
    CheckFips197<AesT<192>>("dda97ca4864cdfe06eaf70a0ec0d7191");
    CheckFips197<Aes256>("8ea2b7ca516745bfeafc49904b496089");
}

// 64 bytes, exactly four blocks, so ECB and plain CBC can take it without padding.
const char kSp80038aPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kSp80038aIv[] = "000102030405060708090a0b0c0d0e0f";
const char kAes128Key[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kAes256Key[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// SP 800-38A F.1.1 and F.1.6, through the whole-buffer ECB operations.
TEST(AesTest, Sp80038aEcb) {
    Aes aes128;
    ASSERT_TRUE(aes128.TrySetKey(FromHex(kAes128Key)));
    const ByteVector plain = FromHex(kSp80038aPlain);
    const ByteVector c128 = aes128.EncryptBuffer(plain);
    EXPECT_EQ(Hex(c128),
              "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
              "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
    EXPECT_EQ(aes128.DecryptBuffer(c128), plain);

    Aes256 aes256;
    ASSERT_TRUE(aes256.TrySetKey(FromHex(kAes256Key)));
    const ByteVector c256 = aes256.EncryptBuffer(plain);
    EXPECT_EQ(Hex(c256),
              "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
              "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");
    EXPECT_EQ(aes256.DecryptBuffer(c256), plain);
}

// SP 800-38A F.2.1 through the in-place CBC functions.
TEST(AesTest, Sp80038aCbcInPlace) {
    const ByteVector key = FromHex(kAes128Key);
    const ByteVector plain = FromHex(kSp80038aPlain);
    const char* cipher =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    ByteVector data = plain;
    ByteVector iv = FromHex(kSp80038aIv);
    ASSERT_TRUE(EncryptCBC(data, key.data(), iv));
    EXPECT_EQ(Hex(data), cipher);
    // The IV comes back as the last ciphertext block, here the second half of the expected text's
    // second line. That is the value a following call has to chain from.
    EXPECT_EQ(Hex(iv), "3ff1caa1681fac09120eca307586e1a7");

    // Encryption has moved the IV on, so decryption needs the starting value again; with the wrong
    // one the first block would come out garbled.
    iv = FromHex(kSp80038aIv);
    ASSERT_TRUE(DecryptCBC(data, key.data(), iv));
    EXPECT_EQ(data, plain);
    // Decryption also hands on the last ciphertext block, not the last plaintext block, although
    // the buffer no longer holds it by then.
    EXPECT_EQ(Hex(iv), "3ff1caa1681fac09120eca307586e1a7");

    // Two calls continue one chain through the IV.
    data = plain;
    iv = FromHex(kSp80038aIv);
    // The 64 bytes are split as 32 + 32. The first call leaves its last ciphertext block in iv and
    // the second starts from it, so the joined output equals the one-pass ciphertext.
    ASSERT_TRUE(EncryptCBC(data.data(), 32, key.data(), iv.data()));
    ASSERT_TRUE(EncryptCBC(data.data() + 32, 32, key.data(), iv.data()));
    EXPECT_EQ(Hex(data), cipher);
}

// 20 bytes are one block and 4 bytes over. A refused call must change neither the data nor the IV,
// so it may not process the leading whole block first.
TEST(AesTest, CbcRefusesPartialBlocksAndShortIv) {
    const ByteVector key = Counting(16);
    ByteVector data = Counting(20);
    ByteVector iv(16);
    EXPECT_FALSE(EncryptCBC(data, key.data(), iv));
    EXPECT_FALSE(DecryptCBC(data, key.data(), iv));
    EXPECT_EQ(data, Counting(20));
    EXPECT_EQ(iv, ByteVector(16));
    // The data is now a whole block, which leaves the 8-byte IV as the only reason to refuse.
    data = Counting(16);
    ByteVector shortIv(8);
    EXPECT_FALSE(EncryptCBC(data, key.data(), shortIv));
    EXPECT_FALSE(DecryptCBC(data, key.data(), shortIv));
    EXPECT_EQ(data, Counting(16));
    // No bytes count as zero whole blocks: that is success, not a partial block.
    ByteVector empty;
    EXPECT_TRUE(EncryptCBC(empty, key.data(), iv));
    EXPECT_TRUE(DecryptCBC(empty, key.data(), iv));
}

// A zero-IV CBC over (P1 xor IV), P2, ... gives the ciphertext of P under
// that IV, so SP 800-38A F.2.1 and F.2.5 pin the stored format too.
TEST(AesTest, CbcPkcs7MatchesSp80038a) {
    ByteVector plain = FromHex(kSp80038aPlain);
    const ByteVector iv = FromHex(kSp80038aIv);
    // CBC XORs the IV into the first plaintext block before the cipher runs. Doing it here by hand
    // makes up for the zero IV; later blocks chain on ciphertext and need no change.
    for (size_t i = 0; i < 16; ++i) plain[i] ^= iv[i];

    Aes aes128;
    ASSERT_TRUE(aes128.TrySetKey(FromHex(kAes128Key)));
    const ByteVector c128 = aes128.EncryptCBCPKCS7Pad(plain);
    // The text already fills its blocks, so a whole block of padding is added: 64 + 16 = 80. The
    // published answer has no such block, so the comparison stops at 64 bytes.
    ASSERT_EQ(c128.size(), 80u);
    EXPECT_EQ(Hex(c128.data(), 64),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    // The result is compared with the XORed text, because that is what was encrypted.
    EXPECT_EQ(aes128.DecryptCBCPKCS7Pad(c128), plain);

    Aes256 aes256;
    ASSERT_TRUE(aes256.TrySetKey(FromHex(kAes256Key)));
    const ByteVector c256 = aes256.EncryptCBCPKCS7Pad(plain);
    ASSERT_EQ(c256.size(), 80u);
    EXPECT_EQ(Hex(c256.data(), 64),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    EXPECT_EQ(aes256.DecryptCBCPKCS7Pad(c256), plain);
}

// Lengths 0 to 48 take in each remainder of 16, and padding always adds at least one byte: 15
// bytes give 16, 16 give 32 and 48 give 64.
TEST(AesTest, CbcPkcs7LengthsAndRoundTrips) {
    Aes256 aes;
    ASSERT_TRUE(aes.TrySetKey(Counting(32)));
    for (size_t n = 0; n <= 48; ++n) {
        const ByteVector plain = Counting(n, 0x40);
        const ByteVector c = aes.EncryptCBCPKCS7Pad(plain);
        EXPECT_EQ(c.size(), (n / 16 + 1) * 16) << n;
        // Equal input gives equal output, as the IV is fixed and no chaining state stays behind in
        // the object between calls.
        EXPECT_EQ(aes.EncryptCBCPKCS7Pad(plain), c) << n;
        EXPECT_EQ(aes.DecryptCBCPKCS7Pad(c), plain) << n;
        if (n >= 16) {
            // Zero IV: the first block is the ECB of the first plaintext block.
            const ByteVector first = aes.EncryptBuffer(std::span<const uint8_t>(plain.data(), 16));
            EXPECT_EQ(Hex(c.data(), 16), Hex(first)) << n;
        }
    }
    // Input that is empty or not whole blocks is answered with an empty buffer, the same value
    // that decrypting the n = 0 ciphertext gives.
    EXPECT_TRUE(aes.DecryptCBCPKCS7Pad(Counting(20)).empty());
    EXPECT_TRUE(aes.DecryptCBCPKCS7Pad(ByteVector()).empty());
    // Another key cannot read it.
    Aes256 other;
    ASSERT_TRUE(other.TrySetKey(Counting(32, 1)));
    // A wrong key usually breaks the padding and gives an empty result, but garbage can end in
    // bytes that look like valid padding. So the test only asks that the plaintext does not come
    // back.
    EXPECT_NE(other.DecryptCBCPKCS7Pad(aes.EncryptCBCPKCS7Pad(Counting(40))), Counting(40));
}

// Plaintext blocks whose padding is malformed are refused, not cut.
TEST(AesTest, CbcPkcs7RejectsBadPadding) {
    const ByteVector key = Counting(16);
    Aes aes;
    ASSERT_TRUE(aes.SetKey(key.data()));
    const std::vector<std::string> lastBlocks = {
        "000102030405060708090a0b0c0d0e00",  // pad 0
        "000102030405060708090a0b0c0d0e11",  // pad 17
        "000102030405060708090a0b0c0d0eff",  // pad 255
        "000102030405060708090a0b0c020303",  // pad 3, one byte differs
        "0f101010101010101010101010101010",  // pad 16, one byte differs
    };
    for (const std::string& last : lastBlocks) {
        // The malformed block follows a good one and is encrypted with plain CBC, which adds no
        // padding of its own, so decryption meets exactly these bytes. The zero IV matches the one
        // the padded functions use.
        ByteVector data = Counting(16);
        data.Append(FromHex(last).data(), 16);
        ByteVector iv(16);
        ASSERT_TRUE(EncryptCBC(data, key.data(), iv));
        EXPECT_TRUE(aes.DecryptCBCPKCS7Pad(data).empty()) << last;
        // Nothing stale for the next OpenSSL user on this thread.
        EXPECT_EQ(ERR_peek_error(), 0u) << last;
    }
}

// The output buffer has 48 bytes, more than any length in the loop, so the length alone can cause
// the refusal. The room is set again before each call because the call may change it.
TEST(AesTest, EcbRefusesUnalignedInputAndShortRoom) {
    Aes aes;
    const ByteVector in = Counting(32);
    uint8_t out[48];
    for (size_t n : {size_t{1}, size_t{15}, size_t{17}, size_t{20}, size_t{31}}) {
        size_t room = sizeof(out);
        EXPECT_FALSE(aes.Encrypt(in.data(), n, out, room)) << n;
        room = sizeof(out);
        EXPECT_FALSE(aes.Decrypt(in.data(), n, out, room)) << n;
    }
    // Two blocks do not fit into 16 bytes of room: the call fails instead of writing just the
    // first.
    size_t room = 16;
    EXPECT_FALSE(aes.Encrypt(in.data(), 32, out, room));
    // Nothing to encrypt needs no room, and the length reported back is 0.
    room = 0;
    EXPECT_TRUE(aes.Encrypt(in.data(), 0, out, room));
    EXPECT_EQ(room, 0u);
}

TEST(AesTest, EncryptBufferIsIndependentBlocks) {
    Aes aes;
    ASSERT_TRUE(aes.SetKey(Counting(16).data()));
    EXPECT_TRUE(aes.EncryptBuffer(ByteVector()).empty());
    ByteVector twice = FromHex("00112233445566778899aabbccddeeff");
    twice.Append(twice.data(), 16);
    // Equal blocks give equal ciphertext, here the FIPS-197 answer twice, so nothing is chained
    // from one block to the next.
    EXPECT_EQ(Hex(aes.EncryptBuffer(twice)), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
}

// Only the length counts, not the content: a multiple of 16, with 0 among them, could be
// ciphertext.
TEST(AesTest, CouldBeEncryptedBuffer) {
    const Aes256 aes;
    const ByteVector bytes(32);
    const struct {
        size_t len;
        bool expected;
    } cases[] = {{0, true}, {16, true}, {32, true}, {15, false}, {17, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(aes.CouldBeEncryptedBuffer(std::span<const uint8_t>(bytes.data(), c.len)), c.expected) << c.len;
    }
}

// A refused key must leave the earlier one in place. The keys start at different values, 1 and 9,
// so even a partly copied key would show. A key one byte too long is refused too, not cut.
TEST(AesTest, TrySetKeyNeedsTheExactKeySize) {
    Aes256 aes;
    const ByteVector k1 = Counting(32, 1);
    ASSERT_TRUE(aes.TrySetKey(k1));
    for (size_t n : {size_t{0}, size_t{16}, size_t{31}, size_t{33}}) {
        EXPECT_FALSE(aes.TrySetKey(Counting(n, 9))) << n;
        EXPECT_EQ(Hex(aes.GetKey().data(), aes.GetKey().size()), Hex(k1)) << n;
    }
    EXPECT_EQ(aes.GetKeySize(), 32u);
    EXPECT_EQ(aes.GetBlockSize(), 16u);
    EXPECT_EQ(Aes().GetKeySize(), 16u);
    EXPECT_EQ(AesT<192>().GetKeySize(), 24u);
}

// The cast shows which class stands behind the base pointer. No SetKey call comes first, so the
// ciphertext pins the key a new object starts with.
TEST(AesTest, FactoryGivesAes128WithZeroKey) {
    std::unique_ptr<BaseAes> aes = AesFactory();
    ASSERT_NE(dynamic_cast<Aes*>(aes.get()), nullptr);
    uint8_t zero[16] = {};
    uint8_t out[16];
    size_t room = sizeof(out);
    ASSERT_TRUE(aes->Encrypt(zero, 16, out, room));
    EXPECT_EQ(Hex(out, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");
}

// The object is built in a local array and destroyed by an explicit destructor call, so its bytes
// can still be read afterwards without touching freed memory.
TEST(AesTest, DestructionWipesTheKey) {
    alignas(Aes256) unsigned char storage[sizeof(Aes256)];
    Aes256* aes = new (storage) Aes256();
    aes->SetKey(Counting(32, 0x10).data());
    // The offset has to be taken while the object lives. It relies on GetKey returning a reference
    // to bytes held inside the object, not a copy.
    const size_t offset = reinterpret_cast<const unsigned char*>(aes->GetKey().data()) - storage;
    aes->~Aes256();
    // The key bytes run from 0x10 to 0x2f, so a 0xAA can not be left over from the key.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], 0xAA) << i;
}

// The keystream block i is AES(nonce with its first 8 bytes, little-endian,
// XORed with offset + 16 i).
TEST(AesTest, CtrCounterBlocks) {
    const ByteVector key = Counting(16, 0x30);
    const ByteVector nonce = FromHex("0f0000000000f0ff8899aabbccddeeff");
    const uint64_t offset = 0x1000;
    // The buffer starts as zeros, so after the XOR it holds the keystream itself. 20 bytes use one
    // full block and 4 bytes of a second.
    ByteVector buf(20);
    ASSERT_TRUE(CryptCTR(buf.data(), buf.size(), key.data(), offset, nonce.data()));

    Aes aes;
    aes.SetKey(key.data());
    ByteVector expected;
    for (uint64_t i = 0; i < 2; ++i) {
        // low word 0xfff0'0000'0000'000f; XOR (not add) with 0x1000 and 0x1010
        ByteVector block = nonce;
        const uint64_t x = offset + 16 * i;
        // The shift picks byte b of x, lowest first. For i = 1, x is 0x1010: byte 0 goes from 0f
        // to 1f and byte 1 from 00 to 10. Bytes 8 to 15 of the nonce stay as they are.
        for (int b = 0; b < 8; ++b) block[b] ^= static_cast<uint8_t>(x >> (8 * b));
        expected.Append(aes.EncryptBuffer(block).data(), 16);
    }
    expected.resize(20);
    EXPECT_EQ(buf, expected);
}

// The builder against the rule written out byte by byte, where the 64-bit
// sum carries across bytes and where it wraps.
TEST(AesTest, CounterBlocksFollowTheRule) {
    const ByteVector nonce = FromHex("0f0000000000f0ff8899aabbccddeeff");
    // 0xfffffff8 + 16 is 0x100000008, a carry out of the low 32 bits. 0xffffffffffffffe0 + 32
    // wraps to 0 at block 2, and blocks 3 and 4 go on with 0x10 and 0x20.
    const uint64_t offsets[] = {0, 0x1000, 0x00000000fffffff8, 0x0123456789abcdef, 0xffffffffffffffe0};
    for (const uint64_t offset : offsets) {
        ByteVector made(5 * 16);
        MakeCounterBlocks(made.data(), 5, offset, nonce.data());
        for (uint64_t i = 0; i < 5; ++i) {
            ByteVector block = nonce;
            const uint64_t x = offset + 16 * i;
            for (int b = 0; b < 8; ++b) block[b] ^= static_cast<uint8_t>(x >> (8 * b));
            EXPECT_EQ(Hex(made.data() + 16 * i, 16), Hex(block)) << std::hex << offset << " block " << i;
        }
    }
}

// Encryption keeps its key schedule between calls: a new key must replace it.
TEST(AesTest, EncryptFollowsEachNewKey) {
    // The first key returns in the last row, so a schedule left over from either earlier key would
    // show. Each key is used twice to cover both the call right after the change and one that
    // finds the schedule in place.
    const ByteVector zero(16);
    const ByteVector fipsPlain = FromHex("00112233445566778899aabbccddeeff");
    const struct {
        ByteVector key;
        // Only a reference, so zero and fipsPlain must outlive the table; the key is a copy.
        const ByteVector& plain;
        const char* cipher;
    } rows[] = {
        {zero, zero, "66e94bd4ef8a2c3b884cfa59ca342b2e"},
        {Counting(16), fipsPlain, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {zero, zero, "66e94bd4ef8a2c3b884cfa59ca342b2e"},
    };
    Aes aes;
    for (const auto& row : rows) {
        ASSERT_TRUE(aes.SetKey(row.key.data()));
        for (int call = 0; call < 2; ++call) {
            uint8_t out[16];
            size_t room = sizeof(out);
            ASSERT_TRUE(aes.Encrypt(row.plain.data(), 16, out, room));
            EXPECT_EQ(Hex(out, 16), row.cipher) << call;
        }
    }
}

TEST(AesTest, CtrSplitsAndInverts) {
    const ByteVector key = Counting(16, 7);
    const ByteVector nonce = Counting(16, 0xE0);
    const ByteVector plain = Counting(32, 3);
    ByteVector whole = plain;
    ASSERT_TRUE(CryptCTR(whole.data(), 32, key.data(), 0, nonce.data()));
    EXPECT_NE(whole, plain);
    ByteVector parts = plain;
    ASSERT_TRUE(CryptCTR(parts.data(), 16, key.data(), 0, nonce.data()));
    // The offset counts bytes, not blocks: 16 makes this call's first counter block equal to the
    // second one of the whole run.
    ASSERT_TRUE(CryptCTR(parts.data() + 16, 16, key.data(), 16, nonce.data()));
    EXPECT_EQ(parts, whole);
    // CTR only XORs a keystream, so the same call with the same offset undoes itself.
    ASSERT_TRUE(CryptCTR(whole.data(), 32, key.data(), 0, nonce.data()));
    EXPECT_EQ(whole, plain);
    EXPECT_TRUE(CryptCTR(nullptr, 0, key.data(), 0, nonce.data()));
    // Refused before the buffer is touched.
    uint8_t small[16] = {};
    // 2^31 is one more than a 32-bit int can hold, and OpenSSL's update calls take their length as
    // an int.
    EXPECT_FALSE(CryptCTR(small, size_t{1} << 31, key.data(), 0, nonce.data()));
    for (uint8_t b : small) EXPECT_EQ(b, 0);
}

TEST(AesTest, PadPkcs7) {
    for (size_t n : {size_t{0}, size_t{5}, size_t{15}, size_t{16}, size_t{17}}) {
        ByteVector v = Counting(n);
        ASSERT_TRUE(PadPKCS7(v));
        // 5 bytes get 11 bytes of value 11, while 16 bytes get a whole block of 16.
        const size_t pad = 16 - n % 16;
        ASSERT_EQ(v.size(), n + pad);
        for (size_t i = n; i < v.size(); ++i) EXPECT_EQ(v[i], pad) << n;
    }
}

// The pad count must be 1 to 16 and below the length, so at least one byte is left. Whole blocks
// are not required, as the 5-byte rows show, and a refused buffer keeps its content and size.
TEST(AesTest, UnpadPkcs7) {
    const struct {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"", false, ""},
        {"0102030405", false, "0102030405"},      // pad not below the length
        {"0904040404", true, "09"},               // 4 bytes of 4 leave one
        {"01020300", false, "01020300"},          // pad 0
        {"0102030402", false, "0102030402"},      // pad bytes differ
        {"aa11111111111111111111111111111111111111", false,
         "aa11111111111111111111111111111111111111"},  // 17 above the block
        {"aa10101010101010101010101010101010", true, "aa"},
    };
    for (const auto& c : cases) {
        ByteVector v = FromHex(c.in);
        EXPECT_EQ(UnpadPKCS7(v), c.ok) << c.in;
        EXPECT_EQ(Hex(v), c.out) << c.in;
    }
    ByteVector v = Counting(21);
    ASSERT_TRUE(PadPKCS7(v));
    ASSERT_TRUE(UnpadPKCS7(v));
    EXPECT_EQ(v, Counting(21));
}

// Unlike Encrypt, which returns false, the whole-buffer calls end the process on a partial block.
// Logging is sent to stderr inside the statement because the death test matches the child's
// stderr. The text includes the assert's location, so it has to follow when that changes.
TEST(AesDeathTest, WholeBufferEcbNeedsWholeBlocks) {
    EXPECT_DEATH(
        {
            StartLogToStderr();
            Aes256().EncryptBuffer(Counting(20));
        },
        "assert failed sync/crypto/Aes:34");
    EXPECT_DEATH(
        {
            StartLogToStderr();
            Aes256().DecryptBuffer(Counting(20));
        },
        "assert failed sync/crypto/Aes:56");
}

}  // namespace
