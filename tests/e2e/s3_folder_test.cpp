// A folder kept in an S3 bucket, end to end: agent A with a local folder,
// agent B with the same folder rooted in the bucket of the S3 test server
// (s3rver behind the front that checks every signature), agent C with a
// local folder that knows only B. The test looks into the bucket with its
// own signed requests (s3_bucket_tool.py).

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
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::CloudFault;
using testsupport::CloudServer;

constexpr char kRoot[] = "cloud://s3/us-east-1/photos/";

class S3FolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new CloudServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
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
        a_ = std::make_unique<Agent>("s3-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("s3-folder-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("s3-folder-C", root_ / "home-C");
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}}, extraA_);
        const std::string storages =
            std::string(R"("storages": [{"type": "s3", "bucket": "photos", "region": "us-east-1",)") +
            R"( "authType": "key", "accessID": ")" + CloudServer::kKeyId + R"(", "accessSecret": ")" +
            CloudServer::kSecret + R"(", "endpoint": ")" + server->Endpoint() + R"(", "useSSL": false}],)" + "\n  ";
        b_->Configure(portB_, portA_, {{kRoot + prefix_, secret_}}, storages);
        c_->Configure(portC_, portB_, {{folderC_, secret_}});
        // B writes every debug line: the secret checks below read them all.
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        // The folder's prefix holds nothing yet: B starts on an empty one.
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
    // The object is there with all three metadata values the agent keeps.
    bool HasObjectWithMeta(const std::string& key, uint64_t size) {
        const std::map<std::string, uint64_t> objects = Objects();
        const auto found = objects.find(key);
        if (found == objects.end() || found->second != size) return false;
        const std::map<std::string, std::string> meta = Meta(key);
        return meta.count("mtime") && meta.count("mode") && meta.count("qvmhash");
    }
    std::string Context() {
        std::string text = "---- bucket\n";
        for (const auto& [key, size] : Objects()) text += key + " " + std::to_string(size) + "\n";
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
    // B's folder in the bucket; the tests share the server and its bucket.
    std::string prefix_ = "sync";
    // More global members of A's configuration.
    std::string extraA_;
    testsupport::TempDir root_{"s3-folder-"};
    std::string folderA_, folderC_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0, portC_ = 0;
    std::unique_ptr<Agent> a_, b_, c_;
};

