// A folder kept in the storage servers as they ship, with no front before
// them: agent A with a local folder, agent B with the folder rooted under a
// prefix of a bucket (a container) of s3rver over TLS, of fauxqs (a second
// S3-compatible server, which aborts multipart uploads) or of azurite. Every
// case runs against each. The bucket already holds files when B starts, and
// another client (the test, through s3_bucket_tool.py or
// az_container_tool.py) puts, overwrites and deletes objects under B. Each
// server logs every request it answers, so the test counts what B asks
// while nothing changes. s3rver refuses an upload's abort and the listing of
// its parts with 405, which B must get past.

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
#include "e2e/CloudPair.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::AzuriteServer;
using testsupport::CloudServer;
using testsupport::FauxqsServer;

enum class ServerKind { S3rver, Fauxqs, Azurite };

constexpr char kServersBucket[] = "photos";
constexpr char kServersScanFinished[] = "finished periodic scan";
constexpr char kServersNotAccessible[] = "Storage location is not accessible: ";
// How long B is watched while nothing changes, and the requests it may send
// in that time: a few a second at most (a scan that never ends sends
// hundreds).
constexpr std::chrono::seconds kServersQuietWindow{6};
constexpr size_t kServersQuietRequestLimit = 18;
// Above the direct transfers' limit: the file travels in pieces, and B
// writes it through an upload it begins first.
constexpr size_t kServersPiecesFileBytes = (2u << 20) + 12345;

std::string ServerKindName(const ::testing::TestParamInfo<ServerKind>& info) {
    switch (info.param) {
        case ServerKind::S3rver: return "s3rver";
        case ServerKind::Fauxqs: return "fauxqs";
        case ServerKind::Azurite: return "azurite";
    }
    return "unknown";
}

class CloudServersFolderTest : public CloudPairTest, public ::testing::WithParamInterface<ServerKind> {
protected:
    CloudServersFolderTest() : CloudPairTest("servers-folder") {}

    static void TearDownTestSuite() {
        s3rver.reset();
        fauxqs.reset();
        azurite.reset();
    }

