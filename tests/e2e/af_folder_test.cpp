// A folder kept in an Azure file share, end to end: agent A with a local
// folder, agent B with the same folder at the root of a share of the Azure
// Files double (its storage from B's configuration file), agent C with a
// local folder that knows only B. B speaks TLS to the double and trusts its
// test CA alone. The test looks into the share through the double's control
// requests and reads its request log.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/CloudFolderText.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"

namespace e2e {
namespace {

using testsupport::AzureFilesServer;

class AfFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new AzureFilesServer(true); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        testsupport::HeldLoopbackPort heldA, heldB, heldC;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        ASSERT_NE(heldC.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        portC_ = heldC.port();
        folderA_ = root_ / "A";
        folderC_ = root_ / "C";
        a_ = std::make_unique<Agent>("af-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("af-folder-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("af-folder-C", root_ / "home-C");
        b_->program = testsupport::AgentTrustingOnly(server->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        share_ = server->NewShare(info->name());
        ASSERT_FALSE(share_.empty()) << server->Failure();
    }

    void TearDown() override {
        if (server != nullptr && server->Running()) server->ClearFaults();
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}});
        // No "useSSL" or protocol key: the record speaks https.
        const std::string storages = std::string(R"("storages": [{"type": "af", "account": ")") +
                                     AzureFilesServer::kAccount + R"(", "container": ")" + share_ +
                                     R"(", "authType": "key", "key": ")" + AzureFilesServer::kKey +
                                     R"(", "endpoint": ")" + server->Endpoint() + R"("}],)" + "\n  ";
        b_->Configure(portB_, portA_, {{std::string("cloud://af/") + AzureFilesServer::kAccount + "/" + share_, secret_}},
                      storages);
        c_->Configure(portC_, portB_, {{folderC_, secret_}});
        // B writes every debug line: the secret checks below read them all.
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    }
    // "f <path> <size>" and "d <path>" of the share, service files left out.
    std::map<std::string, std::string> Items() {
        std::map<std::string, std::string> items;
        for (const std::string& line : server->Tree(share_)) {
            if (line.size() < 3) continue;
            std::string path = line.substr(2);
            std::string size;
            if (line[0] == 'f') {
                const size_t blank = path.rfind(' ');
                size = path.substr(blank + 1);
                path.resize(blank);
            }
            if (path == ".sync" || path.rfind(".sync/", 0) == 0) continue;
            items[path] = line[0] == 'd' ? "dir" : size;
        }
        return items;
    }
    std::string ShareSha256(const std::string& path) {
        std::string bytes;
        return server->Contents(share_, path, &bytes) ? Sha256Hex(bytes) : "missing";
    }
    // The double's lines from mark on for requests into the test's share.
    std::vector<std::string> ServerLinesSince(size_t mark) const {
        std::vector<std::string> lines;
        const std::string prefix = std::string(" /") + AzureFilesServer::kAccount + "/" + share_;
        for (const std::string& line : server->LogLinesSince(mark))
            if (line.find(prefix) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::string Context() {
        std::string text = "---- share\n";
        for (const std::string& line : server->Tree(share_)) text += line + "\n";
        for (Agent* agent : {a_.get(), b_.get(), c_.get()}) {
            const std::string log = agent->Log();
            text += "---- last of " + agent->Name() + "\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        return text;
    }
    void StopAll() {
        for (Agent* agent : {a_.get(), b_.get(), c_.get()}) {
            if (agent->Process() != nullptr && agent->Process()->Running()) {
                EXPECT_TRUE(agent->Stop(SIGTERM));
            }
        }
    }
    std::string InA(const std::string& relative) const { return folderA_ + "/" + relative; }

    static inline AzureFilesServer* server = nullptr;
    std::string share_;
    testsupport::TempDir root_{"af-folder-"};
    std::string folderA_, folderC_, secret_;
    uint16_t portA_ = 0, portB_ = 0, portC_ = 0;
    std::unique_ptr<Agent> a_, b_, c_;
};

TEST_F(AfFolderTest, FilesAndNestedFoldersReachTheShareAndAThirdAgentFromIt) {
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    const std::map<std::string, std::string> files = {
        {"a.txt", RandomBytes(1000, seed)},
        {"big.bin", RandomBytes(10u << 20, seed + 1)},
        {"sub/deeper/c.txt", RandomBytes(3000, seed + 2)},
    };
    ASSERT_EQ(::mkdir(InA("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(InA("sub/deeper").c_str(), 0755), 0);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(InA(path), bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: A's files and folders reach the share, byte for byte.
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, std::string> items = Items();
        for (const auto& [path, bytes] : files) {
            const auto found = items.find(path);
            if (found == items.end() || found->second != std::to_string(bytes.size())) return false;
            if (ShareSha256(path) != Sha256Hex(bytes)) return false;
        }
        return items.count("sub") == 1 && items.count("sub/deeper") == 1;
    })) << Context();
    for (const auto& [path, bytes] : files) EXPECT_EQ(ShareSha256(path), Sha256Hex(bytes)) << path;

    // The 10 MiB file was written as one create at its final length and
    // ranges of at most 4 MiB; the folders were created level by level;
    // nothing was refused.
    const std::vector<std::string> lines = ServerLinesSince(mark);
    const std::string share = std::string("/") + AzureFilesServer::kAccount + "/" + share_;
    size_t creates = 0, ranges = 0, sub = 0, deeper = 0;
    std::string bigTarget;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        if (line.rfind("PUT ", 0) == 0 && line.find("size=10485760") != std::string::npos) {
            ++creates;
            bigTarget = line.substr(4, line.find(' ', 4) - 4);
        }
        if (line.rfind("PUT " + share + "/sub?restype=directory", 0) == 0 && sub == 0) sub = i + 1;
        // The request base writes the "/" inside a path as %2F.
        if (line.rfind("PUT " + share + "/sub%2Fdeeper?restype=directory", 0) == 0 && deeper == 0) deeper = i + 1;
    }
    EXPECT_EQ(creates, 1u) << Context();
    ASSERT_FALSE(bigTarget.empty()) << Context();
    uint64_t covered = 0;
    for (const std::string& line : lines) {
        if (line.rfind("PUT " + bigTarget + "?comp=range", 0) != 0 && line.rfind("PUT " + bigTarget + "?", 0) != 0)
            continue;
        const size_t at = line.find(" range=bytes=");
        if (line.find("comp=range") == std::string::npos || at == std::string::npos) continue;
        const std::string range = line.substr(at + 13, line.find(' ', at + 13) - at - 13);
        const uint64_t first = std::stoull(range.substr(0, range.find('-')));
        const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
        EXPECT_LE(last - first + 1, 4u << 20) << line;
        covered += last - first + 1;
        ++ranges;
    }
    EXPECT_GE(ranges, 3u);
    EXPECT_EQ(covered, 10u << 20) << ranges << " ranges";
    // The large file, sent in pieces, reached its name as a copy of its
    // partial file made by the share (which cannot rename); no partial file
    // was left.
    EXPECT_NE(bigTarget, share + "/big.bin");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PUT " + share + "/big.bin 202"), lines.end());
    for (const std::string& line : server->Tree(share_)) EXPECT_EQ(line.find(".!sync"), std::string::npos) << line;
    std::string folders;
    for (const std::string& line : lines)
        if (line.find("restype=directory") != std::string::npos && line.rfind("PUT ", 0) == 0) folders += line + "\n";
    EXPECT_GT(sub, 0u) << folders;
    EXPECT_GT(deeper, sub) << "sub/deeper was not created after sub:\n" << folders;

    // Step: C, knowing only B, gets the same bytes from the share.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (Sha256Hex(testsupport::ReadFile(folderC_ + "/" + path)) != Sha256Hex(bytes)) return false;
        return true;
    })) << Context();
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(Sha256Hex(testsupport::ReadFile(folderC_ + "/" + path)), Sha256Hex(bytes)) << path;

    const std::string outputB = b_->Process()->Output();
    StopAll();
    // With every log mask on, neither the account key nor a request's
    // signature or token reached B's log or its output.
    EXPECT_NE(b_->Log().find("HTTP"), std::string::npos) << "B logged no requests";
    for (const std::string& text : {b_->Log(), outputB}) {
        EXPECT_EQ(text.find(AzureFilesServer::kKey), std::string::npos);
        EXPECT_EQ(text.find(std::string("SharedKey ") + AzureFilesServer::kAccount + ":"), std::string::npos);
        EXPECT_EQ(text.find("Bearer "), std::string::npos);
    }
}

