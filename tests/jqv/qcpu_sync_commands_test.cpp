// The sync commands on a real core whose management client makes their
// folders: the location chosen by the machine's traits, the rules between
// two requests for one location, the answers on a folder's tree hash, and
// the paths a request may name.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/PolicyClientFixture.h"
#include "jqv/QcpuTestSupport.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"
#include "jqv/quorbel-cpu/SyncCmds.h"
#include "support/TestFiles.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "util/path/FolderPathMacros.h"
#include "util/time/CoreClock.h"
#include "util/process/ProcessState.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"

namespace qcpu_sync_commands_test {

// The management client's part: replies recorded, folders made by the real
// client from the folder's entry.
class ClientServer final : public QuorbelCpu::IServerMsgCallback {
public:
    void SendServerMessage(BencodedDict&& reply) override { recorder.SendServerMessage(std::move(reply)); }
    BaseTransfer* CreateSyncTransfer(const std::shared_ptr<FolderKey>& key, const BencodedDict& policy) override {
        return client != nullptr ? client->CreateSyncTransfer(key, policy) : nullptr;
    }
    qcputest::ReplyRecorder recorder;
    ManagedClient* client = nullptr;
};

class QcpuSyncCommandsTest : public policytest::PolicyClientFixture {
protected:
    void SetUp() override {
        PolicyClientFixture::SetUp();
        previousCache_ = QuorbelCpu::ICache::Install(std::make_shared<QuorbelCpu::InMemoryResponseCache>(1 << 20));
        server_.client = client_.get();
        job_ = std::make_shared<QuorbelCpu::JobImpl>("run-1", &server_);
    }
    void TearDown() override {
        Locked([&] {
            job_->CancelAll();
            job_.reset();
            return true;
        });
        PolicyClientFixture::TearDown();
        QuorbelCpu::ICache::Install(previousCache_);
    }

