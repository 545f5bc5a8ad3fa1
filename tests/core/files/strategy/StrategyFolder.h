#pragma once
// A files controller over a real temporary folder with a strategy from the
// factory and a listener that records what it hears, for the strategy tests.
//
// Threads: the test's own, standing in for the core thread (the core lock is
// taken where the controller needs it).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace strategy_test {

// Each call it notes as "what:relative path"; the stub drops the rest.
class StrategyListenerRecorder final : public FilesControllerListenerStub {
public:
    std::vector<std::string> heard;

    std::vector<std::string> Take() { return std::exchange(heard, {}); }

    void OnLocalFileAdded(SyncFileEntry* e) override { Note("added", e); }
    void OnLocalFileReplaced(SyncFileEntry* e) override { Note("replaced", e); }
    void OnLocalFileChanged(SyncFileEntry* e) override { Note("changed", e); }
    void OnEntryRemoved(SyncFileEntry* e) override { Note("entry-removed", e); }
    void OnLocalFileRemoved(SyncFileEntry* e) override { Note("removed", e); }
    void OnEntryStatusChanged(SyncFileEntry* e) override { Note("status", e); }
    void OnEntrySelectionChanged(SyncFileEntry* e) override { Note("selection", e); }
    bool OnEntryInvalidated(SyncFileEntry* e) override {
        Note("invalidated", e);
        return true;
    }
    void OnEntryValidated(SyncFileEntry* e) override {
        heard.push_back(e != nullptr ? "validated:" + e->GetPath() : std::string("validated"));
    }
    void OnInvalidatedCountChanged(uint32_t count, int32_t /*value*/) override {
        heard.push_back("count:" + std::to_string(count));
    }
    void OnArchiveCopyCreated(const std::string& path, const SyncTrashFolderKey& key, uint64_t version) override {
        heard.push_back("archived:" + path + "@" + std::to_string(version) + "#" + std::to_string(key.size()));
    }

private:
    void Note(const char* what, const SyncFileEntry* e) { heard.push_back(std::string(what) + ":" + e->GetPath()); }
};

// Keeps what the factory reports.
class StrategyErrorSink final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override { errors.push_back(error); }
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }

    std::vector<std::shared_ptr<BaseTransferError>> errors;
};

// What a loaded folder's controller has before its strategy: its path, its
// trees with the root entry carrying the folder's path, the change list and
// the listener.
inline void PrepareStrategyController(SyncFilesController& fc, const std::string& root,
                                      FilesControllerListener* listener) {
    fc.SetPath(root);
    fc.CreateTrees();
    FileEntryExtra(&fc.GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
    fc.GetTree()->ActivateChangeList();
    fc.SetListener(listener);
}

struct StrategyFolderOptions {
    bool readWrite = true;
    bool selective = false;
    bool deletions = true;
    uint8_t kind = 0;
    bool onDemand = false;
    uint8_t role = 0;
};

// A controller on a temporary folder. Its strategy is null when the factory
// refused the folder.
struct StrategyFolder {
    testsupport::TempDir dir{"qstrategy"};
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> fc;
    std::shared_ptr<StrategyErrorSink> errors = std::make_shared<StrategyErrorSink>();
    StrategyListenerRecorder listener;

    explicit StrategyFolder(const StrategyFolderOptions& options = {}) {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        settings->Set<bool>(tsid::sync_deletions, options.deletions);
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, testsupport::CountingPeer(1));
        if (!options.readWrite) key = key->CreateReadOnlyCopy();
        ctx->SetKeyAndSettings(key, settings);
        ctx->clusterRole = options.role;
        fc = SyncFilesController::Create(settings, ctx, options.kind);
        PrepareStrategyController(*fc, dir.path(), &listener);
        AddTransferParams params;
        fc->InstallStrategy(FilesControllerStrategy::Create(fc.get(), params, options.onDemand, errors));
    }
    ~StrategyFolder() {
        fc->InstallStrategy(nullptr);
        fc->SetListener(nullptr);
    }

    FilesControllerStrategy& strategy() { return *fc->GetStrategy(); }
    SyncFileEntryTree& tree() { return *fc->GetTree(); }
    SyncFileEntry* Find(const std::string& path) { return fc->FindEntryByName(path); }

    // A standalone entry as the new-entry job builds it from the disk.
    std::shared_ptr<SyncFileEntry> Built(const std::string& path, FileType type, uint64_t size = 0,
                                         uint32_t mtime = 1000) {
        const PathVectorT<std::string> vector(path, '/');
        std::shared_ptr<SyncFileEntry> e;
        if (type == FT_FILE && size != 0)
            e = std::make_shared<SyncFileEntry>(*ctx, vector, ByteVector(std::string(20, 'h')), 1, size, type);
        else
            e = std::make_shared<SyncFileEntry>(*ctx, vector, type);
        e->SetMTime(mtime);
        // Found on disk: selected and present.
        e->SetSelected(true);
        e->SetExists(true, 0, *ctx);
        return e;
    }

    // A local change of the path taken in through the strategy.
    SyncFileEntry* Update(const std::string& path, FileType type, uint64_t size = 0) {
        NewEntryJobContext context;
        context.path = fc->GetFullPath(path);
        context.pathVector = PathVectorT<std::string>(path, '/');
        context.entry = Find(path);
        context.newEntry = Built(path, type, size);
        context.entryKind = type;
        // As the new-entry job does: stamped, inserted, then released.
        std::unique_ptr<ChangeListReader> reader = fc->StampNewLocalEntry(context.newEntry.get());
        return strategy().OnFileUpdated(context);
    }
};

}  // namespace strategy_test
