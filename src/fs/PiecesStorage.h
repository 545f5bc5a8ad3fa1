#pragma once
// The have-pieces bitmaps of a folder's partly present files, keyed by the
// entry's inode. A complete file, or one with no piece present, has none.
// Bitmaps are whole 32-bit words: bit i (least significant first) of byte
// i / 8 stands for piece i.
//
// Threads: the mutex guards the map; any thread may call. GetPieces hands
// out the storage's own bytes, valid until the next SetPieces or Remove of
// the same inode: a caller that can race with one copies them.
// stand-in until the folder database exists: it adds the load and the
// queued rows of the `pieces` table.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class SyncFileEntry;

class PiecesStorage {
public:
    // logName: the folder's short name, for the log prefix.
    explicit PiecesStorage(std::string logName = {});

    // Bytes of the bitmap of a file of totalPieces pieces.
    static size_t BitmapLength(uint32_t totalPieces);

    // The stored bitmap when its length fits the entry's total pieces;
    // empty when there is none. One of another length (the piece count
    // changed, or the row is damaged) is logged, dropped and reported
    // absent. An entry with inode 0 is fatal.
    std::span<uint8_t> GetPieces(const SyncFileEntry& entry);
    // Stores a copy of the bytes; length 0 removes. Given the storage's own
    // buffer (changed in place through GetPieces), nothing is copied and
    // the length must be the stored one (fatal otherwise). Inode 0 is fatal.
    void SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length);
    // Drops the entry's bitmap; nothing for inode 0 or without one.
    void Remove(const SyncFileEntry& entry);

private:
    const std::string logName_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> bitmaps_;
};
