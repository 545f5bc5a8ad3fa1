// What the last run applied and did not save, when the folder starts on a
// volume with no room for its database: the storage folder is a small tmpfs
// filled to the last byte, and the database's logs are left as a killed
// process leaves them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/FolderParams.h"
#include "core/MessageThreadFixture.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/FolderDatabase.h"
#include "core/state/SettingsFile.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "support/Tmpfs.h"

namespace folder_database_replay_test {

using Expect = AppliedJournal::Expect;

class Controller final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;
};

class FolderDatabaseReplayTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings_);
        std::filesystem::create_directories(storage_);
        std::filesystem::create_directories(folder_ + "/.sync");
        ASSERT_TRUE(testsupport::MountTmpfs(storage_, kVolumeBytes, false));
        mounted_ = true;
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_));
    }
    void TearDown() override {
        Drop();
        for (sqlite3* held : held_) sqlite3_close(held);
        if (filler_ >= 0) ::close(filler_);
        if (mounted_) ::umount2(storage_.c_str(), MNT_DETACH);
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // A controller of the folder on its database, fresh or stored, and an
    // empty tree_ to read it into.
    void Open(bool fresh) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*rootSettings_);
        fc_ = std::make_shared<Controller>(settings, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, key_);
        fc_->SetUp(params, nullptr, nullptr, {});
        fc_->SetUpStrategy(params, nullptr);
        if (fresh) {
            fc_->Database().Init();
        } else {
            BencodedDict stored;
            stored.InsertString("db_name", dbName_.c_str());
            fc_->Database().LoadConfig(stored);
        }
        tree_ = std::make_unique<SyncFileEntryTree>(fc_->GetShareContextShared(), fc_->GetSettings(), '/');
        dbName_ = fc_->Database().GetFileName();
    }
    // A controller of the folder, its database opened and read into tree_.
    void Start(bool fresh) {
        Open(fresh);
        ASSERT_TRUE(Read());
    }
    // The init job's disk step: false when the load could not run and is
    // tried again later, into the same tree.
    bool Read() {
        std::vector<SyncFileEntry*> statuses;
        return fc_->Database().Read(*tree_, statuses);
    }
    // Starts on the stored database and answers the read, which may fail.
    bool TryStart() {
        Open(false);
        return Read();
    }
    // Gone without a save, as a killed process goes.
    void Drop() {
        CoreLockGuard lock;
        tree_.reset();
        fc_.reset();
    }
    std::string FilesDbPath() const {
        return SyncDb::MakeFilesDbPath(storage_ + "/" + dbName_);
    }

    // The stored form of an entry of the folder.
    static ByteVector Row(const std::string& path, FileType type, SyncFileEntry::SyncFileState state,
                          uint32_t mtime) {
        SyncFileEntry copy;
        const PathVectorT<std::string> p(path, '/');
        copy.GetRootRecord()->relativePath = p;
        copy.SetName(p.GetFileName());
        copy.SetTypeRaw(type);
        copy.SetStateRaw(state);
        copy.SetMTimeRaw(mtime);
        ByteVector data;
        copy.WriteBinary(data);
        return data;
    }
    void Store(const std::vector<std::pair<std::string, ByteVector>>& rows) {
        SyncDb& db = *fc_->Database().Get();
        SqliteTransaction transaction(&db.GetFilesDb());
        SqliteStatement statement;
        for (const auto& [path, row] : rows) ASSERT_TRUE(db.WriteFileRow(path, row, statement));
    }
    // A connection of another process that keeps the database's logs on
    // disk when the agent's connections close, as a kill leaves them.
    void HoldLogs() {
        for (const std::string& path : {storage_ + "/" + dbName_, FilesDbPath()}) {
            sqlite3* held = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &held), SQLITE_OK);
            held_.push_back(held);
            ASSERT_EQ(sqlite3_exec(held, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
    // A file outside the database takes every free byte of the volume.
    void Fill() {
        filler_ = ::open((storage_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(filler_, 0) << std::strerror(errno);
        ASSERT_TRUE(testsupport::FillToTheLastByte(filler_)) << std::strerror(errno);
    }
    void Unfill() {
        ASSERT_EQ(::ftruncate(filler_, 0), 0);
    }
    // Room given back, the next try makes the database anew and clean.
    void MadeAnewOnceThereIsRoom() {
        ASSERT_NO_FATAL_FAILURE(Unfill());
        ASSERT_TRUE(Read());
        EXPECT_TRUE(fc_->Database().IsLoaded());
        EXPECT_TRUE(fc_->Database().IsStartedAnew());
        EXPECT_FALSE(fc_->Database().Get()->BlocksFolder()) << fc_->Database().Get()->GetErrorText();
    }
    SyncFileEntry* At(const std::string& path) const { return tree_->FindByPath(path); }

    static constexpr uint64_t kVolumeBytes = 2u << 20;
    testsupport::TempDir dir_{"fc_db_replay_"};
    const std::string storage_ = dir_ / "storage";
    const std::string folder_ = dir_ / "folder";
    std::string previousStorage_;
    std::string dbName_;
    bool mounted_ = false;
    int filler_ = -1;
    std::vector<sqlite3*> held_;
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(9, testsupport::CountingPeer(9));
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<Controller> fc_;
    std::unique_ptr<SyncFileEntryTree> tree_;
};

// The records a full files table refused are in the tree the folder reads,
// over the stored rows of their paths, and marked for the next save; the
// journal keeps them through the run's own records and a second kill, and
// the first start with room stores them. A record whose step the disk does
// not show done leaves the stored row as it was.
TEST_F(FolderDatabaseReplayTest, RowsAFullVolumeRefusedAreReadAndKeptUntilStored) {
    constexpr uint32_t kStored = 1700000000;
    constexpr uint32_t kApplied = 1700000100;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Store({{"set", Row("set", FT_DIRECTORY, SyncFileEntry::kCreated, kStored)},
                                   {"set/f3.bin", Row("set/f3.bin", FT_FILE, SyncFileEntry::kCreated, kStored)},
                                   {"set/f4.bin", Row("set/f4.bin", FT_FILE, SyncFileEntry::kCreated, kStored)},
                                   {"set/f5.bin", Row("set/f5.bin", FT_FILE, SyncFileEntry::kCreated, kStored)}}));
    const std::string journalPath = AppliedJournal::PathFor(FilesDbPath());
    struct Case {
        const char* path;
        Expect expect;
        SyncFileEntry::SyncFileState state;
        // Whether the tree holds the record's row (else the stored one).
        bool applied;
    };
    Expect seen;
    seen.kind = Expect::kSeen;
    Expect gone;
    gone.kind = Expect::kAbsent;
    gone.diskPath = folder_ + "/set/f5.bin";
    Expect placed;
    placed.kind = Expect::kFile;
    placed.size = 7;
    placed.mtime = kApplied;
    placed.diskPath = folder_ + "/set/f4.bin";
    const Case cases[] = {
        // The user's deletion, indexed.
        {"set/f3.bin", seen, SyncFileEntry::kDeleted, true},
        // A peer's removal, done on disk.
        {"set/f5.bin", gone, SyncFileEntry::kDeleted, true},
        // A download the disk does not hold: killed before it was placed.
        {"set/f4.bin", placed, SyncFileEntry::kDeleted, false},
        // A new item placed, with no stored row at all.
        {"set/new.bin", seen, SyncFileEntry::kCreated, true},
    };
    {
        AppliedJournal journal(journalPath);
        for (const Case& c : cases)
            ASSERT_TRUE(journal.Append(c.path, c.expect, Row(c.path, FT_FILE, c.state, kApplied)));
    }
    ASSERT_NO_FATAL_FAILURE(HoldLogs());
    Drop();
    ASSERT_TRUE(std::filesystem::exists(FilesDbPath() + "-wal"));
    ASSERT_NO_FATAL_FAILURE(Fill());

    const auto expectApplied = [&](bool marked) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            SyncFileEntry* entry = At(c.path);
            ASSERT_NE(entry, nullptr);
            if (!c.applied) {
                EXPECT_EQ(entry->GetStateRaw(), SyncFileEntry::kCreated);
                EXPECT_EQ(entry->GetMTime(), int64_t{kStored});
                continue;
            }
            EXPECT_EQ(entry->GetStateRaw(), c.state);
            EXPECT_EQ(entry->GetMTime(), int64_t{kApplied});
            if (marked) {
                EXPECT_TRUE(entry->IsModified());
            }
        }
        ASSERT_NE(At("set"), nullptr);
        EXPECT_EQ(At("set")->GetStateRaw(), SyncFileEntry::kCreated);
    };

    // Full: the table refuses the rows, the tree holds them all the same.
    TakeNewLogTexts();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    const std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("could not store 3 entries applied before the last stop") != std::string::npos;
    }));
    ASSERT_NO_FATAL_FAILURE(expectApplied(true));
    // The run records a change of its own before it is killed again.
    ASSERT_NE(fc_->Database().Journal(), nullptr);
    fc_->Database().Journal()->Append("set/later.txt", seen, Row("set/later.txt", FT_FILE, SyncFileEntry::kCreated,
                                                                 kApplied));
    Drop();

    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(expectApplied(true));
    Drop();

    // Room again: stored, and the journal has nothing left to put back.
    ASSERT_NO_FATAL_FAILURE(Unfill());
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(expectApplied(false));
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    EXPECT_EQ(fc_->Database().Get()->GetErrorCode(), 0) << fc_->Database().Get()->GetErrorText();
}

