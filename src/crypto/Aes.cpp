/*
 * Wraps OpenSSL's EVP ciphers as ECB and CBC operations and builds a counter keystream and
 * in-place CBC chaining on top. Most operations go through RunCipher, which makes and frees a
 * context per call; AesT::Encrypt instead keeps one context that SetKey must drop. The free
 * functions take a new AES-128 object from AesFactory, key it and drive it block by block or, for
 * CryptCTR, over all counter blocks at once. Failures come back as false or an empty vector with
 * OpenSSL's error queue cleared, apart from the length asserts in EncryptBuffer and DecryptBuffer.
 */
#include "crypto/Aes.h"

#include <bit>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "logging/Log.h"
#include "util/codec/ByteOrder.h"

#define AES_SOURCE QS_ASSERT_SOURCE("crypto/Aes")

namespace {

constexpr size_t kBlock = 16;
constexpr uint8_t kZeroIv[kBlock] = {};

// Key bytes released by a cipher object get the fill the secret holders use;
// the barrier keeps the stores although the object dies right after.
void WipeKey(uint8_t* p, size_t n) {
    std::memset(p, 0xAA, n);
    // The asm claims to use the memory behind p, so the compiler cannot drop the memset as a store
    // nobody reads.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Each cipher is fetched once for the process and shared by every call.
template <size_t Bits>
const EVP_CIPHER* EcbCipher() {
    // Initialised once even if several threads arrive together. A failed fetch is remembered as
    // null too, so later calls for this size keep failing; both users of the pointer test for
    // that.
    static const EVP_CIPHER* const c =
        EVP_CIPHER_fetch(nullptr, Bits == 128 ? "AES-128-ECB" : Bits == 192 ? "AES-192-ECB" : "AES-256-ECB", nullptr);
    return c;
}

template <size_t Bits>
const EVP_CIPHER* CbcCipher() {
    static const EVP_CIPHER* const c =
        EVP_CIPHER_fetch(nullptr, Bits == 128 ? "AES-128-CBC" : Bits == 192 ? "AES-192-CBC" : "AES-256-CBC", nullptr);
    return c;
}

// Update calls over block-aligned input, in parts that the library's int
// counts can hold. No final call: without padding it adds nothing.
bool UpdateAll(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t inLength, uint8_t* out, size_t& written) {
    // Rounded down to whole blocks, 2147483632 bytes, so that each part stays aligned. An input of
    // 4 GiB goes in as two such parts and a last one of 32 bytes.
    constexpr size_t kPart = (static_cast<size_t>(INT_MAX) / kBlock) * kBlock;
    for (size_t done = 0; done < inLength;) {
        const size_t n = inLength - done < kPart ? inLength - done : kPart;
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out + written, &outl, in + done, static_cast<int>(n)) != 1) return false;
        // Advances by what the library reports, not by n: when decrypting with padding it holds
        // back the last block until the final call.
        written += static_cast<size_t>(outl);
        done += n;
    }
    return true;
}

// One whole-input cipher run, the counterpart of a one-shot platform call.
// The caller guarantees room for the longest output.
bool RunCipher(const EVP_CIPHER* cipher, bool encrypt, bool pad, const uint8_t* key, const uint8_t* in,
               size_t inLength, uint8_t* out, size_t& written) {
    written = 0;
    if (!cipher) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_CipherInit_ex2(ctx, cipher, key, pad ? kZeroIv : nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1;
    ok = ok && UpdateAll(ctx, in, inLength, out, written);
    if (ok) {
        int outl = 0;
        // Also where unaligned input and bad padding are refused.
        ok = EVP_CipherFinal_ex(ctx, out + written, &outl) == 1;
        written += static_cast<size_t>(outl);
    }
    EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
    if (!ok) {
        // Output may already lie in the buffer when the final call refuses the padding; a count of
        // 0 makes the callers discard it.
        written = 0;
        // The failure is our result; a stale queue entry would make a later
        // TLS call on this thread look failed.
        ERR_clear_error();
    }
    return ok;
}

template <size_t Bits>
bool Ecb(bool encrypt, const uint8_t* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) {
    // outLength carries the room in and the count out, so it is read before being zeroed. From
    // there each failing return reports 0 bytes.
    const size_t room = outLength;
    outLength = 0;
    if (inLength % kBlock != 0 || room < inLength) return false;
    if (inLength == 0) return true;
    return RunCipher(EcbCipher<Bits>(), encrypt, false, key, in, inLength, out, outLength);
}

}  // namespace

template <size_t Bits>
AesT<Bits>::~AesT() {
    EVP_CIPHER_CTX_free(encryptContext);  // cleanses the key schedule
    WipeKey(key, kKeySize);
}

