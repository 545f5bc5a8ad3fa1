// What every torrent shares: binding to its entry, state changes with their
// log line and interceptor event, the first error, inactivity, the metadata
// load's outcome, the metadata-creation rules, and the unload report its
// destruction leaves for the files controller.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/SyncTorrentCreator.h"
#include "support/Deadline.h"
#include "support/InterceptorPipes.h"
#include "torrent/FileEntryError.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "fs/util/FileInfo.h"
#include "util/bencode/bencoding.h"
#include "util/process/Interceptor.h"

namespace base_torrent_test {

using torrent_test_support::TestTorrent;
using torrent_test_support::TorrentFolder;

// Clears the captured log before each test, so that counts of lines start from nothing. Derived
// fixtures are constructed before SetUp runs, so what their members log while being built is
// dropped too.
class BaseTorrentTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        lines.Clear();
    }
    // Keeps the torrent lines that contain the given part and returns the text after the first "]:
    // ", which cuts off the prefix with the path. The part is matched against the whole line,
    // prefix included.
    std::vector<std::string> TorrentLines(const std::string& part) {
        std::vector<std::string> out;
        for (const std::string& line : lines.Lines())
            if (line.find("TF[") != std::string::npos && line.find(part) != std::string::npos)
                out.push_back(line.substr(line.find("]: ") + 3));
        return out;
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
};

// Each reply is put into the pipe before the state change it answers, because the change runs on
// this same thread and nothing could answer it once it has begun.
TEST_F(BaseTorrentTest, StateChangesAreLoggedAndSentToTheInterceptor) {
    testsupport::TempDir dir("qtbinterceptor");
    testsupport::InterceptorPipes harness(dir.path(), "tb");
    ASSERT_TRUE(harness.Connect());

    TestTorrent t;
    ASSERT_TRUE(harness.Reply());
    t.SetState(BaseTorrentFile::LOAD);
    ASSERT_TRUE(harness.Reply());
    t.SetState(BaseTorrentFile::DOWNLOAD);
    // The same state again: no line, no event (the reply stays unread).
    ASSERT_TRUE(harness.Reply());
    t.SetState(BaseTorrentFile::DOWNLOAD);
    // Three calls leave two events: the repeated DOWNLOAD adds none. A new torrent starts out as
    // INVALID, which is therefore the first "from".
    EXPECT_EQ(harness.Drain(),
              "{\"id\":9,\"from\":\"INVALID\",\"to\":\"LOAD\"}\n{\"id\":9,\"from\":\"LOAD\",\"to\":\"DOWNLOAD\"}\n");
    EXPECT_EQ(TorrentLines("change state"),
              (std::vector<std::string>{"change state from \"INVALID\" to \"LOAD\"",
                                        "change state from \"LOAD\" to \"DOWNLOAD\""}));
    EXPECT_EQ(t.GetState(), BaseTorrentFile::DOWNLOAD);
    // A number that names no state reads the same as the state a new torrent starts in.
    EXPECT_STREQ(BaseTorrentFile::StateName(10), "INVALID");
    EXPECT_STREQ(BaseTorrentFile::StateName(BaseTorrentFile::STATE_VERIFY_DATA), "STATE_VERIFY_DATA");
}

// Error and error status are kept separately, and each holds on to the first one recorded. Later
// ones are dropped whatever their kind, so the cause is not hidden by what follows from it.
TEST_F(BaseTorrentTest, FirstErrorAndFirstStatusStay) {
    TestTorrent t;
    EXPECT_EQ(t.GetErrorCode(), 0);
    EXPECT_EQ(t.GetErrorName(), "");
    EXPECT_FALSE(t.HasError());
    t.SetFileError(FileEntryErrorCode::FileChanged);
    t.SetTimeoutError();
    t.SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo()));
    EXPECT_EQ(t.GetErrorCode(), FileEntryErrorCode::FileChanged);
    EXPECT_EQ(t.GetErrorName(), "ERROR_FILE_CHANGED");

    // A status whose first value is 0 does not count as recorded: (0, 4) gives way to (3, 1),
    // which then stays when (5, 2) arrives.
    t.SetErrorStatus(SyncFileEntry::ErrorStatus(0, 4));
    t.SetErrorStatus(SyncFileEntry::ErrorStatus(3, 1));
    t.SetErrorStatus(SyncFileEntry::ErrorStatus(5, 2));
    EXPECT_EQ(t.GetErrorStatus(), SyncFileEntry::ErrorStatus(3, 1));
}

