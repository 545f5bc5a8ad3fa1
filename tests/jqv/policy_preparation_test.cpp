// Preparing a received policy: shared preferences and file policies copied
// into the jobs, every secret stored encrypted (also without folders), and
// the agent tags with the TAG_ macros they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/BareCoreFixture.h"
#include "core/state/SettingsFile.h"
#include "query/agent-tags/AgentTags.h"
#include "crypto/AppSecrets.h"
#include "crypto/Hashes.h"
#include "crypto/Secrets.h"
#include "fs/LineCapture.h"
#include "jqv/PolicyPreparation.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace policy_preparation_test {

// A value that is not a dictionary fails the test and yields an empty dictionary, so the cast is
// made only after the type has been checked.
BencodedDict Json(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    EXPECT_EQ(value.GetType(), BENC_DICT) << text;
    return value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : BencodedDict();
}

BencodedList JsonList(const std::string& text) { return BencJson::FromJsonList(text); }

// A known master key for the process while the test runs.
class PreparationMasterKey {
public:
    // Byte i is i * 5 + 3, so the 32 bytes run 3, 8, 13 up to 158. The key is installed together
    // with its SHA-256 digest. A constructor cannot use ASSERT, so the result is kept for SetUp to
    // check.
    PreparationMasterKey() : key_(32) {
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 5 + 3);
        ByteVector digest(Sha2::kDigestSize);
        Sha2().Update(key_.data(), key_.size()).Final(digest.data(), digest.size());
        installed_ = GetAppSecrets().InstallKey(key_, digest);
    }
    // The key belongs to the whole process; putting an empty one in its place keeps it from
    // reaching tests that run later.
    ~PreparationMasterKey() { GetAppSecrets().InstallKey(ByteVector(), ByteVector()); }
    bool installed() const { return installed_; }

private:
    ByteVector key_;
    bool installed_ = false;
};

// The stored (bencoded) form of the policy, as the state file would hold it.
std::string StoredBytes(const BencodedDict& policy) {
    const ByteVector bytes = policy.SerializeToByteVector();
    // The size is passed explicitly because encrypted values may hold zero bytes, and a search
    // must still cover what follows them.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Turns a protected value back into its plain text for comparison. A missing entry fails the test
// and gives an empty string instead of being dereferenced.
std::string Opened(const BencEntity* value) {
    EXPECT_NE(value, nullptr);
    if (!value) return {};
    return std::string(Secrets::String::FromProtected(value->GetString()).View());
}

class PolicyPreparationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(key_.installed());
        // Lines captured earlier would spoil the exact counts the tests expect, so the capture is
        // emptied before each test.
        log_ = &LineCapture::ForTest(0xFFFFFFFFu);
        log_->Clear();
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    size_t LinesWith(const std::string& text) const {
        const auto& lines = log_->Lines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    // As a member the key is installed before SetUp runs and stays until the fixture is destroyed,
    // so values encrypted in a test body can be opened there.
    PreparationMasterKey key_;
    LineCapture* log_ = nullptr;
};

TEST_F(PolicyPreparationTest, SharedEntriesAreCopiedAndSecretsEncrypted) {
    // The first item names entries that exist, the third names ones that do not. The string
    // between them and the 5 among the tokens are not dictionaries and must not stop the
    // preparation.
    BencodedDict policy = Json(R"({
        "filePolicies": {"fp1": {"rules": ["*.tmp"]}},
        "folders": {
            "preferences": {"office": {"use_relay": 0, "cluster_info": {"id": "c1", "secret": "CLUSTERSECRET1"}}},
            "items": [
                {"jid": 1, "secret": "FOLDERSECRETAAAA", "preferences": "office", "fpid": "fp1",
                 "key_tokens": [{"v": "KEYTOKENPLAIN01", "from": 0, "to": 9}, 5]},
                "not a job",
                {"jid": 2, "secret": "FOLDERSECRETBBBB", "preferences": "missing", "fpid": "gone"}
            ]}})");
    PreparePolicy(policy, this);

    const BencodedDict& folders = *static_cast<const BencodedDict*>(policy.Get("folders"));
    const BencodedList& list = *static_cast<const BencodedList*>(folders.Get("items"));
    const BencodedDict& first = *list.GetDict(0);
    // The string item keeps its place at index 1, so the second job is found at index 2.
    const BencodedDict& third = *list.GetDict(2);

    // The name in "fpid" is replaced by a copy of the policy it refers to, stored under
    // "file_policy".
    EXPECT_EQ(BencToJson(*first.Get("file_policy")), R"({"rules":["*.tmp"]})");
    EXPECT_EQ(first.Get("fpid"), nullptr);
    const BencodedDict& preferences = *static_cast<const BencodedDict*>(first.Get("preferences"));
    // The default of -1 tells a missing entry from the stored 0.
    EXPECT_EQ(preferences.GetInt("use_relay", -1), 0);
    EXPECT_EQ(Opened(first.Get("secret")), "FOLDERSECRETAAAA");
    const BencodedList& tokens = *static_cast<const BencodedList*>(first.Get("key_tokens"));
    EXPECT_EQ(Opened(tokens.GetDict(0)->Get("v")), "KEYTOKENPLAIN01");
    EXPECT_EQ(tokens.GetDict(0)->GetInt("to", 0), 9);
    // This secret came in with the shared preferences, so it is the job's own copy that must be
    // encrypted.
    EXPECT_EQ(Opened(static_cast<const BencodedDict*>(preferences.Get("cluster_info"))->Get("secret")),
              "CLUSTERSECRET1");
    // The item after the non-dictionary one is prepared too.
    EXPECT_EQ(Opened(third.Get("secret")), "FOLDERSECRETBBBB");
    // Names that cannot be resolved stay in the job as plain strings.
    EXPECT_EQ(third.GetString("preferences"), "missing");
    EXPECT_EQ(third.GetString("fpid"), "gone");
    EXPECT_EQ(LinesWith("shared preference missing not found"), 1u);
    // A missing file policy is logged with the same wording as a missing preference.
    EXPECT_EQ(LinesWith("shared preference gone not found"), 1u);

    const std::string stored = StoredBytes(policy);
    for (const char* plain : {"FOLDERSECRETAAAA", "FOLDERSECRETBBBB", "KEYTOKENPLAIN01"})
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
}