template <size_t Bits>
bool AesT<Bits>::SetKey(const uint8_t* newKey) {
    // The kept context still holds the old key's schedule. Without the free below, Encrypt would
    // go on with the old key while Decrypt, which reads key on each call, used the new one.
    std::memcpy(key, newKey, kKeySize);
    EVP_CIPHER_CTX_free(encryptContext);
    encryptContext = nullptr;
    return true;
}

template <size_t Bits>
bool AesT<Bits>::TrySetKey(std::span<const uint8_t> newKey) {
    if (newKey.size() != kKeySize) return false;
    return SetKey(newKey.data());
}

// The context can serve many calls because ECB chains nothing from block to block and only whole
// blocks without padding go in, so no state is left over between calls.
template <size_t Bits>
bool AesT<Bits>::Encrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) {
    const size_t room = outLength;
    outLength = 0;
    if (inLength % kBlock != 0 || room < inLength) return false;
    if (inLength == 0) return true;
    if (encryptContext == nullptr) {
        const EVP_CIPHER* cipher = EcbCipher<Bits>();
        EVP_CIPHER_CTX* ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
        // The context is stored in the member only once it is fully set up; a half-initialised one
        // is freed here and the next call starts afresh.
        if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key, nullptr, 1, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            ERR_clear_error();
            return false;
        }
        encryptContext = ctx;
    }
    if (UpdateAll(encryptContext, in, inLength, out, outLength)) return true;
    // A context that failed once is not trusted again.
    outLength = 0;
    EVP_CIPHER_CTX_free(encryptContext);
    encryptContext = nullptr;
    ERR_clear_error();
    return false;
}

template <size_t Bits>
bool AesT<Bits>::Decrypt(const uint8_t* in, size_t inLength, uint8_t* out, size_t& outLength) {
    return Ecb<Bits>(false, key, in, inLength, out, outLength);
}

template <size_t Bits>
ByteVector AesT<Bits>::EncryptBuffer(std::span<const uint8_t> data) {
    if (data.size() % kBlockSize != 0) AssertFailed(AES_SOURCE, 34, kAssertCode);
    ByteVector out(data.size());
    size_t written = out.size();
    // An empty input also gives an empty vector, so a caller that must detect failure has to know
    // that its input was not empty.
    out.resize(Encrypt(data.data(), data.size(), out.data(), written) ? written : 0);
    return out;
}

template <size_t Bits>
ByteVector AesT<Bits>::DecryptBuffer(std::span<const uint8_t> data) {
    if (data.size() % kBlockSize != 0) AssertFailed(AES_SOURCE, 56, kAssertCode);
    ByteVector out(data.size());
    size_t written = out.size();
    out.resize(Decrypt(data.data(), data.size(), out.data(), written) ? written : 0);
    return out;
}

template <size_t Bits>
ByteVector AesT<Bits>::EncryptCBCPKCS7Pad(std::span<const uint8_t> data) {
    // Padding adds at most one block: 32 bytes become 48, and so do 33.
    ByteVector out(data.size() + kBlockSize);
    size_t written = 0;
    out.resize(RunCipher(CbcCipher<Bits>(), true, true, key, data.data(), data.size(), out.data(), written) ? written
                                                                                                          : 0);
    return out;
}

template <size_t Bits>
ByteVector AesT<Bits>::DecryptCBCPKCS7Pad(std::span<const uint8_t> data) {
    // The plain text is shorter than the input, but the extra block gives the library the spare
    // room it may use during a padded decryption.
    ByteVector out(data.size() + kBlockSize);
    size_t written = 0;
    out.resize(RunCipher(CbcCipher<Bits>(), false, true, key, data.data(), data.size(), out.data(), written) ? written
                                                                                                           : 0);
    return out;
}

// The member bodies are visible only here and the header declares these sizes extern, so a further
// key size needs a line in both places.
template class AesT<128>;
template class AesT<192>;
template class AesT<256>;

std::unique_ptr<BaseAes> AesFactory() { return std::make_unique<Aes>(); }

// With offset 32 and two blocks, the first 8 bytes become base XOR 32 and base XOR 48, while the
// last 8 bytes of the nonce are copied unchanged into both.
void MakeCounterBlocks(uint8_t* out, size_t blocks, uint64_t offset, const uint8_t* nonce) {
    const uint64_t base = ByteOrder::LoadLE64(nonce);
    uint64_t tail;
    std::memcpy(&tail, nonce + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
        // One 16-byte lane per block: {offset + 16 i, 0} XOR {base, tail}.
        // The keystream callers make their blocks here, so it is kept to a
        // store per block.
        using Lane = uint64_t __attribute__((vector_size(16)));
        const Lane mask = {base, tail};
        const Lane step = {uint64_t{kBlock}, 0};
        Lane count = {offset, 0};
        for (size_t i = 0; i < blocks; ++i) {
            const Lane block = count ^ mask;
            std::memcpy(out + i * kBlock, &block, kBlock);
            // The lanes add separately: an overflow of the first 64 bits wraps and does not carry
            // into the tail, just as in the other branch.
            count += step;
        }
    } else {
        for (size_t i = 0; i < blocks; ++i) {
            // Stored little-endian.
            const uint64_t ctr = __builtin_bswap64(base ^ (offset + uint64_t{kBlock} * i));
            std::memcpy(out + i * kBlock, &ctr, 8);
            std::memcpy(out + i * kBlock + 8, &tail, 8);
        }
    }
}

