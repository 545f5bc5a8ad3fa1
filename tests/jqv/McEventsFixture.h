#pragma once
// A console event queue over a real disk pool and a temporary storage
// folder: its clocks are the test's, its disk jobs complete on a queue the
// test drains, and it joins no core.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "jqv/EventsCache.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/MCEventHandler.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"

namespace mc_events_support {

// Marks the point where every disk job queued before it has run and
// completed (one service thread keeps them in order).
class MarkerJob final : public Worker::Job {
public:
    explicit MarkerJob(std::atomic<bool>& done) : done_(done) {}
    bool Perform() override { return true; }
    bool Complete() override {
        done_ = true;
        return true;
    }

private:
    std::atomic<bool>& done_;
};

class McEventsFixture : public ::testing::Test {
protected:
    McEventsFixture() : dir_("mc_events_") {}

    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
        diskIo_ = std::make_shared<DiskIO>(nullptr, false, [this] { return queueId_; });
        queueId_ = static_cast<int32_t>(diskIo_->RegisterQueue([] {}));
        int64_t service = DiskIO::kServicePoolId;
        diskIo_->EnsurePool(StorageType::Posix, service, std::string(), 1, false);
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        // Every type passes the agent's filter.
        settings_->Set<int>(tsid::events_logging_level, 5);
        context_ = std::make_shared<RunContext>();
        context_->settings = settings_;
        context_->diskIoPool = diskIo_;
    }
    void TearDown() override {
        handler_.reset();
        Drain();
        diskIo_->StopServiceThreads();
        diskIo_->ProcessQueue(queueId_);
        EventsFiles::SetNameSourceForTesting(nullptr);
    }

    MCEventHandler::Options Options() {
        MCEventHandler::Options options;
        options.storageFolder = dir_.path();
        options.steady = [this] { return steady_.load(); };
        options.wall = [this] { return wall_.load(); };
        options.completionQueue = queueId_;
        options.joinCore = false;
        return options;
    }

    // A handler whose metadata has been read.
    MCEventHandler& Make(bool connected = false) {
        handler_ = std::make_shared<MCEventHandler>(context_, [this, connected] { return connected || connected_; },
                                                    Options());
        handler_->Init();
        Drain();
        return *handler_;
    }
    // Read and a policy applied: events go straight to the queue.
    MCEventHandler& MakeReady(bool connected = false) {
        MCEventHandler& handler = Make(connected);
        RunAsCoreThread([&] { handler.OnPolicyApplied(); });
        return handler;
    }

    // Every job queued so far, and those their completions queued, done.
    void Drain() {
        for (int round = 0; round < 4; ++round) {
            std::atomic<bool> done{false};
            auto marker = std::make_unique<MarkerJob>(done);
            marker->SetCompletionQueue(queueId_);
            diskIo_->QueueJob(std::move(marker), DiskIO::kServicePoolId, true);
            ASSERT_TRUE(testsupport::WaitUntil([&] {
                diskIo_->ProcessQueue(queueId_);
                return done.load();
            }));
        }
    }
    void Tick() {
        handler_->OnSecondsTick(wall_);
        Drain();
    }

    std::shared_ptr<HistoryEvent> Event(int32_t type, uint32_t kind = 7, std::string text = "text",
                                        std::string meta = {}) {
        return std::make_shared<HistoryEvent>(kind, Timestamp::FromSeconds(wall_), type, 0, std::move(text), "App",
                                              ByteVector(std::string("{\"k\":1}")), std::move(meta));
    }
    void Report(int32_t type, uint64_t transferId = 0, int count = 1) {
        for (int i = 0; i < count; ++i) handler_->OnHistoryEvent(Event(type), transferId);
    }

    static std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }
    std::string ReadFile(const std::string& relative) const {
        std::ifstream in(dir_.File(relative), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(dir_.File(relative)).parent_path());
        std::ofstream(dir_.File(relative), std::ios::binary) << bytes;
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(dir_.File(relative)); }
    // The ids of a row's first cache in memory.
    std::vector<uint64_t> RowIds(int row) const {
        std::vector<uint64_t> ids;
        std::lock_guard<std::recursive_mutex> hold(handler_->Mutex());
        for (const auto& cache : handler_->Caches().GetRow(row))
            for (const QueuedEvent& event : cache->Events()) ids.push_back(event.id);
        return ids;
    }
    static bool Logged(const std::vector<std::string>& lines, const std::string& needle) {
        for (const std::string& line : lines)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<DiskIO> diskIo_;
    int32_t queueId_ = 0;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<MCEventHandler> handler_;
    std::atomic<int64_t> steady_{1000};
    std::atomic<int64_t> wall_{1700000000};
    std::atomic<bool> connected_{false};
};

}  // namespace mc_events_support
