// The OneDrive credential record: the console form (the two meanings of
// "root", auth type, "useSSL" only for a loopback endpoint), the stored form
// with its error through the registry's "od_creds", validity, keys and
// derivation from the tenant-wide record, equality on the configuration
// alone, the expiry tests against the core's wall clock, and the endpoint
// the folder probes read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/CloudMasterKey.h"
#include "cloud/CloudStorage.h"
#include "fs/CloudEndpointLookup.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/JsonSerializer.h"
#include "util/time/CoreClock.h"

namespace od_credentials_test {

// SetUp puts the wall clock back to this value before each test, so a test may move it forward,
// and expirations can be written as offsets from it.
constexpr int64_t kNow = 1'900'000'000;

// The text must be a JSON object, as the cast relies on it. A fatal ASSERT cannot be used in a
// function that returns a value, so a wrong type is recorded as a failure and the function goes
// on.
BencodedDict Dict(const std::string& json) {
    BencEntity parsed = BencJson::FromJson(json);
    EXPECT_EQ(parsed.GetType(), BENC_DICT) << json;
    return static_cast<BencodedDict&&>(parsed);
}

// Adds the braces, so callers pass bare members; pieces appended to kSecretRecord therefore start
// with a comma.
ODCredentials Console(const std::string& members) { return ODCredentials(Dict("{" + members + "}")); }

// The secret contains characters that mean something in form-encoded text, so a stage that escapes
// or unescapes it once too often shows up in the comparisons.
const std::string kSecretRecord = R"("tenantId":"t1","clientId":"app","authType":"secret","clientSecret":"s3cr+t&=%")";

// The record as the registry saves it and reads it back.
ODCredentials SavedAndLoaded(const ODCredentials& record) {
    // The key must be there for both Save and Load, as a secret saved without it is left out. It
    // goes away on return, while the loaded record keeps its secrets readable.
    const CloudMasterKey key;
    EXPECT_TRUE(key.installed());
    BencodedDict dict;
    record.Save(dict);
    ODCredentials loaded;
    loaded.Load(dict, std::string());
    return loaded;
}

class ODCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { CoreWallNow = kNow; }
    // The registry is a single instance shared by all tests, so records stored by one must not
    // stay for the next.
    void TearDown() override { CloudStorage::Instance().Load(BencodedDict()); }
};

// The console's "root" is the site's name and lands in rootName, whereas the stored "root" is the
// kind, here "sites", with the name under "root_name". The two forms are therefore not
// interchangeable: console input goes through the constructor, a saved dictionary through Load.
TEST_F(ODCredentialsTest, TheConsolesRootNamesTheSiteAndSurvivesSaving) {
    const ODCredentials console = Console(kSecretRecord + R"(,"root":"MySite","drive":"Documents")");
    EXPECT_EQ(console.rootName, "MySite");
    EXPECT_EQ(console.driveName, "Documents");
    EXPECT_EQ(console.root, "sites");
    EXPECT_EQ(console.endpoint, kODDefaultEndpoint);
    EXPECT_EQ(console.proto, "https");
    EXPECT_EQ(console.GetKey(), "t1/MySite/Documents");
    EXPECT_TRUE(console.IsValid(true));

    BencodedDict dict;
    console.Save(dict);
    EXPECT_EQ(dict.GetString("root"), "sites");
    EXPECT_EQ(dict.GetString("root_name"), "MySite");
    EXPECT_EQ(dict.GetString("drive_name"), "Documents");
    // The auth type is stored as a number, so renumbering the enumeration would change the meaning
    // of records already saved.
    EXPECT_EQ(dict.GetInt("auth_type"), 1);
    // Without a master key the secret is left out, never stored in the clear.
    EXPECT_EQ(dict.Get("client_secret"), nullptr);
    EXPECT_EQ(dict.Get("access_token"), nullptr);
    EXPECT_EQ(dict.GetString("client_id"), "app");
    // This time a master key is installed, so the secret makes the round trip and the records
    // compare equal.
    const ODCredentials loaded = SavedAndLoaded(console);
    EXPECT_EQ(loaded.root, "sites");
    EXPECT_EQ(loaded.rootName, "MySite");
    EXPECT_EQ(loaded.driveName, "Documents");
    EXPECT_EQ(loaded.clientSecret.View(), "s3cr+t&=%");
    EXPECT_TRUE(loaded == console);
}

