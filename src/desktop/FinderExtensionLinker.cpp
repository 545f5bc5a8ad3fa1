/*
 * Connects file-manager clients on a message port with the sync core. Requests enter through
 * OnMessageReceive, which answers from cached or tracked state or posts the work to the core
 * thread; news goes the other way, through Shared::Post and the bus to the loop, where the port
 * broadcasts it. Shared is what both sides touch: posted work holds it weakly, so a task that
 * outlives the linker finds nothing to do. Start needs the tracker in place before the port, and
 * the destructor takes them down in the opposite order.
 */
#include "desktop/FinderExtensionLinker.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/DesktopBus.h"
#include "desktop/FinderExtensionController.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

// What core-thread work and the tracker's callback reach after the linker
// has gone: the folder list and the way back to the loop.
struct FinderExtensionLinker::Shared {
    // Guards foldersCache as well, which the core thread writes and OnMessageReceive reads. port
    // is outside it.
    std::mutex mutex;
    // Empty until the first list is built. Later rebuilds replace it whole, so a request made
    // during a rebuild gets the previous list.
    std::optional<std::string> foldersCache;
    // Cleared when the linker goes; guarded by mutex.
    DesktopBus* bus = nullptr;
    // The loop only.
    SyncMessagePort* port = nullptr;

    // Any thread: the notification to every client, sent on the loop.
    static void Post(const std::weak_ptr<Shared>& weak, std::string frame) {
        const std::shared_ptr<Shared> self = weak.lock();
        if (!self) return;
        // Held across bus->Post: the destructor clears bus under the same mutex, so it waits for a
        // post in progress. Declared after self, the guard unlocks before self can free the mutex.
        std::lock_guard<std::mutex> hold(self->mutex);
        if (self->bus == nullptr) return;
        self->bus->Post([weak, frame = std::move(frame)] {
            const std::shared_ptr<Shared> alive = weak.lock();
            // The task may run after the destructor has set port to null; the frame is then
            // dropped.
            if (alive && alive->port != nullptr) alive->port->Broadcast(frame);
        });
    }
};

namespace extension_link {

std::string ToText(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// With token "t1" the frame has name, object and a userInfo object that maps kTokenKey to "t1";
// with a null token userInfo is left out.
std::string NotificationFrame(const char* name, const std::string* token) {
    JsonSerializer out;
    out.BeginObject();
    out.WriteString("name").WriteString(name);
    out.WriteString("object").WriteString(FinderExtensionLinker::kNotificationObject);
    if (token != nullptr) {
        JsonSerializer::ObjectScope info(out, "userInfo");
        out.WriteString(FinderExtensionLinker::kTokenKey).WriteString(*token);
    }
    out.EndObject();
    return ToText(out.Output());
}

// Strings of a JSON array; none when it is no array of strings only.
std::optional<std::vector<std::string>> Strings(const BencEntity* value) {
    // Null covers a key the request lacks. An empty array is valid and gives an empty vector, so
    // callers must tell it from nullopt.
    if (value == nullptr || value->GetType() != BENC_LIST) return std::nullopt;
    const auto* list = static_cast<const BencodedList*>(value);
    std::vector<std::string> out;
    out.reserve(list->GetCount());
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* item = list->At(i);
        // One wrong item rejects the whole array: ["/a", 5] gives nullopt, so no action is run on
        // part of a request.
        if (item == nullptr || item->GetType() != BENC_STRING) return std::nullopt;
        out.push_back(item->GetString());
    }
    return out;
}

// A request's object and its token; none when either is missing.
struct Keyed {
    BencodedDict dict;
    std::string token;
};
std::optional<Keyed> WithToken(const BencEntity& parsed) {
    if (parsed.GetType() != BENC_DICT) return std::nullopt;
    Keyed out{static_cast<const BencodedDict&>(parsed), {}};
    const BencEntity* token = out.dict.Get(FinderExtensionLinker::kTokenKey);
    // Only the type is checked; an empty string passes as a token.
    if (token == nullptr || token->GetType() != BENC_STRING) return std::nullopt;
    out.token = token->GetString();
    return out;
}

// The log line is the only trace of a bad request: callers return nullopt after it.
void Dropped(int64_t id, const char* why) {
    LogPrintAlways("[UI] Extension link: request %Ld dropped: %s", static_cast<int64_t>(id), why);
}

// Core thread: one desktop-logic call per path, in order.
void RunUserAction(int64_t id, const std::vector<std::string>& paths) {
    SyncDesktopLogic& logic = SyncDesktopLogic::GetInstance();
    for (const std::string& path : paths) {
        // The two removals differ only in the last argument, true for all devices. An id without a
        // case does nothing.
        switch (id) {
            case FinderExtensionLinker::kDownload:
                logic.SelectiveSyncPath(path, false, std::string(), true);
                break;
            case FinderExtensionLinker::kRemove:
                logic.RemoveSyncFile(path, false);
                break;
            case FinderExtensionLinker::kRemoveFromAllDevices:
                logic.RemoveSyncFile(path, true);
                break;
            case FinderExtensionLinker::kStopDownloading:
                logic.StopDownloadingFile(path);
                break;
            case FinderExtensionLinker::kStopKeepSynced:
                logic.StopKeepSyncedFile(path);
                break;
            default:
                break;
        }
    }
}

// The task runs after the caller may have returned, so callers capture values and weak pointers,
// not references.
void PostToCore(std::function<void()> fn) { SyncMessageThread::Get().PostTask(std::move(fn)); }

}  // namespace extension_link

