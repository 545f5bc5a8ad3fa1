#pragma once
// The path trees of the partial availability messages. A tree names entries
// by their path components below the folder root: a key holds either the
// stamp of the entry of that name or a dictionary for a folder, whose own
// stamp sits under "..". One availability record of a "bitlist" belongs to
// each stamp, in a depth-first walk that takes each dictionary's keys in
// their bencoded order.
//
// A stamp tells which version of an entry is meant, so that a peer answers
// and accepts records only for the version it holds itself.
//
// Threads: none of their own; used on the core thread with the tree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

class BencEntity;
class BencodedDict;
class ShareContext;
class SyncFileEntry;

namespace partial_availability {

// Nested dictionaries a tree may hold, its top one included; a deeper tree
// is refused before it is walked. Entries of longer paths are never named.
constexpr size_t kMaxTreeDepth = 256;
// Remotes from this version on get 64-bit stamps.
constexpr uint32_t kWideStampVersion = 0x04000000;
// The key of a folder's own stamp inside its dictionary.
constexpr const char* kFolderKey = "..";
// The record that says "no pieces": the entry is absent or another version.
constexpr uint8_t kNoPiecesRecord = 0x02;

struct Stamp {
    uint64_t value = 0;
    // 64 bits, carried as 8 bytes; else 32 bits carried as an integer.
    bool wide = false;
    // False for a value that is neither an integer nor a string.
    bool readable = true;
};

// 64-bit: otime XOR bytes 12-19 of the owner's id read little-endian.
// 32-bit: the low 24 bits of otime under byte 19 of the owner's id.
Stamp EntryStamp(const SyncFileEntry& entry, const ShareContext& ctx, uint32_t peerVersion);
// The stamp as a tree value: an integer, or 8 bytes little-endian.
void StoreStamp(BencEntity& out, const Stamp& stamp);
// A received stamp; a string of another length than 8 reads as 0.
Stamp ReadStamp(const BencEntity& value);
// A received 0 matches any version; otherwise width and value must agree.
bool StampMatches(const Stamp& received, const Stamp& own);

// Puts the entry of path into the tree. folderStamps: folders created on
// the way get ".." = 0 (requests). Keys present keep their values.
void AddEntry(BencodedDict& tree, std::span<const std::string_view> path, const Stamp& stamp, bool folderStamps);
// The stamps AddEntry would add for path.
size_t NewStampCount(const BencodedDict& tree, std::span<const std::string_view> path, bool folderStamps);
// The tree's stamps; nothing when it is deeper than kMaxTreeDepth or holds
// more than limit stamps. Looks no deeper than the cap.
std::optional<size_t> CountStamps(const BencodedDict& tree, size_t limit);

// Gets every stamp in record order with the local entry it names (null
// when there is none). Only for trees CountStamps accepted.
using StampVisitor = std::function<void(SyncFileEntry* entry, const BencEntity& stamp)>;
void VisitStamps(const BencodedDict& tree, SyncFileEntry* root, const StampVisitor& visit);

}  // namespace partial_availability
