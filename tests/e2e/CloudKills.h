#pragma once
// Agents A and C keep one folder on disk, B keeps it in a bucket of s3rver
// (behind the front, which lists an upload's parts) or in a container of
// azurite; each agent knows both others. The tests judge A's and C's
// folders and the storage's objects, listed and read as another client,
// byte for byte. QUORBEL_CLOUD_KILLS_SEED replays one run.

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/AgentRing.h"
#include "e2e/CloudFolderText.h"
#include "e2e/TwoAgents.h"
#include "support/CloudServer.h"
#include "support/ToolRun.h"

namespace e2e {

enum class KillsStore { S3, Azure };

inline constexpr char kKillsContainer[] = "kills";

inline std::string KillsStoreName(const ::testing::TestParamInfo<KillsStore>& info) {
    return info.param == KillsStore::S3 ? "s3rver" : "azurite";
}

inline size_t EnvNumber(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stoul(text) : fallback;
}

class CloudFolderKillsTest : public ::testing::TestWithParam<KillsStore> {
protected:
    using AzuriteServer = testsupport::AzuriteServer;
    using CloudServer = testsupport::CloudServer;

    static void TearDownTestSuite() {
        s3.reset();
        azurite.reset();
    }

    void SetUp() override {
        store_ = GetParam();
        ASSERT_FALSE(root_.path().empty());
        tool_ = root_ / "tool";
        ::mkdir(tool_.c_str(), 0700);
        ASSERT_TRUE(StartServerOnce()) << failure_;
        seed_ = uint32_t(EnvNumber("QUORBEL_CLOUD_KILLS_SEED", std::random_device{}()));
        prefix_ = "kills" + std::to_string(seed_);
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    bool StartServerOnce() {
        if (store_ == KillsStore::S3) {
            if (!s3) s3 = std::make_unique<CloudServer>();
            failure_ = s3->Failure();
            return s3->Running();
        }
        if (azurite) return azurite->Running();
        azurite = std::make_unique<AzuriteServer>();
        failure_ = azurite->Failure();
        if (!azurite->Running()) return false;
        const testsupport::ToolRun create = Tool({"create"});
        failure_ = "the container was not made: " + create.output;
        return create.exit == 0;
    }

    // A (0) and C (2) on disk, B (1) in the storage, each told of both
    // others; every log records every category. diskSettings: more of A's
    // and C's settings, cloudSettings of B's.
    void Configure(const std::string& diskSettings = "", const std::string& cloudSettings = "") {
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        std::vector<uint16_t> ports;
        for (const char* letter : {"A", "B", "C"}) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports.push_back(held.back()->port());
            agents_.push_back(
                std::make_unique<Agent>(std::string("kills-") + letter, root_ / ("home-" + std::string(letter))));
        }
        std::mt19937 random(seed_);
        const std::string secret = RandomSecret(random);
        std::string storage, cloudRoot;
        if (store_ == KillsStore::S3) {
            storage = std::string(R"({"type": "s3", "bucket": ")") + CloudServer::kBucket +
                      R"(", "region": "us-east-1", "authType": "key", "accessID": ")" + CloudServer::kKeyId +
                      R"(", "accessSecret": ")" + CloudServer::kSecret + R"(", "endpoint": ")" + s3->Endpoint() +
                      R"(", "useSSL": false})";
            cloudRoot = std::string("cloud://s3/us-east-1/") + CloudServer::kBucket + "/" + prefix_;
        } else {
            storage = std::string(R"({"type": "azure", "account": ")") + AzuriteServer::kAccount +
                      R"(", "container": ")" + kKillsContainer + R"(", "authType": "key", "key": ")" +
                      AzuriteServer::kKey + R"(", "endpoint": ")" + azurite->Endpoint() + R"("})";
            cloudRoot = std::string("cloud://azure/") + AzuriteServer::kAccount + "/" + kKillsContainer + "/" + prefix_;
        }
        for (int i = 0; i < 3; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < 3; ++j)
                if (j != i) others.push_back(ports[j]);
            if (i == 1) {
                agents_[i]->Configure(ports[i], others, {{cloudRoot, secret}},
                                      R"("storages": [)" + storage + "],\n  " + cloudSettings);
            } else {
                folders_[i] = root_ / std::string(1, char('A' + i));
                ::mkdir(folders_[i].c_str(), 0755);
                agents_[i]->Configure(ports[i], others, {{folders_[i], secret}}, diskSettings);
            }
            ::mkdir(agents_[i]->Home().c_str(), 0700);
            ::mkdir(agents_[i]->Storage().c_str(), 0700);
            ASSERT_TRUE(testsupport::WriteFile(agents_[i]->Storage() + "/debug.txt", R"({"log_mask": "FFFFFFFF"})"));
        }
    }

    testsupport::ToolRun Tool(const std::vector<std::string>& args) {
        std::vector<std::string> all;
        if (store_ == KillsStore::S3)
            all = {QUORBEL_S3_BUCKET_TOOL, std::to_string(s3->FrontPort()), CloudServer::kBucket};
        else
            all = {QUORBEL_AZ_CONTAINER_TOOL, std::to_string(azurite->Port()), kKillsContainer};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunTool(QUORBEL_PYTHON, tool_, all);
    }

    // The tree as the storage holds it, read as another client: a folder's
    // marker as "/", the folder's own marker and its service data left out.
    // Empty with *why set when a request failed.
    FolderContent Stored(std::string* why) {
        const testsupport::ToolRun list = Tool({"list", prefix_ + "/"});
        if (list.exit != 0) {
            *why = "list: " + list.output;
            return {};
        }
        FolderContent out;
        for (const auto& [key, size] : KeySizes(list.output)) {
            const std::string relative = key.substr(prefix_.size() + 1);
            if (relative.empty() || relative.rfind(".sync", 0) == 0) continue;
            if (relative.back() == '/') {
                out[relative.substr(0, relative.size() - 1)] = "/";
                continue;
            }
            // Sizes first: the bytes are read once the keys and sizes match.
            out[relative] = std::string(size, '\0');
        }
        return out;
    }
    // Every object's SHA-256 equals its file's in expected.
    bool StoredBytesMatch(const FolderContent& expected, std::string* why) {
        for (const auto& [path, bytes] : expected) {
            if (bytes == "/") continue;
            const testsupport::ToolRun run = Tool({"sha256", prefix_ + "/" + path});
            if (run.exit != 0 || run.output.substr(0, 64) != Sha256Hex(bytes)) {
                *why = "object " + path + " holds other bytes: " + run.output.substr(0, 64);
                return false;
            }
        }
        return true;
    }
    static FolderContent Sizes(const FolderContent& content) {
        FolderContent out;
        for (const auto& [path, bytes] : content) out[path] = bytes == "/" ? bytes : std::string(bytes.size(), '\0');
        return out;
    }
    // Empty when A, C and the storage hold expected, else what differs.
    std::string Difference(const FolderContent& expected) {
        for (int i : {0, 2}) {
            const FolderContent found = FolderContentOf(folders_[i]);
            if (found != expected) return std::string(1, char('A' + i)) + " holds\n" + DescribeContent(found);
            if (!PartialFiles(folders_[i]).empty()) return std::string(1, char('A' + i)) + " holds a partial file";
        }
        std::string why;
        const FolderContent stored = Stored(&why);
        if (!why.empty()) return why;
        if (stored != Sizes(expected)) return "the storage holds\n" + DescribeContent(stored);
        if (!StoredBytesMatch(expected, &why)) return why;
        return std::string();
    }

    // Whether no upload is left open: none in B's state file, nor, in a
    // bucket, on the server (a container keeps a blob's uncommitted blocks
    // until its next commit, and has no call that ends them sooner).
    bool NoUploadOpen(std::string* why) {
        if (StateFilesAnUpload(agents_[1]->Storage() + "/sync.dat")) {
            *why = "B's state file records an upload";
            return false;
        }
        if (store_ != KillsStore::S3) return true;
        const testsupport::ToolRun uploads = Tool({"uploads", ""});
        *why = "the bucket's open uploads: " + uploads.output;
        return uploads.exit == 0 && uploads.output.empty();
    }

    std::string Context(const std::string& difference, const FolderContent& expected, const std::string& done) {
        std::string text = "seed " + std::to_string(seed_) + " (QUORBEL_CLOUD_KILLS_SEED)\n" + difference +
                           "expected\n" + DescribeContent(expected) + "---- what was done\n" + done;
        for (const std::unique_ptr<Agent>& agent : agents_)
            text += "---- last of " + agent->Name() + "\n" + Tail(agent->Log(), 40);
        return text;
    }

    static inline std::unique_ptr<CloudServer> s3;
    static inline std::unique_ptr<AzuriteServer> azurite;
    KillsStore store_ = KillsStore::S3;
    testsupport::TempDir root_{"cloud-kills-"};
    std::string tool_, prefix_, failure_;
    uint32_t seed_ = 0;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::string folders_[3];
};

}  // namespace e2e
