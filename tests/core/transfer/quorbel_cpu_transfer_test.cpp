// The transfers of remote functions: the job that hands the dispatcher's
// calls to its job object, and the folder whose tree hash the requests read,
// refused while the folder is busy; the folder on a real core, restored
// from sync.dat.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/state/CoreStateFile.h"
#include "core/NullTransfer.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "events/PeerID.h"
#include "events/SyncCoreListener.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/QuorbelCpuJob.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/process/ProcessState.h"
#include "util/time/CoreClock.h"

namespace quorbel_cpu_transfer_test {

namespace qcfs = std::filesystem;

// The job object as the dispatcher's calls reach it, noted in one line each
// into a log the test shares with a transfer listener.
class NotingJobImpl final : public QuorbelCpu::IJobImpl {
public:
    explicit NotingJobImpl(std::vector<std::string>& log) : log_(log) {}
    bool CancelAll() override {
        log_.push_back("cancel");
        return true;
    }
    void OnTransferPolicy(const std::shared_ptr<FolderKey>&, const BencodedDict& entry) override {
        log_.push_back("announced:" + entry.GetStringCopy("name"));
    }
    void ProcessRequest(const BencodedDict& message) override {
        log_.push_back("command:" + message.GetStringCopy("command"));
    }
    std::string GetId() const override { return "job-17"; }

private:
    std::vector<std::string>& log_;
};

class RemovalNote final : public SyncCoreListener {
public:
    explicit RemovalNote(std::vector<std::string>& log) : log_(log) {}
    void OnTransferRemoved(BaseTransfer*) override { log_.push_back("removed"); }

private:
    std::vector<std::string>& log_;
};

TEST(QuorbelCpuJobTest, RequestsAreCancelledBeforeTheListenersHearOfTheRemoval) {
    std::vector<std::string> log;
    QuorbelCpu::Job* made = nullptr;
    QuorbelCpu::Job job(NullTransfer::TestContext(), [&](QuorbelCpu::Job& self) {
        made = &self;
        return std::make_shared<NotingJobImpl>(log);
    });
    EXPECT_EQ(made, &job);
    RemovalNote note(log);
    ASSERT_TRUE(job.Create(testsupport::TestFolderKey(3, testsupport::CountingPeer(1)), nullptr,
                           {{&note, "note"}}, true, BencodedDict(), BaseTransfer::MCInfo()));
    EXPECT_EQ(job.GetFilesController(), nullptr);

    BencodedDict announced;
    announced.InsertCString("name", "t1");
    job.OnTransferPolicy(nullptr, announced);
    BencodedDict request;
    request.InsertCString("command", "run");
    job.ProcessRequest(request);
    EXPECT_EQ(job.GetRunId(), "job-17");
    EXPECT_EQ(job.GetTransferType(), 2);
    EXPECT_EQ(job.GetTransferKind(), BaseTransfer::kRemoteFunctionJobKind);
    EXPECT_EQ(job.GetAccessType(), 0);
    EXPECT_EQ(job.GetPath(), GetFoldersStoragePath());
    BencodeWriter writer;
    job.Serialize(writer);
    EXPECT_EQ(std::string(writer.Bytes().begin(), writer.Bytes().end()), "de");

    EXPECT_TRUE(job.Remove(false));
    EXPECT_EQ(log, (std::vector<std::string>{"announced:t1", "command:run", "cancel", "removed"}));
}

class QuorbelCpuFolderTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
        qcfs::create_directories(dir_ + "/docs");
        ASSERT_TRUE(testsupport::WriteFile(dir_ + "/a.txt", "alpha"));
        ASSERT_TRUE(testsupport::WriteFile(dir_ + "/docs/b.txt", "beta"));
    }

    // A folder the core shares from its configuration, stopped with its
    // record in sync.dat turned into a remote-function folder's.
    void StoreRemoteFunctionFolder(bool scans) {
        auto config = std::make_shared<SyncConfig>();
        SyncConfig::SharedFolder entry;
        entry.dir = dir_;
        entry.secret = secret_;
        entry.search_lan = false;
        entry.use_sync_trash = false;
        config->shared_folders.push_back(entry);
        StartCore(config);
        BaseTransfer* folder = OnlyFolder();
        ASSERT_NE(folder, nullptr);
        // Without periodic scans the next run never indexes the folder.
        if (!scans) Locked([&] { folder->GetSettings()->Set<int>(tsid::folder_rescan_interval, 0); });
        StopCore();

        BencodedDict state;
        ASSERT_EQ(LoadGuardedDictFile(StatePath(), &state), kGuardedLoaded);
        auto* folders = static_cast<BencodedList*>(state.Get("folders"));
        ASSERT_TRUE(folders != nullptr && folders->GetCount() == 1);
        auto* record = const_cast<BencodedDict*>(folders->GetDict(0));
        ASSERT_EQ(record->GetInt("service_folder", -1), 0);
        record->Erase("folder_type");
        record->InsertInt("folder_type", 1);
        // A peer met before, to hold a merge with.
        const PeerID peer = testsupport::CountingPeer(2);
        record->Erase("peers");
        BencodedDict& stored = record->InsertList("peers").AppendDict();
        stored.InsertString("id", reinterpret_cast<const char*>(peer.bytes.data()), PeerID::kSize);
        stored.InsertInt64("last_seen", CoreWallNow.load() - 60);
        stored.InsertInt64("last_sync_completed", CoreWallNow.load() - 60);
        stored.InsertCString("name", "laptop");
        const ByteVector bytes = state.SerializeToByteVector();
        ASSERT_TRUE(WriteGuardedFileBytes(StatePath(), bytes.data(), bytes.size(), false));
    }
    BaseTransfer* OnlyFolder() {
        return Locked([&]() -> BaseTransfer* {
            return core_->GetFolders().size() == 1 ? core_->GetFolders().front() : nullptr;
        });
    }
    QuorbelCpuSyncFolder* RemoteFunctionFolder() {
        BaseTransfer* folder = OnlyFolder();
        return folder != nullptr ? dynamic_cast<QuorbelCpuSyncFolder*>(folder) : nullptr;
    }
    bool Ready(BaseTransfer* folder) {
        return WaitTicking([&] {
            return Locked([&] {
                const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
                return fc && fc->IsReady();
            });
        });
    }
    // The tree hash for sending, or the text it was refused with.
    std::string SendHashOrRefusal(QuorbelCpuSyncFolder* folder, ByteVector* hash) {
        return Locked([&]() -> std::string {
            try {
                *hash = folder->GetTreeHashForSend();
                return {};
            } catch (const std::runtime_error& refused) {
                return refused.what();
            }
        });
    }
    std::string StatePath() const { return storage_.path() + "/" + kStateFileName; }

    testsupport::TempDir data_{"quorbel_cpu_folder_"};
    const std::string dir_ = data_.path() + "/shared";
    const Secrets::String secret_ = GenerateSyncSecret();
};

