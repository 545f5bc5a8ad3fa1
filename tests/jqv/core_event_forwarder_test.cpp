// Core events as the management client hears them, on a real core with real
// folders and jobs: which shares are marked for the next status report, the
// full report after a pause of the core, the job list forgetting a removed
// transfer, archived events logs entering the events archive; and over a
// real console connection, a renamed device's new hello.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/services/TransferEventsArchive.h"
#include "errors/ErrorInfo.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/CoreEventForwarder.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyJobs.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "settings/GlobalSettingsValues.h"
#include "support/TestConsole.h"
#include "util/bencode/bencoding.h"

namespace core_event_forwarder_test {

// What the forwarder hands the status reports. Callbacks come on the core
// thread; the test thread reads under the same mutex.
class MarkRecorder {
public:
    CoreEventForwarder::Marks Marks() {
        return {[this](const std::string& id) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    marked_.push_back(id);
                },
                [this] { ++fullRequests_; }};
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(marked_, {});
    }
    bool Has(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(marked_.begin(), marked_.end(), id) != marked_.end();
    }
    int FullRequests() const { return fullRequests_.load(); }

private:
    std::mutex mutex_;
    std::vector<std::string> marked_;
    std::atomic<int> fullRequests_{0};
};

class ForwarderOnCore : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0xAB)));
        client_ = std::make_shared<ManagedClient>(core_->GetRunContext(), [] { return int64_t{5000}; });
        Locked([&] {
            client_->Init(nullptr, config);
            return true;
        });
        forwarder_ = std::make_unique<CoreEventForwarder>(*client_, core_->GetEventsArchive(), marks_.Marks());
        ASSERT_TRUE(forwarder_->Attach());
    }
    void TearDown() override {
        forwarder_.reset();
        if (client_) Locked([&] {
                client_->Shutdown();
                client_.reset();
                return true;
            });
        CoreFoldersFixture::TearDown();
    }

    BaseTransfer* AddFolder(const std::string& name) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = name;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        return folder;
    }
    // A console transfer job bound under id, made by the client's own job code.
    TransferJob* AddJob(const std::string& id) {
        BencodedDict job;
        job.InsertString("id", id.c_str());
        job.InsertString("name", id.c_str());
        job.InsertString("path", "%GETFILES%");
        auto entry = std::make_shared<PolicyJobEntry>("transfer", job, FolderKey::Create(GenerateSyncSecret(), 2));
        return Locked([&]() -> TransferJob* {
            if (client_->ProcessTransferJob(entry, nullptr) != kJobUpToDate) return nullptr;
            auto found = client_->GetJobs().jobMap.find(id);
            return found == client_->GetJobs().jobMap.end() ? nullptr : dynamic_cast<TransferJob*>(found->second);
        });
    }
    static std::string IdOf(BaseTransfer* transfer) {
        CoreLockGuard lock;
        return transfer->GetKeyIdText();
    }

    testsupport::TempDir data_{"forwarder-"};
    MarkRecorder marks_;
    std::shared_ptr<ManagedClient> client_;
    std::unique_ptr<CoreEventForwarder> forwarder_;
};

TEST_F(ForwarderOnCore, UnreportedSharesAreLeftOutOnlyByTheFilteredCallbacks) {
    BaseTransfer* folder = AddFolder("F");
    ASSERT_NE(folder, nullptr);
    TransferJob* expired = AddJob("job-1");
    ASSERT_NE(expired, nullptr);
    Locked([&] {
        expired->SetState(JobState::EXPIRED);
        return true;
    });
    const std::string folderId = IdOf(folder);
    const std::string jobId = IdOf(expired);
    ASSERT_FALSE(folderId.empty());
    ASSERT_NE(folderId, jobId);
    // Off the core's lists: only the calls below reach it.
    forwarder_->Detach();
    marks_.Take();

    using Raise = std::function<void(CoreEventForwarder&, BaseTransfer*)>;
    struct Row {
        const char* name;
        Raise raise;
        bool filtered;
    };
    const Row rows[] = {
        {"state", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferStateChanged(t); }, false},
        {"speed", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferSpeedChanged(t, 10, 20); }, false},
        {"peer stats pass", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferStatsUpdated(t, 1, 2); }, false},
        {"error", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferError(t, ErrorInfo()); }, true},
        {"error added", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferErrorAdded(t, nullptr); }, true},
        {"error removed", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferErrorRemoved(t, nullptr); }, true},
        {"status", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferStatusChanged(t); }, true},
        {"tree hash", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferTreeHashChanged(t); }, true},
        {"sizes", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferSizeChanged(t); }, true},
        {"indexing", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferIndexingChanged(t); }, true},
        {"paused", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnTransferPaused(t, false); }, true},
        {"local file added", [](CoreEventForwarder& f, BaseTransfer* t) { f.OnLocalFileAdded(nullptr, t); }, true},
        {"download complete",
         [](CoreEventForwarder& f, BaseTransfer* t) { f.OnFileDownloadingComplete(nullptr, t, true); }, true},
    };
    for (const Row& row : rows) {
        Locked([&] {
            row.raise(*forwarder_, folder);
            row.raise(*forwarder_, expired);
            return true;
        });
        const std::vector<std::string> expected =
            row.filtered ? std::vector<std::string>{folderId} : std::vector<std::string>{folderId, jobId};
        EXPECT_EQ(marks_.Take(), expected) << row.name;
    }

    // Without a console nothing filtered is reported, even of a live folder.
    // Set under the same lock as each call: the client's own attempts to
    // reach its console change its state on the core thread meanwhile.
    for (const Row& row : rows) {
        Locked([&] {
            client_->SetState(ManagedClient::NOT_CONFIGURED, std::string());
            row.raise(*forwarder_, folder);
            return true;
        });
        EXPECT_EQ(marks_.Take(), row.filtered ? std::vector<std::string>{} : std::vector<std::string>{folderId})
            << row.name;
    }
}

