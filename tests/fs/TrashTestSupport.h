#pragma once
// Trash folders for the tests: an index-only one (archiving off, so setting
// it up touches no disk) over a local bridge.

#include <memory>
#include <string>

#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"

namespace testsupport {

inline std::shared_ptr<ShareContext> LocalTrashContext() {
    auto ctx = std::make_shared<ShareContext>();
    ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
    return ctx;
}

// Its archive is serviceFolder/Archive; records need no files.
inline std::unique_ptr<SyncTrashFolder> IndexOnlyTrash(const std::string& folder, const std::string& serviceFolder,
                                                       std::shared_ptr<ShareContext> ctx) {
    auto trash = std::make_unique<SyncTrashFolder>(folder, false);
    trash->Init(serviceFolder, nullptr, std::move(ctx));
    return trash;
}

}  // namespace testsupport
