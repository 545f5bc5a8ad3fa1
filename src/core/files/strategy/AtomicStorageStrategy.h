#pragma once
// A read-only folder on storage that the transfer places files into whole:
// before a remote entry just inserted into the folder tree gets a file entry
// job, the strategy looks whether the file is already on disk in the wanted
// version. Present files are only marked so; a file that matches in all but
// its hash waits for the owner's full hash; only the rest are downloaded.
// Local-only files are kept in the strategy's own tree, not the
// controller's, and taken from there when a remote entry names them.
//
// Threads: core thread with the core lock held, like every strategy; the
// local files tree is touched by no other thread.

#include <memory>
#include <string>

#include "core/files/strategy/ReadOnlyStrategy.h"
#include "fs/PVInfo.h"

class SyncFileEntryTree;

class AtomicStorageStrategy : public ReadOnlyStrategy {
public:
    explicit AtomicStorageStrategy(SyncFilesController* fc);
    // The local files tree goes before the read-only part.
    ~AtomicStorageStrategy() override;

    // True: the entry needs a file entry job; false: settled without one.
    bool OnAtomicEntry(SyncFileEntry* entry, const PeerID* peer) override;
    // OnAtomicEntry's answer as it is: a settled entry keeps its pending
    // disk operation flag.
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) override;
    // The path the transfer gave, not the bridge's normalised one.
    std::string GetFolderPath() const override;
    std::string GetScanRootPath() const override;
    // The controller's check, then the same name under the transfer's path
    // when that differs from the controller's.
    bool CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry, const std::string& candidatePath,
                           std::string& candidateName, bool nameChanged, bool& abort) override;
    SyncFileEntry* GetLocalTreeRoot() override;

    // The version the folder wants on disk for the entry: empty unless the
    // entry is in state created.
    static PVInfo GetDesiredRecord(SyncFilesController* fc, const SyncFileEntry& entry);
    // The disk matches the wanted version but for a missing hash, and the
    // owner must send it: the entry now waits for the full hash (matched
    // tells whether the versions matched at all).
    static bool HasMinimalStateOnDisk(SyncFilesController* fc, SyncFileEntry* entry, const PVInfo& disk,
                                      bool& matched);
    static bool HasDesiredStateOnDisk(SyncFilesController* fc, SyncFileEntry* entry, const PVInfo& disk);

private:
    // The local file recorded at the entry's path, taken out of the local
    // files tree: its version, or type 0.
    PVInfo TakeCachedVersion(SyncFileEntry* entry, bool& found);

    std::unique_ptr<SyncFileEntryTree> localFilesTree;
};
