#pragma once
// A management client on a real core, with the history reporter's "Apply
// policy" events recorded: the fixture of the tests of a policy's
// application.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "events/AsyncCoreListeners.h"
#include "errors/ErrorInfo.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/SyncSecret.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/ManagementClient.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace policytest {

struct RecordedEvent {
    std::shared_ptr<const HistoryEvent> event;
    uint64_t transferId = 0;
};

class EventRecorder final : public HistoryEventHandler {
public:
    void OnHistoryEvent(const std::shared_ptr<const HistoryEvent>& event, uint64_t transferId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event, transferId});
    }
    // The "Apply policy" events so far.
    std::vector<RecordedEvent> Applied() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : events_)
            if (e.event->kind == 3) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

inline BencodedDict DictFromJson(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    EXPECT_EQ(value.GetType(), BENC_DICT) << json;
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
}

inline std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

class PolicyClientFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        savedReporterSwitch_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 1;
        SetHistoryReporterMaker(
            [](AsyncCoreListeners& hub) { return std::make_shared<HistoryReporter>(&hub.GetRegistry()); });
        BandwidthScheduling::Install();
        StartCore();
        ASSERT_NE(core_->GetHistoryReporter(), nullptr);
        ASSERT_TRUE(Locked([&] { return core_->GetHistoryReporter()->AddHandler(&recorder_); }));
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        // A pinned console: its policies pass without a connection.
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0xAB)));
        client_ = std::make_shared<ManagedClient>(core_->GetRunContext(), [this] { return now_.load(); });
        Locked([&] {
            client_->Init(nullptr, config);
            return true;
        });
    }
    void TearDown() override {
        if (client_) Locked([&] {
                client_->Shutdown();
                client_.reset();
                return true;
            });
        if (core_ != nullptr) Locked([&] { return core_->GetHistoryReporter()->RemoveHandler(&recorder_); });
        CoreFoldersFixture::TearDown();
        SetHistoryReporterMaker({});
        BandwidthScheduling::Uninstall();
        g_coreSettings.enable_history_reporter = savedReporterSwitch_;
    }

    // A "policy" message as the console sends it.
    void Receive(const std::string& json) {
        const std::string message = "{\"m\":\"policy\"," + json.substr(1);
        Locked([&] {
            client_->ProcessMessage(reinterpret_cast<const uint8_t*>(message.data()), message.size());
            return true;
        });
    }
    void Tick(int64_t seconds) {
        for (int64_t i = 0; i < seconds; ++i) {
            ++now_;
            Locked([&] {
                client_->OnSecondsTick(now_.load());
                return true;
            });
        }
    }
    int64_t AppliedId() const { return client_->GetContext().policyId; }
    SyncFolder* AddFolder(const std::string& path) {
        AddTransferParams params;
        params.path = path;
        params.secret = GenerateSyncSecret();
        params.name = "F1";
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.message;
        return folder != nullptr ? folder->AsSyncFolder() : nullptr;
    }
    size_t TransferCount() {
        return Locked([&] { return core_->GetTransfers().size(); });
    }

    // Joins {"id":id} and the members of policy.
    static std::string WithId(int64_t id, const std::string& policy) {
        const std::string members = policy.substr(1);
        return R"({"id":)" + std::to_string(id) + (members == "}" ? "" : ",") + members;
    }

    EventRecorder recorder_;
    uint8_t savedReporterSwitch_ = 0;
    std::shared_ptr<ManagedClient> client_;
    // The core thread's own ticks read it too.
    std::atomic<int64_t> now_{5000};
    testsupport::TempDir data_{"policy-apply-"};
};

}  // namespace policytest
