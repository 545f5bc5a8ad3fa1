// Credentials for a job's cloud paths: the path's own record, the provider's
// default copied once to the path's key, or a logged refusal; and the cloud
// location texts the lookup reads its keys from.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/LineCapture.h"
#include "transfer/CloudCredentials.h"
#include "transfer/JobPathCredentials.h"

namespace job_path_credentials_test {

TEST(CloudPathViewTest, ProviderResourcePartsAndCanonicalText) {
    struct Case {
        const char* text;
        const char* provider;
        std::vector<std::string> resources;
        bool complete;
        const char* url;
    };
    const Case cases[] = {
        {"cloud:/s3/eu-west-1/bucket/dir/file", "s3", {"eu-west-1", "bucket"}, true,
         "cloud:/s3/eu-west-1/bucket/dir/file"},
        // Empty components are skipped; the canonical text has none.
        {"cloud://s3//eu-west-1/bucket//dir/", "s3", {"eu-west-1", "bucket"}, true, "cloud:/s3/eu-west-1/bucket/dir"},
        {"cloud:/od/tenant/sites/drive/a", "od", {"tenant", "sites", "drive"}, true, "cloud:/od/tenant/sites/drive/a"},
        {"cloud:/od/tenant/sites", "od", {"tenant", "sites"}, false, "cloud:/od/tenant/sites/"},
        {"cloud:/s3/eu-west-1", "s3", {"eu-west-1"}, false, "cloud:/s3/eu-west-1/"},
        {"cloud:/xx/a/b/c", "xx", {"a", "b"}, true, "cloud:/xx/a/b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<CloudPathView> path = CloudPathView::Parse(c.text);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->GetProvider(), c.provider);
        ASSERT_EQ(path->GetResourceCount(), c.resources.size());
        for (size_t i = 0; i < c.resources.size(); ++i) EXPECT_EQ(path->GetResource(i + 1), c.resources[i]);
        EXPECT_EQ(path->GetResource(c.resources.size() + 1), "");
        EXPECT_EQ(path->IsComplete(), c.complete);
        EXPECT_EQ(path->GetURL(), c.url);
    }
    for (const char* text : {"", "/home/a", "cloud", "cloud:", "cloud:///", "Cloud:/s3/a/b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CloudPathView::Parse(text).has_value());
    }
}

// One provider as the tests drive it: a record valid without its container,
// one that is not, the key a path gives and the store.
struct CredentialsProvider {
    const char* name;
    const char* path;
    std::string key;
    std::function<void(CloudCredentialStores&, const std::string& key, bool valid)> store;
    std::function<bool(CloudCredentialStores&, const std::string& key)> validUnder;
    std::function<std::string(CloudCredentialStores&, const std::string& key)> keyOfRecordUnder;
    std::function<size_t(CloudCredentialStores&)> size;
};

template <class Credentials>
CredentialsProvider MakeCredentialsProvider(const char* name, const char* path, std::string key,
                                            CloudCredentialStores::CredentialsStorage<Credentials>& (CloudCredentialStores::*store)(),
                                            std::function<Credentials(bool valid)> make) {
    CredentialsProvider p{name, path, std::move(key), {}, {}, {}, {}};
    p.store = [store, make](CloudCredentialStores& s, const std::string& key, bool valid) {
        (s.*store)().Set(make(valid).WithKey(key), true);
    };
    p.validUnder = [store](CloudCredentialStores& s, const std::string& key) { return (s.*store)().Get(key).IsValid(false); };
    p.keyOfRecordUnder = [store](CloudCredentialStores& s, const std::string& key) { return (s.*store)().Get(key).GetKey(); };
    p.size = [store](CloudCredentialStores& s) { return (s.*store)().Size(); };
    return p;
}

std::vector<CredentialsProvider> AllCredentialsProviders() {
    std::vector<CredentialsProvider> all;
    all.push_back(MakeCredentialsProvider<S3Credentials>(
        "s3", "cloud:/s3/eu-west-1/bucket-a/dir", "bucket-a", &CloudCredentialStores::S3, [](bool valid) {
            S3Credentials c;
            c.region = "eu-west-1";
            c.authType = CloudAuthType::kAccessKey;
            c.accessId = Secrets::String("id");
            if (valid) c.accessSecret = Secrets::String("secret");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<GSCredentials>(
        "gs", "cloud:/gs/project-1/bucket-b/dir", "bucket-b", &CloudCredentialStores::GS, [](bool valid) {
            GSCredentials c;
            c.project = "project-1";
            c.authType = valid ? CloudAuthType::kAccessKey : CloudAuthType::kNone;
            c.accessId = Secrets::String("id");
            c.accessSecret = Secrets::String("secret");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<AfCredentials>(
        "af", "cloud:/af/account-1/share-c/dir", "account-1/share-c", &CloudCredentialStores::Af, [](bool valid) {
            AfCredentials c;
            c.account = "account-1";
            c.authType = CloudAuthType::kAccountKey;
            if (valid) c.key = Secrets::String("key");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<AzCredentials>(
        "azure", "cloud:/azure/account-2/container-d", "account-2/container-d", &CloudCredentialStores::Az, [](bool valid) {
            AzCredentials c;
            c.account = "account-2";
            c.authType = CloudAuthType::kSasToken;
            if (valid) c.sasToken = Secrets::String("token");
            return c;
        }));
    all.push_back(MakeCredentialsProvider<ODCredentials>(
        "od", "cloud:/od/tenant-1/sites/drive-e/dir", "tenant-1/sites/drive-e", &CloudCredentialStores::OD, [](bool valid) {
            ODCredentials c;
            c.tenantId = "tenant-1";
            c.clientId = "client";
            c.authType = CloudAuthType::kClientSecret;
            if (valid) c.clientSecret = Secrets::String("secret");
            return c;
        }));
    return all;
}

class JobPathCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { storage_.AddCredentialsListener(this, [this] { ++changes_; }); }

    bool Resolve(const char* text) {
        const std::optional<CloudPathView> path = CloudPathView::Parse(text);
        EXPECT_TRUE(path.has_value());
        bool found = false;
        if (path) ResolveJobPathCredentials(storage_, *path, &found);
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
        p.store(storage_, "", false);
        const int changes = changes_;
        log.Take();
        EXPECT_TRUE(Resolve(p.path));
        EXPECT_EQ(changes_, changes);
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
        p.store(storage_, "", true);
        const int changes = changes_;
        log.Take();
        EXPECT_TRUE(Resolve(p.path));
        EXPECT_EQ(changes_, changes + 1);
        EXPECT_TRUE(p.validUnder(storage_, p.key));
        EXPECT_EQ(p.keyOfRecordUnder(storage_, p.key), p.key);
        const std::string url = CloudPathView::Parse(p.path)->GetURL();
        EXPECT_EQ(log.Take(), std::vector<std::string>{"Extended credentials for " + url + " from id ''"});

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
        p.store(storage_, "", false);
        const int changes = changes_;
        log.Take();
        EXPECT_FALSE(Resolve(p.path));
        EXPECT_EQ(changes_, changes);
        EXPECT_EQ(p.size(storage_), 1u);
        const std::string url = CloudPathView::Parse(p.path)->GetURL();
        EXPECT_EQ(log.Take(), std::vector<std::string>{"No credentials for " + url});
    }
}

TEST_F(JobPathCredentialsTest, AnUnknownProviderFindsNothingSilently) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    for (const CredentialsProvider& p : AllCredentialsProviders()) p.store(storage_, "", true);
    changes_ = 0;
    log.Take();
    for (const char* text : {"cloud:/S3/eu-west-1/bucket-a", "cloud:/ftp/host/share/dir", "cloud:/s3x/a/b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Resolve(text));
    }
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(changes_, 0);
}

TEST_F(JobPathCredentialsTest, TheFlagIsNeverCleared) {
    const std::optional<CloudPathView> path = CloudPathView::Parse("cloud:/s3/eu-west-1/bucket-a");
    ASSERT_TRUE(path);
    bool found = true;
    ResolveJobPathCredentials(storage_, *path, &found);
    EXPECT_TRUE(found);
}

TEST(CloudCredentialsTest, ValidityWithAndWithoutTheContainer) {
    S3Credentials s3;
    s3.region = "r";
    s3.authType = CloudAuthType::kInstanceRole;
    EXPECT_TRUE(s3.IsValid(false));
    EXPECT_FALSE(s3.IsValid(true));
    s3.bucket = "b";
    EXPECT_TRUE(s3.IsValid(true));
    s3.authType = CloudAuthType::kAccessKey;
    EXPECT_FALSE(s3.IsValid(true));

    ODCredentials od;
    od.tenantId = "t";
    od.clientId = "c";
    od.authType = CloudAuthType::kClientSecret;
    od.accessToken = Secrets::String("token");
    od.accessTokenExpires = 0;
    EXPECT_FALSE(od.IsValid(false));
    od.accessTokenExpires = INT64_MAX;
    EXPECT_TRUE(od.IsValid(false));
    EXPECT_FALSE(od.IsValid(true));
    od.drive = "d";
    EXPECT_TRUE(od.IsValid(true));
    EXPECT_EQ(od.GetKey(), "t/sites/d");
}

}  // namespace job_path_credentials_test