// The keystream starts at a block boundary whatever the offset, so data handled in pieces needs
// pieces of whole blocks and an offset moved on by their length: 64 bytes at offset 0 equal 32 at
// offset 0 and 32 at offset 32. The buffer is untouched when false is returned.
bool CryptCTR(uint8_t* buffer, size_t length, const uint8_t* key, uint64_t offset, const uint8_t* nonce) {
    // Block counts are 32-bit in the keystream callers; refuse what would wrap.
    if (length >= (size_t{1} << 31)) return false;
    std::unique_ptr<BaseAes> aes = AesFactory();
    if (!aes->SetKey(key)) return false;
    // Rounded up: 20 bytes take 2 blocks, and the last 12 keystream bytes go unused. An empty
    // buffer still makes one block, so the vectors are not empty.
    const size_t blocks = length == 0 ? 1 : (length + kBlock - 1) / kBlock;
    const size_t bytes = blocks * kBlock;
    ByteVector counters(bytes);
    MakeCounterBlocks(counters.data(), blocks, offset, nonce);
    ByteVector stream(bytes);
    size_t written = bytes;
    if (!aes->Encrypt(counters.data(), bytes, stream.data(), written)) return false;
    for (size_t i = 0; i < length; ++i) buffer[i] ^= stream[i];
    return true;
}

bool EncryptCBC(uint8_t* data, uint32_t length, const uint8_t* key, uint8_t* iv) {
    if (length % kBlock != 0) return false;
    std::unique_ptr<BaseAes> aes = AesFactory();
    if (!aes->SetKey(key)) return false;
    // Each block needs the ciphertext of the one before, so they are encrypted one at a time. If
    // the cipher fails midway, the blocks before it stay encrypted.
    for (uint32_t off = 0; off < length; off += kBlock) {
        uint8_t* block = data + off;
        for (size_t i = 0; i < kBlock; ++i) block[i] ^= iv[i];
        uint8_t scratch[kBlock];
        size_t written = kBlock;
        if (!aes->Encrypt(block, kBlock, scratch, written)) return false;
        std::memcpy(block, scratch, kBlock);
        std::memcpy(iv, scratch, kBlock);
    }
    return true;
}

bool EncryptCBC(ByteVector& data, const uint8_t* key, ByteVector& iv) {
    // The size is checked before the cast below, which would otherwise cut it to its low 32 bits.
    if (iv.size() < kBlock || data.size() > UINT32_MAX) return false;
    return EncryptCBC(data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), key, iv.data());
}

bool DecryptCBC(ByteVector& data, const uint8_t* key, ByteVector& iv) {
    if (data.size() % kBlock != 0 || iv.size() < kBlock) return false;
    std::unique_ptr<BaseAes> aes = AesFactory();
    if (!aes->SetKey(key)) return false;
    for (size_t off = 0; off < data.size(); off += kBlock) {
        uint8_t* block = data.data() + off;
        uint8_t scratch[kBlock];
        size_t written = kBlock;
        if (!aes->Decrypt(block, kBlock, scratch, written)) return false;
        for (size_t i = 0; i < kBlock; ++i) scratch[i] ^= iv[i];
        // The ciphertext must reach iv before the next line overwrites it with plain text, since
        // the following block is XORed with it.
        iv.Assign(block, kBlock);
        std::memcpy(block, scratch, kBlock);
    }
    return true;
}

bool PadPKCS7(ByteVector& data) {
    // Never 0, so that the last byte always tells the pad length: 13 bytes get three bytes of
    // value 3, and 16 bytes get a whole block of value 16.
    const size_t pad = kBlock - data.size() % kBlock;
    data.insert(data.end(), pad, static_cast<uint8_t>(pad));
    return true;
}

bool UnpadPKCS7(ByteVector& data) {
    if (data.empty()) return false;
    const size_t pad = data.back();
    // This range check comes first because the subtraction below would wrap for a pad longer than
    // the data.
    if (pad == 0 || pad > kBlock || pad >= data.size()) return false;
    for (size_t i = data.size() - pad; i < data.size(); ++i) {
        if (data[i] != pad) return false;
    }
    data.resize(data.size() - pad);
    return true;
}
