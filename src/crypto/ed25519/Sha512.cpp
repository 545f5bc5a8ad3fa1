/*
 * Hashes a byte stream with SHA-512 in 128-byte blocks. Init sets the starting state, Update takes
 * the message in pieces of any size, and Final pads it, writes the digest and starts over.
 * Compress mixes blocks into the state, either from block_ or straight from the caller's memory.
 * Between calls block_ holds the fill_ bytes that do not yet make a block, always fewer than 128.
 */
#include "crypto/ed25519/Sha512.h"
#include "util/codec/ByteOrder.h"

#include <cstring>

namespace {

constexpr uint64_t kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr uint64_t kInit[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// n must lie between 1 and 63: with 0 the left shift would be by 64, which is undefined for a
// 64-bit value.
inline uint64_t Ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Processes n consecutive 128-byte blocks.
void Compress(uint64_t* state, const uint8_t* data, size_t n) {
    uint64_t w[80];
    while (n--) {
        for (int i = 0; i < 16; ++i) w[i] = ByteOrder::LoadBE64(data + 8 * i);
        // Each further word depends on words up to 16 places back, so the schedule must be filled
        // in ascending order before the rounds read it.
        for (int i = 16; i < 80; ++i) {
            uint64_t s0 = Ror(w[i - 15], 1) ^ Ror(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = Ror(w[i - 2], 19) ^ Ror(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 80; ++i) {
            uint64_t S1 = Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41);
            uint64_t ch = (e & f) ^ (~e & g);
            uint64_t t1 = h + S1 + ch + kRound[i] + w[i];
            uint64_t S0 = Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39);
            uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint64_t t2 = S0 + maj;
            // The shift runs from h up to a, so each variable takes its neighbour's old value; t1
            // and t2 were computed from the old values too.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The working variables are added to the previous state, not stored over it, which chains
        // each block to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += Sha512::kBlockSize;
    }
}

}  // namespace

void Sha512::Init() {
    std::memcpy(state_, kInit, sizeof(state_));
    total_ = 0;
    fill_ = 0;
}

// With fill_ at 100, an update of 200 bytes first takes 28 to complete block_, compresses the next
// 128 in place and keeps the last 44, so fill_ ends at 44.
void Sha512::Update(const void* data, size_t len) {
    // Returning here lets data be null for an empty piece, since memcpy must not get a null
    // pointer.
    if (len == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += len;
    if (fill_) {
        size_t take = kBlockSize - fill_;
        if (take > len) take = len;
        std::memcpy(block_ + fill_, p, take);
        fill_ += take;
        p += take;
        len -= take;
        // Still short of a block means the input is used up.
        if (fill_ < kBlockSize) return;
        Compress(state_, block_, 1);
        fill_ = 0;
    }
    // Whole blocks straight from the caller's buffer.
    if (len >= kBlockSize) {
        size_t n = len / kBlockSize;
        Compress(state_, p, n);
        p += n * kBlockSize;
        len -= n * kBlockSize;
    }
    if (len) {
        std::memcpy(block_, p, len);
        fill_ = len;
    }
}

void Sha512::Final(uint8_t* out) {
    // The length is stored as a 128-bit count of bits; the three bits that the shift by 3 drops
    // from total_ go into bitsHigh.
    uint64_t bits = total_ << 3;
    uint64_t bitsHigh = total_ >> 61;
    block_[fill_++] = 0x80;
    // The length needs the last 16 bytes. With 111 bytes waiting, the 0x80 marker brings fill_ to
    // 112 and one block is enough; with 112 it becomes 113, so this block is zero-filled and
    // compressed and the length goes into a second one.
    if (fill_ > kBlockSize - 16) {
        std::memset(block_ + fill_, 0, kBlockSize - fill_);
        Compress(state_, block_, 1);
        fill_ = 0;
    }
    std::memset(block_ + fill_, 0, kBlockSize - 16 - fill_);
    ByteOrder::StoreBE64(block_ + kBlockSize - 16, bitsHigh);
    ByteOrder::StoreBE64(block_ + kBlockSize - 8, bits);
    Compress(state_, block_, 1);
    for (int i = 0; i < 8; ++i) ByteOrder::StoreBE64(out + 8 * i, state_[i]);
    Init();
}

void Sha512::Digest(const void* data, size_t len, uint8_t* out) {
    Sha512 h;
    h.Update(data, len);
    h.Final(out);
}
