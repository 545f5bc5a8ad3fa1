#include "net/http/HttpLogMask.h"

#include <gtest/gtest.h>

#include <string>

TEST(HttpLogMaskTest, SecretHeadersInAnyLetterCase) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        {"Authorization", true},
        {"authorization", true},
        {"PROXY-AUTHORIZATION", true},
        {"Cookie", true},
        {"set-cookie", true},
        {"X-Amz-Security-Token", true},
        {"x-ms-copy-source-key", true},
        {"X-MS-ENCRYPTION-KEY-SHA256", true},
        {"x-ms-version", false},
        {"x-key", false},
        {"Content-Type", false},
        {"Cookies-Enabled", false},
        {"x-amz-date", false},
        {"X-aws-ec2-metadata-token", true},
        {"x-aws-ec2-metadata-token", true},
        {"X-aws-ec2-metadata-token-ttl-seconds", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSecretHttpHeader(c.name), c.secret) << c.name;
        EXPECT_EQ(HttpHeaderValueForLog(c.name, "value"), c.secret ? kHttpLogMask : "value") << c.name;
    }
}

TEST(HttpLogMaskTest, UrlsLoseUserInformationAndSignatures) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://user:pass@example.test/p", "https://example.test/p"},
        {"https://user@example.test:8443", "https://example.test:8443"},
        {"https://example.test/a@b", "https://example.test/a@b"},
        {"https://example.test/o?X-Amz-Signature=abc&X-Amz-Credential=k%2Fd&part=1",
         "https://example.test/o?X-Amz-Signature=***&X-Amz-Credential=***&part=1"},
        {"https://example.test/o?sv=1&sig=xyz&se=2", "https://example.test/o?sv=1&sig=***&se=2"},
        {"https://example.test/o?access_token=t&flag", "https://example.test/o?access_token=***&flag"},
        {"https://example.test/o?X-Amz-Security-Token=t", "https://example.test/o?X-Amz-Security-Token=***"},
        {"https://example.test/o?design=1", "https://example.test/o?design=1"},
        {"/relative?token=1", "/relative?token=***"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskUrlForLog(c.url), c.shown) << c.url;
}

// Addresses that authorise by themselves show no query, whatever its names.
TEST(HttpLogMaskTest, AddressesWithoutTheirQuery) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://dl.example.test/download.aspx?UniqueId=1&tempauth=eyJ0", "https://dl.example.test/download.aspx"},
        {"https://user:pass@up.example.test:8443/up/abc?authkey=k#frag", "https://up.example.test:8443/up/abc"},
        {"http://127.0.0.1:5000/__monitor/m1", "http://127.0.0.1:5000/__monitor/m1"},
        {"https://example.test?x=1", "https://example.test"},
        {"https://example.test/a@b?c", "https://example.test/a@b"},
        {"/relative/p?q=1", "/relative/p"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlWithoutQueryForLog(c.url), c.shown) << c.url;
}
