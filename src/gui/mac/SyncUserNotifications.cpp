/*
 * Turns core events into localised titles and texts for the user. A handler first drops what it
 * must not or cannot show, such as null objects, transfers hidden from the user or error codes
 * without a text of their own, and then hands a finished title and text to Show, where the
 * notification object is built. The constructor registers the object with the controller and the
 * destructor takes it out again, so the controller must outlive it.
 */
#include "gui/mac/SyncUserNotifications.h"

#include <utility>

#include "core/status/CoreState.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SyncNotification.h"
#include "core/peers/SyncPeer.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "events/PendingJob.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/FileInfo.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/i18n/Localizer.h"

namespace {

// The name given to notices of failures and problems, low disk space and edit conflicts included;
// the other two names serve one event each.
constexpr char kErrorName[] = "Error";
constexpr char kUploadedName[] = "Files uploaded";
constexpr char kPendingJobsName[] = "Pending jobs";
// The main window's page a click opens.
constexpr char kMainPage[] = "MY_SYNC";

// The English text is the only key handed to the localizer, so editing a literal in a handler also
// changes what is looked up.
std::string Local(const char* english) { return LocalizeUtf8(english); }

std::string Name(const SyncFileEntry& entry) { return std::string(entry.GetName()); }

// Tests for the one kind that is a synced folder, so a job or a transfer of another kind gets no
// notice from the handlers that ask.
bool IsFolderNotJob(const BaseTransfer& transfer) {
    return transfer.GetTransferKind() == BaseTransfer::kSyncFolderKind;
}

// Entries of type file, created, whose bytes are not all on disk yet.
uint64_t CountFilesNotOnDisk(const SyncFileEntry& entry) {
    // A folder adds nothing for itself, only the sum of its children. With three files of which
    // one is on disk, and a subfolder with two files not on disk, the result is 2 + 2 = 4. The
    // recursion goes as deep as the tree.
    if (entry.IsFolder()) {
        uint64_t count = 0;
        if (const FileEntryArray* children = entry.GetChildrenArray())
            for (size_t i = 0; i < children->Size(); ++i)
                if (const SyncFileEntry* child = children->At(i)) count += CountFilesNotOnDisk(*child);
        return count;
    }
    return entry.GetType() == FT_FILE && entry.IsCreated(false) && !entry.ExistsOnDisk(false) ? 1 : 0;
}

// A type without a case here gives an empty string; OnFileError then shows its title with no text
// under it.
std::string FileErrorText(uint32_t type) {
    switch (type) {
        case 1: return Local("File is opened by another application.");
        case 2: return Local("There is not enough permission to access the file.");
        case 3: return Local("FS permissions can't be applied.");
        case 4: return Local("Can't read acl");
        case 5: return Local("Can't set modification time");
        case 6: return Local("Filename contains unsupported characters");
        case 7: return Local("File has unresolved name conflict");
        case 11: return Local("Can't read acl. There's no name associated with UID/GID");
        default: return std::string();
    }
}

}  // namespace

// The controller is kept as a plain pointer and is not owned.
SyncUserNotifications::SyncUserNotifications(SyncUIListenerController* controller) : controller_(controller) {
    controller_->AddListener(Listener<SyncUIListener*>{this, "SyncUserNotifications"});
}

SyncUserNotifications::~SyncUserNotifications() { controller_->RemoveListener(this); }

// Title and text arrive finished: nothing is translated or filled in here.
void SyncUserNotifications::Show(const char* name, std::string title, std::string text) {
    controller_->ShowNotification(
        std::make_shared<SyncNotificationOpenMainWindow>(name, std::move(title), std::move(text), kMainPage, 0));
}

void SyncUserNotifications::OnPendingJobsChanged(const std::vector<PendingJob>& jobs) {
    // Only jobs without an error count as waiting for a path. Three jobs of which one has failed
    // give 2 and the plural "jobs"; a list of failed jobs only gives 0 and no notice.
    size_t waiting = 0;
    for (const PendingJob& job : jobs)
        if (job.errorCode == 0) ++waiting;
    if (waiting == 0) return;
    std::string text = "Choose the pathname for the Orvanti Quorbel job";
    if (waiting != 1) text += "s";
    Show(kPendingJobsName, "Select folder location", std::move(text));
}

void SyncUserNotifications::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
    // The null test has to stay first, because the two tests after it dereference the transfer.
    if (transfer == nullptr || !IsFolderNotJob(*transfer) || IsHiddenFromUser(*transfer)) return;
    const std::string folder = transfer->GetDisplayName();
    switch (error.code) {
        case SE_FS_NO_FOLDER:
            Show(kErrorName, FillUIText(Local("Cannot find '%s'"), {folder}),
                 Local("Wrong location or folder was deleted."));
            return;
        case SE_FS_NO_PERMISSIONS:
        case SE_SYNC_ID_ACCESS_DENIED:
            Show(kErrorName, FillUIText(Local("Can't access '%s'"), {folder}),
                 FillUIText(Local("Not enough permissions to access '%s'."), {folder}));
            return;
        case SE_FS_DATABASE_ERROR:
        case SE_FS_CANNOT_WRITE_ACL:
            // These two codes take the error's own text as the body, while the other cases have
            // fixed wording.
            Show(kErrorName, FillUIText(Local("Can't sync '%s'"), {folder}), error.GetText());
            return;
        case SE_SYNC_ID_DELETED:
        case SE_SYNC_ID_CORRUPTED:
            Show(kErrorName, FillUIText(Local("Can't sync '%s'"), {folder}),
                 Local("Service files are not correct or missing.\nPlease re-add the folder."));
            return;
        default:
            // Other codes are dropped without a notice, so a new error code stays silent until it
            // gets a case here.
            return;
    }
}