    // The folder's "workflowTransfer" entry reaches the job.
    void AllowFolder(const std::string& secret) {
        const std::shared_ptr<FolderKey> key = FolderKey::Create(secret, 1);
        BencodedDict entry = BencodedDictFromJson(R"({"type":"workflowTransfer","name":"wt"})");
        entry.InsertStringChecked("id", key->GetIdHex());
        Locked([&] {
            job_->OnTransferPolicy(key, entry);
            return true;
        });
    }
    // A request n of command cmd with "opts" (JSON) and more members.
    static std::string Request(int n, const std::string& cmd, const std::string& opts, const std::string& more = "") {
        return R"({"id":{"job":"run-1","n":)" + std::to_string(n) + R"(},"cmd":")" + cmd + R"(","opts":)" + opts +
               more + "}";
    }
    static std::string Opts(const char* secretKey, const std::string& secret, const std::string& location,
                            const std::string& more = "") {
        return std::string(R"({")") + secretKey + R"(":")" + secret + R"(","location":")" + location + "\"" + more +
               "}";
    }
    void Send(const std::string& json) {
        Locked([&] {
            try {
                job_->ProcessRequest(BencodedDictFromJson(json));
            } catch (const std::exception&) {
                // Answered by the job; the dispatcher would only log it.
            }
            return true;
        });
    }
    std::vector<std::string> Replies() {
        return Locked([&] { return server_.recorder.replies; });
    }
    // The reply to request n, waited for while the core ticks.
    std::string ReplyTo(int n) {
        const std::string needle = R"("reqId":{"job":"run-1","n":)" + std::to_string(n) + "}";
        std::string found;
        WaitTicking([&] {
            for (const std::string& reply : Replies())
                if (reply.find(needle) != std::string::npos) found = reply;
            return !found.empty();
        });
        return found;
    }
    bool HasReplyTo(int n) {
        const std::string needle = R"("reqId":{"job":"run-1","n":)" + std::to_string(n) + "}";
        for (const std::string& reply : Replies())
            if (reply.find(needle) != std::string::npos) return true;
        return false;
    }
    static size_t LoggedSinceLast(const std::string& needle) {
        size_t n = 0;
        for (const std::string& line : TakeNewLogTexts()) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    size_t RunningCount() {
        return Locked([&] { return job_->GetRunningCount(); });
    }
    // As the dispatcher makes it: under the core lock, as it joins the core thread's tasks.
    static std::string ConstructionError(const std::string& opts) {
        CoreLockGuard lock;
        try {
            QuorbelCpu::SendFunction request(BencodedDictFromJson(Request(1, "sendfiles", opts)), nullptr);
            return "location=" + request.GetLocation();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::string Dir(const std::string& name) {
        const std::string path = data_.path() + "/" + name;
        ::mkdir(path.c_str(), 0700);
        return path;
    }

    ClientServer server_;
    std::shared_ptr<QuorbelCpu::JobImpl> job_;
    std::shared_ptr<QuorbelCpu::ICache> previousCache_;
    const std::string rw_{GenerateSyncSecret().GetUnprotected()};
};

TEST_F(QcpuSyncCommandsTest, LocationsFollowTheMachinesTraits) {
    const std::vector<std::string>& traits = QuorbelCpu::MachineTraits();
    ASSERT_EQ(traits.size(), 4u);
    EXPECT_EQ(traits[0], "Linux");
    std::string listed;
    for (const std::string& trait : traits) listed += (listed.empty() ? "" : ", ") + trait;
    const std::string home = BuildPathMacroTable().at("%HOME%");
    const std::string secret = R"("rw_secret":")" + rw_ + "\"";
    struct Case {
        std::string opts;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"{" + secret + R"(,"location":{"darwin":"/d","linux":"/l"}})", "location=/l"},
        // The system name goes before the hardware name.
        {"{" + secret + R"(,"location":{")" + traits[1] + R"(":"/hw","LINUX":"/l"}})", "location=/l"},
        {"{" + secret + R"(,"location":{")" + traits[1] + R"(":"/hw","solaris":"/s"}})", "location=/hw"},
        {"{" + secret + R"(,"location":{"linux":5}})", "Location should be a string"},
        {"{" + secret + R"(,"location":{"solaris":"/s"}})",
         "No suitable location found for traits of this machine, traits=" + listed},
        {"{" + secret + R"(,"location":"%HOME%/x/../y"})", "location=" + home + "/y"},
        {"{" + secret + R"(,"location":7})", "Location should be either string or dictionary"},
        {"{" + secret + "}", "Location attribute is missing"},
        {R"({"ro_secret":"x","location":"/l"})", "sync command is incorrectly formatted"},
        {R"({"rw_secret":7,"location":"/l"})", "sync command is incorrectly formatted"},
        {R"("opts")", "sync command is incorrectly formatted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opts);
        EXPECT_EQ(ConstructionError(c.opts), c.result);
    }
}

TEST_F(QcpuSyncCommandsTest, TheFolderDescriptionOfEachCommand) {
    struct Case {
        const char* cmd;
        std::string more;
        std::string description;
    };
    const std::string secret = "\"secret\":\"" + rw_ + "\"";
    const std::vector<Case> cases = {
        {"sendfiles", "", R"({"name":"wt","path":"/l","preferences":{"lazy_indexing":0,"prio":3},)" + secret + "}"},
        {"sendfiles", R"(,"files":["/x/a"])",
         R"({"name":"wt","path":"/l","preferences":{"enable_placeholders":0,"lazy_indexing":0,"prio":3,"sync_level":1},)" +
             secret + R"(,"virtual":1})"},
        // What the console asks for stays.
        {"sendfiles", R"(,"options":{"lazy_indexing":1})",
         R"({"name":"wt","path":"/l","preferences":{"lazy_indexing":1,"prio":3},)" + secret + "}"},
        {"recvfiles", R"(,"files":["a"],"options":{"sync_level":0,"x":"y"})",
         R"({"name":"wt","path":"/l","preferences":{"enable_placeholders":0,"prio":3,"sync_level":1,"x":"y"},)" +
             secret + "}"},
        {"checkrecv", "", R"({"name":"wt","path":"/l","preferences":{"prio":3},)" + secret + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + c.more);
        // A request joins and leaves the core thread's tasks under the core lock.
        CoreLockGuard lock;
        const char* key = std::string(c.cmd) == "sendfiles" ? "rw_secret" : "ro_secret";
        const QuorbelCpu::RequestFactory* factory = QuorbelCpu::FindCommand(QuorbelCpu::Commands(), c.cmd);
        ASSERT_NE(factory, nullptr);
        const auto request = std::dynamic_pointer_cast<QuorbelCpu::BasicSyncFunction>(
            (*factory)(BencodedDictFromJson(Request(1, c.cmd, Opts(key, rw_, "/l", c.more))), job_.get()));
        ASSERT_NE(request, nullptr);
        BencodedDict description = BencodedDictFromJson(R"({"name":"wt","path":"/old","preferences":{"prio":3}})");
        request->FillFolderDescription(description);
        EXPECT_EQ(BencToJson(description), c.description);
    }
}

TEST_F(QcpuSyncCommandsTest, TwoRequestsForOneLocation) {
    const std::string ro(GenerateSyncSecret().GetUnprotected());
    const std::string other(GenerateSyncSecret().GetUnprotected());
    const std::string keyId = FolderKey::Create(ro, 1)->GetIdHex();
    const std::string location = Dir("recv");
    AllowFolder(ro);
    // One hold of the core lock: nothing of the folder moves meanwhile.
    Locked([&] {
        for (const std::string& json : {
                 Request(1, "recvfiles", Opts("ro_secret", ro, location), R"(,"retry":1)"),
                 Request(2, "recvfiles", Opts("ro_secret", ro, location), R"(,"retry":1)"),
                 Request(3, "sendfiles", Opts("rw_secret", other, location)),
                 Request(4, "recvfiles", Opts("ro_secret", ro, location, R"(,"files":["a"])")),
                 Request(5, "recvfiles", Opts("ro_secret", ro, location), R"(,"retry":2)"),
             }) {
            try {
                job_->ProcessRequest(BencodedDictFromJson(json));
            } catch (const std::exception&) {
            }
        }
        return true;
    });
    const std::vector<std::string> replies = Replies();
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies[0], R"({"error":"Rezo message for )" + keyId +
                              R"( is expired, ignored","m":"quorbelCpu","reqId":{"job":"run-1","n":2}})");
    const std::string used = R"({"error":"Location )" + location + R"( is being used for other transfer",)";
    EXPECT_EQ(replies[1], used + R"("m":"quorbelCpu","reqId":{"job":"run-1","n":3}})");
    EXPECT_EQ(replies[2], used + R"("m":"quorbelCpu","reqId":{"job":"run-1","n":4}})");
    // The retry took the folder over; the first request ended unanswered.
    EXPECT_EQ(LoggedSinceLast("Reusing existing folder id="), 1u);
    EXPECT_FALSE(HasReplyTo(1));
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 1u);
    EXPECT_LE(RunningCount(), 1u);
}

