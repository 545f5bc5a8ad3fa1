#pragma once
// Memory arenas: blocks from a replaceable allocator, charged to a tree of
// byte budgets, carved by a bump cursor and reference-counted so that a block
// goes back to its owner's list when the last piece cut from it is released.
// Pieces travel as ArenaSpan (data, length, owning pointer); the owning
// pointer is a tagged word that can also own a heap block or a loan of an
// aligned I/O buffer, so one release serves all of them.
//
// Threads: reference counts and budget usage are atomic, so any thread may
// release a span. A MemArenaList and an ArenaCursor belong to one thread (or
// are used under their owner's lock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Memory {

// Where arena blocks come from. The default instance uses malloc/free.
class ArenaMemAlloc {
public:
    virtual void Free(void* p, size_t size);
    virtual void* Alloc(size_t size);
    virtual ~ArenaMemAlloc() = default;
};

// The process-wide allocator for new arenas; null restores the default.
ArenaMemAlloc* GetArenaAllocator();
void SetArenaAllocator(ArenaMemAlloc* alloc);

// A node of a budget tree. `used` only changes by atomic add and subtract.
struct ArenaBudget {
    static constexpr uint64_t kNoSingleLimit = ~uint64_t(0);

    std::atomic<uint64_t> used{0};
    uint64_t limit;
    uint64_t maxSingle;
    ArenaBudget* parent;

    ArenaBudget(uint64_t limitBytes, ArenaBudget* parentBudget, uint64_t maxSingleBytes = kNoSingleLimit)
        : limit(limitBytes), maxSingle(maxSingleBytes), parent(parentBudget) {}
    ArenaBudget(uint64_t limitBytes, uint64_t maxSingleBytes, ArenaBudget* parentBudget)
        : limit(limitBytes), maxSingle(maxSingleBytes), parent(parentBudget) {}
    ArenaBudget(const ArenaBudget&) = delete;
    ArenaBudget& operator=(const ArenaBudget&) = delete;

    // Charges n to the node and all its ancestors; on refusal nothing stays
    // charged. A null budget accepts everything.
    static bool Charge(ArenaBudget* budget, uint64_t n);
    // Subtracts n from the node and all its ancestors.
    static void Uncharge(ArenaBudget* budget, uint64_t n);
};

// Called (when set) with each low-memory message, at most once per 5 coarse
// seconds. Not thread-safe to replace while arenas are being made.
extern std::function<void()> OnLowMemory;

// Arena header, placed at the start of its block; data follows it.
struct Arena {
    uint8_t* base;
    uint8_t* data;
    uint64_t size;
    uint8_t ownsBlock;
    uint8_t trimmable;
    std::atomic<uint64_t> refs;
    ArenaBudget* budget;
    ArenaMemAlloc* allocator;
    const char* name;

    // A trimmable arena of n data bytes; null when the budget refuses or the
    // allocator fails.
    static Arena* Create(const char* name, ArenaBudget* budget, uint64_t n);
    static Arena* Create(const char* name, ArenaBudget* budget, uint64_t n, bool trimmable);
    // Stops the process when the arena is still referenced.
    static void Destroy(Arena* arena);

    class Ptr;
};

// Bytes a block takes beyond its data: the header plus alignment slack. This
// is what every budget of the chain is charged on top of the data size.
constexpr uint64_t kArenaOverhead = sizeof(Arena) + 16;

// Two words: a pointer and a tag word (tag in bits 62-63, payload below).
class Arena::Ptr {
public:
    enum Tag : uint32_t { kHeap = 0, kLoan = 1, kEmpty = 2, kArenaRef = 3 };
    static constexpr uint64_t kEmptyWord = uint64_t(kEmpty) << 62;
    static constexpr uint64_t kPayloadMask = (uint64_t(1) << 62) - 1;

    Ptr() noexcept = default;
    ~Ptr() { Reset(); }
    Ptr(Ptr&& other) noexcept : pointer_(other.pointer_), tagword_(other.tagword_) { other.Forget(); }
    Ptr& operator=(Ptr&& other) noexcept {
        if (this != &other) {
            Reset();
            pointer_ = other.pointer_;
            tagword_ = other.tagword_;
            other.Forget();
        }
        return *this;
    }
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;

