#include "core/state/CoreStateFile.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "core/ArchiveCleanupTestHost.h"
#include "events/AsyncCoreListeners.h"
#include "core/base/CoreLock.h"
#include "core/state/FolderConfig.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "fs/LineCapture.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"

using testsupport::TempDir;

namespace {

// Keeps the folders of the two known types and the jobs as read, and the
// entry total they stood for.
class KeepingStore final : public CoreTransferStore {
public:
    bool LoadFolder(const BencodedDict& entry, int folderType, uint64_t* files) override {
        *files = 0;
        if (folderType != 0 && folderType != 1) return false;
        folders.Append(BencodedDict(entry));
        return true;
    }
    bool LoadJob(const BencodedDict& entry, uint64_t* files) override {
        *files = 0;
        jobs.Append(BencodedDict(entry));
        return true;
    }
    bool WriteFolders(BencodeWriter& out, uint64_t* files) override {
        *files += entries;
        return WriteAll(out, folders);
    }
    bool WriteJobs(BencodeWriter& out, uint64_t*) override { return WriteAll(out, jobs); }

    BencodedList folders;
    BencodedList jobs;
    uint64_t entries = 0;

private:
    static bool WriteAll(BencodeWriter& out, const BencodedList& list) {
        bool ok = true;
        for (size_t i = 0; i < list.GetCount(); ++i) ok = out.WriteEntity(*list.At(i)) && ok;
        return ok;
    }
};

class TestHost : public CoreStateHost {
public:
    TestHost() : root(std::make_shared<TransferSettings>(nullptr)) {
        RegisterTransferSettings(*root);
        layer = TransferSettings::CreateChild(*root);
    }

    std::string GetDeviceName() override { return device; }
    void RestoreDeviceName(const std::string& name) override { device = name; }
    std::string GetVolumeId() override { return volume; }
    int64_t GetNextEventId() override { return nextEventId; }
    void SetNextEventId(int64_t next) override { nextEventId = next; }
    bool IsUserPaused() override { return paused; }
    void RestoreUserPause() override {
        paused = true;
        events.push_back("pause");
    }
    TransferSettings* GetCoreSettings() override { return layer.get(); }
    bool IsShutdownStarted() override { return false; }
    bool HasUserInterface() override { return ui; }
    void NotifyFolderLoadStarted() override { events.push_back("folderLoadStarted"); }
    void NotifyConfigLoaded() override { events.push_back("configLoaded"); }
    CoreTransferStore& GetTransferStore() override { return *store; }
    bool HasVolumeConflict(const std::string& path) override { return conflicts.count(path) != 0; }
    void LoadSecrets(BencodedDict& state) override {
        secretsLoaded = true;
        // The key store's probes leave an errno behind, as the real one's do.
        errno = EINVAL;
        const BencEntity* dc = state.Get("dc");
        dcHeld = dc != nullptr;
        if (dc) this->dc = *dc;
    }
    void WriteSecrets(BencodeWriter& out) override {
        if (!dcHeld) return;
        out.WriteCString("dc");
        out.WriteEntity(dc);
    }
    bool EnsureSecretsKey() override { return ensureKey; }
    void OnSettingsFileResult(const char* name, bool ok) override {
        fileStatus.emplace_back(name, ok);
        reportErrnos.push_back(errno);
    }
    SessionStatController* GetSessionStats() override { return nullptr; }
    bool SaveSettings() override {
        events.push_back("saveSettings");
        settingsSaveFailed = false;
        return true;
    }
    bool SettingsSaveFailed() override { return settingsSaveFailed; }
    void BackupSettings(const Version&) override {}
    void MoveSettingsToStateFile() override {}
    void UpgradeStateFile(const std::string& from, const std::string& to, BencodedDict&) override {
        events.push_back("upgrade " + from + " -> " + to);
    }

