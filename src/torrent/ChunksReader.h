#pragma once
// Turns a read of a byte range of a torrent's file into disk reads of whole
// regions and hands the data back chunk by chunk (a chunk is one piece).
// Reads share work with indexing: while a piece is read to be hashed, every
// request that needs it waits for that one read, and a request covering a
// piece from its start may itself become the piece's index read.
//
// The owner (Owner derives from ChunksReader<Owner>) supplies:
//   bool IsIndexReadInFlight(uint64_t piece) const;
//   bool ClaimIndexRead(uint64_t piece);           // true when it claimed it now
//   uint64_t GetPieceSize(uint64_t piece) const;
//   void Read(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, bool indexed, CallbackPtr handle);
//       // reads [from, to) and then calls InvokeCallbacks with the same values
//   void DoneReadingPiece(const ErrorInfo&, bool indexed, uint64_t piece, const DiskBuffer&);
//
// Delivery: a request's callback is called once for every piece its range
// touches, with the read's error and a view of the bytes. A piece that came
// from an index read arrives whole (from offset 0 of the piece); otherwise the
// view starts at the requested offset in the first piece and at 0 in the
// others. Pieces may arrive out of order; a request of 0 bytes is never
// called back.
//
// Threads: core thread only; no locks.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "fs/DiskBuffer.h"

class ErrorInfo;

struct ChunkAddr {
    uint32_t piece = 0;
    uint32_t offset = 0;
    friend auto operator<=>(const ChunkAddr&, const ChunkAddr&) = default;
};

template <class Owner>
class ChunksReader {
public:
    using Callback = std::function<void(const ErrorInfo&, unsigned long, const DiskBuffer&)>;

    struct CallbackEntry {
        Callback callback;
        // One for the registry, one per owning handle.
        int64_t count = 1;
        ChunksReader* registry = nullptr;
        CallbackEntry* prev = nullptr;
        CallbackEntry* next = nullptr;
    };

    // A handle to a registered callback. Copies of an owning handle own too;
    // a move leaves the source empty.
    class CallbackPtr {
    public:
        CallbackPtr() = default;
        CallbackPtr(const CallbackPtr& other) : entry_(other.entry_), owns_(other.owns_) {
            if (owns_) ++entry_->count;
        }
        CallbackPtr(CallbackPtr&& other) noexcept
            : entry_(other.entry_), owns_(std::exchange(other.owns_, false)) {}
        CallbackPtr& operator=(CallbackPtr other) noexcept {
            std::swap(entry_, other.entry_);
            std::swap(owns_, other.owns_);
            return *this;
        }
        ~CallbackPtr() {
            if (owns_) entry_->registry->Drop(entry_);
        }

        bool Owns() const { return owns_; }
        // The entry's count: the registry's one and one per owning handle.
        int64_t UseCount() const { return owns_ ? entry_->count : 0; }
        CallbackEntry* Get() const { return entry_; }

    private:
        friend class ChunksReader;
        explicit CallbackPtr(CallbackEntry* entry) : entry_(entry), owns_(true) { ++entry_->count; }

        CallbackEntry* entry_ = nullptr;
        bool owns_ = false;
    };

    ChunksReader() = default;
    ChunksReader(const ChunksReader&) = delete;
    ChunksReader& operator=(const ChunksReader&) = delete;
    ~ChunksReader() {
        waiters_.clear();
        while (head_ != nullptr) Unlink(head_);
    }

    // Registers the callback (newest first).
    CallbackPtr StoreCallback(Callback callback) {
        auto* entry = new CallbackEntry{std::move(callback), 1, this, nullptr, head_};
        if (head_ != nullptr) head_->prev = entry;
        head_ = entry;
        ++registered_;
        return CallbackPtr(entry);
    }
    size_t GetRegisteredCount() const { return registered_; }
    // Handles waiting for the piece's index read.
    size_t GetWaiterCount(uint64_t piece) const {
        auto it = waiters_.find(piece);
        return it == waiters_.end() ? 0 : it->second.size();
    }

    Owner& Self() { return static_cast<Owner&>(*this); }

