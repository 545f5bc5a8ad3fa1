#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/util/TokenVector.h"

namespace {

using Tokens = std::vector<std::string>;

TEST(TokenVector, SplitDropsEmptyRuns) {
    struct Case {
        const char* text;
        char d;
        Tokens tokens;
    } cases[] = {
        {"a;;b;", ';', {"a", "b"}}, {"", ';', {}},           {";;;", ';', {}},
        {";x", ';', {"x"}},         {"x", ';', {"x"}},       {"a/b/c", '/', {"a", "b", "c"}},
        {"a;b", '/', {"a;b"}},
    };
    for (const auto& c : cases) {
        const TokenVector tv(std::string(c.text), c.d);
        EXPECT_EQ(static_cast<const Tokens&>(tv), c.tokens) << c.text;
    }
    EXPECT_EQ(TokenVector("a;;b;", ';').ToString(), "a;b");
    EXPECT_EQ(TokenVector(";;", ';').ToString(), "");
    EXPECT_EQ(TokenVector("a;b;c", 3, ';').size(), 2u);  // pointer and length: only "a;b"
}

TEST(TokenVector, ListKeepsEmptyStrings) {
    const TokenVector tv(Tokens{"a", "", "b"}, ';');
    EXPECT_EQ(tv.size(), 3u);
    EXPECT_EQ(tv.ToString(), "a;;b");
    EXPECT_EQ(tv.Format(), "a;;b");
}

TEST(TokenVector, JoinCountAndLeading) {
    const TokenVector tv(Tokens{"x", "y", "z"}, '/');
    EXPECT_EQ(tv.Join('/', 2, true), "/x/y");
    EXPECT_EQ(tv.Join('/', 5, true), "/x/y/z");
    EXPECT_EQ(tv.Join(';', 0, false), "x;y;z");
    EXPECT_EQ(tv.GetPath(1, false), "x");
    EXPECT_EQ(TokenVector('/').Join('/', 0, true), "/");
}

TEST(TokenVector, EqualityAndFromString) {
    EXPECT_FALSE(TokenVector("a;b", ';') == TokenVector("a,b", ','));
    EXPECT_TRUE(TokenVector("a;b", ';') == TokenVector(";a;;b", ';'));
    TokenVector tv("old;tokens;here", ';');
    tv.FromString("new");
    EXPECT_EQ(static_cast<const Tokens&>(tv), Tokens{"new"});
    CipherList ciphers("AES;CHACHA");
    EXPECT_EQ(ciphers.GetDelimiter(), ';');
    EXPECT_EQ(ciphers.size(), 2u);
}

TEST(CipherList, SrpAndTlsPskText) {
    struct Case {
        const char* list;
        bool srp;
        const char* openSsl;
    } cases[] = {
        {"SYNC-SRP;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384", true,
         "DHE-PSK-AES128-GCM-SHA256:DHE-PSK-AES256-GCM-SHA384"},
        {"", false, "PSK-AES128-GCM-SHA256"},
        {"SYNC-SRP", true, "PSK-AES128-GCM-SHA256"},
        {"SYNC-SRPX;A", false, "SYNC-SRPX:A"},
    };
    for (const Case& c : cases) {
        const CipherList list(c.list);
        EXPECT_EQ(list.HasSrp(), c.srp) << c.list;
        EXPECT_EQ(list.ToOpenSslString(), c.openSsl) << c.list;
    }
}

TEST(WebPathVector, PathTexts) {
    EXPECT_EQ(WebPathVector("a//b/").GetPathText(), "a/b");
    EXPECT_EQ(WebPathVector("/x/y").GetPathText(), "/x/y");
    EXPECT_EQ(WebPathVector("/x/y").GetPathText(1), "/x");
    EXPECT_EQ(WebPathVector("/a").GetParentPathText(), "");
    EXPECT_EQ(WebPathVector("/a/b/c").GetParentPathText(), "/a/b");
    EXPECT_FALSE(WebPathVector("a/b") == WebPathVector("/a/b"));
    EXPECT_TRUE(WebPathVector("/a/b") == WebPathVector("//a/b/"));
    EXPECT_TRUE(WebPathVector().empty());
}

}  // namespace