TEST_F(QcpuSyncCommandsTest, SendAnswersWithTheIndexedTreeHash) {
    const std::string location = Dir("send");
    ASSERT_TRUE(testsupport::WriteFile(location + "/a.txt", "alpha"));
    AllowFolder(rw_);
    Send(Request(1, "sendfiles", Opts("rw_secret", rw_, location)));
    const std::string answer = ReplyTo(1);
    const std::string prefix = R"({"m":"quorbelCpu","reqId":{"job":"run-1","n":1},"value":")";
    ASSERT_EQ(answer.compare(0, prefix.size(), prefix), 0) << answer;
    const std::string hash = answer.substr(prefix.size(), answer.size() - prefix.size() - 2);
    EXPECT_FALSE(hash.empty());
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;
    // The folder was made for it and stays after the answer.
    QuorbelCpuSyncFolder* folder = Locked([&] {
        return core_->GetTransfers().size() == 1 ? dynamic_cast<QuorbelCpuSyncFolder*>(core_->GetTransfers().front())
                                                 : nullptr;
    });
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(Locked([&] { return folder->GetPath(); }), location);

    // A new request on the folder, complete and unchanged, still answers:
    // this request has had no hash yet.
    Send(Request(3, "sendfiles", Opts("rw_secret", rw_, location)));
    EXPECT_EQ(ReplyTo(3), R"({"m":"quorbelCpu","reqId":{"job":"run-1","n":3},"value":")" + hash + "\"}");
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 1u);

    // Nothing is sending any more: stopping finds nothing.
    Send(Request(2, "stopsending", Opts("rw_secret", rw_, location)));
    EXPECT_EQ(ReplyTo(2),
              R"({"error":"no send operation in progress","m":"quorbelCpu","reqId":{"job":"run-1","n":2}})");
}

