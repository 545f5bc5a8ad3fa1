/*
 * Charges a block to a chain of budgets, allocates it with the Arena header at its front, and
 * tracks the pieces cut from it with the reference count in that header. ArenaCursor asks its
 * MemArenaList for an unreferenced block, adds one if there is none, and cuts pieces whose Ptr
 * gives a reference back on release. A count of zero makes a block reusable but frees nothing: its
 * memory and budget return when the list destroys the arena. The allocator, the loan handler and
 * the low-memory counters are process-wide atomics.
 */
#include "util/memory/MemArena.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "util/time/CachedClock.h"
#include "util/print/LogPrint.h"
#include "util/memory/Memory.h"
#include "util/memory/MmapAlloc.h"

namespace Memory {

namespace {

ArenaMemAlloc g_defaultAllocator;
std::atomic<ArenaMemAlloc*> g_allocator{&g_defaultAllocator};
std::atomic<LoanReturnFn> g_loanReturn{nullptr};

// Refusals since the last message; concurrent refusals may lose a count.
std::atomic<uint32_t> g_lowMemoryFailures{0};
std::atomic<int64_t> g_lowMemoryLastSecond{0};

// Runs on the refused thread, for budget refusals only; a failing allocator is not counted. After
// a message at second 100, refusals up to second 105 only raise the count, and one at 106 logs
// again.
void NoteRefusal() {
    uint32_t count = g_lowMemoryFailures.load(std::memory_order_relaxed) + 1;
    g_lowMemoryFailures.store(count, std::memory_order_relaxed);
    int64_t now = CachedSteadyClock.load(std::memory_order_relaxed);
    if (now > g_lowMemoryLastSecond.load(std::memory_order_relaxed) + 5) {
        // Stored before the callback runs, so a refusal caused inside OnLowMemory is counted but
        // does not call it again.
        g_lowMemoryLastSecond.store(now, std::memory_order_relaxed);
        LogPrint(LOG_MEMORY, "MEM: Low memory, alloc returns null, count=%d", static_cast<int>(count));
        g_lowMemoryFailures.store(0, std::memory_order_relaxed);
        if (OnLowMemory) OnLowMemory();
    }
}

// 0x1009 becomes 0x1010, and an aligned address stays as it is. At most 15 bytes are skipped,
// which the 16 spare bytes in kArenaOverhead cover.
uint8_t* AlignUp16(uint8_t* p) {
    auto value = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uint8_t*>((value + 15) & ~uintptr_t(15));
}

// Lets the page-mapping allocator serve arenas once start-up switches to it.
class MmapArenaAlloc final : public ArenaMemAlloc {
public:
    explicit MmapArenaAlloc(MmapAlloc* alloc) : alloc_(alloc) {}
    void Free(void* p, size_t size) override { alloc_->Free(p, size); }
    void* Alloc(size_t size) override { return alloc_->Alloc(size); }

private:
    MmapAlloc* alloc_;
};

void InstallMmapArenaAllocator(MmapAlloc* alloc) {
    if (alloc == nullptr) return;
    // Static because g_allocator and each arena made through it keep a pointer to the adapter
    // after this call returns.
    static MmapArenaAlloc adapter(alloc);
    SetArenaAllocator(&adapter);
}

// The initialiser is run for its side effect: the hook is registered during static initialisation.
const bool g_hookRegistered = [] {
    SetArenaAllocatorInstallHook(&InstallMmapArenaAllocator);
    return true;
}();

}  // namespace

std::function<void()> OnLowMemory;

void ArenaMemAlloc::Free(void* p, size_t /*size*/) { std::free(p); }

void* ArenaMemAlloc::Alloc(size_t size) { return std::malloc(size); }

ArenaMemAlloc* GetArenaAllocator() { return g_allocator.load(std::memory_order_acquire); }

// Affects new arenas only: each arena remembers the allocator that made it and is freed through
// that one. The release store pairs with the acquire load in GetArenaAllocator, so a reader sees a
// fully built allocator.
void SetArenaAllocator(ArenaMemAlloc* alloc) {
    g_allocator.store(alloc != nullptr ? alloc : &g_defaultAllocator, std::memory_order_release);
}

bool ArenaBudget::Charge(ArenaBudget* budget, uint64_t n) {
    if (budget == nullptr) return true;
    // Ancestors are charged first, from the root down. If one refuses, that call has already
    // undone its own charges, so there is nothing to roll back here.
    if (!Charge(budget->parent, n)) return false;
    if (n <= budget->maxSingle) {
        // Adding before checking keeps two threads from both passing on the same free room. With
        // limit 100 and 90 used, a charge of 20 gives 110 and is taken back to 90.
        uint64_t now = budget->used.fetch_add(n, std::memory_order_relaxed) + n;
        if (now <= budget->limit) return true;
        budget->used.fetch_sub(n, std::memory_order_relaxed);
    }
    NoteRefusal();
    Uncharge(budget->parent, n);
    return false;
}

void ArenaBudget::Uncharge(ArenaBudget* budget, uint64_t n) {
    for (; budget != nullptr; budget = budget->parent) budget->used.fetch_sub(n, std::memory_order_relaxed);
}

Arena* Arena::Create(const char* name, ArenaBudget* budget, uint64_t n) { return Create(name, budget, n, true); }

// The name and budget are kept as pointers, so both must outlive the arena. The count starts at
// zero, so the new arena counts as free until the caller takes a reference.
Arena* Arena::Create(const char* name, ArenaBudget* budget, uint64_t n, bool trimmable) {
    const uint64_t total = n + kArenaOverhead;
    if (!ArenaBudget::Charge(budget, total)) return nullptr;
    ArenaMemAlloc* allocator = GetArenaAllocator();
    auto* block = static_cast<uint8_t*>(allocator->Alloc(total));
    if (block == nullptr) {
        ArenaBudget::Uncharge(budget, total);
        return nullptr;
    }
    auto* arena = new (block) Arena;
    arena->base = block;
    arena->data = AlignUp16(block + sizeof(Arena));
    arena->size = n;
    arena->ownsBlock = 1;
    arena->trimmable = trimmable ? 1 : 0;
    arena->refs.store(0, std::memory_order_relaxed);
    arena->budget = budget;
    arena->allocator = allocator;
    arena->name = name;
    return arena;
}

void Arena::Destroy(Arena* arena) {
    if (arena == nullptr) return;
    if (arena->refs.load(std::memory_order_acquire) != 0) {
        LogPrint(LOG_MEMORY, "MEM: arena reference leak found?");
        AssertFailed(QS_ASSERT_SOURCE("util/MemArena"), 43, kAssertCode);
    }
    if (arena->ownsBlock == 0) return;
    const uint64_t total = arena->size + kArenaOverhead;
    // The header lies inside the block being freed, so what is needed afterwards is copied out
    // before the destructor runs.
    ArenaBudget* budget = arena->budget;
    ArenaMemAlloc* allocator = arena->allocator;
    uint8_t* base = arena->base;
    arena->~Arena();
    ArenaBudget::Uncharge(budget, total);
    allocator->Free(base, total);
}

Arena::Ptr Arena::Ptr::Heap(void* block, uint64_t capacity) {
    Ptr p;
    p.pointer_ = static_cast<uint8_t*>(block);
    p.tagword_ = (uint64_t(kHeap) << 62) | (capacity & kPayloadMask);
    return p;
}

// The offset keeps 30 bits, in bits 32 to 61, and the slot takes the low 32. Offset 64 with slot 3
// gives payload 0x4000000003, which ResetSlow splits back into 64 and 3.
Arena::Ptr Arena::Ptr::Loan(uint8_t* address, uint32_t offset, uint32_t slot) {
    Ptr p;
    p.pointer_ = address;
    p.tagword_ = (uint64_t(kLoan) << 62) | ((uint64_t(offset) & 0x3FFFFFFF) << 32) | slot;
    return p;
}

Arena::Ptr Arena::Ptr::ArenaRef(Arena* arena, uint8_t* address) {
    Ptr p;
    p.pointer_ = address;
    // The payload is the distance back to the header: a piece at 0x1100 in an arena at 0x1000
    // stores 0x100, and arena() subtracts it again.
    p.tagword_ = (uint64_t(kArenaRef) << 62) | static_cast<uint64_t>(address - reinterpret_cast<uint8_t*>(arena));
    return p;
}

Arena::Ptr Arena::Ptr::Share() const {
    Ptr p;
    if (tag() == kArenaRef) {
        arena()->refs.fetch_add(1, std::memory_order_relaxed);
        p.pointer_ = pointer_;
        p.tagword_ = tagword_;
    }
    return p;
}

// Reset handles arena references and empty pointers inline, so only heap blocks and loans get
// here.
void Arena::Ptr::ResetSlow() {
    switch (tag()) {
        case kHeap:
            MemFree(pointer_);
            break;
        case kLoan: {
            LoanReturnFn fn = g_loanReturn.load(std::memory_order_acquire);
            if (fn != nullptr) {
                fn(pointer_, static_cast<uint32_t>(payload() >> 32), static_cast<uint32_t>(payload() & 0xFFFFFFFF));
            }
            break;
        }
        default:
            break;
    }
    Forget();
}

// Only the owner is emptied; data and length keep their values, and spans with another kind of
// owner are left alone.
void ArenaSpan::ReturnToOwner() {
    if (owner.tag() == Arena::Ptr::kLoan) owner.Reset();
}

void SetLoanReturnHandler(LoanReturnFn fn) { g_loanReturn.store(fn, std::memory_order_release); }

void ReleaseSpansBatched(ArenaSpan* spans, size_t count) {
    Arena* runArena = nullptr;
    uint64_t runCount = 0;
    for (size_t i = 0; i < count; ++i) {
        ArenaSpan& span = spans[i];
        Arena::Ptr::Tag tag = span.owner.tag();
        if (tag == Arena::Ptr::kEmpty) continue;
        if (tag != Arena::Ptr::kArenaRef) AssertFailed(QS_ASSERT_SOURCE("util/MemArena"), 140, kAssertCode);
        Arena* arena = span.owner.arena();
        if (arena != runArena) {
            // Owners A, A, B, A cost three subtractions: 2 from A, 1 from B, 1 from A. Empty spans
            // in between do not end a run.
            if (runArena != nullptr) runArena->refs.fetch_sub(runCount, std::memory_order_acq_rel);
            runArena = arena;
            runCount = 0;
        }
        ++runCount;
        // The reference is already in runCount; without this the span's destructor would subtract
        // it a second time.
        span.owner.Forget();
        span.data = nullptr;
        span.length = 0;
    }
    if (runArena != nullptr) runArena->refs.fetch_sub(runCount, std::memory_order_acq_rel);
}

}  // namespace Memory

