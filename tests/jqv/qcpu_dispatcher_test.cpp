// The remote-function road in process: console messages through the
// dispatcher to real remote-function job transfers, their job objects and the
// response cache, with a scripted command in the table.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/NullTransfer.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/QcpuTestSupport.h"
#include "jqv/quorbel-cpu/QuorbelCpuDispatcher.h"
#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"
#include "support/TestFolderKey.h"
#include "core/transfer/QuorbelCpuJob.h"

namespace qcpu_dispatcher_test {

using qcputest::ScriptedCommand;

// A remote-function job transfer for a run id, with its job object answering
// through the recorder.
struct RunJob {
    RunJob(const std::string& runId, QuorbelCpu::IServerMsgCallback* server, uint8_t seed)
        : job(NullTransfer::TestContext(), [runId, server, this](QuorbelCpu::Job&) {
              impl = std::make_shared<QuorbelCpu::JobImpl>(runId, server, qcputest::ScriptedCommands());
              return impl;
          }) {
        EXPECT_TRUE(job.Create(testsupport::TestFolderKey(seed, testsupport::CountingPeer(1)), nullptr, {}, true,
                               BencodedDict(), BaseTransfer::MCInfo()));
    }
    std::shared_ptr<QuorbelCpu::JobImpl> impl;
    QuorbelCpu::Job job;
};

class QcpuDispatcherTest : public qcputest::QcpuFixture {
protected:
    // A test clock: the dispatcher's wall-clock seconds.
    time_t now_ = 1000000;
    qcputest::ReplyRecorder server_;
    QuorbelCpu::DispatcherImpl dispatcher_{[this] { return now_; }};

    std::unique_ptr<RunJob> AddJob(const std::string& runId, uint8_t seed = 1) {
        auto made = std::make_unique<RunJob>(runId, &server_, seed);
        dispatcher_.AddJob(&made->job);
        return made;
    }
    void Send(const std::string& json) { dispatcher_.ProcessRequest(Message(json)); }
    std::vector<std::string> TakeReplies() { return std::exchange(server_.replies, {}); }
    std::vector<std::string> TakeNotes() { return std::exchange(ScriptedCommand::Notes(), {}); }
};

TEST_F(QcpuDispatcherTest, EqualIdsInAnyKeyOrderAreOneRequest) {
    auto job = AddJob("r1");
    Send(R"({"m":"quorbelCpu","id":{"job":"r1","a":1,"b":"x"},"cmd":"runfunction","mode":"stay","n":"1"})");
    Send(R"({"cmd":"runfunction","id":{"b":"x","a":1,"job":"r1"},"mode":"stay","n":"2"})");
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"start 1"}));
    EXPECT_EQ(LoggedSinceLast("Request is already in progress, skip"), 1u);
    EXPECT_TRUE(TakeReplies().empty());
    EXPECT_EQ(job->impl->GetRunningCount(), 1u);
}

TEST_F(QcpuDispatcherTest, MessagesWithoutADictionaryIdAreOnlyLogged) {
    auto job = AddJob("r1");
    for (const char* json : {R"({"cmd":"runfunction","mode":"ok"})", R"({"id":"r1","cmd":"runfunction","mode":"ok"})",
                             R"({"id":["r1"],"cmd":"runfunction","mode":"ok"})"}) {
        SCOPED_TRACE(json);
        Send(json);
        EXPECT_EQ(LoggedSinceLast("QuorbelCPU: error processing command: missing request id"), 1u);
    }
    EXPECT_EQ(dispatcher_.GetPendingCount(), 0u);
    EXPECT_TRUE(TakeReplies().empty());
    EXPECT_TRUE(TakeNotes().empty());
}

