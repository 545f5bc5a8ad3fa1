// The cloud credentials registry in a real agent: a storage of the
// configuration file is saved into sync.dat with its secret encrypted and
// read back after a restart; a "cloud" entry of wrong types is reported and
// the agent starts with the rest; with every log mask on, no secret reaches
// any file of the agent.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e/ConsoleAgent.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace e2e {
namespace {

constexpr char kAccessId[] = "AKIDCLOUDE2E7Q";
constexpr char kSecret[] = "wJalrCLOUDE2E/SECRET+9Qx";

const std::string kStorages = std::string(R"("storages": [{"type": "s3", "bucket": "photos", "region": "eu-west-1",)") +
                              R"( "authType": "key", "accessID": ")" + kAccessId + R"(", "accessSecret": ")" + kSecret +
                              R"(", "endpoint": "127.0.0.1:9000", "useSSL": false}],)" + "\n  ";

class CloudStorageStateTest : public ConsoleAgentTest {
protected:
    void SetUp() override {
        ConsoleAgentTest::SetUp();
        ::mkdir((root_ / "home").c_str(), 0700);
        ::mkdir(agent_->Storage().c_str(), 0700);
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    }

    // The saved state after a clean stop.
    BencodedDict State() const {
        BencodedDict state;
        EXPECT_EQ(state.LoadFile(agent_->Storage() + "/sync.dat"), 0);
        return state;
    }
    // sync.dat replaced by the state with another "cloud" value.
    void WriteCloud(const BencEntity& cloud) {
        BencodedDict state = State();
        state.Set("cloud", cloud);
        const ByteVector bytes = state.SerializeToByteVector();
        for (const char* companion : {"/sync.dat.new", "/sync.dat.old"})
            std::filesystem::remove(agent_->Storage() + companion);
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/sync.dat",
                                           std::string(bytes.begin(), bytes.end())));
    }
    const BencodedDict* S3Record(const BencodedDict& state) const {
        const BencEntity* cloud = state.Get("cloud");
        if (cloud == nullptr || cloud->GetType() != BENC_DICT) return nullptr;
        const BencEntity* list = static_cast<const BencodedDict*>(cloud)->Get("s3_creds");
        if (list == nullptr || list->GetType() != BENC_LIST) return nullptr;
        return static_cast<const BencodedList*>(list)->GetDict(0);
    }
    // No file of the agent but its configuration holds the access key in clear.
    void ExpectNoSecretInAnyFile() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "home")) {
            if (!entry.is_regular_file() || entry.path().string() == agent_->ConfigPath()) continue;
            const std::string bytes = testsupport::ReadFile(entry.path().string());
            EXPECT_EQ(bytes.find(kSecret), std::string::npos) << entry.path();
            EXPECT_EQ(bytes.find(kAccessId), std::string::npos) << entry.path();
        }
    }
};

TEST_F(CloudStorageStateTest, AConfiguredStorageIsSavedEncryptedAndReadBackAfterARestart) {
    ASSERT_TRUE(StartAgent("", {}, kStorages));
    ASSERT_TRUE(StopAgent());
    const BencodedDict first = State();
    const BencodedDict* record = S3Record(first);
    ASSERT_NE(record, nullptr) << BencToJson(first.Get("cloud") ? *first.Get("cloud") : BencEntity());
    EXPECT_EQ(record->GetString("bucket"), "photos");
    EXPECT_EQ(record->GetString("region"), "eu-west-1");
    EXPECT_EQ(record->GetString("endpoint"), "127.0.0.1:9000");
    EXPECT_EQ(record->GetString("proto"), "http");
    EXPECT_EQ(record->GetInt("auth_type"), 1);
    EXPECT_FALSE(record->GetString("access_secret").empty());
    EXPECT_NE(record->GetString("access_secret"), kSecret);
    EXPECT_FALSE(record->GetString("access_id").empty());

    // Without the storage in the configuration, the record comes from sync.dat alone.
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(StopAgent());
    const BencodedDict second = State();
    const BencodedDict* again = S3Record(second);
    ASSERT_NE(again, nullptr) << "the record did not survive the restart";
    for (const char* key : {"bucket", "region", "endpoint", "proto"})
        EXPECT_EQ(again->GetString(key), record->GetString(key)) << key;
    EXPECT_EQ(again->GetInt("auth_type"), 1);
    // Opened and sealed again: still there, never in clear.
    EXPECT_FALSE(again->GetString("access_secret").empty());
    EXPECT_NE(again->GetString("access_secret"), kSecret);
    ExpectNoSecretInAnyFile();
}

TEST_F(CloudStorageStateTest, ACloudEntryOfWrongTypesIsReportedAndTheAgentStartsWithTheRest) {
    ASSERT_TRUE(StartAgent("", {}, kStorages));
    ASSERT_TRUE(StopAgent());
    const std::string device = State().GetString("device");

    BencodedDict wrong;
    wrong.InsertInt("s3_creds", 5);
    wrong.InsertList("uploads").AppendInt(1);
    wrong.InsertCString("gs_creds", "no list");
    WriteCloud(wrong);
    ASSERT_TRUE(StartAgent());
    EXPECT_TRUE(WaitLog("CloudStorage: \"s3_creds\" in the state file has the wrong type, ignored"));
    EXPECT_TRUE(WaitLog("CloudStorage: \"uploads\" in the state file has the wrong type, ignored"));
    EXPECT_TRUE(WaitLog("CloudStorage: \"gs_creds\" in the state file has the wrong type, ignored"));
    ASSERT_TRUE(StopAgent());
    const BencodedDict after = State();
    EXPECT_EQ(after.GetString("device"), device);
    const BencEntity* cloud = after.Get("cloud");
    ASSERT_TRUE(cloud != nullptr && cloud->GetType() == BENC_DICT);
    EXPECT_EQ(static_cast<const BencodedDict*>(cloud)->Get("gs_creds"), nullptr);

    BencEntity notDict;
    notDict.SetInt(7);
    WriteCloud(notDict);
    ASSERT_TRUE(StartAgent("", {}, kStorages));
    EXPECT_TRUE(WaitLog("CloudStorage: \"cloud\" in the state file has the wrong type, ignored"));
    ASSERT_TRUE(StopAgent());
    EXPECT_EQ(State().GetString("device"), device);
    EXPECT_NE(S3Record(State()), nullptr);
    ExpectNoSecretInAnyFile();
}

}  // namespace
}  // namespace e2e
