#pragma once
// A mounted on-demand volume that does nothing: what makes a folder an
// on-demand one in tests. Every file may be freed, as if priority peers
// held it.

#include <string>
#include <utility>
#include <vector>

#include "core/files/strategy/FuseVolume.h"

namespace testsupport {

class MountedTestVolume final : public FuseVolume {
public:
    explicit MountedTestVolume(std::string mountPath) : mountPath_(std::move(mountPath)) {}
    void Start() override {}
    void Stop() override {}
    void OnEntryDownloaded(SyncFileEntry*) override {}
    void OnEntryDownloadFailed(SyncFileEntry*) override {}
    void OnGotFileFromRemote(SyncFileEntry*, SyncFileEntry*) override {}
    void OnInsertedFileFromRemote(SyncFileEntry*, bool, bool) override {}
    bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry*, const PeerID*) override { return true; }
    bool CanPerformJobForKnownState(SyncFileEntry*, const PVInfo&) override { return false; }
    void CheckFreeUpByTimeout(SyncFileEntry*, const SyncFileInfo&, bool) override {}
    bool CanFreeUpFileSpace(SyncFileEntry*, bool) override { return true; }
    SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry*, const SyncFileInfo&, const SyncFileInfo&,
                                               FileID&) override {
        return {};
    }
    std::vector<FileEntryWeakPtr> OnDownloadCancelled(SyncFileEntry*) override { return {}; }
    void OnPeriodicScanFinished(const ScanContext&) override {}
    void OnTimer() override {}
    CoTask::LazyTask CoOnFolderScanned(const ScanContext*, std::string, const ScannedChildren&,
                                       CoUtil::Scheduler&) override {
        co_return;
    }
    void OnTorrentUnloaded(SyncFileEntry*) override {}
    void OnEntryHasRemoteCopy(SyncFileEntry*) override {}
    void OnCacheSizeExceeded(uint64_t) override {}
    bool HasNoOpenHandles() const override { return true; }
    int GetState() const override { return kStateMounted + 1; }
    const std::string& GetMountPath() const override { return mountPath_; }
    std::vector<PendingRequest> GetPendingRequests() const override { return {}; }

private:
    std::string mountPath_;
};

}  // namespace testsupport
