#pragma once
// The folder's side of its shared-locks server: the transfer's files
// controller for local versions and the rejected-file error, the core thread
// for posted work, and the transfer's listeners for the lock reports.
//
// Threads: PostToCore on any thread; the rest on the core thread (the server
// calls them from posted tasks or before it takes its lock). After Detach
// (core thread, when the transfer drops its server) every call does nothing:
// the transfer may be gone while a listing still holds the server.

#include <atomic>
#include <string>

#include "shared-locks/SharedLocksHost.h"

class BaseTransfer;
class SyncFileEntry;

class FolderSharedLocksHost final : public SharedLocksHost {
public:
    // File error of an entry whose new version came from a peer that did not
    // hold the file's lock.
    static constexpr int32_t kRejectedDueAccessRace = 23;

    explicit FolderSharedLocksHost(BaseTransfer& transfer) : transfer_(transfer) {}

    void Detach() { detached_.store(true); }

    bool PostToCore(std::function<void()> task) override;
    std::optional<SLFileVersion> FindLocalVersion(const std::string& path) override;
    void MarkRejected(const std::string& path) override;
    void ClearRejected(const std::string& path) override;
    void ReportOpen(const std::string& path, const SLClientLock& lock,
                    const std::shared_ptr<const SharedLocksUserInfo>& user) override;
    void ReportClose(const std::string& path, uint32_t access) override;
    void ReportRevoke(const std::string& path, uint64_t modes, bool byTimeout) override;

    // The version stamp of an entry of the transfer's folder.
    SLFileVersion VersionOf(const SyncFileEntry& entry) const;
    // The entry's path, '/'-separated and relative to the folder root.
    static std::string PathOf(const SyncFileEntry& entry);

private:
    SyncFileEntry* FindEntry(const std::string& path) const;

    BaseTransfer& transfer_;
    std::atomic<bool> detached_{false};
};
