// "createDirectory" through the action handler: local folders on real
// temporary directories (parents, existing folders, unsafe paths, the
// restricted mode) and cloud resources, S3 buckets on the test server (what
// is created where, credentials that do not fit the path, attempts).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ActionsFixture.h"
#include "support/CloudServer.h"
#include "support/CloudServerTrust.h"
#include "core/state/SettingsFile.h"
#include "util/path/FolderPathMacros.h"
#include "util/process/ProcessState.h"

namespace actions_create_directory_test {

using actionstest::ActionsFixture;
using testsupport::CloudServer;
using testsupport::JsonValue;

std::string g_createStorage;

std::string ReadCreateStorage() { return g_createStorage; }

std::string ReadCreateMacro(PathMacroSetting setting) {
    return setting == PathMacroSetting::FoldersStoragePath ? g_createStorage : std::string();
}

constexpr char kNotAllowed[] = "This location is not allowed by the user. Go to allowed directory";
constexpr char kUnsafePath[] = "Path must be absolute and must not contain \"..\"";

class ActionsCreateDirectoryTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        g_createStorage.clear();
        SetFoldersStoragePathReader(ReadCreateStorage);
        SetPathMacroSettingReader(ReadCreateMacro);
    }
    void TearDown() override {
        RegisterGlobalSettingsHooks();
        ActionsFixture::TearDown();
    }

    // The reply's "error", or "info" when there is no error.
    std::string Create(const std::string& members) {
        const size_t index = Sent().size();
        Act(R"({"m":"action","action":"createDirectory","token":"D)" + std::to_string(index) + "\"" +
            (members.empty() ? "" : ",") + members + "}");
        const JsonValue reply = WaitReply(index);
        EXPECT_EQ(reply.Find("complete"), nullptr);
        EXPECT_EQ(reply.Find("error_code"), nullptr);
        const std::string error = reply.String("error");
        return error.empty() ? reply.String("info") : error;
    }
    static std::string PathMember(const std::string& path) { return R"("path":")" + path + "\""; }

    std::string root() const { return root_.path(); }
    testsupport::TempDir root_{"actions-mkdir-"};
};

bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }

TEST_F(ActionsCreateDirectoryTest, LocalFolders) {
    const std::string t = root();
    std::filesystem::create_directory(t + "/exists");
    struct Case {
        std::string members;
        std::string reply;  // a text ending in ": " is a prefix
        std::string made;   // a folder that must exist afterwards, or ""
        std::string absent; // a folder that must not
    };
    const Case cases[] = {
        {PathMember(t + "/a/b"), "Failed to create directory: ", "", t + "/a"},
        {PathMember(t + "/a/b") + R"(,"recursively":0)", "Failed to create directory: ", "", t + "/a"},
        {PathMember(t + "/a/b") + R"(,"recursively":false)", "Failed to create directory: ", "", t + "/a"},
        {PathMember(t + "/a/b") + R"(,"recursively":1)", "Ok", t + "/a/b", ""},
        {PathMember(t + "/c/d/e") + R"(,"recursively":true)", "Ok", t + "/c/d/e", ""},
        {PathMember(t + "/new"), "Ok", t + "/new", ""},
        {PathMember(t + "/new2/"), "Ok", t + "/new2", ""},
        {PathMember(t + "/exists"), "Failed to create directory: ", t + "/exists", ""},
        {PathMember(t + "/exists") + R"(,"recursively":true)", "Ok", t + "/exists", ""},
        // "creds" plays no part for a local path.
        {PathMember(t + "/withcreds") + R"(,"creds":{"x":1})", "Ok", t + "/withcreds", ""},
        {"", "Path cannot be empty", "", ""},
        {R"("path":"")", "Path cannot be empty", "", ""},
        {R"("path":5)", "Path cannot be empty", "", ""},
        // What is created is exactly the folder named.
        {R"("path":"rel/dir","recursively":true)", kUnsafePath, "", ""},
        {PathMember(t + "/exists/../dotdot") + R"(,"recursively":true)", kUnsafePath, "", t + "/dotdot"},
        {PathMember(t + "/x/..") + R"(,"recursively":true)", kUnsafePath, "", t + "/x"},
        {R"("path":"%USERDEFINED%","recursively":true)", kUnsafePath, "", ""},
        {R"("path":"%FOLDERS_STORAGE%/m","recursively":true)",
         "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%", "", ""},
    };
    for (const Case& c : cases) {
        const std::string reply = Create(c.members);
        if (!c.reply.empty() && c.reply.back() == ' ')
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.members << ": " << reply;
        else
            EXPECT_EQ(reply, c.reply) << c.members;
        if (!c.made.empty()) {
            EXPECT_TRUE(IsDir(c.made)) << c.members;
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.absent)) << c.members;
        }
    }
    // The failure names the system's error.
    EXPECT_NE(Create(PathMember(t + "/exists")).find("File exists"), std::string::npos);
    EXPECT_EQ(Create(PathMember(t + "/q/r") + R"(,"recursively":true)").rfind("Ok", 0), 0u);
}