TEST_F(ForwarderOnCore, AFileAddedOnDiskMarksItsFolder) {
    BaseTransfer* folder = AddFolder("Scanned");
    ASSERT_NE(folder, nullptr);
    const std::string id = IdOf(folder);
    std::ofstream(data_.path() + "/Scanned/new.txt") << "content";
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        {
            CoreLockGuard lock;
            if (auto fc = folder->GetFilesController()) fc->ForceScan(std::string(), "test");
        }
        return marks_.Has(id);
    }));
}

TEST_F(ForwarderOnCore, PausingAndResumingTheCoreAskForFullReports) {
    Locked([&] {
        core_->Pause(SuspendState::kUserPause, 0);
        return true;
    });
    EXPECT_EQ(marks_.FullRequests(), 1);
    Locked([&] {
        core_->Resume(SuspendState::kUserPause);
        return true;
    });
    EXPECT_EQ(marks_.FullRequests(), 2);
}

TEST_F(ForwarderOnCore, ARemovedTransferLeavesTheJobListUnderWhicheverIdItWasBound) {
    BaseTransfer* removed = AddFolder("Removed");
    BaseTransfer* kept = AddFolder("Kept");
    ASSERT_NE(removed, nullptr);
    ASSERT_NE(kept, nullptr);
    Locked([&] {
        client_->GetJobs().jobMap["another-id"] = removed;
        client_->GetJobs().jobMap[kept->GetKeyIdText()] = kept;
        return true;
    });
    ASSERT_TRUE(Locked([&] { return core_->DeactivateTransfer(removed, false); }));
    Locked([&] {
        EXPECT_EQ(client_->GetJobs().jobMap.count("another-id"), 0u);
        EXPECT_EQ(client_->GetJobs().jobMap.size(), 1u);
        return true;
    });
}

TEST_F(ForwarderOnCore, AnArchivedEventsLogIsRecordedOnceUnderItsShareId) {
    const std::shared_ptr<TransferEventsArchiveController> archive = core_->GetEventsArchive();
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return archive->IsReady();
    }));
    const std::string path = data_.path() + "/events/events_log_ab12_7200.zip";
    Locked([&] {
        ForEachCoreListener([&](SyncCoreListener* l) { l->OnTransferEventLogArchived("ab12", path); });
        return true;
    });
    Locked([&] {
        EXPECT_EQ(archive->GetAllArchives("ab12"), std::vector<std::string>{path});
        EXPECT_TRUE(archive->GetAllArchives("cd34").empty());
        return true;
    });
}

// The core's own management client on a real console connection.
class ForwarderOverConsole : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NE(console_.Port(), 0);
        // The console's frames are read up to this size (MiB).
        savedPacketSize_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;
        ManagementClient::Install();
        console_.OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = console_.Address();
        StartCore(config);
    }
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
        g_coreSettings.max_packet_size = savedPacketSize_;
    }
    bool Connected() {
        return testsupport::WaitUntil([&] {
            return Locked([&] {
                return static_cast<ManagedClient*>(core_->GetConsoleClient())->GetState() == ManagedClient::CONNECTED;
            });
        });
    }

    testsupport::TestConsole console_;
    int32_t savedPacketSize_ = 0;
};

TEST_F(ForwarderOverConsole, ARenamedDeviceGreetsTheConsoleAgainWithItsNewName) {
    ASSERT_TRUE(Connected());
    const size_t from = console_.Frames().size();
    core_->SetDeviceName("Renamed box");
    const std::optional<testsupport::TestConsole::Frame> hello =
        console_.WaitFor("id", std::chrono::seconds(30), from);
    ASSERT_TRUE(hello.has_value());
    const std::optional<testsupport::JsonValue> message = testsupport::ParseJson(hello->payload);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->String("name"), "Renamed box");
}

}  // namespace core_event_forwarder_test