    void SetUp() override {
        kind_ = GetParam();
        ASSERT_NO_FATAL_FAILURE(MakeToolFolder());
        ASSERT_TRUE(StartServerOnce()) << failure_;
        ASSERT_NO_FATAL_FAILURE(MakeAgents());
        if (kind_ == ServerKind::S3rver)
            b_->program = testsupport::AgentTrustingOnly(s3rver->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
    }

    void TearDown() override {
        CloudPairTest::TearDown();
        // A case that stopped its server leaves it running for the next.
        StartServer();
    }

    // One server of each kind for the suite, with the bucket (container).
    bool StartServerOnce() {
        switch (kind_) {
            case ServerKind::S3rver:
                if (!s3rver) s3rver = std::make_unique<CloudServer>(CloudServer::Mode::Tls, true);
                failure_ = s3rver->Failure();
                return s3rver->Running();
            case ServerKind::Fauxqs:
                if (!fauxqs) fauxqs = std::make_unique<FauxqsServer>();
                failure_ = fauxqs->Failure();
                return fauxqs->Running();
            case ServerKind::Azurite: {
                if (azurite) return azurite->Running();
                azurite = std::make_unique<AzuriteServer>(true);
                failure_ = azurite->Failure();
                if (!azurite->Running()) return false;
                const testsupport::ToolRun create = Bucket({"create"});
                failure_ = "the container was not made: " + std::to_string(create.exit.value_or(-1)) + " " + create.output;
                return create.exit == 0;
            }
        }
        return false;
    }
    uint16_t ServerPort() const {
        switch (kind_) {
            case ServerKind::S3rver: return s3rver->Port();
            case ServerKind::Fauxqs: return fauxqs->Port();
            case ServerKind::Azurite: return azurite->Port();
        }
        return 0;
    }
    // Nothing listens on the server's port until StartServer.
    void StopServer() {
        switch (kind_) {
            case ServerKind::S3rver: s3rver->StopServer(); break;
            case ServerKind::Fauxqs: fauxqs->Stop(); break;
            case ServerKind::Azurite: azurite->Stop(); break;
        }
    }
    bool StartServer() {
        bool listening = false;
        switch (kind_) {
            case ServerKind::S3rver:
                listening = s3rver && s3rver->RestartServer();
                if (s3rver) failure_ = s3rver->Failure();
                break;
            case ServerKind::Fauxqs:
                listening = fauxqs && fauxqs->Restart();
                if (fauxqs) failure_ = fauxqs->Failure();
                break;
            case ServerKind::Azurite:
                listening = azurite && azurite->Restart();
                if (azurite) failure_ = azurite->Failure();
                break;
        }
        return listening;
    }
    // The server's own line of each request it answered, B's and the
    // test's.
    std::vector<std::string> ServerRequestLines() const {
        switch (kind_) {
            case ServerKind::S3rver: return s3rver->ServerRequestLines();
            case ServerKind::Fauxqs: return fauxqs->LogLines();
            case ServerKind::Azurite: return azurite->LogLines();
        }
        return {};
    }

    // B's folder is the prefix; bSettings: members of its folder's
    // "settings" record.
    void ConfigureBoth(const std::string& bSettings = std::string()) {
        a_->Configure(portA_, portB_, {{folderA_, secret_}}, extraA_);
        const std::string endpoint = "127.0.0.1:" + std::to_string(ServerPort());
        std::string storage, root;
        if (kind_ == ServerKind::Azurite) {
            storage = std::string(R"({"type": "azure", "account": ")") + AzuriteServer::kAccount +
                      R"(", "container": ")" + kServersBucket + R"(", "authType": "key", "key": ")" +
                      AzuriteServer::kKey + R"(", "endpoint": ")" + endpoint + R"("})";
            root = std::string("cloud://azure/") + AzuriteServer::kAccount + "/" + kServersBucket + "/";
        } else {
            storage = std::string(R"({"type": "s3", "bucket": ")") + kServersBucket +
                      R"(", "region": "us-east-1", "authType": "key", "accessID": ")" + CloudServer::kKeyId +
                      R"(", "accessSecret": ")" + CloudServer::kSecret + R"(", "endpoint": ")" + endpoint +
                      R"(", "useSSL": )" + (kind_ == ServerKind::S3rver ? "true" : "false") + "}";
            root = std::string("cloud://s3/us-east-1/") + kServersBucket + "/";
        }
        if (!bSettings.empty()) b_->folderMembers += R"(, "settings": {)" + bSettings + "}";
        b_->Configure(portB_, portA_, {{root + prefix_, secret_}}, R"("storages": [)" + storage + "],\n  ");
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    }

    // Another client's request: through the front to s3rver, straight to
    // fauxqs and azurite.
    testsupport::ToolRun Bucket(const std::vector<std::string>& args) {
        const bool azure = kind_ == ServerKind::Azurite;
        const uint16_t port = kind_ == ServerKind::S3rver ? s3rver->FrontPort() : ServerPort();
        std::vector<std::string> all = {azure ? QUORBEL_AZ_CONTAINER_TOOL : QUORBEL_S3_BUCKET_TOOL,
                                        std::to_string(port), kServersBucket};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    // key -> size of every object under the folder's prefix.
    std::map<std::string, uint64_t> Objects() {
        const testsupport::ToolRun run = Bucket({"list", prefix_ + "/"});
        return run.exit == 0 ? KeySizes(run.output) : std::map<std::string, uint64_t>();
    }
    // The object is there with that many bytes.
    bool HoldsObject(const std::string& key, uint64_t size) {
        const std::map<std::string, uint64_t> objects = Objects();
        const auto found = objects.find(key);
        return found != objects.end() && found->second == size;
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
    // B's folder-state lines of the storage error it added or removed.
    std::vector<std::string> StorageErrorLines(const char* change) {
        std::vector<std::string> lines;
        for (const std::string& line : LinesWith(b_->LogSinceStart(), kServersNotAccessible))
            if (line.find(std::string("]: ") + change + " ") != std::string::npos) lines.push_back(line);
        return lines;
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

    static inline std::unique_ptr<CloudServer> s3rver;
    static inline std::unique_ptr<FauxqsServer> fauxqs;
    static inline std::unique_ptr<AzuriteServer> azurite;
    ServerKind kind_ = ServerKind::S3rver;
    std::string prefix_;
    // More global members of A's configuration.
    std::string extraA_;
};

// Text of a file the test puts into the bucket: lines of its name.
std::string ServersTextOf(const std::string& name, size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += name + " line " + std::to_string(i) + "\n";
    return text;
}

// Files already in the bucket when B first starts reach A byte for byte,
// those in folders that exist only as a part of their keys too; B's scans,
// the first and the one after a restart, come to their end; and a B with
// nothing to do leaves the server alone.
TEST_P(CloudServersFolderTest, ABucketThatHoldsFilesIsScannedToTheEndAndLeftAlone) {
    prefix_ = "held";
    const std::map<std::string, std::string> files = {
        {"big.bin", ServersTextOf("big", 2000)},
        {"notes.txt", ServersTextOf("notes", 3)},
        {"photo 1.jpg", ServersTextOf("photo", 5)},
        {"album/photo 2.jpg", ServersTextOf("album photo", 7)},
        {"album/2024/photo 3.jpg", ServersTextOf("old photo", 9)},
    };
    for (const auto& [name, content] : files) {
        const testsupport::ToolRun put = Bucket({"put", prefix_ + "/" + name, content});
        ASSERT_EQ(put.exit, 0) << put.output;
    }
    ConfigureBoth();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    ASSERT_TRUE(PollUntil([&] { return CountIn(b_->LogSinceStart(), kServersScanFinished) > 0; })) << Context();
    Tree expected;
    for (const char* folder : {"album", "album/2024"}) expected[folder].directory = true;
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
        return CountIn(log, "reason = \"Agent restart\"") > 0 && CountIn(log, kServersScanFinished) > 0;
    })) << Context();

    const size_t before = ServerRequestLines().size();
    std::this_thread::sleep_for(kServersQuietWindow);
    const std::vector<std::string> lines = ServerRequestLines();
    std::string asked;
    for (size_t i = before; i < lines.size() && i < before + 20; ++i) asked += lines[i] + "\n";
    EXPECT_LE(lines.size() - before, kServersQuietRequestLimit) << asked;
    EXPECT_EQ(CompareTrees(expected, ReadTree(folderA_, true), false), "");
}

