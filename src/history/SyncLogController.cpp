#include "history/SyncLogController.h"

#include <cstdarg>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "lang/LocalizedFormat.h"
#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "util/bencode/BencodedFile.h"
#include "util/i18n/Localizer.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kFileReasonFutureTime = 0x80000002u;
constexpr size_t kShownNameLimit = 20;

// The translation of `english` formatted with the arguments; a translation
// whose conversions differ from the English text's is not trusted as a format.
std::string Localized(const char* english, ...) {
    const char* fmt = PickLocalizedFormat(english, LocalizeUtf8(english));
    va_list ap;
    va_start(ap, english);
    std::string text = StrFormatV(fmt, ap);
    va_end(ap);
    return text;
}

SyncEvent::FolderHolder FolderOf(const AsyncCoreListeners::TransferInfo& folder) {
    return SyncEvent::FolderHolder{static_cast<int64_t>(folder.id), folder.displayName};
}

void LogFullState(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntry& entry) {
    // The JSON dump is costly; build it only when the line is written.
    if (!IsLogMaskEnabled(LOG_FILES) || !folder.owners) return;
    const std::string dump = entry.DumpJson(*folder.owners, false);
    LogPrintMasked(LOG_FILES, "FC[%R]: new entry (full state): %s ", &folder.logIdentity, dump.c_str());
}

// The empty id without the folder's owner table or for an owner it lacks.
PeerID OwnerOf(const AsyncCoreListeners::TransferInfo& folder, const SyncFileEntry& entry) {
    const ShareContext* share = folder.owners.get();
    const PeerID* owner = share != nullptr && share->peerIds ? share->peerIds->Get(entry.GetOwnerID()) : nullptr;
    return owner != nullptr ? *owner : PeerID();
}

std::string JoinPath(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

SyncLogController::SyncLogController(std::shared_ptr<TransferSettings> settings, AsyncCoreListeners::Registry* hub,
                                     const std::string& storageFolder)
    : settings_(std::move(settings)), hub_(hub), path_(JoinPath(storageFolder, "history.dat")) {
    if (hub_ != nullptr) hub_->Add(this, "SyncLogController");
    if (settings_) settings_->AddListener(this);
    LoadHistory();
    lastSaveSteady_ = CachedSteadyClock.load(std::memory_order_relaxed);
}

SyncLogController::~SyncLogController() {
    // Unregister first so that no event arrives after the final save.
    if (hub_ != nullptr) hub_->Remove(this);
    if (settings_) settings_->RemoveListener(this);
    SaveHistory();
}

void SyncLogController::ForEachEventNewestFirst(void* context, EventCallback callback) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!callback(*it, context)) break;
    }
}

void SyncLogController::ForEachEventOldestFirst(void* context, EventCallback callback) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const SyncEvent& event : events_) {
        if (!callback(event, context)) break;
    }
}

size_t SyncLogController::GetEventCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return events_.size();
}

std::string SyncLogController::GetPeerName(const PeerID& peer, bool capitalised) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return PeerNameLocked(peer, capitalised);
}

std::string SyncLogController::PeerNameLocked(const PeerID& peer, bool capitalised) const {
    auto it = peerNames_.find(peer);
    if (it != peerNames_.end()) return it->second;
    return LocalizeUtf8(capitalised ? "Remote peer" : "remote peer");
}

template <class... Args>
void SyncLogController::AddEvent(Args&&... args) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    events_.emplace_back(std::forward<Args>(args)...);
    ++changes_;
    TrimHistory();
}

void SyncLogController::AddFolderEvent(const AsyncCoreListeners::TransferInfo& folder, const std::string& message,
                                       int32_t type) {
    AddEvent(message, type, FolderOf(folder));
}

void SyncLogController::TrimHistory() {
    if (maxEvents_ < 0) return;
    const uint64_t max = static_cast<uint64_t>(maxEvents_);
    if (max >= events_.size()) return;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - max));
    ++changes_;
}

// ---- Saving and loading ----

bool SyncLogController::SaveHistory() {
    std::lock_guard<std::mutex> saveGuard(saveLock_);
    BencodeWriter writer;
    uint64_t changes = 0;
    uint64_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        writer.WriteRaw("d");
        writer.WriteCString("events");
        writer.WriteRaw("l");
        for (const SyncEvent& event : events_) {
            BencodedDict dict;
            event.ToDict(dict, false);
            writer.WriteEntity(dict);
        }
        writer.WriteRaw("e");
        writer.WriteRaw("e");
        changes = changes_;
        count = events_.size();
    }
    // The file is written outside the event lock so handlers never wait on disk.
    const bool saved = writer.SaveToFile(path_);
    lastSaveSteady_ = CachedSteadyClock.load(std::memory_order_relaxed);
    if (!saved) {
        LogPrint(LOG_FILES | LOG_ERROR, "failed to save history to %s: %z events kept", path_.c_str(), count);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (changes > savedChanges_) savedChanges_ = changes;
    }
    LogPrintMasked(LOG_FILES, "saved history: %z events", count);
    return true;
}

