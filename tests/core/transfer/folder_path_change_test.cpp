// A synchronised folder moves to another path: by relocation when its data
// is already there, else (forced) by a new files controller at the new path.
// Real folders on disk, a real core.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "events/SyncCoreListener.h"
#include "errors/SyncErrors.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"
#include "util/time/CoreClock.h"

namespace {

namespace pcfs = std::filesystem;

class FolderPathChangeTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
        pcfs::create_directories(dir_);
        ASSERT_TRUE(testsupport::WriteFile(dir_ + "/a.txt", "alpha"));
    }

    void StartSharing(const std::vector<std::pair<std::string, Secrets::String>>& folders, bool selective = false) {
        auto config = std::make_shared<SyncConfig>();
        for (const auto& [dir, secret] : folders) {
            SyncConfig::SharedFolder entry;
            entry.dir = dir;
            entry.secret = secret;
            entry.search_lan = false;
            entry.use_sync_trash = false;
            entry.selective_sync = selective;
            config->shared_folders.push_back(entry);
        }
        StartCore(config);
    }
    SyncFolder* FolderAt(const std::string& dir) {
        return Locked([&]() -> SyncFolder* {
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == dir) return folder->AsSyncFolder();
            return nullptr;
        });
    }
    bool Ready(SyncFolder* folder) {
        return WaitTicking([&] {
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
                return fc && fc->IsReady() && fc->GetMutexFileState() == 0;
            });
        });
    }
    // The listeners hear of each change of the folder's properties.
    void Listen(SyncFolder* folder) {
        Locked([&] { folder->AddListener(&events_, "path events"); });
    }
    // On the core thread, where what the move reports takes effect at once.
    ErrorInfo Move(SyncFolder* folder, const std::string& to, bool force) {
        ErrorInfo result;
        OnCore([&] { result = folder->SetPath(to, force); });
        return result;
    }
    // What the user does before a relocation: the folder's data, with its
    // identity files, copied to the new place.
    // The running folder may drop a temporary file of its own meanwhile, so
    // paths are taken lexically, never resolved on disk.
    static void CopyFolder(const std::string& from, const std::string& to) {
        pcfs::create_directories(to);
        std::error_code walkError;
        for (pcfs::recursive_directory_iterator it(from, walkError), end; !walkError && it != end;
             it.increment(walkError)) {
            const pcfs::path target = pcfs::path(to) / it->path().lexically_relative(from);
            std::error_code error;
            if (it->is_directory(error)) {
                pcfs::create_directories(target, error);
            } else if (!error) {
                // A file the folder rewrites meanwhile can fail its copy
                // (it shrank under the kernel's copy): copied again.
                for (int attempt = 0; attempt < 5; ++attempt) {
                    error.clear();
                    pcfs::copy(it->path(), target, pcfs::copy_options::overwrite_existing, error);
                    if (!error || error == std::errc::no_such_file_or_directory) break;
                }
            }
            if (error && error != std::errc::no_such_file_or_directory)
                throw pcfs::filesystem_error("copy", it->path(), target, error);
        }
        if (walkError && walkError != std::errc::no_such_file_or_directory)
            throw pcfs::filesystem_error("copy", from, to, walkError);
    }

    class PathEvents final : public SyncCoreListener {
    public:
        void OnTransferPropertyChanged(BaseTransfer*, int property) override { properties.push_back(property); }
        std::vector<int> properties;
    };

    PathEvents events_;
    testsupport::TempDir data_{"path_change_data_"};
    const std::string dir_ = data_.path() + "/shared";
    const Secrets::String secret_ = GenerateSyncSecret();
};

TEST_F(FolderPathChangeTest, TheSamePathAgainAndAMovedCopyRelocate) {
    StartSharing({{dir_, secret_}});
    SyncFolder* folder = FolderAt(dir_);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));

    // The folder itself is no conflicting folder.
    EXPECT_EQ(Move(folder, dir_, false).code, 0);
    EXPECT_EQ(Locked([&] { return folder->GetPath(); }), dir_);

    const std::string moved = data_.path() + "/moved";
    CopyFolder(dir_, moved);
    const ErrorInfo result = Move(folder, moved, false);
    EXPECT_EQ(result.code, 0) << result.GetText();
    Locked([&] {
        EXPECT_EQ(folder->GetPath(), moved);
        EXPECT_EQ(folder->GetPrettyPath(), moved);
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return folder->GetFilesController()->GetPath() == moved; }); }));
}

TEST_F(FolderPathChangeTest, RefusedTargetsLeaveTheFolderWhereItIs) {
    const std::string other = data_.path() + "/other";
    pcfs::create_directories(other);
    StartSharing({{dir_, secret_}, {other, GenerateSyncSecret()}});
    SyncFolder* folder = FolderAt(dir_);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));

    // A copy of the folder reached through a link.
    const std::string copy = data_.path() + "/copy";
    CopyFolder(dir_, copy);
    const std::string link = data_.path() + "/link";
    pcfs::create_directory_symlink(copy, link);
    // A copy of the folder placed inside the other share's folder.
    const std::string nested = other + "/nested";
    CopyFolder(dir_, nested);

    struct Case {
        const char* what;
        std::string target;
        bool force;
        SYNC_ERROR expected;
    };
    const std::vector<Case> cases = {
        {"a link to a good copy", link, false, SE_FS_UNSUPPORT_SYMLINK},
        {"a link, forced", link, true, SE_FS_UNSUPPORT_SYMLINK},
        {"inside another share's folder", nested, false, SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"inside another share's folder, forced", nested, true, SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"a missing folder", data_.path() + "/missing", false, SE_FS_NO_FOLDER},
        {"another storage type, forced", "cloud:/s3/bucket/folder", true, SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH},
        {"a cloud path of no known provider", "cloud:/nowhere/x", true, SE_FS_MALFORMED_CLOUD_PATH},
        {"a cloud region without its bucket", "cloud://s3/eu-west-1", true, SE_FS_MALFORMED_CLOUD_PATH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Move(folder, c.target, c.force).code, c.expected) << c.what;
        Locked([&] {
            EXPECT_EQ(folder->GetPath(), dir_) << c.what;
            EXPECT_EQ(folder->GetPrettyPath(), dir_) << c.what;
        });
    }
    EXPECT_FALSE(pcfs::exists(data_.path() + "/missing")) << "only a forced change makes the target";
    EXPECT_TRUE(pcfs::exists(copy + "/a.txt"));
}