    std::string device = "test-device";
    std::string volume = "0F1E2D3C-VOL";
    int64_t nextEventId = 0;
    bool paused = false;
    bool ui = false;
    bool ensureKey = false;
    bool settingsSaveFailed = false;
    bool secretsLoaded = false;
    bool dcHeld = false;
    BencEntity dc;
    std::shared_ptr<TransferSettings> root;
    std::shared_ptr<TransferSettings> layer;
    KeepingStore keeping;
    CoreTransferStore* store = &keeping;
    std::set<std::string> conflicts;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, bool>> fileStatus;
    std::vector<int> reportErrnos;
};

// Usage statistics that change on every write.
class CountingStats : public CoreStateSection {
public:
    void Load(const BencEntity* value) override { loaded = value != nullptr; }
    bool Write(BencodeWriter& out, const char* key) override {
        out.WriteCString(key);
        out.WriteRaw("d");
        out.WriteCString("n");
        out.WriteInt(++writes);
        out.WriteRaw("e");
        return true;
    }
    bool loaded = false;
    int writes = 0;
};

// A transfer store whose folders refuse to write themselves.
class FailingStore : public CoreTransferStore {
public:
    bool LoadFolder(const BencodedDict&, int, uint64_t* files) override {
        *files = 0;
        return true;
    }
    bool LoadJob(const BencodedDict&, uint64_t* files) override {
        *files = 0;
        return true;
    }
    bool WriteFolders(BencodeWriter&, uint64_t*) override { return false; }
    bool WriteJobs(BencodeWriter&, uint64_t*) override { return true; }
};

int g_exitStatus = 0;
int g_exitCalls = 0;
void RecordExit(int status) {
    g_exitStatus = status;
    ++g_exitCalls;
}

BencodedDict FullState(const char* version) {
    BencodedDict d;
    d.InsertCString("version", version);
    d.InsertCString("volume_id", "old-volume");
    d.InsertCString("device", "stored-device");
    d.InsertInt64("next_event_id", 0x123456789LL);
    d.InsertInt("paused", 0);
    BencodedList& folders = d.InsertList("folders");
    BencodedDict& f0 = folders.AppendDict();
    f0.InsertInt("folder_type", 0);
    f0.InsertCString("path", "/data/a");
    BencodedDict& f1 = folders.AppendDict();
    f1.InsertInt("folder_type", 1);
    f1.InsertCString("path", "/data/cpu");
    BencodedList& jobs = d.InsertList("transfer_jobs");
    BencodedDict& j0 = jobs.AppendDict();
    j0.InsertCString("path", "/jobs/one");
    j0.InsertInt("job_type", 3);
    BencodedDict& j1 = jobs.AppendDict();
    j1.InsertCString("name", "no path");
    d.InsertInt64("total_entries", 77);
    d.InsertDict("cloud").InsertCString("account", "acc");
    BencodedDict& jqv = d.InsertDict("JQV");
    jqv.InsertDict("context").InsertCString("management_server_address", "mc:8444");
    d.InsertDict("speed_schedule").InsertCString("cells", "\x01\x02");
    d.InsertDict("sett").InsertInt("folder_rescan_interval", 1234);
    BencodedDict& tag = d.InsertList("tags").AppendDict();
    tag.InsertCString("name", "site");
    tag.InsertCString("value", "east");
    tag.InsertInt64("modified", 5);
    BencodedDict& dc = d.InsertDict("dc");
    dc.InsertInt("ver", 1);
    dc.InsertCString("hw", "wrapped");
    BencodedDict& archived = d.InsertDict("archive_controller").InsertList("paths").AppendDict();
    archived.InsertInt64("time", 99);
    archived.InsertCString("path", "/jobs/one/archive");
    archived.InsertInt("fs_bridge_id", 0);
    archived.InsertInt("worker_pool_size", 2);
    d.InsertDict("stat").InsertInt("runs", 3);
    d.InsertDict("zz_future_key").InsertCString("kept", "yes");
    d.InsertInt("aa_future_int", 7);
    return d;
}

// Writes a guarded file without companions.
void WriteGuarded(const std::string& path, const BencodedDict& d) {
    const ByteVector bytes = d.SerializeToByteVector();
    ASSERT_TRUE(WriteGuardedFileBytes(path, bytes.data(), bytes.size(), false));
}

// The top-level keys of the file's dictionary in file order.
std::vector<std::string> KeysInFileOrder(const std::string& text) {
    std::vector<std::string> keys;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* end = p + text.size();
    if (p == end || *p != 'd') return keys;
    ++p;
    while (p && p < end && *p != 'e') {
        BencEntity key, value;
        p = Bencoding::Decode(p, key, end);
        if (!p) break;
        keys.push_back(key.GetString());
        p = Bencoding::Decode(p, value, end);
    }
    return keys;
}

BencodedDict Decode(const std::string& path) {
    BencodedDict d;
    EXPECT_EQ(LoadGuardedDictFile(path, &d), kGuardedLoaded) << path;
    return d;
}

mode_t Mode(const std::string& path) { return testsupport::Lstat(path).st_mode & 07777; }

class CoreStateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(SetStoragePath(dir.path()));
        ClearPeerId();
        savedInterval = g_coreSettings.config_save_interval;
        savedNow = CoreNow.load();
        g_coreSettings.config_save_interval = 600;
        CoreNow.store(100000);
        FolderConfigCache::Instance().Clear();
        g_exitStatus = 0;
        g_exitCalls = 0;
        CoreStateFile::SetExitHook(RecordExit);
    }
    void TearDown() override {
        CoreStateFile::SetExitHook(nullptr);
        ClearPeerId();
        FolderConfigCache::Instance().Clear();
        SetStoragePath("");
        g_coreSettings.config_save_interval = savedInterval;
        CoreNow.store(savedNow);
    }
    static void ClearPeerId() {
        std::free(g_coreSettings.peer_id.data);
        g_coreSettings.peer_id.data = nullptr;
        g_coreSettings.peer_id.length = 0;
    }
    // Read, the settings layer taken from the loaded state as start-up does, load.
    static bool Start(CoreStateFile& file, TestHost& host) {
        if (!file.ReadStateFile()) return false;
        if (BencodedDict* loaded = file.GetLoadedState())
            if (const BencEntity* sett = loaded->Get("sett"); sett && sett->GetType() == BENC_DICT)
                host.layer->Deserialize(static_cast<const BencodedDict&>(*sett));
        file.LoadState();
        return true;
    }
    std::string StatePath() const { return dir / "sync.dat"; }

    TempDir dir{"corestate"};
    int32_t savedInterval = 0;
    int64_t savedNow = 0;
};

