/*
 * Lets code that takes a files controller run over a hand-built tree. The root entry and share
 * context come straight from that tree, lookups, scan history and errors answer as empty, and the
 * public switches are read at each call, so a test can flip one between two walks.
 */
#pragma once
// A files controller over a test tree: the root entry and share context of
// the tree under "/srv/f", with switches for the flags the walks read.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "fs/tree/TreeFixture.h"

namespace testsupport {

class TreeFilesController : public SyncFilesController {
public:
    explicit TreeFilesController(tree_fixture::Tree& t, std::shared_ptr<TransferSettings> settings = nullptr)
        : SyncFilesController(std::move(settings)), t_(t) {}
    SyncFileEntry* FindEntry(const PathVectorT<std::string>&) const override { return nullptr; }
    SyncFileEntry* FindEntryByFullPath(const std::string&) const override { return nullptr; }
    std::vector<SharedScanState> GetScanHistory() const override { return {}; }
    ErrorInfo GetErrorInfoForEntry(int32_t) const override { return ErrorInfo(); }
    bool IsEntryAwaitingDownload(const SyncFileEntry&) const override { return false; }
    std::string GetRootPath() const override { return "/srv/f"; }
    std::shared_ptr<const ShareContext> GetShareContext() const override { return t_.ctx; }
    SyncFileEntry* GetRootEntry() const override { return &t_.root(); }
    bool IsSelectiveSync() const override { return selectiveSync; }
    bool AreFilesLoaded() const override { return loaded; }
    bool IsShuttingDown() const override { return shuttingDown; }

    bool selectiveSync = false;
    bool loaded = true;
    bool shuttingDown = false;

private:
    // Held by reference: the tree must outlive the controller, and entries added after
    // construction are seen through the root entry.
    tree_fixture::Tree& t_;
};

}  // namespace testsupport
