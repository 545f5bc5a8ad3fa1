#pragma once
// What both on-demand classes share over their web-selective base: they own
// the folder's on-demand volume and forward to it the entry events it needs;
// every entry is visible through the volume, content is fetched when a file
// is opened and local copies may be freed again.
//
// Threads: core thread with the core lock held, like every strategy. The
// volume reference is the only state; it moves to the next strategy on an
// access change.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "util/print/LogPrint.h"

template <class Base>
class FuseSelectiveStrategy : public Base {
public:
    // logTag: "FuseRW" or "FuseRO", the prefix of the creation line.
    FuseSelectiveStrategy(SyncFilesController* fc, std::shared_ptr<FuseVolume> volume, const char* logTag)
        : Base(fc), volume_(std::move(volume)) {
        const ByteVector name = this->LogId();
        LogPrintMasked(LOG_FILES, "%s[%R]: created", logTag, &name);
    }

    void Init() override { volume_->Start(); }
    void OnShutdown() override { volume_->Stop(); }
    void OnLocalEntryApplied(SyncFileEntry* entry) override { volume_->OnEntryDownloaded(entry); }
    void OnEntryDownloadFailed(SyncFileEntry* entry) override { volume_->OnEntryDownloadFailed(entry); }
    void OnPeriodicScanFinished(const ScanContext& scan, bool /*initial*/) override {
        volume_->OnPeriodicScanFinished(scan);
    }
    void RemovePath(SyncFileEntry* entry, bool flag) override {
        if (volume_->CanFreeUpFileSpace(entry, flag)) WebSelectiveStrategyBase::RemovePath(entry, flag);
    }
    void StopDownloadingEntry(SyncFileEntry* entry) override {
        // The volume first: it ends the requests that wait for the entry and
        // names what else they waited for.
        const std::vector<FileEntryWeakPtr> waiting = volume_->OnDownloadCancelled(entry);
        this->CancelDownload(entry);
        for (const FileEntryWeakPtr& ref : waiting) {
            // An entry removed or changed meanwhile is left alone.
            SyncFileEntry* other = ref.Get();
            if (other != nullptr && other != entry) this->CancelDownload(other);
        }
    }
    void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) override {
        WebSelectiveStrategyBase::OnGotFileFromRemote(existing, remote);
        volume_->OnGotFileFromRemote(existing, remote);
    }
    void OnInsertedFileFromRemote(SyncFileEntry* entry, bool a, bool b) override {
        SyncFilesController* fc = this->GetController();
        if (fc->AreChildrenSelectedForDownload() && entry->GetParentFolder() == nullptr && entry->IsCreated(false)) {
            fc->SetEntryState(entry, 1);
            entry->SetAlwaysSelectedForDownload(true);
        }
        volume_->OnInsertedFileFromRemote(entry, a, b);
    }
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) override {
        return volume_->ShouldPerformFileEntryJobForInsertedEntry(entry, peer);
    }
    bool CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known, const PVInfo& other,
                                    bool force) override {
        return volume_->CanPerformJobForKnownState(entry, known) ||
               Base::CanPerformJobForKnownState(entry, known, other, force);
    }
    bool ShouldDownloadFileUpdates() const override {
        const auto& settings = this->GetController()->GetSettings();
        return settings && settings->template Get<bool>(tsid::tss_download_file_updates);
    }
    void FreeUpFileSpaceByTimeout(SyncFileEntry* entry, const SyncFileInfo& info, bool flag) override {
        volume_->CheckFreeUpByTimeout(entry, info, flag);
    }
    SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                               const SyncFileInfo& target, FileID& fileId) override {
        const SyncFileEntry::ErrorStatus status = Base::ApplyEntryState(entry, current, target, fileId);
        if (status.code != 0) return status;
        return volume_->ApplyEntryState(entry, current, target, fileId);
    }
    bool IsFuse() const override { return true; }
    std::string GetFolderPath() const override { return volume_->GetMountPath(); }
    // File ids are not tracked.
    int GetFileIDTrackingMode() const override { return 2; }
    bool CanSwitchFSBridge() const override { return volume_->HasNoOpenHandles(); }
    bool IsFolderAccessible() const override { return volume_->GetState() > FuseVolume::kStateMounted; }
    void OnTimer() override { volume_->OnTimer(); }
    CoTask::LazyTask CoOnFolderScanned(const ScanContext* scan, std::string parentPath,
                                       const FilesControllerStrategy::ScannedNames& names,
                                       CoUtil::Scheduler& scheduler) override {
        return volume_->CoOnFolderScanned(scan, std::move(parentPath), names, scheduler);
    }
    void OnTorrentUnloaded(SyncFileEntry* entry) override { volume_->OnTorrentUnloaded(entry); }
    void OnEntryHasRemoteCopy(SyncFileEntry* entry) override { volume_->OnEntryHasRemoteCopy(entry); }
    void OnCacheSizeExceeded(uint64_t bytesToFree) override { volume_->OnCacheSizeExceeded(bytesToFree); }

    // The volume's open requests, for the status view.
    std::vector<FuseVolume::PendingRequest> GetPendingRequests() const { return volume_->GetPendingRequests(); }
    const std::shared_ptr<FuseVolume>& GetVolume() const { return volume_; }
    // Hands the volume over; this strategy keeps none.
    std::shared_ptr<FuseVolume> ReleaseVolume() { return std::move(volume_); }

protected:
    void TakeVolume(std::shared_ptr<FuseVolume> volume) { volume_ = std::move(volume); }

private:
    std::shared_ptr<FuseVolume> volume_;
};
