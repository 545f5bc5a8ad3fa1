/*
 * Writes the requested files into a temporary directory, starts a core that shares it and waits
 * until the tree holds each listed path with all its pieces. StartWithFiles has to run first: it
 * sets folder_, which FolderId and Entry dereference without a check. Call takes the core lock
 * itself for the length of one dispatch, while Entry takes none and leaves that to its caller.
 */
#pragma once
// A running core with one synchronised folder whose files are indexed, and
// APIv1 calls through the dispatcher on the test thread under the core lock,
// as the request entry runs them on the core thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/SyncApi.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"

struct SyncApiCall {
    // Starts at -1 so that a code the dispatcher never wrote is not mistaken for 0.
    SyncApi::Error code = -1;
    std::string reply;
};

class SyncApiFolderFixture : public CoreFoldersFixture {
protected:
    // Files the folder starts with: relative path and content ("" makes an
    // empty file, a path ending in "/" a folder).
    using FileList = std::vector<std::pair<std::string, std::string>>;

    // extraFolders: further empty folders beside it ("shared1", ...).
    void StartWithFiles(const FileList& files, int extraFolders = 0) {
        // The files are on disk before StartCore, so the folder's first scan already meets them.
        std::filesystem::create_directories(dir_);
        for (const auto& [path, content] : files) {
            if (!path.empty() && path.back() == '/') {
                std::filesystem::create_directories(dir_ + "/" + path);
            } else {
                // A failed ASSERT leaves only this method, not the test that called it.
                ASSERT_TRUE(testsupport::WriteFile(dir_ + "/" + path, content));
            }
        }
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir_;
        entry.secret = secret_;
        entry.search_lan = false;
        entry.use_sync_trash = false;
        config->shared_folders.push_back(entry);
        for (int i = 1; i <= extraFolders; ++i) {
            // Copies the main entry, so the extra folders differ only in path and secret. With
            // extraFolders 2 they are ".../shared1" and ".../shared2", siblings of the main folder
            // and not inside it.
            SyncConfig::SharedFolder extra = entry;
            extra.dir = dir_ + std::to_string(i);
            extra.secret = GenerateSyncSecret();
            std::filesystem::create_directories(extra.dir);
            config->shared_folders.push_back(extra);
        }
        StartCore(config);
        // Searched by path because extra folders may be listed as well. The lambda names its
        // return type since a pointer and nullptr would deduce differently.
        folder_ = Locked([&]() -> BaseTransfer* {
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == dir_) return folder;
            return nullptr;
        });
        ASSERT_NE(folder_, nullptr);
        ASSERT_EQ(Locked([&] { return core_->GetFolders().size(); }), size_t(1 + extraFolders));
        const bool indexed = WaitWhileCoreTicks([&] {
            // Locked anew for each poll; a lock held around the whole wait would keep the core
            // from getting on with the indexing.
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            SyncFileEntry& root = fc->GetTree()->Root();
            for (const auto& [path, content] : files) {
                std::string name = path;
                // Tree paths carry no trailing slash: the listed folder "d/" is looked up as "d".
                if (!name.empty() && name.back() == '/') name.pop_back();
                const SyncFileEntry* e = root.FindByPath(name);
                if (e == nullptr || e->GetHavePieces() != e->GetTotalPieces()) return false;
            }
            return root.IsHashFresh();
        });
        ASSERT_TRUE(indexed);
    }

    // The call as the dispatcher runs it; parameters as query texts.
    SyncApiCall Call(const std::string& method, const BencodedDict& params) {
        // Held until the result is copied out, so the core cannot change state in the middle of a
        // call.
        CoreLockGuard lock;
        SyncApiCall call;
        // The dispatcher fills call.reply and call.code while the task runs. The check below
        // requires the task to be finished on return, so this helper suits only methods that
        // complete without suspending.
        CoTask::EagerTask task =
            SyncApi::Dispatch(method, params, call.reply, call.code, CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
        return call;
    }
    SyncApiCall Call(const std::string& method, std::initializer_list<std::pair<const char*, std::string>> values) {
        BencodedDict params;
        // The explicit length keeps zero bytes inside a value.
        for (const auto& [key, value] : values) params.InsertString(key, value.data(), int64_t(value.size()));
        return Call(method, params);
    }
    std::string FolderId() const { return std::to_string(folder_->GetId()); }

    // Null when the folder has no files controller or the path is not in the tree. Hold the core
    // lock for the call and for as long as the entry is used.
    SyncFileEntry* Entry(const char* path) const {
        const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
        return fc ? fc->GetTree()->Root().FindByPath(path) : nullptr;
    }

    // Must stay declared above dir_, whose initialiser reads its path.
    testsupport::TempDir data_{"sync_api_data_"};
    const std::string dir_ = data_.path() + "/shared";
    const Secrets::String secret_ = GenerateSyncSecret();
    BaseTransfer* folder_ = nullptr;
};