// Another client puts new objects (one in folders that have no marker),
// overwrites one and deletes one under B: B's next scan finds each, A gets
// the new files and the new bytes, and the deleted file leaves A into A's
// archive.
TEST_P(CloudServersFolderTest, AnotherClientsPutOverwriteAndDeleteReachA) {
    prefix_ = "outside";
    ASSERT_TRUE(PutFile(folderA_ + "/gone.bin", ServersTextOf("gone", 50)));
    ASSERT_TRUE(PutFile(folderA_ + "/kept.txt", ServersTextOf("kept", 4)));
    ASSERT_TRUE(PutFile(folderA_ + "/changed.txt", ServersTextOf("changed", 6)));
    ConfigureBoth(R"("folder_rescan_interval": 3)");
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const std::vector<std::string> first = {"outside/changed.txt", "outside/gone.bin", "outside/kept.txt"};
    ASSERT_TRUE(PollUntil([&] { return UserKeys() == first; })) << Context();
    ASSERT_TRUE(PollUntil([&] { return CountIn(b_->LogSinceStart(), kServersScanFinished) > 0; })) << Context();

    const std::string added = ServersTextOf("added", 8);
    const std::string changed = ServersTextOf("changed again", 11);
    std::vector<std::vector<std::string>> requests = {{"put", "outside/added.txt", added},
                                                      {"put", "outside/changed.txt", changed},
                                                      {"delete", "outside/gone.bin"}};
    // s3rver lists no common prefix that holds no object of its own, only
    // deeper ones: there the folder is not to be seen.
    const bool deepPrefixes = kind_ != ServerKind::S3rver;
    if (deepPrefixes) requests.push_back({"put", "outside/fresh/inner/deep.txt", added});
    for (const std::vector<std::string>& request : requests) {
        const testsupport::ToolRun run = Bucket(request);
        ASSERT_EQ(run.exit, 0) << request[0] << " " << request[1] << ": " << run.output;
    }
    Tree expected;
    for (const auto& [name, content] :
         {std::pair<std::string, std::string>{"kept.txt", ServersTextOf("kept", 4)}, {"added.txt", added},
          {"changed.txt", changed}}) {
        expected[name].size = content.size();
        expected[name].content = content;
    }
    if (deepPrefixes) {
        // Folders that are only a part of the new object's key.
        for (const char* folder : {"fresh", "fresh/inner"}) expected[folder].directory = true;
        expected["fresh/inner/deep.txt"] = TreeItem{false, added.size(), 0, added};
    }
    std::string difference;
    EXPECT_TRUE(PollUntil([&] {
        difference = CompareTrees(expected, ReadTree(folderA_, true), false);
        return difference.empty();
    })) << difference << "\n" << Context();
    const Tree archive = ReadTree(folderA_ + "/.sync/Archive", true);
    const auto archived = archive.find("gone.bin");
    ASSERT_NE(archived, archive.end()) << Context();
    EXPECT_EQ(archived->second.content, ServersTextOf("gone", 50));
    EXPECT_EQ(ObjectSha256("outside/kept.txt"), Sha256Hex(ServersTextOf("kept", 4)));
}

