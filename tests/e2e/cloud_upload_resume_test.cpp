// An upload into cloud storage cut by a kill of the receiving agent: agent
// A with a local folder feeds a large file, slowly, to agent B whose folder
// is in a bucket of s3rver (behind the front), of the front speaking Google
// Storage, or in a container of azurite. B is killed (SIGKILL) once some
// parts are in and its state file records them; restarted, it takes the
// open upload up with the parts the storage kept and sends only the rest.
// A feeds B at about 1 MiB/s: a 5 MiB part every five seconds.
// The servers' own logs count the part uploads.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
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

enum class Store { S3, Gs, Azure };

struct ResumeCase {
    Store store;
    const char* name;
    // Several parts of the store's part size (5 MiB; Azure's blocks are
    // one 32 KiB piece each).
    size_t fileBytes;
    // Parts in before the kill.
    size_t partsBeforeKill;
};

const ResumeCase kResumeCases[] = {
    {Store::S3, "s3", (16u << 20) + 4321, 1},
    {Store::Gs, "gs", (16u << 20) + 4321, 1},
    {Store::Azure, "azure", (12u << 20) + 4321, 32},
};

constexpr char kGsBucket[] = "resume";
constexpr char kFileName[] = "large.bin";

std::string CaseName(const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; }
void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class CloudUploadResumeTest : public CloudPairTest, public ::testing::WithParamInterface<ResumeCase> {
protected:
    CloudUploadResumeTest() : CloudPairTest("upload-resume") {}

    static void TearDownTestSuite() {
        s3.reset();
        gs.reset();
        azurite.reset();
    }

    void SetUp() override {
        case_ = GetParam();
        ASSERT_NO_FATAL_FAILURE(MakeToolFolder());
        ASSERT_TRUE(StartServerOnce()) << failure_;
        ASSERT_NO_FATAL_FAILURE(MakeAgents());
        if (case_.store == Store::Gs)
            b_->program = testsupport::AgentTrustingOnly(gs->CaFile(), QUORBEL_AGENT_BINARY, &b_->programArgs);
    }

    bool StartServerOnce() {
        switch (case_.store) {
            case Store::S3:
                if (!s3) s3 = std::make_unique<CloudServer>();
                failure_ = s3->Failure();
                return s3->Running();
            case Store::Gs:
                if (!gs) {
                    gs = std::make_unique<CloudServer>(CloudServer::Mode::Gs);
                    gsBucketMade = gs->Running() && gs->MakeBucket(kGsBucket);
                }
                failure_ = gs->Failure();
                return gs->Running() && gsBucketMade;
            case Store::Azure: {
                if (azurite) return azurite->Running();
                azurite = std::make_unique<AzuriteServer>(true);
                failure_ = azurite->Failure();
                if (!azurite->Running()) return false;
                const testsupport::ToolRun create = Tool({"create"});
                failure_ = "the container was not made: " + create.output;
                return create.exit == 0;
            }
        }
        return false;
    }

    // A feeds B at about 1 MiB/s, B's folder is the prefix "resume".
    void ConfigureBoth() {
        a_->Configure(portA_, portB_, {{folderA_, secret_}},
                      "\"upload_limit\": 1024,\n  \"rate_limit_local_peers\": true,\n  ");
        std::string storage, root, debug = R"({"log_mask": "FFFFFFFF")";
        switch (case_.store) {
            case Store::S3:
                storage = std::string(R"({"type": "s3", "bucket": ")") + CloudServer::kBucket +
                          R"(", "region": "us-east-1", "authType": "key", "accessID": ")" + CloudServer::kKeyId +
                          R"(", "accessSecret": ")" + CloudServer::kSecret + R"(", "endpoint": ")" + s3->Endpoint() +
                          R"(", "useSSL": false})";
                root = std::string("cloud://s3/us-east-1/") + CloudServer::kBucket + "/resume";
                break;
            case Store::Gs:
                storage = std::string(R"({"type": "gs", "bucket": ")") + kGsBucket + R"(", "project": ")" +
                          CloudServer::kGsProject + R"(", "authType": "key", "accessID": ")" +
                          CloudServer::kGsAccessId + R"(", "accessSecret": ")" + CloudServer::kGsSecret +
                          R"(", "endpoint": ")" + gs->Endpoint() + R"("})";
                root = std::string("cloud://gs/") + CloudServer::kGsProject + "/" + kGsBucket + "/resume";
                debug += std::string(R"(, "loopback_names": [")") + CloudServer::kGsHost + "\"]";
                break;
            case Store::Azure:
                storage = std::string(R"({"type": "azure", "account": ")") + AzuriteServer::kAccount +
                          R"(", "container": "resume", "authType": "key", "key": ")" + AzuriteServer::kKey +
                          R"(", "endpoint": ")" + azurite->Endpoint() + R"("})";
                root = std::string("cloud://azure/") + AzuriteServer::kAccount + "/resume/resume";
                break;
        }
        b_->Configure(portB_, portA_, {{root, secret_}}, R"("storages": [)" + storage + "],\n  ");
        ::mkdir(b_->Home().c_str(), 0700);
        ::mkdir(b_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(b_->Storage() + "/debug.txt", debug + "}"));
    }

    // The test's own requests: through the front to s3rver, to s3rver
    // itself under the Google front, to azurite.
    testsupport::ToolRun Tool(const std::vector<std::string>& args) {
        std::vector<std::string> all;
        switch (case_.store) {
            case Store::S3:
                all = {QUORBEL_S3_BUCKET_TOOL, std::to_string(s3->FrontPort()), CloudServer::kBucket};
                break;
            case Store::Gs: all = {QUORBEL_S3_BUCKET_TOOL, std::to_string(gs->ServerPort()), kGsBucket}; break;
            case Store::Azure: all = {QUORBEL_AZ_CONTAINER_TOOL, std::to_string(azurite->Port()), "resume"}; break;
        }
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }
    std::string Key() const { return std::string("resume/") + kFileName; }
    // Size of the stored object, 0 while there is none.
    uint64_t StoredSize() {
        const testsupport::ToolRun run = Tool({"list", "resume/"});
        const std::map<std::string, uint64_t> sizes = KeySizes(run.output);
        const auto found = sizes.find(Key());
        return run.exit == 0 && found != sizes.end() ? found->second : 0;
    }
    std::string StoredSha256() {
        const testsupport::ToolRun run = Tool({"sha256", Key()});
        return run.exit == 0 && run.output.size() >= 64 ? run.output.substr(0, 64) : "failed: " + run.output;
    }
    std::vector<std::string> ServerLines() const {
        switch (case_.store) {
            case Store::S3: return s3->LogLines();
            case Store::Gs: return gs->LogLines();
            case Store::Azure: return azurite->LogLines();
        }
        return {};
    }
    // The part (block) uploads into the file's object the server answered
    // with success, from line mark on.
    size_t PartsIn(size_t mark) const {
        const std::vector<std::string> lines = ServerLines();
        size_t in = 0;
        for (size_t i = mark; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.find(std::string(kFileName) + "?") == std::string::npos) continue;
            if (case_.store == Store::Azure) {
                if (line.find("comp=block") == std::string::npos || line.find("comp=blocklist") != std::string::npos ||
                    line.find("\" 201 ") == std::string::npos)
                    continue;
            } else if (line.find("partNumber=") == std::string::npos || line.find(" 200") == std::string::npos) {
                continue;
            }
            ++in;
        }
        return in;
    }
    std::string Context() {
        std::string text;
        for (Agent* agent : {a_.get(), b_.get()}) {
            const std::string log = agent->Log();
            text += "---- last of " + agent->Name() + "\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
        text += "---- uploads of B\n";
        for (const char* needle : {"_HANDLE", "FSTORAGE", "parts kept"})
            for (const std::string& line : LinesWith(b_->Log(), needle)) text += line + "\n";
        return text;
    }

    static inline std::unique_ptr<CloudServer> s3;
    static inline std::unique_ptr<CloudServer> gs;
    static inline bool gsBucketMade = false;
    static inline std::unique_ptr<AzuriteServer> azurite;
    ResumeCase case_{};
};

