#pragma once
// Weights that every agent computes alike, for sharing work out among the
// agents that fetch the same files (highest random weight): pure functions,
// any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace share_weights {

// A 64-bit finalizer: spreads every input bit over the result.
inline uint64_t Mix(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// FNV-1a over the bytes: an agent's key from its id, a file's from its name.
inline uint64_t Fnv1a(std::span<const uint8_t> bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
    return h;
}

// How many of the others weigh more than own for the item: 0 when the item
// is of own's share.
inline size_t RankOf(uint64_t item, uint64_t own, const std::vector<uint64_t>& others) {
    const uint64_t mine = Mix(own ^ item);
    size_t rank = 0;
    for (const uint64_t other : others) rank += Mix(other ^ item) > mine;
    return rank;
}

}  // namespace share_weights