TEST_F(CoreStateFileTest, SavesKeysInWriterOrderWithGuardAndReloadsIdentically) {
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    TestHost host;
    // The store's folders stand for as many entries as were stored.
    host.keeping.entries = 77;
    CoreStateFile file(host);
    ArchiveCleanupController archive(std::make_shared<ArchiveCleanupTestHost>());
    file.AttachSection("archive_controller", &archive);
    ASSERT_TRUE(Start(file, host));
    EXPECT_TRUE(file.IsStarted());
    EXPECT_EQ(file.GetLoadedState(), nullptr);
    EXPECT_EQ(host.device, "stored-device");
    EXPECT_EQ(host.nextEventId, 0x123456789LL);
    ASSERT_TRUE(file.SaveState());

    const std::string first = testsupport::ReadFile(StatePath());
    ASSERT_EQ(first.compare(0, 17, "d10:.fileguard40:"), 0);
    const std::vector<std::string> expected = {
        ".fileguard", "version",        "volume_id", "device", "next_event_id", "paused",
        "folders",    "transfer_jobs",  "total_entries", "cloud", "folder_configs", "JQV",
        "sett",       "dc",        "archive_controller", "aa_future_int",
        "zz_future_key", "stat",
    };
    // The tags belong to the core object, which this host is not; the
    // schedule to its scheduler, which is not attached here.
    EXPECT_EQ(KeysInFileOrder(first), expected);

    const BencodedDict saved = Decode(StatePath());
    const BencodedDict original = FullState("4.1.1.2449");
    EXPECT_EQ(saved.GetString("version"), "4.1.1.2449");
    EXPECT_EQ(saved.GetString("volume_id"), "0F1E2D3C-VOL");
    EXPECT_EQ(saved.GetString("device"), "stored-device");
    EXPECT_EQ(saved.GetInt64("next_event_id"), 0x123456789LL);
    EXPECT_EQ(saved.GetInt64("total_entries"), 77);
    for (const char* key : {"folders", "transfer_jobs", "cloud", "JQV", "dc",
                            "archive_controller", "stat", "zz_future_key", "aa_future_int"})
        EXPECT_TRUE(saved.Get(key)->Equals(*original.Get(key))) << key;
    EXPECT_EQ(static_cast<const BencodedDict*>(saved.Get("sett"))->GetInt("folder_rescan_interval"), 1234);

    // A second agent start reads it and writes the very same bytes.
    TestHost host2;
    host2.keeping.entries = 77;
    CoreStateFile file2(host2);
    ArchiveCleanupController archive2(std::make_shared<ArchiveCleanupTestHost>());
    file2.AttachSection("archive_controller", &archive2);
    ASSERT_TRUE(Start(file2, host2));
    ASSERT_TRUE(file2.SaveState());
    EXPECT_EQ(testsupport::ReadFile(StatePath()), first);
    EXPECT_EQ(host2.fileStatus.front(), std::make_pair(std::string("sync.dat"), true));
}

