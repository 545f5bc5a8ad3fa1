/*
 * Answers size and modification time of read-only handles from a new FAT lookup by path, so a
 * reader sees the same held-back values as a scan. Handles in write mode use the base class and
 * bypass the expose cache. The synchronous and asynchronous classes share one helper for this.
 */
#include "fs/fat-bridge/FATFileHandle.h"

#include "fs/FSBridge.h"

namespace {

enum class FATHandleQuery { Size, ModificationTime };

// The answer of a FAT lookup of the handle's path (flags 1); out gets a zero
// count and the lookup's error.
uint64_t QueryThroughFATLookup(SyncHandle& handle, FATHandleQuery query, IOResult* out) {
    // Each call makes its own lookup, so the answer is for whatever is at the path now, not for an
    // open descriptor.
    const SyncFileInfo info = CreateFSBridgeForType(StorageType::FAT)->GetFileInfo(handle.GetPath(), LOOKUP_CHECK_STORED_NAME);
    if (out) {
        out->count = 0;
        // Assigns only the ErrorInfo part of the result; the count set above stays.
        static_cast<ErrorInfo&>(*out) = info.GetError();
    }
    return query == FATHandleQuery::Size ? info.GetSize() : info.GetModificationTime();
}

}  // namespace

uint64_t FATFileHandle::GetModificationTime(IOResult* out) {
    if (IsWriteMode()) return FileHandle::GetModificationTime(out);
    return QueryThroughFATLookup(*this, FATHandleQuery::ModificationTime, out);
}

uint64_t FATFileHandle::GetSize(IOResult* out) {
    if (IsWriteMode()) return FileHandle::GetSize(out);
    return QueryThroughFATLookup(*this, FATHandleQuery::Size, out);
}

uint64_t FATAsyncFileHandle::GetModificationTime(IOResult* out) {
    if (IsWriteMode()) return AsyncFileHandle::GetModificationTime(out);
    return QueryThroughFATLookup(*this, FATHandleQuery::ModificationTime, out);
}

uint64_t FATAsyncFileHandle::GetSize(IOResult* out) {
    if (IsWriteMode()) return AsyncFileHandle::GetSize(out);
    return QueryThroughFATLookup(*this, FATHandleQuery::Size, out);
}
