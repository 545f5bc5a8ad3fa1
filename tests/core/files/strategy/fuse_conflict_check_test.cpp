// Folders on, inside or around another folder's mounted on-demand volume
// are refused wherever the core takes a folder path: adding, moving and
// restoring from the saved state. Paths compare by their components after
// "." and ".." are resolved, letter case counting.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MountedTestVolume.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"

namespace fuse_conflict_check_test {

using testsupport::MountedTestVolume;

constexpr char kVolumeFolder[] = "Cloud";

// Null stands for both a missing key and a value that is not a list, so callers assert on the
// pointer before using it. The list still belongs to state, so state has to outlive the returned
// pointer.
BencodedList* Folders(BencodedDict& state) {
    BencEntity* list = state.Get("folders");
    return list != nullptr && list->GetType() == BENC_LIST ? static_cast<BencodedList*>(list) : nullptr;
}

// Counts lines, not occurrences: a line that holds the text twice still adds 1, because the
// comparison yields 0 or 1.
size_t Containing(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

// Builds the complete message that callers compare with EXPECT_EQ, so spacing and wording count.
// Refusal("Cloud") is the standard text for the error code followed by " Conflicting job: Cloud".
std::string Refusal(const std::string& name) {
    return SyncErrorMessage(SE_FUSE_RESTRICTED_AREA) + " Conflicting job: " + name;
}

class FuseConflictCheckTest : public CoreFoldersFixture {
protected:
    // The maker goes in before the core starts, so the volume made by AddVolumeFolder is a
    // MountedTestVolume. The mount directory has to exist before that folder is added. A fatal
    // assertion in AddVolumeFolder fails SetUp, and googletest then skips the test body.
    void SetUp() override {
        FuseVolume::SetMaker([](SyncFilesController*, const std::string& path, std::weak_ptr<ErrorHandler>) {
            return std::make_shared<MountedTestVolume>(path);
        });
        CoreFoldersFixture::SetUp();
        StartCore();
        std::filesystem::create_directories(mount_);
        AddVolumeFolder();
    }
    // The maker is static and outlives the fixture object. It is cleared after the base has torn
    // down, so later tests start without it.
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        FuseVolume::SetMaker({});
    }

    // Adds the on-demand folder that the tests collide with. Its path is the cache directory and
    // its secondPath is the mount point. The two lie apart, data/cache and data/m/mnt, so the
    // folder does not overlap itself.
    void AddVolumeFolder() {
        const std::string cache = data_.path() + "/cache";
        std::filesystem::create_directories(cache);
        AddTransferParams params;
        params.path = cache;
        params.secondPath = mount_;
        params.selectiveSync = true;
        params.secret = GenerateSyncSecret();
        params.name = kVolumeFolder;
        params.force = true;
        ErrorInfo error;
        // The setting is switched on for this one add and reset within the same locked call, so
        // folders added later through AddPlain do not inherit it.
        volume_ = Locked([&] {
            // Files as placeholders of a selective folder: served through a volume.
            TransferSettings& settings = *core_->GetRunContext()->settings;
            settings.Set<bool>(tsid::system_native_placeholders, true);
            BaseTransfer* made = core_->AddTransfer(params, error, nullptr, nullptr);
            settings.Reset(tsid::system_native_placeholders);
            return made;
        });
        ASSERT_NE(volume_, nullptr) << error.ToString();
        const SyncFolder* folder = volume_->AsSyncFolder();
        ASSERT_NE(folder, nullptr);
        // Checks the premise of the suite. Without a volume in use at exactly mount_ there would
        // be nothing to conflict with, and the cases that expect success would prove nothing.
        ASSERT_TRUE(Locked([&] { return folder->IsFuseInUse() && folder->GetVirtualFolder() == mount_; }));
    }
    // A plain folder at path through the core's add.
    ErrorInfo AddPlain(const std::string& path, BaseTransfer** made = nullptr) {
        // Goes through the same AddTransfer as the volume folder, but sets neither secondPath nor
        // selectiveSync. The new folder is handed out through made when the caller wants it, and
        // null is stored there when the add fails.
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        if (made != nullptr) *made = folder;
        // A null folder without an error would read as success to callers that look at HasError
        // alone, so it is turned into a generic error.
        if (folder == nullptr && !error.HasError()) error = ErrorInfo(SE_UNKNOWN_ERROR);
        return error;
    }
    // A folder without a files controller counts as not loaded yet, so the wait goes on instead of
    // dereferencing null. One such folder is enough to make the whole answer false.
    bool AllLoaded() {
        return WaitTicking([&] {
            return Locked([&] {
                for (BaseTransfer* folder : core_->GetFolders()) {
                    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
                    if (fc == nullptr || !fc->AreFilesLoaded()) return false;
                }
                return true;
            });
        });
    }
    size_t FolderCount() {
        return Locked([&] { return core_->GetFolders().size(); });
    }

    // Has to stay declared before mount_, whose initializer calls data_.path(); members are
    // initialized in declaration order.
    testsupport::TempDir data_{"fuse_conflict_"};
    // The extra "m" level gives the tests a directory that surrounds the mount without also
    // surrounding the cache directory, so a conflict with "m" can come from the mount alone.
    const std::string mount_ = data_.path() + "/m/mnt";
    BaseTransfer* volume_ = nullptr;
};

TEST_F(FuseConflictCheckTest, AddingOnInsideOrAroundTheVolumeIsRefusedWithItsFolderName) {
    const std::string m = data_.path() + "/m";
    struct Case {
        std::string path;
        bool refused;
    };
    // Accepted paths stay in the core as folders while the later rows run. The three of them, MNT,
    // mnt2 and beside, are siblings, so none gets in the way of another.
    const std::vector<Case> cases = {
        {mount_, true},                      // the volume itself
        {mount_ + "/", true},                // the same with a slash
        {mount_ + "/docs/deep", true},       // inside
        {m, true},                           // around: would scan the volume
        {m + "/other/../mnt/./docs", true},  // inside once resolved
        {mount_ + "/..", true},              // around once resolved
        {m + "/MNT", false},                 // another letter case is another path
        {m + "/mnt2", false},                // a shared prefix is no parent
        {mount_ + "/../beside", false},      // beside once resolved
    };
    for (const Case& c : cases) {
        // The directory is made from the resolved path, so "m/other/../mnt/./docs" creates
        // m/mnt/docs and needs no "other" directory. The core still receives the unresolved
        // spelling and has to resolve it itself.
        std::filesystem::create_directories(std::filesystem::path(c.path).lexically_normal());
        // The state load asks the same of a stored job's path.
        EXPECT_EQ(Locked([&] { return core_->HasVolumeConflict(c.path); }), c.refused) << c.path;
        // Read again for each row because accepted rows add to the count. The last row starts with
        // 3 folders, Cloud, MNT and mnt2, and ends with 4.
        const size_t before = FolderCount();
        const ErrorInfo error = AddPlain(c.path);
        if (c.refused) {
            EXPECT_EQ(error.code, SE_FUSE_RESTRICTED_AREA) << c.path << ": " << error.ToString();
            EXPECT_EQ(error.message, Refusal(kVolumeFolder)) << c.path;
            EXPECT_EQ(FolderCount(), before) << c.path;
        } else {
            EXPECT_FALSE(error.HasError()) << c.path << ": " << error.ToString();
            EXPECT_EQ(FolderCount(), before + 1) << c.path;
        }
    }
}

TEST_F(FuseConflictCheckTest, AnOnDemandFolderWhoseMountPointIsOnTheVolumeIsRefused) {
    const std::string cache = data_.path() + "/cache2";
    std::filesystem::create_directories(cache);
    AddTransferParams params;
    // The cache path lies beside the mount and would be accepted by itself. Only secondPath is on
    // the volume, so the refusal shows that the mount point of a new folder is checked as well as
    // its path.
    params.path = cache;
    params.secondPath = mount_ + "/inner";
    params.selectiveSync = true;
    params.secret = GenerateSyncSecret();
    params.force = true;
    params.accessType = AddTransferParams::kOnDemandReadWrite;
    ErrorInfo error;
    const size_t before = FolderCount();
    EXPECT_EQ(Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); }), nullptr);
    EXPECT_EQ(error.code, SE_FUSE_RESTRICTED_AREA) << error.ToString();
    EXPECT_EQ(error.message, Refusal(kVolumeFolder));
    EXPECT_EQ(FolderCount(), before);
}