TEST_F(QcpuSyncCommandsTest, StopSendingEndsARunningSend) {
    const std::string location = Dir("stop");
    AllowFolder(rw_);
    // A new folder is still indexing: the send runs on when the stop comes.
    Locked([&] {
        job_->ProcessRequest(BencodedDictFromJson(Request(1, "sendfiles", Opts("rw_secret", rw_, location))));
        job_->ProcessRequest(BencodedDictFromJson(Request(2, "stopsending", Opts("rw_secret", rw_, location))));
        return true;
    });
    const std::vector<std::string> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              R"({"m":"quorbelCpu","reqId":{"job":"run-1","n":2},"value":{"stoppedSend":{"job":"run-1","n":1}}})");
    EXPECT_EQ(RunningCount(), 0u);
    // Its folder goes.
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return core_->GetTransfers().empty(); }); }));
    // Sent again, the stop is answered from the cache.
    Send(Request(2, "stopsending", Opts("rw_secret", rw_, location)));
    EXPECT_EQ(Replies().size(), 2u);
    EXPECT_EQ(Replies().back(), replies[0]);
}

TEST_F(QcpuSyncCommandsTest, ListedPathsStayInsideTheLocation) {
    const std::string ro(GenerateSyncSecret().GetUnprotected());
    const std::string location = Dir("inside");
    AllowFolder(ro);
    int n = 0;
    for (const char* files : {R"(["../x"])", R"(["/etc/passwd"])", R"(["a/../../b"])", R"(["a//b"])", R"([""])",
                              R"(["ok", 5])"}) {
        SCOPED_TRACE(files);
        Send(Request(++n, "recvfiles", Opts("ro_secret", ro, location, std::string(R"(,"files":)") + files)));
        const std::string reply = ReplyTo(n);
        EXPECT_NE(reply.find(R"("error":"Invalid file path: )"), std::string::npos) << reply;
    }
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 0u);
    EXPECT_EQ(RunningCount(), 0u);
}

TEST_F(QcpuSyncCommandsTest, AFolderThatIsNotVirtualTakesNoListOfFiles) {
    const std::string location = Dir("plain");
    ASSERT_TRUE(testsupport::WriteFile(location + "/a.txt", "alpha"));
    AllowFolder(rw_);
    // Made without a list: a folder over the whole location.
    Send(Request(1, "sendfiles", Opts("rw_secret", rw_, location)));
    ReplyTo(1);
    Send(Request(2, "sendfiles", Opts("rw_secret", rw_, location, R"(,"files":["a.txt"])")));
    const std::string reply = ReplyTo(2);
    EXPECT_NE(reply.find(R"("error":"Folder at )" + location + " cannot take a list of files"), std::string::npos)
        << reply;
}

std::string g_foldersStorage;
std::string ReadFoldersStorage() { return g_foldersStorage; }

TEST_F(QcpuSyncCommandsTest, RestrictedAccessOffersOnlyFilesOfTheFoldersStorage) {
    g_foldersStorage = Dir("storage-root");
    SetFoldersStoragePathReader(ReadFoldersStorage);
    struct ReaderReset {
        ~ReaderReset() { SetFoldersStoragePathReader(nullptr); }
    } readerReset;
    const std::string location = Dir("storage-root/send");
    ASSERT_TRUE(testsupport::WriteFile(location + "/a.txt", "alpha"));
    const std::string outside = Dir("elsewhere") + "/b.txt";
    ASSERT_TRUE(testsupport::WriteFile(outside, "beta"));
    ASSERT_TRUE(Locked([&] { return core_->GetCoreSettings()->Set<bool>(tsid::mc_restricted_access, true); }));
    AllowFolder(rw_);
    Send(Request(1, "sendfiles", Opts("rw_secret", rw_, location, R"(,"files":["a.txt",")" + outside + R"("])")));
    EXPECT_EQ(ReplyTo(1), R"({"error":"This location is not allowed by the user: )" + outside +
                              R"(","m":"quorbelCpu","reqId":{"job":"run-1","n":1}})");
    EXPECT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 0u);
    // Files of the storage are offered.
    Send(Request(2, "sendfiles", Opts("rw_secret", rw_, location, R"(,"files":["a.txt"])")));
    const std::string offered = ReplyTo(2);
    EXPECT_NE(offered.find(R"("value":")"), std::string::npos) << offered;
}

