#pragma once
// The have-pieces bitmaps of a folder's partly present files, keyed by the
// entry's inode and kept in the folder database's pieces table. A complete
// file, or one with no piece present, has none. Bitmaps are whole 32-bit
// words: bit i (least significant first) of byte i / 8 stands for piece i.
//
// Threads: the mutex guards the map; any thread may call. GetPieces hands
// out a copy, so nothing the caller holds changes under it. The database's
// pending-changes mutex is taken inside this one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/memory/ByteVector.h"

class FolderKey;
class SyncDb;
class SyncFileEntry;

class PiecesStorage {
public:
    // key: the folder's, for the log prefix (may be null).
    explicit PiecesStorage(std::shared_ptr<FolderKey> key = nullptr);

    // Bytes of the bitmap of a file of totalPieces pieces.
    static size_t BitmapLength(uint32_t totalPieces);

    // The database the changes are queued in; until then they stay in
    // memory only.
    void SetDb(SyncDb* db);
    // Reads the pieces table; a row whose key is not an 8-byte inode is
    // logged and skipped. False without a database or when it holds an
    // error afterwards.
    bool Load();

    // A copy of the stored bitmap when its length fits the entry's total
    // pieces; empty when there is none. One of another length (the piece
    // count changed, or the row is damaged) is logged, dropped, its row
    // deleted, and reported absent. An entry with inode 0 is fatal.
    ByteVector GetPieces(const SyncFileEntry& entry);
    // Whether piece index is present, by the same rules, without a copy.
    bool HasPiece(const SyncFileEntry& entry, uint32_t index);
    // Stores a copy of the bytes and queues the row; length 0 removes.
    // Inode 0 is fatal.
    void SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length);
    // Drops the entry's bitmap and queues the deletion of its row; nothing
    // for inode 0 or without one.
    void Remove(const SyncFileEntry& entry);

private:
    // The stored bitmap when its length fits the entry, else null (a wrong
    // one dropped as GetPieces says); under the mutex.
    const ByteVector* FindChecked(const SyncFileEntry& entry);
    // Queue the row of the inode, or its deletion; no lock of their own.
    void Save(uint64_t inode, const ByteVector& bitmap);
    void Erase(uint64_t inode);

    const std::string logName_;
    SyncDb* db_ = nullptr;
    std::mutex mutex_;
    std::unordered_map<uint64_t, ByteVector> bitmaps_;
};
