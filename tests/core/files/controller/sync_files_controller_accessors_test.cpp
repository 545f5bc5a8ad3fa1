// What other subsystems ask of a files controller: lookups, path
// translation, entry updates the listener hears of, and the small services
// for strategies and policies. The controller is set up over "/srv/f"
// without its init job.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/FolderParams.h"

namespace {

// 'S' selection, 'I' ignored, 'P' pieces, 'M' exclusive merge finished.
class FcAccessRecorder final : public FilesControllerListenerStub {
public:
    // Each callback appends its letter whatever the entry is, so one string compare checks both
    // the number and the order of calls: "SI" is a single selection change followed by a single
    // ignore change.
    void OnEntrySelectionChanged(SyncFileEntry*) override { heard.push_back('S'); }
    void OnEntryIgnoredChanged(SyncFileEntry*) override { heard.push_back('I'); }
    void OnEntryPiecesChanged(SyncFileEntry*, uint32_t) override { heard.push_back('P'); }
    void FinishExclusiveMerge() override { heard.push_back('M'); }
    std::string heard;
};

// Brings base members into public scope so that tests can run SetUp directly and set the started
// flag and the error source by hand.
class FcAccessController final : public SyncFilesController {
public:
    using SyncFilesController::errorSource;
    using SyncFilesController::initialized;
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
};

// Answers one code for the folder's access scope, nothing for the others.
class FcAccessErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>&) override {}
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    // Because other scopes yield 0, getting the code back from GetFolderError also shows which
    // scope the controller asked for.
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override {
        return scope == kErrorScopeFolderAccess ? accessError : 0;
    }
    SYNC_ERROR accessError = 0;
};

class FcAccess : public ::testing::Test {
protected:
    // The settings are registered on the root before the controller is set up on the child layer,
    // and the set-up itself runs under the core lock.
    void SetUp() override {
        RegisterTransferSettings(*root_);
        CoreLockGuard lock;
        AddTransferParams params = coretest::FolderParams("/srv/f", 4);
        fc_->SetUp(params, &listener_, nullptr, {});
    }
    // The controller is released here because the fixture's destructor would drop it without the
    // core lock.
    void TearDown() override {
        CoreLockGuard lock;
        fc_.reset();
    }
    // The entry lives in memory from the tree's own allocator, so it is built with placement new
    // and must not be deleted by a test. Type and state are written raw before InsertEntry links
    // it under the parent. A failed insertion is reported with the name, but the pointer is still
    // returned.
    SyncFileEntry* Add(SyncFileEntry* parent, const char* name, FileType type = FT_DIRECTORY) {
        SyncFileEntryTree& tree = *fc_->GetTree();
        void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
        auto* e = new (memory) SyncFileEntry(parent, name, tree.GetAllocator());
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        EXPECT_EQ(fc_->InsertEntry(parent, e), e) << name;
        return e;
    }

    // Declaration order matters here: layer_ is created from *root_ and fc_ from layer_, and
    // members are initialised from top to bottom.
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> layer_ = TransferSettings::CreateChild(*root_);
    FcAccessRecorder listener_;
    std::shared_ptr<FcAccessController> fc_ = std::make_shared<FcAccessController>(layer_);
};

TEST_F(FcAccess, TheFolderErrorIsTheReportersAccessErrorOnceStarted) {
    CoreLockGuard lock;
    auto errors = std::make_shared<FcAccessErrors>();
    errors->accessError = SE_SM_DUPLICATE_FOLDER;
    fc_->errorSource = errors;
    // The reporter already holds an error at this point; the answer stays 0 until the started flag
    // is set, so that flag takes precedence over the reporter.
    EXPECT_EQ(fc_->GetFolderError(false), 0u) << "not started yet";
    fc_->initialized = true;
    EXPECT_EQ(fc_->GetFolderError(false), SE_SM_DUPLICATE_FOLDER);
    EXPECT_EQ(fc_->GetFolderError(true), SE_SM_DUPLICATE_FOLDER);
    // This drops the last strong reference. The 0 that follows shows that the controller does not
    // keep its reporter alive and copes with its absence.
    errors.reset();
    EXPECT_EQ(fc_->GetFolderError(false), 0u) << "the reporter is gone";
    // Puts back the state SetUp left, as no init job stands behind the flag that was set by hand.
    fc_->initialized = false;
}

TEST(FcAccessDeath, TheFolderErrorWantsTheCoreLock) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto fc = std::make_shared<FcAccessController>(TransferSettings::CreateChild(*root));
    // The call has to come before the guard below, since it must run without the lock. The empty
    // pattern accepts whatever the dying child process prints.
    EXPECT_DEATH(fc->GetFolderError(false), "");
    CoreLockGuard lock;
    fc.reset();
}

