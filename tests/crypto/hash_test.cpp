/*
 * Checks the SHA-1, SHA-256, MD5, BLAKE2b and HMAC-SHA256 classes against known digests and
 * against one another. Many tests loop over the table from Resettable(): they make a hash through
 * the entry's factory, feed it with Update and read it through FinalHex, which gives hex text to
 * compare. HMAC256 stays outside that table, since its Reset ends the process, and has its own
 * helper, HmacHex. A hash object carries running state, so tests make a new one per message unless
 * reuse is what they examine. The death test at the end matches what each misuse leaves on stderr.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Hashes.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "crypto/HexBytes.h"
#include "util/codec/TextCodecs.h"

namespace {

// The buffer is sized from DigestSize() because the two-argument Final insists on the exact
// length; the death test shows other lengths ending the process. The call finishes the message, so
// read a digest once per message.
std::string FinalHex(BaseHash& h) {
    std::vector<uint8_t> out(h.DigestSize());
    h.Final(out.data(), out.size());
    return Hex(out.data(), out.size());
}

// The pointer is good only while s lives unchanged. For a temporary, as in U8(std::string("abc")),
// that is until the end of the full statement, so it may be passed to a call but not stored.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string HmacHex(const std::string& key, const std::string& msg) {
    // The braces matter: HMAC256 h(ByteVector(key)) would declare a function named h with a
    // ByteVector parameter called key.
    HMAC256 h{ByteVector(key)};
    h.Update(U8(msg), msg.size());
    return FinalHex(h);
}

using MakeHash = std::function<std::unique_ptr<BaseHash>()>;

// size is the digest length in bytes that both size calls must report, and it also sizes the
// buffer for the one-argument Final, which is given no length.
struct Algo {
    const char* name;
    MakeHash make;
    size_t size;
};

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid. An entry must support Reset and a fresh start after the one-argument Final,
// as tests below rely on both. The loops pick up a new entry by themselves, but StandardVectors
// needs its digests added by hand.
const std::vector<Algo>& Resettable() {
    static const std::vector<Algo> algos = {
        {"sha1", [] { return Sha1Factory(); }, 20},
        {"sha2", [] { return Sha2Factory(); }, 32},
        {"md5", [] { return std::unique_ptr<BaseHash>(new Md5()); }, 16},
        {"blake2b", [] { return Blake2bFactory(); }, 32},
    };
    return algos;
}

struct Vector {
    const char* algo;
    std::string input;
    const char* digest;
};

// An unknown name gives an empty std::function, and calling that throws std::bad_function_call, so
// a mistyped algo in a vector fails the test instead of skipping the case.
MakeHash Maker(const std::string& algo) {
    for (const Algo& a : Resettable()) {
        if (algo == a.name) return a.make;
    }
    return nullptr;
}

TEST(HashTest, StandardVectors) {
    std::string digits;
    // Eight rounds of ten digits make 80 bytes, more than one 64-byte MD5 block.
    for (int i = 0; i < 8; ++i) digits += "1234567890";
    // This is 56 bytes long. With the 0x80 marker and the 8-byte length it comes to 65, one more
    // than a block holds, so the padding spills into a second block.
    const std::string fips2 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Vector cases[] = {
        // RFC 1321 appendix A.5.
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", digits, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples.
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", fips2, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha2", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha2", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha2", fips2, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha2", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // RFC 7693 appendix A (BLAKE2b-512 of "abc") and the empty message:
        // the digest is the first half of the 512-bit value.
        {"blake2b", "abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"},
        {"blake2b", "", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"},
    };
    for (const Vector& c : cases) {
        auto h = Maker(c.algo)();
        h->Update(U8(c.input), c.input.size());
        EXPECT_EQ(FinalHex(*h), c.digest) << c.algo << " of " << c.input.size() << " bytes";
    }
}

TEST(HashTest, LocalSha2ChainsUpdates) {
    Sha2 h;
    const uint8_t a[] = {'a'}, bc[] = {'b', 'c'};
    // Update returns the hash itself, so the second call continues the same message: "a" then "bc"
    // must give the digest of "abc".
    h.Update(a, 1).Update(bc, 2);
    EXPECT_EQ(FinalHex(h), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, DigestSizesAndAvailability) {
    for (const Algo& a : Resettable()) {
        auto h = a.make();
        EXPECT_EQ(h->DigestSize(), a.size) << a.name;
        EXPECT_EQ(h->GetDigestSize(), a.size) << a.name;
        EXPECT_TRUE(h->IsAvailable()) << a.name;
    }
    HMAC256 mac{ByteVector(std::string("k"))};
    EXPECT_EQ(mac.DigestSize(), 32u);
    EXPECT_TRUE(mac.IsAvailable());
}

// Every Update form, split anywhere and with empty pieces, hashes the same
// message as one call.
TEST(HashTest, PiecesInAnyUpdateFormEqualOneCall) {
    std::string msg;
    // Because 7 is odd, byte values repeat only after 256 positions, so a lost, repeated or
    // swapped piece changes the digest. The cast wraps values above 255.
    for (int i = 0; i < 300; ++i) msg += static_cast<char>(i * 7 + 3);
    for (const Algo& a : Resettable()) {
        auto whole = a.make();
        whole->Update(U8(msg), msg.size());
        const std::string expected = FinalHex(*whole);
        // 63, 64 and 65 fall around the 64-byte block of SHA-1, SHA-256 and MD5, and 128 is the
        // BLAKE2b block size. Split 0 leaves the first piece empty, and 300 puts the whole message
        // into it.
        for (size_t split : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{128}, msg.size()}) {
            auto h = a.make();
            h->Update(U8(msg), split);                          // pointer to unsigned bytes
            h->Update(ByteVector());                             // empty vector
            h->Update(static_cast<const void*>(msg.data()), 0);  // zero length
            h->Update(nullptr, 0);
            // The rest is halved between the last two calls. Split 63 gives mid = 63 + 237 / 2 =
            // 181, so the pieces are 63, 118 and 119 bytes; split 300 gives mid = 300 and two
            // empty pieces.
            const size_t mid = split + (msg.size() - split) / 2;
            h->Update(ByteVector(msg.data() + split, mid - split));
            h->Update(static_cast<const void*>(msg.data() + mid), msg.size() - mid);
            EXPECT_EQ(FinalHex(*h), expected) << a.name << " split " << split;
        }
    }
    // HMAC256 keeps the base forwarders.
    const std::string key = "key";
    HMAC256 mac{ByteVector(key)};
    mac.Update(ByteVector(msg.data(), 10)).Update(ByteVector()).Update(static_cast<const void*>(msg.data() + 10), 0);
    mac.Update(static_cast<const void*>(msg.data() + 10), msg.size() - 10);
    EXPECT_EQ(FinalHex(mac), HmacHex(key, msg));
}

TEST(HashTest, ResetAfterFinalStartsOver) {
    for (const Algo& a : Resettable()) {
        auto fresh = a.make();
        fresh->Update(U8(std::string("abc")), 3);
        auto h = a.make();
        h->Update(U8(std::string("something else")), 14);
        // The digest is dropped; the call is here to leave the hash finished, so that Reset has to
        // clear both the old message and the finished state.
        FinalHex(*h);
        h->Reset();
        h->Update(U8(std::string("abc")), 3);
        EXPECT_EQ(FinalHex(*h), FinalHex(*fresh)) << a.name;
    }
}

TEST(HashTest, OneArgumentFinalStartsANewMessage) {
    for (const Algo& a : Resettable()) {
        auto h = a.make();
        h->Update(U8(std::string("xyz")), 3);
        std::vector<uint8_t> out(a.size);
        // No Reset follows: this form of Final must itself leave the hash ready, otherwise "xyz"
        // would still count in the next digest.
        h->Final(out.data());
        h->Update(U8(std::string("abc")), 3);
        auto fresh = a.make();
        fresh->Update(U8(std::string("abc")), 3);
        EXPECT_EQ(FinalHex(*h), FinalHex(*fresh)) << a.name;
    }
}

// BLAKE2b-512 always produces 64 bytes; only 32 may reach the caller.
TEST(HashTest, Blake2bWritesOnlyThirtyTwoBytes) {
    auto h = Blake2bFactory();
    h->Update(U8(std::string("abc")), 3);
    // The buffer holds a full 64-byte result, so extra output would land inside it and show up as
    // a byte that is no longer 0x5A.
    uint8_t out[64];
    std::memset(out, 0x5A, sizeof(out));
    h->Final(out, 32);
    EXPECT_EQ(Hex(out, 32), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1");
    for (size_t i = 32; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0x5A) << i;
}

TEST(HashTest, HmacRfc4231Vectors) {
    struct Case {
        std::string key, data;
        const char* mac;
        size_t compareBytes;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
        // Test case 5 is truncated to 128 bits.
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", 16},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Two hex digits stand for one byte, so compareBytes 16 keeps the first 32 characters of
        // the MAC, and 32 keeps all 64.
        EXPECT_EQ(HmacHex(cases[i].key, cases[i].data).substr(0, 2 * cases[i].compareBytes), cases[i].mac)
            << "case " << i + 1;
    }
}

TEST(HashTest, HmacKeyFromEitherVectorType) {
    const std::vector<uint8_t> key = {'J', 'e', 'f', 'e'};
    const std::string msg = "what do ya want for nothing?";
    HMAC256 h(key);
    h.Update(U8(msg), msg.size());
    EXPECT_EQ(FinalHex(h), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashTest, HmacLongKeyEqualsItsSha256) {
    std::string key(100, '\0');
    // The key includes a zero byte: i = 59 gives 59 * 13 + 1 = 768, which is 0 after the cast. A
    // key handled as a C string would be cut there.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 13 + 1);
    Sha2 kh;
    kh.Update(U8(key), key.size());
    uint8_t hashed[32];
    kh.Final(hashed, sizeof(hashed));
    const std::string msg = "GET\n/bucket/object\n";
    // HMAC replaces a key longer than the 64-byte block by its hash, so the 100-byte key and its
    // 32-byte digest must give the same MAC. The explicit length 32 keeps zero bytes in the
    // digest.
    EXPECT_EQ(HmacHex(key, msg), HmacHex(std::string(reinterpret_cast<char*>(hashed), 32), msg));
}

// The empty key is a key like any other (all-zero padded block), so the
// MAC is written and is the standard value.
TEST(HashTest, HmacEmptyKeyIsKeyed) {
    HMAC256 h{ByteVector()};
    uint8_t out[32];
    std::memset(out, 0x5A, sizeof(out));
    // With no Update before it, this is the MAC of the empty message.
    h.Final(out, sizeof(out));
    EXPECT_EQ(Hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_NE(HmacHex("", "a"), HmacHex("", "b"));
}

// Every HMAC256 starts from one shared, read-only keyed template.
TEST(HashTest, HmacFromManyThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the vector is not resized after this, so the
    // counters need no lock. They are read after join, when the threads have finished.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                if (HmacHex("Jefe", "what do ya want for nothing?") !=
                    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
                    ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(HashTest, LocalBlake2bIsStarted) {
    // Made without Blake2bFactory, the object must be ready for Update straight after construction
    // and give the same digest as a factory-made one.
    Blake2b h;
    h.Update(U8(std::string("abc")), 3);
    EXPECT_EQ(FinalHex(h), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1");
}

TEST(HashTest, ProvidersCreateTheirAlgorithm) {
    const HashProvider* providers[] = {&GetSha1Provider(), &GetSha2Provider()};
    const std::string expected[] = {"a9993e364706816aba3e25717850c26c9cd0d89d",
                                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    EXPECT_EQ(&GetSha1Provider(), providers[0]);
    for (int p = 0; p < 2; ++p) {
        const HashProvider& hp = *providers[p];
        // All six purposes of one provider must use the same algorithm, so a single expected
        // digest covers them.
        std::unique_ptr<BaseHash> hashes[] = {hp.NewFileHash(), hp.NewPieceHash(),     hp.NewEntryHash(),
                                              hp.NewSignatureHash(), hp.NewKeyHash(), hp.NewIdHash()};
        for (auto& h : hashes) {
            h->Update(U8(std::string("abc")), 3);
            EXPECT_EQ(FinalHex(*h), expected[p]);
        }
    }
}

// The misuse is kept as a function so that it runs inside the child process of EXPECT_DEATH and
// not while the table is built. message is a regular expression searched for in the child's
// stderr.
struct WrongLength {
    std::function<void()> run;
    const char* message;
};

// The buffer holds 64 bytes, the largest len used in the cases, so the length asked for always
// fits.
void FinalWith(std::unique_ptr<BaseHash> h, size_t len) {
    uint8_t out[64];
    h->Final(out, len);
}

// gtest runs suites whose names end in DeathTest before the others, so these child processes are
// started before HmacFromManyThreads creates its threads. Keep that ending when renaming the
// suite.
TEST(HashDeathTest, MisuseEndsTheProcessAtItsSource) {
    const WrongLength cases[] = {
        {[] { FinalWith(Sha1Factory(), 32); }, "assert failed sync/crypto/sha:36"},
        {[] { FinalWith(Sha2Factory(), 20); }, "assert failed sync/crypto/sha:55"},
        {[] { FinalWith(std::unique_ptr<BaseHash>(new Md5()), 20); }, "assert failed sync/crypto/md5:28"},
        {[] { FinalWith(Blake2bFactory(), 64); }, "assert failed sync/crypto/sha:150"},
        {[] { FinalWith(std::make_unique<HMAC256>(ByteVector(std::string("k"))), 16); },
         "assert failed sync/crypto/hmac:31"},
        {[] { HMAC256(ByteVector(std::string("k"))).Reset(); }, "assert failed sync/crypto/hmac:20"},
    };
    for (const WrongLength& c : cases) {
        // Logging to stderr is switched on inside the statement, so it takes effect in the child
        // alone, and it must come before run() for the assert text to be captured.
        EXPECT_DEATH(
            {
                StartLogToStderr();
                c.run();
            },
            c.message);
    }
}

}  // namespace