TEST_F(QcpuDispatcherTest, RequestsBeforeTheirJobRunInOrderOnceItIsAdded) {
    for (const char* n : {"1", "2", "3"})
        Send(std::string(R"({"id":{"job":"later","n":)") + n + R"(},"cmd":"runfunction","mode":"ok","n":")" + n +
             "\"}");
    EXPECT_EQ(LoggedSinceLast("Request queued and will be executed on policy arrival"), 3u);
    EXPECT_EQ(dispatcher_.GetPendingCount(), 3u);
    EXPECT_TRUE(TakeNotes().empty());

    auto other = AddJob("other", 2);
    EXPECT_TRUE(TakeNotes().empty());
    auto job = AddJob("later", 3);
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"start 1", "start 2", "start 3"}));
    EXPECT_EQ(TakeReplies(), (std::vector<std::string>{
                                 R"({"m":"quorbelCpu","reqId":{"job":"later","n":1},"value":"done"})",
                                 R"({"m":"quorbelCpu","reqId":{"job":"later","n":2},"value":"done"})",
                                 R"({"m":"quorbelCpu","reqId":{"job":"later","n":3},"value":"done"})"}));
    EXPECT_EQ(dispatcher_.GetPendingCount(), 0u);
}

TEST_F(QcpuDispatcherTest, WaitingRequestsOlderThanADayAreDropped) {
    struct Case {
        time_t waited;
        size_t left;
    };
    for (const Case c : {Case{86401, 0}, Case{100, 1}, Case{86400, 1}}) {
        SCOPED_TRACE(c.waited);
        QuorbelCpu::DispatcherImpl dispatcher([this] { return now_; });
        dispatcher.ProcessRequest(Message(R"({"id":{"job":"B"},"cmd":"runfunction","mode":"ok"})"));
        now_ += c.waited;
        RunJob job("A", &server_, 4);
        dispatcher.AddJob(&job.job);
        EXPECT_EQ(dispatcher.GetPendingCount(), c.left);
        // A message of any job purges them as well.
        now_ += QuorbelCpu::DispatcherImpl::kPendingLifetime + 1;
        dispatcher.ProcessRequest(Message(R"({"id":{"job":"C"},"cmd":"runfunction","mode":"ok"})"));
        EXPECT_EQ(dispatcher.GetPendingCount(), 1u);
    }
    EXPECT_TRUE(TakeNotes().empty());
}

TEST_F(QcpuDispatcherTest, TheWaitingQueueIsBounded) {
    for (size_t i = 0; i < QuorbelCpu::DispatcherImpl::kMaxPending + 5; ++i)
        Send(R"({"id":{"job":"w","n":)" + std::to_string(i) + R"(},"cmd":"runfunction","mode":"ok","n":")" +
             std::to_string(i) + "\"}");
    EXPECT_EQ(dispatcher_.GetPendingCount(), QuorbelCpu::DispatcherImpl::kMaxPending);
    auto job = AddJob("w");
    const std::vector<std::string> notes = TakeNotes();
    ASSERT_EQ(notes.size(), QuorbelCpu::DispatcherImpl::kMaxPending);
    EXPECT_EQ(notes.front(), "start 5");
}

