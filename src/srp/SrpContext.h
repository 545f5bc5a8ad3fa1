#pragma once
// The SRP-6a secure remote password protocol: one object per handshake, in
// the client or the server role, over OpenSSL big numbers and SHA-1.
//
// Threads: not thread-safe. An object belongs to one handshake and is used by
// one thread at a time; callers serialise every call into the library with
// one process-wide mutex. The random source is an atomic pointer, and the
// decoded group table (SrpGroup.h) is built once and then only read.
//
// Every operation returns 0 for success and -1 for failure; failures are not
// logged, callers turn them into their own errors.

#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/types.h>

// A counted byte string from malloc, wiped before it is freed or reused.
class SrpBytes {
public:
    SrpBytes() = default;
    ~SrpBytes();
    SrpBytes(const SrpBytes&) = delete;
    SrpBytes& operator=(const SrpBytes&) = delete;
    SrpBytes(SrpBytes&& other) noexcept;
    SrpBytes& operator=(SrpBytes&& other) noexcept;

    const uint8_t* data() const { return data_; }
    size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    std::span<const uint8_t> span() const { return {data_, length_}; }

    // False when memory runs out (the old content is then gone).
    bool Assign(std::span<const uint8_t> bytes);
    // Room for `length` bytes, content undefined; null when memory runs out.
    uint8_t* Resize(size_t length);
    void Clear();

private:
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

struct SrpMethod;
struct SrpSteps;

class SrpContext {
public:
    static constexpr uint32_t kClientMagic = 12;
    static constexpr uint32_t kServerMagic = 28;
    // Exponentiations modulo N through a Montgomery context.
    static constexpr uint32_t kFlagMontgomery = 1;
    // A, B and g left-padded to the length of N inside the hashes.
    static constexpr uint32_t kFlagPad = 2;
    // Moduli below this are refused.
    static constexpr int kMinModulusBits = 512;
    // Size of the random part of the secrets a and b.
    static constexpr size_t kSecretBytes = 32;
    // Length of the shared key K and of a proof.
    static constexpr size_t kKeySize = 40;
    static constexpr size_t kProofSize = 20;

    // Null when memory runs out.
    static SrpContext* Create(const SrpMethod* method);
    // Wipes and frees everything, the object included.
    void Destroy();

    int SetUser(std::span<const uint8_t> user);
    // Fails when any of the three is missing (null) or N is below the minimum.
    int SetGroup(std::span<const uint8_t> modulus, std::span<const uint8_t> generator,
                 std::span<const uint8_t> salt);
    int SetPassword(std::span<const uint8_t> password);
    // Own public value (A or B), minimal big-endian bytes.
    int GeneratePublicValue(SrpBytes* out);
    // The shared key K from the peer's public value.
    int ComputeSessionKey(SrpBytes* out, std::span<const uint8_t> peerPublic);
    int VerifyPeerProof(std::span<const uint8_t> proof);
    // Own 20-byte proof.
    int MakeProof(SrpBytes* out);

    uint32_t GetMagic() const { return magic_; }
    uint32_t GetFlags() const { return flags_; }
    // Values computed so far (null until then), for inspection.
    const BIGNUM* GetVerifier() const { return v_; }
    const BIGNUM* GetPasswordValue() const { return x_; }
    const BIGNUM* GetSecret() const { return secret_; }
    const BIGNUM* GetPublicValue() const { return public_; }
    const BIGNUM* GetScrambler() const { return u_; }
    const BIGNUM* GetPremasterSecret() const { return s_; }

private:
    friend struct SrpSteps;
    SrpContext() = default;
    ~SrpContext() = default;

    uint32_t magic_ = 0;
    uint32_t flags_ = 0;
    SrpBytes user_;
    BIGNUM* n_ = nullptr;
    BIGNUM* g_ = nullptr;
    SrpBytes salt_;
    BIGNUM* v_ = nullptr;
    BIGNUM* x_ = nullptr;
    BIGNUM* secret_ = nullptr;
    BIGNUM* public_ = nullptr;
    BIGNUM* u_ = nullptr;
    BIGNUM* s_ = nullptr;
    void* methodData_ = nullptr;
    BN_CTX* bnCtx_ = nullptr;
    BN_MONT_CTX* mont_ = nullptr;
    const SrpMethod* method_ = nullptr;
};

// The method tables of the two roles.
extern const SrpMethod SrpClientMethod6a;
extern const SrpMethod SrpServerMethod6a;

// Once per process (later calls do nothing): checks that SHA-1 is there.
int SrpLibraryInit();

// k = H(N | PAD(g)), the multiplier of SRP-6a; null when memory runs out.
BIGNUM* SrpMultiplier(const BIGNUM* n, const BIGNUM* g);

// Where the secrets' random bytes come from: true when all were written. The
// default reads the kernel's generator (getrandom). Null restores it. Tests
// only, to replay known secrets.
using SrpRandomSource = bool (*)(uint8_t* out, size_t length);
void SetSrpRandomSourceForTesting(SrpRandomSource source);
