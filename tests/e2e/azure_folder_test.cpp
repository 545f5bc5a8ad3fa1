// A folder kept in an Azure Blob container, end to end: agent A with a
// local folder, agent B with the same folder at the root of the container
// "sync" of azurite (its storage from B's configuration file), agent C with
// a local folder that knows only B. The test looks into the container with
// its own signed requests (az_container_tool.py) and reads azurite's
// access log.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/CloudFolderText.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

using testsupport::AzuriteServer;

constexpr char kAccountKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzureFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new AzuriteServer(true); }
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
        a_ = std::make_unique<Agent>("azure-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("azure-folder-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("azure-folder-C", root_ / "home-C");
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}}, extraA_);
        const std::string storages =
            std::string(R"("storages": [{"type": "azure", "account": "devstoreaccount1", "container": ")") +
            container_ + R"(",)" + R"( "authType": "key", "key": ")" + kAccountKey + R"(", "endpoint": ")" + server->Endpoint() +
            R"("}],)" + "\n  ";
        b_->Configure(portB_, portA_, {{"cloud://azure/devstoreaccount1/" + container_, secret_}}, storages);
        c_->Configure(portC_, portB_, {{folderC_, secret_}});
        // B writes every debug line: the secret checks below read them all.
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        // The container exists, as one made by the console does.
        const testsupport::ToolRun create = Container({"create"});
        ASSERT_EQ(create.exit, 0) << create.output;
    }
    // The lines azurite logged from the first `mark` on for requests into
    // the test's container.
    std::vector<std::string> ServerLinesSince(size_t mark) const {
        const std::vector<std::string> all = server->LogLines();
        std::vector<std::string> lines;
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].find(" /devstoreaccount1/" + container_) != std::string::npos) lines.push_back(all[i]);
        return lines;
    }

    testsupport::ToolRun Container(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(QUORBEL_AZ_CONTAINER_TOOL), std::to_string(server->Port()),
                                        container_};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    // name -> size of every committed blob.
    std::map<std::string, uint64_t> Blobs() {
        const testsupport::ToolRun run = Container({"list", ""});
        return run.exit == 0 ? KeySizes(run.output) : std::map<std::string, uint64_t>();
    }
    std::map<std::string, std::string> Meta(const std::string& name) {
        const testsupport::ToolRun run = Container({"meta", name});
        std::map<std::string, std::string> meta;
        for (const std::string& line : TextLines(run.output)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) meta[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return meta;
    }
    // The blob is committed whole and no block is left uncommitted in any blob.
    bool CommittedWhole(const std::string& name, uint64_t size) {
        const std::map<std::string, uint64_t> blobs = Blobs();
        return blobs.count(name) == 1 && blobs.at(name) == size && Container({"uncommitted", ""}).output.empty();
    }
    void ExpectNoBlockUncommitted() {
        const testsupport::ToolRun uncommitted = Container({"uncommitted", ""});
        EXPECT_EQ(uncommitted.exit, 0) << uncommitted.output;
        EXPECT_EQ(uncommitted.output, "");
    }
    std::string BlobSha256(const std::string& name) {
        const testsupport::ToolRun run = Container({"sha256", name});
        return run.exit == 0 && run.output.size() >= 64 ? run.output.substr(0, 64) : "failed: " + run.output;
    }
    // Every line of B's log about its uploads, which the tail may have lost.
    std::string UploadLines() {
        std::string text = "---- uploads of " + b_->Name() + "\n";
        const std::string log = b_->Log();
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string_view line(log.data() + at, end - at);
            if (line.find("AZ_HANDLE") != std::string_view::npos || line.find("FSTORAGE") != std::string_view::npos ||
                line.find("removing torrent") != std::string_view::npos)
                text.append(line).append("\n");
            at = end + 1;
        }
        return text;
    }
    std::string Context() {
        std::string text = "---- container\n";
        for (const auto& [name, size] : Blobs()) text += name + " " + std::to_string(size) + "\n";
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

    static inline AzuriteServer* server = nullptr;
    // B's folder: the whole container; the tests share the server.
    std::string container_ = "sync";
    // More global members of A's configuration.
    std::string extraA_;
    testsupport::TempDir root_{"azure-folder-"};
    std::string folderA_, folderC_, tool_, secret_;
    uint16_t portA_ = 0, portB_ = 0, portC_ = 0;
    std::unique_ptr<Agent> a_, b_, c_;
};