TEST_F(QuorbelCpuFolderTest, AStoredRemoteFunctionFolderSurvivesASaveAndARestart) {
    StoreRemoteFunctionFolder(true);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        StartCore();
        QuorbelCpuSyncFolder* folder = RemoteFunctionFolder();
        ASSERT_NE(folder, nullptr);
        ASSERT_TRUE(Ready(folder));
        Locked([&] {
            EXPECT_EQ(folder->GetPath(), dir_);
            EXPECT_EQ(folder->GetFolderType(), SyncFolder::kServiceFolder);
            // Not the agent's service folder: the global pause holds it.
            EXPECT_FALSE(folder->IgnoresGlobalPause());
        });
        StopCore();
        BencodedDict state;
        ASSERT_EQ(LoadGuardedDictFile(StatePath(), &state), kGuardedLoaded);
        const auto* folders = static_cast<const BencodedList*>(state.Get("folders"));
        ASSERT_TRUE(folders != nullptr && folders->GetCount() == 1);
        EXPECT_EQ(folders->GetDict(0)->GetInt("folder_type", -1), 1);
        EXPECT_EQ(folders->GetDict(0)->GetInt("service_folder", -1), 0);
    }
}

TEST_F(QuorbelCpuFolderTest, TheSendHashIsRefusedUntilTheFolderIsIndexed) {
    StoreRemoteFunctionFolder(false);
    StartCore();
    QuorbelCpuSyncFolder* folder = RemoteFunctionFolder();
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(Ready(folder));
    ByteVector hash;
    EXPECT_EQ(SendHashOrRefusal(folder, &hash), "busy indexing folder");
    EXPECT_TRUE(Locked([&] { return folder->GetCachedTreeHash().empty(); }));

    // Scans allowed again: the first one indexes the folder.
    Locked([&] { folder->GetSettings()->Set<int>(tsid::folder_rescan_interval, 86400); });
    std::string refusal;
    ASSERT_TRUE(WaitTicking([&] { return (refusal = SendHashOrRefusal(folder, &hash)).empty(); })) << refusal;
    Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        EXPECT_FALSE(hash.empty());
        EXPECT_EQ(hash, fc->GetTree()->GetTreeHash(true));
        EXPECT_EQ(folder->GetCachedTreeHash(), hash);
        // Nothing to fetch: receiving agrees, and no file is incomplete.
        EXPECT_EQ(folder->GetTreeHashForReceive(), hash);
        EXPECT_TRUE(folder->GetIncompleteFiles().empty());
    });
}

