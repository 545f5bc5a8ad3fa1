/*
 * Runs SRP-6a exchanges between a client and a server context in one process and checks what each
 * side computes. SrpPair brings both sides from user, group and password to their public values;
 * the tests then swap those values, compute the session keys and pass proofs, the client's first.
 * One test replays fixed random bytes from a queue so that its results can be compared with
 * published vectors, while the others check agreement, refusals and the decoding of groups. The
 * queue is global, so the fixture empties it and takes the replay source out after each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "crypto/Sha1.h"
#include "srp/SrpContext.h"
#include "srp/SrpGroup.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, in either case: "d779" gives d7 79. An odd last digit is dropped. The
// bound is i + 1 < size, since size - 1 would wrap round for an empty string. std::stoi throws
// when it finds no number in a pair.
Bytes SrpFromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// BN_bn2hex writes upper-case digits, so the result compares directly with the kRfc texts. A null
// number becomes a text that matches none of them: a value that was not computed fails the
// comparison instead of crashing the test.
std::string SrpHex(const BIGNUM* value) {
    if (value == nullptr) return "(null)";
    char* text = BN_bn2hex(value);
    std::string out(text);
    // The text was allocated by OpenSSL and has to go back through its own free, after the copy
    // into out.
    OPENSSL_free(text);
    return out;
}

// Upper case as in the BIGNUM overload, but each byte keeps its two digits, leading zeros
// included: 0x0A gives "0A".
std::string SrpHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Hashes the parts as one run of bytes with nothing between them, so only their order and content
// count. The expected keys and proofs are built with it, apart from the code under test.
Bytes SrpSha1(std::initializer_list<Bytes> parts) {
    Sha1 hash;
    for (const Bytes& part : parts) hash.Update(part.data(), part.size());
    Bytes out(Sha1::kDigestSize);
    hash.Final(out.data(), out.size());
    return out;
}

Bytes SrpCopy(const SrpBytes& bytes) { return Bytes(bytes.data(), bytes.data() + bytes.size()); }
// Without the terminating zero, which would otherwise be hashed with the text: "user" gives 4
// bytes.
Bytes SrpText(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The test group and the known answers of RFC 5054, Appendix B.
const char kRfcN[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE4"
    "8E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9A"
    "FD5138FE8376435B9FC61D2FC0EB06E3";
const char kRfcSalt[] = "BEB25379D1A8581EB5A727673A2441EE";
// Compared as text with SrpHex's result, so the digits must stay upper case.
const char kRfcK[] = "7556AA045AEF2CDD07ABAF0F665C3E818913186F";
const char kRfcX[] = "94B7555AABE9127CC58CCF4993DB6CF84D16C124";
const char kRfcV[] =
    "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59F105B4787E5186F5"
    "C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04E058AD51CC72BFC9033B564E26480D78"
    "E955A5E29E7AB245DB2BE315E2099AFB";
const char kRfcA[] = "60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393";
const char kRfcB[] = "E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20";
const char kRfcPublicA[] =
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F921530EC"
    "8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEA"
    "B349EF5D76988A3672FAC47B0769447B";
const char kRfcPublicB[] =
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF87837EC99"
    "6C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840910440B1B27AAEAE"
    "EB4012B7D7665238A8E3FB004B117B58";
const char kRfcU[] = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
const char kRfcS[] =
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D013800D6C"
    "41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212D"
    "C346D7E474B29EDE8A469FFECA686E5A";

// Lower case does no harm here, since the text is only decoded by SrpFromHex and never compared as
// text.
const char kGroup6N[] =
    "d77946826e811914b39401d56a0a7843a8e7575d738c672a090ab1187d690dc43872fc06a7b6a43f3b95beaec7df04b9d242ebdc48111128"
    "3216ce816e004b786c5fce856780d41837d95ad787a50bbe90bd3a9c98ac0f5fc0de744b1cde1891690894bc1f65e00de15b4b2aa6d87100"
    "c9ecc2527e45eb849deb14bb2049b163ea04187fd27c1bd9c7958cd40ce7067a9c024f9b7c5a0b4f5003686161f0605b";

// Replays queued byte strings as the secrets' random bytes.
std::deque<Bytes> g_srpReplay;
// Hands out the queued strings in order, one per call. An empty queue or a string of another
// length than the one asked for returns false and leaves the queue as it was, so a context that
// draws more often or in other sizes than expected fails instead of running on wrong bytes.
bool SrpReplaySource(uint8_t* out, size_t length) {
    if (g_srpReplay.empty() || g_srpReplay.front().size() != length) return false;
    std::memcpy(out, g_srpReplay.front().data(), length);
    g_srpReplay.pop_front();
    return true;
}

// Bytes whose number is `hex` minus `minus`, as 32 bytes.
Bytes SrpSecretBytes(const char* hex, BN_ULONG minus) {
    // BN_hex2bn allocates the number because the pointer starts as null; BN_free below releases
    // it.
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    BN_sub_word(n, minus);
    Bytes out(SrpContext::kSecretBytes);
    // Pads with zeros on the left to the full 32 bytes. SrpReplaySource compares lengths exactly,
    // so a shorter string would be turned down.
    BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
    BN_free(n);
    return out;
}

// Owns one context of each side from Create to Destroy, together with the buffers the two
// exchange, so a test that stops at a failed ASSERT still frees both.
struct SrpPair {
    SrpContext* client = SrpContext::Create(&SrpClientMethod6a);
    SrpContext* server = SrpContext::Create(&SrpServerMethod6a);
    SrpBytes a, b, clientKey, serverKey, m1, m2;
    ~SrpPair() {
        client->Destroy();
        server->Destroy();
    }
    // Both sides up to their public values.
    void Start(const Bytes& n, const Bytes& g, const Bytes& salt, const char* user, const char* clientPassword,
               const char* serverPassword) {
        // The user and the group with its salt go in before the password, because SRP's x is a
        // hash over salt, user and password and the verifier is g^x mod N. The ASSERT macros
        // return from the enclosing function, so Start has to return void, and a failure ends
        // Start but not the test that called it.
        for (auto [ctx, password] : {std::pair{client, clientPassword}, std::pair{server, serverPassword}}) {
            ASSERT_EQ(ctx->SetUser(SrpText(user)), 0);
            ASSERT_EQ(ctx->SetGroup(n, g, salt), 0);
            ASSERT_EQ(ctx->SetPassword(SrpText(password)), 0);
        }
        // The client draws its secret before the server does. The vector test queues a and then b,
        // so swapping these two lines would give each side the other's secret.
        ASSERT_EQ(client->GeneratePublicValue(&a), 0);
        ASSERT_EQ(server->GeneratePublicValue(&b), 0);
    }
};

class SrpTest : public ::testing::Test {
protected:
    // Runs before every test of the process, so the call has to return 0 when repeated too.
    void SetUp() override { ASSERT_EQ(SrpLibraryInit(), 0); }
    void TearDown() override {
        // A replay source left in place would meet an empty queue in the next test and refuse
        // every draw.
        SetSrpRandomSourceForTesting(nullptr);
        g_srpReplay.clear();
    }
    const SrpGroup& Group6() { return *GetSrpGroup(kSrpHandshakeGroup); }
};

// Checks the values in the order they arise: k, x, v, A and B after Start, then u, S, K and the
// proofs. The first mismatch therefore points at the step that went wrong.
TEST_F(SrpTest, RfcVectorsThroughTheTestGroup) {
    const Bytes n = SrpFromHex(kRfcN);
    const Bytes g = {2};
    const Bytes salt = SrpFromHex(kRfcSalt);
    // The client adds the bit length of N to the bytes drawn.
    g_srpReplay = {SrpSecretBytes(kRfcA, 1024), SrpSecretBytes(kRfcB, 0)};
    // Has to be in place before Start draws the secrets. The client's bytes were queued as a -
    // 1024, N being 128 bytes or 1024 bits long: a ends in 4393, the queued bytes in 3F93, and
    // adding 0x400 gives a again.
    SetSrpRandomSourceForTesting(&SrpReplaySource);

    SrpPair pair;
    EXPECT_EQ(pair.client->GetMagic(), SrpContext::kClientMagic);
    EXPECT_EQ(pair.server->GetMagic(), SrpContext::kServerMagic);
    EXPECT_EQ(pair.client->GetFlags(), 3u);
    pair.Start(n, g, salt, "alice", "password123", "password123");

    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    // The caller owns the returned number, hence the BN_free below.
    BIGNUM* k = SrpMultiplier(bn, two);
    EXPECT_EQ(SrpHex(k), kRfcK);
    BN_free(k);
    BN_free(two);
    BN_free(bn);

    EXPECT_EQ(SrpHex(pair.client->GetPasswordValue()), kRfcX);
    EXPECT_EQ(SrpHex(pair.server->GetVerifier()), kRfcV);
    EXPECT_EQ(SrpHex(pair.a.data(), pair.a.size()), kRfcPublicA);
    EXPECT_EQ(SrpHex(pair.b.data(), pair.b.size()), kRfcPublicB);

    // Each side gets the other's public value: the client B, the server A.
    ASSERT_EQ(pair.client->ComputeSessionKey(&pair.clientKey, pair.b.span()), 0);
    ASSERT_EQ(pair.server->ComputeSessionKey(&pair.serverKey, pair.a.span()), 0);
    EXPECT_EQ(SrpHex(pair.client->GetScrambler()), kRfcU);
    EXPECT_EQ(SrpHex(pair.server->GetScrambler()), kRfcU);
    EXPECT_EQ(SrpHex(pair.client->GetPremasterSecret()), kRfcS);
    EXPECT_EQ(SrpHex(pair.server->GetPremasterSecret()), kRfcS);

    // K is MGF1-SHA1 of S, 40 bytes.
    const Bytes s = SrpFromHex(kRfcS);
    // Each SHA-1 digest gives 20 bytes, so the counters 0 and 1, as four big-endian bytes, fill
    // the 40 bytes exactly and nothing is cut off.
    Bytes key = SrpSha1({s, {0, 0, 0, 0}});
    const Bytes second = SrpSha1({s, {0, 0, 0, 1}});
    key.insert(key.end(), second.begin(), second.end());
    EXPECT_EQ(SrpCopy(pair.clientKey), key);
    EXPECT_EQ(SrpCopy(pair.serverKey), key);

    // M1 = H(H(N) XOR H(g) | H(U) | s | A | B | K), M2 = H(A | M1 | K).
    Bytes hng = SrpSha1({n});
    const Bytes hg = SrpSha1({g});
    for (size_t i = 0; i < hng.size(); ++i) hng[i] ^= hg[i];
    const Bytes m1 = SrpSha1({hng, SrpSha1({SrpText("alice")}), salt, SrpCopy(pair.a), SrpCopy(pair.b), key});
    ASSERT_EQ(pair.client->MakeProof(&pair.m1), 0);
    EXPECT_EQ(SrpCopy(pair.m1), m1);
    // The server must accept M1 before it makes M2, which is hashed over that same M1.
    ASSERT_EQ(pair.server->VerifyPeerProof(pair.m1.span()), 0);
    ASSERT_EQ(pair.server->MakeProof(&pair.m2), 0);
    EXPECT_EQ(SrpCopy(pair.m2), SrpSha1({SrpCopy(pair.a), m1, key}));
    EXPECT_EQ(pair.client->VerifyPeerProof(pair.m2.span()), 0);
}

TEST_F(SrpTest, BuiltInGroupDecodesToThe1280BitPrime) {
    const SrpGroup* group = GetSrpGroup(kSrpHandshakeGroup);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->modulus.size(), 160u);
    EXPECT_EQ(group->modulus[0], 0xd7);
    EXPECT_EQ(group->modulus, SrpFromHex(kGroup6N));
    EXPECT_EQ(group->generator, Bytes{2});
    EXPECT_EQ(GetSrpGroup(kSrpHandshakeGroup), group);  // decoded once
    // A number with no group behind it gives null, not a fallback group.
    EXPECT_EQ(GetSrpGroup(kSrpHandshakeGroup + 1), nullptr);

    struct Case {
        const char* text;
        Bytes value;
    } cases[] = {
        {" \t\n2", {2}}, {"10", {0x40}}, {"0001", {1}}, {"", {}}, {"1 2", {1}}, {"//", {0x0f, 0xff}}, {"z000", {0xf4, 0, 0}},
    };
    // The text holds six bits a character and reads as one number aligned to the right: "10" is 1
    // * 64 + 0 = 0x40, "//" is 63 * 64 + 63 = 0x0fff, and z stands for 61, so "z000" is 61 << 18 =
    // 0xf40000. Leading blanks are skipped, a later one ends the text, and leading zero bytes are
    // dropped.
    for (const Case& c : cases) EXPECT_EQ(DecodeSrpGroupText(c.text), c.value) << '"' << c.text << '"';
}

// A wrong password shows up in no return value until the proofs: both sides still compute a key of
// full size, but the keys differ and the server turns M1 down.
TEST_F(SrpTest, PasswordsDecideWhetherTheProofsMatch) {
    struct Case {
        const char* serverPassword;
        bool agree;
    } cases[] = {{"correct horse", true}, {"correct horsf", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverPassword);
        SrpPair pair;
        pair.Start(Group6().modulus, Group6().generator, SrpText("salt-bytes"), "user", "correct horse", c.serverPassword);
        ASSERT_EQ(pair.client->ComputeSessionKey(&pair.clientKey, pair.b.span()), 0);
        ASSERT_EQ(pair.server->ComputeSessionKey(&pair.serverKey, pair.a.span()), 0);
        EXPECT_EQ(pair.clientKey.size(), SrpContext::kKeySize);
        EXPECT_EQ(SrpCopy(pair.clientKey) == SrpCopy(pair.serverKey), c.agree);
        ASSERT_EQ(pair.client->MakeProof(&pair.m1), 0);
        EXPECT_EQ(pair.m1.size(), SrpContext::kProofSize);
        EXPECT_EQ(pair.server->VerifyPeerProof(pair.m1.span()), c.agree ? 0 : -1);
        // After a refused proof the server makes none of its own, so pair.m2 has nothing to check
        // in that case.
        EXPECT_EQ(pair.server->MakeProof(&pair.m2), c.agree ? 0 : -1);
        if (c.agree) {
            EXPECT_EQ(pair.client->VerifyPeerProof(pair.m2.span()), 0);
        }
    }
}

// A public value that is 0 modulo N makes the shared secret 0 whatever the password is, so anyone
// could compute the key. Both 0 and N itself are tried, on both sides.
TEST_F(SrpTest, PeerPublicValuesThatGiveAwayTheKeyAreRefused) {
    const Bytes& n = Group6().modulus;
    Bytes longer = n;
    // The byte 1 in front makes 161 bytes with the value 2^1280 + N. That is not 0 modulo N, so
    // this case needs a check of its own besides the one for zero.
    longer.insert(longer.begin(), 1);
    struct Case {
        const char* name;
        Bytes value;
        bool clientSide;
    } cases[] = {
        {"A = 0", {0}, false},       {"A = N", n, false},          {"A longer than N", longer, false},
        {"empty A", {}, false},      {"B = 0", {0}, true},         {"B = N", n, true},
        {"B longer than N", longer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, so the state left by one refusal cannot decide the next.
        SrpPair pair;
        pair.Start(n, Group6().generator, SrpText("salt"), "user", "pw", "pw");
        SrpBytes key;
        SrpContext* side = c.clientSide ? pair.client : pair.server;
        EXPECT_EQ(side->ComputeSessionKey(&key, c.value), -1);
        EXPECT_TRUE(key.empty());
        // Nothing to prove with: no key was made.
        EXPECT_EQ(side->VerifyPeerProof(Bytes(SrpContext::kProofSize)), -1);
    }
}

// The older client proof is H(B | K). The server accepts it beside M1, remembers which form it saw
// and answers with H(A | K), without the proof in the hash. The test builds the proof by hand,
// since the client's MakeProof gives M1.
TEST_F(SrpTest, LegacyProofIsAcceptedAndAnsweredInKind) {
    SrpPair pair;
    pair.Start(Group6().modulus, Group6().generator, SrpText("salt"), "user", "pw", "pw");
    ASSERT_EQ(pair.client->ComputeSessionKey(&pair.clientKey, pair.b.span()), 0);
    ASSERT_EQ(pair.server->ComputeSessionKey(&pair.serverKey, pair.a.span()), 0);
    const Bytes key = SrpCopy(pair.clientKey);
    ASSERT_EQ(pair.server->VerifyPeerProof(SrpSha1({SrpCopy(pair.b), key})), 0);
    ASSERT_EQ(pair.server->MakeProof(&pair.m2), 0);
    EXPECT_EQ(SrpCopy(pair.m2), SrpSha1({SrpCopy(pair.a), key}));
}

TEST_F(SrpTest, GroupsAreChecked) {
    // Odd, so only its size can get it refused; the even modulus has its top bit set and a full
    // 512 bits, so only its parity can.
    const Bytes small(63, 0xff);  // 504 bits
    const Bytes even = Bytes(64, 0xfe);
    const Bytes g = {2};
    const Bytes salt = {1};
    struct Case {
        const char* name;
        // Views only: the vectors behind them are the locals above and the built-in group, which
        // outlive the loop.
        std::span<const uint8_t> n, g, salt;
        int result;
    } cases[] = {
        {"below 512 bits", small, g, salt, -1},
        {"no modulus", {}, g, salt, -1},
        {"no generator", Group6().modulus, {}, salt, -1},
        {"no salt", Group6().modulus, g, {}, -1},
        {"even modulus", even, g, salt, -1},
        {"group 6", Group6().modulus, g, salt, 0},
    };
    for (const Case& c : cases) {
        SrpContext* ctx = SrpContext::Create(&SrpServerMethod6a);
        // EXPECT rather than ASSERT, so that Destroy below runs after a mismatch too.
        EXPECT_EQ(ctx->SetGroup(c.n, c.g, c.salt), c.result) << c.name;
        ctx->Destroy();
    }
}

}  // namespace