// A placement recorded, then saved, then changed with no record of its own
// (a peer's newer version needing no disk step) and saved again: a restart
// reads the newer saved row, not the placement's record the first save
// covered. A step still running at the kill is put back all the same.
TEST_F(FolderDatabaseReplayTest, ARecordASaveCoveredIsNotPutBackOverANewerSavedRow) {
    constexpr uint32_t kStored = 1700000000;
    constexpr uint32_t kPlaced = 1700000100;
    constexpr uint32_t kNewer = 1700000200;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Store({{"set", Row("set", FT_DIRECTORY, SyncFileEntry::kCreated, kStored)}}));
    AppliedJournal* journal = fc_->Database().Journal();
    ASSERT_NE(journal, nullptr);
    Expect seen;
    seen.kind = Expect::kSeen;
    const std::string placed = "set/placed.bin";
    const std::string running = "set/running.bin";
    ASSERT_TRUE(journal->Append(placed, seen, Row(placed, FT_FILE, SyncFileEntry::kCreated, kPlaced), true));
    journal->Renew(placed);
    ASSERT_TRUE(journal->Append(running, seen, Row(running, FT_FILE, SyncFileEntry::kCreated, kPlaced), true));

    const uint64_t first = journal->Mark();
    ASSERT_NO_FATAL_FAILURE(Store({{placed, Row(placed, FT_FILE, SyncFileEntry::kCreated, kPlaced)}}));
    journal->Cover(placed, first);
    journal->Settle();
    const uint64_t second = journal->Mark();
    ASSERT_NO_FATAL_FAILURE(Store({{placed, Row(placed, FT_FILE, SyncFileEntry::kCreated, kNewer)}}));
    journal->Cover(placed, second);
    journal->Settle();
    EXPECT_EQ(journal->Pending(), 1u);
    Drop();

    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NE(At(placed), nullptr);
    EXPECT_EQ(At(placed)->GetMTime(), int64_t{kNewer});
    ASSERT_NE(At(running), nullptr);
    EXPECT_EQ(At(running)->GetMTime(), int64_t{kPlaced});
}

