/*
 * Exercises FolderKey, which joins a sync secret with a hashing algorithm, a peer identity and an
 * older and a newer time-limited token. The first tests build keys from text, secrets and stored
 * dictionaries, then check the derived names, what is written back and how damaged entries load.
 * The later ones cover KeyToken: translating its times, choosing between two tokens and replacing
 * both while other threads read. Direct reads of the token slots alongside updates go through
 * tokenLock, and GetActiveKeyTokenId follows CachedSteadyClock, which one test overrides.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "crypto/AppSecrets.h"
#include "crypto/HexBytes.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "util/time/CachedClock.h"
#include "util/codec/Base64.h"
#include "util/bencode/bencoding.h"

namespace {

// Each byte is 11 more than the one before, modulo 256: starting at 200 gives 200, 211, 222, 233,
// 244, 255, 10.
ByteVector KeyBytes(size_t n, uint8_t first) {
    ByteVector b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + 11 * i));
    return b;
}

// The key texts are Base32 bytes behind an optional letter: 32 bytes here, 20 in the two below.
// Base32 packs 5 bits per character, so 20 bytes take 32 characters and 32 bytes take 52.
const std::string kKeyV4Rw = "G" + Base32Encode(KeyBytes(32, 1));
const std::string kKeyV2Rw = "A" + Base32Encode(KeyBytes(20, 2));
const std::string kKeyV1Rw = Base32Encode(KeyBytes(20, 3));

// Byte 0 is nonzero here, while an unset identity has zero there. Bytes 18 and 19 are the ones
// printed in the short name.
PeerID Peer(uint8_t b18, uint8_t b19) {
    PeerID id;
    id.bytes[0] = 1;
    id.bytes[18] = b18;
    id.bytes[19] = b19;
    return id;
}

TEST(FolderKeyTest, KeyWithoutSecretIsNamedButDiscarded) {
    // The constructor accepts a null secret and gives a placeholder name, but the key is not
    // registered with AppSecrets. Create below returns no key at all, for a missing secret as for
    // text that cannot be parsed.
    FolderKey key(std::shared_ptr<SyncSecret>(), 1);
    EXPECT_EQ(key.GetShortName(), "0000:0000");
    EXPECT_TRUE(key.idText.empty());
    EXPECT_FALSE(AppSecrets::IsRegistered(&key));
    EXPECT_EQ(std::string(NoKeyShortName().begin(), NoKeyShortName().end()), "0000:0000");

    EXPECT_FALSE(FolderKey::Create(std::shared_ptr<SyncSecret>(), 1));
    EXPECT_FALSE(FolderKey::Create(std::string("not a secret"), 1));
    EXPECT_FALSE(FolderKey::Create(Secrets::String(std::string("aXYZ")), 2));
}

TEST(FolderKeyTest, NamesFromShareIdAndPeer) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    ASSERT_TRUE(key);
    EXPECT_TRUE(AppSecrets::IsRegistered(key.get()));
    const ByteVector& sid = key->secret->GetShareID();
    EXPECT_EQ(key->idText, Base32Encode(sid));
    EXPECT_EQ(key->idText.size(), 52u);
    EXPECT_EQ(key->GetShortName(), key->secret->GetShortShareID() + ":0000");
    EXPECT_EQ(key->shortName.size(), 9u);
    // Four hex digits, a colon and four more make nine characters; the tenth is for the NUL
    // checked below.
    EXPECT_GE(key->shortName.capacity(), 10u);
    EXPECT_EQ(key->GetIdHex(), Hex(sid));
    EXPECT_FALSE(key->GetPeerID().bytes[0]);

    key->FormatShortPeerId(Peer(0x1A, 0x2B));
    EXPECT_EQ(key->GetShortName().substr(4), ":1A2B");
    EXPECT_EQ(key->shortName.data()[9], 0);  // NUL kept behind the name
    EXPECT_EQ(key->GetPeerID().bytes[19], 0x2B);

    auto v2 = FolderKey::Create(kKeyV2Rw, 1);
    EXPECT_EQ(v2->idText.size(), 32u);
    const FolderPsk psk = v2->GetFolderPsk();
    // Equal addresses mean psk.id refers to the key's own text, so a FolderPsk must not be used
    // after its key is gone.
    EXPECT_EQ(&psk.id, &v2->idText);
    EXPECT_EQ(ByteVector(psk.key, psk.keyLen), v2->secret->GetEncryptionKey().GetUnprotected());
}

TEST(FolderKeyTest, PlaceholderNamesFromShortShareId) {
    // The first part of the short name is bytes 2 and 3 of the share ID in hex. Two bytes are too
    // few and leave zeros; AB 01 02 03 gives 0203, while the full hex form still starts at byte 0.
    auto shortId = FolderKey::Create(std::make_shared<SyncSecret_Bad>(ByteVector(std::string("\xAB\x01", 2))), 2);
    ASSERT_TRUE(shortId);
    EXPECT_EQ(shortId->GetShortName(), "0000:0000");
    EXPECT_EQ(shortId->GetIdHex(), "ab01");
    auto hexed = FolderKey::Create(std::make_shared<SyncSecret_Bad>(ByteVector(std::string("\xAB\x01\x02\x03", 4))), 2);
    EXPECT_EQ(hexed->GetShortName(), "0203:0000");
    EXPECT_EQ(hexed->GetIdHex().substr(0, 4), "ab01");
}

TEST(FolderKeyTest, HashingAlgorithm) {
    struct Case {
        int given;
        int reported;
    } cases[] = {{1, 1}, {2, 2}, {0, 2}, {7, 2}, {-1, 2}};
    // Only 1 selects SHA-1; the other numbers tried, zero and negative included, become 2.
    // Creating a key from an existing one carries the algorithm over even though the new secret is
    // of another kind.
    for (const Case& c : cases) {
        auto key = FolderKey::Create(kKeyV2Rw, c.given);
        EXPECT_EQ(key->GetHashingAlgo(), c.reported) << c.given;
        EXPECT_EQ(key->hashProvider, c.reported == 1 ? &GetSha1Provider() : &GetSha2Provider());
        auto same = FolderKey::Create(*key, CreateSyncSecret(kKeyV4Rw));
        EXPECT_EQ(same->GetHashingAlgo(), c.reported);
    }
}

TEST(FolderKeyTest, StoredFormAlgorithmDefaults) {
    struct Case {
        std::string secret;
        int storedAlgo;  // -1: no entry
        int expected;
    } cases[] = {
        {kKeyV4Rw, -1, 2},
        {"H" + Base32Encode(KeyBytes(32, 4)), -1, 2},
        {kKeyV2Rw, -1, 1},
        {"B" + Base32Encode(KeyBytes(20, 5)), -1, 1},
        {kKeyV2Rw, 0, 2},
        {kKeyV2Rw, 2, 2},
        {kKeyV2Rw, 7, 2},
        {kKeyV4Rw, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret + " " + std::to_string(c.storedAlgo));
        BencodedDict dict;
        dict.InsertStringChecked("secret", c.secret);
        // With no entry the default follows the secret: 2 for the 32-byte G and H forms, 1 for the
        // 20-byte A and B forms. An entry that is present overrides this, and 0 reads as 2, not as
        // a request for the default.
        if (c.storedAlgo >= 0) dict.InsertInt("hashing_algo", c.storedAlgo);
        auto key = FolderKey::Load(dict, ByteVector(), false);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->GetHashingAlgo(), c.expected);
        BencodedDict out;
        ASSERT_TRUE(key->WriteDict(out, false));
        EXPECT_EQ(out.GetInt("hashing_algo", -1), c.expected);
    }
    // A non-integer value reads as SHA-256.
    BencodedDict dict;
    dict.InsertStringChecked("secret", kKeyV2Rw);
    dict.InsertStringChecked("hashing_algo", "1");
    EXPECT_EQ(FolderKey::Load(dict, ByteVector(), false)->GetHashingAlgo(), 2);
}

TEST(FolderKeyTest, StoredFormRoundTrip) {
    // The suffix stays part of the stored secret: 33 characters of key and 4 of "@sfx" give the
    // length 37 computed below.
    auto key = FolderKey::Create(kKeyV2Rw + "@sfx", 1);
    key->FormatShortPeerId(Peer(0x10, 0x20));
    key->signTime = 123456;
    BencodedDict out;
    ASSERT_TRUE(key->WriteDict(out, false));
    // Keys in byte order; a read-write secret never writes its public key.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.SerializeToByteVector().data()),
                          out.SerializeToByteVector().size()),
              "d12:hashing_algoi1e6:peerid20:" + std::string(reinterpret_cast<const char*>(key->peerId.bytes.data()), 20) +
                  "6:secret" + std::to_string(kKeyV2Rw.size() + 4) + ":" + kKeyV2Rw + "@sfx9:sign_timei123456ee");

    auto back = FolderKey::Load(out, ByteVector(), false);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back->secret == *key->secret);
    EXPECT_EQ(back->GetShortName(), key->GetShortName());
    EXPECT_EQ(back->signTime, 123456);
    EXPECT_EQ(back->GetHashingAlgo(), 1);

    BencodedDict secretOnly;
    key->WriteDict(secretOnly, true);
    EXPECT_EQ(secretOnly.GetDictMap().size(), 1u);

    // Unset peer: no "peerid"; a wrong-length one is ignored on reading.
    auto fresh = FolderKey::Create(kKeyV2Rw, 1);
    BencodedDict noPeer;
    fresh->WriteDict(noPeer, false);
    EXPECT_FALSE(noPeer.Get("peerid"));
    for (size_t n : {19u, 21u}) {
        BencodedDict d;
        d.InsertStringChecked("secret", kKeyV2Rw);
        d.InsertByteVector("peerid", KeyBytes(n, 1));
        auto k = FolderKey::Load(d, ByteVector(), false);
        EXPECT_EQ(k->GetShortName().substr(5), "0000");
        // The addresses are compared, so an unset identity has to be one object shared by
        // unrelated keys, not a zeroed copy in each.
        EXPECT_EQ(&k->GetPeerID(), &FolderKey::Create(kKeyV2Rw, 1)->GetPeerID());  // the shared unset identity
    }
}

TEST(FolderKeyTest, ReadOnlyKeyStoresAndRestoresPublicKey) {
    for (const std::string& rwText : {kKeyV4Rw, kKeyV2Rw}) {
        SCOPED_TRACE(rwText);
        auto rw = FolderKey::Create(rwText, 2);
        auto ro = rw->CreateReadOnlyCopy();
        ASSERT_TRUE(ro);
        EXPECT_EQ(ro->secret->GetSecretType(), 2);
        EXPECT_TRUE(ro->IsSameFolder(rw));
        // Without a public key nothing is written for it.
        BencodedDict noKey;
        ro->WriteDict(noKey, false);
        EXPECT_FALSE(noKey.Get("pub_key"));

        // The read-only secret starts without a public key, so it is handed over from the
        // read-write key; only after that does the dictionary carry "pub_key".
        ASSERT_TRUE(ro->secret->SetPubKey(rw->secret->GetPubKey()));
        for (bool prot : {false, true}) {
            BencodedDict out;
            if (prot) {
                ro->WriteProtectedDict(out, false);
            } else {
                ro->WriteDict(out, false);
            }
            ASSERT_TRUE(out.Get("pub_key"));
            auto back = FolderKey::Load(out, ByteVector(), prot);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->secret->GetPubKey().GetUnprotected(), rw->secret->GetPubKey().GetUnprotected());
        }
        // A public key that is not the folder's is dropped silently.
        BencodedDict wrong;
        wrong.InsertStringChecked("secret", ro->secret->GetFullString().View());
        wrong.InsertByteVector("pub_key", KeyBytes(32, 77));
        auto k = FolderKey::Load(wrong, ByteVector(), false);
        ASSERT_TRUE(k);
        EXPECT_TRUE(k->secret->GetPubKey().empty());
    }
}

TEST(FolderKeyTest, LoadFallsBackToPlaceholderForProtectedForm) {
    BencodedDict lost;
    lost.InsertStringChecked("secret", "garbled stored text");
    lost.InsertByteVector("peerid", KeyBytes(20, 3));
    const ByteVector sid = KeyBytes(20, 200);

    // An unreadable secret gives a placeholder only when the protected form is loaded and a share
    // ID is supplied; if either is missing, Load returns null. The placeholder has no secret, yet
    // its names match the folder because they come from that share ID.
    auto placeholder = FolderKey::Load(lost, ByteVector(sid), true);
    ASSERT_TRUE(placeholder);
    EXPECT_FALSE(placeholder->secret->HasSecret());
    EXPECT_EQ(placeholder->GetHashingAlgo(), 2);
    EXPECT_EQ(placeholder->idText, Base32Encode(sid));
    EXPECT_EQ(placeholder->GetIdHex(), Hex(sid));
    // The stored peer identity is not taken over: its bytes 18 and 19 are 201 and 212, which would
    // have shown as C9D4.
    EXPECT_EQ(placeholder->GetShortName().substr(5), "0000");

    EXPECT_FALSE(FolderKey::Load(lost, ByteVector(sid), false));
    EXPECT_FALSE(FolderKey::Load(lost, ByteVector(), true));
    EXPECT_FALSE(FolderKey::Load(BencodedDict(), ByteVector(), false));
}

TEST(FolderKeyTest, IsSameFolder) {
    auto a = FolderKey::Create(kKeyV2Rw, 1);
    // The suffix and the algorithm do not count, and neither does the access level, as the
    // read-only text below matches too.
    EXPECT_TRUE(a->IsSameFolder(FolderKey::Create(kKeyV2Rw + "@x", 2)));
    EXPECT_TRUE(a->IsSameFolder(a->secret->GetReadOnlyFullStringPlain()));
    EXPECT_FALSE(a->IsSameFolder(FolderKey::Create(kKeyV4Rw, 1)));
    EXPECT_FALSE(a->IsSameFolder(std::shared_ptr<FolderKey>()));
    EXPECT_FALSE(a->IsSameFolder(kKeyV1Rw));
    EXPECT_TRUE(ByteVectorFromBase32(nullptr).empty());
    EXPECT_EQ(ByteVectorFromBase32(a->idText.c_str()), a->secret->GetShareID());
}

TEST(FolderKeyTest, CreateReadOnlyCopyKeepsPeerAndAlgorithm) {
    auto rw = FolderKey::Create(kKeyV4Rw, 1);
    rw->FormatShortPeerId(Peer(0xBE, 0xEF));
    auto ro = rw->CreateReadOnlyCopy();
    ASSERT_TRUE(ro);
    EXPECT_FALSE(ro->secret->CanSign());
    EXPECT_EQ(ro->GetHashingAlgo(), 1);
    EXPECT_EQ(ro->GetShortName(), rw->GetShortName());
    EXPECT_EQ(ro->idText, rw->idText);
    // A read-only key's copy shares its secret.
    auto again = ro->CreateReadOnlyCopy();
    EXPECT_EQ(again->secret, ro->secret);
}

// Computes the expected token key independently: SHA-256 over the token value followed directly by
// the folder's encryption key.
ByteVector RefTokenKey(const std::string& value, const ByteVector& encryptionKey) {
    ByteVector in(value);
    in.Append(encryptionKey.data(), encryptionKey.size());
    ByteVector out;
    out.resize(32);
    EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
}

TEST(KeyTokenTest, TranslatesConsoleTimesAndDerivesKey) {
    auto key = FolderKey::Create(kKeyV2Rw, 1);
    const std::string value = "token-value";
    // The local clock reads 9000 when the console's reads 1500, so console times shift by 7500:
    // 1000 becomes 8500 and 2000 becomes 9500. The id stays the untranslated end time. The end is
    // exclusive, hence valid at 9499 but not at 9500.
    KeyToken t(*key, value.data(), value.size(), 9000, 1500, 1000, 2000);
    EXPECT_EQ(t.start, 8500);
    EXPECT_EQ(t.end, 9500);
    EXPECT_EQ(t.id, 2000);
    EXPECT_EQ(ByteVector(t.key, 32), RefTokenKey(value, key->secret->GetEncryptionKey().GetUnprotected()));
    EXPECT_TRUE(t.IsValidAt(8500));
    EXPECT_TRUE(t.IsValidAt(9499));
    EXPECT_FALSE(t.IsValidAt(9500));
    EXPECT_FALSE(t.IsValidAt(8499));
}

// Replaces the shared cached clock for one scope. The destructor puts the earlier value back, also
// when an assertion leaves the test early, so later tests are not affected.
struct ClockOverride {
    explicit ClockOverride(int64_t now) : saved(CachedSteadyClock.load()) { CachedSteadyClock.store(now); }
    ~ClockOverride() { CachedSteadyClock.store(saved); }
    void Set(int64_t now) { CachedSteadyClock.store(now); }
    int64_t saved;
};

TEST(KeyTokenTest, OneToken) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    // Both clocks read 100, so nothing shifts: valid from 100 up to 200, id 200. A single token
    // goes into the newer slot and leaves the older one empty.
    KeyToken t(*key, "v", 1, 100, 100, 100, 200);
    key->SetKeyTokens({t});
    EXPECT_EQ(key->newerToken, t);
    EXPECT_EQ(key->olderToken, KeyToken());

    ClockOverride clock(99);
    EXPECT_EQ(key->GetActiveKeyTokenId(), 0);
    clock.Set(100);
    EXPECT_EQ(key->GetActiveKeyTokenId(), 200);
    clock.Set(199);
    EXPECT_EQ(key->GetActiveKeyTokenId(), 200);
    clock.Set(200);
    EXPECT_EQ(key->GetActiveKeyTokenId(), 0);

    EXPECT_EQ(key->CheckKeyToken(200, 150).first, KeyTokenStatus::Valid);
    EXPECT_EQ(key->CheckKeyToken(200, 250).first, KeyTokenStatus::Expired);
    EXPECT_EQ(key->CheckKeyToken(12345, 150).first, KeyTokenStatus::Expired);

    key->SetKeyTokens({});
    EXPECT_EQ(key->newerToken, KeyToken());
}

TEST(KeyTokenTest, TwoOverlappingTokens) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    // older valid [100, 300), newer valid [250, 500).
    KeyToken older(*key, "a", 1, 0, 0, 100, 300);
    KeyToken newer(*key, "b", 1, 0, 0, 250, 500);
    // The newer token comes first in the list yet lands in newerToken: the slots follow the
    // validity times, not the list order.
    key->SetKeyTokens({newer, older});
    EXPECT_EQ(key->olderToken, older);
    EXPECT_EQ(key->newerToken, newer);

    // Only the older one valid: Valid, delay until the newer starts, plus one.
    auto r = key->CheckKeyToken(300, 200);
    EXPECT_EQ(r.first, KeyTokenStatus::Valid);
    EXPECT_EQ(r.second, 250 - 200 + 1);
    // Once the newer one is valid the older is superseded.
    EXPECT_EQ(key->CheckKeyToken(300, 260).first, KeyTokenStatus::Superseded);
    r = key->CheckKeyToken(500, 260);
    EXPECT_EQ(r.first, KeyTokenStatus::Valid);
    // (500 - 260) - (300 - 250) = 190, plus one.
    EXPECT_EQ(r.second, 191);
    EXPECT_EQ(key->CheckKeyToken(500, 500).first, KeyTokenStatus::Expired);

    // GetKeyToken returns pointers into the key's token slots, so the caller holds the read lock
    // until it has finished with the view.
    key->tokenLock.ReadLock();
    KeyTokenView v = key->GetKeyToken(500, 260);
    EXPECT_EQ(v.key, key->newerToken.key);
    EXPECT_EQ(v.keyLen, 32u);
    EXPECT_EQ(v.id, 500);
    EXPECT_EQ(v.rekeyDelay, 191);
    v = key->GetKeyToken(300, 200);
    EXPECT_EQ(v.key, key->olderToken.key);
    EXPECT_EQ(v.rekeyDelay, 51);
    EXPECT_EQ(key->GetKeyToken(300, 400).key, nullptr);
    EXPECT_EQ(key->GetKeyToken(999, 260).key, nullptr);
    key->tokenLock.ReadUnlock();
}

TEST(KeyTokenTest, IdZeroNeverQualifies) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    // The time -50 lies inside [-100, 0), so the window alone would let this token through. Its id
    // equals its end time, 0, which GetActiveKeyTokenId returns for "none active", so the lookup
    // refuses it.
    KeyToken zero(*key, "z", 1, 0, 0, -100, 0);
    key->SetKeyTokens({zero});
    key->tokenLock.ReadLock();
    const KeyTokenView v = key->GetKeyToken(0, -50);
    key->tokenLock.ReadUnlock();
    EXPECT_EQ(v.key, nullptr);
    EXPECT_EQ(v.keyLen, 0u);
    EXPECT_EQ(v.id, 0);
}

TEST(KeyTokenTest, UpdateKeyTokens) {
    auto live = FolderKey::Create(kKeyV2Rw, 1);
    auto received = FolderKey::Create(kKeyV2Rw, 1);
    received->SetKeyTokens({KeyToken(*received, "a", 1, 0, 0, 10, 20), KeyToken(*received, "b", 1, 0, 0, 15, 30)});

    auto other = FolderKey::Create(kKeyV4Rw, 1);
    // The result is 0 for another folder, 1 for the same folder with a different secret, here a
    // read-only copy, and 2 when the tokens are accepted. With 0 or 1 the live key keeps what it
    // had.
    EXPECT_EQ(live->UpdateKeyTokens(*other), 0);
    auto readOnly = live->CreateReadOnlyCopy();
    readOnly->SetKeyTokens({KeyToken(*readOnly, "c", 1, 0, 0, 10, 20)});
    EXPECT_EQ(live->UpdateKeyTokens(*readOnly), 1);
    EXPECT_EQ(live->newerToken, KeyToken());

    EXPECT_EQ(live->UpdateKeyTokens(*received), 2);
    EXPECT_EQ(live->olderToken, received->olderToken);
    EXPECT_EQ(live->newerToken, received->newerToken);
    EXPECT_EQ(live->UpdateKeyTokens(*received), 2);
    EXPECT_EQ(live->UpdateKeyTokens(*live), 2);
}

TEST(KeyTokenTest, ReadersNeverSeeHalfReplacedTokens) {
    auto live = FolderKey::Create(kKeyV2Rw, 1);
    auto first = FolderKey::Create(kKeyV2Rw, 1);
    auto second = FolderKey::Create(kKeyV2Rw, 1);
    first->SetKeyTokens({KeyToken(*first, "a", 1, 0, 0, 0, 100), KeyToken(*first, "b", 1, 0, 0, 0, 200)});
    second->SetKeyTokens({KeyToken(*second, "c", 1, 0, 0, 0, 300), KeyToken(*second, "d", 1, 0, 0, 0, 400)});
    ASSERT_EQ(live->UpdateKeyTokens(*first), 2);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                live->tokenLock.ReadLock();
                // Both slots must come from the same source; a newerToken from one beside an
                // olderToken from the other matches neither and counts as torn. The sources do not
                // change while the threads run, so they are compared without their locks.
                const bool fromFirst = live->newerToken == first->newerToken && live->olderToken == first->olderToken;
                const bool fromSecond =
                    live->newerToken == second->newerToken && live->olderToken == second->olderToken;
                live->tokenLock.ReadUnlock();
                if (!fromFirst && !fromSecond) torn.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 500; ++i) live->UpdateKeyTokens(i % 2 ? *first : *second);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(KeyTokenTest, WipeOverwritesTokenKeys) {
    auto key = FolderKey::Create(kKeyV4Rw, 2);
    key->SetKeyTokens({KeyToken(*key, "a", 1, 0, 0, 10, 20), KeyToken(*key, "b", 1, 0, 0, 15, 30)});
    key->Wipe();
    // Both slots were filled, with ids 20 and 30, so one that Wipe skipped would show.
    for (const KeyToken* t : {&key->olderToken, &key->newerToken}) {
        EXPECT_TRUE(std::all_of(t->key, t->key + 32, [](uint8_t b) { return b == 0xAA; }));
        EXPECT_NE(t->id, 0);  // only the key bytes are wiped
    }
}

}  // namespace