TEST_F(FolderPathChangeTest, AnotherSharesIdentityFailsRelocationAndAForcedChangeResets) {
    const std::string other = data_.path() + "/other";
    pcfs::create_directories(other);
    StartSharing({{dir_, secret_}, {other, GenerateSyncSecret()}});
    SyncFolder* folder = FolderAt(dir_);
    SyncFolder* second = FolderAt(other);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(Ready(folder));
    ASSERT_TRUE(Ready(second));

    // The other share's folder, copied away with its identity files.
    ASSERT_TRUE(WaitTicking([&] { return pcfs::exists(other + "/.sync/ID"); }));
    const std::string foreign = data_.path() + "/foreign";
    CopyFolder(other, foreign);
    const ErrorInfo refused = Move(folder, foreign, false);
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(Locked([&] { return folder->GetPath(); }), dir_);

    const ErrorInfo reset = Move(folder, foreign, true);
    EXPECT_EQ(reset.code, 0) << reset.GetText();
    Locked([&] {
        EXPECT_EQ(folder->GetPath(), foreign);
        EXPECT_EQ(folder->GetPrettyPath(), foreign);
        ASSERT_NE(folder->GetFilesController(), nullptr);
        EXPECT_EQ(folder->GetFilesController()->GetPath(), foreign);
    });
}

TEST_F(FolderPathChangeTest, TheNextStartRunsTheFolderAtItsNewPath) {
    StartSharing({{dir_, secret_}});
    SyncFolder* folder = FolderAt(dir_);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));
    const std::string moved = data_.path() + "/moved";
    CopyFolder(dir_, moved);
    ASSERT_EQ(Move(folder, moved, false).code, 0);
    StopCore();

    StartCore();
    SyncFolder* loaded = FolderAt(moved);
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(Ready(loaded));
    Locked([&] {
        EXPECT_EQ(loaded->GetPrettyPath(), moved);
        EXPECT_EQ(loaded->GetFilesController()->GetPath(), moved);
    });
}

// Only a move that changes the path is news: the listeners hear of the path
// (property 2) and the errors of the old place go; the same path again and a
// refusal tell nobody and keep them.
TEST_F(FolderPathChangeTest, ListenersHearOnlyOfAMoveThatChangesThePath) {
    StartSharing({{dir_, secret_}});
    SyncFolder* folder = FolderAt(dir_);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));
    Listen(folder);
    OnCore([&] { folder->ReportError(kErrorScopeOnDemandVolume, SE_FS_NOT_MOUNTED_FOLDER, false, {}); });
    const auto oldPlaceError = [&] {
        return Locked([&] { return folder->GetFolderState()->GetScopeErrorCode(kErrorScopeOnDemandVolume); });
    };

    EXPECT_EQ(Move(folder, dir_, false).code, 0);
    EXPECT_EQ(Move(folder, data_.path() + "/missing", false).code, SE_FS_NO_FOLDER);
    EXPECT_TRUE(events_.properties.empty());
    EXPECT_EQ(oldPlaceError(), SE_FS_NOT_MOUNTED_FOLDER);

    const std::string moved = data_.path() + "/moved";
    CopyFolder(dir_, moved);
    ASSERT_EQ(Move(folder, moved, false).code, 0);
    EXPECT_EQ(events_.properties, std::vector<int>{2});
    EXPECT_EQ(oldPlaceError(), 0);
}

// An on-demand (selective) folder keeps its mount point: only its current
// path is accepted, forced or not, and nothing is news.
TEST_F(FolderPathChangeTest, ASelectiveFolderMovesOnlyToItsCurrentPath) {
    StartSharing({{dir_, secret_}}, true);
    SyncFolder* folder = FolderAt(dir_);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));
    ASSERT_TRUE(Locked([&] { return folder->IsSelectiveSync(); }));
    Listen(folder);
    const std::string moved = data_.path() + "/moved";
    CopyFolder(dir_, moved);

    struct Case {
        std::string target;
        bool force;
        SYNC_ERROR expected;
    };
    const std::vector<Case> cases = {
        {dir_, false, 0},
        {dir_, true, 0},
        {moved, false, SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN},
        {moved, true, SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + (c.force ? " forced" : ""));
        EXPECT_EQ(Move(folder, c.target, c.force).code, c.expected);
        Locked([&] {
            EXPECT_EQ(folder->GetPath(), dir_);
            EXPECT_EQ(folder->GetPrettyPath(), dir_);
            EXPECT_EQ(folder->GetFilesController()->GetPath(), dir_);
        });
    }
    EXPECT_TRUE(events_.properties.empty());
}

}  // namespace
