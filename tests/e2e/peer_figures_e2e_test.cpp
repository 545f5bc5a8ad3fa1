// Two headless agents as processes on loopback TCP, asked with curl through
// the local API and the web UI on the API's port: the other agent is
// reported as reached directly; while a large file goes from A to B, paced
// by B's download limit, both agents show its rates, and after it each
// agent's network byte totals count what went over the wire; small files
// count in the folders' payload totals.

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace peer_figures_e2e {

constexpr const char* kFiguresCurl = "/usr/bin/curl";
constexpr const char* kFiguresUser = "admin";
constexpr const char* kFiguresPassword = "figures-pw";
constexpr uint64_t kFiguresLargeSize = uint64_t{300} << 20;
// 300 MiB at 24 MiB/s: about 12 s on the wire.
constexpr int64_t kFiguresPacedKiBps = 24 * 1024;
// Bytes per second that the agents' own chatter never reaches.
constexpr int64_t kFiguresBusyRate = int64_t{1} << 20;

using FiguresQuery = std::vector<std::pair<std::string, std::string>>;

const BencodedDict& FiguresDict(const BencEntity& value) {
    static const BencodedDict none;
    return value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : none;
}

const BencodedList& FiguresList(const BencEntity* value) {
    static const BencodedList none;
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList&>(*value) : none;
}

class PeerFiguresTest : public e2e::TwoAgentsTest {
protected:
    void SetUp() override {
        e2e::TwoAgentsTest::SetUp();
        testsupport::HeldLoopbackPort apiA;
        testsupport::HeldLoopbackPort apiB;
        apiPortA_ = apiA.port();
        apiPortB_ = apiB.port();
        ASSERT_NE(apiPortA_, 0);
        ASSERT_NE(apiPortB_, 0);
    }
    void TearDown() override {
        for (e2e::Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    // The local API on its port, and the web UI, which then answers there.
    static std::string ApiMembers(uint16_t apiPort) {
        const std::string port = std::to_string(apiPort);
        return "\"client_api_enabled\": true,\n  \"client_api_port\": " + port +
               ",\n  \"webui\": {\"listen\": \"127.0.0.1:" + port + "\"},\n  ";
    }
    // Both agents with the web UI account and the local API, the shared
    // folder between them, started; the API tokens written. With
    // fullLog every debug line is logged.
    void StartWithApis(bool fullLog) {
        for (e2e::Agent* agent : {a_.get(), b_.get()}) {
            ::mkdir(agent->Home().c_str(), 0700);
            ::mkdir(agent->Storage().c_str(), 0700);
            const testsupport::ToolRun writer = testsupport::RunTool(
                QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {agent->Storage(), kFiguresUser, kFiguresPassword});
            ASSERT_EQ(writer.exit, 0) << writer.output;
            // The web UI beside the configuration's shared folders.
            const std::string mask = fullLog ? ", \"log_mask\": \"FFFFFFFF\"" : "";
            ASSERT_TRUE(
                testsupport::WriteFile(agent->Storage() + "/debug.txt", "{\"features_mask\": \"80\"" + mask + "}"));
        }
        ConfigureBoth(false, ApiMembers(apiPortA_), ApiMembers(apiPortB_));
        StartBoth();
        for (uint16_t port : {apiPortA_, apiPortB_})
            ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(port); })) << LogTails();
        for (const e2e::Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(e2e::PollUntil([&] { return ApiToken(*agent).size() == 26u; })) << LogTails();
    }

    static std::string ApiToken(const e2e::Agent& agent) {
        return testsupport::ReadFile(agent.Storage() + "/client_api.token");
    }
    std::string Credentials() const { return std::string(kFiguresUser) + ":" + kFiguresPassword; }
    // One APIv1 call with the account and the agent's token.
    BencEntity Api(const e2e::Agent& agent, uint16_t apiPort, const std::string& method,
                   const FiguresQuery& query = {}) {
        std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-G", "-u", Credentials(),
                                      "--data-urlencode", "method=" + method, "--data-urlencode",
                                      "token=" + ApiToken(agent)};
        for (const auto& [key, value] : query) args.insert(args.end(), {"--data-urlencode", key + "=" + value});
        args.push_back("http://127.0.0.1:" + std::to_string(apiPort) + "/api");
        const testsupport::CurlReply reply =
            testsupport::ParseCurlReply(testsupport::RunTool(kFiguresCurl, root_.path(), args).output);
        EXPECT_EQ(reply.status, 200) << method << ": " << reply.raw;
        return BencJson::FromJson(reply.body);
    }
    // One web UI action on the API's port, with the page token of a session
    // kept in the agent's cookie jar; the reply's "value", or its whole body
    // when it has none.
    BencEntity Page(const e2e::Agent& agent, uint16_t apiPort, const std::string& action) {
        const std::string jar = agent.Home() + "/cookies";
        const auto curl = [&](const std::string& target) {
            const std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar, "-u",
                                                Credentials(),
                                                "http://127.0.0.1:" + std::to_string(apiPort) + target};
            return testsupport::ParseCurlReply(testsupport::RunTool(kFiguresCurl, root_.path(), args).output);
        };
        std::string& token = pageTokens_[apiPort];
        if (token.empty()) token = testsupport::WebUiTokenOf(curl("/gui/token.html"));
        EXPECT_FALSE(token.empty()) << "no page token from " << agent.Name();
        const testsupport::CurlReply reply = curl("/gui/?action=" + action + "&token=" + token);
        EXPECT_EQ(reply.status, 200) << action << ": " << reply.raw;
        BencEntity body = BencJson::FromJson(reply.body);
        const BencEntity* value = FiguresDict(body).Get("value");
        return value != nullptr ? *value : body;
    }
    // A's one folder id as its API lists it.
    std::string FolderIdA() {
        const BencEntity listed = Api(*a_, apiPortA_, "get_folders");
        const BencodedList& folders = FiguresList(&listed);
        return folders.GetCount() == 1 ? std::to_string(folders.GetDict(0)->GetInt64("id", 0)) : std::string();
    }
    // The other agent is online in the folder's peers on both agents.
    ::testing::AssertionResult WaitPeersOnline() {
        const std::string id = FolderIdA();
        if (id.empty()) return ::testing::AssertionFailure() << "A lists no single folder";
        folderIdA_ = id;
        const bool online = e2e::PollUntil([&] {
            const BencEntity listed = Api(*a_, apiPortA_, "get_folder_peers", {{"id", folderIdA_}});
            const BencodedList& peers = FiguresList(&listed);
            return peers.GetCount() == 1 && peers.GetDict(0)->GetBool("is_online");
        });
        if (!online) return ::testing::AssertionFailure() << "B never online at A\n" << LogTails();
        return ::testing::AssertionSuccess();
    }

    void MoveLargeFileIntoA() {
        ASSERT_TRUE(e2e::PutLargeRandomFile(root_ / "large.bin", InA("large.bin"), kFiguresLargeSize));
    }
    bool LargeFileArrived() const {
        struct stat st {};
        return ::stat(InB("large.bin").c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kFiguresLargeSize;
    }

    uint16_t apiPortA_ = 0;
    uint16_t apiPortB_ = 0;
    std::string folderIdA_;
    std::map<uint16_t, std::string> pageTokens_;
};