TEST_F(S3FolderTest, LinksAndFoldersReachTheBucketAndAThirdAgentFromIt) {
    ConfigureAll();
    // Keys no folder can hold as a path, met by B's first listings of its
    // folder (the probes' and the first scan's, while the folder holds
    // nothing else). The server stores no key with an empty, "." or ".."
    // name: those listings get them from the front.
    CloudFault odd;
    odd.kind = CloudFault::Kind::Reply;
    odd.method = "GET";
    odd.match = "prefix=sync%2F";
    odd.count = 2;
    odd.status = 200;
    odd.body = R"(<?xml version="1.0" encoding="UTF-8"?>)"
               R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>photos</Name>)"
               R"(<Prefix>sync/</Prefix><Marker></Marker><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>)";
    for (const char* key : {"sync/../escaped.txt", "sync/a//b.txt", "sync/./dot.txt", "sync/x/../../up.txt",
                            "sync/dir/"})
        odd.body += std::string("<Contents><Key>") + key +
                    "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"0123\"</ETag>"
                    "<Size>19</Size><StorageClass>STANDARD</StorageClass></Contents>";
    odd.body += "</ListBucketResult>";
    ASSERT_TRUE(server->AddFault(odd));

    ASSERT_EQ(::mkdir((folderA_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folderA_ + "/sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("a.txt", (folderA_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("peer.txt", (folderA_ + "/sub/up").c_str()), 0);
    // A link that steps up and stays inside: a bucket has no folders a ".."
    // could leave through a link, its names alone decide.
    ASSERT_EQ(::symlink("../../peer.txt", (folderA_ + "/sub/deeper/back").c_str()), 0);
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: A's links and folders reach the bucket, with their metadata.
    const auto hasMeta = [&](const std::string& key) {
        const std::map<std::string, std::string> meta = Meta(key);
        return meta.count("mtime") == 1 && meta.count("mode") == 1;
    };
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("sync/link") == 1 && objects.count("sync/sub/up") == 1 &&
               objects.count("sync/sub/") == 1 && objects.count("sync/sub/deeper/") == 1 &&
               objects.count("sync/sub/deeper/back") == 1 && hasMeta("sync/link") && hasMeta("sync/sub/up");
    })) << Context();
    EXPECT_EQ(Objects()["sync/link"], 5u);
    EXPECT_EQ(ObjectSha256("sync/link"), Sha256Hex("a.txt"));
    EXPECT_EQ(ObjectSha256("sync/sub/up"), Sha256Hex("peer.txt"));
    EXPECT_EQ(ObjectSha256("sync/sub/deeper/back"), Sha256Hex("../../peer.txt"));
    // A link's mode, as its metadata carries it.
    EXPECT_EQ(std::stoul("0" + Meta("sync/link")["mode"]) & 0170000, 0120000u) << Context();
    for (const std::string& line : server->LogLinesSince(mark)) EXPECT_EQ(line.find(" 403"), std::string::npos) << line;

    // Step: C, knowing only B, gets the same tree from the bucket.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] { return CompareTrees(ReadTree(folderA_, false), ReadTree(folderC_, false), false).empty(); }))
        << CompareTrees(ReadTree(folderA_, false), ReadTree(folderC_, false), false) << Context();
    char target[64] = {};
    EXPECT_GT(::readlink((folderC_ + "/sub/up").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "peer.txt");

    // Step: a link deleted and one moved in A leave and move in the bucket.
    ASSERT_EQ(::unlink((folderA_ + "/link").c_str()), 0);
    ASSERT_EQ(::rename((folderA_ + "/sub/up").c_str(), (folderA_ + "/sub/deeper/up").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("sync/link") == 0 && objects.count("sync/sub/up") == 0 &&
               objects.count("sync/sub/deeper/up") == 1;
    })) << Context();
    EXPECT_EQ(ObjectSha256("sync/sub/deeper/up"), Sha256Hex("peer.txt"));

    // The keys that are no paths stayed where they were: B runs, neither A
    // nor C got them, nothing was written outside the folders.
    ASSERT_NE(b_->Process(), nullptr);
    EXPECT_TRUE(b_->Process()->Running());
    EXPECT_FALSE(LinesWith(b_->Log(), "key \"sync/../escaped.txt\" left out").empty()) << Context();
    for (const auto& [path, item] : ReadTree(folderA_, false)) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(path == "sub" || path == "sub/deeper" || path == "sub/deeper/up" || path == "sub/deeper/back")
            << path;
    }
    for (const char* name : {"escaped.txt", "up.txt", "b.txt", "a", "dot.txt", "x", "dir"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(::access((root_ / name).c_str(), F_OK), 0);
        EXPECT_NE(::access((folderC_ + "/" + name).c_str(), F_OK), 0);
    }
    const std::string outputB = b_->Process()->Output();
    StopAll();

    // Neither the secret (nor the key id, the same text here) nor a session
    // token reached B's log or its output.
    for (const std::string& text : {b_->Log(), outputB}) {
        EXPECT_EQ(text.find(CloudServer::kSecret), std::string::npos);
        EXPECT_EQ(text.find("x-amz-security-token"), std::string::npos);
        EXPECT_EQ(text.find("X-aws-ec2-metadata-token"), std::string::npos);
    }
}

