#pragma once
// AES over OpenSSL. ECB encryption keeps its key schedule between calls (a
// keystream is made in many small calls); every other operation is one
// cipher call with no context kept. Keys live inside the objects and are
// overwritten with 0xAA when the object goes away; a kept schedule is
// cleansed when the key changes and with the object.
//
// Threads: one object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/memory/ByteVector.h"

struct evp_cipher_ctx_st;

class BaseAes {
public:
    virtual ~BaseAes() = default;
    virtual bool SetKey(const uint8_t* newKey) = 0;
    // ECB over whole 16-byte blocks, no padding. outLength is the room at out
    // on entry and the bytes written on return; false on unaligned input, too
    // little room or a failed cipher.
    virtual bool Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) = 0;
    virtual bool Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) = 0;
};

template <size_t Bits>
class AesT : public BaseAes {
public:
    static constexpr size_t kKeySize = Bits / 8;
    static constexpr size_t kBlockSize = 16;

    AesT() = default;
    ~AesT() override;
    AesT(const AesT&) = delete;
    AesT& operator=(const AesT&) = delete;

    size_t GetKeySize() const { return kKeySize; }
    size_t GetBlockSize() const { return kBlockSize; }
    // Copies kKeySize bytes; always true.
    bool SetKey(const uint8_t* newKey) override;
    // False, key unchanged, unless the span holds exactly kKeySize bytes.
    bool TrySetKey(std::span<const uint8_t> newKey);
    std::span<const uint8_t> GetKey() const { return {key, kKeySize}; }

    bool Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) override;
    bool Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) override;

    // Whether the length could be that of an ECB buffer (a multiple of 16).
    bool CouldBeEncryptedBuffer(std::span<const uint8_t> data) const { return data.size() % kBlockSize == 0; }
    // ECB of the whole span, exactly as long as the input; a length that is
    // not a multiple of 16 ends the process. Empty on cipher failure.
    ByteVector EncryptBuffer(std::span<const uint8_t> data);
    ByteVector DecryptBuffer(std::span<const uint8_t> data);
    // CBC with a zero IV and PKCS#7 padding: the stored form of secrets.
    // Decrypting gives an empty vector for unaligned input or bad padding.
    ByteVector EncryptCBCPKCS7Pad(std::span<const uint8_t> data);
    ByteVector DecryptCBCPKCS7Pad(std::span<const uint8_t> data);

private:
    uint8_t key[kKeySize] = {};
    // ECB encryption with key, made on first use.
    evp_cipher_ctx_st* encryptContext = nullptr;
};

extern template class AesT<128>;
extern template class AesT<192>;
extern template class AesT<256>;

class Aes : public AesT<128> {};
class Aes256 : public AesT<256> {};

// A new AES-128 cipher with an all-zero key.
std::unique_ptr<BaseAes> AesFactory();

// Counter-style transform with AES-128: block i's counter is the nonce with
// its first 8 bytes (little-endian) XORed with offset + 16 * i. Applying it
// twice restores the buffer. False for buffers of 2 GiB or more.
bool CryptCTR(uint8_t* buffer, size_t length, const uint8_t* key, uint64_t offset, const uint8_t* nonce);
// Its counter blocks: `blocks` 16-byte blocks into out, from offset on.
void MakeCounterBlocks(uint8_t* out, size_t blocks, uint64_t offset, const uint8_t* nonce);
// AES-128 CBC in place, no padding; iv (16 bytes) ends as the last
// ciphertext block so that a following call continues the chain. False,
// nothing changed, when the length is not a multiple of 16.
bool EncryptCBC(uint8_t* data, uint32_t length, const uint8_t* key, uint8_t* iv);
// As above; also false when iv holds fewer than 16 bytes.
bool EncryptCBC(ByteVector& data, const uint8_t* key, ByteVector& iv);
bool DecryptCBC(ByteVector& data, const uint8_t* key, ByteVector& iv);
// Appends 1 to 16 bytes of PKCS#7 padding.
bool PadPKCS7(ByteVector& data);
// Removes PKCS#7 padding. False, vector unchanged, for an empty vector, a pad
// value of 0 or above 16, one not below the length, or pad bytes that differ.
bool UnpadPKCS7(ByteVector& data);