// An inactive torrent gets a timeout in LOAD and DOWNLOAD, but not while seeding or before its
// first state. An active one gets none even in DOWNLOAD.
TEST_F(BaseTorrentTest, InactivityRecordsATimeoutOnlyWhileWorking) {
    struct Case {
        bool active;
        int32_t state;
        bool timedOut;
    } cases[] = {
        {true, BaseTorrentFile::DOWNLOAD, false}, {false, 0, false},
        {false, BaseTorrentFile::SEED, false},    {false, BaseTorrentFile::DOWNLOAD, true},
        {false, BaseTorrentFile::LOAD, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TestTorrent t;
        // State 0 stands for a torrent whose state was never set, so SetState is not called for
        // it.
        if (c.state != 0) t.SetState(static_cast<BaseTorrentFile::State>(c.state));
        t.active = c.active;
        t.CheckInactivity();
        EXPECT_EQ(t.GetError() != nullptr, c.timedOut);
        if (c.timedOut) {
            // The type of the error is checked as well, since an error of another kind would also
            // make the pointer non-null.
            EXPECT_NE(dynamic_cast<TimeoutTorrentError*>(t.GetError().get()), nullptr);
        }
    }
}

// The relation runs one way: a V3 direct torrent also answers to V2, while V2 does not answer to
// V3 and the plain direct kind does not answer to V2.
TEST_F(BaseTorrentTest, KindsAndTheirV2Family) {
    struct Case {
        int32_t type;
        int32_t asked;
        bool is;
    } cases[] = {
        {BaseTorrentFile::kDirectTorrentV3, BaseTorrentFile::kDirectTorrentV2, true},
        {BaseTorrentFile::kDirectTorrentV3, BaseTorrentFile::kDirectTorrentV3, true},
        {BaseTorrentFile::kDirectTorrentV2, BaseTorrentFile::kDirectTorrentV3, false},
        {BaseTorrentFile::kDirectTorrent, BaseTorrentFile::kDirectTorrentV2, false},
        {BaseTorrentFile::kTorrentFile, BaseTorrentFile::kTorrentFile, true},
    };
    for (const Case& c : cases) {
        TestTorrent t(c.type);
        EXPECT_EQ(t.IsOfType(c.asked), c.is) << c.type << " as " << c.asked;
    }
}

class BaseTorrentFolderTest : public BaseTorrentTest {
protected:
    TorrentFolder folder;
};

// Binding marks the entry as indexed, and that mark outlives the torrent until the unload report
// has been handled on the message thread. Code that destroys a torrent cannot expect the entry to
// be free right away.
TEST_F(BaseTorrentFolderTest, InitBindsTheEntryAndDestructionReportsTheUnload) {
    // The listener supplies the folder's priority, and the torrent is expected to show the same
    // value.
    folder.transfer.priority = 4;
    SyncFileEntry* e = folder.AddFile("big.bin", 10000, 3, false);
    auto t = folder.Bound(e);
    EXPECT_TRUE(e->IsIndexed());
    EXPECT_EQ(t->GetPriority(), 4);
    EXPECT_EQ(t->GetPath(), e->GetFullPath());
    EXPECT_EQ(t->GetPieceCount(), 3u);
    EXPECT_EQ(t->GetPieceLength(), CalcPieceSize(10000, 3));
    // 10000 bytes in 3 pieces means 4096 each: two full pieces make 8192 and the third holds the
    // remaining 1808. Pieces of 8192 would give just two.
    EXPECT_EQ(t->GetPieceLength(), 4096u);
    EXPECT_FALSE(t->ExistedOnDisk());
    EXPECT_FALSE(t->GetShareId().empty());
    EXPECT_EQ(t->GetEntry(), e);
    EXPECT_EQ(t->GetPartialSuffix(), e->GetDownloadFilePath(*folder.f.ctx));
    EXPECT_EQ(TorrentLines("created").size(), 1u);

    // The error has to be set before the torrent goes, as the unload report carries it to the
    // listener.
    t->SetFileError(FileEntryErrorCode::WriteToDisk);
    t.reset();
    // The report waits for a fresh turn of the message thread.
    EXPECT_TRUE(e->IsIndexed());
    EXPECT_TRUE(folder.transfer.downloadErrors.empty());
    // Lets the message thread run the posted report, which clears the indexed mark and delivers
    // the error once.
    Cycle();
    EXPECT_FALSE(e->IsIndexed());
    ASSERT_EQ(folder.transfer.downloadErrors.size(), 1u);
    EXPECT_EQ(folder.transfer.downloadErrors[0].entry, e);
    EXPECT_NE(folder.transfer.downloadErrors[0].error, nullptr);
    EXPECT_EQ(TorrentLines("deleted").size(), 1u);
}

// The file name holds sequences that printf would take as conversions. The path must therefore
// reach the log as an argument or as plain text, not as part of a format string.
TEST_F(BaseTorrentFolderTest, LinesCarryThePathAsItIsPercentSignsIncluded) {
    SyncFileEntry* e = folder.AddFile("100%s %d%%.bin", 10000, 3, false);
    auto t = folder.Bound(e);
    t.reset();
    Cycle();
    std::vector<std::string> deleted;
    for (const std::string& line : lines.Lines())
        if (line.find("TF[") != std::string::npos && line.find("deleted") != std::string::npos) deleted.push_back(line);
    // Whole lines are collected here instead of using TorrentLines, which would cut off the path
    // under test.
    ASSERT_EQ(deleted.size(), 1u);
    const std::string tail = "[" + e->GetFullPath() + "]: deleted";
    // Without this stop a line shorter than the tail would make the subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(deleted[0].size(), tail.size());
    EXPECT_EQ(deleted[0].substr(deleted[0].size() - tail.size()), tail);
}

// One entry is bound to three torrents in turn. The metadata is the same each time, with a length
// of 3000 that matches the entry, so the outcome depends on the state of the entry and of the
// torrent alone.
TEST_F(BaseTorrentFolderTest, MetadataLoadOutcome) {
    SyncFileEntry* e = folder.AddFile("meta.bin", 3000, 1, true);
    {
        // Accepted: metadata applied, the kind carries on.
        auto t = folder.Bound(e);
        BaseTorrentFile::MetadataRecord record{ByteVector(std::string("d4:infod6:lengthi3000eee"))};
        t->FinishLoadMetadata(record, false);
        EXPECT_EQ(t->GetState(), BaseTorrentFile::LOADED);
        EXPECT_EQ(t->metadataLoaded, 1);
        EXPECT_TRUE(t->removals.empty());
        EXPECT_FALSE(t->GetMetadata().empty());
    }
    {
        // The files controller refuses when the entry went away: the peers
        // are cut and the torrent removes itself.
        auto t = folder.Bound(e);
        // Changing the entry's raw time is enough for the torrent to stop recognising it as the
        // one it was bound to, and GetEntry then returns null. The entry itself stays in the tree.
        e->SetTimeRaw(e->GetTimeRaw() + 1);
        ASSERT_EQ(t->GetEntry(), nullptr);
        BaseTorrentFile::MetadataRecord record{ByteVector(std::string("d4:infod6:lengthi3000eee"))};
        t->FinishLoadMetadata(record, false);
        EXPECT_EQ(t->disconnectedWith, SE_TORRENT_INIT_ERROR);
        EXPECT_EQ(t->removals, std::vector<std::string>{"metadata not loaded"});
        EXPECT_EQ(t->metadataLoaded, 0);
    }
    {
        // A load that completes after the removal changes nothing.
        auto t = folder.Bound(e);
        // Binding anew after the change above picks up the entry as it is now, so the removal is
        // what makes the load count for nothing here.
        t->Remove("transfer stop");
        BaseTorrentFile::MetadataRecord record{ByteVector(std::string("d4:infod6:lengthi3000eee"))};
        t->FinishLoadMetadata(record, true);
        EXPECT_EQ(t->GetState(), 0);
        EXPECT_TRUE(t->GetPartialMetadata().empty());
        // The single reason shows that the late load did not remove the torrent a second time.
        EXPECT_EQ(t->removals, std::vector<std::string>{"transfer stop"});
    }
}

// The check compares the file information it is handed with the entry, and also takes into account
// the error of a failed read. When it finds an update it returns true, logs the reason and records
// FileChanged on the torrent.
TEST_F(BaseTorrentFolderTest, SeededFileChangedOnDisk) {
    const std::string path = folder.f.dir.path() + "/seed.bin";
    // Sets the modification time to 1000, the time AddFile gives its entries, so that a case with
    // another size differs in size alone.
    auto write = [&path](size_t size) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        utimbuf times{1000, 1000};
        ::utime(path.c_str(), &times);
    };
    ErrorInfo changed;
    changed.code = SE_FS_FILE_CHANGED;
    ErrorInfo missing;
    // Error number 2 is ENOENT, no such file.
    missing.system_error = 2;
    struct Case {
        const char* name;
        size_t sizeOnDisk;  // 0: no lookup of the file
        const ErrorInfo* readError;
        bool entryChanged;
        bool updated;
        const char* logged;
    } cases[] = {
        {"same size and time", 3000, nullptr, false, false, nullptr},
        {"other size", 2999, nullptr, false, true, "file updated while seeding, current state: "},
        {"read found it changed", 3000, &changed, false, true, "file updated while seeding: "},
        {"read found no file", 3000, &missing, false, true, "file updated while seeding (can't get state to compare)"},
        {"lookup without a path", 0, nullptr, false, false, nullptr},
        {"entry changed meanwhile", 3000, nullptr, true, true,
         "file updated while seeding (can't get state to compare)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an entry of its own name, so that a changed time does not carry over. The
        // file on disk stays seed.bin throughout, because the check goes by the information passed
        // in.
        SyncFileEntry* e = folder.AddFile("seed" + std::to_string(n++) + ".bin", 3000, 1, true);
        auto t = folder.Bound(e);
        // With its entry changed the torrent has nothing to compare with, and the file counts as
        // updated although size and time still match.
        if (c.entryChanged) e->SetTimeRaw(e->GetTimeRaw() + 1);
        SyncFileInfo onDisk;
        if (c.sizeOnDisk != 0) {
            write(c.sizeOnDisk);
            // Taken after the write, since it describes the file as it is at this moment. Without
            // a lookup it stays default-constructed, and the check then reports no update.
            onDisk = SyncFileInfo(path, uint32_t{0});
        }
        lines.Clear();
        EXPECT_EQ(t->CheckFileUpdatedWhileSeeding(onDisk, c.readError ? *c.readError : ErrorInfo()), c.updated);
        EXPECT_EQ(t->GetErrorCode(), c.updated ? FileEntryErrorCode::FileChanged : 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(TorrentLines(c.logged).size(), 1u);
        }
    }
}

TEST_F(BaseTorrentFolderTest, EntriesFromPeers) {
    SyncFileEntry* e = folder.AddFile("peer.bin", 3000, 1, false);
    auto t = folder.Bound(e);
    // What a peer sends: its signed version of the entry.
    SyncFileEntry signedCopy(*e);
    ASSERT_TRUE(folder.f.ctx->folderKey->SignEntry(signedCopy, *folder.f.ctx, false));
    BencodedDict sent;
    signedCopy.WriteBencoded(sent, *folder.f.ctx);
    // Starts as true so that the success case proves the call clears it.
    bool bad = true;
    SyncFileEntry got = t->EntryFromDict(sent, bad);
    EXPECT_FALSE(bad);
    EXPECT_EQ(got.GetSize(), 3000u);
    EXPECT_EQ(got.GetHash(), e->GetHash());

    // Changed after signing.
    lines.Clear();
    // Signing covers the modification time, so moving it from 1000 to 4000 leaves a signature that
    // no longer fits. The dictionary is still well formed, and the refusal comes from the
    // signature check.
    signedCopy.SetMTime(4000);
    BencodedDict forged;
    signedCopy.WriteBencoded(forged, *folder.f.ctx);
    t->EntryFromDict(forged, bad);
    EXPECT_TRUE(bad);
    EXPECT_EQ(TorrentLines("unable to verify file entry signature").size(), 1u);

    lines.Clear();
    BencodedDict empty;
    // An empty dictionary fails one step earlier than the forged one, while the entry is being
    // built; the log line tells the two refusals apart.
    t->EntryFromDict(empty, bad);
    EXPECT_TRUE(bad);
    EXPECT_EQ(TorrentLines("unable to construct file entry from dict").size(), 1u);

    const uint8_t junk[] = {0xFF, 0x01, 0x02};
    t->EntryFromNet(junk, sizeof(junk), PeerID(), bad);
    EXPECT_TRUE(bad);
    EXPECT_EQ(TorrentLines("unable to construct file entry from bin array").size(), 1u);
}

// The job posted by UpdateSyncTreeFileEntry holds on to the torrent, so removal alone does not
// destroy it. The sequence is: post the job, remove, let the message thread run, then check the
// controller's torrents again.
TEST_F(BaseTorrentFolderTest, EntryFromPeerGoesIntoTheTreeInTheJobOrder) {
    TorrentController controller(nullptr);
    controller.InstallAsCore();
    SyncFileEntry* gone = folder.AddFile("gone.bin", 3000, 1, false);
    SyncFileEntry* kept = folder.AddFile("kept.bin", 3000, 1, false);
    struct Case {
        SyncFileEntry* entry;
        bool entryChanged;
        size_t inserted;
    } cases[] = {{gone, true, 0}, {kept, false, 1}};
    for (const Case& c : cases) {
        bool destroyed = false;
        auto owned = std::make_unique<TestTorrent>(BaseTorrentFile::kTorrentFile, folder.f.settings);
        // The controller takes ownership and t is merely borrowed. It must not be used after the
        // last CheckTorrents, which destroys the torrent.
        TestTorrent* t = static_cast<TestTorrent*>(controller.StartTorrent(std::move(owned), *folder.f.fc, *c.entry, true));
        // The flag lives for one round of the loop, so the torrent has to be gone before the round
        // ends.
        t->destroyed = &destroyed;
        // Changed after the start but before the job is posted, so the torrent has lost its entry
        // by the time the job is done, and nothing is inserted.
        if (c.entryChanged) c.entry->SetTimeRaw(c.entry->GetTimeRaw() + 1);
        lines.Clear();
        t->UpdateSyncTreeFileEntry(nullptr, 0);
        t->Remove("test");
        // Held by the job until the files controller is done with it.
        controller.CheckTorrents();
        // Runs the job, which logs the insertion and then lets go of the torrent. The check after
        // it can destroy what the earlier one had to leave.
        Cycle();
        EXPECT_EQ(TorrentLines("insert file entry from peer [0000] with hash").size(), c.inserted);
        controller.CheckTorrents();
        EXPECT_TRUE(destroyed);
    }
}

// What is left to download depends on the entry being on disk: a present file counts as 0 bytes, a
// missing one as its full size.
TEST_F(BaseTorrentFolderTest, DownloadSizeOfAnEntry) {
    SyncFileEntry* present = folder.AddFile("here.bin", 7000, 2, true);
    SyncFileEntry* missing = folder.AddFile("gone.bin", 7000, 2, false);
    EXPECT_EQ(BaseTorrentFile::GetEntryDownloadSize(*present), 0u);
    EXPECT_EQ(BaseTorrentFile::GetEntryDownloadSize(*missing), 7000u);
}

// A known hash lets metadata be created even with a read-only key. Without one, a read-only folder
// still allows it for an entry this agent owns, and refuses it for an entry owned by a peer.
TEST_F(BaseTorrentTest, CreatingMetadataWithAHashSkipsOwnerAndReadOnlyChecks) {
    struct Case {
        const char* name;
        bool readWrite;
        bool withHash;
        bool continuous;
        bool expected;
        const char* logged;
        // Defaults to false, so rows that leave it out describe an entry owned by this agent.
        bool peers = false;
    } cases[] = {
        {"read-only with hash", false, true, true, true, nullptr},
        {"read-only without hash, a peer's", false, false, true, false, "won't create metadata as we're not a file owner",
         true},
        // Made here while the key could write: no one else can hash it.
        {"read-only without hash, this agent's", false, false, true, true, nullptr},
        {"non-continuous, hash required", true, true, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        strategy_test::StrategyFolderOptions options;
        options.readWrite = c.readWrite;
        // Write access is fixed when the folder is made, so each case builds a new one. The
        // torrent is declared after it and is therefore destroyed first.
        strategy_test::StrategyFolder f(options);
        f.fc->SetContinuousTransfer(c.continuous);
        auto built = std::make_shared<SyncFileEntry>(*f.ctx, PathVectorT<std::string>("m.bin", '/'),
                                                     c.withHash ? ByteVector(std::string(20, 'h')) : ByteVector(), 1,
                                                     3000, FT_FILE);
        built->SetSelected(true);
        built->SetExists(true, 0, *f.ctx);
        // A freshly generated ID differs from this agent's own, which makes the entry a peer's.
        if (c.peers) built->SetOwner(PeerID::GenerateDevicePeerID(), *f.ctx);
        SyncFileEntry* e = f.fc->InsertEntry(*built);
        TestTorrent t(BaseTorrentFile::kTorrentFile, f.settings);
        t.Init(e, f.fc, nullptr);
        t.SetHashRequired(true);
        lines.Clear();
        EXPECT_EQ(t.CanCreateMetadata(), c.expected);
        // Starts as true when no line is expected. That also keeps the loop below from passing a
        // null pointer to find, because the || stops at its left side.
        bool found = c.logged == nullptr;
        for (const std::string& line : lines.Lines()) found = found || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

}  // namespace base_torrent_test