TEST_F(PolicyPreparationTest, StorageSecretsAreEncryptedWithOrWithoutFolders) {
    // Each suffix follows the storages array and brings its own comma: no folders at all, an empty
    // item list, and folders of the wrong type.
    for (const char* folders : {"", R"(, "folders": {"items": []})", R"(, "folders": "x")"}) {
        BencodedDict policy = Json(std::string(R"({"storages": [
            {"id": "s3a", "type": "s3", "access_id": "AKIDPLAIN01", "access_secret": "S3SECRETPLAIN01", "bucket": "b"},
            7,
            {"id": "od", "clientSecret": "ODSECRETPLAIN01"}])") +
                                   folders + "}");
        PreparePolicy(policy, this);
        const BencodedList& storages = *static_cast<const BencodedList*>(policy.Get("storages"));
        EXPECT_EQ(Opened(storages.GetDict(0)->Get("access_secret")), "S3SECRETPLAIN01") << folders;
        EXPECT_EQ(Opened(storages.GetDict(2)->Get("clientSecret")), "ODSECRETPLAIN01") << folders;
        EXPECT_EQ(storages.GetDict(0)->GetString("bucket"), "b");
        const std::string stored = StoredBytes(policy);
        // The access id is searched for as well, although it is not opened above.
        for (const char* plain : {"AKIDPLAIN01", "S3SECRETPLAIN01", "ODSECRETPLAIN01"})
            EXPECT_EQ(stored.find(plain), std::string::npos) << plain << folders;
    }
}

class PolicyTagsTest : public BareCoreFixture {
protected:
    PolicyTagsTest() : BareCoreFixture("policy-tags-") {}

    TagMacros Macros() {
        // Three stale entries outnumber the two tags set below, so an update that appended or
        // overwrote only the first slots would show up in the comparison.
        TagMacros macros{{"stale", "x"}, {"stale2", "y"}, {"stale3", "z"}};
        CoreLockGuard lock;
        UpdateTagMacros(core_->GetAgentTags(), macros);
        return macros;
    }

};

TEST_F(PolicyTagsTest, TagsGiveMacrosInNameOrder) {
    // The 2 is not a count of tags, since the empty list below gives 2 as well; a refused list
    // gives 1.
    EXPECT_EQ(ApplyTags(JsonList(R"([{"name": "b", "value": "2"}, {"name": "a", "value": "1", "modified": 5}])"),
                        *core_),
              2u);
    EXPECT_EQ(Macros(), (TagMacros{{"TAG_a", "1"}, {"TAG_b", "2"}}));

    // Invalid lists leave the tags as they were.
    for (const char* invalid : {R"([{"name": "", "value": "v"}])", R"([{"name": "c", "value": "3"}, "c"])"}) {
        // In the second list a valid "c" precedes the bad element, yet no TAG_c appears: a list is
        // applied whole or not at all.
        EXPECT_EQ(ApplyTags(JsonList(invalid), *core_), 1u) << invalid;
        EXPECT_EQ(Macros(), (TagMacros{{"TAG_a", "1"}, {"TAG_b", "2"}})) << invalid;
    }

    // An empty list is valid and removes the tags set before.
    EXPECT_EQ(ApplyTags(JsonList("[]"), *core_), 2u);
    EXPECT_TRUE(Macros().empty());
}

}  // namespace policy_preparation_test