TEST_F(PeerFiguresTest, APeerOnLoopbackTcpIsReportedAsDirectByTheApiAndTheWebUi) {
    ASSERT_TRUE(e2e::PutFile(InA("hello.txt"), "hello from A"));
    ASSERT_NO_FATAL_FAILURE(StartWithApis(true));
    ASSERT_TRUE(WaitTreesEqual(false));
    ASSERT_TRUE(WaitPeersOnline());
    // The uTP tunnel may be up first on loopback; the TCP one follows and
    // takes over as the better route.
    ASSERT_TRUE(e2e::PollUntil([&] { return a_->Log().find("transport:TCP") != std::string::npos; }))
        << "A did not find B over TCP\n" << LogTails();

    const BencEntity listed = Api(*a_, apiPortA_, "get_folder_peers", {{"id", folderIdA_}});
    const BencodedList& peers = FiguresList(&listed);
    ASSERT_EQ(peers.GetCount(), 1u) << BencToJson(listed);
    EXPECT_EQ(peers.GetDict(0)->GetString("connection"), "direct") << BencToJson(listed);

    // The folder's status on the page marks its online peer direct.
    const BencEntity folders = Page(*a_, apiPortA_, "getsyncfolders");
    const BencodedList& folderList = FiguresList(FiguresDict(folders).Get("folders"));
    ASSERT_EQ(folderList.GetCount(), 1u) << BencToJson(folders);
    const BencodedList& folderPeers = FiguresList(folderList.GetDict(0)->Get("peers"));
    ASSERT_EQ(folderPeers.GetCount(), 1u) << BencToJson(folders);
    EXPECT_TRUE(folderPeers.GetDict(0)->GetBool("isonline")) << BencToJson(folders);
    EXPECT_TRUE(folderPeers.GetDict(0)->GetBool("direct")) << BencToJson(folders);
}