TEST_F(CoreStateFileTest, TheArchiveScheduleRoundTripsAndIsNotKeptWithoutItsOwner) {
    auto archiveHost = std::make_shared<ArchiveCleanupTestHost>();
    const int64_t now = archiveHost->wallNow;
    {
        TestHost host;
        CoreStateFile file(host);
        ArchiveCleanupController archive(archiveHost);
        file.AttachSection("archive_controller", &archive);
        ASSERT_TRUE(Start(file, host));
        archive.Add(0, "/jobs/b/archive", now + 60, 4, false);
        archive.Add(8, "/jobs/a/archive", now - 5, 0, true);
        archive.Add(0, "/jobs/c/archive", now - 5, 2, true);
        ASSERT_TRUE(file.SaveState());
    }
    const std::vector<StoredArchiveEntry> expected = {{now - 5, "/jobs/a/archive", 8, 0},
                                                      {now - 5, "/jobs/c/archive", 0, 2},
                                                      {now + 2592000, "/jobs/b/archive", 0, 4}};
    {
        TestHost host;
        CoreStateFile file(host);
        ArchiveCleanupController archive(archiveHost);
        file.AttachSection("archive_controller", &archive);
        ASSERT_TRUE(Start(file, host));
        EXPECT_EQ(StoredArchiveEntries(archive), expected);
    }
    // Each entry's keys in the stored form's own order, not sorted.
    const std::string firstEntry = "d4:timei" + std::to_string(now - 5) +
                                   "e4:path15:/jobs/a/archive12:fs_bridge_idi8e16:worker_pool_sizei0ee";
    EXPECT_NE(testsupport::ReadFile(StatePath()).find("18:archive_controllerd5:pathsl" + firstEntry),
              std::string::npos);
    {
        TestHost host;
        CoreStateFile file(host);
        ASSERT_TRUE(Start(file, host));
        ASSERT_TRUE(file.SaveState());
    }
    EXPECT_EQ(Decode(StatePath()).Get("archive_controller"), nullptr);
}

TEST_F(CoreStateFileTest, LoadOrderAndProgress) {
    BencodedDict state = FullState("4.1.1.2000");
    static_cast<BencodedList*>(state.Get("folders"))->AppendDict().InsertInt("folder_type", 7);
    BencodedDict& fuseJob = static_cast<BencodedList*>(state.Get("transfer_jobs"))->AppendDict();
    fuseJob.InsertList("path_list").AppendDict().InsertCString("path", "/volumes/mounted");
    WriteGuarded(StatePath(), state);

    TestHost host;
    host.conflicts.insert("/volumes/mounted");
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));

    const auto progress = file.GetLoadProgress();
    EXPECT_EQ(progress.transfersExpected, 4u);  // folder type 7 and the job in a volume counted out
    EXPECT_EQ(progress.transfersLoaded, 4u);
    EXPECT_EQ(progress.entriesExpected, 77u);
    const std::vector<std::string> events = {"folderLoadStarted", "upgrade 4.1.1.2000 -> 4.1.1.2449", "configLoaded"};
    EXPECT_EQ(host.events, events);

    ASSERT_TRUE(file.SaveState());
    const BencodedDict saved = Decode(StatePath());
    const auto* folders = static_cast<const BencodedList*>(saved.Get("folders"));
    ASSERT_EQ(folders->GetCount(), 2u);
    const auto* jobs = static_cast<const BencodedList*>(saved.Get("transfer_jobs"));
    EXPECT_EQ(jobs->GetCount(), 2u);
}

