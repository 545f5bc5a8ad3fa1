/*
 * Checks how URLs are taken apart, edited and printed again, and how reverse DNS names are built,
 * with no network traffic. Tables and literals fix the results of Url itself. MatchUrlText is held
 * against std::regex running the same pattern, first on chosen texts and then on generated ones.
 * Very long texts go to Url alone, to show that parsing needs no stack in step with their length.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "net/util/Url.h"
#include "util/net/SockAddr.h"

namespace {

TEST(UrlTest, ParsesTheParts) {
    struct Case {
        const char* text;
        bool valid;
        const char* scheme;
        // Lower-cased in the https case but left as written for ftp, where "Host.Example" stays.
        const char* host;
        // With no port in the text, https gives 443 and the http and ftp cases give 80.
        uint16_t port;
        bool portGiven;
        const char* userInfo;
        const char* printed;  // ToString of a valid URL
    } cases[] = {
        {"HTTPS://Example.COM/Index?Q=A", true, "https", "example.com", 443, false, "",
         "https://example.com/Index?Q=A"},
        {"ftp://Host.Example/x", true, "ftp", "Host.Example", 80, false, "", "ftp://Host.Example/x"},
        {"http://h:8080", true, "http", "h", 8080, true, "", "http://h:8080"},
        {"http://h:00443/", true, "http", "h", 443, true, "", "http://h:443/"},
        {"http://user:pw@h/", true, "http", "h", 80, false, "user:pw", "http://user:pw@h/"},
        {"http://user@h/", true, "http", "user@h", 80, false, "", "http://user@h/"},
        {"http://[::1]:8080/x", true, "http", "[::1]", 8080, true, "", "http://[::1]:8080/x"},
        {"http://[::ffff:192.0.2.1]/", false, "", "", 0, false, "", ""},
        {"http://h:0/", false, "http", "", 0, true, "", ""},
        {"http://h:65535/", true, "http", "h", 65535, true, "", "http://h:65535/"},
        {"http://h:65536/", false, "http", "", 0, true, "", ""},
        {"http://h:65537/", false, "http", "", 0, true, "", ""},
        {"http://h:99999999999999999999/", false, "http", "", 0, true, "", ""},
        {"http://h/a b", false, "", "", 0, false, "", ""},
        {"http//h/", false, "", "", 0, false, "", ""},
        {"http://", false, "", "", 0, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Url url(std::string(c.text));
        EXPECT_EQ(url.IsValid(), c.valid);
        EXPECT_EQ(url.GetScheme(), c.scheme);
        EXPECT_EQ(url.GetHost(), c.host);
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_EQ(url.IsPortGiven(), c.portGiven);
        EXPECT_EQ(url.GetUserInfo(), c.userInfo);
        EXPECT_EQ(url.HasCredentials(), *c.userInfo != '\0');
        if (c.valid) {
            EXPECT_EQ(url.ToString(), c.printed);
        }
    }

    Url secure("HTTPS://Example.COM/");
    EXPECT_TRUE(secure.IsSecure());
    EXPECT_EQ(secure.GetHostPort(), "example.com:443");
    EXPECT_EQ(secure.GetBase(), "https://example.com/");
    Url withUser("http://user:pw@h:81");
    EXPECT_EQ(withUser.GetCredentials(), "dXNlcjpwdw==");
    EXPECT_EQ(withUser.GetBase(), "http://user:pw@h:81");
}

TEST(UrlTest, QueryParametersKeepOrderAndSeparator) {
    Url url("http://h/p?a=1&a=2&flag&");
    // The "&" at the end adds no parameter and is not printed again.
    ASSERT_EQ(url.GetQueryParams().size(), 3u);
    EXPECT_TRUE(url.GetQueryParams()[2].nameOnly);
    std::string value;
    EXPECT_TRUE(url.GetQueryParam("a", &value, false));
    EXPECT_EQ(value, "1");
    EXPECT_FALSE(url.GetQueryParam("b", &value, false));
    EXPECT_EQ(url.GetPathAndQuery(), "/p?a=1&a=2&flag");

    // An empty name is ignored by both setters, so the query stays as it was.
    url.SetQueryParam("", "x", false);
    url.SetQueryFlag("", false);
    EXPECT_EQ(url.GetQuery(), "a=1&a=2&flag");
    url.SetQueryParam("flag", "on", false);
    url.SetQueryParam("a b", "c d", true);
    url.SetQueryFlag("a", false);
    // Setting a name changes its first match in place and appends when there is none. "a=1"
    // becomes the bare "a", the second "a=2" stays, and the encoded pair goes last.
    EXPECT_EQ(url.GetQuery(), "a&a=2&flag=on&a%20b=c%20d");
    // The name is given in its encoded form, while the value comes back decoded.
    EXPECT_TRUE(url.GetQueryParam("a%20b", &value, true));
    EXPECT_EQ(value, "c d");

    // A fragment is read like a query and printed back with its "#".
    EXPECT_EQ(Url("http://h/p#x").ToString(), "http://h/p#x");
    Url built("http://h");
    built.AddQuery("&=v&&n");
    // Empty pieces before the end do count: "&=v&&n" splits into "", "=v", "" and "n".
    EXPECT_EQ(built.GetQueryParams().size(), 4u);
    EXPECT_EQ(built.ToString(), "http://h?&=v&&n");
    built.SetPathAndQuery("/q?z=1");
    // The path is replaced, but the new query is added after the parameters already held.
    EXPECT_EQ(built.ToString(), "http://h/q?&=v&&n&z=1");
}

// The matcher against the standard library's engine on the same pattern.
const char kUrlPattern[] = R"re(([a-zA-z]+)://((([^/:]*):([^/:]*))@)?(\[[a-fA-F0-9\:]+\]|[^/\[\] \:]+)(\:([0-9]+))?((/[^ #\?]*)?(\x3f([^ #]*))?(#([^ ]*))?))re";

void UrlExpectSameAsRegex(const std::regex& pattern, const std::string& text) {
    std::smatch m;
    const bool expected = std::regex_match(text, m, pattern);
    UrlTextMatch got;
    // A failed ASSERT leaves only this helper, so the caller goes on with its next text.
    ASSERT_EQ(MatchUrlText(text, &got), expected) << '"' << text << '"';
    if (!expected) return;
    EXPECT_EQ(got.scheme, m.str(1)) << text;
    EXPECT_EQ(got.hasUserInfo, m[2].matched) << text;
    EXPECT_EQ(got.userInfo, m.str(3)) << text;
    EXPECT_EQ(got.host, m.str(6)) << text;
    EXPECT_EQ(got.port, m.str(8)) << text;
    EXPECT_EQ(got.rest, m.str(9)) << text;
}

TEST(UrlTest, MatcherTakesTheBranchesOfTheRegularExpression) {
    const std::regex pattern(kUrlPattern, std::regex::ECMAScript);
    for (const char* text : {
             "http://h?x=1",        "http://h?a]b",          "http://h#a/b c",   "http://a@b:c@d@e/f",
             "http://a:b@c:d@e",    "http://:@h",            "http://u:p@[::1]:1/", "http://u:p@[@h/",
             "x_[://h",             "http://h:12a",          "http://h:/",       "http://[:]",
             "http://h?q#f g",      "http://a:@@@/ x",       "http://a:b@h?x@y", "ht tp://h",
         })
        UrlExpectSameAsRegex(pattern, text);

    // Short texts over the characters the pattern cares about.
    const std::string alphabet = "a:/@[]? #1&=F.";
    // The standard fixes this generator's output for a given seed, and the plain modulo below adds
    // nothing that varies by library, so a failing text comes up again in the next run.
    std::mt19937 random(5489);
    for (int i = 0; i < 20000; ++i) {
        // Three texts in four get a valid start, as random characters alone would seldom get past
        // the scheme.
        std::string text = (i % 4 == 0) ? "" : "http://";
        const size_t length = random() % 12;
        for (size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
        UrlExpectSameAsRegex(pattern, text);
    }
}

TEST(UrlTest, LongTextsParseWithoutDeepRecursion) {
    Url longPath("http://h/" + std::string(1 << 20, 'p') + "?q=" + std::string(1 << 20, 'v'));
    EXPECT_TRUE(longPath.IsValid());
    EXPECT_EQ(longPath.GetPath().size(), (1u << 20) + 1);
    // Every "@" is a place where the password might end: each is tried once.
    Url manyAts("http://a:" + std::string(1 << 17, '@') + "/ x");
    // The space fits no part of the pattern, so none of the 131072 "@" signs can lead to a match.
    EXPECT_FALSE(manyAts.IsValid());
}

TEST(UrlTest, ReverseDnsNames) {
    EXPECT_EQ(ReverseDnsName(SockAddr::FromIPv4(0xC0000201, 80)), "1.2.0.192.in-addr.arpa");
    bool ok = false;
    SockAddr loopback = SockAddr::Parse("::1", &ok);
    ASSERT_TRUE(ok);
    std::string expected = "1.";
    for (int i = 0; i < 31; ++i) expected += "0.";
    EXPECT_EQ(ReverseDnsName(loopback), expected + "ip6.arpa");
    SockAddr doc = SockAddr::Parse("2001:db8::567:89ab", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReverseDnsName(doc), "B.A.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.ip6.arpa");
}

}  // namespace
