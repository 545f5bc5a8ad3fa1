#pragma once
// The built-in prime groups of the SRP library, kept as texts and decoded on
// first request into byte strings that stay for the life of the process.
//
// Threads: any thread; the first request decodes under the initialisation
// guard of a function-local static, later ones only read.

#include <cstdint>
#include <vector>

struct SrpGroup {
    std::vector<uint8_t> modulus;    // N, big-endian, no leading zero bytes
    std::vector<uint8_t> generator;  // g, likewise
    const char* description;         // null when the table gives none
};

// The group every handshake uses: the 1280-bit safe prime with generator 2.
constexpr int kSrpHandshakeGroup = 6;

// The entry of the index; null for an index the table does not hold.
const SrpGroup* GetSrpGroup(int index);

// A table text as a big-endian number: leading blanks, tabs and line feeds
// skipped, then the digits of the alphabet
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./" up to
// the first other character, leading zero bytes dropped.
std::vector<uint8_t> DecodeSrpGroupText(const char* text);
