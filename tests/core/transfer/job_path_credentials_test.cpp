// Credentials for a job's cloud paths: the path's own record, the provider's
// default copied once to the path's key, or a logged refusal; and the keys
// the lookup reads from cloud paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fs/LineCapture.h"
#include "core/transfer/CloudCredentials.h"
#include "core/transfer/JobPathCredentials.h"

namespace job_path_credentials_test {

// The storage key each provider reads from a cloud path, in either form of
// the text; a path short of its resource parts gives the default key (for
// Azure the account-wide key, the account and "/").
TEST(CloudCredentialsKeyTest, StorageKeysOfCloudPaths) {
    // Holds each getter as a plain function pointer, so getters of different credential types fit
    // one table. The templated getters are written with <std::string_view> below because a pointer
    // needs one chosen instantiation.
    struct Case {
        const char* text;
        std::string (*keyOf)(const CloudPathT<std::string_view>&);
        const char* key;
    };
    // The first two rows differ in doubled and trailing slashes yet give the same bucket, so empty
    // parts don't count. Where a later part is missing, its separator stays: "od/tenant/sites"
    // gives "tenant/sites/", and the account-wide key of a full path gives "tenant//". An S3 key
    // is the bucket alone, so a path that stops at the region gives the empty key.
    const Case cases[] = {
        {"cloud:/s3/eu-west-1/bucket/dir/file", &S3Credentials::KeyOf, "bucket"},
        {"cloud://s3//eu-west-1/bucket//dir/", &S3Credentials::KeyOf, "bucket"},
        {"cloud://s3/eu-west-1", &S3Credentials::KeyOf, ""},
        {"cloud://gs/project/bucket", &GSCredentials::KeyOf, "bucket"},
        {"cloud:/azure/account/container/x", &AzCredentials::GetKey<std::string_view>, "account/container"},
        {"cloud://azure/account/container/x", &AzCredentials::GetAccountKey<std::string_view>, "account/"},
        {"cloud://af/account/share", &AfCredentials::GetKey<std::string_view>, "account/share"},
        {"cloud:/od/tenant/sites/drive/a", &ODCredentials::GetKey<std::string_view>, "tenant/sites/drive"},
        {"cloud://od/tenant/sites", &ODCredentials::GetKey<std::string_view>, "tenant/sites/"},
        {"cloud://od/tenant/sites/drive", &ODCredentials::GetAccountKey<std::string_view>, "tenant//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.keyOf(CloudPathT<std::string_view>(c.text, false)), c.key);
    }
}

// One provider as the tests drive it: a record valid without its container,
// one that is not, the key a path gives and the store.
struct CredentialsProvider {
    const char* name;
    const char* path;
    // Written out by hand instead of being taken from the key getters, so a getter that changes
    // its format fails the tests here.
    std::string key;
    // Where the provider's default record lives: the empty key, or for
    // Azure the account-wide key.
    std::string defaultKey;
    // Builds a record of the wished validity and files it under the key. The tests use it for both
    // the path's own key and the default key, so the two records differ in nothing but key and
    // validity.
    std::function<void(CloudCredentialStores&, const std::string& key, bool valid)> store;
    // Checks without asking for the container; that a copied record names the path's container is
    // checked through keyOfRecordUnder.
    std::function<bool(CloudCredentialStores&, const std::string& key)> validUnder;
    // The key the stored record gives for itself, as opposed to the key it is looked up with.
    // Comparing the two shows that a copied default was rewritten for the path, not just filed
    // under its key.
    std::function<std::string(CloudCredentialStores&, const std::string& key)> keyOfRecordUnder;
    std::function<size_t(CloudCredentialStores&)> size;
};

// Gives the record the fields that the key spells out. Some credential types do this through a
// static Extend, the others through a WithKey member; "if constexpr" leaves the other branch
// uninstantiated, so a type needs just the one it has.
template <class Credentials>
Credentials FiledUnder(const Credentials& record, const std::string& key) {
    if constexpr (std::is_base_of_v<AzCredentialsBase, Credentials> || std::is_same_v<ODCredentials, Credentials> ||
                  std::is_same_v<GSCredentials, Credentials>)
        return Credentials::Extend(record, key);
    else return record.WithKey(key);
}

// Wraps one typed store in callables without a type, so one loop can run over the different
// providers. Callers name the record type themselves, because a lambda gives nothing to deduce the
// std::function argument from.
template <class Credentials>
CredentialsProvider MakeCredentialsProvider(const char* name, const char* path, std::string key, std::string defaultKey,
                                            CloudCredentialStores::CredentialsStorage<Credentials>& (CloudCredentialStores::*store)(),
                                            std::function<Credentials(bool valid)> make) {
    CredentialsProvider p{name, path, std::move(key), std::move(defaultKey), {}, {}, {}, {}};
    // The store accessor and the maker are captured by value, so the callables outlive this call.
    // The stores object comes in at each call, so a provider is not tied to one fixture.
    p.store = [store, make](CloudCredentialStores& s, const std::string& key, bool valid) {
        (s.*store)().Set(FiledUnder(make(valid), key), true);
    };
    p.validUnder = [store](CloudCredentialStores& s, const std::string& key) { return (s.*store)().Get(key).IsValid(false); };
    p.keyOfRecordUnder = [store](CloudCredentialStores& s, const std::string& key) { return (s.*store)().Get(key).GetKey(); };
    p.size = [store](CloudCredentialStores& s) { return (s.*store)().Size(); };
    return p;
}

// An invalid record misses exactly one thing. For four providers it is the secret or token that
// the chosen authentication type needs; for GS the id and secret stay and the type becomes kNone.
std::vector<CredentialsProvider> AllCredentialsProviders() {
    std::vector<CredentialsProvider> all;
    all.push_back(MakeCredentialsProvider<S3Credentials>(
        "s3", "cloud:/s3/eu-west-1/bucket-a/dir", "bucket-a", "", &CloudCredentialStores::S3, [](bool valid) {
            S3Credentials c;
            c.region = "eu-west-1";
            c.authType = CloudAuthType::kAccessKey;
            c.accessId = Secrets::String("id");
            if (valid) c.accessSecret = Secrets::String("secret");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<GSCredentials>(
        "gs", "cloud:/gs/project-1/bucket-b/dir", "bucket-b", "", &CloudCredentialStores::GS, [](bool valid) {
            GSCredentials c;
            c.project = "project-1";
            c.authType = valid ? CloudAuthType::kAccessKey : CloudAuthType::kNone;
            c.accessId = Secrets::String("id");
            c.accessSecret = Secrets::String("secret");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<AfCredentials>(
        "af", "cloud:/af/account-1/share-c/dir", "account-1/share-c", "account-1/", &CloudCredentialStores::Af, [](bool valid) {
            AfCredentials c;
            c.account = "account-1";
            c.authType = CloudAuthType::kAccountKey;
            if (valid) c.key = Secrets::String("key");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<AzCredentials>(
        "azure", "cloud:/azure/account-2/container-d", "account-2/container-d", "account-2/", &CloudCredentialStores::Az, [](bool valid) {
            AzCredentials c;
            c.account = "account-2";
            c.authType = CloudAuthType::kSasToken;
            if (valid) c.sasToken = Secrets::String("token");
            return c;
        }));
    // The default key has two slashes, one for the missing root name and one for the missing
    // drive: "tenant-1//" beside the path's "tenant-1/sites/drive-e".
    all.push_back(MakeCredentialsProvider<ODCredentials>(
        "od", "cloud:/od/tenant-1/sites/drive-e/dir", "tenant-1/sites/drive-e", "tenant-1//", &CloudCredentialStores::OD, [](bool valid) {
            ODCredentials c;
            c.tenant = "tenant-1";
            c.clientId = "client";
            c.authType = CloudAuthType::kClientSecret;
            if (valid) c.clientSecret = Secrets::String("secret");
            return c;
        }));
    return all;
}

class JobPathCredentialsTest : public ::testing::Test {
protected:
    // Counts change notifications, including those caused by a test's own set-up. Tests therefore
    // read changes_ right before the lookup, or reset it, and look at the difference.
    void SetUp() override { storage_.AddCredentialsListener(this, [this] { ++changes_; }); }

    // Starts from false, because the lookup reports success by setting the flag and leaves it
    // alone otherwise.
    bool Resolve(const char* text) {
        bool found = false;
        ResolveJobPathCredentials(storage_, CloudPathT<std::string_view>(text, false), &found);
        return found;
    }

    CloudCredentialStores storage_;
    int changes_ = 0;
};

TEST_F(JobPathCredentialsTest, ThePathsOwnRecordIsUsedAsItIs) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    for (const CredentialsProvider& p : AllCredentialsProviders()) {
        SCOPED_TRACE(p.name);
        p.store(storage_, p.key, true);
        // An invalid default beside it plays no part.
        p.store(storage_, p.defaultKey, false);
        // Read after both stores, and the log emptied next, so that what follows can come from the
        // lookup alone.
        const int changes = changes_;
        log.Take();
        EXPECT_TRUE(Resolve(p.path));
        EXPECT_EQ(changes_, changes);
        // The own record and the default; a copy under some further key would make it three. Each
        // provider has its own store, so the records of earlier loop rounds don't count.
        EXPECT_EQ(p.size(storage_), 2u);
        EXPECT_TRUE(log.Take().empty());
    }
}

TEST_F(JobPathCredentialsTest, TheDefaultIsCopiedToThePathsKeyOnce) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    for (const CredentialsProvider& p : AllCredentialsProviders()) {
        SCOPED_TRACE(p.name);
        // An invalid record of the path's own key is replaced by the copy.
        p.store(storage_, p.key, false);
        p.store(storage_, p.defaultKey, true);
        const int changes = changes_;
        log.Take();
        EXPECT_TRUE(Resolve(p.path));
        // One notification for the one write. The copy takes the place of the invalid record, so
        // the count of records stays at two further down.
        EXPECT_EQ(changes_, changes + 1);
        EXPECT_TRUE(p.validUnder(storage_, p.key));
        EXPECT_EQ(p.keyOfRecordUnder(storage_, p.key), p.key);
        const std::string url = CloudPathT<std::string_view>(p.path, false).GetURL();
        // Comparing the whole vector also proves that no second line was logged. The id is the
        // default's key, so for S3 the line ends in "from id ''" and for Af in "from id
        // 'account-1/'".
        EXPECT_EQ(log.Take(), std::vector<std::string>{"Extended credentials for " + url + " from id '" + p.defaultKey + "'"});

        // The second lookup finds the copy.
        EXPECT_TRUE(Resolve(p.path));
        EXPECT_EQ(changes_, changes + 1);
        EXPECT_EQ(p.size(storage_), 2u);
        EXPECT_TRUE(log.Take().empty());
    }
}

TEST_F(JobPathCredentialsTest, NeitherLogsTheRefusalAndStoresNothing) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    for (const CredentialsProvider& p : AllCredentialsProviders()) {
        SCOPED_TRACE(p.name);
        // The store holds just an invalid default, so neither the path's own key nor the fallback
        // can serve. The size of one below shows that the invalid default was not copied.
        p.store(storage_, p.defaultKey, false);
        const int changes = changes_;
        log.Take();
        EXPECT_FALSE(Resolve(p.path));
        EXPECT_EQ(changes_, changes);
        EXPECT_EQ(p.size(storage_), 1u);
        const std::string url = CloudPathT<std::string_view>(p.path, false).GetURL();
        EXPECT_EQ(log.Take(), std::vector<std::string>{"No credentials for " + url});
    }
}

TEST_F(JobPathCredentialsTest, AnUnknownProviderFindsNothingSilently) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // Valid defaults for all five providers, so a refusal below can come only from the provider's
    // name in the path.
    for (const CredentialsProvider& p : AllCredentialsProviders()) p.store(storage_, p.defaultKey, true);
    changes_ = 0;
    log.Take();
    // "S3" shows that the name is compared with its case, and "s3x" that a known name as a mere
    // prefix is not enough.
    for (const char* text : {"cloud:/S3/eu-west-1/bucket-a", "cloud:/ftp/host/share/dir", "cloud:/s3x/a/b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Resolve(text));
    }
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(changes_, 0);
}

TEST_F(JobPathCredentialsTest, TheFlagIsNeverCleared) {
    // The store is empty, so the lookup finds nothing and the flag must keep the value it came
    // with. Callers have to initialise it themselves.
    bool found = true;
    ResolveJobPathCredentials(storage_, CloudPathT<std::string_view>("cloud:/s3/eu-west-1/bucket-a", false), &found);
    EXPECT_TRUE(found);
}

TEST(CloudCredentialsTest, ValidityWithAndWithoutTheContainer) {
    // An instance role needs no stored secret, so region and type are enough until the container
    // is asked for. Changing the type to an access key without id and secret makes the same record
    // invalid, bucket or not.
    S3Credentials s3;
    s3.region = "r";
    s3.authType = CloudAuthType::kInstanceRole;
    EXPECT_TRUE(s3.IsValid(false));
    EXPECT_FALSE(s3.IsValid(true));
    s3.bucket = "b";
    EXPECT_TRUE(s3.IsValid(true));
    s3.authType = CloudAuthType::kAccessKey;
    EXPECT_FALSE(s3.IsValid(true));

    // For OD the container is the root name and the drive together, and both are part of the key.
    ODCredentials od;
    od.tenant = "t";
    od.authType = CloudAuthType::kClientSecret;
    EXPECT_FALSE(od.IsValid(false));
    // A token is enough, whatever its expiry: the provider renews it.
    od.accessToken = Secrets::String("token");
    EXPECT_TRUE(od.IsValid(false));
    EXPECT_FALSE(od.IsValid(true));
    od.rootName = "sites";
    od.driveName = "d";
    EXPECT_TRUE(od.IsValid(true));
    EXPECT_EQ(od.GetKey(), "t/sites/d");
}

}  // namespace job_path_credentials_test
