/*
 * Builds a files controller over an empty scratch directory without the rest of the core:
 * settings, share context, bridge and controller are made in the order in which each needs the one
 * before. Benchmarks then add file entries to its tree and work with the controller directly.
 */
#pragma once
// A folder's files controller on a scratch directory, its strategy
// installed, for the benchmarks that drive a torrent of one of its files.

#include <functional>
#include <memory>
#include <string>

#include "BenchFolderCore.h"
#include "core/FolderParams.h"
#include "core/NullErrorHandler.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFolderKey.h"

namespace benchsupport {

struct ControllerFolder {
    // Declared first and so destroyed last: the controller and the context are released before the
    // directory is removed.
    FolderScratch scratch;
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<NullErrorHandler> errors = std::make_shared<NullErrorHandler>();
    std::shared_ptr<SyncFilesController> fc;

    // configure: settings changed before the folder is made.
    explicit ControllerFolder(const char* prefix, const std::function<void(TransferSettings&)>& configure = {})
        : scratch(prefix) {
        RegisterTransferSettings(*settings);
        // Runs after registration and before the context, bridge or controller sees the settings;
        // an empty function is skipped, since calling one throws.
        if (configure) configure(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        const std::string root = scratch.Folder();
        ctx->bridge = CreateFSBridge(StorageType::Posix, root, FSBridgeParams());
        fc = SyncFilesController::Create(settings, ctx, 0);
        fc->SetPath(root);
        fc->CreateTrees();
        FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        fc->GetTree()->ActivateChangeList();
        AddTransferParams params;
        fc->InstallStrategy(FilesControllerStrategy::Create(fc.get(), params, false, errors));
    }
    // The strategy was created with a bare pointer to the controller, so it is uninstalled here,
    // before the members are released.
    ~ControllerFolder() { fc->InstallStrategy(nullptr); }
    ControllerFolder(const ControllerFolder&) = delete;
    ControllerFolder& operator=(const ControllerFolder&) = delete;

    // A selected file of the folder's tree.
    SyncFileEntry* AddFile(const char* name, uint32_t pieces, uint64_t size) {
        // The name is split at '/', so "a/b" is a file b below a. Each entry gets the same twenty
        // 'h' bytes, and pieces and size are taken as given, so the caller keeps them consistent.
        SyncFileEntry built(*ctx, PathVectorT<std::string>(name, '/'), ByteVector(std::string(20, 'h')), pieces,
                            size, FT_FILE);
        built.SetSelected(true);
        return fc->InsertEntry(built);
    }
};

}  // namespace benchsupport