TEST_F(ActionsCreateDirectoryTest, RestrictedModeCreatesOnlyInsideTheFoldersStorage) {
    const std::string storage = root() + "/S";
    const std::string outside = root() + "/outside";
    std::filesystem::create_directories(storage);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, storage + "/out");
    g_createStorage = storage;
    restricted_ = true;
    struct Case {
        std::string path;
        std::string reply;
        std::string where;  // exists afterwards when the reply is "Ok", else must not
    };
    const Case cases[] = {
        {storage + "/in", "Ok", storage + "/in"},
        {"%FOLDERS_STORAGE%/macro", "Ok", storage + "/macro"},
        {storage + "/deep/er", "Ok", storage + "/deep/er"},
        {root() + "/S2", kNotAllowed, root() + "/S2"},
        {root() + "/elsewhere", kNotAllowed, root() + "/elsewhere"},
        // A link inside the storage does not lead the creation out.
        {storage + "/out/escaped", kNotAllowed, outside + "/escaped"},
        {storage + "/out/a/b", kNotAllowed, outside + "/a"},
        {"cloud:/s3/r1/bucket", kNotAllowed, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(PathMember(c.path) + R"(,"recursively":true,"creds":{})"), c.reply) << c.path;
        if (c.where.empty()) continue;
        EXPECT_EQ(IsDir(c.where), c.reply == "Ok") << c.path;
    }
}

// ---- Cloud

const std::string kAz = R"({"account":"acct","authType":"key","key":"k"})";
// Nothing listens there: an Azure Files request is tried on loopback, never
// at the service's default endpoint.
const std::string kAf = R"({"account":"acct","authType":"sas","sasToken":"t","endpoint":"127.0.0.1:1"})";
const std::string kGS = R"({"project":"p1","authType":"key","accessID":"G","accessSecret":"S"})";
const std::string kOD = R"({"tenantId":"t1","root":"sites","drive":"d1","clientId":"c","authType":"secret",)"
                        R"("clientSecret":"cs"})";

// S3 buckets are created on the test server, Azure Blob containers on the
// emulator, Google Storage buckets on the front in its Google Storage
// mode, Azure Files shares tried at a loopback endpoint where nothing
// listens; the providers whose requests are not built yet answer as not
// reachable, without any traffic.
class ActionsCreateInCloudTest : public ActionsCreateDirectoryTest {
protected:
    static void SetUpTestSuite() { server = new CloudServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ActionsCreateDirectoryTest::SetUp();
        ASSERT_TRUE(server->Running()) << server->Failure();
        // A bucket name of this test's own (the server keeps its buckets
        // for the whole suite).
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string made = server->NewBucket(info->name());
        ASSERT_FALSE(made.empty()) << server->Failure();
        existing = made;
        mark = server->LogLines().size();
    }
    void TearDown() override {
        server->ClearFaults();
        ActionsCreateDirectoryTest::TearDown();
    }