TEST_F(QcpuDispatcherTest, CancelCommand) {
    auto job = AddJob("r1");
    Send(R"({"id":{"job":"r1","n":1},"cmd":"runfunction","mode":"stay","n":"1"})");
    Send(R"({"id":{"job":"r1","n":2},"cmd":"runfunction","mode":"stay","n":"2"})");
    TakeNotes();
    Send(R"({"id":{"job":"r1","c":1},"cmd":"cancel","cancel":[]})");
    Send(R"({"id":{"job":"r1","c":2},"cmd":"cancel","cancel":[{"job":"r1","n":9}]})");
    EXPECT_TRUE(TakeNotes().empty());
    EXPECT_EQ(TakeReplies(),
              (std::vector<std::string>{R"({"m":"quorbelCpu","reqId":{"c":1,"job":"r1"},"value":"ok"})",
                                        R"({"m":"quorbelCpu","reqId":{"c":2,"job":"r1"},"value":"ok"})"}));

    Send(R"({"id":{"job":"r1","c":3},"cmd":"cancel","cancel":[{"n":2,"job":"r1"},5]})");
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"cancel 2 +folder"}));
    EXPECT_EQ(TakeReplies(), (std::vector<std::string>{
                                 R"({"error":"cancel function is incorrectly formatted","m":"quorbelCpu",)"
                                 R"("reqId":{"c":3,"job":"r1"}})"}));
    EXPECT_EQ(LoggedSinceLast("QuorbelCPU: error processing command: cancel function is incorrectly formatted"), 1u);
    EXPECT_EQ(job->impl->GetRunningCount(), 1u);

    // Answered: the same "cancel" again comes from the cache.
    Send(R"({"id":{"job":"r1","c":1},"cmd":"cancel","cancel":[{"job":"r1","n":1}]})");
    EXPECT_EQ(LoggedSinceLast("Request completed from cache"), 1u);
    EXPECT_EQ(TakeReplies(),
              (std::vector<std::string>{R"({"m":"quorbelCpu","reqId":{"c":1,"job":"r1"},"value":"ok"})"}));
    EXPECT_TRUE(TakeNotes().empty());
    EXPECT_EQ(job->impl->GetRunningCount(), 1u);
}

TEST_F(QcpuDispatcherTest, SuccessIsAnsweredFromTheCacheAndAnErrorRunsAgain) {
    auto job = AddJob("r1");
    for (int round = 0; round < 2; ++round) {
        Send(R"({"id":{"job":"r1","n":1},"cmd":"runfunction","mode":"ok","n":"ok"})");
        Send(R"({"id":{"job":"r1","n":2},"cmd":"runfunction","mode":"fail","n":"fail"})");
    }
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"start ok", "start fail", "start fail"}));
    EXPECT_EQ(TakeReplies(), (std::vector<std::string>{
                                 R"({"m":"quorbelCpu","reqId":{"job":"r1","n":1},"value":"done"})",
                                 R"({"error":"it failed","m":"quorbelCpu","reqId":{"job":"r1","n":2}})",
                                 R"({"m":"quorbelCpu","reqId":{"job":"r1","n":1},"value":"done"})",
                                 R"({"error":"it failed","m":"quorbelCpu","reqId":{"job":"r1","n":2}})"}));
}

TEST_F(QcpuDispatcherTest, RequestsThatCannotBeMadeAreAnsweredWithAnError) {
    struct Case {
        const char* message;
        const char* error;
    };
    auto job = AddJob("r1");
    for (const Case c : {
             Case{R"({"id":{"job":"r1","n":1},"cmd":"RunFunction"})", "unknown command `RunFunction`"},
             Case{R"({"id":{"job":"r1","n":2}})", "unknown command ``"},
             Case{R"({"id":{"job":"r1","n":3},"cmd":"runfunction","mode":"reject"})", "rejected by the constructor"},
             Case{R"({"id":{"job":"r1","n":4},"cmd":"runfunction","mode":"throw"})", "thrown by Execute"},
             Case{R"({"id":{"job":"r1","n":5},"cmd":"sendfiles"})", "sync command is incorrectly formatted"},
         }) {
        SCOPED_TRACE(c.message);
        for (int round = 0; round < 2; ++round) {
            Send(c.message);
            const std::vector<std::string> replies = TakeReplies();
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_NE(replies[0].find(std::string(R"("error":")") + c.error + "\""), std::string::npos) << replies[0];
            EXPECT_NE(replies[0].find(R"("reqId":{"job":"r1","n":)"), std::string::npos) << replies[0];
            EXPECT_EQ(LoggedSinceLast(std::string("QuorbelCPU: error processing command: ") + c.error), 1u);
        }
    }
    EXPECT_EQ(job->impl->GetRunningCount(), 0u);
}

