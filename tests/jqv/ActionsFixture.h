#pragma once
// The console's action handler on a real core: its jobs run on a real
// one-thread disk pool and complete on the core thread. What it would send to
// the console is kept as JSON texts; the realtime and election requests it
// hands to its client are recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "jqv/MCActionsHandler.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace actionstest {

inline BencodedDict RequestFromJson(const std::string& json) {
    BencEntity value = BencJson::FromJson(json);
    EXPECT_EQ(value.GetType(), BENC_DICT) << json;
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
}

class ActionsFixture : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartCore());
        handler_ = MakeHandler(true);
    }
    void TearDown() override {
        // After what the core thread was handed for it.
        OnCore([&] { handler_.reset(); });
        CoreFoldersFixture::TearDown();
    }

    // A handler on the core's pools whose replies land in Sent(); without
    // workers, jobs meant for the worker pool cannot be queued.
    std::shared_ptr<MCActionsHandler> MakeHandler(bool withWorkers) {
        MCActionsHandler::Pools pools;
        pools.diskIo = core_->GetDiskIO();
        pools.actionPoolId = core_->GetDiskIO()->CreateAnonymousPool(1, false);
        actionPoolId_ = pools.actionPoolId;
        if (withWorkers) {
            pools.workers = core_->GetWorkerPool();
            pools.workerQueue = core_->GetWorkerPool()->GetDefaultCompletionQueue();
        }
        MCActionsHandler::ClientLinks links;
        links.send = [this](BencodedDict&& message) {
            if (onSend_) onSend_(message);
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(BencToJson(message));
        };
        links.realtime = [this](MCActionsHandler::RealtimeKind kind, const BencodedDict& request) {
            std::lock_guard<std::mutex> lock(mutex_);
            realtime_.emplace_back(kind, request.GetStringCopy("source"));
        };
        links.electedClusterLeader = [this](const BencodedDict& request) {
            std::lock_guard<std::mutex> lock(mutex_);
            elected_.push_back(request.GetStringCopy("token"));
        };
        links.restrictedAccess = [this] { return restricted_.load(); };
        // Core thread, as the client's job map.
        links.lookupTransfer = [this](const std::string& id) -> BaseTransfer* {
            const auto found = jobRuns_.find(id);
            return found != jobRuns_.end() ? found->second : nullptr;
        };
        links.serverAddress = [this] { return serverAddress_; };
        links.runContext = [this] { return core_->GetRunContext(); };
        return std::make_shared<MCActionsHandler>(alive_, std::move(links), std::move(pools));
    }

    void Act(const std::string& json) {
        const BencodedDict request = RequestFromJson(json);
        // Actions arrive on the core thread.
        OnCore([&] { handler_->OnAction(request); });
    }
    std::string Cancel(const std::string& token) {
        const BencodedDict request = RequestFromJson(R"({"m":"action_cancel","token":")" + token + "\"}");
        std::string reply;
        OnCore([&] { reply = BencToJson(handler_->OnActionCancel(request)); });
        return reply;
    }
    std::vector<std::string> Sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // The reply at index, waiting for it; empty when none came.
    std::string WaitSent(size_t index) const {
        std::string out;
        testsupport::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sent_.size() <= index) return false;
            out = sent_[index];
            return true;
        });
        return out;
    }
    // The reply at index as parsed JSON.
    testsupport::JsonValue WaitReply(size_t index) const {
        const std::string text = WaitSent(index);
        std::optional<testsupport::JsonValue> value = testsupport::ParseJson(text);
        EXPECT_TRUE(value.has_value()) << "no reply " << index;
        return value.value_or(testsupport::JsonValue());
    }
    bool WaitUnregistered(const std::string& token) {
        return testsupport::WaitUntil([&] { return Locked([&] { return !handler_->IsRegistered(token); }); });
    }

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::atomic<bool> restricted_{false};
    // The management server's address the handler sees; core thread.
    std::string serverAddress_ = "console.test:8444";
    int64_t actionPoolId_ = 0;
    std::shared_ptr<MCActionsHandler> handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::vector<std::pair<MCActionsHandler::RealtimeKind, std::string>> realtime_;
    std::vector<std::string> elected_;
    // The console's job run ids of the core's transfers; core lock held.
    std::map<std::string, BaseTransfer*> jobRuns_;
    // Runs on the core thread as each reply is sent; set before the request.
    std::function<void(const BencodedDict&)> onSend_;
};

}  // namespace actionstest
