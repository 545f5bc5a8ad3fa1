// A folder kept in a Google Storage bucket, end to end: agent A with a local
// folder, agent B with the same folder at cloud://gs/p1/bkt/sync on the test
// server's Google Storage mode (s3rver behind the front, over TLS at
// gs.test), agent C with a local folder that knows only B. B reaches gs.test
// through the loopback names of its debug.txt and trusts the test's CA
// alone. The test looks into the bucket with its own signed requests to
// s3rver (s3_bucket_tool.py) and reads the front's log.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/CloudFolderText.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::CloudFault;
using testsupport::CloudServer;

constexpr char kBucket[] = "bkt";

class GsFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new CloudServer(CloudServer::Mode::Gs);
        if (server->Running()) bucketMade = server->MakeBucket(kBucket);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        ASSERT_TRUE(bucketMade) << server->Failure();
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort heldA, heldB, heldC;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        ASSERT_NE(heldC.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        portC_ = heldC.port();
        folderA_ = root_ / "A";
        folderC_ = root_ / "C";
        a_ = std::make_unique<Agent>("gs-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("gs-folder-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("gs-folder-C", root_ / "home-C");
        b_->program = testsupport::AgentTrustingOnly(server->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void TearDown() override {
        if (server != nullptr && server->Running()) server->ClearFaults();
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}});
        // No "useSSL": the record speaks https.
        const std::string storages = std::string(R"("storages": [{"type": "gs", "bucket": ")") + kBucket +
                                     R"(", "project": ")" + CloudServer::kGsProject +
                                     R"(", "authType": "key", "accessID": ")" + CloudServer::kGsAccessId +
                                     R"(", "accessSecret": ")" + CloudServer::kGsSecret + R"(", "endpoint": ")" +
                                     server->Endpoint() + R"("}],)" + "\n  ";
        b_->Configure(portB_, portA_,
                      {{std::string("cloud://gs/") + CloudServer::kGsProject + "/" + kBucket + "/" + prefix_, secret_}},
                      storages);
        c_->Configure(portC_, portB_, {{folderC_, secret_}});
        // B writes every debug line (the secret checks below read them all)
        // and finds gs.test on loopback.
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt",
                                           std::string(R"({"log_mask": "FFFFFFFF", "loopback_names": [")") +
                                               CloudServer::kGsHost + "\"]}"));
        ASSERT_TRUE(Objects().empty());
    }

    // The bucket as s3rver holds it, asked directly (no front, no TLS).
    testsupport::ToolRun Bucket(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(QUORBEL_S3_BUCKET_TOOL), std::to_string(server->ServerPort()),
                                        kBucket};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    // key -> size of every object under the folder's prefix.
    std::map<std::string, uint64_t> Objects() {
        const testsupport::ToolRun run = Bucket({"list", prefix_ + "/"});
        return run.exit == 0 ? KeySizes(run.output) : std::map<std::string, uint64_t>();
    }
    std::map<std::string, std::string> Meta(const std::string& key) {
        const testsupport::ToolRun run = Bucket({"meta", key});
        std::map<std::string, std::string> meta;
        for (const std::string& line : TextLines(run.output)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) meta[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return meta;
    }
    std::string ObjectSha256(const std::string& key) {
        const testsupport::ToolRun run = Bucket({"sha256", key});
        return run.exit == 0 && run.output.size() >= 64 ? run.output.substr(0, 64) : "failed: " + run.output;
    }
    // The front's lines from mark on for requests into the bucket.
    std::vector<std::string> FrontLinesSince(size_t mark) const {
        std::vector<std::string> lines;
        for (const std::string& line : server->LogLinesSince(mark))
            if (line.find(std::string(" /") + kBucket) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::string Context() {
        std::string text = "---- bucket\n";
        for (const auto& [key, size] : Objects()) text += key + " " + std::to_string(size) + "\n";
        text += "---- front\n";
        const std::vector<std::string> lines = server->LogLines();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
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

    static inline CloudServer* server = nullptr;
    static inline bool bucketMade = false;
    std::string prefix_ = "sync";
    testsupport::TempDir root_{"gs-folder-"};
    std::string folderA_, folderC_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0, portC_ = 0;
    std::unique_ptr<Agent> a_, b_, c_;
};

TEST_F(GsFolderTest, FilesReachTheBucketAndAThirdAgentAndUnusableNamesStayOut) {
    ConfigureAll();
    // Names no folder can hold as a path, met by B's first listings of its
    // folder. s3rver stores no key with an empty, "." or ".." component:
    // those listings get them from the front.
    CloudFault odd;
    odd.kind = CloudFault::Kind::Reply;
    odd.method = "GET";
    odd.match = "prefix=sync%2F";
    odd.count = 2;
    odd.status = 200;
    odd.body = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") +
               R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>)" + kBucket +
               R"(</Name><Prefix>sync/</Prefix><KeyCount>5</KeyCount><MaxKeys>1000</MaxKeys>)"
               R"(<IsTruncated>false</IsTruncated>)";
    for (const char* key : {"sync/../escaped.txt", "sync/a//b.txt", "sync/./dot.txt", "sync/x/../../up.txt",
                            "sync/.."})
        odd.body += std::string("<Contents><Key>") + key +
                    "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"0123\"</ETag>"
                    "<Size>19</Size><StorageClass>STANDARD</StorageClass></Contents>";
    odd.body += "</ListBucketResult>";
    ASSERT_TRUE(server->AddFault(odd));

    const uint32_t seed = std::random_device{}();
    // One object written at once, one uploaded in parts (12 MiB is more than
    // two 5 MiB parts), one in a folder.
    const std::map<std::string, std::string> files = {
        {"a.txt", RandomBytes(1000, seed)},
        {"big.bin", RandomBytes(12u << 20, seed + 1)},
        {"sub/c.txt", RandomBytes(3000, seed + 2)},
    };
    ASSERT_EQ(::mkdir((folderA_ + "/sub").c_str(), 0755), 0);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/" + path, bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: A's files reach the bucket, byte for byte.
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        for (const auto& [path, bytes] : files) {
            const auto found = objects.find(prefix_ + "/" + path);
            if (found == objects.end() || found->second != bytes.size()) return false;
        }
        return true;
    })) << Context();
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ObjectSha256(prefix_ + "/" + path), Sha256Hex(bytes));
        // The file's time and mode travel in the object's metadata.
        const std::map<std::string, std::string> meta = Meta(prefix_ + "/" + path);
        struct stat st {};
        ASSERT_EQ(::stat((folderA_ + "/" + path).c_str(), &st), 0);
        EXPECT_EQ(meta.count("mtime") ? meta.at("mtime") : "", std::to_string(st.st_mtime)) << Context();
        EXPECT_EQ(std::stoul("0" + (meta.count("mode") ? meta.at("mode") : "")) & 0170777, 0100644u);
    }

    // Every request was signed right; the large file went in parts, and
    // every upload begun was completed or aborted.
    size_t begun = 0, ended = 0;
    bool secondPart = false;
    for (const std::string& line : FrontLinesSince(mark)) {
        EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        if (line.find("big.bin") != std::string::npos && line.find("partNumber=2") != std::string::npos &&
            line.find(" 200") != std::string::npos)
            secondPart = true;
        if (line.rfind("POST ", 0) == 0 && line.find("?uploads") != std::string::npos) ++begun;
        if ((line.rfind("POST ", 0) == 0 || line.rfind("DELETE ", 0) == 0) && line.find("uploadId=") != std::string::npos &&
            line.find(" 20") != std::string::npos)
            ++ended;
    }
    EXPECT_TRUE(secondPart) << "big.bin was not uploaded in parts\n" << Context();
    EXPECT_GE(begun, 1u);
    EXPECT_EQ(ended, begun) << Context();

    // Step: C, knowing only B, takes byte-identical files from the bucket.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (Sha256Hex(testsupport::ReadFile(folderC_ + "/" + path)) != Sha256Hex(bytes)) return false;
        return true;
    })) << Context();

    // Step: a file deleted and one renamed in A leave and move in the bucket.
    ASSERT_EQ(::unlink((folderA_ + "/a.txt").c_str()), 0);
    ASSERT_EQ(::rename((folderA_ + "/sub/c.txt").c_str(), (folderA_ + "/moved.txt").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("sync/a.txt") == 0 && objects.count("sync/sub/c.txt") == 0 &&
               objects.count("sync/moved.txt") == 1;
    })) << Context();
    EXPECT_EQ(ObjectSha256("sync/moved.txt"), Sha256Hex(files.at("sub/c.txt")));
    EXPECT_TRUE(PollUntil([&] { return CompareTrees(ReadTree(folderA_, true), ReadTree(folderC_, true), false).empty(); }))
        << CompareTrees(ReadTree(folderA_, true), ReadTree(folderC_, true), false) << Context();

    // The names that are no paths stayed out: B runs, neither A nor C got
    // them, nothing was written outside the folders.
    ASSERT_NE(b_->Process(), nullptr);
    EXPECT_TRUE(b_->Process()->Running());
    EXPECT_FALSE(LinesWith(b_->Log(), "object \"sync/../escaped.txt\" left out").empty()) << Context();
    for (const std::string& folder : {folderA_, folderC_}) {
        for (const auto& [path, item] : ReadTree(folder, false)) {
            SCOPED_TRACE(folder + ": " + path);
            EXPECT_TRUE(path == "big.bin" || path == "sub" || path == "moved.txt");
        }
    }
    for (const char* name : {"escaped.txt", "up.txt", "b.txt", "a", "dot.txt", "x"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(::access((root_ / name).c_str(), F_OK), 0);
        EXPECT_NE(::access((folderC_ + "/" + name).c_str(), F_OK), 0);
    }
    for (const std::string& line : FrontLinesSince(mark)) EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
    const std::string outputB = b_->Process()->Output();
    StopAll();

    // With every log category on, the HMAC key (secret and access id) is
    // in no agent's log nor in B's output.
    for (const std::string& text : {a_->Log(), b_->Log(), c_->Log(), outputB}) {
        EXPECT_EQ(text.find(CloudServer::kGsSecret), std::string::npos);
        EXPECT_EQ(text.find(CloudServer::kGsAccessId), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