    // Owns a MemAlloc block of the given capacity.
    static Ptr Heap(void* block, uint64_t capacity);
    // Owns a loan of an aligned buffer: offset from the buffer's data start, slot.
    static Ptr Loan(uint8_t* address, uint32_t offset, uint32_t slot);
    // Takes over one reference on the arena that the caller already counted.
    static Ptr ArenaRef(Arena* arena, uint8_t* address);
    // Takes over a pointer that was given up with Forget, from its two words
    // (get() and tagword()), for owners that keep it in a plain record.
    static Ptr Adopt(uint8_t* pointer, uint64_t tagword) noexcept {
        Ptr adopted;
        adopted.pointer_ = pointer;
        adopted.tagword_ = tagword;
        return adopted;
    }

    Tag tag() const { return static_cast<Tag>(tagword_ >> 62); }
    uint64_t payload() const { return tagword_ & kPayloadMask; }
    uint64_t tagword() const { return tagword_; }
    uint8_t* get() const { return pointer_; }
    bool empty() const { return tag() == kEmpty; }
    // The arena of an arena reference; null for other kinds.
    Arena* arena() const {
        return tag() == kArenaRef ? reinterpret_cast<Arena*>(pointer_ - payload()) : nullptr;
    }

    // Performs the tag's release and leaves the pointer empty.
    void Reset() {
        if (tag() == kArenaRef) {
            arena()->refs.fetch_sub(1, std::memory_order_acq_rel);
            Forget();
        } else if (tag() != kEmpty) {
            ResetSlow();
        }
    }
    // Leaves the pointer empty without releasing anything.
    void Forget() {
        pointer_ = nullptr;
        tagword_ = kEmptyWord;
    }
    // A second owner of the same arena piece (one more reference); empty for
    // other kinds, which cannot be shared.
    Ptr Share() const;

private:
    void ResetSlow();

    uint8_t* pointer_ = nullptr;
    uint64_t tagword_ = kEmptyWord;
};

// Bytes [data, data + length) kept alive by owner. The data may start after
// the owner's pointer (reserved room in front).
struct ArenaSpan {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    Arena::Ptr owner;

    ArenaSpan() noexcept = default;
    ArenaSpan(uint8_t* bytes, uint64_t size, Arena::Ptr&& holder) noexcept
        : data(bytes), length(size), owner(std::move(holder)) {}
    ArenaSpan(ArenaSpan&& other) noexcept : data(other.data), length(other.length), owner(std::move(other.owner)) {
        other.data = nullptr;
        other.length = 0;
    }
    ArenaSpan& operator=(ArenaSpan&& other) noexcept {
        if (this != &other) {
            owner = std::move(other.owner);
            data = other.data;
            length = other.length;
            other.data = nullptr;
            other.length = 0;
        }
        return *this;
    }
    ArenaSpan(const ArenaSpan&) = delete;
    ArenaSpan& operator=(const ArenaSpan&) = delete;

    bool empty() const { return owner.empty(); }
    char* chars() const { return reinterpret_cast<char*>(data); }
    // Releases the owner and empties the span.
    void Reset() {
        owner.Reset();
        data = nullptr;
        length = 0;
    }
    // The release of an aligned-buffer loan (tag 1).
    void ReturnToOwner();
};

// Gives an aligned-buffer loan back to its pool: (lent address, offset from
// the buffer's data start, loan slot). Installed by the buffer pool.
using LoanReturnFn = void (*)(uint8_t* address, uint32_t offset, uint32_t slot);
void SetLoanReturnHandler(LoanReturnFn fn);

// Releases spans that are all arena references or empty, with one atomic
// subtraction per run of spans from the same arena. Any other kind stops the
// process. The spans are left empty.
void ReleaseSpansBatched(ArenaSpan* spans, size_t count);

}  // namespace Memory