TEST_F(AzureFolderTest, LinksAndFoldersReachTheContainerAndAThirdAgentFromIt) {
    ConfigureAll();
    // Names no folder can hold as a path, put there by another client.
    for (const char* name : {"../escaped.txt", "a//b.txt", "./dot.txt", "x/../../up.txt"}) {
        const testsupport::ToolRun put = Container({"put", name, "not a path here"});
        ASSERT_EQ(put.exit, 0) << name << ": " << put.output;
    }
    ASSERT_EQ(::mkdir(InA("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(InA("sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(InA("other").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("a.txt", InA("link").c_str()), 0);
    ASSERT_EQ(::symlink("peer.txt", InA("sub/up").c_str()), 0);
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: A's links and folders reach the container, with their metadata:
    // each folder one marker blob, each link a blob holding its target.
    const auto hasMeta = [&](const std::string& name) {
        const std::map<std::string, std::string> meta = Meta(name);
        return meta.count("mtime") == 1 && meta.count("mode") == 1;
    };
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> blobs = Blobs();
        return blobs.count("link") == 1 && blobs.count("sub/up") == 1 && blobs.count("sub/") == 1 &&
               blobs.count("sub/deeper/") == 1 && blobs.count("other/") == 1 && hasMeta("link") &&
               hasMeta("sub/up") && Meta("sub/").count("mode") == 1;
    })) << Context();
    EXPECT_EQ(Blobs()["link"], 5u);
    EXPECT_EQ(Blobs()["sub/"], 0u);
    EXPECT_EQ(BlobSha256("link"), Sha256Hex("a.txt"));
    EXPECT_EQ(BlobSha256("sub/up"), Sha256Hex("peer.txt"));
    // A folder's marker carries the folder's mode.
    EXPECT_EQ(std::stoul("0" + Meta("other/")["mode"]) & 0170000, 0040000u) << Context();
    // A link's mode, as its metadata carries it.
    EXPECT_EQ(std::stoul("0" + Meta("link")["mode"]) & 0170000, 0120000u) << Context();

    // Step: C, knowing only B, gets the same tree from the container.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] { return CompareTrees(ReadTree(folderA_, false), ReadTree(folderC_, false), false).empty(); }))
        << CompareTrees(ReadTree(folderA_, false), ReadTree(folderC_, false), false) << Context();
    char target[64] = {};
    EXPECT_GT(::readlink((folderC_ + "/sub/up").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "peer.txt");

    // Step: a link deleted and one moved in A leave and move in the container.
    ASSERT_EQ(::unlink(InA("link").c_str()), 0);
    ASSERT_EQ(::rename(InA("sub/up").c_str(), InA("sub/deeper/up").c_str()), 0);
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, uint64_t> blobs = Blobs();
        return blobs.count("link") == 0 && blobs.count("sub/up") == 0 && blobs.count("sub/deeper/up") == 1;
    })) << Context();
    EXPECT_EQ(BlobSha256("sub/deeper/up"), Sha256Hex("peer.txt"));

    // The names that are no paths stayed in the container: B runs, neither
    // A nor C got them, nothing was written outside the folders.
    ASSERT_NE(b_->Process(), nullptr);
    EXPECT_TRUE(b_->Process()->Running());
    EXPECT_FALSE(LinesWith(b_->Log(), "AZ_ENUM[]: blob \"../\" left out").empty()) << Context();
    for (const auto& [path, item] : ReadTree(folderA_, false)) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(path == "sub" || path == "other" || path == "sub/deeper" || path == "sub/deeper/up") << path;
    }
    for (const char* name : {"escaped.txt", "up.txt", "b.txt", "a", "dot.txt", "x"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(::access((root_ / name).c_str(), F_OK), 0);
        EXPECT_NE(::access((folderC_ + "/" + name).c_str(), F_OK), 0);
    }
    for (const char* name : {"../escaped.txt", "a//b.txt", "./dot.txt", "x/../../up.txt"}) EXPECT_EQ(Blobs().count(name), 1u) << name;
    const std::string outputB = b_->Process()->Output();
    StopAll();

    // With every log mask on, neither the account key nor a SAS signature
    // reached B's log or its output.
    for (const std::string& text : {b_->Log(), outputB}) {
        EXPECT_EQ(text.find(kAccountKey), std::string::npos);
        EXPECT_EQ(text.find("sig="), std::string::npos);
    }
}

