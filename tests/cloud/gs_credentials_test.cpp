// The Google Storage credential record: the console form ("useSSL" as
// numbers and booleans only, plain HTTP for a loopback endpoint alone),
// what makes it valid, keys and derivation from the project-wide record,
// equality, and the stored form with and without a master key, alone and
// through the registry's "gs_creds".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudMasterKey.h"
#include "cloud/CloudStorage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/JsonSerializer.h"
#include "util/path/CloudPath.h"

namespace gs_credentials_test {

BencodedDict Dict(const std::string& json) {
    BencEntity parsed = BencJson::FromJson(json);
    EXPECT_EQ(parsed.GetType(), BENC_DICT) << json;
    return static_cast<BencodedDict&&>(parsed);
}

constexpr char kComplete[] = R"("bucket":"media","project":"p1","authType":"key","accessID":"GOOG1","accessSecret":"s")";

GSCredentials Console(const std::string& members) { return GSCredentials(Dict("{" + members + "}")); }

TEST(GSCredentialsTest, UseSslCountsAsNumberOrBooleanAndPlainHttpOnlyOnLoopback) {
    struct Case {
        const char* members;  // after the complete record's
        const char* proto;
    } cases[] = {
        {"", "https"},
        {R"(,"useSSL":true)", "https"},
        {R"(,"useSSL":1)", "https"},
        {R"(,"useSSL":false,"endpoint":"127.0.0.1:8443")", "http"},
        {R"(,"useSSL":0,"endpoint":"[::1]:8443")", "http"},
        {R"(,"useSSL":"true","endpoint":"127.0.0.1:8443")", "http"},
        // A remote service is never reached in clear.
        {R"(,"useSSL":false)", "https"},
        {R"(,"useSSL":false,"endpoint":"gs.test:8443")", "https"},
        {R"(,"useSSL":"true")", "https"},
    };
    for (const Case& c : cases) {
        const GSCredentials credentials = Console(std::string(kComplete) + c.members);
        EXPECT_EQ(credentials.proto, c.proto) << c.members;
        EXPECT_TRUE(credentials.IsValid(true)) << c.members;
    }
    EXPECT_EQ(Console(kComplete).endpoint, kGSDefaultEndpoint);
    EXPECT_EQ(Console(std::string(kComplete) + R"(,"endpoint":"gs.test:8443")").endpoint, "gs.test:8443");
}

TEST(GSCredentialsTest, ValidityNeedsProjectKeyKindAndBothSecrets) {
    struct Case {
        const char* json;
        bool bucketRequired;
        bool valid;
    } cases[] = {
        {R"({"bucket":"media","project":"p1","authType":"key","accessID":"A","accessSecret":"S"})", true, true},
        {R"({"bucket":"media","authType":"key","accessID":"A","accessSecret":"S"})", false, false},
        {R"({"bucket":"media","project":"p1","authType":"Key","accessID":"A","accessSecret":"S"})", false, false},
        {R"({"bucket":"media","project":"p1","authType":"hmac","accessID":"A","accessSecret":"S"})", false, false},
        {R"({"bucket":"media","project":"p1","accessID":"A","accessSecret":"S"})", false, false},
        {R"({"bucket":"media","project":"p1","authType":"key","accessSecret":"S"})", false, false},
        {R"({"bucket":"media","project":"p1","authType":"key","accessID":"A"})", false, false},
        {R"({"bucket":"media","project":"p1","authType":"key","accessID":"A","accessSecret":"S","endpoint":""})",
         false, false},
        // The project-wide record: valid only while no bucket is required.
        {R"({"project":"p1","authType":"key","accessID":"A","accessSecret":"S"})", false, true},
        {R"({"project":"p1","authType":"key","accessID":"A","accessSecret":"S"})", true, false},
        {"{}", false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(GSCredentials(Dict(c.json)).IsValid(c.bucketRequired), c.valid) << c.json;
}

TEST(GSCredentialsTest, KeysExtendAndEquality) {
    const GSCredentials projectWide = Console(R"("project":"p1","authType":"key","accessID":"A","accessSecret":"S")");
    EXPECT_EQ(projectWide.GetKey(), "");
    const GSCredentials media = GSCredentials::Extend(projectWide, "media");
    EXPECT_EQ(media.GetKey(), "media");
    EXPECT_EQ(media.bucket, "media");
    EXPECT_TRUE(media.IsValid(true));
    GSCredentials expected = projectWide;
    expected.bucket = "media";
    EXPECT_TRUE(media == expected);
    EXPECT_EQ(GSCredentials::KeyOf(CloudPathT<std::string_view>("cloud://gs/p1/media/dir/file")), "media");
    EXPECT_EQ(GSCredentials::KeyOf(CloudPathT<std::string_view>("cloud://gs/p1", true)), "");

    // Every field counts, the secrets too.
    auto differs = [&](auto change) {
        GSCredentials other = media;
        change(other);
        return !(other == media);
    };
    EXPECT_TRUE(differs([](GSCredentials& c) { c.accessId = Secrets::String("B"); }));
    EXPECT_TRUE(differs([](GSCredentials& c) { c.accessSecret = Secrets::String("T"); }));
    EXPECT_TRUE(differs([](GSCredentials& c) { c.project = "p2"; }));
    EXPECT_TRUE(differs([](GSCredentials& c) { c.endpoint = "gs.test:1"; }));
    EXPECT_TRUE(differs([](GSCredentials& c) { c.proto = "http"; }));
    EXPECT_TRUE(differs([](GSCredentials& c) { c.bucket = "other"; }));
    EXPECT_FALSE(differs([](GSCredentials&) {}));
}

TEST(GSCredentialsTest, StoredFormWithAndWithoutAMasterKey) {
    const GSCredentials saved = Console(std::string(kComplete) + R"(,"endpoint":"gs.test:8443")");
    for (const bool masterKey : {false, true}) {
        SCOPED_TRACE(masterKey ? "master key" : "none");
        std::unique_ptr<CloudMasterKey> key;
        if (masterKey) {
            key = std::make_unique<CloudMasterKey>();
            ASSERT_TRUE(key->installed());
        }
        BencodedDict dict;
        saved.Save(dict);
        EXPECT_EQ(dict.GetString("bucket"), "media");
        EXPECT_EQ(dict.GetString("project"), "p1");
        EXPECT_EQ(dict.GetString("endpoint"), "gs.test:8443");
        EXPECT_EQ(dict.GetString("proto"), "https");
        EXPECT_EQ(dict.GetInt("auth_type", -1), 1);
        GSCredentials loaded;
        loaded.Load(dict, std::string());
        if (!masterKey) {
            // Never in the clear: left out, so the stored record lacks them.
            EXPECT_EQ(dict.Get("access_id"), nullptr);
            EXPECT_EQ(dict.Get("access_secret"), nullptr);
            EXPECT_FALSE(loaded.IsValid(false));
            continue;
        }
        EXPECT_NE(dict.GetString("access_secret"), "s");
        EXPECT_NE(dict.GetString("access_id"), "GOOG1");
        EXPECT_TRUE(loaded == saved);
    }
    // Not a dictionary's worth: an invalid record.
    GSCredentials empty;
    empty.Load(BencodedDict(), "media");
    EXPECT_FALSE(empty.IsValid(false));
    const std::vector<std::string> secretKeys = {"access_id", "access_secret", "accessID", "accessSecret"};
    EXPECT_EQ(GSCredentials::GetSecretKeys(), secretKeys);
    for (const std::string& name : secretKeys) EXPECT_EQ(CloudStorage::GetSecretKeys().count(name), 1u) << name;
}

TEST(GSCredentialsTest, TheRegistryKeepsItsRecordsInGsCreds) {
    const CloudMasterKey key;
    ASSERT_TRUE(key.installed());
    CloudStorage& registry = CloudStorage::Instance();
    registry.Load(BencodedDict());
    const GSCredentials saved = Console(kComplete);
    registry.Store<GSCredentials>().Set(saved, true);
    BencodedDict cloud;
    registry.Save(cloud);
    const BencEntity* stored = cloud.Get("gs_creds");
    ASSERT_TRUE(stored != nullptr && stored->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(stored);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->GetDict(0)->GetString("bucket"), "media");
    EXPECT_NE(list->GetDict(0)->GetString("access_secret"), "s");

    registry.Load(BencodedDict());
    EXPECT_FALSE(registry.Store<GSCredentials>().Get("media").IsValid(true));
    registry.Load(cloud);
    EXPECT_TRUE(registry.Store<GSCredentials>().Get("media") == saved);
    registry.Load(BencodedDict());
}

}  // namespace gs_credentials_test