using Memory::Arena;

MemArenaList::MemArenaList(const char* name, Memory::ArenaBudget* budget) : budget_(budget), name_(name) {
    arenas_.reserve(16);
}

MemArenaList::MemArenaList(const char* name, Memory::ArenaBudget* budget, size_t count, uint64_t n)
    : MemArenaList(name, budget) {
    for (size_t i = 0; i < count; ++i) {
        Arena* arena = Arena::Create(name_, budget_, n, false);
        if (arena != nullptr) arenas_.push_back(arena);
    }
}

MemArenaList::~MemArenaList() {
    try {
        Clear();
    } catch (...) {
        // Lines or packets still point into these blocks: carrying on would
        // hand out freed memory.
        std::abort();
    }
}

MemArenaList::MemArenaList(MemArenaList&& other) noexcept
    : trimStep(other.trimStep),
      trimBase(other.trimBase),
      arenas_(std::move(other.arenas_)),
      budget_(other.budget_),
      name_(other.name_) {
    other.arenas_.clear();
}

MemArenaList& MemArenaList::operator=(MemArenaList&& other) {
    if (this != &other) {
        // Throws if an own arena is still referenced, before other is touched. On success the list
        // is empty, so the swap leaves other empty.
        Clear();
        arenas_.swap(other.arenas_);
        budget_ = other.budget_;
        name_ = other.name_;
    }
    return *this;
}

