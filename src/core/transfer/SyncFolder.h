#pragma once
// The transfer of an ordinary synchronised folder: a folder on the local disk
// (or in cloud storage) that every agent holding its key keeps identical. It
// adds the folder's path, its pretty path, an optional on-demand volume, a
// deletion that may stay pending, the file-policy dictionary and the
// user-interface data; it makes the folder's files controller and root
// folder, and restores and stores itself in sync.dat.
//
// ServiceFolder is the agent's own service folder: it ignores the global
// pause and pins a set of settings.
//
// Threads: the core thread (or under the core lock), like every transfer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FolderUIData.h"
#include "core/state/config/SyncConfigFolder.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"

class FSBridgeImplBase;

class SyncFolder : public BaseTransfer, public FolderUIDataOwner, public SyncConfigFolder {
public:
    ErrorInfo SetSettings(const BencodedDict& settings, uint32_t& changed) override {
        return BaseTransfer::SetSettings(settings, changed);
    }
    using ListenerRecords = std::vector<Listener<SyncCoreListener*>>;
    // What "folder_type" holds.
    enum FolderKind : int { kOrdinaryFolder = 0, kServiceFolder = 1 };

    explicit SyncFolder(std::shared_ptr<RunContext> context);
    ~SyncFolder() override;

    // ---- Creation and restore
    // Every listener of the list hears OnSyncFolderCheckFolderPath.
    virtual void NotifyCheckFolderPath(const ListenerRecords& records);
    // A new folder from its description. Failures are errors in the folder
    // state (GetFolderState), which the caller reads; no controller is left.
    virtual void Create(AddTransferParams& params, const ListenerRecords& records,
                        std::shared_ptr<void> creationContext);
    // Restores the folder from its sync.dat record; false leaves it out.
    virtual bool Load(const BencodedDict& record, bool allowPlaceholderKey, const ListenerRecords& records,
                      std::shared_ptr<void> creationContext);
    bool Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> creationContext) override;

    // ---- Events passed on to the transfer listeners
    virtual void OnInvalidatedFileCountChanged(unsigned count);
    void OnInvalidatedCountChanged(uint32_t count, int32_t /*value*/) override { OnInvalidatedFileCountChanged(count); }
    // Two controller events no listener acts on, passed on unchanged.
    virtual void OnFolderEntryEvent();
    virtual void OnFolderEntryValueEvent(int64_t value, bool flag);
    void ForwardFolderEvent() override { OnFolderEntryEvent(); }
    void OnPathRemoved(const std::string& /*path*/, int32_t value, bool removed) override {
        OnFolderEntryValueEvent(value, removed);
    }
    void OnFuseMounted() override;
    void OnFuseUnmounted() override;
    // The controller's entry events: the transfer's operation, then the
    // folder's newest time; the local ones also the future-time check.
    void OnLocalFileAdded(SyncFileEntry* entry) override;
    void OnLocalFileChanged(SyncFileEntry* entry) override;
    void OnLocalFileRemoved(SyncFileEntry* entry) override;
    void OnLocalFileRenamed(SyncFileEntry* entry, SyncFileEntry* previous) override;
    void OnRemoteFileAdded(SyncFileEntry* entry) override;
    void OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) override;
    void OnLocalFileDeleted(SyncFileEntry* entry) override;
    void OnFileEntryUpdated(SyncFileEntry* entry) override;
    // Listeners hear a replaced local version as an updated local file, and
    // a replaced entry as a changed file.
    void OnEntryRemovedFromTree(SyncFileEntry* entry) override;
    void OnEntryReplaced(SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;
    void OnFileDownloaded(SyncFileEntry* entry, bool completed) override;
    // A local entry event: the newest time and the future-time check.
    void OnLocalEntryEvent(SyncFileEntry* entry);
    // A remote entry event: the newest time only.
    void OnRemoteEntryEvent(const SyncFileEntry& entry);
    // A file received from a peer: the edit-conflict check.
    void CheckEditConflict(SyncFileEntry* entry, bool completed);
    // Listeners hear OnFileInvalidModificationTime when the entry's time
    // lies further ahead of now than the allowed clock difference.
    void CheckFutureModificationTime(SyncFileEntry* entry);
    void NotifyLowDiskSpace() override;

    // ---- Values
    std::string GetName() const override { return GetUiName(); }
    const std::string& GetPath() const override { return path; }
    const std::string& GetPrettyPath() const { return prettyPath; }
    uint64_t GetKey() const override { return static_cast<uint64_t>(folderId); }
    SyncFolder* AsSyncFolder() override { return this; }
    bool IsSelectiveSync() const override { return selectiveSync; }
    int GetControllerKind() const override { return fcType; }
    bool IsBeingRemoved() const override { return deletePending; }
    bool IsPendingDeletion() const override { return deletePending; }
    // The files controller's copy of IgnoresGlobalPause.
    bool IsDeletePending() override { return IgnoresGlobalPause(); }
    bool IsReadWrite() const override;
    int GetTransferType() const override { return 0; }
    // True when the key allows writing.
    int GetAccessType() const override;
    bool IgnoresGlobalPause() const override { return deletePending; }
    int GetFolderType() const { return folderType; }
    int64_t GetLastModified() const { return lastModified; }
    bool GetUseSyncTrash() const { return useSyncTrash; }
    const BencodedDict& GetFilePolicy() const { return filePolicy; }
    std::string GetStatusText() const override;
    std::string GetUiName() const override;
    std::string GetDisplayName() const override;
    bool IsFuseInUse() const;
    std::string GetVirtualFolder() const;
    std::string GetFolderName() const;
    std::string GetArchivePath() const;
    std::string GetRelativePath(const std::string& absolutePath) const;
    std::shared_ptr<FolderUIData> GetFolderUIData();
    bool IsUIDataAccessUnexpected() const override;

    // ---- Operations
    void SetFilePolicy(const BencodedDict& policy);
    void SetChildrenSelectedForDownload(int value);
    void SetKey(std::shared_ptr<FolderKey> newKey) override;
    bool ChangeKey(std::shared_ptr<FolderKey> newKey) override;
    bool Remove(bool deleteFiles) override;
    // Moves the folder to another path: first by relocation (the data is
    // already there and its identity files prove it), else, with force, by
    // a new files controller at the new path. Core thread.
    ErrorInfo SetPath(const std::string& newPath, bool force);
    void InitDiscovery() override;
    void SerializeFields(BencodeWriter& writer) override;
    void ApplySettings(uint64_t id, const TransferSettings::BaseVal* now,
                       const TransferSettings::BaseVal* old) override;

    // ---- What the core calls
    bool Unload(bool flag) override;
    void ApplyDescription(const AddTransferParams& params) override;
    ErrorInfo InitNew(AddTransferParams& params) override;
    void OnFilesControllerReady(SyncFilesController* controller) override;

    // ---- What sync.conf's "shared_folders" options set (SyncFolderConfig.cpp)
    std::shared_ptr<SyncSecret> GetSecret() const override { return BaseTransfer::GetSecret(); }
    std::shared_ptr<TransferSettings> GetSettings() const override { return BaseTransfer::GetSettings(); }
    bool HasFilesController() const override { return BaseTransfer::HasFilesController(); }
    bool IsServiceFolder() const override { return folderType == kServiceFolder; }
    bool IsDeletionPending() const override { return deletePending; }
    void SetSearchLan(bool on) override;
    void SetUseTrash(bool on) override;
    void SetTrashEnabled(bool on) override;
    void SetOverwriteChanges(int32_t value) override;
    void SetKnownHosts(bool enabled, const std::vector<std::string>& entries) override;

protected:
    std::shared_ptr<SyncFilesController> CreateFilesController(bool newFolder) override;
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) override;
    void OnInit() override;
    void ApplyInitialSettings() override;
    // Makes the root folder when it is missing; false (error reported when
    // create is set) when it cannot be made. existed tells whether it was there.
    bool CreateRootFolder(std::string& rootPath, bool create, bool& existed);
    // Reports a failure of Create and keeps it for InitNew.
    void FailCreate(ErrorScope scope, SYNC_ERROR code, const std::string& text);
    SYNC_ERROR Relocate(const std::string& newPath);
    ErrorInfo ResetPath(const std::string& newPath);
    // The refusals both ways share: a link as the target, a target inside
    // another folder. 0 when neither applies.
    SYNC_ERROR CheckPathChangeTarget(const std::string& newPath, const std::string& target);
    // Whether the stored record carries the service-folder mark, by which
    // the next start restores the folder as a service folder.
    virtual bool IsServiceFolderRecord() const { return folderType == kServiceFolder; }
    // Drops the folder's service data: the controller's root folder and data.
    void RemoveServiceData();
    std::shared_ptr<SyncFilesController> NewFilesController();
    // What the files controller is set up with.
    AddTransferParams FilesControllerParams() const;

    std::string prettyPath;
    // The failure of the last Create, for InitNew's caller.
    ErrorInfo createError;
    std::string path;
    std::string virtualFolder;
    bool selectiveSync = false;
    bool deletePending = false;
    std::shared_ptr<FolderUIData> folderUIData;
    int folderType = kOrdinaryFolder;
    int fcType = 0;
    int64_t lastModified = 0;
    bool useSyncTrash = true;
    BencodedDict filePolicy;
    bool accessType = false;
    std::shared_ptr<FSBridgeImplBase> fsBridge;
};

class ServiceFolder : public SyncFolder {
public:
    explicit ServiceFolder(std::shared_ptr<RunContext> context);

    bool IgnoresGlobalPause() const override { return true; }
    bool IsPendingDeletion() const override { return true; }

protected:
    void OnInit() override;
    void ApplyInitialSettings() override;
    void LoadKnownHosts(const BencodedDict& record) override;

private:
    // The agent-wide values the folder's own layer takes over.
    void PinAgentSettings();

    std::shared_ptr<TransferSettings> agentSettings_;
};