TEST_P(CloudServersFolderTest, ANestedFolderDeletedInALeavesTheBucketWithItsMarkers) {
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

TEST_P(CloudServersFolderTest, AFileInPiecesIsStoredWhetherOrNotTheServerAbortsTheUpload) {
    prefix_ = "pieces";
    ConfigureBoth();
    ASSERT_TRUE(Objects().empty());
    const uint32_t seed = std::random_device{}();
    const std::string first = RandomBytes(kServersPiecesFileBytes, seed);
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/piece.bin", first));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    const auto stored = [&](const std::string& bytes) {
        return HoldsObject("pieces/piece.bin", bytes.size()) && ObjectSha256("pieces/piece.bin") == Sha256Hex(bytes);
    };
    // Step: the new file is stored, though on s3rver the upload B began for
    // it could not be aborted.
    EXPECT_TRUE(PollUntil([&] { return stored(first); })) << Context();

    // Step: changed in A, of another size, it is stored with its new bytes.
    const std::string second = RandomBytes(kServersPiecesFileBytes + 4096, seed + 1);
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/piece.bin", second));
    EXPECT_TRUE(PollUntil([&] { return stored(second); })) << Context();
    // s3rver did refuse the aborts, and no write failed for it.
    if (kind_ == ServerKind::S3rver) {
        EXPECT_FALSE(LinesWith(b_->Log(), "unable to abort upload").empty()) << Context();
    }
    EXPECT_TRUE(LinesWith(b_->Log(), "WriteJob: unable to write").empty()) << Context();
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/piece.bin"), second);
}

// A, the only source of a file B is storing, is killed while B downloads
// it, which cuts the upload B began; once A is back the file is stored. B
// cannot take the cut upload up where the server lists no parts of it
// (s3rver): it begins another. An error would hold the file back for the
// folder's error interval, here an hour.
TEST_P(CloudServersFolderTest, AnUploadCutWhenItsSourceDiesIsStoredOnceTheSourceIsBack) {
    prefix_ = "cut";
    extraA_ = "\"upload_limit\": 256,\n  \"rate_limit_local_peers\": true,\n  ";
    // Over TCP alone the kill ends every tunnel at once.
    a_->folderMembers += R"(, "settings": {"tunnel_protocols": "tcp"})";
    ConfigureBoth(R"("tunnel_protocols": "tcp", "reset_file_error_interval": 3600)");
    const std::string bytes = RandomBytes(kServersPiecesFileBytes, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/cut.bin", bytes));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    const auto loggedOfTheFile = [&](const char* text) {
        for (const std::string& line : LinesWith(b_->Log(), text))
            if (line.find("cut.bin") != std::string::npos) return true;
        return false;
    };

    // Step: A dies while B downloads, its upload begun and nothing stored.
    EXPECT_TRUE(PollUntil([&] { return loggedOfTheFile("initiated upload"); })) << Context();
    ASSERT_TRUE(a_->Stop(SIGKILL));
    EXPECT_EQ(Objects().count("cut/cut.bin"), 0u) << "the file was stored before the kill";
    EXPECT_TRUE(PollUntil([&] { return loggedOfTheFile("removing torrent for file"); })) << Context();

    // Step: A is back, and B stores the file with its bytes.
    ASSERT_TRUE(a_->Start());
    EXPECT_TRUE(PollUntil([&] { return HoldsObject("cut/cut.bin", bytes.size()); })) << Context();
    EXPECT_EQ(ObjectSha256("cut/cut.bin"), Sha256Hex(bytes));
    EXPECT_TRUE(LinesWith(b_->Log(), "unable to initiate multipart upload").empty()) << Context();
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/cut.bin"), bytes);
}

