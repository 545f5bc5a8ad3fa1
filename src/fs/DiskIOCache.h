#pragma once
// Pieces of files held in memory between the network and the disk: chunks of
// a downloaded piece are assembled in a cached piece, which is then hashed,
// written and served to peers without being read back. Bounded in bytes;
// the least recently used unpinned pieces are evicted. A range download
// reserves its run of pieces in one pinned buffer.
//
// Threads: no lock of its own. The torrent engine serialises every call on
// the cache and on its pieces' validity flags. Pieces and their buffers are
// shared with disk jobs on other threads, which only read the bytes through
// the DiskBuffer views Read hands out and never touch the cache.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "fs/SyncTypes.h"

class DiskBuffer;
class TorrentFile;

class CachePiece {
public:
    // Largest span one validity flag stands for.
    static constexpr uint64_t kSubBlockSize = 32768;

    // Takes the buffer's reference; the piece's bytes start bufferOffset
    // bytes into its data.
    CachePiece(const TorrentFile* file, uint64_t piece, uint64_t size, AlignedBuf&& buffer, uint64_t bufferOffset);

    // Where length bytes of the piece from offset are to be copied; marks the
    // sub-blocks they touch written. offset + length must be within the
    // piece, offset a multiple of the sub-block size and length at least 1;
    // anything else is fatal.
    uint8_t* GetWritePointer(uint64_t offset, uint64_t length);
    // A view of viewLength bytes from offset that shares the piece's buffer
    // (size = bufferOffset + offset + viewLength, start = bufferOffset +
    // offset), when the sub-blocks under checkLength bytes from offset are
    // written; null otherwise, also for a range outside the piece.
    std::shared_ptr<DiskBuffer> Read(uint64_t offset, uint64_t checkLength, uint64_t viewLength) const;
    bool IsComplete() const;
    bool IsPinned() const { return buffer_.buffer != nullptr && buffer_.buffer->pinned != 0; }

    const TorrentFile* GetFile() const { return file_; }
    uint64_t GetPiece() const { return piece_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetSubBlockSize() const { return subBlockSize_; }
    uint64_t GetSubBlockCount() const { return subBlocks_; }
    AlignedBufWithStorage* GetBuffer() const { return buffer_.buffer; }
    uint64_t GetBufferOffset() const { return bufferOffset_; }

private:
    friend class DiskIOCache;
    void MarkAllValid();
    // Written flags, one bit per sub-block.
    uint64_t* Valid() { return heapValid_ ? heapValid_.get() : &inlineValid_; }
    const uint64_t* Valid() const { return heapValid_ ? heapValid_.get() : &inlineValid_; }
    bool IsValid(uint64_t subBlock) const { return (Valid()[subBlock / 64] >> (subBlock % 64)) & 1; }

    AlignedBuf buffer_;
    uint64_t bufferOffset_;
    const TorrentFile* file_;
    uint64_t piece_;
    uint64_t size_;
    uint64_t subBlockSize_;
    // The last sub-block may be short.
    uint64_t subBlocks_;
    // Pieces up to 2 MiB keep their flags in the piece itself: the piece
    // stays one small allocation on the download path.
    uint64_t inlineValid_ = 0;
    std::unique_ptr<uint64_t[]> heapValid_;
};

class DiskIOCache {
public:
    static constexpr int64_t kDefaultCapacity = 524288000;

    explicit DiskIOCache(int64_t capacity = kDefaultCapacity);
    ~DiskIOCache();
    DiskIOCache(const DiskIOCache&) = delete;
    DiskIOCache& operator=(const DiskIOCache&) = delete;

    // The piece, now the most recently used; null when absent.
    std::shared_ptr<CachePiece> Find(const TorrentFile* file, uint64_t piece);
    // Find, or a new empty piece in an unpinned buffer of its own; null,
    // with nothing entered, when the buffer cannot be had.
    std::shared_ptr<CachePiece> GetOrCreate(const TorrentFile* file, uint64_t piece, uint64_t size);
    // A whole piece that takes buffer without a copy; replaces a piece
    // already under the key.
    std::shared_ptr<CachePiece> Put(const TorrentFile* file, uint64_t piece, uint64_t size, AlignedBuf&& buffer);
    // Pieces first..end-1 of pieceSize bytes in one pinned buffer. A piece
    // already cached is fatal. False, with nothing entered, when the buffer
    // cannot be had.
    bool ReserveRange(const TorrentFile* file, uint64_t first, uint64_t end, uint64_t pieceSize);
    // Unpins the piece's buffer, so every piece sharing it.
    void Unpin(const TorrentFile* file, uint64_t piece);
    void Remove(const TorrentFile* file, uint64_t piece);
    void RemoveIfUnpinned(const TorrentFile* file, uint64_t piece);
    // Pinned or not.
    void RemoveFile(const TorrentFile* file);
    // Down to 90 % of the capacity, least recently used first, skipping
    // pinned pieces; nothing while within the capacity.
    void Trim();

    int64_t GetUsed() const { return used_; }
    int64_t GetCapacity() const { return capacity_; }
    size_t GetCount() const { return entries_.size(); }

private:
    struct Key {
        const TorrentFile* file;
        uint64_t piece;
        bool operator==(const Key& other) const { return file == other.file && piece == other.piece; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return static_cast<size_t>(reinterpret_cast<uintptr_t>(key.file) ^ key.piece);
        }
    };
    // Map nodes keep their address, so they are the recency list's links.
    // Key, size and buffer are copied out of the piece so that eviction
    // walks the list without visiting the pieces.
    struct Entry {
        std::shared_ptr<CachePiece> piece;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Key key{};
        uint64_t size = 0;
        AlignedBufWithStorage* buffer = nullptr;
    };
    using Map = std::unordered_map<Key, Entry, KeyHash>;

    void LinkAtHead(Entry& entry);
    void Unlink(Entry& entry);
    void Erase(Map::iterator it);
    void Enter(const std::shared_ptr<CachePiece>& piece);

    int64_t used_ = 0;
    int64_t capacity_;
    Entry* head_ = nullptr;  // most recently used
    Entry* tail_ = nullptr;
    Map entries_;
};
