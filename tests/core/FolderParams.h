#pragma once
// What a transfer hands a files controller for a plain folder at path: a test
// key (seeded, own peer id counting from the seed) and no cluster.

#include <memory>
#include <string>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/FolderCluster.h"
#include "support/TestFolderKey.h"

namespace coretest {

inline AddTransferParams FolderParams(const std::string& path, std::shared_ptr<FolderKey> key) {
    AddTransferParams params;
    params.path = path;
    params.folderKey = std::move(key);
    params.cluster = std::make_shared<FolderCluster>();
    return params;
}

inline AddTransferParams FolderParams(const std::string& path, uint8_t seed) {
    return FolderParams(path, testsupport::TestFolderKey(seed, testsupport::CountingPeer(seed)));
}

}  // namespace coretest
