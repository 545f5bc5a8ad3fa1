// S3 credential records: the console form (plain HTTP only for a loopback
// endpoint), validity, equality, expiry and the stored form, whose access
// keys are encrypted and left out without a master key.

#include <gtest/gtest.h>

#include <string>

#include "CloudMasterKey.h"
#include "fs/LineCapture.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace s3_credentials_test {

// Follows S3 credential records from the console's JSON through validity, equality and expiry to
// the stored dictionary and back. Most records start in this helper, which parses the JSON and
// passes the dictionary to the constructor; tests then copy a record and change single fields. The
// expiry test replaces the shared wall clock and puts it back at the end. The storage tests depend
// on whether a master key is installed: one installs its own, another requires that there is none.
S3Credentials FromConsole(const std::string& json) {
    const BencEntity dict = BencJson::FromJson(json);
    EXPECT_EQ(dict.GetType(), BENC_DICT) << json;
    return S3Credentials(static_cast<const BencodedDict&>(dict));
}

TEST(S3CredentialsConsoleTable, FormAndValidity) {
    struct Case {
        const char* json;
        const char* endpoint;
        const char* proto;
        CloudAuthType auth;
        // The two flags are the expected results of IsValid(true) and IsValid(false): with true a
        // bucket is required, with false a record without one can pass.
        bool validWithBucket;
        bool validWithoutBucket;
    };
    const Case cases[] = {
        {R"({"bucket":"photos","region":"eu-west-1","authType":"iam"})", kS3DefaultEndpoint.data(), "https",
         CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"photos","region":"eu-west-1","authType":"key","accessID":"AK","accessSecret":"SK"})",
         kS3DefaultEndpoint.data(), "https", CloudAuthType::kAccessKey, true, true},
        {R"({"bucket":"photos","region":"eu-west-1","authType":"key","accessID":"AK","accessSecret":""})",
         kS3DefaultEndpoint.data(), "https", CloudAuthType::kAccessKey, false, false},
        {R"({"bucket":"photos","region":"eu-west-1","authType":"KEY","accessID":"AK","accessSecret":"SK"})",
         kS3DefaultEndpoint.data(), "https", CloudAuthType::kNone, false, false},
        {R"({"region":"eu-west-1","authType":"iam"})", kS3DefaultEndpoint.data(), "https", CloudAuthType::kInstanceRole,
         false, true},
        {R"({"bucket":"photos","authType":"iam"})", kS3DefaultEndpoint.data(), "https", CloudAuthType::kInstanceRole, false,
         false},
        // An endpoint given empty replaces the default: no longer valid.
        {R"({"bucket":"photos","region":"r","authType":"iam","endpoint":""})", "", "https",
         CloudAuthType::kInstanceRole, false, false},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"127.0.0.1:9000","useSSL":false})",
         "127.0.0.1:9000", "http", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"127.8.9.10","useSSL":false})", "127.8.9.10",
         "http", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"[::1]:9000","useSSL":false})", "[::1]:9000",
         "http", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"localhost:9000","useSSL":false})",
         "localhost:9000", "http", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"127.0.0.1:9000","useSSL":true})",
         "127.0.0.1:9000", "https", CloudAuthType::kInstanceRole, true, true},
        // A remote service is never reached in clear.
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"minio.example.com:9000","useSSL":false})",
         "minio.example.com:9000", "https", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","useSSL":false})", kS3DefaultEndpoint.data(), "https",
         CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"128.0.0.1","useSSL":false})", "128.0.0.1",
         "https", CloudAuthType::kInstanceRole, true, true},
        {R"({"bucket":"b","region":"r","authType":"iam","endpoint":"127.0.0.1.example.com","useSSL":false})",
         "127.0.0.1.example.com", "https", CloudAuthType::kInstanceRole, true, true},
    };
    for (const Case& c : cases) {
        const S3Credentials credentials = FromConsole(c.json);
        EXPECT_EQ(credentials.endpoint, c.endpoint) << c.json;
        EXPECT_EQ(credentials.proto, c.proto) << c.json;
        EXPECT_EQ(credentials.authType, c.auth) << c.json;
        // The row without a bucket tells the two calls apart: false here, true in the next check.
        // A missing region or an empty access secret fails both.
        EXPECT_EQ(credentials.IsValid(true), c.validWithBucket) << c.json;
        EXPECT_EQ(credentials.IsValid(false), c.validWithoutBucket) << c.json;
        // The key of a record is its bucket name, which also holds for the row where the bucket is
        // empty.
        EXPECT_EQ(credentials.GetKey(), credentials.bucket);
    }
}