void SyncUserNotifications::OnTransferFinishedUploading(BaseTransfer* transfer) {
    if (transfer == nullptr || !IsFolderNotJob(*transfer)) return;
    // The count covers the configured priority peers, and the loop below only finds one of them to
    // name.
    const uint32_t references = transfer->GetPeerCounts().priorityPeersConfigured;
    if (references == 0) return;
    std::shared_ptr<SyncPeer> first;
    for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
        if (peer != nullptr && peer->IsPriorityServer()) {
            first = peer;
            break;
        }
    }
    // The count can be above zero while no peer in the list is a priority server; with no address
    // to name, nothing is shown.
    if (first == nullptr) return;
    std::string text = "Finished uploading files to \"" + first->GetAddressString() + "\"";
    if (references > 1) {
        // The named server is taken off the count: 2 references give "and 1 more server", 3 give
        // "and 2 more servers".
        const uint32_t more = references - 1;
        text += " and " + std::to_string(more) + " more " + (more == 1 ? "server" : "servers");
    }
    Show(kUploadedName, "Folder \"" + transfer->GetName() + "\"", std::move(text));
}

void SyncUserNotifications::OnLowDiskSpace(SyncFolder* folder) {
    if (folder == nullptr || IsHiddenFromUser(*folder)) return;
    // Stays 0 when the folder has no files controller or no root entry; the notice is still shown,
    // in its plural form.
    uint64_t waiting = 0;
    if (const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController())
        if (const SyncFileEntry* root = fc->GetRootEntry()) waiting = CountFilesNotOnDisk(*root);
    const std::string name = folder->GetDisplayName();
    // One file and several files are separate sentences with separate translations. The number is
    // passed as text, since the filler's arguments are strings.
    std::string text = waiting == 1 ? FillUIText(Local("Not enough space to sync 1 file to '%s'"), {name})
                                    : FillUIText(Local("Not enough space to sync %u files to '%s'"),
                                                 {std::to_string(waiting), name});
    Show(kErrorName, Local("Low disk space"), std::move(text));
}

void SyncUserNotifications::OnFileEditConflict(SyncFolder*, SyncFileEntry* entry) {
    if (entry == nullptr) return;
    Show(kErrorName, Local("File edit conflict"),
         FillUIText(Local("The file you edited '%s' has been updated by another user, old copy moved to archive."),
                    {Name(*entry)}));
}

void SyncUserNotifications::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
    // This handler speaks of clock differences only; a peer's other errors end here.
    if (transfer == nullptr || peer == nullptr || peer->GetLastErrorCode() != SE_MC_EXCESSIVE_TIME_DIFF) return;
    // When the core state itself holds the time error, the fault is put down to this device's
    // clock and not to one peer. That notice names no folder, so it comes before the hidden test.
    // The limit is divided by 60 in whole numbers: 600 gives 10 minutes, 90 gives 1.
    if (CoreServices::Get() != nullptr &&
        CoreServices::Get()->GetCoreState().FindError(SE_MC_EXCESSIVE_TIME_DIFF, false)) {
        Show(kErrorName, Local("Invalid time"),
             FillUIText(Local("Time difference with other devices is more than %d minutes. Please correct your time "
                              "settings and restart Rezo."),
                        {std::to_string(g_coreSettings.sync_max_time_diff / 60)}));
        return;
    }
    if (IsHiddenFromUser(*transfer)) return;
    Show(kErrorName, Local("Time difference exceeded"),
         FillUIText(Local("Cannot sync with '%s'."), {peer->GetAddressString()}));
}

void SyncUserNotifications::OnFileError(BaseTransfer* transfer, SyncFileEntry* entry, const FileEntryError& error) {
    if (transfer == nullptr || entry == nullptr || IsHiddenFromUser(*transfer) || !entry->HasErrorStatus(0)) return;
    // Read as unsigned so that codes with the top bit set compare equal to the two enum values of
    // the header, which lie above the signed 32-bit range.
    const uint32_t type = static_cast<uint32_t>(error.GetCode());
    const std::string name = Name(*entry);
    if (type == kDehydrateError) {
        Show(kErrorName, FillUIText(Local("Can't dehydrate '%w'"), {name}),
             Local("File will be reverted to placeholder automatically once it is synced to at least one of the "
                   "configured main servers."));
        return;
    }
    if (type == kFutureModificationTime) {
        Show(kErrorName, FillUIText("File '%s' has a future modification time", {name}),
             FillUIText("File '%s' will be re-downloaded to the destination Agent, because its modification timestamp "
                        "has a future date",
                        {name}));
        return;
    }
    // The remaining types share one title, and only the body differs by type.
    Show(kErrorName, FillUIText(Local("Can't sync '%w'"), {name}), FileErrorText(type));
}

void SyncUserNotifications::OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer)) return;
    // Only a change that keeps the length is announced, as when one character stands in for
    // another: "a:b" and "a_b" are both 3 long. A name on disk of another length gives no notice.
    if (entry->GetNameOnDisk().size() != entry->GetName().size()) return;
    Show(kErrorName, Local("Illegal characters replaced"),
         FillUIText(Local("'%w' was renamed using supported symbols."), {Name(*entry)}));
}

void SyncUserNotifications::OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) {
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer)) return;
    Show(kErrorName, FillUIText(Local("'%w' is not synced"), {Name(*entry)}),
         Local("File size is too large to be written on disk."));
}

void SyncUserNotifications::OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) {
    // Folders and other entries that are not plain files are left out, as the warning is about
    // file contents being rewritten.
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer) || entry->GetType() != FT_FILE) return;
    Show(kErrorName, Local("Invalid modification time"),
         FillUIText(Local("%s can cause other files to be rewritten."), {Name(*entry)}));
}
