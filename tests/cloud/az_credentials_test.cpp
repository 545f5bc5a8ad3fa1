// The Azure Blob credential record: the console form (auth types, the
// endpoint, the emulator rule by address), keys and derivation from the
// account-wide record, equality per auth type, and the stored form with and
// without a master key, alone and through the registry's "az_creds".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/CloudMasterKey.h"
#include "cloud/CloudStorage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/JsonSerializer.h"

namespace az_credentials_test {

// Parses a JSON object for the tests below. The type is checked before the downcast, so text that
// parses to something else fails the test with that text shown; pass objects only, since the cast
// itself checks nothing.
BencodedDict Dict(const std::string& json) {
    BencEntity parsed = BencJson::FromJson(json);
    EXPECT_EQ(parsed.GetType(), BENC_DICT) << json;
    return static_cast<BencodedDict&&>(parsed);
}

const std::string kEmulatorKey(kAzEmulatorKey);

// Takes the members without their braces and builds the record through the console constructor.
// Its field names (authType, sasToken) differ from the stored ones that Load reads (auth_type,
// sas_token), so the two forms are not interchangeable.
AzCredentials Console(const std::string& members) { return AzCredentials(Dict("{" + members + "}")); }

TEST(AzCredentialsTest, AuthTypeIsKeyOrSasExactly) {
    struct Case {
        const char* authType;  // null: no "authType"
        CloudAuthType type;
    };
    // The match is case-sensitive: "Key" and "SAS" give kNone just as "iam" or a missing member
    // does.
    const Case cases[] = {
        {"key", CloudAuthType::kAccountKey}, {"sas", CloudAuthType::kSasToken}, {"Key", CloudAuthType::kNone},
        {"SAS", CloudAuthType::kNone},       {"", CloudAuthType::kNone},        {"iam", CloudAuthType::kNone},
        {nullptr, CloudAuthType::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authType ? c.authType : "(none)");
        // Both secrets are present in each case, so validity can turn on the auth type alone.
        const std::string members = R"("account":"acc","key":"K","sasToken":"?sv=1&sig=S")" +
                                    (c.authType ? std::string(R"(,"authType":")") + c.authType + "\"" : "");
        const AzCredentials credentials = Console(members);
        EXPECT_EQ(credentials.authType, c.type);
        EXPECT_EQ(credentials.IsValid(false), c.type != CloudAuthType::kNone);
    }
    // The secret of the chosen kind must be there.
    EXPECT_FALSE(Console(R"("account":"acc","authType":"sas","key":"K")").IsValid(false));
    EXPECT_FALSE(Console(R"("account":"acc","authType":"key","sasToken":"?sig=S")").IsValid(false));
}

TEST(AzCredentialsTest, EndpointAbsentKeepsTheDefaultEmptyIsInvalid) {
    const AzCredentials absent = Console(R"("account":"acc","authType":"key","key":"K")");
    EXPECT_EQ(absent.endpoint, kAzDefaultEndpoint);
    EXPECT_EQ(absent.proto, "https");
    EXPECT_TRUE(absent.IsValid(false));
    // An endpoint given as empty is kept as empty; the default steps in only when the member is
    // missing.
    const AzCredentials empty = Console(R"("account":"acc","authType":"key","key":"K","endpoint":"")");
    EXPECT_EQ(empty.endpoint, "");
    EXPECT_FALSE(empty.IsValid(false));
    // Account-wide records are valid only when no container is required.
    EXPECT_FALSE(absent.IsValid(true));
    EXPECT_TRUE(Console(R"("account":"acc","container":"c","authType":"key","key":"K")").IsValid(true));
}

// Plain HTTP only for the emulator's account and key at a literal loopback
// address; a name, even one that begins with the address, keeps HTTPS.
TEST(AzCredentialsTest, TheEmulatorRuleGoesByAddress) {
    struct Case {
        std::string account;
        std::string key;
        std::string endpoint;
        const char* proto;
    };
    const std::string emulator(kAzEmulatorAccount);
    const Case cases[] = {
        {emulator, kEmulatorKey, "127.0.0.1:10000", "http"},
        {emulator, kEmulatorKey, "127.0.0.10:10000", "http"},
        {emulator, kEmulatorKey, "127.1.2.3", "http"},
        {emulator, kEmulatorKey, "[::1]:10000", "http"},
        {emulator, kEmulatorKey, "localhost:10000", "https"},
        {emulator, kEmulatorKey, "127.0.0.1.example.net", "https"},
        {emulator, kEmulatorKey, "127.0.0.1.example.net:10000", "https"},
        {emulator, kEmulatorKey, "128.0.0.1:10000", "https"},
        {emulator, kEmulatorKey, "[::1]x", "https"},
        {emulator, kEmulatorKey, std::string(kAzDefaultEndpoint), "https"},
        {"devstoreaccount2", kEmulatorKey, "127.0.0.1:10000", "https"},
        {emulator, kEmulatorKey.substr(0, 86) + "A=", "127.0.0.1:10000", "https"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account + " " + c.endpoint);
        // The JSON is joined without escaping, so a new case must not hold quotes or backslashes.
        // No proto is passed: the constructor derives it from these three values.
        const AzCredentials credentials = Console(R"("account":")" + c.account + R"(","authType":"key","key":")" +
                                                  c.key + R"(","endpoint":")" + c.endpoint + "\"");
        EXPECT_EQ(credentials.proto, c.proto);
    }
}

