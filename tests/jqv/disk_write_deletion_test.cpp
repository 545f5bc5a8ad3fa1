// Deleting the disk write test's files on real folders through a real disk
// pool of a running core: the turns a large deletion takes, an empty folder,
// failures injected through a bridge whose handles refuse to delete, links
// and files that are not the test's.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "core/base/SyncMessageThread.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/osfile/PosixHandle.h"
#include "jqv/DiskWriteTestDeletion.h"

namespace disk_write_deletion_test {

// A file whose delete fails as a busy file's would.
class UndeletableHandle final : public FileHandle {
public:
    using FileHandle::FileHandle;
    bool Delete(bool, ErrorInfo* out) override {
        lastError.system_error = EBUSY;
        if (out) out->system_error = EBUSY;
        return false;
    }
};

// The local bridge, with the named files refusing deletion.
class RefusingBridge final : public FSBridgeImpl {
public:
    explicit RefusingBridge(std::set<std::string> refused)
        : FSBridgeImpl(std::string(), FSBridgeParams()), refused_(std::move(refused)) {}
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        if (refused_.count(path) != 0) return std::make_shared<UndeletableHandle>(path);
        return FSBridgeImpl::OpenHandle(path, type);
    }

private:
    std::set<std::string> refused_;
};

// Records how far the deletion had come at each of its turns.
class CountingDeleteJob final : public DeleteFilesWorkerJob {
public:
    CountingDeleteJob(std::shared_ptr<DeleteFilesState> state, std::shared_ptr<DiskIO> diskIo, int64_t driveId,
                      std::shared_ptr<FSBridgeImplBase> bridge, std::shared_ptr<std::vector<uint64_t>> turns)
        : DeleteFilesWorkerJob(state, std::move(diskIo), driveId, std::move(bridge)),
          state_(std::move(state)),
          turns_(std::move(turns)) {}
    void Requeue() override {
        turns_->push_back(state_->deleted.load());
        DeleteFilesWorkerJob::Requeue();
    }

private:
    std::shared_ptr<DeleteFilesState> state_;
    std::shared_ptr<std::vector<uint64_t>> turns_;
};

class DiskWriteDeletionTest : public actionstest::ActionsFixture {
protected:
    std::string MakeTestFolder(const std::string& name, int files) {
        const std::string path = root_.path() + "/" + name;
        std::filesystem::create_directories(path);
        for (int i = 1; i <= files; ++i) std::ofstream(path + "/test1-file" + std::to_string(i) + ".tmp");
        return path;
    }

    // Runs the deletion of folder to its end; the turns it took.
    std::vector<uint64_t> Delete(const std::string& folder, std::shared_ptr<FSBridgeImplBase> bridge = nullptr) {
        state_->Reset();
        state_->folder = folder;
        state_->state = DeleteFilesState::kDeleting;
        auto turns = std::make_shared<std::vector<uint64_t>>();
        Locked([&] {
            auto job = std::make_unique<CountingDeleteJob>(state_, core_->GetDiskIO(), actionPoolId_,
                                                           bridge ? bridge : std::make_shared<RefusingBridge>(
                                                                                 std::set<std::string>()),
                                                           turns);
            job->SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
            core_->GetDiskIO()->QueueJob(std::move(job), actionPoolId_, true);
            return true;
        });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return state_->returned.load(); }));
        // The job is gone once its completion ran on the core thread.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Locked([&] { return turns.use_count() == 1; }); }));
        return Locked([&] { return *turns; });
    }

    testsupport::TempDir root_{"disk-delete-"};
    std::shared_ptr<DeleteFilesState> state_ = std::make_shared<DeleteFilesState>();
};

TEST_F(DiskWriteDeletionTest, ALargeFolderIsDeletedInTurnsOf8192Files) {
    const std::string folder = MakeTestFolder("big", 20000);
    const std::vector<uint64_t> turns = Delete(folder);
    EXPECT_EQ(turns, (std::vector<uint64_t>{8192, 16384})) << "three runs";
    EXPECT_EQ(state_->state.load(), DeleteFilesState::kDone);
    EXPECT_EQ(state_->deleted.load(), 20000u);
    EXPECT_EQ(state_->errors.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DiskWriteDeletionTest, AnEmptyFolderGoesAtOnce) {
    const std::string folder = MakeTestFolder("empty", 0);
    EXPECT_TRUE(Delete(folder).empty());
    EXPECT_EQ(state_->state.load(), DeleteFilesState::kDone);
    EXPECT_EQ(state_->deleted.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DiskWriteDeletionTest, AFileThatCannotBeDeletedKeepsItsFolders) {
    struct Case {
        std::string refusedBelow;  // folders between the test folder and the file
        uint64_t errors;
    };
    const std::vector<Case> cases = {{"", 1}, {"/a/b", 3}};
    for (const Case& c : cases) {
        const std::string folder = MakeTestFolder("refused" + std::to_string(c.errors), 2);
        std::filesystem::create_directories(folder + c.refusedBelow);
        const std::string refused = folder + c.refusedBelow + "/test1-file9.tmp";
        std::ofstream(refused) << "x";
        Delete(folder, std::make_shared<RefusingBridge>(std::set<std::string>{refused}));
        EXPECT_EQ(state_->state.load(), DeleteFilesState::kFailed) << c.refusedBelow;
        EXPECT_EQ(state_->errors.load(), c.errors) << c.refusedBelow;
        EXPECT_EQ(state_->GetMessage(), "DeleteFiles: unable to delete file \"" + refused + "\"");
        EXPECT_TRUE(std::filesystem::exists(refused));
        EXPECT_TRUE(std::filesystem::exists(folder));
    }
}

TEST_F(DiskWriteDeletionTest, LinksAreRemovedAsLinksAndForeignFilesStay) {
    testsupport::TempDir outside("disk-delete-outside-");
    std::ofstream(outside.path() + "/keep.txt") << "keep";
    struct Case {
        std::string name;
        bool link;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"test1-file2.tmp", true, false},  // a link where a test file was
        {"elsewhere", true, true},         // a link the test never made
        {"notes.txt", false, true},        // a user's file
        {"test1-file1.tmp.bak", false, true},
    };
    for (const Case& c : cases) {
        const std::string folder = MakeTestFolder("links-" + c.name, 1);
        const std::string entry = folder + "/" + c.name;
        if (c.link)
            std::filesystem::create_directory_symlink(outside.path(), entry);
        else
            std::ofstream(entry) << "mine";
        Delete(folder);
        EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep.txt")) << c.name;
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(entry)), c.stays) << c.name;
        EXPECT_EQ(std::filesystem::exists(folder), c.stays) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder + "/test1-file1.tmp")) << "the test's own file goes";
        EXPECT_EQ(state_->state.load(), c.stays ? DeleteFilesState::kFailed : DeleteFilesState::kDone) << c.name;
        if (c.stays) {
            EXPECT_NE(state_->GetMessage().find(entry), std::string::npos) << state_->GetMessage();
        }
    }
}

TEST(DiskWriteDeletionNamesTest, OnlyTestFileNamesAreDeleted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"test1-file1.tmp", true},  {"test12-file345.tmp", true}, {"test-file1.tmp", false},
        {"test1-file.tmp", false},  {"test1-file1.tmpx", false},  {"Test1-file1.tmp", false},
        {"test1-file1.tm", false},  {"xtest1-file1.tmp", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(IsTestFileName(name), expected) << name;
}

}  // namespace disk_write_deletion_test
