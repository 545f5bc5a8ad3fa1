// The core makes and keeps synchronised folders: from a "shared_folders"
// entry of the configuration, and from sync.dat at the next start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/services/CoreEntrySource.h"
#include "core/CoreFoldersFixture.h"
#include "core/state/CoreStateFile.h"
#include "core/services/EntryController.h"
#include "core/discovery/KnownHosts.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/time/CoreClock.h"

namespace {

using ::testing::ElementsAre;

// Runs a real core on temporary directories and checks its folders twice over: through the live
// objects, and through the state file the core leaves behind. Tests that need a folder describe it
// with ConfigSharing, start the core, fetch the folder with TheFolder and wait for its controller
// or its first scan. The last test writes the state file by hand instead. Folder data is read
// under the core lock, through Locked or a CoreLockGuard, while the waits stay outside it. After a
// restart the folder is fetched again rather than reached through the old pointer.
constexpr int64_t kDaySeconds = 86400;

// Gives the same id for the same number, so a test can rebuild it later for a comparison. After
// the kind byte, byte i holds n + i, cut to eight bits: number 1 continues 2, 3, 4 and number 2
// continues 3, 4, 5.
PeerID PeerNumbered(uint8_t n) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    for (size_t i = 1; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(n + i);
    return id;
}

class CoreFoldersTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        // The core's wall clock is a global that a test may move, so each test begins by setting
        // it to the present.
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
    }

    // The entry's options are picked to be recognisable later in the folder's settings: LAN search
    // and the archive are off, and one of the two known hosts lacks a port on purpose.
    std::shared_ptr<SyncConfig> ConfigSharing(const std::string& dir, const Secrets::String& secret) {
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir;
        entry.secret = secret;
        entry.search_lan = false;
        entry.use_sync_trash = false;
        entry.known_hosts = {"127.0.0.1:4000", "no-port-here"};
        config->shared_folders.push_back(entry);
        return config;
    }
    // Returns null unless the core holds exactly one folder, so a caller's null check also catches
    // a missing or a second one.
    SyncFolder* TheFolder() {
        return Locked([&]() -> SyncFolder* {
            return core_->GetFolders().size() == 1 ? core_->GetFolders().front()->AsSyncFolder() : nullptr;
        });
    }
    // The lock is taken anew for each poll and let go between polls. The controller is fetched
    // each time too, as the folder may not have one yet.
    bool ControllerReady(SyncFolder* folder) {
        return WaitTicking([&] {
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
                return fc && fc->IsReady();
            });
        });
    }
    // The first folder record of sync.dat as the core wrote it last.
    BencodedDict StoredFolderRecord() {
        BencodedDict state;
        EXPECT_EQ(LoadGuardedDictFile(storage_.path() + "/" + kStateFileName, &state), kGuardedLoaded);
        const auto* folders = static_cast<const BencodedList*>(state.Get("folders"));
        if (folders == nullptr || folders->GetCount() == 0 || folders->GetDict(0) == nullptr) {
            // A fatal assertion can't be used in a function that returns a value, so the failure
            // is recorded and an empty record returned.
            ADD_FAILURE() << "no folder record";
            return BencodedDict();
        }
        // The record belongs to the local state dictionary, which ends with this call, so the
        // caller gets a copy.
        return BencodedDict(*folders->GetDict(0));
    }

    testsupport::TempDir data_{"core_folders_data_"};
    // Built from data_, which must therefore stay declared above it: members are initialised in
    // the order of their declaration.
    const std::string dir_ = data_.path() + "/shared";
    const Secrets::String secret_ = GenerateSyncSecret();
};

TEST_F(CoreFoldersTest, ASharedFoldersEntryMakesAFolderThatDiscoveryAndKnownHostsSee) {
    StartCore(ConfigSharing(dir_, secret_));
    SyncFolder* folder = TheFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(ControllerReady(folder));
    // Held to the end of the test, and taken only now because the wait above takes the lock
    // itself.
    CoreLockGuard lock;
    EXPECT_EQ(folder->GetPath(), dir_);
    // Worked out from the secret alone, so the folder's own share id is checked against an
    // independent value.
    const ByteVector shareId = CreateSyncSecret(secret_)->GetShareID();
    ASSERT_NE(folder->GetSecret(), nullptr);
    EXPECT_EQ(folder->GetSecret()->GetShareID(), shareId);

    // The entry's options reached the folder's discovery settings, archive
    // switch and known hosts; an entry without a port is skipped.
    EXPECT_EQ(folder->GetSettings()->Get<int>(tsid::folder_defaults_lan_discovery_mode), 0);
    EXPECT_FALSE(folder->GetSettings()->Get<bool>(tsid::use_synctrash_folder));
    EXPECT_TRUE(folder->GetKnownHosts().GetUseKnownHosts());
    EXPECT_THAT(folder->GetKnownHosts().GetHostList(), ElementsAre("127.0.0.1:4000"));

    // Its discovery answers for the share.
    folder->RestartDiscovery(false);
    ASSERT_NE(folder->GetDiscovery(), nullptr);
    EXPECT_EQ(SyncDiscovery::FindForIncoming(shareId, folder->GetDiscovery()->GetOwnPeerID()),
              folder->GetDiscovery().get());
}