TEST_F(FuseConflictCheckTest, MovingAFolderOntoTheVolumeIsRefusedAlsoWhenForced) {
    const std::string plain = data_.path() + "/plain";
    std::filesystem::create_directories(plain);
    BaseTransfer* folder = nullptr;
    ASSERT_FALSE(AddPlain(plain, &folder).HasError());
    ASSERT_NE(folder, nullptr);
    SyncFolder* sync = folder->AsSyncFolder();
    ASSERT_NE(sync, nullptr);
    // The target exists, so a missing directory cannot be what stops the move.
    std::filesystem::create_directories(mount_ + "/moved");
    // The forced pass reuses the same folder. That works because the first refusal leaves the path
    // at plain, which the last check of each pass confirms.
    for (const bool force : {false, true}) {
        const ErrorInfo error = Locked([&] { return sync->SetPath(mount_ + "/moved", force); });
        EXPECT_EQ(error.code, SE_FUSE_RESTRICTED_AREA) << force << ": " << error.ToString();
        EXPECT_EQ(error.message, Refusal(kVolumeFolder)) << force;
        EXPECT_EQ(Locked([&] { return folder->GetPath(); }), plain) << force;
    }
}

TEST_F(FuseConflictCheckTest, AStoredFolderOnTheVolumeIsNotRestoredAndItsRecordIsKept) {
    const std::string plain = data_.path() + "/plain";
    std::filesystem::create_directories(plain);
    ASSERT_FALSE(AddPlain(plain).HasError());
    // Loaded folders save their controllers' records, the on-demand flag among them.
    ASSERT_TRUE(AllLoaded());
    // The core is stopped before its state file is edited, so that no save by a running core
    // overwrites the edit.
    StopCore();

    // The saved state as an older agent could have left it: the plain
    // folder's path now lies inside the volume folder's mount point.
    const std::string state = storage_.path() + "/sync.dat";
    const std::string inner = mount_ + "/inner";
    std::filesystem::create_directories(inner);
    BencodedDict saved;
    ASSERT_EQ(LoadBencodedFile(state, saved), 0);
    BencodedList* folders = Folders(saved);
    ASSERT_NE(folders, nullptr);
    // The records are expected in the order of adding: the volume folder at index 0 and the plain
    // folder at index 1. The check of the stored path below confirms this before the record is
    // changed.
    ASSERT_EQ(folders->GetCount(), 2u);
    BencodedDict* record = folders->GetDict(1);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->GetStringCopy("path"), plain);
    // Both keys are replaced, so neither still leads to the old plain directory. The entity is
    // built anew on each turn because Set takes it by move.
    for (const char* key : {"path", "pretty_path"}) {
        BencEntity text;
        text.SetString(inner.data(), static_cast<int64_t>(inner.size()));
        record->Set(key, std::move(text));
    }
    const ByteVector bytes = saved.SerializeToByteVector();
    ASSERT_TRUE(WriteGuardedFileBytes(state, bytes.data(), bytes.size(), false));
    // The neighbouring copies are removed so that the edited file is the one saved state left to
    // load.
    std::filesystem::remove(state + ".new");
    std::filesystem::remove(state + ".old");

    // Discards the lines logged so far, so the count further down covers this start alone.
    TakeNewLogTexts();
    StartCore();
    ASSERT_TRUE(WaitTicking([&] { return SyncManager::IsStarted(); }));
    // Two records were stored and one folder came back. This also makes the front() call below
    // valid.
    ASSERT_EQ(FolderCount(), 1u);
    EXPECT_TRUE(Locked([&] { return core_->GetFolders().front()->AsSyncFolder()->IsFuseInUse(); }));
    EXPECT_EQ(Containing(TakeNewLogTexts(), "is not restored: it overlaps the on-demand volume of \"" +
                                                              std::string(kVolumeFolder) + "\""),
              1u);

    // Not lost: the next save writes it back as it was read.
    StopCore();
    BencodedDict again;
    ASSERT_EQ(LoadBencodedFile(state, again), 0);
    const BencodedList* written = Folders(again);
    ASSERT_NE(written, nullptr);
    // Two records again although one folder was live, and the second still carries the edited
    // path, so the record was neither dropped nor returned to its earlier path.
    ASSERT_EQ(written->GetCount(), 2u);
    EXPECT_EQ(written->GetDict(1)->GetStringCopy("path"), inner);
}