TEST_F(FcAccess, RelativeAndFullPaths) {
    // A path is shortened only at a separator: "/srv/fx/a" starts with the six characters of
    // "/srv/f", but an 'x' follows, so it comes back whole. The folder itself becomes the empty
    // string.
    const struct {
        const char* full;
        const char* relative;
    } cases[] = {
        {"/srv/f", ""},
        {"/srv/f/a/b", "a/b"},
        {"/srv/fx/a", "/srv/fx/a"},  // not below the folder
        {"/elsewhere", "/elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(fc_->GetRelativePath(c.full), c.relative);
        EXPECT_EQ(fc_->GetRelativePathView(c.full), c.relative);
    }
    EXPECT_EQ(fc_->GetFullPath("a/b"), "/srv/f/a/b");
    // Built without SetUp, this controller has no folder path to strip, so even a path that looks
    // like one below the folder is returned unchanged.
    FcAccessController pathless(layer_);
    EXPECT_EQ(pathless.GetRelativePath("/srv/f/a"), "/srv/f/a");
}

TEST_F(FcAccess, LookupsFindOnlyWhatExists) {
    SyncFileEntry* a = Add(fc_->GetRootEntry(), "a");
    SyncFileEntry* b = Add(a, "b", FT_FILE);
    EXPECT_NE(a->GetInode(), b->GetInode());
    EXPECT_EQ(fc_->FindEntry(PathVectorT<std::string>("a/b", '/')), b);
    EXPECT_EQ(fc_->FindEntry(PathVectorT<std::string>("a/x", '/')), nullptr) << "the parent exists";
    // An empty path stands for the folder itself, and the lookups answer null for it instead of
    // the root entry. The same holds below for an empty name and for "/srv/f"; GetRootEntry is the
    // way to the root.
    EXPECT_EQ(fc_->FindEntry(PathVectorT<std::string>()), nullptr);
    EXPECT_EQ(fc_->FindEntryByName("a/b"), b);
    EXPECT_EQ(fc_->FindEntryByName(""), nullptr);
    EXPECT_EQ(fc_->FindEntryByFullPath("/srv/f/a/b"), b);
    EXPECT_EQ(fc_->FindEntryByFullPath("/srv/f"), nullptr);
    EXPECT_EQ(fc_->FindEntryByRelativePath("a"), a);
    EXPECT_EQ(fc_->FindEntryByPathVector(PathVectorT<std::string>("a/b", '/')), b);
    EXPECT_EQ(fc_->InsertEntry(a, nullptr), nullptr);

    // The children go but the entry itself stays in the tree, so "a" is still found afterwards.
    fc_->RemoveChildrenFromTree(a);
    EXPECT_EQ(fc_->FindEntryByName("a/b"), nullptr);
    EXPECT_EQ(fc_->FindEntryByName("a"), a);
}

TEST_F(FcAccess, ACopyIsInsertedInPlaceNumberedAndMarksItsParent) {
    SyncFileEntry* a = Add(fc_->GetRootEntry(), "a");
    // Both parent flags are cleared first; otherwise the checks after the insertion could pass on
    // values left by Add.
    a->SetChildrenModified(false);
    a->SetChildrenHavePieces(false);
    const ShareContext& ctx = *fc_->GetShareContextShared();
    SyncFileEntry copy(ctx, PathVectorT<std::string>("a/f", '/'), ByteVector(std::string(20, 'h')), 1, 10, FT_FILE);
    copy.SetSelected(true);
    // The copy must hold pieces before it is inserted, or the parent's flag for children with
    // pieces would have no reason to change.
    copy.SetExists(true, 0, ctx);
    ASSERT_NE(copy.GetHavePieces(), 0u);
    // This overload takes the entry by reference and puts a separate one into the tree, which gets
    // its own number. The local copy stays usable and is inserted again below.
    SyncFileEntry* f = fc_->InsertEntry(copy);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, &copy);
    EXPECT_EQ(fc_->FindEntryByName("a/f"), f);
    EXPECT_NE(f->GetInode(), 0u);
    EXPECT_NE(f->GetInode(), a->GetInode());
    EXPECT_TRUE(a->AreChildrenModified());
    EXPECT_TRUE(a->GetChildrenHavePieces());

    // The entry at the path takes the copy's state and keeps its number.
    const uint64_t number = f->GetInode();
    copy.SetMTime(77);
    EXPECT_EQ(fc_->InsertEntry(copy), f);
    EXPECT_EQ(f->GetInode(), number);
    EXPECT_EQ(f->GetMTime(), 77);

    // Missing parents are not created on the way: without an entry "missing" the insertion gives
    // null.
    const SyncFileEntry orphan(ctx, PathVectorT<std::string>("missing/f", '/'), FT_FILE);
    EXPECT_EQ(fc_->InsertEntry(orphan), nullptr);
}