TEST_F(S3FolderTest, FilesReachTheBucketWithTheirTimesAndModes) {
    prefix_ = "files";
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    // One object written at once, one uploaded in parts (12 MiB is more than
    // two 5 MiB parts), one in a folder.
    const std::map<std::string, std::string> files = {
        {"a.txt", RandomBytes(1024, seed)},
        {"big.bin", RandomBytes(12u << 20, seed + 1)},
        {"sub/c.txt", RandomBytes(3000, seed + 2)},
    };
    ASSERT_EQ(::mkdir((folderA_ + "/sub").c_str(), 0755), 0);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/" + path, bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // The content hash comes later: A sends its files before it has hashed
    // them whole.
    const auto placed = [&](const std::string& key, uint64_t size) {
        const std::map<std::string, uint64_t> objects = Objects();
        const auto found = objects.find(key);
        if (found == objects.end() || found->second != size) return false;
        const std::map<std::string, std::string> meta = Meta(key);
        return meta.count("mtime") == 1 && meta.count("mode") == 1;
    };
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (!placed("files/" + path, bytes.size())) return false;
        return true;
    })) << Context();
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ObjectSha256("files/" + path), Sha256Hex(bytes));
        const std::map<std::string, std::string> meta = Meta("files/" + path);
        struct stat st {};
        ASSERT_EQ(::stat((folderA_ + "/" + path).c_str(), &st), 0);
        EXPECT_EQ(meta.count("mtime") ? meta.at("mtime") : "", std::to_string(st.st_mtime)) << Context();
        EXPECT_EQ(std::stoul("0" + (meta.count("mode") ? meta.at("mode") : "")) & 0170777, 0100644u);
    }
    bool multipart = false;
    for (const std::string& line : server->LogLinesSince(mark)) {
        EXPECT_EQ(line.find(" 403"), std::string::npos) << line;
        if (line.find("big.bin") != std::string::npos && line.find("partNumber=2") != std::string::npos)
            multipart = true;
    }
    EXPECT_TRUE(multipart) << "big.bin was not uploaded in parts";
    // No upload was left open.
    const testsupport::ToolRun uploads = Bucket({"uploads", ""});
    EXPECT_EQ(uploads.exit, 0) << uploads.output;
    EXPECT_EQ(uploads.output, "");

    // Step: C, knowing only B, takes byte-identical files from the bucket,
    // the large one too: B serves the pieces it hashed while downloading.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (testsupport::ReadFile(folderC_ + "/" + path) != bytes) return false;
        return true;
    })) << Context();
    // Step: once served with their hash known, the objects carry it.
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (!HasObjectWithMeta("files/" + path, bytes.size())) return false;
        return true;
    })) << Context();

    // Step: a file deleted and one renamed in A leave and move in the bucket.
    ASSERT_EQ(::unlink((folderA_ + "/a.txt").c_str()), 0);
    ASSERT_EQ(::rename((folderA_ + "/sub/c.txt").c_str(), (folderA_ + "/moved.txt").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("files/a.txt") == 0 && objects.count("files/sub/c.txt") == 0 &&
               objects.count("files/moved.txt") == 1;
    })) << Context();
    EXPECT_EQ(ObjectSha256("files/moved.txt"), Sha256Hex(files.at("sub/c.txt")));

    StopAll();
}

TEST_F(S3FolderTest, AnUploadCutByAKillCompletesAfterTheRestart) {
    prefix_ = "resume";
    ConfigureAll();
    const std::string bytes = RandomBytes(30u << 20, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/large.bin", bytes));
    // The first two parts pass; the rest are held long enough for the kill
    // to come while the upload is open.
    CloudFault hold(CloudFault::Kind::Delay, "PUT", "partNumber=", -1, 0, "", 3000);
    hold.skip = 2;
    ASSERT_TRUE(server->AddFault(hold));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: two parts are in, and B's state file holds the open upload.
    const auto partsIn = [&] {
        size_t in = 0;
        for (const std::string& line : server->LogLinesSince(mark))
            if (line.find("large.bin") != std::string::npos && line.find("partNumber=") != std::string::npos &&
                line.find(" 200") != std::string::npos)
                ++in;
        return in;
    };
    EXPECT_TRUE(PollUntil([&] {
        if (partsIn() < 2) return false;
        return StateFilesAnUpload(b_->Storage() + "/sync.dat");
    })) << Context();
    ASSERT_TRUE(b_->Stop(SIGKILL));
    EXPECT_LT(partsIn(), 6u) << "the upload ended before the kill";
    ASSERT_TRUE(server->ClearFaults());

    // Step: restarted, B completes the object, and no upload stays open:
    // the one the kill cut is taken up or aborted.
    ASSERT_TRUE(b_->Start());
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("resume/large.bin") == 1 && objects.at("resume/large.bin") == bytes.size() &&
               Bucket({"uploads", ""}).output.empty();
    })) << Context();
    EXPECT_EQ(ObjectSha256("resume/large.bin"), Sha256Hex(bytes));
    const testsupport::ToolRun uploads = Bucket({"uploads", ""});
    EXPECT_EQ(uploads.exit, 0) << uploads.output;
    EXPECT_EQ(uploads.output, "");
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/large.bin"), bytes);

    StopAll();
}