void SyncLogController::SecondsTick() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (changes_ == savedChanges_) return;
    }
    const int64_t now = CachedSteadyClock.load(std::memory_order_relaxed);
    if (now - lastSaveSteady_.load() < kHistorySaveIntervalSeconds) return;
    SaveHistory();
}

void SyncLogController::LoadHistory() {
    BencodedDict file;
    const int status = LoadBencodedFile(path_, file);
    if ((status != 0 && status != 1) || file.GetDictMap().empty()) return;

    std::lock_guard<std::recursive_mutex> guard(lock_);
    SyncEvent::SetNextId(1);
    std::deque<SyncEvent> earlier;
    earlier.swap(events_);

    const BencEntity* list = file.Get("events");
    if (list != nullptr && list->GetType() == BENC_LIST) {
        const auto& events = static_cast<const BencodedList&>(*list);
        const size_t n = events.GetCount();
        for (size_t i = 0; i < n; ++i) {
            const BencodedDict* d = events.GetDict(i);
            if (d == nullptr) continue;
            const int64_t storedId = d->GetInt64("id", 0);
            const int64_t counter = SyncEvent::NextId();
            SyncEvent& event =
                events_.emplace_back(d->GetStringView("msg"), d->GetInt("type", 0), d->GetInt64("timestamp", 0));
            if (storedId != 0) {
                // The constructor advanced the counter; a stored id keeps its
                // own number and only raises the counter past itself.
                event.id = storedId;
                SyncEvent::SetNextId(storedId >= counter ? storedId + 1 : counter);
            }
            if (const BencEntity* f = d->Get("folder")) {
                static const BencodedDict kEmpty;
                const BencodedDict& fd = f->GetType() == BENC_DICT ? static_cast<const BencodedDict&>(*f) : kEmpty;
                event.folder = std::make_shared<const SyncEvent::FolderHolder>(
                    SyncEvent::FolderHolder{fd.GetInt64("id", 0), fd.GetStringCopy("name")});
            }
            if (const BencEntity* p = d->Get("peer"); p != nullptr && p->GetType() == BENC_DICT) {
                const auto& pd = static_cast<const BencodedDict&>(*p);
                const std::string_view id = pd.GetStringView("id");
                // A peer without a whole id cannot be named again; drop it.
                if (id.size() >= 20) {
                    auto peer = std::make_shared<SyncEvent::PeerHolder>();
                    std::memcpy(peer->id.bytes.data(), id.data(), 20);
                    peer->name = pd.GetStringCopy("name");
                    event.peer = std::move(peer);
                }
            }
        }
    }
    for (SyncEvent& event : earlier) {
        event.id = SyncEvent::TakeNextId();
        events_.push_back(std::move(event));
    }
    if (!earlier.empty() || status != 0) ++changes_;
    TrimHistory();
    LogPrintMasked(LOG_FILES, "loaded history: %z events", static_cast<uint64_t>(events_.size()));
}

// ---- Settings ----

void SyncLogController::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                         const TransferSettings::BaseVal* /*old*/) {
    if (id != kSettingHistoryMaxEvents || !now || now->GetType() != typeid(int)) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    maxEvents_ = static_cast<const TransferSettings::TypedVal<int>*>(now)->GetValue();
}

// ---- Core events ----

void SyncLogController::OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName, const std::string& advice) {
    std::string message = StrFormat(
        "The Orvanti Agent requires the %S OS socket buffer to be increased for faster syncing\n", bufferName.c_str());
    message += advice;
    AddEvent(message, kWarning);
}

void SyncLogController::OnTransferError(const TransferInfo& folder, const ErrorInfo& error) {
    if (!error.HasError()) return;
    const char* name = folder.displayName.c_str();
    std::string message;
    switch (error.code) {
        case SE_FS_NO_FOLDER:
            message = Localized("Can't find '%s': no such folder in specified location", name);
            break;
        case SE_FS_NOT_MOUNTED_FOLDER:
            message = Localized("Can't identify '%s': service files are not correct or missing", name);
            break;
        case SE_FS_NO_PERMISSIONS:
            message = Localized("No access to '%s': not enough permissions", name);
            break;
        default: {
            const std::string sentence = Localized("Can't sync '%s'", name);
            message = StrFormat("%s. %s", sentence.c_str(), error.GetText().c_str());
            break;
        }
    }
    AddFolderEvent(folder, message, kError);
}