TEST_F(AfFolderTest, AServerGoneDuringTheRangesLeavesTheFileUntilItIsBack) {
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    const std::string bytes = RandomBytes(10u << 20, seed);
    ASSERT_TRUE(testsupport::WriteFile(InA("big.bin"), bytes));
    // Slow ranges: the server is stopped while they go up.
    testsupport::CloudFault slow(testsupport::CloudFault::Kind::Delay, "PUT", "comp=range", -1);
    slow.delayMs = 20;
    ASSERT_TRUE(server->AddFault(slow)) << server->Failure();
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: the server goes while B writes the file's ranges.
    const auto ranges = [&] {
        size_t count = 0;
        for (const std::string& line : ServerLinesSince(mark)) count += line.find("comp=range") != std::string::npos;
        return count;
    };
    ASSERT_TRUE(PollUntil([&] { return ranges() >= 5; })) << Context();
    server->Stop();
    const size_t logAtStop = b_->Log().size();
    // B reports the failed writes and the file is not placed; A's file stays.
    EXPECT_TRUE(PollUntil([&] {
        const std::string log = b_->Log().substr(logAtStop);
        return log.find("Connection refused") != std::string::npos || log.find("ECONNREFUSED") != std::string::npos ||
               log.find("connection refused") != std::string::npos;
    })) << Context();
    EXPECT_EQ(Sha256Hex(testsupport::ReadFile(InA("big.bin"))), Sha256Hex(bytes));
    // Down for a while: B keeps the partial file and its pieces, and lives.
    ::sleep(10);
    ASSERT_TRUE(b_->Process()->Running()) << b_->Process()->Ending();

    // Step: back, the file is completed with A's bytes.
    ASSERT_TRUE(server->Restart()) << server->Failure();
    ASSERT_TRUE(server->AddFault(slow)) << server->Failure();
    EXPECT_TRUE(PollUntil([&] { return ShareSha256("big.bin") == Sha256Hex(bytes); })) << Context();
    for (const std::string& line : server->Tree(share_)) EXPECT_EQ(line.find(".!sync"), std::string::npos) << line;
    EXPECT_EQ(Sha256Hex(testsupport::ReadFile(InA("big.bin"))), Sha256Hex(bytes));
    // The file's name was never written half: the first write to it is
    // the copy of the whole partial file.
    const std::string target = std::string("PUT /") + AzureFilesServer::kAccount + "/" + share_ + "/big.bin";
    for (const std::string& line : server->LogLines()) {
        if (line.rfind(target + " ", 0) != 0 && line.rfind(target + "?", 0) != 0) continue;
        EXPECT_EQ(line, target + " 202");
        break;
    }
    StopAll();
}

}  // namespace
}  // namespace e2e