TEST_F(FcAccess, TheListenerHearsOnlyRealChangesOfSelectionAndIgnoring) {
    SyncFileEntry* f = Add(fc_->GetRootEntry(), "f", FT_FILE);
    // Deselects the entry directly, past the controller, so nothing is heard. Of the three calls
    // that follow, the first is a real change, the second repeats it and the null entry is
    // ignored, which leaves one "S".
    f->SetSelected(false);
    fc_->SetEntryState(f, 1);
    fc_->SetEntryState(f, 1);
    fc_->SetEntryState(nullptr, 1);
    EXPECT_EQ(listener_.heard, "S");
    listener_.heard.clear();

    fc_->SetEntryIgnored(f, true);
    fc_->SetEntryIgnored(f, true);
    EXPECT_EQ(listener_.heard, "SI") << "deselected, then ignored once";
    EXPECT_FALSE(f->IsSelected());
    listener_.heard.clear();

    // The order is the reverse of ignoring: the ignore flag is lifted first and the selection
    // follows, hence "IS".
    fc_->SetEntryIgnored(f, false);
    EXPECT_EQ(listener_.heard, "IS") << "not selective: selected again";
    EXPECT_TRUE(f->HasFlag(SyncFileEntry::pendingDiskOperation));
}

TEST_F(FcAccess, DownloadsWaitForMergesOnlyWhileMergesBlockThem) {
    EXPECT_TRUE(fc_->CanStartDownloads());
    // This one live job stays counted through both cases below, so the setting alone decides the
    // answer.
    fc_->OnFileEntryJobCreated();
    struct Case {
        bool blocks;
        bool can;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        ASSERT_TRUE(layer_->Set<bool>(tsid::merge_blocks_downloads, c.blocks));
        EXPECT_EQ(fc_->CanStartDownloads(), c.can) << c.blocks;
    }
    // The count falls from 1 to 0, and reaching zero is what sends the merge-finished call.
    fc_->OnFileEntryJobFinished();
    EXPECT_EQ(listener_.heard, "M");
    EXPECT_TRUE(fc_->CanStartDownloads());
    // A count below zero is reported and taken as zero.
    fc_->OnFileEntryJobFinished();
    EXPECT_EQ(fc_->GetLiveFileEntryJobs(), 0);
}

TEST_F(FcAccess, ServicesForStrategiesAndPolicies) {
    SyncFileEntryTree& aux = *fc_->GetAuxTree();
    for (const char* name : {"x", "y"}) {
        // The memory comes from the auxiliary tree's allocator, not from the main tree's, since
        // each tree is asked for its own.
        void* memory = aux.GetAllocator().Alloc(sizeof(SyncFileEntry));
        ASSERT_TRUE(aux.InsertEntry(&aux.Root(), new (memory) SyncFileEntry(&aux.Root(), name, aux.GetAllocator())));
    }
    ASSERT_FALSE(aux.Root().GetChildren().IsEmpty());
    fc_->ClearAuxTree();
    EXPECT_TRUE(aux.Root().GetChildren().IsEmpty());

    // Both values land in the folder's own layer and are locked there, so the later attempt to set
    // 10 returns false.
    fc_->SetUnusedFilesWatermarks(80, 60);
    EXPECT_EQ(layer_->Get<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent), 80);
    EXPECT_EQ(layer_->Get<int>(tsid::transfer_job_unused_files_cleanup_low_watermark_percent), 60);
    EXPECT_FALSE(layer_->Set<int>(tsid::transfer_job_unused_files_cleanup_high_watermark_percent, 10))
        << "read-only for the folder's own settings";
    EXPECT_EQ(fc_->GetClusterType(), 0);
}

}  // namespace

namespace {

TEST(FcAccessTmpFiles, AFolderOfTemporaryFilesWorksInsideItsPreferencesFolder) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    CoreLockGuard lock;
    auto fc = std::make_shared<FcAccessController>(TransferSettings::CreateChild(*root));
    AddTransferParams params;
    params.path = "/srv/job";
    params.tmpFiles = true;
    params.cluster = std::make_shared<FolderCluster>();
    // With tmpFiles set, ".sync/tmp_files" is appended to the given path, and the preferences
    // folder is then formed below that new path. The null listener is replaced by the shared stub,
    // so GetListener does not return null.
    fc->SetUp(params, nullptr, nullptr, {});
    EXPECT_EQ(fc->GetPath(), "/srv/job/.sync/tmp_files");
    EXPECT_EQ(fc->GetPrefsFolderPath(), "/srv/job/.sync/tmp_files/.sync");
    EXPECT_EQ(fc->GetListener(), &FilesControllerListenerStub::Get());
}

}  // namespace