    void ReadAndIndexChunks(uint64_t offset, uint64_t length, uint64_t chunkSize, bool index, Callback callback) {
        if (length == 0 || chunkSize == 0) return;
        const ChunkAddr from{uint32_t(offset / chunkSize), uint32_t(offset % chunkSize)};
        const uint64_t end = offset + length;
        const ChunkAddr to{uint32_t(end / chunkSize), uint32_t(end % chunkSize)};
        CallbackPtr handle = StoreCallback(std::move(callback));
        ChunkAddr cur = from;
        for (uint64_t i = from.piece; i < to.piece || (i == to.piece && (i == from.piece ? from.offset : 0) < to.offset);
             ++i) {
            if (!Self().IsIndexReadInFlight(i)) continue;
            StartRegionRead(cur, ChunkAddr{uint32_t(i), 0}, chunkSize, index, handle);
            waiters_[i].push_back(handle);
            cur = ChunkAddr{uint32_t(i + 1), 0};
        }
        StartRegionRead(cur, to, chunkSize, index, std::move(handle));
    }

    void StartRegionRead(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, bool index, CallbackPtr handle) {
        if (!(from < to)) return;
        bool anyIndexed = false;
        if (index) {
            for (uint64_t i = from.piece; i <= to.piece; ++i) {
                if (i == from.piece && from.offset != 0) continue;
                if (i == to.piece && to.offset == 0) break;
                if (!Self().ClaimIndexRead(i)) continue;
                waiters_[i].push_back(handle);
                anyIndexed = true;
                if (i == to.piece) to.offset = uint32_t(Self().GetPieceSize(i));
            }
        }
        Self().Read(from, to, chunkSize, anyIndexed, std::move(handle));
    }

    void InvokeCallback(const CallbackPtr& handle, const ErrorInfo& error, unsigned long piece,
                        const DiskBuffer& buffer) {
        handle.entry_->callback(error, piece, buffer);
    }

    // A region read of [from, to) completed into buffer.
    void InvokeCallbacks(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, const ErrorInfo& error, bool index,
                         const DiskBuffer& buffer, const CallbackPtr& handle) {
        uint64_t pos = 0;
        for (uint64_t piece = from.piece; piece <= to.piece; ++piece) {
            const uint64_t start = piece == from.piece ? from.offset : 0;
            const uint64_t stop = piece == to.piece ? to.offset : chunkSize;
            if (stop <= start) break;
            const uint64_t len = stop - start;
            const uint64_t first = std::min(buffer.GetStart() + pos, buffer.GetSize());
            const DiskBuffer view(buffer.GetBuffer(), std::min(first + len, buffer.GetSize()), first);
            Deliver(error, index && start == 0, piece, view, handle);
            pos += len;
        }
    }

    // One completed single-chunk read.
    void InvokePieceCallbacks(const ErrorInfo& error, bool index, uint64_t piece, const DiskBuffer& buffer,
                              const CallbackPtr& handle) {
        Deliver(error, index, piece, buffer, handle);
    }

    // Calls every waiter of the piece's index read, in the order they joined.
    bool InvokeIndexReadCallbacks(const ErrorInfo& error, uint64_t piece, const DiskBuffer& buffer) {
        auto it = waiters_.find(piece);
        if (it == waiters_.end()) return false;
        const std::vector<CallbackPtr> waiting = std::move(it->second);
        waiters_.erase(it);
        for (const CallbackPtr& w : waiting) InvokeCallback(w, error, static_cast<unsigned long>(piece), buffer);
        return true;
    }

private:
    void Deliver(const ErrorInfo& error, bool tryIndex, uint64_t piece, const DiskBuffer& view,
                 const CallbackPtr& handle) {
        const bool indexed = tryIndex && InvokeIndexReadCallbacks(error, piece, view);
        if (!indexed) InvokeCallback(handle, error, static_cast<unsigned long>(piece), view);
        Self().DoneReadingPiece(error, indexed, piece, view);
    }

    // An owning handle went away; the registry gives its own count back
    // with the last one.
    void Drop(CallbackEntry* entry) {
        if (--entry->count > 1) return;
        Unlink(entry);
    }
    void Unlink(CallbackEntry* entry) {
        if (entry->prev != nullptr) entry->prev->next = entry->next;
        else head_ = entry->next;
        if (entry->next != nullptr) entry->next->prev = entry->prev;
        --registered_;
        delete entry;
    }

    CallbackEntry* head_ = nullptr;
    size_t registered_ = 0;
    std::map<uint64_t, std::vector<CallbackPtr>> waiters_;
};