// The peer that feeds B's multipart upload is killed; B drops the torrent
// with its connection. Once the peer is back the upload goes on with the
// parts B already sent, at once: a download error would hold the file back
// for the folder's error interval, here an hour.
TEST_F(S3FolderTest, AnUploadCutWhenItsPeerDiesGoesOnWithItsPartsOnceThePeerIsBack) {
    prefix_ = "peerback";
    extraA_ = "\"upload_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  ";
    // Over TCP alone the kill ends every tunnel at once; a uTP tunnel to the
    // dead peer would only time out.
    a_->folderMembers += R"(, "settings": {"tunnel_protocols": "tcp"})";
    b_->folderMembers += R"(, "settings": {"tunnel_protocols": "tcp", "reset_file_error_interval": 3600})";
    ConfigureAll();
    const std::string bytes = RandomBytes(30u << 20, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/large.bin", bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const auto partsIn = [&](size_t from) {
        size_t in = 0;
        for (const std::string& line : server->LogLinesSince(from))
            if (line.find("large.bin") != std::string::npos && line.find("partNumber=") != std::string::npos &&
                line.find(" 200") != std::string::npos)
                ++in;
        return in;
    };

    // Step: two parts are in when A dies; B drops the torrent.
    EXPECT_TRUE(PollUntil([&] { return partsIn(mark) >= 2; })) << Context();
    ASSERT_TRUE(a_->Stop(SIGKILL));
    EXPECT_EQ(Objects().count("peerback/large.bin"), 0u) << "the upload ended before the kill";
    EXPECT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(b_->Log(), "removing torrent for file: unloadable"))
            if (line.find("large.bin") != std::string::npos) return true;
        return false;
    })) << Context();

    // Step: A is back; B takes the upload up again and completes the object.
    const size_t logMark = b_->Log().size();
    const size_t restartMark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> objects = Objects();
        return objects.count("peerback/large.bin") == 1 && objects.at("peerback/large.bin") == bytes.size() &&
               Bucket({"uploads", ""}).output.empty();
    })) << Context();
    EXPECT_EQ(ObjectSha256("peerback/large.bin"), Sha256Hex(bytes));
    const testsupport::ToolRun uploads = Bucket({"uploads", ""});
    EXPECT_EQ(uploads.exit, 0) << uploads.output;
    EXPECT_EQ(uploads.output, "");
    // The parts sent before the kill were kept, not sent again.
    const std::string after = b_->Log().substr(std::min(logMark, b_->Log().size()));
    EXPECT_FALSE(LinesWith(after, "continue_upload = 1").empty()) << Context();
    EXPECT_TRUE(LinesWith(after, "aborting inconsistent upload").empty()) << Context();
    EXPECT_TRUE(LinesWith(after, "missing or broken suffix file").empty()) << Context();
    const std::vector<std::string> begun = LinesWith(b_->Log(), "init multipart upload");
    ASSERT_FALSE(begun.empty());
    const size_t partSize = std::stoul(begun.front().substr(begun.front().find("part_size = ") + 12));
    ASSERT_GT(partSize, 0u);
    EXPECT_LT(partsIn(restartMark), (bytes.size() + partSize - 1) / partSize) << Context();
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/large.bin"), bytes);

    StopAll();
}

}  // namespace
}  // namespace e2e
