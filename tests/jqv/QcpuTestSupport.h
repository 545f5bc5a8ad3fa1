#pragma once
// What the remote-function tests share: the console's side of a job (the
// replies it sends, recorded), a request whose behaviour the message picks
// ("mode"), and the log lines of the run.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace qcputest {

// The management client's part as the job sees it: every reply as JSON text.
class ReplyRecorder final : public QuorbelCpu::IServerMsgCallback {
public:
    void SendServerMessage(BencodedDict&& reply) override {
        reply.Erase("m");
        reply.InsertCString("m", "quorbelCpu");
        replies.push_back(BencToJson(reply));
    }
    BaseTransfer* CreateSyncTransfer(const std::shared_ptr<FolderKey>&, const BencodedDict& policy) override {
        folderRequests.push_back(BencToJson(policy));
        return nullptr;
    }
    std::vector<std::string> replies;
    std::vector<std::string> folderRequests;
};

// "mode": "stay" runs on until cancelled; "ok" answers "done"; "fail"
// answers the error "it failed"; "folder" needs the folder of "secret";
// "reject" is refused by the constructor; "throw" throws from Execute.
// Every start and cancel is noted with the message's "n".
class ScriptedCommand final : public QuorbelCpu::AbstractRequest {
public:
    ScriptedCommand(const BencodedDict& message, QuorbelCpu::ITaskCallback* job) : AbstractRequest(message, job) {
        if (message.GetString("mode") == "reject") throw std::runtime_error("rejected by the constructor");
    }
    bool Execute(std::vector<std::shared_ptr<AbstractRequest>>&) override {
        Notes().push_back("start " + GetMessage().GetStringCopy("n"));
        const std::string& mode = GetMessage().GetString("mode");
        if (mode == "stay") return true;
        if (mode == "fail") {
            CompleteWithError("it failed");
            return false;
        }
        if (mode == "throw") throw std::runtime_error("thrown by Execute");
        if (mode == "folder") {
            GetJob()->GetOrCreateSyncFolder(GetMessage().GetString("secret"), "/nowhere", [](BencodedDict&) {});
            return false;
        }
        Complete(std::string("done"));
        return false;
    }
    void Cancel(bool removeFolder) override {
        Notes().push_back("cancel " + GetMessage().GetStringCopy("n") + (removeFolder ? " +folder" : ""));
        AbstractRequest::Cancel(removeFolder);
    }
    static std::vector<std::string>& Notes() {
        static std::vector<std::string> notes;
        return notes;
    }
};

// The agent's command table with ScriptedCommand as "runfunction".
inline QuorbelCpu::CommandTable ScriptedCommands() {
    QuorbelCpu::CommandTable table = QuorbelCpu::Commands();
    for (QuorbelCpu::Command& command : table)
        if (command.name == "runfunction") command.factory = &QuorbelCpu::CtorCall<ScriptedCommand>;
    return table;
}

// A fresh in-memory cache for the test; puts back what was there.
class QcpuFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
        ScriptedCommand::Notes().clear();
        previousCache_ = QuorbelCpu::ICache::Install(std::make_shared<QuorbelCpu::InMemoryResponseCache>(1 << 20));
    }
    void TearDown() override {
        QuorbelCpu::ICache::Install(previousCache_);
    }

    static BencodedDict Message(const std::string& json) { return BencodedDictFromJson(json); }
    // How many of the log lines since the last call hold needle.
    static size_t LoggedSinceLast(const std::string& needle) {
        size_t n = 0;
        for (const std::string& line : TakeNewLogTexts()) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    std::shared_ptr<QuorbelCpu::ICache> previousCache_;
};

}  // namespace qcputest
