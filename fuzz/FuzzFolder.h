#pragma once
// A folder's tree in memory (the merge tests' TreeFolder) over the
// registered default settings, for the targets that run the core's own code
// over a folder: entries are added by hand.

#include <cstdint>
#include <memory>
#include <string>

#include "core/TreeFolder.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"

namespace fuzzfolder {

using treefolder::MakePeer;

// The registered defaults every folder's layer derives from.
inline std::shared_ptr<TransferSettings> Defaults() {
    static const std::shared_ptr<TransferSettings> defaults = [] {
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        return root;
    }();
    return defaults;
}

struct Folder : treefolder::TreeFolder {
    Folder(const PeerID& ownId, int hashingAlgo, const std::string& rootPath)
        : TreeFolder(ownId, hashingAlgo, Defaults(), rootPath) {}

    // A created entry owned by this copy; a file gets a content hash of
    // bytes otime.
    SyncFileEntry* Add(SyncFileEntry* parent, const char* name, FileType type, uint64_t otime) {
        return AddUnder(parent, name, type, own, otime, uint8_t(otime));
    }
};

}  // namespace fuzzfolder