// Sizes ascend, so this yields the largest free arena. It takes no reference: the caller must add
// one before searching again. The acquire load pairs with the releasing subtraction, so the last
// user's writes are finished before reuse.
Arena* MemArenaList::FindFree(uint64_t n) const {
    for (size_t i = arenas_.size(); i-- > 0;) {
        Arena* arena = arenas_[i];
        if (arena->size >= n && arena->refs.load(std::memory_order_acquire) == 0) return arena;
    }
    return nullptr;
}

Arena* MemArenaList::Add(uint64_t n) {
    Arena* arena = Arena::Create(name_, budget_, n, true);
    if (arena == nullptr) return nullptr;
    if (arenas_.empty() || n >= arenas_.back()->size) {
        arenas_.push_back(arena);
    } else {
        // Keeps the ascending order: adding 8 to sizes 4, 8, 16 puts the new arena before the
        // existing 8.
        auto at = std::lower_bound(arenas_.begin(), arenas_.end(), n,
                                   [](const Arena* a, uint64_t size) { return a->size < size; });
        arenas_.insert(at, arena);
    }
    trimStep = 0;
    return arena;
}

size_t MemArenaList::BusyCount() const {
    size_t busy = 0;
    for (const Arena* arena : arenas_) {
        if (arena->refs.load(std::memory_order_acquire) != 0) ++busy;
    }
    return busy;
}

