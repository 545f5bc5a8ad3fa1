#pragma once
// A transfer job's files controller over files picked from anywhere on disk:
// each file is added by its absolute path under a tree path of its own, the
// tree root may itself be one file, and files received from peers go to the
// disk paths chosen for them. No folder watch, no periodic scans and no
// mutex file.
//
// Threads: core thread, core lock held, like every controller operation.

#include <string>

#include "core/files/controller/SyncFilesController.h"

class SyncFilesControllerVirtual : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    ~SyncFilesControllerVirtual() override;

    bool IsVirtual() const override { return true; }
    bool IsPeriodicScanAllowed() const override { return false; }
    // The job's own folder until a disk path is known: its pool and probes
    // need one from the start.
    const std::string& GetPathForDiskIO() const override { return diskPath.empty() ? path : diskPath; }
    const std::string& GetTreeRootPath() const override { return treeRootPath; }

    void PostEntryChange(SyncFileEntry* /*entry*/) override {}
    void PostPathChange(const std::string& /*fullPath*/, bool /*fromFsEvent*/) override {}
    void StartFolderNotifications() override {}
    void StopFolderNotifications() override {}
    void UpdatePeriodicScanEnabled(bool enabled) override;
    void ApplyStorageCapabilities() override;
    void QueueScanFolder(const std::string& /*fullPath*/, const ScanContext& /*scan*/,
                         const QueueJobParams& /*params*/) override {}
    void QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath, const ScanContext& scan,
                                 const QueueJobParams& params) override;
    void QueueCheckFileForFullIndexing(SyncFileEntry* entry) override;
    void InitTasks() override;
    void WriteConfig(BencodeWriter& writer) const override;
    bool ShouldRetainFileHashes() const override;
    void LoadConfig(const AddTransferParams& params, const BencEntity& stored, uint8_t initMode, bool async,
                    FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
                    std::weak_ptr<ErrorHandler> errorSource, std::weak_ptr<JobActivityMonitor> jobMonitor) override;
    // Absolute paths are looked up by name on disk.
    SyncFileEntry* FindEntryByFullPath(const std::string& fullPath) const override;
    void SetPathForDiskIO(const std::string& newPath) override;
    void SetPathForDiskIOIfEmpty(const std::string& newPath) override;
    // flag must be false.
    bool SelectFileForDownload(SyncFileEntry* entry, bool flag, const std::string& diskPath) override;
    // A change on disk takes the file out of synchronisation.
    void OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                            const std::string& complementPath, const ScanContext& scan) override;
    void StartPeriodicScanNoContext(bool /*user*/, const std::string& /*reason*/) override {}
    void ForceScan(const std::string& /*relativePath*/, const std::string& /*reason*/) override {}
    // An empty tree path makes the file the tree root; an empty path makes
    // a folder that exists in the tree only.
    void AddFile(const std::string& diskPath, const std::string& treePath) override;
    // A new leader adds its root file again; without one the job's own tree
    // must still be empty.
    void SetClusterRole(uint8_t previousRole, uint8_t newRole, const struct PeerID* previousLeader,
                        const struct PeerID* newLeader) override;
    void CreateCommitEntry(int64_t expiration, BencodedDict command, BencodedDict completeCommand) override;
    bool CompleteInit(bool success, std::unique_ptr<SyncFileEntryTree> loadedTree, bool hadDatabase,
                      bool saveCoreState, const std::vector<SyncFileEntry*>& entriesWithErrors) override;

private:
    // By tree names: files added by absolute path carry absolute names on
    // disk, which the path lookups go by.
    SyncFileEntry* FindByTreeNames(const PathVectorT<std::string>& treePath) const;
    // The folder that exists in the tree only, as a class-3 message.
    void CreateTreeFolder(const PathVectorT<std::string>& treePath, const std::string& convertedTreePath);
    void ApplySelection(SyncFileEntry* entry, const std::string& diskPath);
    void SelectEntry(SyncFileEntry* entry);
    void ReportRefusal(const std::string& treePath, const char* message);
    // The stored path, or the path it came from when the bridge has none.
    std::string ConvertPath(const std::string& path) const;

    std::string diskPath;
    std::string treeRootPath;
};
