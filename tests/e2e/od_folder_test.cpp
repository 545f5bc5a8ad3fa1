// A folder kept in a OneDrive drive, end to end: agent A with a local
// folder, agent B with the same folder at the root of a drive of the Graph
// double (its storage from B's configuration file, its token from the
// double's identity endpoint named in B's debug options), agent C with a
// local folder that knows only B. The test looks into the drive through the
// double's control requests and reads its request log.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/GraphDouble.h"

namespace e2e {
namespace {

using testsupport::GraphDouble;

std::string OdSha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

class OdFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { graph = new GraphDouble(); }
    static void TearDownTestSuite() {
        delete graph;
        graph = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(graph != nullptr && graph->Running()) << (graph != nullptr ? graph->Failure() : "");
        ASSERT_TRUE(graph->Clear());
        ASSERT_TRUE(graph->Configure(
            R"({"clients":{"t1":{"id":"e2e-app","secret":"e2e-secret"}},)"
            R"("sites":[{"name":"MySite","displayName":"My Site","id":"host,site-1,web"}],)"
            R"("drives":{"site-1":[{"name":"Documents","id":"drive-1"}]},)"
            R"("log_headers":["Authorization","Content-Range"]})"));
        testsupport::HeldLoopbackPort heldA, heldB, heldC;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        ASSERT_NE(heldC.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        portC_ = heldC.port();
        folderA_ = root_ / "A";
        folderC_ = root_ / "C";
        a_ = std::make_unique<Agent>("od-folder-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("od-folder-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("od-folder-C", root_ / "home-C");
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    void ConfigureAll() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}});
        const std::string storages = R"("storages": [{"type": "od", "tenantId": "t1", "clientId": "e2e-app", )"
                                     R"("authType": "secret", "clientSecret": "e2e-secret", "root": "MySite", "drive": "Documents", )"
                                     R"("useSSL": 0, "endpoint": ")" +
                                     graph->GraphEndpoint() + R"("}],)" + "\n  ";
        b_->Configure(portB_, portA_, {{"cloud://od/t1/MySite/Documents", secret_}}, storages);
        c_->Configure(portC_, portB_, {{folderC_, secret_}});
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt",
                                           R"({"log_mask": "FFFFFFFF", "od_identity_endpoint": ")" +
                                               graph->Endpoint() + R"("})"));
    }
    // Path to "<size> <sha-256>" of the drive's files, service files left out.
    std::map<std::string, std::string> Files() {
        std::map<std::string, std::string> files;
        for (const std::string& line : graph->Items("drive-1")) {
            if (line.empty() || line.back() == '/') continue;
            const size_t hash = line.rfind(' ');
            const size_t size = line.rfind(' ', hash - 1);
            const std::string path = line.substr(0, size);
            if (path == ".sync" || path.rfind(".sync/", 0) == 0) continue;
            files[path] = line.substr(size + 1);
        }
        return files;
    }
    std::string Context() {
        std::string text = "---- drive\n";
        for (const std::string& line : graph->Items("drive-1")) text += line + "\n";
        const std::vector<std::string> requests = graph->Requests();
        text += "---- first requests of " + std::to_string(requests.size()) + "\n";
        for (size_t i = 0; i < requests.size() && i < 20; ++i) text += requests[i] + "\n";
        // B's credential and Graph lines first: where a failure starts.
        const std::string logB = b_->Log();
        text += "---- cloud lines of " + b_->Name() + "\n";
        size_t shown = 0;
        for (size_t at = 0, end; at < logB.size() && shown < 60; at = end + 1) {
            end = logB.find('\n', at);
            if (end == std::string::npos) end = logB.size();
            const std::string line = logB.substr(at, end - at);
            if (line.find("OD_") != std::string::npos || line.find("CC[") != std::string::npos ||
                line.find("redential") != std::string::npos || line.find("Cloud") != std::string::npos) {
                text += line + "\n";
                ++shown;
            }
        }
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
    // A's files reach the drive; C, knowing only B, reproduces them.
    void Run(const std::map<std::string, std::string>& files);
    void CheckUploadSession();
    void ThirdAgentReproduces(const std::map<std::string, std::string>& files);
    std::string InA(const std::string& relative) const { return folderA_ + "/" + relative; }

    static inline GraphDouble* graph = nullptr;
    testsupport::TempDir root_{"od-folder-"};
    std::string folderA_, folderC_, secret_;
    uint16_t portA_ = 0, portB_ = 0, portC_ = 0;
    std::unique_ptr<Agent> a_, b_, c_;
};