TEST_F(CoreStateFileTest, PausedNeedsAllowPauseFromUi) {
    struct Case {
        int paused;
        bool allow;
        bool expectPaused;
    };
    for (const Case& c : {Case{1, false, false}, Case{1, true, true}, Case{0, true, false}}) {
        BencodedDict state = FullState("4.1.1.2449");
        state.Set("paused", [&] {
            BencEntity v;
            v.SetInt(c.paused);
            return v;
        }());
        WriteGuarded(StatePath(), state);
        TestHost host;
        host.layer->Set<bool>(tsid::allow_pause_from_ui, c.allow);
        CoreStateFile file(host);
        ASSERT_TRUE(Start(file, host));
        EXPECT_EQ(host.paused, c.expectPaused) << c.paused << " " << c.allow;
    }
}

TEST_F(CoreStateFileTest, NewerVersionIsRefusedAndFileUntouched) {
    struct Case {
        const char* version;
        bool starts;
    };
    for (const Case& c : {Case{"4.1.2.0", false}, Case{"4.1.1.2450", false}, Case{"5.0.0.0", false},
                          Case{"4.1.1.2449", true}, Case{"4.1.1.2448", true}, Case{"4.0.9.9999", true}}) {
        WriteGuarded(StatePath(), FullState(c.version));
        const std::string before = testsupport::ReadFile(StatePath());
        TestHost host;
        CoreStateFile file(host);
        EXPECT_EQ(file.ReadStateFile(), c.starts) << c.version;
        if (!c.starts) {
            EXPECT_FALSE(host.secretsLoaded);
            EXPECT_TRUE(host.fileStatus.empty());
            EXPECT_EQ(file.GetLoadedState(), nullptr);
            EXPECT_EQ(testsupport::ReadFile(StatePath()), before);
            EXPECT_EQ(testsupport::ListDir(dir.path()), std::set<std::string>{"sync.dat"});
        }
    }
}

TEST_F(CoreStateFileTest, DamagedFileWithGoodOldCopyLoadsAndReportsFailure) {
    WriteGuarded(StatePath() + ".old", FullState("4.1.1.2449"));
    ASSERT_TRUE(testsupport::WriteFile(StatePath(), "d7:version10:4.1.1.2449 garbage"));
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(file.ReadStateFile());
    ASSERT_NE(file.GetLoadedState(), nullptr);
    EXPECT_EQ(file.GetLoadedState()->GetString("device"), "stored-device");
    EXPECT_EQ(host.fileStatus, (std::vector<std::pair<std::string, bool>>{{"sync.dat", false}}));
    EXPECT_EQ(g_exitCalls, 0);
}

// A kill between the writes of a save leaves the state in a copy: it loads,
// the report names no system error, and it is written back at once so the
// failure it raised goes.
TEST_F(CoreStateFileTest, AStateReadFromACopyIsWrittenBackAtOnce) {
    struct CopyCase {
        const char* what;
        const char* copy;
        bool damagedFile;
    };
    const CopyCase cases[] = {
        {"complete .new left by a kill before the renames", ".new", false},
        {"damaged file with a good .old", ".old", true},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : testsupport::ListDir(dir.path())) std::remove((dir / name).c_str());
        if (c.damagedFile)
            ASSERT_TRUE(testsupport::WriteFile(StatePath(), "d7:version10:4.1.1.2449 garbage"));
        else
            WriteGuarded(StatePath(), FullState("4.1.1.2449"));
        BencodedDict copied = FullState("4.1.1.2449");
        copied.Erase("device");
        copied.InsertCString("device", "copied-device");
        WriteGuarded(StatePath() + c.copy, copied);

        TestHost host;
        CoreStateFile file(host);
        ASSERT_TRUE(Start(file, host));
        EXPECT_EQ(host.device, "copied-device");
        ASSERT_FALSE(host.fileStatus.empty());
        EXPECT_EQ(host.fileStatus.front(), (std::pair<std::string, bool>{"sync.dat", false}));
        EXPECT_EQ(host.reportErrnos.front(), 0);
        EXPECT_EQ(host.fileStatus.back(), (std::pair<std::string, bool>{"sync.dat", true}));
        EXPECT_FALSE(testsupport::Exists(StatePath() + ".new"));
        EXPECT_EQ(Decode(StatePath()).GetString("device"), "copied-device");
        // The write-back keeps a good copy beside it, never the damaged file.
        if (c.damagedFile) {
            EXPECT_EQ(Decode(StatePath() + ".old").GetString("device"), "copied-device");
        }
    }
}