TEST_F(AzureFolderTest, FilesReachTheContainerWithTheirTimesAndModes) {
    container_ = "files";
    ConfigureAll();
    const uint32_t seed = std::random_device{}();
    // One blob written at once, one uploaded in blocks (12 MiB is more than
    // one write of the agent), one in a folder.
    std::map<std::string, std::string> files = {
        {"a.txt", RandomBytes(1024, seed)},
        {"big.bin", RandomBytes(12u << 20, seed + 1)},
        {"sub/c.txt", RandomBytes(3000, seed + 2)},
    };
    ASSERT_EQ(::mkdir(InA("sub").c_str(), 0755), 0);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(InA(path), bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // The blob holds the file's bytes and carries its time and mode.
    const auto placed = [&](const std::string& name, const std::string& bytes) {
        const std::map<std::string, uint64_t> blobs = Blobs();
        const auto found = blobs.find(name);
        if (found == blobs.end() || found->second != bytes.size()) return false;
        const std::map<std::string, std::string> meta = Meta(name);
        return meta.count("mtime") == 1 && meta.count("mode") == 1 && BlobSha256(name) == Sha256Hex(bytes);
    };
    const auto checkMeta = [&](const std::string& path) {
        SCOPED_TRACE(path);
        const std::map<std::string, std::string> meta = Meta(path);
        struct stat st {};
        ASSERT_EQ(::stat(InA(path).c_str(), &st), 0);
        EXPECT_EQ(meta.count("mtime") ? meta.at("mtime") : "", std::to_string(st.st_mtime)) << Context();
        EXPECT_EQ(std::stoul("0" + (meta.count("mode") ? meta.at("mode") : "")) & 0170777, 0100644u);
    };

    // Step: A's files reach the container.
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (!placed(path, bytes)) return false;
        return true;
    })) << Context();
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(BlobSha256(path), Sha256Hex(bytes)) << path;
        checkMeta(path);
    }
    // big.bin went up as blocks committed by one block list; the small ones
    // whole. Nothing was refused.
    size_t putBlocks = 0, putLists = 0, putWhole = 0;
    for (const std::string& line : ServerLinesSince(mark)) {
        EXPECT_EQ(line.find("\" 403 "), std::string::npos) << line;
        if (line.find("\"PUT /devstoreaccount1/files/a.txt HTTP/") != std::string::npos) ++putWhole;
        EXPECT_EQ(line.find("/devstoreaccount1/files/a.txt?comp=block"), std::string::npos) << line;
        if (line.find("\"PUT /devstoreaccount1/files/big.bin?") == std::string::npos) continue;
        if (line.find("comp=blocklist") != std::string::npos) ++putLists;
        else if (line.find("comp=block") != std::string::npos) ++putBlocks;
    }
    EXPECT_GE(putBlocks, 2u) << "big.bin was not uploaded in blocks";
    EXPECT_GE(putLists, 1u) << "big.bin's blocks were not committed";
    EXPECT_GE(putWhole, 1u) << "a.txt was not written whole";
    const testsupport::ToolRun blocks = Container({"blocks", "big.bin"});
    EXPECT_EQ(blocks.exit, 0) << blocks.output;
    const std::vector<std::string> counts = TextLines(blocks.output);
    ASSERT_EQ(counts.size(), 2u) << blocks.output;
    EXPECT_NE(counts[0], "committed\t0");
    EXPECT_EQ(counts[1], "uncommitted\t0");
    // No block was left uncommitted, in any blob.
    ExpectNoBlockUncommitted();

    // Step: C, knowing only B, takes byte-identical files from the
    // container, the large one too.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (testsupport::ReadFile(folderC_ + "/" + path) != bytes) return false;
        return true;
    })) << Context();
    // Once served with their hash known, the blobs carry it, and B took its
    // own metadata writes for no change: their bytes stayed.
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (!placed(path, bytes) || Meta(path).count("qvmhash") != 1) return false;
        return true;
    })) << Context();
    EXPECT_TRUE(LinesWith(b_->Log(), "is modified on disk - rejecting").empty()) << Context();

    // Step: a file changed in A replaces its blob; one deleted in A leaves
    // the container.
    files["a.txt"] = RandomBytes(2048, seed + 3);
    ASSERT_TRUE(testsupport::WriteFile(InA("a.txt"), files["a.txt"]));
    ASSERT_EQ(::unlink(InA("sub/c.txt").c_str()), 0);
    files.erase("sub/c.txt");
    EXPECT_TRUE(PollUntil([&] { return placed("a.txt", files["a.txt"]) && Blobs().count("sub/c.txt") == 0; }))
        << Context();
    checkMeta("a.txt");
    EXPECT_EQ(BlobSha256("big.bin"), Sha256Hex(files["big.bin"]));
    for (const std::string& line : ServerLinesSince(mark)) EXPECT_EQ(line.find("\" 403 "), std::string::npos) << line;

    StopAll();
}