TEST_F(PeerFiguresTest, HeadlessNetworkByteTotalsCountALargeFileOnBothSidesAfterItArrived) {
    ASSERT_NO_FATAL_FAILURE(StartWithApis(false));
    ASSERT_TRUE(WaitPeersOnline());

    ASSERT_NO_FATAL_FAILURE(MoveLargeFileIntoA());
    ASSERT_TRUE(e2e::PollUntil([&] { return LargeFileArrived(); })) << "the file did not arrive\n" << LogTails();

    // After it: the network byte totals of the side that received it and
    // of the side that sent it hold at least the file's bytes, once the
    // per-second figures have caught up.
    const int64_t size = static_cast<int64_t>(kFiguresLargeSize);
    BencEntity down;
    BencEntity up;
    EXPECT_TRUE(e2e::PollUntil([&] {
        down = Api(*b_, apiPortB_, "get_net_speed");
        up = Api(*a_, apiPortA_, "get_net_speed");
        return FiguresDict(down).GetInt64("downloadBytes", 0) >= size &&
               FiguresDict(up).GetInt64("uploadBytes", 0) >= size;
    })) << "B " << BencToJson(down) << ", A " << BencToJson(up);
}

TEST_F(PeerFiguresTest, DownloadAndUploadRatesShowWhileALargeFileMoves) {
    // B's download limit, local peers included, makes the file take several
    // seconds, so that per-second rates are sampled while it moves.
    b_->programArgs = {"--setting", "max_dl_rate=" + std::to_string(kFiguresPacedKiBps), "--setting",
                       "rate_limit_local_peers=true"};
    ASSERT_NO_FATAL_FAILURE(StartWithApis(false));
    ASSERT_TRUE(WaitPeersOnline());
    ASSERT_NO_FATAL_FAILURE(MoveLargeFileIntoA());

    // The highest of each figure seen while the file moves: the network and
    // the payload rates, B's download and A's upload.
    std::map<std::string, int64_t> highest;
    const auto note = [&](const std::string& name, const BencEntity& reply, const char* key) {
        int64_t& seen = highest[name];
        seen = std::max(seen, FiguresDict(reply).GetInt64(key, 0));
        return seen > kFiguresBusyRate;
    };
    e2e::PollUntil([&] {
        const bool all = note("B get_net_speed download", Api(*b_, apiPortB_, "get_net_speed"), "download") &
                         note("A get_net_speed upload", Api(*a_, apiPortA_, "get_net_speed"), "upload") &
                         note("B get_speed download", Api(*b_, apiPortB_, "get_speed"), "download") &
                         note("A get_speed upload", Api(*a_, apiPortA_, "get_speed"), "upload");
        return all || LargeFileArrived();
    });
    for (const auto& [name, rate] : highest) EXPECT_GT(rate, kFiguresBusyRate) << name;
}

TEST_F(PeerFiguresTest, FolderPayloadTotalsCountSmallFilesSentWhole) {
    // Files of one piece go whole, in one message each, not piece by piece.
    constexpr int kFiles = 16;
    constexpr int64_t kFileSize = 64 << 10;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(e2e::PutFile(InA("small-" + std::to_string(i) + ".bin"),
                                 e2e::RandomBytes(kFileSize, static_cast<uint32_t>(i) + 101u)));
    ASSERT_NO_FATAL_FAILURE(StartWithApis(true));
    ASSERT_TRUE(WaitTreesEqual(false));
    ASSERT_NE(b_->Log().find("removing direct torrent for file"), std::string::npos)
        << "B took no file whole\n" << LogTails();

    // Each side's folder counts at least the files' bytes as its payload.
    const auto folderOf = [&](const e2e::Agent& agent, uint16_t apiPort) {
        const BencEntity listed = Api(agent, apiPort, "get_folders");
        const BencodedList& folders = FiguresList(&listed);
        return folders.GetCount() == 1 ? BencToJson(*folders.GetDict(0)) : std::string();
    };
    const auto bytesOf = [](const std::string& json, const char* key) {
        return FiguresDict(BencJson::FromJson(json)).GetInt64(key, 0);
    };
    std::string down;
    std::string up;
    EXPECT_TRUE(e2e::PollUntil([&] {
        down = folderOf(*b_, apiPortB_);
        up = folderOf(*a_, apiPortA_);
        return bytesOf(down, "down_data_bytes") >= kFiles * kFileSize &&
               bytesOf(up, "up_data_bytes") >= kFiles * kFileSize;
    })) << "B " << down << "\nA " << up;
}

}  // namespace peer_figures_e2e