TEST_F(CoreStateFileTest, UndecodableFileEndsTheProcess) {
    for (const char* content : {"not bencoding", "li1ee", "d10:.fileguard40:0000000000000000000000000000000000000000e"}) {
        ASSERT_TRUE(testsupport::WriteFile(StatePath(), content));
        g_exitCalls = 0;
        TestHost host;
        CoreStateFile file(host);
        // The exit path flushes, which ends the process log for good; the
        // capture takes the flush, so later tests still have a log.
        LineCapture lines;
        // Standard output may already write into the log: the line goes to standard error.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(file.ReadStateFile());
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_exitCalls, 1) << content;
        EXPECT_EQ(g_exitStatus, 1);
        EXPECT_EQ(out.rfind("Failed to load " + StatePath() + " file. Error - ", 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_FALSE(host.secretsLoaded);
        EXPECT_EQ(testsupport::ReadFile(StatePath()), content);
    }
}

TEST(CoreStateFileDeathTest, UndecodableFileExitsWithStatusOne) {
    TempDir dir("corestate");
    ASSERT_TRUE(testsupport::WriteFile(dir / "sync.dat", "garbage"));
    EXPECT_EXIT(
        {
            SetStoragePath(dir.path());
            CoreStateFile::SetExitHook(nullptr);
            TestHost host;
            CoreStateFile file(host);
            file.ReadStateFile();
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "Failed to load .*sync.dat file. Error - ");
}

TEST_F(CoreStateFileTest, UnsupportedOrVersionlessFileIsKeptAsideBeforeTheFirstSave) {
    struct Case {
        const char* version;  // null: no version key
        bool restored;
    };
    for (const Case& c : {Case{"1.0.89", false}, Case{nullptr, false}, Case{"", false}, Case{"junk", false},
                          Case{"1.0.90", true}}) {
        TempDir local("corestate");
        ASSERT_TRUE(SetStoragePath(local.path()));
        BencodedDict state = FullState("x");
        state.Erase("version");
        if (c.version) state.InsertCString("version", c.version);
        WriteGuarded(local / "sync.dat", state);
        const std::string before = testsupport::ReadFile(local / "sync.dat");

        TestHost host;  // without a user interface: the first start saves at once
        CoreStateFile file(host);
        ASSERT_TRUE(Start(file, host));
        const std::string name = c.version ? c.version : "(none)";
        if (c.restored) {
            EXPECT_EQ(host.device, "stored-device") << name;
            EXPECT_FALSE(testsupport::Exists(local / "sync.dat.unsupported")) << name;
            continue;
        }
        EXPECT_NE(host.device, "stored-device") << name;
        EXPECT_EQ(testsupport::ReadFile(local / "sync.dat.unsupported"), before) << name;
        EXPECT_EQ(Mode(local / "sync.dat.unsupported"), 0600u);
        const BencodedDict saved = Decode(local / "sync.dat");
        EXPECT_EQ(saved.GetString("version"), "4.1.1.2449") << name;
        EXPECT_EQ(saved.Get("zz_future_key"), nullptr);
        EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "saveSettings"), 1);
    }
}

TEST_F(CoreStateFileTest, EarlierCopyAsideIsNeverReplaced) {
    ASSERT_TRUE(testsupport::WriteFile(dir / "sync.dat.unsupported", "first"));
    BencodedDict state = FullState("1.0.0");
    WriteGuarded(StatePath(), state);
    const std::string before = testsupport::ReadFile(StatePath());
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    EXPECT_EQ(testsupport::ReadFile(dir / "sync.dat.unsupported"), "first");
    EXPECT_EQ(testsupport::ReadFile(dir / "sync.dat.unsupported.1"), before);
}

TEST_F(CoreStateFileTest, FirstStartWithUserInterfaceSavesAtTheFirstCheck) {
    TestHost host;
    host.ui = true;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    EXPECT_FALSE(testsupport::Exists(StatePath()));
    EXPECT_TRUE(file.SaveStateIfChanged());
    ASSERT_TRUE(testsupport::Exists(StatePath()));
    EXPECT_EQ(Decode(StatePath()).GetString("device"), host.device);
}

TEST_F(CoreStateFileTest, ChangeRequestedBeforeTheFirstCheckIsSaved) {
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    host.device = "renamed";
    file.RequestStateSave();
    EXPECT_TRUE(file.SaveStateIfChanged());
    EXPECT_EQ(Decode(StatePath()).GetString("device"), "renamed");
}