// The arenas of one owner, in ascending order of size.
class MemArenaList {
public:
    MemArenaList(const char* name, Memory::ArenaBudget* budget);
    // Preallocates count arenas of n bytes (not trimmable); those that cannot
    // be made are left out.
    MemArenaList(const char* name, Memory::ArenaBudget* budget, size_t count, uint64_t n);
    // Clears; a still referenced arena ends the process.
    ~MemArenaList();
    MemArenaList(MemArenaList&& other) noexcept;
    MemArenaList& operator=(MemArenaList&& other);
    MemArenaList(const MemArenaList&) = delete;
    MemArenaList& operator=(const MemArenaList&) = delete;

    // From the end toward the start: the first arena with no references and
    // at least n bytes.
    Memory::Arena* FindFree(uint64_t n) const;
    // A new trimmable arena of n bytes, inserted in size order.
    Memory::Arena* Add(uint64_t n);
    size_t BusyCount() const;
    // Destroys up to max unreferenced arenas, keeping the others in order.
    void ReleaseFree(uint64_t max = ~uint64_t(0));
    // Releases every free arena; throws std::runtime_error("assert: data leak
    // in arena") when a referenced one remains.
    void Clear();
    // Empties the list without destroying anything.
    void Forget();

    size_t size() const { return arenas_.size(); }
    bool empty() const { return arenas_.empty(); }
    Memory::Arena* at(size_t i) const { return arenas_[i]; }
    const char* name() const { return name_; }

    uint64_t trimStep = 0;
    uint64_t trimBase = 0;

private:
    std::vector<Memory::Arena*> arenas_;
    Memory::ArenaBudget* budget_;
    const char* name_;
};

namespace Memory {

// Bump allocator over a MemArenaList with a standard block size. One thread.
class ArenaCursor {
public:
    ArenaCursor(const char* name, ArenaBudget* budget, uint64_t blockSize);
    // Drops the cursor's hold and clears the list (a referenced arena ends
    // the process).
    ~ArenaCursor();
    ArenaCursor(const ArenaCursor&) = delete;
    ArenaCursor& operator=(const ArenaCursor&) = delete;

    // A piece of n bytes (tag 3), or an empty pointer when nothing could be made.
    Arena::Ptr Allocate(uint64_t n) {
        if (current_ != nullptr && n <= capacity_ - used_) return CutFromCurrent(n);
        return AllocateSlow(n);
    }
    // Adds the pending references to their arena.
    void FlushBatch() {
        if (batchArena_ != nullptr) {
            batchArena_->refs.fetch_add(batchCount_, std::memory_order_relaxed);
            batchArena_ = nullptr;
            batchCount_ = 0;
        }
    }
    // Shrinks the piece [p, p + size) to its first keep bytes when it is the
    // last piece cut from the current arena; returns whether it did.
    bool GiveBack(const uint8_t* p, uint64_t size, uint64_t keep) {
        if (current_ == nullptr || p + size != data_ + used_ || keep > size) return false;
        used_ -= size - keep;
        return true;
    }
    // Flushes the batch and drops the cursor's own reference on the current arena.
    void DropCurrent();

    MemArenaList& blocks() { return blocks_; }
    Arena* current() const { return current_; }
    uint64_t used() const { return used_; }
    uint64_t blockSize() const { return blockSize_; }

private:
    Arena::Ptr CutFromCurrent(uint64_t n) {
        if (batchArena_ == current_) {
            ++batchCount_;
        } else {
            FlushBatch();
            batchArena_ = current_;
            batchCount_ = 1;
        }
        uint8_t* p = data_ + used_;
        used_ += n;
        return Arena::Ptr::ArenaRef(current_, p);
    }
    Arena::Ptr AllocateSlow(uint64_t n);
    void MakeCurrent(Arena* arena, uint64_t request);

    Arena* batchArena_ = nullptr;
    uint64_t batchCount_ = 0;
    Arena* current_ = nullptr;
    uint64_t used_ = 0;
    uint64_t lastRequest_ = 0;
    uint64_t capacity_ = 0;
    uint8_t* data_ = nullptr;
    MemArenaList blocks_;
    uint64_t blockSize_;
};

}  // namespace Memory