// Folders made for a peer and its files placed in them, killed before the
// save; the user then respelled the top folder on disk (another Unicode
// spelling of its name: decomposed, or mixing both forms). The records
// hold, each found under its new spelling, and with them every row below:
// dropped, a folder's record would leave the files' rows without a parent,
// and the restart would take the peer's files for its user's own, newer
// than the peer's next change of them. A folder that is in no spelling on
// disk was never made: its record stays out.
struct RespelledTopFolder {
    const char* label;
    const char* composed;
    const char* onDisk;
};

void PrintTo(const RespelledTopFolder& c, std::ostream* out) { *out << c.label; }

class RespelledReplayTest : public FolderDatabaseReplayTest,
                            public ::testing::WithParamInterface<RespelledTopFolder> {};

TEST_P(RespelledReplayTest, FoldersMadeThenRespelledOnDiskKeepTheirRecordsAndTheRowsBelowThem) {
    constexpr uint32_t kApplied = 1700000100;
    const std::string composed = GetParam().composed, onDisk = GetParam().onDisk;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    std::filesystem::create_directories(folder_ + "/" + onDisk + "/sub");
    const std::string placedBytes = "placed!";
    ASSERT_TRUE(testsupport::WriteFile(folder_ + "/" + onDisk + "/placed.bin", placedBytes));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {kApplied, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/" + onDisk + "/placed.bin").c_str(), times, 0), 0);
    struct Case {
        std::string path;
        FileType type;
        Expect::Kind kind;
        // Made on disk before the kill, else the record stays out.
        bool made;
    };
    const Case cases[] = {
        {composed, FT_DIRECTORY, Expect::kFolder, true},
        {composed + "/sub", FT_DIRECTORY, Expect::kFolder, true},
        {composed + "/f1.bin", FT_FILE, Expect::kSeen, true},
        {composed + "/sub/g.bin", FT_FILE, Expect::kSeen, true},
        // A download moved into place and given its time.
        {composed + "/placed.bin", FT_FILE, Expect::kFile, true},
        {composed + "/never", FT_DIRECTORY, Expect::kFolder, false},
    };
    AppliedJournal* journal = fc_->Database().Journal();
    ASSERT_NE(journal, nullptr);
    for (const Case& c : cases) {
        Expect expect;
        expect.kind = c.kind;
        if (c.kind != Expect::kSeen) expect.diskPath = folder_ + "/" + c.path;
        if (c.kind == Expect::kFile) {
            expect.size = placedBytes.size();
            expect.mtime = kApplied;
        }
        ASSERT_TRUE(journal->Append(c.path, expect, Row(c.path, c.type, SyncFileEntry::kCreated, kApplied)));
    }
    Drop();

    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_FALSE(fc_->Database().LostRows());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (!c.made) {
            EXPECT_EQ(At(c.path), nullptr);
            continue;
        }
        ASSERT_NE(At(c.path), nullptr);
        EXPECT_EQ(At(c.path)->GetType(), c.type);
        EXPECT_EQ(At(c.path)->GetMTime(), int64_t{kApplied});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RespelledReplayTest,
    ::testing::Values(RespelledTopFolder{"Decomposed", "caf\xc3\xa9", "cafe\xcc\x81"},
                      RespelledTopFolder{"MixingBothForms", "\xc3\xa9t\xc3\xa9", "e\xcc\x81t\xc3\xa9"}),
    [](const ::testing::TestParamInfo<RespelledTopFolder>& info) { return std::string(info.param.label); });

// Stopped cleanly, the database leaves no logs behind: opening it on a full
// volume fails as the index of its write-ahead log cannot grow (an I/O
// error, not a refusal of a write). That load reads nothing and leaves
// nothing read: it runs again, and once the volume has room it reads every
// stored row, the journal's rows over them, stores those and holds no error.
TEST_F(FolderDatabaseReplayTest, AnOpenThatFailedOnAFullVolumeRunsAgainAndReadsEveryRowOnceThereIsRoom) {
    constexpr uint32_t kStored = 1700000000;
    constexpr uint32_t kApplied = 1700000100;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Store({{"set", Row("set", FT_DIRECTORY, SyncFileEntry::kCreated, kStored)},
                                   {"set/a.bin", Row("set/a.bin", FT_FILE, SyncFileEntry::kCreated, kStored)},
                                   {"set/b.bin", Row("set/b.bin", FT_FILE, SyncFileEntry::kCreated, kStored)}}));
    // A peer the stored rows may name: the peer table is read with them.
    const PeerID peer = testsupport::CountingPeer(40);
    PeerIDStorage& peers = *fc_->GetShareContextShared()->peerIds;
    peers.GetOrAdd(peer);
    ASSERT_TRUE(fc_->Database().Get()->FlushKeyValueTables());
    Expect seen;
    seen.kind = Expect::kSeen;
    const std::string journalPath = AppliedJournal::PathFor(FilesDbPath());
    ASSERT_NE(fc_->Database().Journal(), nullptr);
    // The user's deletion of b.bin, applied and not saved.
    ASSERT_TRUE(fc_->Database().Journal()->Append("set/b.bin", seen,
                                                  Row("set/b.bin", FT_FILE, SyncFileEntry::kDeleted, kApplied)));
    Drop();
    ASSERT_FALSE(std::filesystem::exists(storage_ + "/" + dbName_ + "-shm"));
    ASSERT_NO_FATAL_FAILURE(Fill());

    EXPECT_FALSE(TryStart());
    EXPECT_FALSE(fc_->Database().IsLoaded());
    EXPECT_EQ(At("set"), nullptr);
    EXPECT_TRUE(AppliedJournal::HasRecords(journalPath));
    // Still full: tried again, it fails again the same way.
    EXPECT_FALSE(Read());
    EXPECT_EQ(At("set"), nullptr);

    ASSERT_NO_FATAL_FAILURE(Unfill());
    ASSERT_TRUE(Read());
    SyncDb& db = *fc_->Database().Get();
    EXPECT_EQ(db.GetErrorCode(), 0) << db.GetErrorText();
    EXPECT_FALSE(db.BlocksFolder());
    EXPECT_TRUE(fc_->Database().IsLoaded());
    EXPECT_FALSE(fc_->Database().IsStartedAnew());
    EXPECT_FALSE(fc_->Database().LostRows());
    EXPECT_NE(fc_->GetShareContextShared()->peerIds->Find(peer), PeerIDStorage::kNone);
    ASSERT_NE(At("set/a.bin"), nullptr);
    EXPECT_EQ(At("set/a.bin")->GetStateRaw(), SyncFileEntry::kCreated);
    ASSERT_NE(At("set/b.bin"), nullptr);
    EXPECT_EQ(At("set/b.bin")->GetStateRaw(), SyncFileEntry::kDeleted);
    EXPECT_EQ(At("set/b.bin")->GetMTime(), int64_t{kApplied});
    // Stored: the next start reads the deletion from the table alone.
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    Drop();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NE(At("set/b.bin"), nullptr);
    EXPECT_EQ(At("set/b.bin")->GetStateRaw(), SyncFileEntry::kDeleted);
    EXPECT_NE(At("set/a.bin"), nullptr);
}