TEST(AzCredentialsTest, KeysAndExtend) {
    AzCredentials wide = Console(R"("account":"acc","authType":"key","key":"K")");
    // With no container the key keeps its trailing slash, the same form GetAccountKey cuts from a
    // full path.
    EXPECT_EQ(wide.GetKey(), "acc/");
    EXPECT_EQ(AzCredentials::GetAccountKey(CloudPathT<std::string_view>("cloud://azure/acc/photos/a/b", false)),
              wide.GetKey());
    // Only the first path component after the account is the container: a/b is dropped from
    // photos/a/b.
    EXPECT_EQ(AzCredentials::GetKey(CloudPathT<std::string>("cloud://azure/acc/photos/a/b")), "acc/photos");
    EXPECT_EQ(Console(R"("account":"photoarchive","container":"raw")").GetKey(), "photoarchive/raw");

    struct Case {
        const char* key;
        const char* container;
    };
    // Extend takes what follows "acc/" as the container, further slashes included, so
    // "acc/photos/2020" gives "photos/2020". Another account, a missing slash or nothing after it
    // leaves the container empty. "accx/photos" guards against comparing the account as a bare
    // prefix.
    const Case cases[] = {
        {"acc/photos", "photos"}, {"acc/photos/2020", "photos/2020"}, {"other/photos", ""}, {"acc", ""},
        {"acc/", ""},             {"accx/photos", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const AzCredentials extended = AzCredentials::Extend(wide, c.key);
        EXPECT_EQ(extended.container, c.container);
        EXPECT_EQ(extended.account, "acc");
        EXPECT_TRUE(extended.key == wide.key);
    }
}

TEST(AzCredentialsTest, EqualityComparesTheSecretOfTheKind) {
    AzCredentials a = Console(R"("account":"acc","container":"c","authType":"key","key":"K","sasToken":"?sig=1")");
    AzCredentials b = a;
    // Under kAccountKey a different SAS token goes unnoticed; the same pair becomes unequal once
    // both are switched to kSasToken.
    b.sasToken = Secrets::String("?sig=2");
    EXPECT_TRUE(a == b);
    a.authType = b.authType = CloudAuthType::kSasToken;
    EXPECT_FALSE(a == b);
    b.sasToken = a.sasToken;
    // The reverse: under kSasToken a different account key does not count.
    b.key = Secrets::String("other");
    EXPECT_TRUE(a == b);
    // The kind itself is compared too, even though both records still hold a token.
    b.authType = CloudAuthType::kAccountKey;
    EXPECT_FALSE(a == b);
    // Each field is changed alone on a fresh copy, so a field dropped from the comparison shows up
    // here.
    for (auto field : {&AzCredentials::account, &AzCredentials::container, &AzCredentials::endpoint,
                       &AzCredentials::proto}) {
        AzCredentials c = a;
        c.*field += "x";
        EXPECT_FALSE(a == c);
    }
}

TEST(AzCredentialsDeathTest, RecordsOfNoKindAreNotCompared) {
    // A default record has the kind kNone, which leaves no secret to compare; the comparison must
    // end the process instead of returning a result.
    const AzCredentials a;
    const AzCredentials b;
    EXPECT_DEATH((void)(a == b), "");
}

AzCredentials Full() {
    AzCredentials c = Console(R"("account":"acc","container":"c","authType":"sas","key":"K-1",)"
                              R"("sasToken":"?sv=2018-03-28&sig=S%2B1","endpoint":"127.0.0.1:10000")");
    // The constructor gives "https" for "acc", as it is not the emulator's account. Setting "http"
    // by hand shows that the stored form carries proto and does not derive it again.
    c.proto = "http";
    return c;
}

// Goes field by field because operator== skips the secret of the other kind, and both secrets must
// survive the round trip.
void ExpectSame(const AzCredentials& loaded, const AzCredentials& saved) {
    EXPECT_EQ(loaded.account, saved.account);
    EXPECT_EQ(loaded.container, saved.container);
    EXPECT_EQ(loaded.endpoint, saved.endpoint);
    EXPECT_EQ(loaded.proto, saved.proto);
    EXPECT_EQ(loaded.authType, saved.authType);
    EXPECT_EQ(loaded.key.View(), saved.key.View());
    EXPECT_EQ(loaded.sasToken.View(), saved.sasToken.View());
}

TEST(AzCredentialsTest, SavedAndLoadedWithAndWithoutAMasterKey) {
    for (const bool masterKey : {false, true}) {
        SCOPED_TRACE(masterKey ? "master key" : "none");
        // Declared inside the loop, so the master key lives for one pass only and the pass without
        // one runs first.
        std::unique_ptr<CloudMasterKey> key;
        if (masterKey) {
            key = std::make_unique<CloudMasterKey>();
            ASSERT_TRUE(key->installed());
        }
        for (const CloudAuthType type : {CloudAuthType::kAccountKey, CloudAuthType::kSasToken}) {
            AzCredentials saved = Full();
            saved.authType = type;
            BencodedDict dict;
            saved.Save(dict);
            // The kind is stored as a number, 1 for the account key and 2 for SAS; the default of
            // -1 tells a missing entry from both.
            EXPECT_EQ(dict.GetInt("auth_type", -1), type == CloudAuthType::kAccountKey ? 1 : 2);
            AzCredentials loaded;
            loaded.Load(dict, std::string());
            if (!masterKey) {
                // Never in the clear: left out, the record kept in memory only.
                EXPECT_EQ(dict.Get("key"), nullptr);
                EXPECT_EQ(dict.Get("sas_token"), nullptr);
                EXPECT_EQ(dict.GetString("account"), saved.account);
                EXPECT_FALSE(loaded.IsValid(false));
                continue;
            }
            // Both secrets are stored whichever kind is chosen, and neither reads as its plain
            // text.
            EXPECT_NE(dict.GetString("key"), "K-1");
            EXPECT_NE(dict.GetString("sas_token"), saved.sasToken.View());
            ExpectSame(loaded, saved);
        }
    }
    // Not a dictionary, or an unknown kind: an invalid record.
    AzCredentials odd;
    // 3 is neither stored kind, so it loads as kNone, which makes the record invalid although its
    // other fields are filled.
    odd.Load(Dict(R"({"account":"acc","endpoint":"e","proto":"https","auth_type":3,"key":"K"})"), "acc/");
    EXPECT_EQ(odd.authType, CloudAuthType::kNone);
    EXPECT_FALSE(odd.IsValid(false));
}

TEST(AzCredentialsTest, TheRegistryKeepsItsRecordsInAzCreds) {
    // The key must be alive while the registry saves, or the secrets would be left out and the
    // comparison below would fail.
    auto key = std::make_unique<CloudMasterKey>();
    ASSERT_TRUE(key->installed());
    CloudStorage& registry = CloudStorage::Instance();
    // The registry is one shared instance: loading an empty dictionary drops earlier records, on
    // which the count of 1 below depends.
    registry.Load(BencodedDict());
    const AzCredentials saved = Full();
    registry.Store<AzCredentials>().Set(saved, true);
    BencodedDict cloud;
    registry.Save(cloud);
    const BencEntity* stored = cloud.Get("az_creds");
    ASSERT_TRUE(stored != nullptr && stored->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(stored);
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(list->GetDict(0)->GetString("container"), "c");

    // Emptied again so that the record found after the next Load can only have come from the saved
    // dictionary.
    registry.Load(BencodedDict());
    EXPECT_FALSE(registry.Store<AzCredentials>().Get("acc/c").IsValid(true));
    registry.Load(cloud);
    ExpectSame(registry.Store<AzCredentials>().Get("acc/c"), saved);
    // A dictionary by storage key is read as well (its key in the clear, as
    // an agent without a master key once wrote it).
    key.reset();
    // In this form "az_creds" maps "acc/d" to its record, where Save writes a list.
    registry.Load(Dict(R"({"az_creds":{"acc/d":{"account":"acc","container":"d","endpoint":"e","proto":"https",)"
                       R"("auth_type":1,"key":"K","sas_token":""}}})"));
    EXPECT_TRUE(registry.Store<AzCredentials>().Get("acc/d").IsValid(true));
    // Leaves nothing behind in the shared registry for tests that run later.
    registry.Load(BencodedDict());
}

}  // namespace az_credentials_test