// A new folder owes its initial scan. The core's tick starts it as such
// while the folder's initial-indexing policy asks for it, also when the core
// does not force initial scans; otherwise the folder waits for its turn in
// the periodic order.
struct InitialScanCase {
    bool prioritized;
    // Expected reason of the first entry in the controller's scan history.
    const char* firstScanReason;
};
// GoogleTest finds this by its name and uses it to show the parameter in its output, instead of
// the raw bytes of the struct.
void PrintTo(const InitialScanCase& c, std::ostream* out) { *out << (c.prioritized ? "prioritized" : "in turn"); }

class CoreFoldersInitialScanTest : public CoreFoldersTest, public ::testing::WithParamInterface<InitialScanCase> {};

TEST_P(CoreFoldersInitialScanTest, ANewFolderAsksForItsInitialScanWhileItsIndexingPolicyHolds) {
    std::shared_ptr<SyncConfig> config = ConfigSharing(dir_, secret_);
    // Off in both cases, so that the policy set next is the only difference between them. Both
    // must be set before the core starts with this configuration.
    config->config_layer->Set<bool>(tsid::force_start_initial_indexing, false);
    config->config_layer->Set<bool>(tsid::prioritize_initial_indexing, GetParam().prioritized);
    StartCore(config);
    SyncFolder* folder = TheFolder();
    ASSERT_NE(folder, nullptr);
    std::vector<SharedScanState> history;
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            // Copied out under the lock, so the check after the wait needs no lock.
            history = fc ? fc->GetScanHistory() : std::vector<SharedScanState>();
            return !history.empty();
        });
    }));
    EXPECT_EQ(history.front().reason, GetParam().firstScanReason);
}

// In its turn the controller names the scan by the restart it owes.
INSTANTIATE_TEST_SUITE_P(Policies, CoreFoldersInitialScanTest,
                         ::testing::Values(InitialScanCase{true, "Initial scan"},
                                           InitialScanCase{false, "Agent restart"}),
                         [](const ::testing::TestParamInfo<InitialScanCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in such a
                             // name, and it must be unique within the suite.
                             return std::string(info.param.prioritized ? "Prioritized" : "InTurn");
                         });

TEST_F(CoreFoldersTest, AFolderWrittenToTheStateFileLoadsBackWithTheSameRecord) {
    const int32_t savedExpiration = g_coreSettings.peer_expiration_days;
    g_coreSettings.peer_expiration_days = 1;
    // Puts the global setting back in its destructor, so it is restored even when a failed
    // assertion leaves the test early.
    struct RestoreExpiration {
        int32_t days;
        ~RestoreExpiration() { g_coreSettings.peer_expiration_days = days; }
    } restoreExpiration{savedExpiration};
    StartCore(ConfigSharing(dir_, secret_));
    SyncFolder* folder = TheFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(ControllerReady(folder));
    const int64_t now = CoreWallNow.load();
    Locked([&] {
        bool changed = false;
        const SockAddr address = SockAddr::FromIPv4(0x7F000001, 4001);
        // Seen last two days ago, beyond the one day of peer_expiration_days.
        CoreWallNow.store(now - (g_coreSettings.peer_expiration_days + 1) * kDaySeconds);
        // Both peers get the same address and differ only in their id, and the stored list must
        // still hold two of them. This one is dated 2 * 86400 = 172800 seconds back.
        EXPECT_NE(folder->AddOrUpdatePeer(PeerNumbered(1), address, TCP, 0x04010000, ByteVector(), kPeerPlain,
                                          nullptr, changed),
                  nullptr);
        CoreWallNow.store(now);
        EXPECT_NE(folder->AddOrUpdatePeer(PeerNumbered(2), address, TCP, 0x04010000, ByteVector(), kPeerPlain,
                                          nullptr, changed),
                  nullptr);
    });
    // The agent's exit writes sync.dat.
    StopCore();
    const BencodedDict written = StoredFolderRecord();
    ASSERT_NE(written.Get("fc"), nullptr);
    const auto* writtenPeers = static_cast<const BencodedList*>(written.Get("peers"));
    ASSERT_NE(writtenPeers, nullptr);
    // Writing drops nobody: the old peer is still in the file, and it is the load that leaves it
    // out.
    ASSERT_EQ(writtenPeers->GetCount(), 2u);

    // The next start has no configuration: the folder comes from sync.dat,
    // without the peer seen too long ago.
    StartCore();
    SyncFolder* loaded = TheFolder();
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(ControllerReady(loaded));
    Locked([&] {
        EXPECT_EQ(loaded->GetPath(), dir_);
        ASSERT_EQ(loaded->GetPeers().size(), 1u);
        EXPECT_TRUE(loaded->GetPeers().front()->GetPeerID() == PeerNumbered(2));
    });
    StopCore();
    const BencodedDict reloaded = StoredFolderRecord();

    BencodedDict expected(written);
    // The old peer was added first and so is expected at index 0. Without it, the first run's
    // record should match what the second run writes.
    static_cast<BencodedList*>(expected.Get("peers"))->RemoveAt(0);
    // The scans of each run are its own, and so are the marks of a pending
    // and of a started scan and the folder mutex file's written mark: a run
    // may or may not have begun scanning, or written the file, when it stops.
    BencodedDict compared(reloaded);
    for (BencodedDict* record : {&compared, &expected}) {
        auto* fc = static_cast<BencodedDict*>(record->Get("fc"));
        fc->Erase("scan_history");
        fc->Erase("initial_periodic");
        fc->Erase("scan_ever_started");
        // The mutex entry may be absent from a record, hence the check.
        if (auto* mutex = static_cast<BencodedDict*>(fc->Get("jmutex"))) mutex->Erase("wr");
    }
    // Comparing the text first shows where the records differ; Equals below only says whether they
    // do.
    EXPECT_EQ(BencToSafeJson(compared), BencToSafeJson(expected));
    EXPECT_TRUE(compared.Equals(expected));
}

