#pragma once
// What the folder warnings' tests give them: a folder tree made from path
// texts, a files controller over that tree with a scan history and error
// statuses, peers, and a transfer (a job with a path) that hands them out.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/state/FolderConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "core/NullTransfer.h"
#include "util/path/PathVector.h"

namespace warning_fakes {

constexpr char kFolderRoot[] = "/srv/f";

// A folder tree whose entries are named by their path below the root.
struct Folder : tree_fixture::Tree {
    Folder() : Tree(kFolderRoot) {}

    // The entry at path, made with its missing folders; the last component
    // gets the type.
    SyncFileEntry* At(std::string_view path, FileType type = FT_FILE) {
        const PathVectorT<std::string_view> names(path, '/');
        SyncFileEntry* node = &root();
        for (size_t i = 0; i < names.size(); ++i) {
            SyncFileEntry* child = node->FindByPath(names[i]);
            if (child == nullptr) child = Add(node, names[i], i + 1 == names.size() ? type : FT_DIRECTORY);
            node = child;
        }
        return node;
    }
};

// One error-status record as a test writes it: codes as unsigned values.
struct StatusRecord {
    uint32_t code;
    int32_t detail;
};

// The entry's error statuses become exactly these records.
inline void SetStatuses(SyncFileEntry* entry, std::initializer_list<StatusRecord> records) {
    entry->ClearErrorStatuses();
    for (const StatusRecord& r : records)
        entry->AddErrorStatus(SyncFileEntry::ErrorStatus(static_cast<int32_t>(r.code), r.detail));
}

class FakeFilesController : public SyncFilesController {
public:
    // Started, as a folder whose warnings are shown is.
    explicit FakeFilesController(SyncFileEntry& root) : root_(root) { started = true; }

    SyncFileEntry* FindEntry(const PathVectorT<std::string>& path) const override {
        return path.empty() ? nullptr : root_.FindByPath(path.GetPath(0));
    }
    SyncFileEntry* FindEntryByFullPath(const std::string& fullPath) const override {
        const std::string prefix = std::string(kFolderRoot) + "/";
        if (fullPath.compare(0, prefix.size(), prefix) != 0) return nullptr;
        return root_.FindByPath(std::string_view(fullPath).substr(prefix.size()));
    }
    std::vector<SharedScanState> GetScanHistory() const override { return history; }
    // The stored error at the record's detail; empty outside the table.
    ErrorInfo GetErrorInfoForEntry(int32_t detail) const override {
        if (detail < 0 || static_cast<size_t>(detail) >= errorTable.size()) return ErrorInfo();
        return errorTable[static_cast<size_t>(detail)];
    }
    bool IsEntryAwaitingDownload(const SyncFileEntry& entry) const override { return awaiting.count(&entry) != 0; }
    std::string GetRootPath() const override { return kFolderRoot; }
    // Its folder is not on disk: the core's tick must start no scan of it.
    bool IsPeriodicScanAllowed() const override { return false; }

    std::vector<SharedScanState> history;
    std::vector<ErrorInfo> errorTable;
    std::set<const SyncFileEntry*> awaiting;

private:
    SyncFileEntry& root_;
};

class FakePeer : public SyncPeer {
public:
    FakePeer(const PeerID& id, SYNC_ERROR lastError) : id_(id), lastError_(lastError) {}
    PeerID GetPeerID() const override { return id_; }
    SYNC_ERROR GetLastErrorCode() const override { return lastError_; }

private:
    PeerID id_;
    SYNC_ERROR lastError_;
};

// A job whose path is the folder root.
class Transfer : public NullTransfer {
public:
    Kind GetTransferKind() const override { return kTransferJobKind; }
    std::optional<std::string> GetJobPath() const override { return std::string(kFolderRoot); }
    std::shared_ptr<FolderConfig> GetFolderConfig() const override { return config; }

    std::shared_ptr<FolderConfig> config;
};

inline PathVectorT<std::string> Path(std::string_view text) { return PathVectorT<std::string>(text, '/'); }

}  // namespace warning_fakes