void OdFolderTest::Run(const std::map<std::string, std::string>& files) {
    ConfigureAll();
    ASSERT_EQ(::mkdir(InA("sub").c_str(), 0755), 0);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(testsupport::WriteFile(InA(path), bytes));
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: A's files reach the drive, byte for byte.
    EXPECT_TRUE(PollUntil([&] {
        const std::map<std::string, std::string> stored = Files();
        for (const auto& [path, bytes] : files) {
            const auto found = stored.find(path);
            if (found == stored.end() || found->second != std::to_string(bytes.size()) + " " + OdSha256(bytes))
                return false;
        }
        return true;
    })) << Context();

    // The large file went up through an upload session: ranges of one part
    // size, a multiple of 327,680 within the bridge's bounds, without
    // "Authorization", 202s then the completing 201.
    if (files.count("big.bin") != 0) CheckUploadSession();
    ThirdAgentReproduces(files);
}

void OdFolderTest::CheckUploadSession() {
    std::vector<std::string> ranges;
    for (const std::string& line : graph->Requests())
        if (line.rfind("PUT /__upload/", 0) == 0 && line.find("/73400320") != std::string::npos) ranges.push_back(line);
    ASSERT_GE(ranges.size(), 2u) << Context();
    const size_t at = ranges[0].find("Content-Range=bytes 0-");
    ASSERT_NE(at, std::string::npos) << ranges[0];
    const uint64_t part = std::stoull(ranges[0].substr(at + 22)) + 1;
    EXPECT_EQ(part % 327680, 0u) << part;
    EXPECT_GE(part, 5242880u);
    EXPECT_LE(part, 62914560u);
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_NE(ranges[i].find("Authorization=-"), std::string::npos) << ranges[i];
        const char* status = i + 1 < ranges.size() ? " 202 " : " 201 ";
        EXPECT_NE(ranges[i].find(status), std::string::npos) << ranges[i];
    }
}

void OdFolderTest::ThirdAgentReproduces(const std::map<std::string, std::string>& files) {
    // Step: C, knowing only B, gets the same bytes from the drive.
    ASSERT_TRUE(c_->Start());
    EXPECT_TRUE(PollUntil([&] {
        for (const auto& [path, bytes] : files)
            if (OdSha256(testsupport::ReadFile(folderC_ + "/" + path)) != OdSha256(bytes)) return false;
        return true;
    })) << Context();
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(OdSha256(testsupport::ReadFile(folderC_ + "/" + path)), OdSha256(bytes)) << path;

    const std::string outputB = b_->Process()->Output();
    StopAll();
    // With every log mask on, neither the client secret nor a bearer token
    // reached B's log or its output.
    for (const std::string& text : {b_->Log(), outputB}) {
        EXPECT_EQ(text.find("e2e-secret"), std::string::npos);
        EXPECT_EQ(text.find("bearer graph-token"), std::string::npos);
    }
}

TEST_F(OdFolderTest, FilesReachTheDriveAndAThirdAgentFromIt) {
    const uint32_t seed = std::random_device{}();
    Run({{"a.txt", RandomBytes(1000, seed)}, {"sub/c.txt", RandomBytes(3000, seed + 2)}});
}

// The double answers 416 to a range out of order and refuses one that is
// no multiple of 320 KiB: the pieces must come in ranges of whole units.
TEST_F(OdFolderTest, LargeFileGoesThroughAnUploadSessionAndAThirdAgentGetsIt) {
    const uint32_t seed = std::random_device{}();
    Run({{"a.txt", RandomBytes(1000, seed)},
         {"big.bin", RandomBytes(73400320, seed + 1)},
         {"sub/c.txt", RandomBytes(3000, seed + 2)}});
}

}  // namespace
}  // namespace e2e