// Goes from the smallest arena up and closes the gaps in place. With 4 free, 8 busy, 16 free and
// max 1, the 4 is destroyed and 8, 16 remain.
void MemArenaList::ReleaseFree(uint64_t max) {
    size_t kept = 0;
    for (size_t i = 0; i < arenas_.size(); ++i) {
        Arena* arena = arenas_[i];
        if (max != 0 && arena->refs.load(std::memory_order_acquire) == 0) {
            Arena::Destroy(arena);
            --max;
        } else {
            arenas_[kept++] = arena;
        }
    }
    arenas_.resize(kept);
}

void MemArenaList::Clear() {
    ReleaseFree();
    if (!arenas_.empty()) throw std::runtime_error("assert: data leak in arena");
}

// The blocks stay allocated and charged to their budgets.
void MemArenaList::Forget() { arenas_.clear(); }

namespace Memory {

ArenaCursor::ArenaCursor(const char* name, ArenaBudget* budget, uint64_t blockSize)
    : blocks_(name, budget), blockSize_(blockSize) {}

// Runs before blocks_ is destroyed; otherwise the cursor's own reference would look like a leak
// there and end the process.
ArenaCursor::~ArenaCursor() { DropCurrent(); }

void ArenaCursor::DropCurrent() {
    // Pieces may be released before their references are added, so the count is exact only after
    // the flush. With the cursor's 1, three pieces cut and two released, it wraps to 2^64-1; the
    // flush adds 3, giving 2, and dropping the cursor's own leaves 1 for the remaining piece.
    FlushBatch();
    if (current_ != nullptr) {
        current_->refs.fetch_sub(1, std::memory_order_acq_rel);
        current_ = nullptr;
    }
    used_ = 0;
    capacity_ = 0;
    data_ = nullptr;
}

void ArenaCursor::MakeCurrent(Arena* arena, uint64_t request) {
    arena->refs.fetch_add(1, std::memory_order_relaxed);
    current_ = arena;
    used_ = 0;
    lastRequest_ = request;
    capacity_ = arena->size;
    data_ = arena->data;
}

Arena::Ptr ArenaCursor::AllocateSlow(uint64_t n) {
    // Dropped before the search so that FindFree can pick the same block again once all its pieces
    // are released. The rest of a block left behind is not cut until it is free again.
    DropCurrent();
    Arena* arena = blocks_.FindFree(n);
    if (arena == nullptr) {
        if (n > blockSize_) {
            Arena* dedicated = blocks_.Add(n);
            if (dedicated == nullptr) return Arena::Ptr();
            // Counted directly, as the batch serves only the current arena. The dedicated arena
            // does not become current, so the next Allocate comes back here.
            dedicated->refs.fetch_add(1, std::memory_order_relaxed);
            return Arena::Ptr::ArenaRef(dedicated, dedicated->data);
        }
        arena = blocks_.Add(blockSize_);
        if (arena == nullptr) return Arena::Ptr();
    }
    MakeCurrent(arena, n);
    return CutFromCurrent(n);
}

}  // namespace Memory