TEST_F(CoreStateFileTest, SavesOnlyRealChangesOncePerInterval) {
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    TestHost host;
    CountingStats stats;
    CoreStateFile file(host);
    file.AttachSection("stat", &stats);
    ASSERT_TRUE(Start(file, host));
    EXPECT_TRUE(stats.loaded);
    const std::string loaded = testsupport::ReadFile(StatePath());

    EXPECT_TRUE(file.SaveStateIfChanged());  // takes the baseline only
    EXPECT_EQ(testsupport::ReadFile(StatePath()), loaded);
    for (int hour = 1; hour <= 6; ++hour) {
        CoreNow.store(100000 + hour * 600);
        EXPECT_TRUE(file.SaveStateIfChanged());
    }
    // The statistics changed at every check; the file did not.
    EXPECT_EQ(testsupport::ReadFile(StatePath()), loaded);
    EXPECT_EQ(stats.writes, 0);

    host.nextEventId = 5;
    CoreNow.store(100000 + 6 * 600 + 10);
    EXPECT_TRUE(file.SaveStateIfChanged());  // within the interval
    EXPECT_EQ(testsupport::ReadFile(StatePath()), loaded);
    CoreNow.store(100000 + 7 * 600);
    EXPECT_TRUE(file.SaveStateIfChanged());
    EXPECT_EQ(Decode(StatePath()).GetInt64("next_event_id"), 5);
    EXPECT_EQ(stats.writes, 1);
}

TEST_F(CoreStateFileTest, FailedWriteLeavesTheFileAlone) {
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    const std::string before = testsupport::ReadFile(StatePath());
    TestHost host;
    FailingStore store;
    host.store = &store;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    EXPECT_FALSE(file.SaveState());
    file.RequestStateSave();
    EXPECT_FALSE(file.SaveStateIfChanged());
    EXPECT_EQ(testsupport::ReadFile(StatePath()), before);
    EXPECT_EQ(testsupport::ListDir(dir.path()), (std::set<std::string>{"sync.dat", "sync.peerid"}));
}

// The storage folder on a small volume that another program fills. Room
// comes back without a word: the failed saves of both files are tried again
// soon, not a whole check interval later, and the state file is written even
// when the state went back to what it holds, since only a good save ends the
// error its failure raised.
TEST_F(CoreStateFileTest, FailedSavesAreTriedAgainSoonOnceTheVolumeHasRoom) {
    constexpr int64_t kRetry = 30;
    for (const bool changedBack : {false, true}) {
        SCOPED_TRACE(changedBack);
        const std::string volume = dir / (changedBack ? "back" : "changed");
        ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
        ASSERT_TRUE(testsupport::MountTmpfs(volume, 1u << 20, false));
        struct Unmount {
            std::string at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{volume};
        ASSERT_TRUE(SetStoragePath(volume));
        const std::string path = volume + "/sync.dat";
        WriteGuarded(path, FullState("4.1.1.2449"));
        TestHost host;
        CoreStateFile file(host);
        ASSERT_TRUE(Start(file, host));
        EXPECT_TRUE(file.SaveStateIfChanged());  // the baseline
        const int64_t stored = host.nextEventId;

        const int filler = testsupport::FillVolume(volume + "/filler");
        ASSERT_GE(filler, 0) << std::strerror(errno);
        host.nextEventId = stored + 5;
        file.RequestStateSave();
        EXPECT_FALSE(file.SaveStateIfChanged());
        ASSERT_FALSE(host.fileStatus.empty());
        EXPECT_EQ(host.fileStatus.back(), std::make_pair(std::string("sync.dat"), false));
        host.settingsSaveFailed = true;
        if (changedBack) host.nextEventId = stored;

        ASSERT_EQ(::ftruncate(filler, 0), 0);
        ::close(filler);
        host.events.clear();
        // Seen at the next second's save, tried again a retry later; not
        // at every second while the volume may still be full.
        const int64_t failedAt = CoreNow.load();
        const size_t failedReports = host.fileStatus.size();
        for (int64_t second = 1; second <= kRetry; ++second) {
            CoreNow.store(failedAt + second);
            EXPECT_TRUE(file.SaveStateIfChanged());
        }
        EXPECT_EQ(host.fileStatus.size(), failedReports);
        EXPECT_TRUE(host.events.empty());
        CoreNow.store(failedAt + kRetry + 1);
        EXPECT_TRUE(file.SaveStateIfChanged());
        EXPECT_EQ(host.fileStatus.back(), std::make_pair(std::string("sync.dat"), true));
        EXPECT_EQ(Decode(path).GetInt64("next_event_id"), host.nextEventId);
        EXPECT_EQ(host.events, std::vector<std::string>{"saveSettings"});
        EXPECT_FALSE(host.settingsSaveFailed);
        // Both written: nothing more until the state changes.
        const size_t reports = host.fileStatus.size();
        CoreNow.store(failedAt + 3 * kRetry + 1);
        EXPECT_TRUE(file.SaveStateIfChanged());
        EXPECT_EQ(host.fileStatus.size(), reports);
        CoreNow.store(failedAt);
    }
}

TEST_F(CoreStateFileTest, FilesAreOwnerOnlyWhateverTheUmask) {
    testsupport::ScopedUmask mask(0);
    ASSERT_TRUE(testsupport::WriteFile(dir / "sync.peerid", "old", 0666));
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));  // first start: saved at once
    EXPECT_EQ(Mode(StatePath()), 0600u);
    EXPECT_EQ(Mode(dir / "sync.peerid"), 0600u);
    ASSERT_TRUE(file.SaveState());
    EXPECT_EQ(Mode(StatePath()), 0600u);
    EXPECT_EQ(Mode(StatePath() + ".old"), 0600u);
}