TEST_F(ODCredentialsTest, OnlySecretIsAnAuthTypeAndValidityNeedsATokenOrBothClientParts) {
    // Both client parts are present here, so the unknown auth type alone makes the record invalid.
    EXPECT_EQ(Console(R"("tenantId":"t1","authType":"key","clientId":"c","clientSecret":"s")").authType,
              CloudAuthType::kNone);
    EXPECT_FALSE(Console(R"("tenantId":"t1","authType":"key","clientId":"c","clientSecret":"s")").IsValid(false));
    struct Case {
        const char* members;
        bool valid;
    };
    // No names are asked for in these cases. An access token is enough without client parts, an id
    // or a secret alone is not, and without a tenant even both together fail.
    const Case cases[] = {
        {R"("tenantId":"t1","authType":"secret","accessToken":"tok")", true},
        {R"("tenantId":"t1","authType":"secret","clientId":"c","clientSecret":"s")", true},
        {R"("tenantId":"t1","authType":"secret","clientId":"c")", false},
        {R"("tenantId":"t1","authType":"secret","clientSecret":"s")", false},
        {R"("tenantId":"t1","authType":"secret")", false},
        {R"("authType":"secret","clientId":"c","clientSecret":"s")", false},
        {R"("tenantId":"t1","authType":"secret","clientId":"c","clientSecret":"s","endpoint":"")", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Console(c.members).IsValid(false), c.valid) << c.members;
    // Names are required only when asked for.
    EXPECT_FALSE(Console(kSecretRecord + R"(,"root":"MySite")").IsValid(true));
    EXPECT_TRUE(Console(kSecretRecord + R"(,"root":"MySite","drive":"D")").IsValid(true));
}

// A bearer token goes in clear only to this machine.
TEST_F(ODCredentialsTest, PlainHttpOnlyForALoopbackEndpoint) {
    struct Case {
        const char* extra;
        const char* proto;
    };
    const Case cases[] = {
        {R"(,"useSSL":0,"endpoint":"127.0.0.1:8080/v1.0")", "http"},
        {R"(,"useSSL":0,"endpoint":"[::1]:8080/v1.0")", "http"},
        {R"(,"useSSL":0,"endpoint":"localhost:8080/v1.0")", "http"},
        {R"(,"useSSL":false,"endpoint":"127.0.0.2/v1.0")", "http"},
        {R"(,"useSSL":0,"endpoint":"graph.example.net/v1.0")", "https"},
        {R"(,"useSSL":0,"endpoint":"127.0.0.1.example.net/v1.0")", "https"},
        {R"(,"useSSL":0)", "https"},
        {R"(,"useSSL":"no","endpoint":"graph.example.net/v1.0")", "https"},
        {R"(,"useSSL":"no","endpoint":"127.0.0.1:1/v1.0")", "http"},
        {R"(,"useSSL":1,"endpoint":"127.0.0.1:8080/v1.0")", "https"},
        {R"(,"useSSL":true,"endpoint":"127.0.0.1:8080/v1.0")", "https"},
    };
    for (const Case& c : cases) EXPECT_EQ(Console(kSecretRecord + c.extra).proto, c.proto) << c.extra;
}

TEST_F(ODCredentialsTest, KeysOfPathsAndDerivationFromTheTenantWideRecord) {
    const CloudPathT<std::string_view> path("cloud://od/t1/MySite/Documents/a/b", false);
    // The key is the tenant, site and drive; the rest of the path, "a/b", is not part of it.
    EXPECT_EQ(ODCredentials::GetKey(path), "t1/MySite/Documents");
    // The account key keeps both slashes with nothing between or after them, which is exactly the
    // key of a record without names, as GetKey shows below. A lookup by account key depends on the
    // two agreeing.
    EXPECT_EQ(ODCredentials::GetAccountKey(path), "t1//");
    const ODCredentials tenantWide = Console(kSecretRecord);
    EXPECT_EQ(tenantWide.GetKey(), "t1//");
    struct Case {
        const char* key;
        const char* rootName;
        const char* driveName;
    };
    // Everything after the second slash is the drive, so "Shared/2021" stays whole. A key without
    // a drive fills in neither name. The tenant must match in full: "t1x" begins with "t1" but is
    // another tenant.
    const Case cases[] = {
        {"t1/MySite/Documents", "MySite", "Documents"},
        {"t1/MySite/Shared/2021", "MySite", "Shared/2021"},
        {"t1/MySite", "", ""},
        {"t2/MySite/Documents", "", ""},
        {"t1x/MySite/Documents", "", ""},
    };
    for (const Case& c : cases) {
        const ODCredentials extended = ODCredentials::Extend(tenantWide, c.key);
        EXPECT_EQ(extended.rootName, c.rootName) << c.key;
        EXPECT_EQ(extended.driveName, c.driveName) << c.key;
        // The secret is kept in every case, even where the key does not fit, so the names alone
        // tell whether a record was extended.
        EXPECT_EQ(extended.clientSecret.View(), "s3cr+t&=%") << c.key;
    }
}

TEST_F(ODCredentialsTest, EqualityIsTheConfigurationAlone) {
    ODCredentials a = Console(kSecretRecord + R"(,"root":"S","drive":"D")");
    ODCredentials b = a;
    // The token, its expiry, the resolved ids and the last error change as a record is renewed.
    // None of them may make it differ from the same configuration.
    b.accessToken = Secrets::String("other");
    b.expiration = kNow + 100;
    b.siteId = "site";
    b.driveId = "drive";
    b.idsExpiration = kNow + 5;
    b.error = ErrorInfo(SE_OBJECT_NOT_FOUND, "gone");
    EXPECT_TRUE(a == b);
    // Copying afresh before each change makes sure that a single field causes the inequality.
    b = a;
    b.clientSecret = Secrets::String("changed");
    EXPECT_FALSE(a == b);
    b = a;
    b.driveName = "E";
    EXPECT_FALSE(a == b);
}

TEST_F(ODCredentialsTest, RefreshIsDueForAnExpiredTokenOrUnresolvedIds) {
    ODCredentials record = Console(kSecretRecord + R"(,"root":"MySite","drive":"Documents")");
    record.accessToken = Secrets::String("tok");
    // The token is good for another hour, so up to the clock change below only the ids can make a
    // refresh due.
    record.expiration = kNow + 3600;
    EXPECT_FALSE(record.IsTokenExpired());
    // Named site, no ids yet.
    EXPECT_TRUE(record.AreIdsExpired());
    EXPECT_TRUE(record.NeedsRefresh());
    // One id is not enough: a record that names both site and drive needs both resolved.
    record.siteId = "sid";
    EXPECT_TRUE(record.NeedsRefresh());
    record.driveId = "did";
    record.idsExpiration = kNow + 1;
    EXPECT_FALSE(record.NeedsRefresh());
    // The expiry second itself already counts as expired: ids valid until kNow + 1 are due at kNow
    // + 1. The token still has 3599 seconds left, so the ids alone cause the refresh.
    CoreWallNow = kNow + 1;
    EXPECT_TRUE(record.NeedsRefresh());

    // Without names and ids the token alone decides.
    ODCredentials tenantWide = Console(kSecretRecord);
    tenantWide.accessToken = Secrets::String("tok");
    tenantWide.expiration = kNow + 10;
    EXPECT_FALSE(tenantWide.NeedsRefresh());
    // The token follows the same rule at its boundary: with an expiry of kNow + 10 it is expired
    // at kNow + 10.
    CoreWallNow = kNow + 10;
    EXPECT_TRUE(tenantWide.IsTokenExpired());
    EXPECT_TRUE(tenantWide.NeedsRefresh());
}

TEST_F(ODCredentialsTest, TheRenewalErrorSurvivesSavingAndLoading) {
    ODCredentials record = Console(kSecretRecord + R"(,"root":"MySite","drive":"Documents")");
    record.error = ErrorInfo(SE_OBJECT_NOT_FOUND, "Cannot find drive \"Documents\"");
    // The constructor is given only a code and a message, so the status is set separately. The
    // checks below expect all three back, with system_error still 0.
    record.error.http_status = 404;
    record.accessToken = Secrets::String("tok");
    record.expiration = kNow + 3600;
    record.siteId = "sid";
    const ODCredentials loaded = SavedAndLoaded(record);
    EXPECT_EQ(loaded.error.code, SE_OBJECT_NOT_FOUND);
    EXPECT_EQ(loaded.error.http_status, 404);
    EXPECT_EQ(loaded.error.system_error, 0);
    EXPECT_EQ(loaded.error.message, "Cannot find drive \"Documents\"");
    EXPECT_EQ(loaded.accessToken.View(), "tok");
    EXPECT_EQ(loaded.expiration, kNow + 3600);
    // Resolved ids are never stored.
    EXPECT_TRUE(loaded.siteId.empty());

    // A record without an error of its own, or an unreadable one, counts as failed.
    BencodedDict dict;
    record.Save(dict);
    // The rest of the record stays intact, so only the error entry decides the two results. A
    // missing entry gives an error with http_status 0, an unreadable one sets code, system_error
    // and http_status to -1.
    dict.Erase("error");
    ODCredentials absent;
    absent.Load(dict, std::string());
    EXPECT_EQ(absent.error.http_status, 0);
    EXPECT_TRUE(absent.error.HasError());
    dict.InsertStringChecked("error", "not bencoding");
    ODCredentials unreadable;
    unreadable.Load(dict, std::string());
    EXPECT_EQ(unreadable.error.code, static_cast<SYNC_ERROR>(-1));
    EXPECT_EQ(unreadable.error.system_error, -1);
    EXPECT_EQ(unreadable.error.http_status, -1);
}

TEST_F(ODCredentialsTest, TheRegistrySavesOdCredsAndTheProbesReadTheEndpoint) {
    // Held for the whole test, because the registry encrypts when it saves and decrypts when it
    // loads.
    const CloudMasterKey key;
    ASSERT_TRUE(key.installed());
    CloudStorage& registry = CloudStorage::Instance();
    // Turning TLS off works only with a loopback endpoint, so the "http" found after loading shows
    // that the setting and the endpoint were both stored.
    ODCredentials record = Console(kSecretRecord + R"(,"root":"MySite","drive":"Documents",)" +
                                   R"("useSSL":0,"endpoint":"127.0.0.1:9/v1.0")");
    record.accessToken = Secrets::String("bearer-secret");
    registry.Store<ODCredentials>().Set(record, true);
    BencodedDict cloud;
    registry.Save(cloud);
    const BencEntity* saved = cloud.Get("od_creds");
    ASSERT_TRUE(saved != nullptr && saved->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(saved);
    ASSERT_EQ(list->GetCount(), 1u);
    // Secrets are stored encrypted.
    EXPECT_NE(list->GetDict(0)->GetString("client_secret"), "s3cr+t&=%");
    EXPECT_NE(list->GetDict(0)->GetString("access_token"), "bearer-secret");

    // Emptying the registry first proves that the record found later comes from the saved
    // dictionary. A key without a record yields an invalid one, so callers have to check IsValid.
    registry.Load(BencodedDict());
    EXPECT_FALSE(registry.Store<ODCredentials>().Get("t1/MySite/Documents").IsValid(false));
    registry.Load(cloud);
    const ODCredentials loaded = registry.Store<ODCredentials>().Get("t1/MySite/Documents");
    EXPECT_EQ(loaded.clientSecret.View(), "s3cr+t&=%");
    EXPECT_EQ(loaded.accessToken.View(), "bearer-secret");
    EXPECT_EQ(loaded.proto, "http");

    // Both lookups run between Init and Shutdown.
    registry.Init(nullptr);
    EXPECT_EQ(LookupCloudEndpoint("od", "t1/MySite/Documents"), std::optional<std::string>("127.0.0.1:9/v1.0"));
    // The tenant matches, but the only record is bound to MySite, so another site of that tenant
    // gets no endpoint from it.
    EXPECT_EQ(LookupCloudEndpoint("od", "t1/Other/Documents"), std::nullopt);
    registry.Shutdown();
}

}  // namespace od_credentials_test
