#pragma once
// A file's metadata: one bencoded dictionary whose "info" holds the piece
// length, the concatenated piece hashes ("pieces") and, optionally, one
// BE32 rolling checksum per piece ("rp"). The file hash a file entry carries
// is the digest of the "pieces" bytes, so metadata from any source is
// checked against the entry before a torrent uses it.
//
// The decoder here keeps the exact byte span of the first "info" value it
// meets (peers exchange those bytes) and refuses input nested deeper than
// kMetadataMaxDepth, so data from a peer cannot exhaust the stack.
//
// Threads: pure functions; any thread. A decoded value refers into the input
// (strings are views) and must not outlive it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"

class BencEntity;
class HashProvider;

constexpr int kMetadataMaxDepth = 64;
constexpr uint64_t kMetadataMinPieceLength = 1024;
constexpr uint64_t kMetadataMaxPieceLength = 32 * 1024 * 1024;
constexpr uint64_t kMetadataMinHashSize = 20;

// Offsets of the first "info" value in the decoded input: its 'd' up to the
// byte after its closing 'e'.
struct MetadataInfoSpan {
    bool found = false;
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Reads a decimal length (at most 32 bits; leading zeros skipped, an empty
// number is 0), a ':' and that many bytes into value, moving input past
// them. False, input unmoved, on a non-digit before the ':', a length over
// 32 bits or too few bytes.
bool ReadBencodedString(std::span<const uint8_t>& input, std::string& value);

// Decodes one value from the front of input (bytes after it are ignored);
// strings become views of the input, keys are copied, the first value of a
// repeated key stays. An empty input gives true and an empty value. False on
// malformed input or nesting deeper than kMetadataMaxDepth.
bool DecodeBencodeWithInfoSpan(std::span<const uint8_t> input, BencEntity& value, MetadataInfoSpan& span);

// What a torrent knows of its file before it has the metadata.
struct MetadataExpectation {
    uint64_t pieceLength = 0;
    // At least 1: torrents exist only for files with content.
    uint64_t pieceCount = 0;
    uint64_t fileSize = 0;
    // The entry's file hash; empty when the entry has none.
    ByteVector fileHash;
    // The folder's hash provider; its file hash digests "pieces".
    const HashProvider* hashes = nullptr;
};

// One row of the piece table: the piece's hash and its rolling checksum
// (0 without a usable "rp").
struct MetadataPiece {
    ByteVector hash;
    uint32_t rp = 0;
};

struct ParsedMetadata {
    MetadataInfoSpan info;
    // "piece length" as read (0 when absent).
    uint64_t pieceLength = 0;
    uint64_t hashSize = 0;
    std::vector<MetadataPiece> pieces;
};

// Reads metadata and checks it against the expectation: a piece length of
// 1024 to 32 MiB equal to the torrent's (a single piece only has to cover
// the file), piece hashes of one size of at least 20 bytes each, and their
// digest equal to the entry's file hash. On failure error holds the text to
// log, empty where none is given. A digest mismatch still leaves the piece
// table in out; any other failure leaves out's pieces empty.
bool ParseTorrentMetadata(std::span<const uint8_t> buffer, const MetadataExpectation& expected, ParsedMetadata& out,
                          std::string& error);