TEST_F(AzureFolderTest, AnUploadCutByAKillCompletesAfterTheRestart) {
    container_ = "resume";
    // The upload must still be open when B has saved its state: 32 MiB in
    // 1,024 blocks. A's limit does not hold between agents of one machine,
    // so B's block requests set the pace; with 8 MiB a fast machine
    // sometimes committed the blob before the save.
    extraA_ = "\"upload_limit\": 1024,\n  ";
    ConfigureAll();
    const std::string bytes = RandomBytes(32u << 20, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(InA("large.bin"), bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: blocks are in, and B's state file holds the open upload.
    const auto blocksIn = [&] {
        size_t in = 0;
        for (const std::string& line : ServerLinesSince(mark))
            if (line.find("large.bin?") != std::string::npos && line.find("comp=block") != std::string::npos &&
                line.find("comp=blocklist") == std::string::npos &&
                line.find("\" 201 ") != std::string::npos)
                ++in;
        return in;
    };
    EXPECT_TRUE(PollUntil([&] {
        if (blocksIn() < 1) return false;
        return StateFilesAnUpload(b_->Storage() + "/sync.dat");
    })) << Context();
    ASSERT_TRUE(b_->Stop(SIGKILL));
    EXPECT_EQ(Blobs().count("large.bin"), 0u) << "the upload ended before the kill";

    // Step: restarted, B commits the blob, and no block stays uncommitted.
    ASSERT_TRUE(b_->Start());
    EXPECT_TRUE(PollUntil([&] { return CommittedWhole("large.bin", bytes.size()); })) << Context() << UploadLines();
    EXPECT_EQ(BlobSha256("large.bin"), Sha256Hex(bytes));
    ExpectNoBlockUncommitted();
    EXPECT_EQ(testsupport::ReadFile(InA("large.bin")), bytes);

    StopAll();
}

// The peer that feeds B's upload is killed; B drops the torrent with its
// connection. Once the peer is back the upload goes on with the blocks B
// already sent, at once: a download error would hold the file back for
// the folder's error interval, here an hour.
TEST_F(AzureFolderTest, AnUploadCutWhenItsPeerDiesGoesOnWithItsBlocksOnceThePeerIsBack) {
    container_ = "peerback";
    extraA_ = "\"upload_limit\": 1024,\n  \"rate_limit_local_peers\": true,\n  ";
    // Over TCP alone the kill ends every tunnel at once; a uTP tunnel to the
    // dead peer would only time out.
    a_->folderMembers += R"(, "settings": {"tunnel_protocols": "tcp"})";
    b_->folderMembers += R"(, "settings": {"tunnel_protocols": "tcp", "reset_file_error_interval": 3600})";
    ConfigureAll();
    const std::string bytes = RandomBytes(16u << 20, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(InA("large.bin"), bytes));
    const size_t mark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const auto blocksIn = [&](size_t from) {
        size_t in = 0;
        for (const std::string& line : ServerLinesSince(from))
            if (line.find("large.bin?") != std::string::npos && line.find("comp=block") != std::string::npos &&
                line.find("comp=blocklist") == std::string::npos && line.find("\" 201 ") != std::string::npos)
                ++in;
        return in;
    };

    // Step: some blocks are in when A dies; B drops the torrent.
    EXPECT_TRUE(PollUntil([&] { return blocksIn(mark) >= 64; })) << Context();
    ASSERT_TRUE(a_->Stop(SIGKILL));
    EXPECT_EQ(Blobs().count("large.bin"), 0u) << "the upload ended before the kill";
    EXPECT_TRUE(PollUntil([&] {
        for (const std::string& line : LinesWith(b_->Log(), "removing torrent for file: unloadable"))
            if (line.find("large.bin") != std::string::npos) return true;
        return false;
    })) << Context() << UploadLines();

    // Step: A is back; B takes the upload up again and commits the blob.
    const size_t logMark = b_->Log().size();
    const size_t restartMark = server->LogLines().size();
    ASSERT_TRUE(a_->Start());
    EXPECT_TRUE(PollUntil([&] { return CommittedWhole("large.bin", bytes.size()); })) << Context() << UploadLines();
    EXPECT_EQ(BlobSha256("large.bin"), Sha256Hex(bytes));
    ExpectNoBlockUncommitted();
    // The blocks sent before the kill were kept, not sent again.
    const std::string after = b_->Log().substr(std::min(logMark, b_->Log().size()));
    EXPECT_FALSE(LinesWith(after, "continue_upload = 1").empty()) << UploadLines();
    EXPECT_TRUE(LinesWith(after, "aborting inconsistent upload").empty()) << UploadLines();
    EXPECT_TRUE(LinesWith(after, "missing or broken suffix file").empty()) << UploadLines();
    const std::vector<std::string> begun = LinesWith(b_->Log(), "init multipart upload");
    ASSERT_FALSE(begun.empty());
    const size_t partSize = std::stoul(begun.front().substr(begun.front().find("part_size = ") + 12));
    ASSERT_GT(partSize, 0u);
    EXPECT_LT(blocksIn(restartMark), (bytes.size() + partSize - 1) / partSize) << UploadLines();
    EXPECT_EQ(testsupport::ReadFile(InA("large.bin")), bytes);

    StopAll();
}

}  // namespace
}  // namespace e2e