TEST_F(QuorbelCpuFolderTest, AFileWithPiecesMissingIsListedAndHoldsTheReceiveHashBack) {
    StoreRemoteFunctionFolder(true);
    StartCore();
    QuorbelCpuSyncFolder* folder = RemoteFunctionFolder();
    ASSERT_NE(folder, nullptr);
    ByteVector hash;
    ASSERT_TRUE(WaitTicking([&] { return SendHashOrRefusal(folder, &hash).empty(); }));
    Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        SyncFileEntry* b = fc->FindEntryByName("docs/b.txt");
        ASSERT_NE(b, nullptr);
        ASSERT_GT(b->GetTotalPieces(), 0u);
        // As a file announced by a peer and not yet fetched.
        const uint32_t had = b->GetHavePiecesRaw();
        b->SetHavePiecesRaw(0);
        EXPECT_EQ(folder->GetIncompleteFiles(), std::list<std::string>{b->GetFullPath()});
        EXPECT_TRUE(b->ShouldDownload(*fc->GetShareContext()));
        try {
            folder->GetTreeHashForReceive();
            ADD_FAILURE() << "a file left to fetch gave the receive hash";
        } catch (const std::runtime_error& refused) {
            EXPECT_STREQ(refused.what(), "busy receiving data");
        }
        b->SetHavePiecesRaw(had);
        EXPECT_TRUE(folder->GetIncompleteFiles().empty());
        EXPECT_EQ(folder->GetTreeHashForReceive(), hash);
    });
}

TEST_F(QuorbelCpuFolderTest, AMergeInFlightWithAPeerHoldsTheReceiveHashBack) {
    // The stored peer stays for the restart.
    struct KeepPeers {
        const int32_t days = g_coreSettings.peer_expiration_days;
        KeepPeers() { g_coreSettings.peer_expiration_days = 7; }
        ~KeepPeers() { g_coreSettings.peer_expiration_days = days; }
    } keep;
    StoreRemoteFunctionFolder(true);
    StartCore();
    QuorbelCpuSyncFolder* folder = RemoteFunctionFolder();
    ASSERT_NE(folder, nullptr);
    ByteVector hash;
    ASSERT_TRUE(WaitTicking([&] { return SendHashOrRefusal(folder, &hash).empty(); }));
    Locked([&] {
        const std::vector<std::shared_ptr<SyncPeer>> peers = folder->GetPeers();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(folder->GetTreeHashForReceive(), hash);
        peers[0]->stateSyncConnection = std::make_shared<PeerMessageConnection>(peers[0], folder, "merge");
        try {
            folder->GetTreeHashForReceive();
            ADD_FAILURE() << "a merge in flight gave the receive hash";
        } catch (const std::runtime_error& refused) {
            EXPECT_STREQ(refused.what(), "busy receiving data");
        }
        peers[0]->stateSyncConnection.reset();
        EXPECT_EQ(folder->GetTreeHashForReceive(), hash);
    });
}

}  // namespace quorbel_cpu_transfer_test
