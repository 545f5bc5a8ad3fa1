#pragma once
// What the files controller's strategies tell the folder's transfer about
// local files they took in or dropped and entries they (in)validated, and
// the one thing they ask of it. The controller makes some of these calls
// itself too.
//
// Threads: called on the core thread with the core lock held.

#include <cstdint>
#include <string>

class SyncFileEntry;
class SyncTrashFolderKey;
class TransferSize;

class FolderStrategyListener {
public:
    // A new local file without a created predecessor.
    virtual void OnLocalFileAdded(SyncFileEntry* entry) = 0;
    // The previous entry, before the new one is reported changed or added.
    virtual void OnLocalFileReplaced(SyncFileEntry* previous) = 0;
    virtual void OnLocalFileChanged(SyncFileEntry* entry) = 0;
    virtual void OnLocalFileRemoved(SyncFileEntry* entry) = 0;
    virtual void OnEntryRemoved(SyncFileEntry* entry) = 0;
    // Path relative to the folder root.
    virtual void OnArchiveCopyCreated(const std::string& path, const SyncTrashFolderKey& key, uint64_t version) = 0;
    virtual bool OnEntryInvalidated(SyncFileEntry* entry) = 0;
    virtual void OnEntryValidated(SyncFileEntry* entry) = 0;
    virtual void OnInvalidatedCountChanged(uint32_t count, int32_t value) = 0;
    virtual void RequestEntryHash(SyncFileEntry* entry) = 0;
    virtual const TransferSize& GetTransferSize();

protected:
    ~FolderStrategyListener() = default;
};
