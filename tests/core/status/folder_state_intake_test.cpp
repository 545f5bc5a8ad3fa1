/*
 * Feeds reports into a FolderState bound to a fake transfer and checks what comes out: the queue
 * of warnings, the events a listener hears, and the log lines. Many tests set status records or a
 * flag on a fake file entry and then call an update method, which looks at the entry's present
 * state, so a warning can shrink and vanish as well as grow. A record's second number can select a
 * row of the controller's errorTable, which SetUp fills. Events and log lines pile up until they
 * are taken, so tests drain them before the step they want to observe.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/TransferListenerRecorder.h"
#include "core/ErrorTestSupport.h"
#include "core/state/FolderConfig.h"
#include "core/status/FolderState.h"
#include "events/SyncCoreListener.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/status/TransferWarningPeerTimeDiff.h"
#include "core/status/TransferWarningTrackerError.h"
#include "core/WarningFakes.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/DebugOptions.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace folder_intake_test {

using testsupport::Heard;
using IntakeRecorder = testsupport::TransferListenerRecorder;

// Peers built here share the kind byte and differ in byte 19, so two ids are equal exactly when
// their arguments are.
PeerID IntakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    id.bytes[19] = last;
    return id;
}

class IntakeTest : public ErrorObjectFixture {
protected:
    void SetUp() override {
        ErrorObjectFixture::SetUp();
        // The debug options outlive a test, so the mask is saved for TearDown to put back. All
        // bits are then set so that no mask bit filters out the log lines the tests look for.
        savedMask_ = GetDebugOptions()->logMask.load();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        InitGlobalSettingsTable();
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        transfer.settings = TransferSettings::CreateChild(*root);
        transfer.config = std::make_shared<FolderConfig>();
        transfer.controller = controller;
        transfer.AddListener(&recorder, "recorder");
        // Detail 0 stores no error; 1 and 2 do.
        controller->errorTable = {ErrorInfo(), ErrorInfo(int32_t{EBUSY}), ErrorInfo(int32_t{EACCES})};
        // Drops whatever the set-up itself logged, so the first TakeNewLogTexts() in a test
        // returns that test's lines alone.
        TakeNewLogTexts();
    }
    void TearDown() override {
        GetDebugOptions()->logMask.store(savedMask_);
        ErrorObjectFixture::TearDown();
    }

    void SetStatuses(SyncFileEntry* entry, std::initializer_list<warning_fakes::StatusRecord> records) {
        warning_fakes::SetStatuses(entry, records);
    }

    // The warnings of a kind, in queue order.
    std::vector<std::shared_ptr<TransferWarning>> WarningsOf(int32_t kind) {
        // Plain errors share the queue's base type; the cast gives null for them and they are
        // skipped. The returned pointers share ownership, so a test can still inspect a warning
        // after the state has dropped it.
        std::vector<std::shared_ptr<TransferWarning>> out;
        for (const auto& e : state.GetAllWarnings()) {
            auto w = std::dynamic_pointer_cast<TransferWarning>(e);
            if (w && w->warning_type == kind) out.push_back(w);
        }
        return out;
    }

    std::shared_ptr<TransferWarningFiles> OnlyFilesWarning(int32_t kind) {
        const auto all = WarningsOf(kind);
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
        // With no warning the result is null, so callers test the pointer before using it; with
        // several the test fails but the oldest is still returned.
        EXPECT_EQ(all.size(), 1u) << "kind " << kind;
        return all.empty() ? nullptr : std::dynamic_pointer_cast<TransferWarningFiles>(all.front());
    }

    warning_fakes::Folder folder;
    std::shared_ptr<warning_fakes::FakeFilesController> controller =
        std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    warning_fakes::Transfer transfer;
    IntakeRecorder recorder;
    // Declared after transfer, so it is built later and destroyed earlier, and the raw pointer it
    // was given stays valid for its whole life.
    FolderState state{&transfer};

private:
    uint32_t savedMask_ = 0;
};

TEST_F(IntakeTest, FileLockWarningFollowsEachEntrysStatus) {
    SyncFileEntry* a = folder.At("d/a");
    SyncFileEntry* b = folder.At("d/b");
    // The detail is the first record holding an error, whatever its type.
    SetStatuses(a, {{1, 0}, {0x80000001, 1}});
    state.UpdateFileEntryWarnings(a);
    auto locked = OnlyFilesWarning(kWarningFileLocked);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->HasFile(a->GetPathVector()));
    EXPECT_EQ(locked->files.at(a->GetPathVector()).error.system_error, EBUSY);
    EXPECT_TRUE(std::dynamic_pointer_cast<TransferWarningDehydratePostponed>(
        OnlyFilesWarning(kWarningDehydratePostponed)));
    const uint64_t id = locked->id;

    // A second locked file joins the existing warning object; its detail 2 is looked up separately
    // and gives EACCES, so errors are held per file.
    SetStatuses(b, {{1, 2}});
    state.UpdateFileEntryWarnings(b);
    EXPECT_EQ(OnlyFilesWarning(kWarningFileLocked), locked);
    EXPECT_EQ(locked->files.at(b->GetPathVector()).error.system_error, EACCES);

    // An empty status list takes a out of both kinds. The lock warning survives because b is still
    // in it, while the dehydrate warning loses its last file and goes.
    SetStatuses(a, {});
    state.UpdateFileEntryWarnings(a);
    EXPECT_FALSE(locked->HasFile(a->GetPathVector()));
    EXPECT_TRUE(locked->HasFile(b->GetPathVector()));
    EXPECT_TRUE(WarningsOf(kWarningDehydratePostponed).empty());
    // Empties both buffers, so the checks below see nothing but the removal of the last file.
    TakeNewLogTexts();
    recorder.Take();

    SetStatuses(b, {});
    state.UpdateFileEntryWarnings(b);
    EXPECT_TRUE(WarningsOf(kWarningFileLocked).empty());
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "FolderState[null]: Removed"));
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', id}}));

    // A null entry is accepted and leaves the queue as it was.
    state.UpdateFileEntryWarnings(nullptr);
    EXPECT_TRUE(state.GetAllWarnings().empty());
}

TEST_F(IntakeTest, IgnoredFileLockWarningKeepsItsFilesAndANewFileStartsAShownOne) {
    SyncFileEntry* a = folder.At("a");
    SyncFileEntry* b = folder.At("b");
    SetStatuses(a, {{1, 1}});
    state.UpdateFileEntryWarnings(a);
    auto ignored = OnlyFilesWarning(kWarningFileLocked);
    ASSERT_TRUE(ignored);
    // Clearing the shown flag is what makes a warning ignored. Setting it directly, without
    // IgnoreWarning, changes this one object and runs none of the state's merging.
    ignored->SetFlags(BaseTransferError::kShownFlag, false);

    // The sole lock warning is ignored and does not list b, so b opens a new shown warning at the
    // back of the queue instead of disappearing into the ignored one.
    SetStatuses(b, {{1, 1}});
    state.UpdateFileEntryWarnings(b);
    const auto both = WarningsOf(kWarningFileLocked);
    ASSERT_EQ(both.size(), 2u);
    auto shown = std::dynamic_pointer_cast<TransferWarningFiles>(both.back());
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->IsIgnored());
    EXPECT_TRUE(shown->HasFile(b->GetPathVector()));
    EXPECT_FALSE(ignored->HasFile(b->GetPathVector()));

    // The ignored warning is the last of its kind no longer; the entry it
    // lists still joins the newest one.
    SetStatuses(a, {{1, 2}});
    // After this a is listed twice: it stays in the ignored warning and also enters the shown one,
    // with detail 2, EACCES.
    state.UpdateFileEntryWarnings(a);
    EXPECT_TRUE(ignored->HasFile(a->GetPathVector()));
    EXPECT_EQ(shown->files.at(a->GetPathVector()).error.system_error, EACCES);
}

TEST_F(IntakeTest, IgnoredWarningThatIsNewestRefreshesTheFileItLists) {
    SyncFileEntry* a = folder.At("a");
    SetStatuses(a, {{1, 1}});
    state.UpdateFileEntryWarnings(a);
    auto ignored = OnlyFilesWarning(kWarningFileLocked);
    ASSERT_TRUE(ignored);
    ignored->SetFlags(BaseTransferError::kShownFlag, false);

    // Unlike the case with two warnings, the ignored one is the newest here and already lists a.
    // The change from EBUSY to EACCES is written into it, and no shown warning appears.
    SetStatuses(a, {{1, 2}});
    state.UpdateFileEntryWarnings(a);
    EXPECT_EQ(OnlyFilesWarning(kWarningFileLocked), ignored);
    EXPECT_EQ(ignored->files.at(a->GetPathVector()).error.system_error, EACCES);
}

TEST_F(IntakeTest, TooLongNamesMergeIntoOneFileEntryError) {
    SyncFileEntry* a = folder.At("a");
    SyncFileEntry* b = folder.At("b");
    SyncFileEntry* c = folder.At("c");
    // Set before any error exists, so the error created later takes the limit over: a and b fill
    // it, and c finds no room.
    state.SetEntriesLimit(2);
    // Status 8 stands alone: the entry's other statuses wait for the next report.
    SetStatuses(a, {{8, -1}, {1, 1}});
    state.UpdateFileEntryWarnings(a);
    // Repeating the same report is silent, which is why the recorder holds a single 'a' event
    // further down.
    state.UpdateFileEntryWarnings(a);
    EXPECT_TRUE(WarningsOf(kWarningFileLocked).empty());
    auto errors = state.GetFileEntryErrors(true);
    ASSERT_EQ(errors.size(), 1u);
    const auto kept = std::dynamic_pointer_cast<TransferErrorFileEntry>(errors.front());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->error_scope, kErrorScopeFileEntries);
    const auto inner = std::dynamic_pointer_cast<FileEntryError>(kept->GetFileError());
    ASSERT_TRUE(inner);
    // ENAMETOOLONG is in no row of errorTable, so it comes from the handling of status 8 and not
    // from the record's detail.
    EXPECT_EQ(inner->GetErrorInfo(a).system_error, ENAMETOOLONG);
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', kept->id}}));

    // Other entries join the kept error up to the limit.
    for (SyncFileEntry* e : {b, c}) {
        SetStatuses(e, {{8, -1}});
        state.UpdateFileEntryWarnings(e);
    }
    errors = state.GetFileEntryErrors(true);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), kept);
    EXPECT_TRUE(inner->HasEntry(b));
    EXPECT_FALSE(inner->HasEntry(c));
    // Two more reports give two more events, both with the kept id, even though c was refused by
    // the limit. An 'a' event therefore does not prove that an entry was stored.
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', kept->id}, {'a', kept->id}}));
}

TEST_F(IntakeTest, CantListFolderOnlyForFolders) {
    const struct {
        const char* path;
        FileType type;
        bool warned;
    } rows[] = {{"file", FT_FILE, false}, {"link", FT_SYMLINK, false}, {"folder", FT_DIRECTORY, true}};
    for (const auto& r : rows) {
        SyncFileEntry* e = folder.At(r.path, r.type);
        // The status is the same in each row, so the entry's type alone decides. The state is
        // shared between rows, hence the check asks for the row's own path and not just for a
        // warning.
        SetStatuses(e, {{12, -1}});
        state.UpdateFileEntryWarnings(e);
        const auto warnings = WarningsOf(kWarningCantListFolder);
        const bool listed = !warnings.empty() &&
                            std::static_pointer_cast<TransferWarningFiles>(warnings.front())->HasFile(e->GetPathVector());
        EXPECT_EQ(listed, r.warned) << r.path;
    }
}

TEST_F(IntakeTest, ConflictWarningSkipsFilesTheUserIgnored) {
    SyncFileEntry* a = folder.At("a");
    SyncFileEntry* b = folder.At("b");
    state.AddConflictWarning(a);
    auto ignored = OnlyFilesWarning(kWarningConflict);
    ASSERT_TRUE(ignored);
    ignored->SetFlags(BaseTransferError::kShownFlag, false);

    // a is already in the ignored warning, so reporting it again adds nothing. b is not listed
    // there and gets a second, shown warning.
    state.AddConflictWarning(a);
    EXPECT_EQ(WarningsOf(kWarningConflict).size(), 1u);
    state.AddConflictWarning(b);
    const auto both = WarningsOf(kWarningConflict);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(std::static_pointer_cast<TransferWarningFiles>(both.back())->HasFile(b->GetPathVector()));
    state.AddConflictWarning(nullptr);
    EXPECT_EQ(WarningsOf(kWarningConflict).size(), 2u);
}

TEST_F(IntakeTest, FileModifiedTellsWhetherTheFileIsShown) {
    SyncFileEntry* a = folder.At("a");
    SyncFileEntry* b = folder.At("b");
    EXPECT_TRUE(state.AddFileModifiedWarning(*a));
    auto first = OnlyFilesWarning(kWarningFileModified);
    ASSERT_TRUE(first);
    first->SetFlags(BaseTransferError::kShownFlag, false);

    // The result is false because a sits in an ignored warning. For b it is true, since b lands in
    // a new warning that is shown.
    EXPECT_FALSE(state.AddFileModifiedWarning(*a));
    EXPECT_EQ(WarningsOf(kWarningFileModified).size(), 1u);
    EXPECT_TRUE(state.AddFileModifiedWarning(*b));
    const auto both = WarningsOf(kWarningFileModified);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_FALSE(both.back()->IsIgnored());
    EXPECT_FALSE(first->HasFile(b->GetPathVector()));
}

TEST_F(IntakeTest, PeerClockWarningFollowsThePeersCode) {
    const PeerID one = IntakePeer(1);
    const PeerID two = IntakePeer(2);
    state.UpdatePeerTimeDiffWarning(std::make_shared<warning_fakes::FakePeer>(one, SE_MC_EXCESSIVE_TIME_DIFF));
    // A new peer object with the same id: warnings are matched by peer id, so the repeat gives
    // neither a second warning nor a second event.
    state.UpdatePeerTimeDiffWarning(std::make_shared<warning_fakes::FakePeer>(one, SE_MC_EXCESSIVE_TIME_DIFF));
    ASSERT_EQ(WarningsOf(kWarningPeerTimeDiff).size(), 1u);
    const uint64_t id = WarningsOf(kWarningPeerTimeDiff).front()->id;
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'a', id}}));

    // Each peer has its own warning; a code that is not about clocks adds none.
    state.UpdatePeerTimeDiffWarning(std::make_shared<warning_fakes::FakePeer>(two, SE_MC_EXCESSIVE_TIME_DIFF));
    state.UpdatePeerTimeDiffWarning(std::make_shared<warning_fakes::FakePeer>(IntakePeer(3), SE_NO_ERROR));
    EXPECT_EQ(WarningsOf(kWarningPeerTimeDiff).size(), 2u);
    recorder.Take();

    // Once the peer's code is no longer the clock one, its warning is removed and announced with
    // 'r'. The warning of peer two is left alone.
    state.UpdatePeerTimeDiffWarning(std::make_shared<warning_fakes::FakePeer>(one, SE_NO_ERROR));
    const auto left = WarningsOf(kWarningPeerTimeDiff);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::static_pointer_cast<TransferWarningPeerTimeDiff>(left.front())->peer_id == two);
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'r', id}}));
}

TEST_F(IntakeTest, ThrottlingReportsAddUpInOneWarning) {
    state.ReportCloudThrottling();
    state.ReportCloudThrottling();
    const auto all = WarningsOf(TransferWarningBeingThrottled::kWarningType);
    ASSERT_EQ(all.size(), 1u);
    // Two calls leave a count of 3, so the count must not be read as the number of calls.
    EXPECT_EQ(std::static_pointer_cast<TransferWarningBeingThrottled>(all.front())->GetCount(), 3u);
}

TEST_F(IntakeTest, InvalidatedFilesMoveIntoTheIgnoredWarning) {
    SyncFileEntry* x = folder.At("d/x");
    SyncFileEntry* y = folder.At("d/y");
    for (SyncFileEntry* e : {x, y}) {
        // The flag has to change before the call, because UpdateInvalidatedFile decides by it: set
        // adds the file, cleared takes it out.
        e->SetFlag(SyncFileEntry::invalidated, true);
        state.UpdateInvalidatedFile(e);
    }
    const auto shownAll = WarningsOf(TransferWarningInvalidatedFiles::kWarningType);
    ASSERT_EQ(shownAll.size(), 1u);
    const auto shown = std::static_pointer_cast<TransferWarningInvalidatedFiles>(shownAll.front());
    EXPECT_EQ(shown->GetSize(), 2u);

    // The same id and path succeed below once readWrite is false, so the folder's mode alone
    // causes this refusal.
    EXPECT_FALSE(state.IgnoreInvalidatedFiles(shown->id, "d/x")) << "read-write folder";
    transfer.readWrite = false;
    EXPECT_FALSE(state.IgnoreInvalidatedFiles(shown->id + 1, "d/x")) << "no such warning";
    EXPECT_FALSE(state.IgnoreInvalidatedFiles(shown->id, "e")) << "selects nothing";

    // One of the two files moves: the shown warning goes from 2 files to 1, and a new ignored
    // warning with 1 file is queued behind it.
    EXPECT_TRUE(state.IgnoreInvalidatedFiles(shown->id, "d/x"));
    auto both = WarningsOf(TransferWarningInvalidatedFiles::kWarningType);
    ASSERT_EQ(both.size(), 2u);
    const auto ignored = std::static_pointer_cast<TransferWarningInvalidatedFiles>(both.back());
    EXPECT_TRUE(ignored->IsIgnored());
    EXPECT_EQ(ignored->GetSize(), 1u);
    EXPECT_EQ(shown->GetSize(), 1u);

    // The rest joins the same ignored warning; the empty shown one goes.
    EXPECT_TRUE(state.IgnoreInvalidatedFiles(shown->id, "d"));
    both = WarningsOf(TransferWarningInvalidatedFiles::kWarningType);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both.front(), ignored);
    EXPECT_EQ(ignored->GetSize(), 2u);

    // An ignored file invalidated again stays ignored; a valid one leaves.
    state.UpdateInvalidatedFile(x);
    EXPECT_EQ(WarningsOf(TransferWarningInvalidatedFiles::kWarningType).size(), 1u);
    for (SyncFileEntry* e : {x, y}) {
        e->SetFlag(SyncFileEntry::invalidated, false);
        state.UpdateInvalidatedFile(e);
    }
    EXPECT_TRUE(WarningsOf(TransferWarningInvalidatedFiles::kWarningType).empty());
}

TEST_F(IntakeTest, InvalidatedFilesTreeOnlyForItsKind) {
    SyncFileEntry* x = folder.At("d/x");
    x->SetFlag(SyncFileEntry::invalidated, true);
    state.UpdateInvalidatedFile(x);
    const uint64_t invalidated = WarningsOf(TransferWarningInvalidatedFiles::kWarningType).front()->id;
    // Puts the same file under a second kind, so the refusal below depends on the warning's kind
    // and not on the file.
    SetStatuses(x, {{1, -1}});
    state.UpdateFileEntryWarnings(x);
    const uint64_t locked = WarningsOf(kWarningFileLocked).front()->id;

    BencodedDict tree;
    EXPECT_TRUE(state.GetInvalidatedFilesTree(tree, invalidated, true, "", 0, 10));
    EXPECT_NE(tree.Get("tree"), nullptr);
    BencodedDict refused;
    EXPECT_FALSE(state.GetInvalidatedFilesTree(refused, locked, true, "", 0, 10));
    // A refusal is reported twice over: by the false result and by an error code written into the
    // dictionary.
    EXPECT_EQ(refused.GetInt64("error"), SE_NO_WARNING);
}

TEST_F(IntakeTest, TrackerPeersClearTheTrackersFailure) {
    bool ok = false;
    const SockAddr v4 = SockAddr::Parse("10.0.0.1:3000", &ok);
    ASSERT_TRUE(ok);
    const TrackerKey tracker{v4, SockAddr::MakeAny(true)};
    // Names the tracker's own address, so the failure concerns a tracker this folder is configured
    // to use.
    transfer.config->Assign({{"10.0.0.1:3000"}}, {}, {});

    state.OnTrackerError(tracker, {TrackerFailure{0, ErrorInfo(int32_t{ECONNREFUSED})}});
    ASSERT_EQ(WarningsOf(TransferWarningTrackerError::kWarningType).size(), 1u);
    // Pending: nobody hears of it before its delay.
    EXPECT_TRUE(recorder.Take().empty());

    state.OnTrackerPeers(tracker, 7);
    EXPECT_TRUE(WarningsOf(TransferWarningTrackerError::kWarningType).empty());
    // Just the peer count is heard. The warning was still pending and had never been announced, so
    // its removal sends no 'r'.
    EXPECT_EQ(recorder.Take(), (std::vector<Heard>{{'p', 7}}));
}

}  // namespace folder_intake_test
