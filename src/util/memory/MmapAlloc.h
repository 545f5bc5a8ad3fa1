#pragma once
// The page-mapping allocator that the memory arenas are switched
// to at core start-up, start-up memory placement, and the aligned allocation
// pair.
//
// `MmapAlloc::Alloc` never returns null: when the first mapping fails it
// collects a diagnostic (errno, the address-space and data-segment limits, a
// retry of the same size, /proc/<pid>/statm). A retry that succeeds is logged
// and its mapping is returned: the request is served and the process carries
// on. Only when the retry fails too (a further half-size probe is made for the
// report) is the text logged and the process stopped by a fatal assertion
// ("sync/util/posix/thrsync_posix" line 269).
//
// Threads: Alloc and Free may be called from any thread; the instance holds no
// mutable state. ConfigureMemoryPlacement is called once, at start-up, before
// arenas are made in quantity.

#include <cstddef>
#include <cstdint>

// The system services MmapAlloc uses; tests substitute them to inject faults.
struct MmapAllocOps {
    // Anonymous private read-write mapping; MAP_FAILED with errno on failure.
    void* (*map)(size_t size);
    int (*unmap)(void* p, size_t size);
    // Writes the diagnostic of a failed first mapping whose retry succeeded.
    void (*log)(const char* text);
    // Writes the diagnostic and stops the process; must not return. (A test
    // double may throw instead.)
    void (*fatal)(const char* text);
};

// The real services: mmap, munmap, LogPrint under mask 0x80004000, and
// LogPrint followed by AssertFailed.
const MmapAllocOps& DefaultMmapAllocOps();

// Virtual operations in the slot order of Memory::ArenaMemAlloc:
// Free, then Alloc. When the arena layer exists this class derives from it.
class MmapAlloc {
public:
    MmapAlloc();
    explicit MmapAlloc(const MmapAllocOps& ops);

    // Unmaps [p, p + size).
    virtual void Free(void* p, size_t size);
    // Maps size bytes; never null (see the header comment).
    virtual void* Alloc(size_t size);

private:
    MmapAllocOps ops_;
};

// The one static instance that ConfigureMemoryPlacement installs.
MmapAlloc& GetMmapAlloc();

// Arena hook. The arena layer (Memory::ArenaMemAlloc and the process-wide
// arena allocator pointer) is not built yet. When it is, it registers here the
// function that points the arena allocator at the given instance (and
// MmapAlloc is made to derive from Memory::ArenaMemAlloc). Until then no hook
// is set and ConfigureMemoryPlacement leaves the arenas' allocator alone.
using ArenaAllocatorInstallHook = void (*)(MmapAlloc* alloc);
void SetArenaAllocatorInstallHook(ArenaAllocatorInstallHook hook);

// Stores `socket`, the index of the CPU socket the network card is attached
// to, for the CPU-affinity report, and makes the static MmapAlloc
// the arenas' allocator through the hook above. `context` carries no meaning.
// No NUMA placement is done: the agent never binds memory or threads to a
// node, so libnuma is not needed.
void ConfigureMemoryPlacement(void* context, uint64_t socket);

// A block from posix_memalign; a failure is a fatal assertion
// ("sync/util/posix/util_posix" line 530). Release with AlignedFree.
void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* p);