// A stored job is asked about its path, or each path of its list, before it
// is restored: one on the volume is dropped, one beside it is read (this
// record restores nothing and is kept as read).
TEST_F(FuseConflictCheckTest, AStoredJobOnTheVolumeIsDroppedAndOneBesideItIsRead) {
    // The volume folder must come back as an on-demand one, or the stored jobs would have nothing
    // to conflict with. Its controller therefore has to be loaded, and its record saved, before
    // the stop.
    ASSERT_TRUE(AllLoaded());
    StopCore();
    const std::string state = storage_.path() + "/sync.dat";
    const std::string beside = data_.path() + "/beside";
    const std::string inner = mount_ + "/inner";
    BencodedDict saved;
    ASSERT_EQ(LoadBencodedFile(state, saved), 0);
    // Whatever was stored under this key goes first, so the new list holds exactly the four jobs
    // added below.
    saved.Erase("transfer_jobs");
    BencodedList& jobs = saved.InsertList("transfer_jobs");
    // Writes a job in one of two shapes. Without asList the job gets a single "path", taken from
    // the first element, so paths must not be empty. With asList it gets a "path_list" of
    // dictionaries that hold one "path" each.
    const auto addJob = [&jobs](const std::string& name, const std::vector<std::string>& paths, bool asList) {
        BencodedDict& job = jobs.AppendDict();
        job.InsertCString("name", name.c_str());
        if (!asList) {
            job.InsertCString("path", paths.front().c_str());
            return;
        }
        BencodedList& list = job.InsertList("path_list");
        for (const std::string& path : paths) list.AppendDict().InsertCString("path", path.c_str());
    };
    addJob("on-volume", {inner}, false);
    addJob("beside", {beside}, false);
    // The conflicting path comes second on purpose: a check that looked at the first path alone
    // would let this job through. One path on the volume is enough to drop the whole job.
    addJob("listed-on-volume", {beside, mount_}, true);
    addJob("listed-beside", {beside, data_.path() + "/beside2"}, true);
    const ByteVector bytes = saved.SerializeToByteVector();
    ASSERT_TRUE(WriteGuardedFileBytes(state, bytes.data(), bytes.size(), false));
    std::filesystem::remove(state + ".new");
    std::filesystem::remove(state + ".old");

    StartCore();
    // Stopping before the start has finished could save the state before the jobs were read, so
    // the test waits first.
    ASSERT_TRUE(WaitTicking([&] { return SyncManager::IsStarted(); }));
    StopCore();
    BencodedDict again;
    ASSERT_EQ(LoadBencodedFile(state, again), 0);
    const BencEntity* kept = again.Get("transfer_jobs");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->GetType(), BENC_LIST);
    const BencodedList& list = static_cast<const BencodedList&>(*kept);
    std::vector<std::string> names;
    for (size_t i = 0; i < list.GetCount(); ++i) names.push_back(list.GetDict(i)->GetStringCopy("name"));
    // The survivors keep their stored order, and both shapes appear: one job with a single path
    // and one with a list.
    EXPECT_EQ(names, (std::vector<std::string>{"beside", "listed-beside"}));
}

}  // namespace fuse_conflict_check_test