void SyncLogController::OnTransferCommandStarted(const TransferInfo& folder, const std::string& script) {
    const std::string message =
        folder.jobType == 3 ? Localized("Start script") : Localized("Start script (script: %s)", script.c_str());
    AddFolderEvent(folder, message, kInfo);
}

void SyncLogController::OnTransferCommandFinished(const TransferInfo& folder, const std::string& script,
                                                  int exitCode) {
    const std::string message = folder.jobType == 3
                                    ? Localized("Finish script (code: %d)", exitCode)
                                    : Localized("Finish script (code: %d, script: %s)", exitCode, script.c_str());
    AddFolderEvent(folder, message, kInfo);
}

void SyncLogController::OnPeerFound(const TransferInfo& /*folder*/, const PeerInfo& peer, const SockAddr& /*endpoint*/,
                                    int /*transport*/) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    peerNames_[peer.id] = peer.name;
}

void SyncLogController::OnPeerError(const TransferInfo& folder, const PeerInfo& peer, const SockAddr& /*endpoint*/,
                                    int /*transport*/, uint64_t errorCode, const std::string& /*errorText*/,
                                    bool timeDifference) {
    // The core state shows a time difference of its own; no second report.
    if (errorCode != static_cast<uint64_t>(SE_MC_EXCESSIVE_TIME_DIFF) || timeDifference) return;
    // Before the settings file is read the value is still 0.
    const int32_t seconds = g_coreSettings.sync_max_time_diff > 0 ? g_coreSettings.sync_max_time_diff : 600;
    const std::string message =
        Localized("'%s' is not synced with '%s': time difference is more than %d minutes.",
                  folder.displayName.c_str(), peer.address.c_str(), seconds / 60);
    AddEvent(message, kError, FolderOf(folder), peer.id, peer.address);
}

void SyncLogController::OnPeerSyncFinished(const TransferInfo& folder, const PeerInfo& peer) {
    AddFolderEvent(folder, Localized("Finished syncing with %s", peer.name.c_str()), kInfo);
}

void SyncLogController::OnRemoteFileAdded(const TransferInfo& folder, const PeerID& peer, const SyncFileEntry& entry) {
    if (folder.type != 0) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string name = PeerNameLocked(peer, true);
    const std::string message = Localized("%s added file %s", name.c_str(), entry.GetPath().c_str());
    AddEvent(message, kFileActivity, FolderOf(folder), peer, name);
}

void SyncLogController::OnRemoteFileRemoved(const TransferInfo& folder, const PeerID& peer,
                                            const SyncFileEntry& entry) {
    if (folder.type != 0 || entry.GetTime() <= folder.startTime) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string name = PeerNameLocked(peer, true);
    const std::string message = Localized("%s removed file %s", name.c_str(), entry.GetPath().c_str());
    AddEvent(message, kFileActivity, FolderOf(folder), peer, name);
}

void SyncLogController::OnRemoteFileChanged(const TransferInfo& folder, const PeerID& peer,
                                            const SyncFileEntry& previous, const SyncFileEntry& updated) {
    if (updated.GetType() != FT_FILE && previous.GetType() != FT_FILE) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string name = PeerNameLocked(peer, true);
    const std::string message = Localized("%s updated file %s", name.c_str(), updated.GetPath().c_str());
    AddEvent(message, kFileActivity, FolderOf(folder), peer, name);
}

void SyncLogController::OnLocalFileAdded(const TransferInfo& folder, const SyncFileEntry& entry) {
    LogFullState(folder, entry);
    AddFolderEvent(folder, Localized("Added file %s", entry.GetPath().c_str()), kFileActivity);
}

void SyncLogController::OnLocalFileRemoved(const TransferInfo& folder, const SyncFileEntry& entry) {
    AddFolderEvent(folder, Localized("Removed file %s", entry.GetPath().c_str()), kFileActivity);
}

void SyncLogController::OnLocalFileChanged(const TransferInfo& folder, const SyncFileEntry& entry) {
    LogFullState(folder, entry);
    AddFolderEvent(folder, Localized("Updated file %s", entry.GetPath().c_str()), kFileActivity);
}

void SyncLogController::OnLocalFileDeleted(const TransferInfo& folder, const SyncFileEntry& entry) {
    AddFolderEvent(folder, Localized("Deleted file %s. Deletion won't be synced to other Agents", entry.GetPath().c_str()),
                   kFileActivity);
}

void SyncLogController::OnLocalFileRenamed(const TransferInfo& /*folder*/, const SyncFileEntry& oldEntry,
                                           const SyncFileEntry& newEntry) {
    AddEvent(Localized("Renamed file %s to %s", oldEntry.GetPath().c_str(), newEntry.GetPath().c_str()),
             kFileActivity);
}