    // The console's credentials for the server, naming a bucket or none.
    std::string Creds(const std::string& bucket = std::string()) const {
        return std::string(R"({"region":"us-east-1",)") + (bucket.empty() ? "" : R"("bucket":")" + bucket + "\",") +
               R"("authType":"key","accessID":"S3RVER","accessSecret":"S3RVER","useSSL":false,"endpoint":")" +
               server->Endpoint() + "\"}";
    }
    std::vector<std::string> Requests() {
        std::vector<std::string> lines = server->LogLinesSince(mark);
        mark += lines.size();
        return lines;
    }

    static inline CloudServer* server = nullptr;
    std::string existing;
    size_t mark = 0;
};

const std::string kODUnresolved = "Failed to create folder: Credentials not resolved (, HTTP Code 403)";

TEST_F(ActionsCreateInCloudTest, CreatesWhatThePathNames) {
    const std::string fresh = existing + "-new";
    struct Case {
        std::string members;
        std::string reply;
        // The one request the server saw; none when empty.
        std::string request;
    };
    const Case cases[] = {
        // The bucket of the path, not the one of the credentials; the rest of
        // the path and "recursively" play no part.
        {PathMember("cloud:/s3/us-east-1/" + fresh + "-1") + R"(,"creds":)" + Creds(), "Ok",
         "PUT /" + fresh + "-1/ 200"},
        {PathMember("cloud:/s3/us-east-1/" + fresh + "-2/") + R"(,"creds":)" + Creds(existing), "Ok",
         "PUT /" + fresh + "-2/ 200"},
        {PathMember("cloud:/s3/us-east-1/" + fresh + "-3/x/y") + R"(,"recursively":true,"creds":)" + Creds(existing),
         "Ok", "PUT /" + fresh + "-3/ 200"},
        // An existing bucket is refused at once.
        {PathMember("cloud:/s3/us-east-1/" + existing) + R"(,"creds":)" + Creds(),
         "Failed to create bucket: The requested bucket already exists (BucketAlreadyExists, HTTP Code 409)",
         "PUT /" + existing + "/ 409"},
        {PathMember("cloud:/af/acct/share") + R"(,"creds":)" + kAf, "Failed to create share: SE_NET_TCP_ERROR", ""},
        // Graph addresses a drive by ids, which no provider resolves here: nothing is sent.
        {PathMember("cloud:/od/t1/sites/d1/docs/new") + R"(,"creds":)" + kOD, kODUnresolved, ""},
        {PathMember("cloud:/od/t1/sites/d1/top") + R"(,"creds":)" + kOD, kODUnresolved, ""},
        {PathMember("cloud:/od/t1/sites/d1") + R"(,"creds":)" + kOD, "Invalid path", ""},
        {PathMember("cloud:/od/t1/sites/d2/docs") + R"(,"creds":)" + kOD, "Invalid credentials", ""},
        // Credentials of another region, account or project send nothing.
        {PathMember("cloud:/s3/eu-west-1/" + fresh) + R"(,"creds":)" + Creds(), "Invalid credentials", ""},
        {PathMember("cloud:/azure/other/cont") + R"(,"creds":)" + kAz, "Invalid credentials", ""},
        {PathMember("cloud:/gs/p2/gbucket") + R"(,"creds":)" + kGS, "Invalid credentials", ""},
        {PathMember("cloud:/s3/us-east-1/" + fresh) + R"(,"creds":{"region":"us-east-1","authType":"key"})",
         "Invalid credentials", ""},
        {PathMember("cloud:/s3/us-east-1") + R"(,"creds":)" + Creds(), "Invalid path", ""},
        {PathMember("cloud:/xx/a/b") + R"(,"creds":)" + Creds(), "Unsupported cloud type", ""},
        {PathMember("cloud:/s3/us-east-1/" + fresh), "No cloud credentials provided", ""},
        {PathMember("cloud:/s3/us-east-1/" + fresh) + R"(,"creds":["x"])", "No cloud credentials provided", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.members), c.reply) << c.members;
        const std::vector<std::string> sent = Requests();
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << c.members;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.members;
        EXPECT_EQ(sent[0], c.request) << c.members;
    }
}