// B is killed with parts of a file's upload in and the upload in its state
// file; restarted, it stores the file with its bytes. Where the server lists
// no parts of an upload (s3rver), B cannot take the parts up: it sends the
// file again.
TEST_P(CloudServersFolderTest, AnUploadCutByAKillOfItsAgentIsStoredAfterTheRestart) {
    prefix_ = "killed";
    extraA_ = "\"upload_limit\": 2048,\n  \"rate_limit_local_peers\": true,\n  ";
    ConfigureBoth(R"("reset_file_error_interval": 3600)");
    const std::string bytes = RandomBytes(12u << 20, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/big.bin", bytes));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: a part is in (a range written) and the state file holds the
    // upload; B is killed a few state saves later, before the file is done.
    EXPECT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(b_->Log(), "written range"))
            if (line.find("big.bin") != std::string::npos) return StateFilesAnUpload(b_->Storage() + "/sync.dat");
        return false;
    })) << Context();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(b_->Stop(SIGKILL));
    ASSERT_EQ(Objects().count("killed/big.bin"), 0u) << "the upload ended before the kill";

    // Step: restarted, B stores the file with its bytes.
    ASSERT_TRUE(b_->Start());
    EXPECT_TRUE(PollUntil([&] { return HoldsObject("killed/big.bin", bytes.size()); })) << Context();
    EXPECT_EQ(ObjectSha256("killed/big.bin"), Sha256Hex(bytes));
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/big.bin"), bytes);
}

// A storage where nothing listens: B's folder shows the cause while B
// keeps retrying, well before its retries run out, and B's stop is not
// taken for another cause; once the server listens the error goes and a
// file of A reaches the storage.
TEST_P(CloudServersFolderTest, AStorageWhereNothingListensShowsTheCauseUntilItListens) {
    prefix_ = "nowhere";
    StopServer();
    ConfigureBoth();
    ASSERT_TRUE(PutFile(folderA_ + "/later.txt", ServersTextOf("later", 3)));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const std::string endpoint = "127.0.0.1:" + std::to_string(ServerPort());
    const auto shown = [&] {
        std::vector<std::string> added;
        const bool found = PollUntil([&] {
            added = StorageErrorLines("Added");
            return !added.empty();
        });
        if (!found) return ::testing::AssertionFailure() << "no storage error\n" << Context();
        // The cause names where B could not connect.
        if (added.front().find("no connection to " + endpoint) == std::string::npos)
            return ::testing::AssertionFailure() << added.front();
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(shown());

    // Stopped while nothing listens: no storage cause from the stop.
    ASSERT_TRUE(b_->Stop(SIGTERM));
    for (const std::string& line : LinesWith(b_->Log(), "Storage location is not accessible"))
        EXPECT_EQ(line.find("SE_SHUTTING_DOWN"), std::string::npos) << line;
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(shown());

    ASSERT_TRUE(StartServer()) << failure_;
    EXPECT_TRUE(PollUntil([&] { return !StorageErrorLines("Removed").empty(); })) << Context();
    EXPECT_TRUE(PollUntil([&] { return ObjectSha256("nowhere/later.txt") == Sha256Hex(ServersTextOf("later", 3)); }))
        << Context();
}

INSTANTIATE_TEST_SUITE_P(Servers, CloudServersFolderTest,
                         ::testing::Values(ServerKind::S3rver, ServerKind::Fauxqs, ServerKind::Azurite),
                         ServerKindName);

}  // namespace
}  // namespace e2e