TEST(S3CredentialsEquality, LocationKindAndKeySecrets) {
    const S3Credentials key = FromConsole(
        R"({"bucket":"b","region":"r","authType":"key","accessID":"AK","accessSecret":"SK"})");
    const S3Credentials role = FromConsole(R"({"bucket":"b","region":"r","authType":"iam"})");
    struct Case {
        const char* name;
        S3Credentials a;
        S3Credentials b;
        bool equal;
    };
    // Each variant below differs from the key record in one field, so an unexpected result points
    // at the comparison of that field.
    S3Credentials otherSecret = key;
    otherSecret.accessSecret = Secrets::String("SK2");
    S3Credentials otherToken = key;
    otherToken.sessionToken = Secrets::String("T");
    S3Credentials otherEndpoint = key;
    otherEndpoint.endpoint = "127.0.0.1:9000";
    S3Credentials otherProto = key;
    otherProto.proto = "http";
    // This copy differs from the role record in access id, token and expiration, yet the table
    // expects the two to be equal. Fetching new role secrets therefore does not make it a
    // different record.
    S3Credentials roleFetched = role;
    roleFetched.accessId = Secrets::String("ASIA");
    roleFetched.sessionToken = Secrets::String("T");
    roleFetched.expiration = 5;
    const Case cases[] = {
        {"same", key, key, true},
        {"secret differs", key, otherSecret, false},
        {"token differs", key, otherToken, false},
        {"endpoint differs", key, otherEndpoint, false},
        {"proto differs", key, otherProto, false},
        {"kind differs", key, role, false},
        {"other bucket", key, S3Credentials(key, "c"), false},
        {"role: fetched secrets take no part", role, roleFetched, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(S3CredentialsExpiry, RoleSecretsExpireKeysNever) {
    const int64_t now = 1'800'000'000;
    // The wall clock is shared with other tests, so its old value is kept and stored back in the
    // last line. The checks in between are EXPECTs, which do not leave the test on failure, so
    // that line is still reached.
    const int64_t saved = CoreWallNow.exchange(now);
    S3Credentials role = FromConsole(R"({"bucket":"b","region":"r","authType":"iam"})");
    EXPECT_TRUE(role.IsExpired());  // no token yet
    role.sessionToken = Secrets::String("T");
    // The expiration second itself counts as expired: with expiration equal to now the record is
    // expired, with now + 1 it is not.
    role.expiration = now;
    EXPECT_TRUE(role.IsExpired());
    role.expiration = now + 1;
    EXPECT_FALSE(role.IsExpired());

    S3Credentials fresh;
    fresh.accessId = Secrets::String("A2");
    fresh.accessSecret = Secrets::String("S2");
    fresh.sessionToken = Secrets::String("T2");
    fresh.expiration = now + 3600;
    S3Credentials target = role;
    // The id, secret, token and expiration are taken over from the fresh record. Its bucket is
    // empty, so the check for "b" below shows that the target keeps its own location.
    target.CopyRoleSecrets(fresh);
    EXPECT_EQ(target.accessId.View(), "A2");
    EXPECT_EQ(target.accessSecret.View(), "S2");
    EXPECT_EQ(target.sessionToken.View(), "T2");
    EXPECT_EQ(target.expiration, now + 3600);
    EXPECT_EQ(target.bucket, "b");

    S3Credentials key = FromConsole(
        R"({"bucket":"b","region":"r","authType":"key","accessID":"AK","accessSecret":"SK"})");
    // An expiration ten seconds in the past has no effect on an access-key record, and neither has
    // its missing session token.
    key.expiration = now - 10;
    EXPECT_FALSE(key.IsExpired());
    CoreWallNow.store(saved);
}

TEST(S3CredentialsStoredForm, RoleWithoutSecretsAndKeyEncrypted) {
    // The master key has to be in place before Save, which otherwise leaves the access keys out.
    // The assertion stops the test early instead of letting the later checks fail for that reason.
    const CloudMasterKey master;
    ASSERT_TRUE(master.installed());
    const S3Credentials role = FromConsole(R"({"bucket":"photos","region":"eu-west-1","authType":"iam"})");
    BencodedDict stored;
    role.Save(stored);
    EXPECT_EQ(stored.GetString("bucket"), "photos");
    EXPECT_EQ(stored.GetString("region"), "eu-west-1");
    EXPECT_EQ(stored.GetString("endpoint"), kS3DefaultEndpoint);
    EXPECT_EQ(stored.GetString("proto"), "https");
    // The kind is stored as a number, and 2 stands for kInstanceRole.
    EXPECT_EQ(stored.GetInt("auth_type"), 2);
    EXPECT_EQ(stored.Get("access_id"), nullptr);
    EXPECT_EQ(stored.Get("access_secret"), nullptr);

    S3Credentials key = FromConsole(
        R"({"bucket":"photos","region":"eu-west-1","authType":"key","accessID":"AKIDEXAMPLE",)"
        R"("accessSecret":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","endpoint":"127.0.0.1:9000","useSSL":false})");
    // The token is set so that the checks can show it stays out of the stored form even when a
    // master key is there.
    key.sessionToken = Secrets::String("never-stored");
    BencodedDict keyStored;
    key.Save(keyStored);
    // The whole serialized record is searched rather than single fields, so a secret in clear
    // would be found under whatever name it was written.
    const ByteVector bytes = keyStored.SerializeToByteVector();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("wJalrXUtnFEMI"), std::string::npos) << text;
    EXPECT_EQ(text.find("AKIDEXAMPLE"), std::string::npos) << text;
    EXPECT_EQ(text.find("never-stored"), std::string::npos) << text;
    // Not finding the text would also be true if the secret had been dropped, so this checks that
    // something was stored for it.
    EXPECT_FALSE(keyStored.GetString("access_secret").empty());

    S3Credentials back;
    // The second argument is a bucket name for records that hold none. This record has its own, so
    // "photos" is expected and not "other".
    back.Load(BencodedDict(bytes), "other");
    EXPECT_EQ(back.bucket, "photos");
    EXPECT_EQ(back.accessId.View(), "AKIDEXAMPLE");
    EXPECT_EQ(back.accessSecret.View(), "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    EXPECT_TRUE(back.sessionToken.empty());
    EXPECT_EQ(back.endpoint, "127.0.0.1:9000");
    EXPECT_EQ(back.proto, "http");
    // Tokens take part in the equality of access-key records and the loaded one has none, so the
    // original's token is cleared before the two are compared.
    key.sessionToken.clear();
    EXPECT_TRUE(back == key);
}

TEST(S3CredentialsStoredForm, ReadingFillsBucketAndDefaults) {
    struct Case {
        const char* json;
        const char* key;
        const char* bucket;
        int auth;
        bool valid;
    };
    // The given key fills in the bucket when the record has none: the first row ends with
    // "photos", while the second keeps "own". A missing auth_type reads as 0 and is not valid.
    // Unlike the console form, a stored record without an endpoint does not become valid through a
    // default, as the fourth row shows.
    const Case cases[] = {
        {R"({"region":"r","endpoint":"e","proto":"https","auth_type":2})", "photos", "photos", 2, true},
        {R"({"bucket":"own","region":"r","endpoint":"e","proto":"https","auth_type":2})", "photos", "own", 2, true},
        {R"({"region":"r","endpoint":"e","proto":"https"})", "photos", "photos", 0, false},
        {R"({"bucket":"b","region":"r","auth_type":2})", "", "b", 2, false},  // no endpoint, no proto
        {R"({})", "", "", 0, false},
    };
    for (const Case& c : cases) {
        const BencEntity dict = BencJson::FromJson(c.json);
        S3Credentials credentials;
        credentials.Load(static_cast<const BencodedDict&>(dict), c.key);
        EXPECT_EQ(credentials.bucket, c.bucket) << c.json;
        EXPECT_EQ(static_cast<int>(credentials.authType), c.auth) << c.json;
        EXPECT_EQ(credentials.IsValid(true), c.valid) << c.json;
        // No expiration is read from these records, so the field holds the largest value, meaning
        // no known end.
        EXPECT_EQ(credentials.expiration, INT64_MAX);
    }
}

// Without a master key the secret would be stored in clear: it is left out
// and the record stays in memory only.
TEST(S3CredentialsStoredForm, NoMasterKeyLeavesSecretsOut) {
    // The test means something only while no master key is installed, so one left over from
    // another test stops it here.
    ASSERT_FALSE(GetAppSecrets().HasMasterKey());
    const S3Credentials key = FromConsole(
        R"({"bucket":"photos","region":"r","authType":"key","accessID":"AKID","accessSecret":"TOPSECRET"})");
    BencodedDict stored;
    key.Save(stored);
    EXPECT_EQ(stored.Get("access_id"), nullptr);
    EXPECT_EQ(stored.Get("access_secret"), nullptr);
    // The kind is still written, 1 for an access key, although the secrets that belong to it are
    // left out.
    EXPECT_EQ(stored.GetInt("auth_type"), 1);
    const ByteVector bytes = stored.SerializeToByteVector();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("TOPSECRET"), std::string::npos);
}

TEST(S3CredentialsSecretKeys, BothSpellings) {
    // The first two names are those of the stored form, the last two those of the console's JSON.
    // Vectors compare element by element, so the order is checked too.
    const std::vector<std::string> expected = {"access_id", "access_secret", "accessID", "accessSecret"};
    EXPECT_EQ(S3Credentials::GetSecretKeys(), expected);
}

}  // namespace s3_credentials_test