// A folder's first database, made on a full volume: the files SQLite made
// hold no database yet, and a later try makes it there, new, as the first
// one would have, without taking them for a damaged one.
TEST_F(FolderDatabaseReplayTest, AFirstDatabaseThatCouldNotBeMadeOnAFullVolumeIsMadeOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(Fill());
    Open(true);
    EXPECT_FALSE(Read());
    EXPECT_FALSE(Read());
    EXPECT_FALSE(fc_->Database().IsLoaded());

    ASSERT_NO_FATAL_FAILURE(MadeAnewOnceThereIsRoom());
    ASSERT_NO_FATAL_FAILURE(Store({{"made", Row("made", FT_FILE, SyncFileEntry::kCreated, 1700000000)}}));
    Drop();
    for (const auto& item : std::filesystem::directory_iterator(storage_))
        EXPECT_EQ(item.path().filename().string().find(".damaged-"), std::string::npos) << item.path();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_NE(At("made"), nullptr);
}

// A damaged database found on a full volume is set aside, and the new one
// made in its place cannot open there: nothing counts as loaded, and a later
// try makes it once there is room, without taking the files the failed
// making left for a second damaged database.
TEST_F(FolderDatabaseReplayTest, ANewDatabaseInPlaceOfADamagedOneOnAFullVolumeIsMadeOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(Store({{"lost", Row("lost", FT_FILE, SyncFileEntry::kCreated, 1700000000)}}));
    Drop();
    {
        // The header overwritten: not a database any more.
        const int fd = ::open((storage_ + "/" + dbName_).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string garbage(100, 'x');
        EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
        ::close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(Fill());

    EXPECT_FALSE(TryStart());
    EXPECT_FALSE(fc_->Database().IsLoaded());
    const std::set<std::string> setAside = testsupport::ListDirHolding(storage_, ".damaged-");
    EXPECT_FALSE(setAside.empty());
    EXPECT_FALSE(Read());
    EXPECT_FALSE(fc_->Database().IsLoaded());

    ASSERT_NO_FATAL_FAILURE(MadeAnewOnceThereIsRoom());
    EXPECT_EQ(At("lost"), nullptr);
    EXPECT_EQ(testsupport::ListDirHolding(storage_, ".damaged-"), setAside);
    ASSERT_NO_FATAL_FAILURE(Store({{"made", Row("made", FT_FILE, SyncFileEntry::kCreated, 1700000000)}}));
    Drop();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_NE(At("made"), nullptr);
    EXPECT_EQ(testsupport::ListDirHolding(storage_, ".damaged-"), setAside);
}

}  // namespace folder_database_replay_test
