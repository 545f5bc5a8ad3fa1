// Two agents as processes on loopback, A with a peer-priority policy set
// through its local API that lists B without a rank: A still serves B what
// B lacks, and asks B for nothing, so a file only B holds stays missing at A
// though A connects to B for it.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "events/PeerID.h"
#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace unranked_peer_test {

constexpr const char* kUnrankedCurl = "/usr/bin/curl";
constexpr const char* kUnrankedUser = "admin";
constexpr const char* kUnrankedPassword = "unranked-pw";
// Above the size a whole-file direct transfer takes: the pieces go through
// the piece engine, which the policy governs.
constexpr size_t kUnrankedFileSize = 3 * 1024 * 1024;
// How long A keeps its connection to B after the policy held it back, with
// nothing arriving.
constexpr std::chrono::seconds kUnrankedQuiet{8};

using UnrankedQuery = std::vector<std::pair<std::string, std::string>>;

const BencodedList& UnrankedList(const BencEntity& value) {
    static const BencodedList none;
    return value.GetType() == BENC_LIST ? static_cast<const BencodedList&>(value) : none;
}

class UnrankedPeerTest : public e2e::TwoAgentsTest {
protected:
    void SetUp() override {
        e2e::TwoAgentsTest::SetUp();
        testsupport::HeldLoopbackPort api;
        apiPort_ = api.port();
        ASSERT_NE(apiPort_, 0);
    }
    void TearDown() override {
        for (e2e::Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    // A with the web UI account and the local API, every debug line logged.
    void StartWithApiAtA() {
        ::mkdir(a_->Home().c_str(), 0700);
        ::mkdir(a_->Storage().c_str(), 0700);
        const testsupport::ToolRun writer = testsupport::RunTool(
            QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(), {a_->Storage(), kUnrankedUser, kUnrankedPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        ASSERT_TRUE(testsupport::WriteFile(a_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        const std::string port = std::to_string(apiPort_);
        ConfigureBoth(false, "\"client_api_enabled\": true,\n  \"client_api_port\": " + port + ",\n  ");
        StartBoth();
        ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); })) << LogTails();
        ASSERT_TRUE(e2e::PollUntil([&] { return ApiToken().size() == 26u; })) << LogTails();
    }
    std::string ApiToken() const { return testsupport::ReadFile(a_->Storage() + "/client_api.token"); }
    BencEntity Api(const std::string& method, const UnrankedQuery& query = {}) {
        std::vector<std::string> args{"-s", "-i", "--max-time", "30", "-G", "-u",
                                      std::string(kUnrankedUser) + ":" + kUnrankedPassword, "--data-urlencode",
                                      "method=" + method, "--data-urlencode", "token=" + ApiToken()};
        for (const auto& [key, value] : query) args.insert(args.end(), {"--data-urlencode", key + "=" + value});
        args.push_back("http://127.0.0.1:" + std::to_string(apiPort_) + "/api");
        const testsupport::CurlReply reply =
            testsupport::ParseCurlReply(testsupport::RunTool(kUnrankedCurl, root_.path(), args).output);
        EXPECT_EQ(reply.status, 200) << method << ": " << reply.raw;
        return BencJson::FromJson(reply.body);
    }
    // B's peer id in hexadecimal once A lists it online, empty before.
    std::string OnlinePeerHex(const std::string& folderId) {
        const BencEntity listed = Api("get_folder_peers", {{"id", folderId}});
        const BencodedList& peers = UnrankedList(listed);
        if (peers.GetCount() != 1 || !peers.GetDict(0)->GetBool("is_online")) return {};
        const ByteVector id = Base32Decode(peers.GetDict(0)->GetString("peer_id"));
        if (id.size() != PeerID::kSize) return {};
        PeerID peer;
        std::copy(id.begin(), id.end(), peer.bytes.begin());
        return PeerID::ToHexString(&peer);
    }
    bool Holds(const std::string& path, const std::string& content) const {
        return testsupport::ReadFile(path) == content;
    }

    uint16_t apiPort_ = 0;
};

TEST_F(UnrankedPeerTest, APeerTheRanksLeaveOutIsServedButAskedForNothing) {
    ASSERT_NO_FATAL_FAILURE(StartWithApiAtA());
    const BencEntity folders = Api("get_folders");
    ASSERT_EQ(UnrankedList(folders).GetCount(), 1u) << BencToJson(folders);
    const std::string folderId = std::to_string(UnrankedList(folders).GetDict(0)->GetInt64("id", 0));
    std::string peerHex;
    ASSERT_TRUE(e2e::PollUntil([&] { return !(peerHex = OnlinePeerHex(folderId)).empty(); }))
        << "B never online at A\n"
        << LogTails();
    const BencEntity set = Api("set_peers_policy", {{"id", folderId}, {"peers_policy", peerHex + ":-1"}});
    ASSERT_NE(BencToJson(set).find("\"peers_added\":1"), std::string::npos) << BencToJson(set);

    const std::string fromA = e2e::RandomBytes(kUnrankedFileSize, 71);
    const std::string fromB = e2e::RandomBytes(kUnrankedFileSize, 72);
    ASSERT_TRUE(e2e::PutFile(InA("from-a.bin"), fromA));
    ASSERT_TRUE(e2e::PutFile(InB("from-b.bin"), fromB));

    EXPECT_TRUE(e2e::PollUntil([&] { return Holds(InB("from-a.bin"), fromA); }))
        << "A did not serve the unranked peer\n"
        << LogTails();
    // A opens its connection to B for the file, and the policy holds it back.
    const auto heldBack = [&] {
        return !e2e::LinesWith(a_->LogSinceStart(), "is not ranked by the peer-priority policy").empty();
    };
    e2e::PollUntil([&] { return heldBack() || Holds(InA("from-b.bin"), fromB); });
    std::this_thread::sleep_for(kUnrankedQuiet);
    EXPECT_FALSE(Holds(InA("from-b.bin"), fromB)) << "A took the file from a peer its policy does not rank";
    struct stat st {};
    EXPECT_NE(::stat(InA("from-b.bin").c_str(), &st), 0) << "the file reached A's folder";
    EXPECT_TRUE(heldBack()) << "A never held a connection to B back\n" << LogTails();
}

}  // namespace unranked_peer_test
