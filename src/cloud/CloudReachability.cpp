// Whether a storage answers, as its folders show it. A connection keeps
// retrying for minutes: without this the folder would say nothing until the
// last attempt failed.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFolderStates.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferErrorKinds.h"
#include "errors/ErrorInfo.h"

namespace {

// The folder's storage location scope, where its identity check reports an
// inaccessible storage too.
constexpr ErrorScope kStorageScope = ErrorScope{6};

struct UnreachableStorages {
    std::mutex lock;
    // provider "\n" storage key of each storage whose last exchange failed.
    std::set<std::string> keys;
    // keys.size(), read without the lock: a reply needs no lock while every
    // storage answers.
    std::atomic<size_t> count{0};
};

UnreachableStorages& Unreachable() {
    static UnreachableStorages storages;
    return storages;
}

bool ReachedNothing(const HttpServerResponse& reply) {
    return reply.errorCode != 0 && reply.errorCode != SE_SHUTTING_DOWN && reply.errorCode != SE_NET_RESTART;
}

// On the core thread: every folder on the storage shows the cause, or no
// longer shows it (empty cause).
void ShowOnFolders(const std::string& provider, const std::string& key, CloudConnectionBase::SameStorage same,
                   const std::string& cause) {
    ForEachFolderStateOnStorage(
        provider, [&](const CloudPathT<std::string_view>& cloud) { return same(cloud, key); },
        [&](FolderState& state) {
            if (cause.empty()) {
                state.ResetError(kStorageScope, SE_FS_NOT_MOUNTED_FOLDER);
                return;
            }
            if (state.FindShownError(kStorageScope, SE_FS_NOT_MOUNTED_FOLDER)) return;
            LogPrintMasked(LOG_FILES, "CC: storage %s \"%s\" not reached: %s", provider.c_str(), key.c_str(),
                           cause.c_str());
            state.AddError(std::make_shared<TransferCriticalError>(kStorageScope, SE_FS_NOT_MOUNTED_FOLDER,
                                                                   "Storage location is not accessible: " + cause));
        });
}

}  // namespace

void CloudConnectionBase::NoteExchange(const char* provider, const std::string& key, const std::string& endpoint,
                                       const HttpServerResponse& reply, SameStorage same) {
    UnreachableStorages& storages = Unreachable();
    const bool failed = ReachedNothing(reply);
    if (!failed && (reply.errorCode != 0 || storages.count.load(std::memory_order_relaxed) == 0)) return;
    std::string id = std::string(provider) + "\n" + key;
    {
        std::lock_guard<std::mutex> hold(storages.lock);
        // Every failure is shown again: a folder loaded since the first one
        // (an agent starting while its storage is away) shows it too.
        if (failed) storages.keys.insert(id);
        else if (storages.keys.erase(id) == 0) return;
        storages.count.store(storages.keys.size(), std::memory_order_relaxed);
    }
    std::string cause;
    if (failed) {
        const ErrorInfo error(static_cast<SYNC_ERROR>(reply.errorCode), reply.errorText);
        cause = error.GetText();
        if (cause.empty()) cause = error.Format(false);
        if (!endpoint.empty()) cause = "no connection to " + endpoint + " (" + cause + ")";
    }
    RunInMessageThread([provider = std::string(provider), key, same, cause = std::move(cause)] {
        ShowOnFolders(provider, key, same, cause);
    });
}