TEST_F(QcpuSyncCommandsTest, ADestroyedFolderEndsItsSend) {
    const std::string location = Dir("gone");
    AllowFolder(rw_);
    uint64_t key = 0;
    Locked([&] {
        job_->ProcessRequest(BencodedDictFromJson(Request(1, "sendfiles", Opts("rw_secret", rw_, location))));
        key = core_->GetTransfers().front()->GetKey();
        // The user removes the folder before it has answered.
        core_->RemoveTransferByKey(key, false);
        return true;
    });
    EXPECT_EQ(ReplyTo(1), R"({"error":"folder destroyed","m":"quorbelCpu","reqId":{"job":"run-1","n":1}})");
    EXPECT_EQ(RunningCount(), 0u);
}

TEST_F(QcpuSyncCommandsTest, AnUnchangedHashKeepsQuietBetweenChecks) {
    const std::string ro(GenerateSyncSecret().GetUnprotected());
    const std::string location = Dir("empty");
    AllowFolder(ro);
    // Nothing to receive: the folder's hash stays empty.
    Send(Request(1, "recvfiles", Opts("ro_secret", ro, location)));
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            const BaseTransfer* folder = core_->GetTransfers().empty() ? nullptr : core_->GetTransfers().front();
            return folder != nullptr && folder->IsIdle();
        });
    }));
    TakeNewLogTexts();
    std::vector<int64_t> quietAt;
    const int64_t start = g_testSteadySeconds.load();
    for (int64_t second = start + 1; second <= start + 200; ++second) {
        g_testSteadySeconds = second;
        SyncMessageThread::Get().Wake();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return CoreNow.load() >= second; }, std::chrono::seconds(10)));
        // The second's work is done once the core lock is free again.
        Locked([] { return true; });
        for (const std::string& line : TakeNewLogTexts())
            if (line.find("hash remains=, keep quiet") != std::string::npos) quietAt.push_back(second);
    }
    ASSERT_GE(quietAt.size(), 2u);
    ASSERT_LE(quietAt.size(), 4u);
    for (size_t i = 1; i < quietAt.size(); ++i) EXPECT_GE(quietAt[i] - quietAt[i - 1], 60) << i;
    EXPECT_FALSE(HasReplyTo(1));
    EXPECT_EQ(RunningCount(), 1u);
}

TEST_F(QcpuSyncCommandsTest, NoSecretReachesAnAnswerOrTheLog) {
    const std::string ro(GenerateSyncSecret().GetUnprotected());
    const std::string location = Dir("quiet");
    AllowFolder(ro);
    TakeNewLogTexts();
    Send(Request(1, "recvfiles", Opts("ro_secret", ro, location), R"(,"retry":1)"));
    Send(Request(2, "recvfiles", Opts("ro_secret", ro, location), R"(,"retry":1)"));
    Send(Request(3, "checkrecv", Opts("ro_secret", ro, location, R"(,"response":{"location":1,"missingFiles":true})"),
                 R"(,"retry":1)"));
    const std::string checked = ReplyTo(3);
    EXPECT_NE(checked.find(R"("location":")" + location + R"(","missingFiles":[]})"), std::string::npos) << checked;
    EXPECT_TRUE(WaitTicking([&] { return Locked([&] { return core_->GetTransfers().empty(); }); }));
    for (const std::string& reply : Replies()) EXPECT_EQ(reply.find(ro), std::string::npos) << reply;
    for (const std::string& line : TakeNewLogTexts()) EXPECT_EQ(line.find(ro), std::string::npos) << line;
}

}  // namespace qcpu_sync_commands_test