// Azure Blob containers are made on the emulator, with the emulator rule's
// plain HTTP; a second time the container exists.
TEST_F(ActionsCreateInCloudTest, AzureContainersAreMadeOnTheEmulator) {
    testsupport::AzuriteServer azurite;
    ASSERT_TRUE(azurite.Running()) << azurite.Failure();
    const std::string creds = std::string(R"({"account":")") + testsupport::AzuriteServer::kAccount +
                              R"(","authType":"key","key":")" + testsupport::AzuriteServer::kKey +
                              R"(","endpoint":")" + azurite.Endpoint() + "\"}";
    const std::string path = std::string("cloud:/azure/") + testsupport::AzuriteServer::kAccount + "/" +
                             azurite.NewContainerName("made");
    EXPECT_EQ(Create(PathMember(path) + R"(,"creds":)" + creds), "Ok");
    // The emulator's message goes on with its request id and time.
    const std::string again = Create(PathMember(path) + R"(,"creds":)" + creds);
    EXPECT_TRUE(again.starts_with("Failed to create container: The specified container already exists.")) << again;
    EXPECT_TRUE(again.ends_with("(ContainerAlreadyExists, HTTP Code 409)")) << again;
    EXPECT_TRUE(Requests().empty());
}

// Google Storage buckets are made on the front in its Google Storage mode
// (gs.test over TLS, the test's CA and loopback names); a second time the
// bucket exists.
TEST_F(ActionsCreateInCloudTest, GoogleStorageBucketsAreMadeOnTheFront) {
    CloudServer gs(CloudServer::Mode::Gs);
    ASSERT_TRUE(gs.Running()) << gs.Failure();
    const testsupport::ScopedLoopbackNames names({CloudServer::kGsHost});
    const testsupport::ScopedTrustedCA trust(gs.CaFile());
    ASSERT_TRUE(trust.loaded());
    const std::string creds = std::string(R"({"project":")") + CloudServer::kGsProject +
                              R"(","authType":"key","accessID":")" + CloudServer::kGsAccessId +
                              R"(","accessSecret":")" + CloudServer::kGsSecret + R"(","endpoint":")" + gs.Endpoint() +
                              "\"}";
    const std::string bucket = existing + "-gs";
    const std::string path = std::string("cloud:/gs/") + CloudServer::kGsProject + "/" + bucket + "/x";
    const size_t before = gs.LogLines().size();
    EXPECT_EQ(Create(PathMember(path) + R"(,"creds":)" + creds), "Ok");
    const std::string again = Create(PathMember(path) + R"(,"creds":)" + creds);
    EXPECT_TRUE(again.starts_with("Failed to create bucket: ")) << again;
    EXPECT_TRUE(again.ends_with("HTTP Code 409)")) << again;
    EXPECT_EQ(gs.LogLinesSince(before), (std::vector<std::string>{"PUT /" + bucket + "/ 200", "PUT /" + bucket + "/ 409"}));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ActionsCreateInCloudTest, FailuresAreReportedAfterTwoAttempts) {
    testsupport::CloudFault busy;
    busy.method = "PUT";
    busy.count = -1;
    busy.status = 429;
    ASSERT_TRUE(server->AddFault(busy));
    const std::string bucket = existing + "-busy";
    EXPECT_EQ(Create(PathMember("cloud:/s3/us-east-1/" + bucket) + R"(,"creds":)" + Creds()),
              "Failed to create bucket: Injected by the test. (InternalError, HTTP Code 429)");
    EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /" + bucket + "/ 429", "PUT /" + bucket + "/ 429"}));
}

}  // namespace actions_create_directory_test
