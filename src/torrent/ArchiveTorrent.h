#pragma once
// A torrent that brings a file back from the folder's archive instead of
// downloading it: it reserves an archived copy of its entry's content,
// checks on a disk worker that the copy is still the one the archive
// recorded, cleans the archive's bookkeeping off it and hands it to the
// files controller's post-download work, which moves it into place. It talks
// to no peer.
//
// Threads: core thread, except the check, which runs on the folder's disk
// worker and writes resultCode_, failed_ and fsMeta_; the finish reads them
// on the core thread after the job completed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/FSMeta.h"
#include "fs/SyncTrashFolder.h"
#include "torrent/BaseTorrent.h"

class ArchiveTorrent final : public BaseTorrentFile {
public:
    // Seconds between two status lines.
    static constexpr int64_t kArchiveStatusInterval = 10;

    explicit ArchiveTorrent(std::shared_ptr<TransferSettings> settings);
    // Gives a still-reserved copy back to the archive.
    ~ArchiveTorrent() override;

    void OnMetadataLoaded() override;
    void Load() override { OnMetadataLoaded(); }
    void Remove(const char* reason) override;
    void OnTimer() override {}
    void PrintStatus() override;
    bool CanAddPeer() override { return false; }
    bool CanUnload() override { return GetRefCount() == 0; }
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& /*peer*/) override { return false; }
    void KillPeers(const char* /*reason*/) override {}
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override { return {}; }
    int32_t GetType() const override { return kArchiveTorrent; }
    uint64_t GetBytesToDownload() const override { return 0; }
    // The post-download work moves the file from the archived copy.
    std::string GetPartialSuffix() const override { return archivedCopy_.path; }
    void ReleaseSource() override;
    const FSMeta& GetFSMeta() const { return fsMeta_; }

    const SyncTrashFolder::ArchivedCopy& GetArchivedCopy() const { return archivedCopy_; }
    int32_t GetResultCode() const { return resultCode_; }

private:
    SyncTrashFolder* Archive() const;
    // Disk worker.
    void Check();
    // Core thread, once the check's job completed.
    void Finish();

    SyncTrashFolder::ArchivedCopy archivedCopy_;
    int64_t lastStatusTime_ = 0;
    FSMeta fsMeta_;
    int32_t resultCode_ = 0;
    bool failed_ = false;
};
