// The Azure Files credential record: the console form (no emulator rule),
// keys and derivation from the account-wide record, equality per auth type,
// and the registry's "af_creds" with the secrets encrypted.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/CloudMasterKey.h"
#include "cloud/CloudStorage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/JsonSerializer.h"

namespace af_credentials_test {

BencodedDict Dict(const std::string& json) {
    BencEntity parsed = BencJson::FromJson(json);
    EXPECT_EQ(parsed.GetType(), BENC_DICT) << json;
    return static_cast<BencodedDict&&>(parsed);
}

AfCredentials Console(const std::string& members) { return AfCredentials(Dict("{" + members + "}")); }

TEST(AfCredentialsTest, ConsoleFormHasTheFileEndpointAndNoEmulatorRule) {
    struct Case {
        const char* members;
        CloudAuthType type;
        bool valid;
    };
    const Case cases[] = {
        {R"("account":"acc","authType":"key","key":"K")", CloudAuthType::kAccountKey, true},
        {R"("account":"acc","authType":"sas","sasToken":"?sig=S")", CloudAuthType::kSasToken, true},
        {R"("account":"acc","authType":"Key","key":"K")", CloudAuthType::kNone, false},
        {R"("account":"acc","authType":"SAS","sasToken":"?sig=S")", CloudAuthType::kNone, false},
        {R"("account":"acc","key":"K")", CloudAuthType::kNone, false},
        // The secret of the chosen kind must be there.
        {R"("account":"acc","authType":"sas","key":"K")", CloudAuthType::kSasToken, false},
        {R"("authType":"key","key":"K")", CloudAuthType::kAccountKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const AfCredentials credentials = Console(c.members);
        EXPECT_EQ(credentials.authType, c.type);
        EXPECT_EQ(credentials.IsValid(false), c.valid);
        EXPECT_EQ(credentials.endpoint, kAfDefaultEndpoint);
    }
    // The emulator's account and key at a loopback address keep HTTPS here.
    const AfCredentials emulator = Console(std::string(R"("account":")") + std::string(kAzEmulatorAccount) +
                                           R"(","authType":"key","key":")" + std::string(kAzEmulatorKey) +
                                           R"(","endpoint":"127.0.0.1:10000")");
    EXPECT_EQ(emulator.proto, "https");
    EXPECT_EQ(emulator.endpoint, "127.0.0.1:10000");
    // An account-wide record is valid only while no share is required.
    const AfCredentials wide = Console(R"("account":"acc","authType":"key","key":"K")");
    EXPECT_FALSE(wide.IsValid(true));
    EXPECT_TRUE(Console(R"("account":"acc","container":"docs","authType":"key","key":"K")").IsValid(true));
}

TEST(AfCredentialsTest, KeysAndExtend) {
    const AfCredentials wide = Console(R"("account":"acc","authType":"key","key":"K")");
    EXPECT_EQ(wide.GetKey(), "acc/");
    for (const char* path : {"cloud://af/acc/docs", "cloud://af/acc/other/a/b", "cloud:/af/acc/docs/x"})
        EXPECT_EQ(AfCredentials::GetAccountKey(CloudPathT<std::string_view>(path, false)), wide.GetKey()) << path;
    EXPECT_EQ(AfCredentials::GetKey(CloudPathT<std::string>("cloud://af/acc/docs/a/b")), "acc/docs");
    struct Case {
        const char* key;
        const char* share;
    };
    const Case cases[] = {{"acc/docs", "docs"}, {"acc/docs/2021", "docs/2021"}, {"other/docs", ""}, {"acc", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const AfCredentials extended = AfCredentials::Extend(wide, c.key);
        EXPECT_EQ(extended.container, c.share);
        EXPECT_EQ(extended.account, "acc");
        EXPECT_EQ(extended.key.View(), "K");
    }
}

TEST(AfCredentialsTest, RecordsDifferingInTheKeyAreEqualOnlyUnderSas) {
    AfCredentials a = Console(R"("account":"acc","container":"s","authType":"key","key":"K1","sasToken":"?sig=1")");
    AfCredentials b = a;
    b.key = Secrets::String("K2");
    EXPECT_FALSE(a == b);
    a.authType = b.authType = CloudAuthType::kSasToken;
    EXPECT_TRUE(a == b);
}

TEST(AfCredentialsTest, TheRegistryKeepsItsRecordsInAfCredsEncrypted) {
    const CloudMasterKey masterKey;
    ASSERT_TRUE(masterKey.installed());
    CloudStorage& registry = CloudStorage::Instance();
    registry.Load(BencodedDict());
    AfCredentials saved =
        Console(R"("account":"acc","container":"docs","authType":"key","key":"a2V5LTE=","sasToken":"?sig=S%2B1",)"
                R"("endpoint":"127.0.0.1:7070")");
    registry.Store<AfCredentials>().Set(saved, true);
    BencodedDict cloud;
    registry.Save(cloud);
    const BencEntity* stored = cloud.Get("af_creds");
    ASSERT_TRUE(stored != nullptr && stored->GetType() == BENC_LIST);
    const auto* list = static_cast<const BencodedList*>(stored);
    ASSERT_EQ(list->GetCount(), 1u);
    const BencodedDict* record = list->GetDict(0);
    EXPECT_EQ(record->GetString("container"), "docs");
    EXPECT_EQ(record->GetInt("auth_type", -1), 1);
    EXPECT_FALSE(record->GetString("key").empty());
    EXPECT_NE(record->GetString("key"), "a2V5LTE=");
    EXPECT_NE(record->GetString("sas_token"), "?sig=S%2B1");

    registry.Load(BencodedDict());
    EXPECT_FALSE(registry.Store<AfCredentials>().Get("acc/docs").IsValid(true));
    registry.Load(cloud);
    const AfCredentials loaded = registry.Store<AfCredentials>().Get("acc/docs");
    EXPECT_TRUE(loaded == saved);
    EXPECT_EQ(loaded.endpoint, "127.0.0.1:7070");
    EXPECT_EQ(loaded.sasToken.View(), "?sig=S%2B1");
    registry.Load(BencodedDict());
}

}  // namespace af_credentials_test