// ---------------------------------------------------------------- the loop

FinderExtensionLinker::FinderExtensionLinker(DesktopBus& bus, CoreEventCenter& center)
    : FinderExtensionLinker(bus, center, SyncMessagePort::MakePortNameWithSuffix(kPortSuffix)) {}

FinderExtensionLinker::FinderExtensionLinker(DesktopBus& bus, CoreEventCenter& center, const std::string& portName)
    : shared_(std::make_shared<Shared>()) {
    shared_->bus = &bus;
    // Without a name the linker stays idle: no tracker, port or subscriptions. Notify checks port_
    // for this case.
    if (portName.empty()) {
        LogPrintAlways("[UI] No XDG_RUNTIME_DIR: the file-manager link has no socket");
        return;
    }
    Start(center, portName);
}

void FinderExtensionLinker::Start(CoreEventCenter& center, const std::string& portName) {
    tracker_ = std::make_shared<FinderExtensionController>();
    const std::weak_ptr<Shared> weak = shared_;
    // Core thread, the tracker's lock held: only the token goes on.
    tracker_->Start([weak](const std::string& token) {
        // Shared's mutex is taken here inside the tracker's lock, so the tracker must not be
        // called while Shared's mutex is held.
        Shared::Post(weak, extension_link::NotificationFrame(kOnSyncFilesStatusChanged, &token));
    });
    UpdateListOfFolders();

    // Created after tracker_, which OnMessageReceive uses without a null check.
    port_ = std::make_unique<SyncMessagePort>(shared_->bus->Event(), portName);
    port_->SetDelegate(this);
    shared_->port = port_.get();
    // Events after which the folder paths or their flags may differ. Each one posts its own full
    // rebuild; bursts are not merged.
    for (const char* name :
         {"TrovelOnSyncFolderCreated", "TrovelOnSyncFolderDestroyed", "TrovelOnSyncFolderPathChanged",
          "TrovelOnSyncFolderVirtualFolderAdded", "TrovelOnFuseMounted", "TrovelOnFuseUnmounted",
          "TrovelOnSettingValueChanged", "TrovelOnSyncFolderChildrenSelectionToDownloadChanged"})
        subscriptions_.emplace_back(
            center.Observe(name, [this](const CoreEventNotification&) { UpdateListOfFolders(); }));
    subscriptions_.emplace_back(
        center.Observe("TrovelOnConfigLoaded", [this](const CoreEventNotification&) { Notify(kOnSyncLoad); }));
    subscriptions_.emplace_back(
        center.Observe("TrovelOnShuttingDown", [this](const CoreEventNotification&) { Notify(kOnSyncUnload); }));
}

