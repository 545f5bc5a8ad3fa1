// A folder kept in a bucket of s3rver as it ships, with no front before it:
// agent A with a local folder, agent B with the folder rooted in the bucket,
// talking to s3rver itself over TLS. The bucket already holds files when B
// starts, and another client (the test, through s3_bucket_tool.py) deletes
// an object under B. s3rver logs every request it answers, so the test
// counts what B asks while nothing changes. s3rver refuses an upload's
// abort with 405, which B must get past.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/CloudFolderText.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::CloudServer;

constexpr char kS3rverRoot[] = "cloud://s3/us-east-1/photos/";
constexpr char kScanFinished[] = "finished periodic scan";
// How long B is watched while nothing changes, and the requests it may send
// in that time: a few a second at most (a scan that never ends sends
// hundreds).
constexpr std::chrono::seconds kQuietWindow{6};
constexpr size_t kQuietRequestLimit = 18;
// Above the direct transfers' limit: the file travels in pieces, and B
// writes it through an upload it begins first.
constexpr size_t kPiecesFileBytes = (2u << 20) + 12345;

class S3rverFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new CloudServer(CloudServer::Mode::Tls, true); }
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
        a_ = std::make_unique<Agent>("s3rver-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("s3rver-folder-B", root_ / "home-B");
        b_->program = testsupport::AgentTrustingOnly(server->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()}) {
            if (agent->Process() != nullptr && agent->Process()->Running()) {
                EXPECT_TRUE(agent->Stop(SIGTERM));
            }
        }
    }

    // B's folder is the prefix; bSettings: members of its folder's
    // "settings" record.
    void ConfigureBoth(const std::string& bSettings = std::string()) {
        a_->Configure(portA_, portB_, {{folderA_, secret_}});
        const std::string storages =
            std::string(R"("storages": [{"type": "s3", "bucket": "photos", "region": "us-east-1",)") +
            R"( "authType": "key", "accessID": ")" + CloudServer::kKeyId + R"(", "accessSecret": ")" +
            CloudServer::kSecret + R"(", "endpoint": ")" + server->Endpoint() + R"(", "useSSL": true}],)" + "\n  ";
        if (!bSettings.empty()) b_->folderMembers += R"(, "settings": {)" + bSettings + "}";
        b_->Configure(portB_, portA_, {{kS3rverRoot + prefix_, secret_}}, storages);
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    }

    // Another client's request, through the front to s3rver.
    testsupport::ToolRun Bucket(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(QUORBEL_S3_BUCKET_TOOL), std::to_string(server->FrontPort()),
                                        CloudServer::kBucket};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    // key -> size of every object under the folder's prefix.
    std::map<std::string, uint64_t> Objects() {
        const testsupport::ToolRun run = Bucket({"list", prefix_ + "/"});
        return run.exit == 0 ? KeySizes(run.output) : std::map<std::string, uint64_t>();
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
    size_t CountIn(const std::string& log, const std::string& needle) { return LinesWith(log, needle).size(); }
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
    std::string prefix_;
    testsupport::TempDir root_{"s3rver-folder-"};
    std::string folderA_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0;
    std::unique_ptr<Agent> a_, b_;
};

// Text of a file the test puts into the bucket: lines of its name.
std::string TextOf(const std::string& name, size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += name + " line " + std::to_string(i) + "\n";
    return text;
}

// Files already in the bucket when B first starts reach A byte for byte; B's
// scans, the first and the one after a restart, come to their end; and a B
// with nothing to do leaves the server alone.
TEST_F(S3rverFolderTest, ABucketThatHoldsFilesIsScannedToTheEndAndLeftAlone) {
    prefix_ = "held";
    const std::map<std::string, std::string> files = {
        {"big.bin", TextOf("big", 2000)},
        {"notes.txt", TextOf("notes", 3)},
        {"photo 1.jpg", TextOf("photo", 5)},
    };
    for (const auto& [name, content] : files) {
        const testsupport::ToolRun put = Bucket({"put", prefix_ + "/" + name, content});
        ASSERT_EQ(put.exit, 0) << put.output;
    }
    ConfigureBoth();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    ASSERT_TRUE(PollUntil([&] { return CountIn(b_->LogSinceStart(), kScanFinished) > 0; })) << Context();
    Tree expected;
    for (const auto& [name, content] : files) {
        expected[name].size = content.size();
        expected[name].content = content;
    }
    std::string difference;
    EXPECT_TRUE(PollUntil([&] {
        difference = CompareTrees(expected, ReadTree(folderA_, true), false);
        return difference.empty();
    })) << difference << "\n" << Context();

    ASSERT_TRUE(b_->Stop(SIGTERM));
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] {
        const std::string log = b_->LogSinceStart();
        return CountIn(log, "reason = \"Agent restart\"") > 0 && CountIn(log, kScanFinished) > 0;
    })) << Context();

    const size_t before = server->ServerRequestLines().size();
    std::this_thread::sleep_for(kQuietWindow);
    const std::vector<std::string> lines = server->ServerRequestLines();
    std::string asked;
    for (size_t i = before; i < lines.size() && i < before + 20; ++i) asked += lines[i] + "\n";
    EXPECT_LE(lines.size() - before, kQuietRequestLimit) << asked;
    EXPECT_EQ(CompareTrees(expected, ReadTree(folderA_, true), false), "");
}

// An object another client deletes under B is found missing by B's next
// scan, and the file leaves A into A's archive; the other file stays.
TEST_F(S3rverFolderTest, AnObjectDeletedByAnotherClientLeavesAIntoItsArchive) {
    prefix_ = "outside";
    ASSERT_TRUE(PutFile(folderA_ + "/gone.bin", TextOf("gone", 50)));
    ASSERT_TRUE(PutFile(folderA_ + "/kept.txt", TextOf("kept", 4)));
    ConfigureBoth(R"("folder_rescan_interval": 3)");
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const std::string gone = prefix_ + "/gone.bin";
    const std::string kept = prefix_ + "/kept.txt";
    ASSERT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count(gone) == 1 && objects.count(kept) == 1;
    })) << Context();
    ASSERT_TRUE(PollUntil([&] { return CountIn(b_->LogSinceStart(), kScanFinished) > 0; })) << Context();

    const testsupport::ToolRun removed = Bucket({"delete", gone});
    ASSERT_EQ(removed.exit, 0) << removed.output;
    std::string difference;
    EXPECT_TRUE(PollUntil([&] {
        Tree expected;
        expected["kept.txt"].size = TextOf("kept", 4).size();
        expected["kept.txt"].content = TextOf("kept", 4);
        difference = CompareTrees(expected, ReadTree(folderA_, true), false);
        return difference.empty();
    })) << difference << "\n" << Context();
    const Tree archive = ReadTree(folderA_ + "/.sync/Archive", true);
    const auto archived = archive.find("gone.bin");
    ASSERT_NE(archived, archive.end()) << Context();
    EXPECT_EQ(archived->second.content, TextOf("gone", 50));
    EXPECT_EQ(Objects().count(kept), 1u);
}

TEST_F(S3rverFolderTest, ANestedFolderDeletedInALeavesTheBucketWithItsMarkers) {
    prefix_ = "nested";
    ConfigureBoth();
    ASSERT_TRUE(Objects().empty());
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

TEST_F(S3rverFolderTest, AFileInPiecesIsStoredWhenTheServerRefusesTheUploadsAbort) {
    prefix_ = "pieces";
    ConfigureBoth();
    ASSERT_TRUE(Objects().empty());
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
