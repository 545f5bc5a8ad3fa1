#pragma once
// Which core events deserve a desktop notification, and their texts. It
// exists while desktop notifications are on ("notify_complete"): the UI
// listener controller makes and deletes it. Each qualifying event becomes one
// notification that opens the main window's "MY_SYNC" page when clicked,
// handed to the controller's ShowNotification, which passes it to every UI
// listener: the desktop shell's notification presenter is a UI listener that
// shows what its ShowNotification receives (headless nothing is shown).
//
// Threads: the events come on the core thread with the core lock held; they
// only read the event's objects and build texts. No state is kept between
// events: no grouping, no rate limit.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/webui/SyncUIListener.h"

class SyncUserNotifications final : public SyncUIListener {
public:
    // Registers itself with the controller as "SyncUserNotifications".
    explicit SyncUserNotifications(SyncUIListenerController* controller);
    ~SyncUserNotifications() override;
    SyncUserNotifications(const SyncUserNotifications&) = delete;
    SyncUserNotifications& operator=(const SyncUserNotifications&) = delete;

    void OnPendingJobsChanged(const std::vector<PendingJob>& jobs) override;
    void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
    void OnTransferFinishedUploading(BaseTransfer* transfer) override;
    void OnLowDiskSpace(SyncFolder* folder) override;
    void OnFileEditConflict(SyncFolder* folder, SyncFileEntry* entry) override;
    void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnFileError(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) override;
    void OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) override;
    void OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) override;

    // The file error types with texts of their own.
    enum : uint32_t {
        kDehydrateError = 0x80000001u,
        kFutureModificationTime = 0x80000002u,
    };

private:
    void Show(const char* name, std::string title, std::string text);

    SyncUIListenerController* controller_;
};