TEST_F(CoreStateFileTest, OlderWorldReadableFileIsNotKeptReadable) {
    testsupport::ScopedUmask mask(0);
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    ASSERT_EQ(::chmod(StatePath().c_str(), 0644), 0);
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    ASSERT_TRUE(file.SaveState());
    EXPECT_EQ(Mode(StatePath()), 0600u);
    EXPECT_EQ(Mode(StatePath() + ".old"), 0600u);
}

TEST_F(CoreStateFileTest, PeerIdIsKeptAcrossReloads) {
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    const PeerID id = file.GetPeerId();
    EXPECT_FALSE(id == PeerID{});
    EXPECT_EQ(id.bytes[0], 0x20);  // a first start makes a device id
    ASSERT_EQ(g_coreSettings.peer_id.length, 20u);
    EXPECT_EQ(std::memcmp(g_coreSettings.peer_id.data, id.bytes.data(), 20), 0);
    const std::string text = testsupport::ReadFile(dir / "sync.peerid");
    EXPECT_EQ(text, id.ToBase32());
    EXPECT_EQ(text.size(), 32u);

    TestHost host2;
    CoreStateFile file2(host2);
    ASSERT_TRUE(Start(file2, host2));
    EXPECT_EQ(file2.GetPeerId(), id);
    EXPECT_EQ(testsupport::ReadFile(dir / "sync.peerid"), text);
    EXPECT_EQ(host2.device, host.device);
}

TEST_F(CoreStateFileTest, AStoredIdOfAnyKindIsKeptAsItIs) {
    TestHost host;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    ASSERT_EQ(g_coreSettings.peer_id.length, 20u);
    // Another kind than a device id, as an older or foreign agent stored it.
    auto* stored = static_cast<uint8_t*>(g_coreSettings.peer_id.data);
    for (size_t i = 0; i < 20; ++i) stored[i] = static_cast<uint8_t>(0x31 + i);
    PeerID expected;
    std::memcpy(expected.bytes.data(), stored, 20);

    TestHost host2;
    CoreStateFile file2(host2);
    ASSERT_TRUE(Start(file2, host2));
    EXPECT_EQ(file2.GetPeerId(), expected);
}

TEST_F(CoreStateFileTest, SecretsRewriteSavesAtOnce) {
    WriteGuarded(StatePath(), FullState("4.1.1.2449"));
    TestHost host;
    host.ensureKey = true;
    host.nextEventId = 1;
    CoreStateFile file(host);
    ASSERT_TRUE(Start(file, host));
    EXPECT_TRUE(testsupport::Exists(StatePath() + ".old"));
    EXPECT_EQ(KeysInFileOrder(testsupport::ReadFile(StatePath())).at(1), "version");
}

}  // namespace