TEST_F(CoreFoldersTest, TheEntryBrowserReadsAndRenamesInTheCoresFolders) {
    std::filesystem::create_directories(dir_ + "/docs");
    ASSERT_TRUE(testsupport::WriteFile(dir_ + "/docs/a.txt", "text"));
    StartCore(ConfigSharing(dir_, secret_));
    SyncFolder* folder = TheFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(ControllerReady(folder));
    EntryController& browser = *core_->GetEntryController();
    // The file can be found only once the folder has indexed it, which may come after the
    // controller is ready.
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return browser.FindEntry("docs/a.txt").has_value(); }); }));
    Locked([&] {
        // Asked for with a leading slash, while the entry found carries its path without one.
        const std::optional<Entry> found = browser.FindEntry("/docs/a.txt");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->transferId, folder->GetId());
        EXPECT_EQ(found->path, "docs/a.txt");
        CoreEntrySource source(*core_);
        const EntrySource::TransferFacts facts = source.GetTransferFacts(folder);
        EXPECT_TRUE(facts.loaded);
        EXPECT_TRUE(facts.visible);
        EXPECT_FALSE(facts.job);
        EXPECT_FALSE(facts.selective);
        EXPECT_EQ(source.FindTransferById(folder->GetId()), folder);
        EXPECT_EQ(source.FindTransferByKey(CoreEntrySource::KeyOf(*folder)), folder);
        // An empty path stands for the folder's root entry.
        EXPECT_EQ(source.FindEntry(folder, ""), folder->GetFilesController()->GetRootEntry());
        browser.Rename(folder, "docs/a.txt", "docs/b.txt");
    });
    // The rename is awaited on disk, with the lock released so that the core can go on working.
    EXPECT_TRUE(WaitTicking([&] { return testsupport::Exists(dir_ + "/docs/b.txt"); }));
    EXPECT_FALSE(testsupport::Exists(dir_ + "/docs/a.txt"));
}

// The two lists fare differently: a folder of unknown type is gone after the next save, while a
// job that yields no object is written back unchanged.
TEST_F(CoreFoldersTest, RecordsWithoutAnObjectOfTheirKindAreKeptAsRead) {
    // A job of a kind this build lacks.
    BencodedDict state;
    state.InsertCString("version", kStateFileVersion);
    BencodedList& folders = state.InsertList("folders");
    BencodedDict& unknown = folders.AppendDict();
    unknown.InsertInt("folder_type", 7);
    // A reference into state, which lives to the end of the test, so the saved job can be compared
    // with it there.
    BencodedDict& job = state.InsertList("transfer_jobs").AppendDict();
    job.InsertCString("path", "/jobs/one");
    job.InsertInt("job_type", 3);
    const ByteVector bytes = state.SerializeToByteVector();
    // Must be in place before the core starts, since the records are read at the start.
    ASSERT_TRUE(WriteGuardedFileBytes(storage_.path() + "/" + kStateFileName, bytes.data(), bytes.size(), false));

    StartCore();
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 0u);
    // Saves explicitly, so that the file read next is the core's own output and not the one
    // written above.
    ASSERT_TRUE(Locked([&] { return core_->SaveState(); }));
    BencodedDict saved;
    ASSERT_EQ(LoadGuardedDictFile(storage_.path() + "/" + kStateFileName, &saved), kGuardedLoaded);
    const auto* savedFolders = static_cast<const BencodedList*>(saved.Get("folders"));
    EXPECT_TRUE(savedFolders == nullptr || savedFolders->GetCount() == 0) << "the folder of an unknown type is dropped";
    const auto* savedJobs = static_cast<const BencodedList*>(saved.Get("transfer_jobs"));
    ASSERT_NE(savedJobs, nullptr);
    ASSERT_EQ(savedJobs->GetCount(), 1u);
    EXPECT_TRUE(savedJobs->At(0)->Equals(job));
}

}  // namespace
