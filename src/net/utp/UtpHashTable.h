#pragma once
// The socket table of both uTP variants: a fixed 79-bucket hash with index
// chains. Entries live in one block (room for 15 first, doubling when full);
// deleted entries go onto a free list that later additions reuse. It never
// rehashes, so a lookup costs one hash and a short chain walk.
//
// Key: trivially copyable, with `uint32_t compute_hash() const` and
// `bool compare(const Key&) const`. Data: trivially copyable.
//
// Threads: one instance belongs to one context and its thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Word-wise XOR-rotate hash: each whole 32-bit little-endian word is XORed in
// and the hash rotated left by 13; each remaining byte XORed in and rotated by 8.
uint32_t UtpHashMem(const void* data, size_t length);

template <typename Key, typename Data>
class utpHashTable {
public:
    static constexpr uint32_t kBuckets = 79;
    static constexpr uint32_t kFirstBlock = 15;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Entry {
        Key key;
        Data data;
        uint32_t next;
    };

    // Walks the buckets in order. The entry a call returned may be deleted
    // before the next call; no other entry may be.
    struct Iterator {
        uint32_t bucket = 0;
        uint32_t elem = kNone;
        bool started = false;
    };

    utpHashTable() {
        for (auto& head : buckets_)
            head = kNone;
    }
    utpHashTable(const utpHashTable&) = delete;
    utpHashTable& operator=(const utpHashTable&) = delete;

    size_t count() const { return count_; }
    size_t capacity() const { return allocated_; }

    Data* Lookup(const Key& key) {
        for (uint32_t e = buckets_[key.compute_hash() % kBuckets]; e != kNone; e = entries_[e].next)
            if (entries_[e].key.compare(key))
                return &entries_[e].data;
        return nullptr;
    }

    // Adds the key (the caller has checked it is absent) and returns its
    // value-initialised data. The reference is valid until the next Add.
    Data& Add(const Key& key) {
        uint32_t e = free_;
        if (e != kNone) {
            free_ = entries_[e].next;
        } else {
            if (used_ == allocated_)
                Grow();
            e = used_++;
        }
        uint32_t bucket = key.compute_hash() % kBuckets;
        entries_[e].key = key;
        entries_[e].data = Data{};
        entries_[e].next = buckets_[bucket];
        buckets_[bucket] = e;
        ++count_;
        return entries_[e].data;
    }

    // Removes the key; false when it is absent.
    bool Delete(const Key& key) {
        uint32_t* link = &buckets_[key.compute_hash() % kBuckets];
        for (uint32_t e = *link; e != kNone; link = &entries_[e].next, e = *link) {
            if (!entries_[e].key.compare(key))
                continue;
            *link = entries_[e].next;
            entries_[e].next = free_;
            free_ = e;
            --count_;
            return true;
        }
        return false;
    }

    // The next entry, or null at the end.
    Entry* Next(Iterator& it) {
        if (!it.started) {
            it.started = true;
            it.bucket = 0;
            it.elem = buckets_[0];
        }
        while (it.elem == kNone) {
            if (++it.bucket >= kBuckets) {
                it.bucket = kBuckets;
                return nullptr;
            }
            it.elem = buckets_[it.bucket];
        }
        Entry* entry = &entries_[it.elem];
        it.elem = entry->next;
        return entry;
    }

private:
    void Grow() {
        uint32_t size = allocated_ ? allocated_ * 2 : kFirstBlock;
        std::unique_ptr<Entry[]> block(new Entry[size]);
        if (used_)
            std::memcpy(static_cast<void*>(block.get()), entries_.get(), used_ * sizeof(Entry));
        entries_ = std::move(block);
        allocated_ = size;
    }

    uint32_t buckets_[kBuckets];
    std::unique_ptr<Entry[]> entries_;
    uint32_t allocated_ = 0;
    uint32_t used_ = 0;
    uint32_t free_ = kNone;
    size_t count_ = 0;
};