TEST_P(CloudUploadResumeTest, AKilledUploadGoesOnWithThePartsTheStorageKept) {
    ConfigureBoth();
    const std::string bytes = RandomBytes(case_.fileBytes, std::random_device{}());
    ASSERT_TRUE(testsupport::WriteFile(folderA_ + "/" + kFileName, bytes));
    const size_t mark = ServerLines().size();
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());

    // Step: parts are in and B's state file holds the open upload; B is
    // killed a few state saves (one a second while uploads change) later,
    // well before the next part.
    ASSERT_TRUE(PollUntil([&] {
        return PartsIn(mark) >= case_.partsBeforeKill && StateFilesAnUpload(b_->Storage() + "/sync.dat");
    })) << Context();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(b_->Stop(SIGKILL));
    ASSERT_EQ(StoredSize(), 0u) << "the upload ended before the kill";
    const std::vector<std::string> begun = LinesWith(b_->Log(), "init multipart upload");
    ASSERT_FALSE(begun.empty()) << Context();
    const size_t partSize = std::stoul(begun.front().substr(begun.front().find("part_size = ") + 12));
    ASSERT_GT(partSize, 0u);
    const size_t freshParts = (bytes.size() + partSize - 1) / partSize;

    // Step: restarted, B completes the object with fewer part uploads than
    // the whole file needs: the parts the storage kept are not sent again.
    const size_t restartMark = ServerLines().size();
    const size_t logMark = b_->Log().size();
    ASSERT_TRUE(b_->Start());
    EXPECT_TRUE(PollUntil([&] { return StoredSize() == bytes.size(); }, std::chrono::seconds(120))) << Context();
    EXPECT_EQ(StoredSha256(), Sha256Hex(bytes));
    const std::string after = b_->Log().substr(logMark);
    EXPECT_FALSE(LinesWith(after, "parts kept, won't perform recheck").empty()) << Context();
    EXPECT_TRUE(LinesWith(after, "aborting inconsistent upload").empty()) << Context();
    EXPECT_LT(PartsIn(restartMark), freshParts) << Context();
    EXPECT_EQ(testsupport::ReadFile(folderA_ + "/" + kFileName), bytes);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudUploadResumeTest, ::testing::ValuesIn(kResumeCases), CaseName);

}  // namespace
}  // namespace e2e
