// A folder kept in an S3 bucket against s3rver as it ships: agent A with a
// local folder, agent B with the same folder rooted in the bucket, talking
// to s3rver itself over TLS (no front answers the multipart requests
// s3rver lacks: it refuses an upload's abort with 405). B trusts the test's
// CA alone. The test looks into the bucket with its own signed requests
// (s3_bucket_tool.py, through the front, which passes them on).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

using testsupport::CloudServer;

constexpr char kRoot[] = "cloud://s3/us-east-1/photos/";
// Above the direct transfers' limit: the file travels in pieces, and B
// writes it through an upload it begins first.
constexpr size_t kPiecesFileBytes = (2u << 20) + 12345;

class S3BareServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new CloudServer(CloudServer::Mode::Tls); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort heldA, heldB;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        folderA_ = root_ / "A";
        a_ = std::make_unique<Agent>("s3-bare-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("s3-bare-B", root_ / "home-B");
        b_->program = testsupport::AgentTrustingOnly(server->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()}) {
            if (agent != nullptr && agent->Process() != nullptr && agent->Process()->Running()) {
                EXPECT_TRUE(agent->Stop(SIGTERM));
            }
        }
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}});
        const std::string storages =
            std::string(R"("storages": [{"type": "s3", "bucket": "photos", "region": "us-east-1",)") +
            R"( "authType": "key", "accessID": ")" + CloudServer::kKeyId + R"(", "accessSecret": ")" +
            CloudServer::kSecret + R"(", "endpoint": ")" + server->Endpoint() + R"(", "useSSL": true}],)" + "\n  ";
        b_->Configure(portB_, portA_, {{kRoot + prefix_, secret_}}, storages);
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        ASSERT_TRUE(Objects().empty());
    }

    testsupport::ToolRun Bucket(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(QUORBEL_S3_BUCKET_TOOL), std::to_string(server->FrontPort()),
                                        CloudServer::kBucket};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    // key -> size of every object under the folder's prefix.
    std::map<std::string, uint64_t> Objects() {
        const testsupport::ToolRun run = Bucket({"list", prefix_ + "/"});
        std::map<std::string, uint64_t> objects;
        if (run.exit != 0) return objects;
        for (const std::string& line : TextLines(run.output)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) objects[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
        }
        return objects;
    }
    std::string ObjectSha256(const std::string& key) {
        const testsupport::ToolRun run = Bucket({"sha256", key});
        return run.exit == 0 && run.output.size() >= 64 ? run.output.substr(0, 64) : "failed: " + run.output;
    }
    // The keys of the folder's user items: the folder's own marker and its
    // service data (archive, state) left out.
    std::vector<std::string> UserKeys() {
        std::vector<std::string> keys;
        for (const auto& [key, size] : Objects())
            if (key != prefix_ + "/" && key.rfind(prefix_ + "/.sync", 0) != 0) keys.push_back(key);
        return keys;
    }
    std::string Context() {
        std::string text = "---- bucket\n";
        for (const auto& [key, size] : Objects()) text += key + " " + std::to_string(size) + "\n";
        for (Agent* agent : {a_.get(), b_.get()}) {
            const std::string log = agent->Log();
            text += "---- last of " + agent->Name() + "\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        return text;
    }

    static inline CloudServer* server = nullptr;
    std::string prefix_ = "sync";
    testsupport::TempDir root_{"s3-bare-"};
    std::string folderA_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0;
    std::unique_ptr<Agent> a_, b_;
};

TEST_F(S3BareServerTest, ANestedFolderDeletedInALeavesTheBucketWithItsMarkers) {
    prefix_ = "nested";
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    const std::map<std::string, std::string> files = {
        {"keep.txt", RandomBytes(700, seed)},
        {"deep/top.txt", RandomBytes(300, seed + 1)},
        {"deep/er/middle.txt", RandomBytes(5000, seed + 2)},
        {"deep/er/est/bottom.txt", RandomBytes(40, seed + 3)},
    };
    for (const char* folder : {"deep", "deep/er", "deep/er/est", "deep/er/est/empty", "deep/side"})
        ASSERT_EQ(::mkdir((folderA_ + "/" + folder).c_str(), 0755), 0) << folder;
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/" + path, bytes));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: every file and every folder's marker is in the bucket.
    const std::vector<std::string> before = {
        "nested/deep/",           "nested/deep/er/",           "nested/deep/er/est/",
        "nested/deep/er/est/bottom.txt", "nested/deep/er/est/empty/", "nested/deep/er/middle.txt",
        "nested/deep/side/",      "nested/deep/top.txt",       "nested/keep.txt",
    };
    EXPECT_TRUE(PollUntil([&] { return UserKeys() == before; })) << Context();
    for (const auto& [path, bytes] : files) EXPECT_EQ(ObjectSha256(prefix_ + "/" + path), Sha256Hex(bytes)) << path;

    // Step: the folder deleted in A leaves the bucket, files and markers at
    // every depth; what is beside it stays.
    std::filesystem::remove_all(folderA_ + "/deep");
    EXPECT_TRUE(PollUntil([&] { return UserKeys() == std::vector<std::string>{"nested/keep.txt"}; })) << Context();
    EXPECT_EQ(ObjectSha256("nested/keep.txt"), Sha256Hex(files.at("keep.txt")));
    // The deleted files are kept in the folder's archive, whole.
    for (const auto& [path, bytes] : files) {
        if (path == "keep.txt") continue;
        EXPECT_EQ(ObjectSha256("nested/.sync/Archive/" + path), Sha256Hex(bytes)) << path << Context();
    }
    EXPECT_TRUE(LinesWith(b_->Log(), "unable to move folder").empty()) << Context();
    // A holds what is left, byte for byte.
    Tree expected;
    expected["keep.txt"] = TreeItem{false, files.at("keep.txt").size(), 0, files.at("keep.txt")};
    EXPECT_EQ(CompareTrees(expected, ReadTree(folderA_, true), false), "");
}

TEST_F(S3BareServerTest, AFileInPiecesIsStoredWhenTheServerRefusesTheUploadsAbort) {
    prefix_ = "pieces";
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    const std::string first = RandomBytes(kPiecesFileBytes, seed);
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/piece.bin", first));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    const auto stored = [&](const std::string& bytes) {
        const std::map<std::string, uint64_t> objects = Objects();
        const auto found = objects.find("pieces/piece.bin");
        return found != objects.end() && found->second == bytes.size() &&
               ObjectSha256("pieces/piece.bin") == Sha256Hex(bytes);
    };
    // Step: the new file is stored though the upload B began for it could
    // not be aborted.
    EXPECT_TRUE(PollUntil([&] { return stored(first); })) << Context();

    // Step: changed in A, of another size, it is stored with its new bytes.
    const std::string second = RandomBytes(kPiecesFileBytes + 4096, seed + 1);
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/piece.bin", second));
    EXPECT_TRUE(PollUntil([&] { return stored(second); })) << Context();
    // The server did refuse the aborts, and no write failed for it.
    EXPECT_FALSE(LinesWith(b_->Log(), "unable to abort upload").empty()) << Context();
    EXPECT_TRUE(LinesWith(b_->Log(), "WriteJob: unable to write").empty()) << Context();
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/piece.bin"), second);
}

}  // namespace
}  // namespace e2e
