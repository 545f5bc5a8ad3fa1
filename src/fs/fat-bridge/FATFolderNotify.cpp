/*
 * Sits between a local watcher and the real receiver. Path and setting calls go down to the local
 * watcher unchanged, and its notifications come back up through this object's callback side. Only
 * file and attribute changes are put to the expose cache, which may drop them.
 */
#include "fs/fat-bridge/FATFolderNotify.h"

#include "fs/fat-bridge/FATExposeCache.h"
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"

// The local watcher gets this object as its receiver, while the base keeps the real one as
// callback_.
FATFolderNotify::FATFolderNotify(SyncFolderNotifyCallback* receiver)
    : SyncFolderNotify(receiver), local_(std::make_unique<SyncFolderNotifyImpl>(this)) {}

// Reset in the body, while this object is still a complete FATFolderNotify and can take a last
// notification from the local watcher.
FATFolderNotify::~FATFolderNotify() { local_.reset(); }

void FATFolderNotify::AddPath(const std::string& path, bool subscribeRecursively) {
    local_->AddPath(path, subscribeRecursively);
}

void FATFolderNotify::RemovePath(const std::string& path) { local_->RemovePath(path); }

bool FATFolderNotify::IsWatching(const std::string& path) { return local_->IsWatching(path); }

int32_t FATFolderNotify::SetConvert83Names(bool convert) { return local_->SetConvert83Names(convert); }

void FATFolderNotify::SetBufferSize(int32_t convertResult, uint32_t bufferSize) {
    local_->SetBufferSize(convertResult, bufferSize);
}

void FATFolderNotify::Update() { local_->Update(); }

void FATFolderNotify::OnNotifyFileChange(const std::string& path) {
    if (FATExposeCache::Get().OnFsEvent(path)) return;
    callback_->OnNotifyFileChange(path);
}

void FATFolderNotify::OnNotifyAttrChange(const std::string& path) {
    // Shares the cache entry with file changes: an attribute change shortly after a passed file
    // change of the same path is dropped, and the reverse.
    if (FATExposeCache::Get().OnFsEvent(path)) return;
    callback_->OnNotifyAttrChange(path);
}

// Renames are passed on without asking the cache, even for named paths, since the hold-back covers
// changed values and not changed names.
void FATFolderNotify::OnNotifyFileRename(const std::string& oldPath, const std::string& newPath) {
    callback_->OnNotifyFileRename(oldPath, newPath);
}

void FATFolderNotify::OnNotifyEventsLost(const std::string& path) { callback_->OnNotifyEventsLost(path); }

void FATFolderNotify::OnNotifyWatchRestarted(const std::string& path) { callback_->OnNotifyWatchRestarted(path); }

void FATFolderNotify::OnNotifyBatchBegin() { callback_->OnNotifyBatchBegin(); }

void FATFolderNotify::OnNotifyBatchEnd() { callback_->OnNotifyBatchEnd(); }

void FATFolderNotify::OnNotifyWatchStarted() { callback_->OnNotifyWatchStarted(); }
