#pragma once
// SHA-512 (FIPS 180-4), incremental, for Ed25519. Lives on the stack and
// allocates nothing.

#include <cstddef>
#include <cstdint>

class Sha512 {
public:
    static constexpr size_t kDigestSize = 64;
    static constexpr size_t kBlockSize = 128;

    Sha512() { Init(); }
    void Init();
    void Update(const void* data, size_t len);
    // Writes 64 bytes and leaves the object to be Init'ed again.
    void Final(uint8_t* out);

    static void Digest(const void* data, size_t len, uint8_t* out);

private:
    uint64_t state_[8];
    uint64_t total_;  // bytes hashed; messages beyond 2^61 bytes are not a concern here
    size_t fill_;
    uint8_t block_[kBlockSize];
};