TEST_F(QcpuDispatcherTest, AFolderEntryResumesEveryRequestWaitingForIt) {
    auto job = AddJob("r1");
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    const std::string other(GenerateSyncSecret().GetUnprotected());
    for (const auto& [n, s] : {std::pair{"1", secret}, std::pair{"2", other}, std::pair{"3", secret}})
        Send(std::string(R"({"id":{"job":"r1","n":)") + n + R"(},"cmd":"runfunction","mode":"folder","n":")" + n +
             R"(","secret":")" + s + "\"}");
    EXPECT_EQ(LoggedSinceLast("is not available yet, command queued"), 3u);
    EXPECT_EQ(job->impl->GetWaitingCount(), 3u);
    TakeNotes();

    BencodedDict entry = Message(R"({"type":"workflowTransfer","path":"/p"})");
    entry.InsertStringChecked("workflowTransferId", job->job.GetKeyIdText());
    EXPECT_TRUE(dispatcher_.OnTransferPolicy(FolderKey::Create(secret, 1), entry));
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"start 1", "start 3"}));
    // The recorder makes no folder: both fail, the other folder's request waits.
    EXPECT_EQ(server_.folderRequests.size(), 2u);
    EXPECT_EQ(TakeReplies(),
              (std::vector<std::string>{
                  R"({"error":"Failed setting up sync folder","m":"quorbelCpu","reqId":{"job":"r1","n":1}})",
                  R"({"error":"Failed setting up sync folder","m":"quorbelCpu","reqId":{"job":"r1","n":3}})"}));
    EXPECT_EQ(job->impl->GetWaitingCount(), 1u);

    entry.Set("workflowTransferId", BencodedDictFromJson(R"({"x":"none"})"));
    EXPECT_FALSE(dispatcher_.OnTransferPolicy(FolderKey::Create(other, 1), entry));
    EXPECT_EQ(LoggedSinceLast("Policy specifies QCPU transfer for non-existing QCPU job="), 1u);
}

TEST_F(QcpuDispatcherTest, RemovingAJobCancelsItsRequestsAndDropsItsCachedReplies) {
    auto kept = AddJob("kept", 1);
    auto gone = AddJob("gone", 2);
    Send(R"({"id":{"job":"kept"},"cmd":"runfunction","mode":"ok","n":"k"})");
    Send(R"({"id":{"job":"gone"},"cmd":"runfunction","mode":"ok","n":"g"})");
    for (const char* n : {"1", "2", "3"})
        Send(std::string(R"({"id":{"job":"gone","n":)") + n + R"(},"cmd":"runfunction","mode":"stay","n":")" + n +
             "\"}");
    TakeNotes();
    EXPECT_EQ(gone->impl->GetRunningCount(), 3u);

    EXPECT_TRUE(gone->job.Remove(false));
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"cancel 1 +folder", "cancel 2 +folder", "cancel 3 +folder"}));
    EXPECT_EQ(gone->impl->GetRunningCount(), 0u);
    EXPECT_EQ(dispatcher_.GetJobs(), (std::vector<QuorbelCpu::Job*>{&kept->job}));

    // The removed job's reply is gone from the cache, the other's stays.
    auto cache = std::static_pointer_cast<QuorbelCpu::CacheBase>(QuorbelCpu::ICache::Instance());
    EXPECT_EQ(cache->GetIndexKeys(), (std::list<std::string>{R"({"job":"kept"})"}));
    // A message for the removed run now waits for a job of that run again.
    Send(R"({"id":{"job":"gone"},"cmd":"runfunction","mode":"ok","n":"g"})");
    EXPECT_EQ(dispatcher_.GetPendingCount(), 1u);
}

TEST_F(QcpuDispatcherTest, AJobTheCoreDeletedIsNotFound) {
    auto job = AddJob("r1");
    job.reset();
    Send(R"({"id":{"job":"r1"},"cmd":"runfunction","mode":"ok"})");
    EXPECT_EQ(dispatcher_.GetPendingCount(), 1u);
    EXPECT_TRUE(dispatcher_.GetJobs().empty());
}

