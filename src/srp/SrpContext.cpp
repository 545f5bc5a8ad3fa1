/*
 * Carries out both roles of an SRP-6a password key exchange with SHA-1 and OpenSSL big numbers.
 * SrpContext forwards its calls to a method table, whose entries are the SrpSteps functions of the
 * client or the server. The calls go in the order user, group with salt, password, public value,
 * session key, then the proofs, the client's first. Running hashes in the role's data collect the
 * exchanged values along the way, so the proofs depend on that order as well as on the numbers.
 * SrpBytes and Bn own the buffers and numbers and wipe them before freeing.
 */
#include "srp/SrpContext.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "crypto/Sha1.h"
#include "util/time/MonotonicClock.h"

// ---- SrpBytes ----

SrpBytes::~SrpBytes() {
    // free alone would leave the old bytes in the heap.
    Clear();
    std::free(data_);
}

// The source is left without a buffer, so its destructor has nothing to wipe or free and the
// buffer keeps a single owner.
SrpBytes::SrpBytes(SrpBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SrpBytes& SrpBytes::operator=(SrpBytes&& other) noexcept {
    // Without this test a self-assignment would free the buffer before taking it over.
    if (this != &other) {
        Clear();
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// Sets the length and returns the buffer, or null when memory runs out. Growing discards the
// contents, while a length within the capacity keeps them: after 32 bytes, Resize(20) reuses the
// buffer and Resize(40) makes a new one. The caller must fill a new buffer, which starts
// uninitialised.
uint8_t* SrpBytes::Resize(size_t length) {
    if (length > capacity_) {
        // A grown buffer is a fresh one: the old bytes are wiped, not copied
        // into memory that realloc would leave behind unwiped.
        Clear();
        std::free(data_);
        data_ = static_cast<uint8_t*>(std::malloc(length));
        capacity_ = data_ != nullptr ? length : 0;
        if (data_ == nullptr) {
            length_ = 0;
            return nullptr;
        }
    }
    length_ = length;
    // A non-null pointer also for an empty string, so that it counts as given.
    if (data_ == nullptr) {
        data_ = static_cast<uint8_t*>(std::malloc(1));
        capacity_ = data_ != nullptr ? 1 : 0;
    }
    return data_;
}

// bytes must not point into this object's own buffer, because growing frees that buffer before the
// copy.
bool SrpBytes::Assign(std::span<const uint8_t> bytes) {
    uint8_t* out = Resize(bytes.size());
    if (out == nullptr) return false;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return true;
}

void SrpBytes::Clear() {
    // Wipes the whole capacity, not just length_, since a short value may have followed a longer
    // one in the same buffer. The buffer itself is kept for reuse.
    if (data_ != nullptr && capacity_ != 0) OPENSSL_cleanse(data_, capacity_);
    length_ = 0;
}

// ---- Process-wide state ----

namespace {

constexpr size_t kDigestSize = Sha1::kDigestSize;

bool KernelRandom(uint8_t* out, size_t length) {
    // A short read counts as failure, so a partly filled buffer is never taken for a secret.
    return ReadRandomBytes(out, static_cast<uint32_t>(length)) == length;
}

std::atomic<SrpRandomSource> g_randomSource{nullptr};

bool DrawRandom(uint8_t* out, size_t length) {
    // Loaded once into a local, so the null test and the call see the same pointer even if another
    // thread changes the source in between.
    SrpRandomSource source = g_randomSource.load(std::memory_order_acquire);
    return (source != nullptr ? source : &KernelRandom)(out, length);
}

}  // namespace

void SetSrpRandomSourceForTesting(SrpRandomSource source) {
    g_randomSource.store(source, std::memory_order_release);
}

int SrpLibraryInit() {
    // Random bytes come straight from the kernel: there is no generator to seed.
    static const bool ready = Sha1Md() != nullptr;
    return ready ? 0 : -1;
}

// ---- Method tables ----

struct SrpMethod {
    const char* name;
    // init makes the role's data and finish frees it, also when init failed or never ran. The
    // functions returning int answer 0 for success and -1 for failure.
    int (*init)(SrpContext* ctx);
    void (*finish)(SrpContext* ctx);
    int (*setParameters)(SrpContext* ctx, std::span<const uint8_t> modulus, std::span<const uint8_t> generator);
    int (*setPassword)(SrpContext* ctx, std::span<const uint8_t> password);
    int (*generatePublic)(SrpContext* ctx, SrpBytes* out);
    int (*computeKey)(SrpContext* ctx, SrpBytes* out, std::span<const uint8_t> peerPublic);
    int (*verify)(SrpContext* ctx, std::span<const uint8_t> proof);
    int (*proof)(SrpContext* ctx, SrpBytes* out);
};

namespace {

// proof grows into H(H(N) XOR H(g) | H(U) | s | A | B | K), and check into H(A | M1 | K). The
// flags let each hash be finished once and hold key, proof and check to that order.
struct ClientData {
    Sha1 proof;  // M1
    Sha1 check;  // the expected M2
    uint8_t key[SrpContext::kKeySize] = {};
    bool keyReady = false;
    bool proofMade = false;
    bool checkUsed = false;
};

// The server learns which kind of proof the client uses only when it arrives, so both pairs of
// hashes are fed until ServerVerify picks one. reply then holds the answer for ServerProof.
struct ServerData {
    Sha1 response;     // H(A | M1 | K)
    Sha1 proof;        // the expected M1
    Sha1 oldResponse;  // H(A | K)
    Sha1 oldProof;     // the expected H(B | K)
    uint8_t key[SrpContext::kKeySize] = {};
    uint8_t reply[kDigestSize] = {};
    bool keyReady = false;
    bool verified = false;
    bool hashesUsed = false;
};

void Update(BaseHash& hash, std::span<const uint8_t> bytes) { hash.Update(bytes.data(), bytes.size()); }

// A number's minimal big-endian bytes.
bool MinimalBytes(const BIGNUM* value, SrpBytes* out) {
    // Zero has no bytes at all; Resize(0) still gives a non-null pointer, so null here means out
    // of memory and nothing else.
    uint8_t* p = out->Resize(static_cast<size_t>(BN_num_bytes(value)));
    if (p == nullptr) return false;
    BN_bn2bin(value, p);
    return true;
}

// The number left-padded with zeros to `length` bytes.
bool PaddedBytes(const BIGNUM* value, size_t length, SrpBytes* out) {
    uint8_t* p = out->Resize(length);
    // BN_bn2binpad answers -1 for a number that needs more than length bytes, so such a number
    // fails instead of being cut.
    return p != nullptr && BN_bn2binpad(value, p, static_cast<int>(length)) == static_cast<int>(length);
}

// H(PAD(a) | PAD(b)) as a number.
BIGNUM* HashPadded(const BIGNUM* a, const BIGNUM* b, size_t length) {
    // The fixed width keeps the boundary between the numbers clear: without padding, 01 | 0203 and
    // 0102 | 03 would hash alike. The caller owns the result; null means failure.
    SrpBytes pa;
    SrpBytes pb;
    if (!PaddedBytes(a, length, &pa) || !PaddedBytes(b, length, &pb)) return nullptr;
    Sha1 hash;
    Update(hash, pa.span());
    Update(hash, pb.span());
    uint8_t digest[kDigestSize];
    hash.Final(digest, sizeof(digest));
    return BN_bin2bn(digest, sizeof(digest), nullptr);
}

// K = H(S | 00000000) | H(S | 00000001): the first 40 bytes of MGF1 over S.
bool DeriveKey(const BIGNUM* premaster, uint8_t key[SrpContext::kKeySize]) {
    // S is hashed without leading zeros, unlike the padded numbers behind u. Both ends must do the
    // same, or their keys would differ whenever S is shorter than N.
    SrpBytes s;
    if (!MinimalBytes(premaster, &s)) return false;
    for (uint8_t counter = 0; counter < 2; ++counter) {
        const uint8_t suffix[4] = {0, 0, 0, counter};
        Sha1 hash;
        Update(hash, s.span());
        hash.Update(suffix, sizeof(suffix));
        // Counter 0 fills key bytes 0 to 19 and counter 1 fills bytes 20 to 39.
        hash.Final(key + counter * kDigestSize, kDigestSize);
    }
    return true;
}

// The length is compared first, because CRYPTO_memcmp reads length bytes from both sides. Its
// running time doesn't depend on where the bytes differ, so timing tells nothing about how much of
// a proof was right.
bool Equal(std::span<const uint8_t> a, const uint8_t* b, size_t length) {
    return a.size() == length && CRYPTO_memcmp(a.data(), b, length) == 0;
}

// A BIGNUM freed (and wiped) when the scope ends.
struct Bn {
    Bn() : p(BN_new()) {}
    // Takes ownership. The pointer may be null after a failed allocation or conversion, in either
    // constructor, so p must be tested before use.
    explicit Bn(BIGNUM* owned) : p(owned) {}
    ~Bn() { BN_clear_free(p); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    // Hands the number to the caller; the destructor then gets null, which BN_clear_free ignores.
    BIGNUM* release() { return std::exchange(p, nullptr); }
    BIGNUM* p;
};

// The slot owns its number: the old one is wiped and freed, the new one taken over. A null value
// empties the slot.
void Replace(BIGNUM** slot, BIGNUM* value) {
    BN_clear_free(*slot);
    *slot = value;
}

}  // namespace

// k = H(N | PAD(g)), with g padded to the length of N: for a 256-byte N and g = 2, that is 255
// zero bytes and then 02. The caller owns the result.
BIGNUM* SrpMultiplier(const BIGNUM* n, const BIGNUM* g) {
    SrpBytes nb;
    SrpBytes gb;
    const size_t length = static_cast<size_t>(BN_num_bytes(n));
    if (!MinimalBytes(n, &nb) || !PaddedBytes(g, length, &gb)) return nullptr;
    Sha1 hash;
    Update(hash, nb.span());
    Update(hash, gb.span());
    uint8_t digest[kDigestSize];
    hash.Final(digest, sizeof(digest));
    return BN_bin2bn(digest, sizeof(digest), nullptr);
}

// The steps of both roles; a friend of SrpContext.
struct SrpSteps {
    static size_t ModulusBytes(const SrpContext* c) { return static_cast<size_t>(BN_num_bytes(c->n_)); }

    static bool ModExp(SrpContext* c, BIGNUM* r, const BIGNUM* base, const BIGNUM* exponent) {
        // Both calls compute the same power; the Montgomery context saves setting one up each
        // time. It must belong to the current n_, which is why SetGroup replaces the two together.
        if ((c->flags_ & SrpContext::kFlagMontgomery) != 0 && c->mont_ != nullptr)
            return BN_mod_exp_mont(r, base, exponent, c->n_, c->bnCtx_, c->mont_) == 1;
        return BN_mod_exp(r, base, exponent, c->n_, c->bnCtx_) == 1;
    }

    // H(N) XOR H(g), then H(U), then s.
    static void StartProof(SrpContext* c, Sha1& proof, std::span<const uint8_t> modulus,
                           std::span<const uint8_t> generator) {
        uint8_t hn[kDigestSize];
        uint8_t hg[kDigestSize];
        uint8_t hu[kDigestSize];
        Sha1 hash;
        // N and g are hashed as the bytes given, not in minimal form, so both ends must pass the
        // same bytes: a leading zero on one side alone makes the proofs differ.
        Update(hash, modulus);
        hash.Final(hn, sizeof(hn));
        Update(hash.Reset(), generator);
        hash.Final(hg, sizeof(hg));
        Update(hash.Reset(), c->user_.span());
        hash.Final(hu, sizeof(hu));
        for (size_t i = 0; i < kDigestSize; ++i) hn[i] ^= hg[i];
        // Starts the hash afresh, dropping anything added before. The group must therefore be set
        // before the public values are made, and the user before the group, since H(U) is taken
        // here.
        proof.Reset();
        proof.Update(hn, sizeof(hn));
        proof.Update(hu, sizeof(hu));
        Update(proof, c->salt_.span());
    }

    // x = H(s | H(U | ":" | P)); v = g^x mod N.
    static int SetPassword(SrpContext* c, std::span<const uint8_t> password) {
        // Needs SetGroup first for N, g and the salt. The user name must be the same one SetGroup
        // hashed, or x and the proof would speak of different users.
        if (c->n_ == nullptr) return -1;
        uint8_t inner[kDigestSize];
        uint8_t outer[kDigestSize];
        Sha1 hash;
        Update(hash, c->user_.span());
        hash.Update(":", 1);
        Update(hash, password);
        hash.Final(inner, sizeof(inner));
        Update(hash.Reset(), c->salt_.span());
        hash.Update(inner, sizeof(inner));
        hash.Final(outer, sizeof(outer));
        Bn x(BN_bin2bn(outer, sizeof(outer), nullptr));
        OPENSSL_cleanse(inner, sizeof(inner));
        OPENSSL_cleanse(outer, sizeof(outer));
        Bn v;
        // Both numbers are computed before either slot changes, so a failure keeps the former
        // pair.
        if (x.p == nullptr || v.p == nullptr || !ModExp(c, v.p, c->g_, x.p)) return -1;
        Replace(&c->x_, x.release());
        Replace(&c->v_, v.release());
        return 0;
    }

    // A fresh secret: kSecretBytes random bytes, plus `add`.
    static BIGNUM* NewSecret(BN_ULONG add) {
        // The caller owns the result, null on failure. With a 2048-bit N the client passes add =
        // 2048, so its secret is at least 2048 and even 2^a exceeds N: the power always wraps
        // around the modulus.
        uint8_t bytes[SrpContext::kSecretBytes];
        if (!DrawRandom(bytes, sizeof(bytes))) return nullptr;
        Bn secret(BN_bin2bn(bytes, sizeof(bytes), nullptr));
        OPENSSL_cleanse(bytes, sizeof(bytes));
        if (secret.p == nullptr || (add != 0 && BN_add_word(secret.p, add) != 1)) return nullptr;
        return secret.release();
    }

    // ---- Client ----

    static ClientData* Client(SrpContext* c) { return static_cast<ClientData*>(c->methodData_); }

    static int ClientInit(SrpContext* c) {
        c->magic_ = SrpContext::kClientMagic;
        c->flags_ = SrpContext::kFlagMontgomery | SrpContext::kFlagPad;
        c->methodData_ = new (std::nothrow) ClientData();
        return c->methodData_ != nullptr ? 0 : -1;
    }

    static void ClientFinish(SrpContext* c) {
        ClientData* d = Client(c);
        if (d == nullptr) return;
        OPENSSL_cleanse(d->key, sizeof(d->key));
        delete d;
        c->methodData_ = nullptr;
    }

    static int ClientParameters(SrpContext* c, std::span<const uint8_t> modulus, std::span<const uint8_t> generator) {
        StartProof(c, Client(c)->proof, modulus, generator);
        return 0;
    }

    static int ClientPublic(SrpContext* c, SrpBytes* out) {
        // Call it once per context, since each successful call appends its A to both hashes. They
        // are updated only after out holds A, so a failure before that leaves them as they were.
        ClientData* d = Client(c);
        if (c->n_ == nullptr) return -1;
        // The bit length of N keeps a from being small whatever the bytes drawn.
        Bn a(NewSecret(static_cast<BN_ULONG>(BN_num_bits(c->n_))));
        Bn pub;
        if (a.p == nullptr || pub.p == nullptr || !ModExp(c, pub.p, c->g_, a.p)) return -1;
        SrpBytes bytes;
        if (!MinimalBytes(pub.p, &bytes) || !out->Assign(bytes.span())) return -1;
        Update(d->proof, bytes.span());
        Update(d->check, bytes.span());
        Replace(&c->secret_, a.release());
        Replace(&c->public_, pub.release());
        return 0;
    }

    static int ClientKey(SrpContext* c, SrpBytes* out, std::span<const uint8_t> peer) {
        ClientData* d = Client(c);
        // Needs the group, the client's own public value and the password. keyReady refuses a
        // second key, which would add B and K to the proof hash again.
        if (c->n_ == nullptr || c->public_ == nullptr || c->x_ == nullptr || d->keyReady) return -1;
        const size_t length = ModulusBytes(c);
        // A longer value couldn't be padded to the length of N for u.
        if (peer.size() > length) return -1;
        Bn b(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
        if (b.p == nullptr) return -1;
        Bn u(HashPadded(c->public_, b.p, length));
        if (u.p == nullptr) return -1;
        // B goes in as received, because the server hashes the bytes it sent. After a failure from
        // here on, B is already in the hash, so start again with a new context.
        Update(d->proof, peer);
        // B must lie between 1 and N - 1.
        if (BN_ucmp(b.p, c->n_) >= 0 || BN_is_zero(b.p)) return -1;
        Bn k(SrpMultiplier(c->n_, c->g_));
        if (k.p == nullptr || BN_is_zero(k.p)) return -1;
        // S = (B + k * (N - v))^(a + u * x) mod N
        Bn base;
        Bn exponent;
        Bn s;
        if (base.p == nullptr || exponent.p == nullptr || s.p == nullptr) return -1;
        // N - v stands in for -v, which keeps the numbers positive. With N = 23, k = 3, v = 8 and
        // g^b = 10, the server sends B = 34 mod 23 = 11; here 15 * 3 mod 23 = 22, and 22 + 11 = 33
        // mod 23 gives 10 again. The exponent is left unreduced, since powers don't repeat with
        // period N.
        if (BN_sub(base.p, c->n_, c->v_) != 1 || BN_mod_mul(base.p, base.p, k.p, c->n_, c->bnCtx_) != 1 ||
            BN_mod_add(base.p, base.p, b.p, c->n_, c->bnCtx_) != 1 ||
            BN_mul(exponent.p, u.p, c->x_, c->bnCtx_) != 1 || BN_add(exponent.p, exponent.p, c->secret_) != 1 ||
            !ModExp(c, s.p, base.p, exponent.p))
            return -1;
        if (!DeriveKey(s.p, d->key)) return -1;
        d->proof.Update(d->key, sizeof(d->key));
        if (!out->Assign(d->key)) return -1;
        Replace(&c->u_, u.release());
        Replace(&c->s_, s.release());
        d->keyReady = true;
        return 0;
    }

    static int ClientProof(SrpContext* c, SrpBytes* out) {
        ClientData* d = Client(c);
        // The key must be in the hash before it is finished, and finishing works once, so a second
        // call fails instead of repeating M1.
        if (!d->keyReady || d->proofMade) return -1;
        uint8_t m1[kDigestSize];
        d->proof.Final(m1, sizeof(m1));
        d->proofMade = true;
        // check already holds A; M1 and K complete what the server is expected to answer.
        d->check.Update(m1, sizeof(m1));
        d->check.Update(d->key, sizeof(d->key));
        return out->Assign(m1) ? 0 : -1;
    }

    static int ClientVerify(SrpContext* c, std::span<const uint8_t> proof) {
        ClientData* d = Client(c);
        // The server's answer covers M1, so it can't be checked before ClientProof has run. One
        // attempt is allowed, whether it matches or not.
        if (!d->proofMade || d->checkUsed) return -1;
        uint8_t expected[kDigestSize];
        d->check.Final(expected, sizeof(expected));
        d->checkUsed = true;
        return Equal(proof, expected, sizeof(expected)) ? 0 : -1;
    }

    // ---- Server ----

    static ServerData* Server(SrpContext* c) { return static_cast<ServerData*>(c->methodData_); }

    static int ServerInit(SrpContext* c) {
        c->magic_ = SrpContext::kServerMagic;
        c->flags_ = SrpContext::kFlagMontgomery | SrpContext::kFlagPad;
        c->methodData_ = new (std::nothrow) ServerData();
        return c->methodData_ != nullptr ? 0 : -1;
    }

    static void ServerFinish(SrpContext* c) {
        ServerData* d = Server(c);
        if (d == nullptr) return;
        OPENSSL_cleanse(d->key, sizeof(d->key));
        OPENSSL_cleanse(d->reply, sizeof(d->reply));
        delete d;
        c->methodData_ = nullptr;
    }

    static int ServerParameters(SrpContext* c, std::span<const uint8_t> modulus, std::span<const uint8_t> generator) {
        StartProof(c, Server(c)->proof, modulus, generator);
        return 0;
    }

    static int ServerPublic(SrpContext* c, SrpBytes* out) {
        ServerData* d = Server(c);
        // The server needs only v from SetPassword; x plays no part in its steps.
        if (c->n_ == nullptr || c->v_ == nullptr) return -1;
        Bn k(SrpMultiplier(c->n_, c->g_));
        if (k.p == nullptr || BN_is_zero(k.p)) return -1;
        Bn b(NewSecret(0));
        Bn pub;
        Bn kv;
        // B = (k * v + g^b) mod N
        if (b.p == nullptr || pub.p == nullptr || kv.p == nullptr || !ModExp(c, pub.p, c->g_, b.p) ||
            BN_mod_mul(kv.p, k.p, c->v_, c->n_, c->bnCtx_) != 1 ||
            BN_mod_add(pub.p, pub.p, kv.p, c->n_, c->bnCtx_) != 1)
            return -1;
        SrpBytes bytes;
        if (!MinimalBytes(pub.p, &bytes) || !out->Assign(bytes.span())) return -1;
        // B is the first part of H(B | K). The main proof hash gets B later, in ServerKey, because
        // A must come before it.
        Update(d->oldProof, bytes.span());
        Replace(&c->secret_, b.release());
        Replace(&c->public_, pub.release());
        return 0;
    }

    static int ServerKey(SrpContext* c, SrpBytes* out, std::span<const uint8_t> peer) {
        ServerData* d = Server(c);
        if (c->n_ == nullptr || c->public_ == nullptr || c->v_ == nullptr || d->keyReady) return -1;
        const size_t length = ModulusBytes(c);
        if (peer.size() > length) return -1;
        SrpBytes own;
        if (!MinimalBytes(c->public_, &own)) return -1;
        // A, then B: the client feeds its own hash in the same order. A is hashed as received,
        // matching the bytes the client sent.
        Update(d->proof, peer);
        Update(d->proof, own.span());
        Update(d->response, peer);
        Update(d->oldResponse, peer);
        Bn a(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
        if (a.p == nullptr) return -1;
        Bn u(HashPadded(a.p, c->public_, length));
        Bn d1;
        Bn limit;
        Bn s;
        if (u.p == nullptr || d1.p == nullptr || limit.p == nullptr || s.p == nullptr) return -1;
        // A * v^u mod N: 0, 1 and N - 1 would give a premaster secret known
        // without the password.
        if (!ModExp(c, d1.p, c->v_, u.p) || BN_mod_mul(d1.p, a.p, d1.p, c->n_, c->bnCtx_) != 1 ||
            BN_sub(limit.p, c->n_, BN_value_one()) != 1)
            return -1;
        // A = 0 and A = N both make the product 0, so this test covers them without a separate
        // range check on A.
        if (BN_is_zero(d1.p) || BN_is_one(d1.p) || BN_cmp(d1.p, limit.p) == 0) return -1;
        // S = (A * v^u)^b. As A = g^a and v = g^x, this is g^(b * (a + u * x)), the same number
        // the client gets from B without ever sending x.
        if (!ModExp(c, s.p, d1.p, c->secret_) || !DeriveKey(s.p, d->key)) return -1;
        d->proof.Update(d->key, sizeof(d->key));
        d->oldResponse.Update(d->key, sizeof(d->key));
        d->oldProof.Update(d->key, sizeof(d->key));
        if (!out->Assign(d->key)) return -1;
        Replace(&c->u_, u.release());
        Replace(&c->s_, s.release());
        d->keyReady = true;
        return 0;
    }

    static int ServerVerify(SrpContext* c, std::span<const uint8_t> proof) {
        ServerData* d = Server(c);
        if (!d->keyReady || d->hashesUsed) return -1;
        // Set before anything is compared, so a proof that is wrong or has the wrong length uses
        // up the single attempt.
        d->hashesUsed = true;
        uint8_t old[kDigestSize];
        d->oldProof.Final(old, sizeof(old));
        if (proof.size() != kDigestSize) return -1;
        // Older peers prove the key with H(B | K) and expect H(A | K) back.
        if (Equal(proof, old, sizeof(old))) {
            // The reply must follow the form the client used, so the other pair of hashes is left
            // unfinished.
            d->oldResponse.Final(d->reply, sizeof(d->reply));
            d->verified = true;
            return 0;
        }
        uint8_t expected[kDigestSize];
        d->proof.Final(expected, sizeof(expected));
        if (!Equal(proof, expected, sizeof(expected))) return -1;
        // The reply is H(A | M1 | K), with the M1 just verified; the client builds the same value
        // in ClientProof.
        Update(d->response, proof);
        d->response.Update(d->key, sizeof(d->key));
        d->response.Final(d->reply, sizeof(d->reply));
        d->verified = true;
        return 0;
    }

    static int ServerProof(SrpContext* c, SrpBytes* out) {
        ServerData* d = Server(c);
        // The server gives away its own proof only after the client has proved the key. The reply
        // is stored, so asking again returns the same bytes.
        if (!d->verified) return -1;
        return out->Assign(d->reply) ? 0 : -1;
    }
};

// The entries are matched to the fields by position. generatePublic and proof share one type, as
// do setPassword and verify, so the compiler wouldn't notice if such a pair were swapped.
const SrpMethod SrpClientMethod6a = {
    "SRP-6a client",       &SrpSteps::ClientInit,   &SrpSteps::ClientFinish, &SrpSteps::ClientParameters,
    &SrpSteps::SetPassword, &SrpSteps::ClientPublic, &SrpSteps::ClientKey,    &SrpSteps::ClientVerify,
    &SrpSteps::ClientProof,
};

const SrpMethod SrpServerMethod6a = {
    "SRP-6a server",       &SrpSteps::ServerInit,   &SrpSteps::ServerFinish, &SrpSteps::ServerParameters,
    &SrpSteps::SetPassword, &SrpSteps::ServerPublic, &SrpSteps::ServerKey,    &SrpSteps::ServerVerify,
    &SrpSteps::ServerProof,
};

// ---- SrpContext ----

SrpContext* SrpContext::Create(const SrpMethod* method) {
    if (method == nullptr) return nullptr;
    auto* c = new (std::nothrow) SrpContext();
    if (c == nullptr) return nullptr;
    c->method_ = method;
    c->bnCtx_ = BN_CTX_new();
    // init runs last because it may fail after other parts exist; Destroy copes with a half-made
    // context, since both finish functions return at once when there is no role data.
    if (c->bnCtx_ == nullptr || method->init(c) != 0) {
        c->Destroy();
        return nullptr;
    }
    return c;
}

void SrpContext::Destroy() {
    // Role data goes first, while the context it hangs on still exists. The object deletes itself,
    // so it must come from Create and not be touched afterwards.
    if (method_ != nullptr) method_->finish(this);
    for (BIGNUM** slot : {&n_, &g_, &v_, &x_, &secret_, &public_, &u_, &s_}) Replace(slot, nullptr);
    BN_CTX_free(bnCtx_);
    BN_MONT_CTX_free(mont_);
    delete this;
}

int SrpContext::SetUser(std::span<const uint8_t> user) { return user_.Assign(user) ? 0 : -1; }

int SrpContext::SetGroup(std::span<const uint8_t> modulus, std::span<const uint8_t> generator,
                         std::span<const uint8_t> salt) {
    // An empty value with a non-null pointer passes this test, as an SrpBytes assigned an empty
    // string provides; an empty modulus then fails the size test below.
    if (modulus.data() == nullptr || generator.data() == nullptr || salt.data() == nullptr) return -1;
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn g(BN_bin2bn(generator.data(), static_cast<int>(generator.size()), nullptr));
    if (n.p == nullptr || g.p == nullptr || BN_num_bits(n.p) < kMinModulusBits) return -1;
    BN_MONT_CTX* mont = nullptr;
    // Numbers and Montgomery context are built aside first, so a group refused up to here leaves
    // the former one in place.
    if ((flags_ & kFlagMontgomery) != 0) {
        mont = BN_MONT_CTX_new();
        if (mont == nullptr || BN_MONT_CTX_set(mont, n.p, bnCtx_) != 1) {
            BN_MONT_CTX_free(mont);
            return -1;
        }
    }
    if (!salt_.Assign(salt)) {
        BN_MONT_CTX_free(mont);
        return -1;
    }
    // n_ and mont_ change together, after the last step that can fail before them; ModExp would
    // otherwise reduce by one modulus with the context of another.
    Replace(&n_, n.release());
    Replace(&g_, g.release());
    BN_MONT_CTX_free(mont_);
    mont_ = mont;
    // Last, because the proof hash takes in the salt stored above.
    return method_->setParameters(this, modulus, generator);
}

int SrpContext::SetPassword(std::span<const uint8_t> password) { return method_->setPassword(this, password); }

int SrpContext::GeneratePublicValue(SrpBytes* out) { return method_->generatePublic(this, out); }

int SrpContext::ComputeSessionKey(SrpBytes* out, std::span<const uint8_t> peerPublic) {
    return method_->computeKey(this, out, peerPublic);
}

int SrpContext::VerifyPeerProof(std::span<const uint8_t> proof) { return method_->verify(this, proof); }

int SrpContext::MakeProof(SrpBytes* out) { return method_->proof(this, out); }