void SyncLogController::OnFileDownloadingComplete(const TransferInfo& folder, const SyncFileEntry& entry,
                                                  bool success) {
    // A failed download is reported by its own event.
    if (!success) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string owner = PeerNameLocked(OwnerOf(folder, entry), false);
    AddFolderEvent(folder, Localized("Finished syncing file %s added by %s", entry.GetPath().c_str(), owner.c_str()),
                   kFileActivity);
}

void SyncLogController::OnFileNameChanged(const TransferInfo& folder, const SyncFileEntry& entry) {
    const std::string_view name = entry.GetName();
    const std::string_view onDisk = entry.GetNameOnDiskOrNameView();
    const char* folderName = folder.displayName.c_str();
    StrFormatCountedText counted{name.data(), name.size()};
    std::string message;
    if (onDisk.size() < name.size()) {
        std::string shown(name.substr(0, kShownNameLimit));
        if (name.size() > kShownNameLimit) shown += "...";
        message = Localized("Name of %s in '%s' is truncated: length is more than supported", shown.c_str(), folderName);
    } else if (onDisk.size() == name.size()) {
        message = Localized("%w in '%s' was renamed: illegal characters replaced on this device only", &counted,
                            folderName);
    } else {
        const std::string diskName(onDisk);
        message = Localized("%w was renamed to %s : name conflict resolved in '%s'", &counted, diskName.c_str(),
                            folderName);
    }
    AddFolderEvent(folder, message, kWarning);
}

void SyncLogController::OnFileError(const TransferInfo& folder, const SyncFileEntry& entry, int fixed,
                                    int fileError) {
    if (fixed != 0 || !entry.HasErrorStatus(0)) return;
    const std::string_view name = entry.GetName();
    StrFormatCountedText counted{name.data(), name.size()};
    const char* folderName = folder.displayName.c_str();
    std::string message;
    switch (static_cast<uint32_t>(fileError)) {
        case 1:
            message = Localized("%w in '%s' is not synced: file is opened by another application", &counted, folderName);
            break;
        case 2:
            message = Localized("%w in '%s' is not synced: there is not enough permission to access the file", &counted,
                                folderName);
            break;
        case 3:
            message = Localized("%w in '%s' is not synced: %s", &counted, folderName,
                                LocalizeUtf8("FS permissions can't be applied."));
            break;
        case 4:
            message = Localized("%w in '%s' is not synced: Cannot read ACL.", &counted, folderName);
            break;
        case 5:
            message = Localized("%w in '%s' is not synced: Cannot set modification time.", &counted, folderName);
            break;
        case 6:
            message = Localized("%w in '%s' is not synced: Filename contains unsupported characters.", &counted,
                                folderName);
            break;
        case 7:
            message = Localized("%w in '%s' is not synced: File has unresolved name conflict.", &counted, folderName);
            break;
        case 11:
            message = Localized("%w in '%s' is not synced: Cannot read ACL. There's no name associated with UID/GID",
                                &counted, folderName);
            break;
        case kFileReasonFutureTime: {
            const std::string nameString(name);
            message = StrFormat(
                "File '%s' in '%s' will be re-downloaded to the destination Agent, because its modification "
                "timestamp has a future date",
                nameString.c_str(), folderName);
            break;
        }
        default:
            return;
    }
    AddFolderEvent(folder, message, kWarning);
}

void SyncLogController::OnFileDownloadFailed(const TransferInfo& folder, const SyncFileEntry& entry,
                                             int /*errorCode*/, const std::string& errorText, bool flag) {
    if (flag) return;
    AddFolderEvent(folder, Localized("Failed to download %s - %s", entry.GetPath().c_str(), errorText.c_str()), kError);
}

void SyncLogController::OnFileSizeLimitExceeded(const TransferInfo& folder, const SyncFileEntry& entry) {
    const std::string_view name = entry.GetName();
    StrFormatCountedText counted{name.data(), name.size()};
    AddFolderEvent(folder,
                   Localized("%w in '%s' is not written to disk: size limit exceeded", &counted,
                             folder.displayName.c_str()),
                   kWarning);
}

void SyncLogController::OnFileInvalidModificationTime(const TransferInfo& folder, const SyncFileEntry& entry) {
    if (entry.GetType() != FT_FILE) return;
    if (folder.owners && !entry.CheckConsistency(*folder.owners)) return;
    const std::string name(entry.GetName());
    AddFolderEvent(folder, Localized("%s in '%s' has invalid modification time", name.c_str(), folder.displayName.c_str()),
                   kError);
}

bool SyncLogController::WantsTransferIssue(BaseTransfer* /*transfer*/,
                                           const std::shared_ptr<BaseTransferError>& /*notice*/, int /*change*/) {
    return false;
}

bool SyncLogController::WantsFileDownloadFailure(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/,
                                                 int /*errorCode*/, bool flag) {
    return !flag;
}