TEST_F(QcpuDispatcherTest, RemoveRequestOfARequestNotRunningChangesNothing) {
    auto job = AddJob("r1");
    Send(R"({"id":{"job":"r1","n":1},"cmd":"runfunction","mode":"stay","n":"1"})");
    auto stranger = std::make_shared<ScriptedCommand>(
        Message(R"({"id":{"job":"r1","n":1},"cmd":"runfunction","mode":"stay"})"), job->impl.get());
    job->impl->RemoveRequest(stranger);
    job->impl->RemoveRequest(nullptr);
    EXPECT_EQ(job->impl->GetRunningCount(), 1u);
}

TEST_F(QcpuDispatcherTest, RepliesTrimTextAndReadScriptOutput) {
    struct Case {
        std::string output;
        const char* value;
    };
    auto job = AddJob("r1");
    int n = 0;
    for (const Case& c : {Case{"  ok\r\n", R"("ok")"}, Case{"[1,2]\n", "[1,2]"}, Case{"done\n", R"("done")"},
                          Case{"{\"a\":true} ", R"({"a":true})"}, Case{std::string("text\0rest", 9), R"("text")"},
                          Case{"\t\n", R"("")"}}) {
        SCOPED_TRACE(c.output);
        auto request = std::make_shared<ScriptedCommand>(
            Message(R"({"id":{"job":"r1","n":)" + std::to_string(++n) + "}}"), job->impl.get());
        request->CompleteWithOutput(ByteVector(c.output));
        const std::vector<std::string> replies = TakeReplies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], R"({"m":"quorbelCpu","reqId":{"job":"r1","n":)" + std::to_string(n) +
                                  R"(},"value":)" + c.value + "}");
    }
}

TEST_F(QcpuDispatcherTest, RequestIdFromKeyText) {
    const QuorbelCpu::RequestId fromText(std::string(R"({"n":1, "job":"r1"})"));
    EXPECT_EQ(fromText.Key(), R"({"job":"r1","n":1})");
    EXPECT_EQ(fromText.Job(), "r1");
    EXPECT_EQ(fromText, QuorbelCpu::RequestId(Message(R"({"job":"r1","n":1})")));
    EXPECT_EQ(QuorbelCpu::RequestId(Message(R"({"job":5})")).Job(), "");
    for (const char* bad : {"[1]", "nope", "", "{\"a\":"}) {
        SCOPED_TRACE(bad);
        try {
            QuorbelCpu::RequestId id{std::string(bad)};
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("RequestId failed parsing json ") + bad);
        }
    }
}

}  // namespace qcpu_dispatcher_test

namespace qcpu_dispatcher_test {

TEST_F(QcpuDispatcherTest, SecretsOfARequestNeverReachTheLog) {
    auto job = AddJob("r1");
    Send(R"({"id":{"job":"r1","secret":"S-ID-1","rw_secret":"S-RW-2","ro_secret":"S-RO-3",)"
         R"("creds":{"accessID":"S-AK-4","user":"S-U-5"},"config":["S-C-6"],"plain":"kept-7"},)"
         R"("cmd":"runfunction","mode":"stay"})");
    bool shown = false;
    for (const std::string& line : TakeNewLogTexts()) {
        for (const char* value : {"S-ID-1", "S-RW-2", "S-RO-3", "S-AK-4", "S-U-5", "S-C-6"})
            EXPECT_EQ(line.find(value), std::string::npos) << line;
        shown = shown || (line.find("restarting request id=") != std::string::npos &&
                          line.find("kept-7") != std::string::npos);
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(QuorbelCpu::MaskedRequestText(Message(R"({"creds":{"a":1},"n":[{"secret":"x"}],"config":2})")),
              R"({"config":"***","creds":"***","n":[{"secret":"***"}]})");
}

}  // namespace qcpu_dispatcher_test
