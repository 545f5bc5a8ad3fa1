// What the database load does with a record it refuses.

#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"

void SyncFileEntry::ReleaseLoadedExtra(BaseAllocator& allocator) {
    if (IsInTree() || extra_ == nullptr) return;
    allocator.Free(extra_);
    extra_ = nullptr;
}