FinderExtensionLinker::~FinderExtensionLinker() {
    // First, because the handlers capture this.
    subscriptions_.clear();
    {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        shared_->bus = nullptr;
    }
    // Set to null before the port is freed, so a broadcast still queued on the bus sees null and
    // not a dangling pointer.
    shared_->port = nullptr;
    // Goes before the tracker, since messages from the port reach tracker_.
    port_.reset();
    tracker_.reset();
}

// Uses the port directly instead of going through Shared::Post, so it must be called on the loop.
void FinderExtensionLinker::Notify(const char* name) {
    if (port_) port_->Broadcast(extension_link::NotificationFrame(name, nullptr));
}

std::optional<std::string> FinderExtensionLinker::OnMessageReceive(int64_t messageId, const std::string& data) {
    if (messageId == kFolders) {
        {
            std::lock_guard<std::mutex> hold(shared_->mutex);
            if (shared_->foldersCache) return shared_->foldersCache;
        }
        // No list yet: the client gets no reply now, but the broadcast after the rebuild tells it
        // to ask again.
        UpdateListOfFolders();
        return std::nullopt;
    }
    // Relies on the user-action ids being contiguous. A new one must lie in this range and get a
    // case in RunUserAction.
    const bool userAction = messageId >= kDownload && messageId <= kStopKeepSynced;
    const bool keyed = messageId == kWatchFiles || messageId == kUpdatedStatuses || messageId == kAddWatchedFiles ||
                       messageId == kBeginObserving || messageId == kEndObserving || messageId == kExtensionDestroyed;
    if (!userAction && !keyed) return std::nullopt;

    const BencEntity parsed = BencJson::FromJson(data);
    if (parsed.GetType() == BENC_EMPTY) {
        extension_link::Dropped(messageId, "its data is not JSON");
        return std::nullopt;
    }
    if (userAction) {
        // User actions carry a bare array such as ["/a", "/b"], without a token.
        std::optional<std::vector<std::string>> paths = extension_link::Strings(&parsed);
        if (!paths) {
            extension_link::Dropped(messageId, "no array of paths");
            return std::nullopt;
        }
        extension_link::PostToCore(
            [messageId, paths = std::move(*paths)] { extension_link::RunUserAction(messageId, paths); });
        return std::nullopt;
    }
    std::optional<extension_link::Keyed> request = extension_link::WithToken(parsed);
    if (!request) {
        extension_link::Dropped(messageId, "no token");
        return std::nullopt;
    }
    const std::weak_ptr<FinderExtensionController> weak = tracker_;
    // A reference into request, yet the lambdas below capture token by value and so own a copy.
    const std::string& token = request->token;
    switch (messageId) {
        case kUpdatedStatuses: {
            JsonSerializer out;
            out.BeginObject();
            // Fetching marks the statuses as delivered, so an immediate second request gets {}
            // unless something changed. A selected file at 45 percent is sent as 4096 + 45 = 4141.
            for (const auto& [path, status] : tracker_->GetUpdatedStatuses(token))
                out.WriteString(path).WriteSignedInt(static_cast<int32_t>(status.Encode()));
            out.EndObject();
            return extension_link::ToText(out.Output());
        }
        case kWatchFiles:
        case kAddWatchedFiles: {
            // An empty array is accepted: with kWatchFiles it clears the token's files and adds
            // none.
            std::optional<std::vector<std::string>> paths = extension_link::Strings(request->dict.Get(kDataKey));
            if (!paths) {
                extension_link::Dropped(messageId, "no array of paths");
                return std::nullopt;
            }
            // Queued behind the watches asked for earlier, so that they
            // cannot add their files after the clear.
            if (messageId == kWatchFiles)
                extension_link::PostToCore([weak, token] {
                    if (const auto tracker = weak.lock()) tracker->ClearWatchedFiles(token);
                });
            tracker_->WatchFiles(token, std::move(*paths));
            return std::nullopt;
        }
        case kBeginObserving:
        case kEndObserving: {
            const BencEntity* folder = request->dict.Get(kDataKey);
            if (folder == nullptr || folder->GetType() != BENC_STRING) {
                extension_link::Dropped(messageId, "no folder path");
                return std::nullopt;
            }
            const bool begin = messageId == kBeginObserving;
            // Copies the path, because folder points into request, which ends with this call.
            // Posting keeps a begin and a following end in order.
            extension_link::PostToCore([weak, token, begin, path = folder->GetString()] {
                const auto tracker = weak.lock();
                if (!tracker) return;
                if (begin)
                    tracker->BeginObserving(token, path);
                else
                    tracker->EndObserving(token, path);
            });
            return std::nullopt;
        }
        case kExtensionDestroyed:
            // Queued behind the token's earlier watches, which would otherwise add records again
            // after the cleanup.
            extension_link::PostToCore([weak, token] {
                if (const auto tracker = weak.lock()) tracker->Cleanup(token);
            });
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// ---------------------------------------------------------------- the folder list (core thread)

void FinderExtensionLinker::UpdateListOfFolders() {
    if (!CoreServices::IsStarted()) return;
    const std::weak_ptr<Shared> weak = shared_;
    extension_link::PostToCore([weak] {
        std::optional<std::string> list;
        {
            // Released before Shared's mutex is taken, so the two are not nested here.
            CoreLockGuard core;
            list = BuildFolderList();
        }
        // The core is absent or shutting down: the old list stays and nothing is announced.
        if (!list) return;
        if (const std::shared_ptr<Shared> self = weak.lock()) {
            // The cache is filled before the notification, so a client that asks on hearing it
            // gets the new list. The guard must end before Post, which locks the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> hold(self->mutex);
            self->foldersCache = std::move(list);
        }
        Shared::Post(weak, extension_link::NotificationFrame(kOnSyncFoldersChanged, nullptr));
    });
}

// The caller holds the core lock. An empty folder set gives {}, not nullopt, so it is cached and
// announced.
std::optional<std::string> FinderExtensionLinker::BuildFolderList() {
    CoreServices* core = CoreServices::Get();
    if (core == nullptr || core->IsShutdownStarted()) return std::nullopt;
    const bool removeDisabled = g_coreSettings.disable_remove_from_all_devices != 0;
    std::map<std::string, uint64_t> folders;
    for (BaseTransfer* transfer : core->GetFolders()) {
        SyncFolder* folder = transfer->AsSyncFolder();
        if (folder == nullptr || folder->IsPendingDeletion() || folder->IsServiceFolder()) continue;
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        // A folder without a files controller is still listed, just without the on-demand and
        // children flags.
        const bool onDemand = fc && folder->IsFuseInUse();
        if (onDemand) {
            const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
            // An on-demand folder that is not accessible is left out of the list altogether.
            if (strategy == nullptr || !strategy->IsFolderAccessible()) continue;
        }
        const std::shared_ptr<TransferSettings> settings = folder->GetSettings();
        uint64_t flags = 0;
        if (folder->IsReadWrite()) flags |= kReadWrite;
        if (folder->IsSelectiveSync()) flags |= kSelectiveSync;
        if (removeDisabled) flags |= kRemoveFromAllDisabled;
        if (onDemand) flags |= kOnDemandVolume;
        if (fc && fc->AreChildrenSelectedForDownload()) flags |= kChildrenSelected;
        if (settings && settings->Get<bool>(tsid::tss_file_version)) flags |= kFileVersions;
        // On-demand folders are listed under their virtual folder, others under their path. If two
        // share a key, the later one's flags win.
        folders[onDemand ? folder->GetVirtualFolder() : folder->GetPath()] = flags;
    }
    JsonSerializer out;
    out.BeginObject();
    for (const auto& [path, flags] : folders) out.WriteString(path).WriteUInt64(flags);
    out.EndObject();
    return extension_link::ToText(out.Output());
}
