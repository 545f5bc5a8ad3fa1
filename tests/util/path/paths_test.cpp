/*
 * Checks helpers that join, split, compare and normalize paths, look up MIME types, pick apart
 * URLs and create temporary files. Many groups walk a table of literal cases and stream the input
 * into the failure message, so a failing row can be told from its neighbours. The tests that need
 * real files work below a TempDir of their own. The working directory is the one piece of
 * process-wide state changed here, and ScopedCwd puts it back when its scope ends. Several helpers
 * take mutable text or hand back allocated strings, so the tests copy literals first and release
 * results after reading them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "util/TestText.h"
#include "util/path/Paths.h"

namespace {

// Building a std::string from null is undefined, so null becomes a visible marker. This lets
// expected and actual values be compared by content even where one of them is null, and keeps ""
// distinct from null.
std::string OrNull(const char* s) { return s ? s : "<null>"; }

// Changes the working directory for the test's lifetime.
class ScopedCwd {
public:
    // The initializer runs before the body, so old_ records the previous directory before chdir
    // changes it. getcwd with a null buffer allocates the result, which is why the destructor ends
    // with free.
    explicit ScopedCwd(const std::string& dir) : old_(::getcwd(nullptr, 0)) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
    ~ScopedCwd() {
        if (old_) {
            EXPECT_EQ(::chdir(old_), 0);
        }
        std::free(old_);
    }

private:
    char* old_;
};

// The assertion returns from Touch alone; the calling test records the failure but carries on.
void Touch(const std::string& path) { ASSERT_TRUE(testsupport::WriteFile(path, "")) << path; }

TEST(JoinPath, Forms) {
    struct Case {
        std::string dir, name, want;
    } cases[] = {
        {"/", "x", "/x"},       {"", "x", "/x"},           {"d/", "x", "d//x"},
        {"/a", "b", "/a/b"},    {"\\\\srv", "x", "\\\\srv\\x"}, {"\\", "x", "\\x"},
    };
    // An empty folder is treated as the root here, giving "/x". "d/" still gets a separator and
    // becomes "d//x", while a folder starting with a backslash is joined with a backslash.
    for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir.data(), c.dir.size(), c.name), c.want) << c.dir;
}

TEST(JoinPathInto, AppendsWithDelimiter) {
    std::string out = "pre:";
    JoinPathInto(out, '/', "a/b", "c");
    EXPECT_EQ(out, "pre:a/b/c");
    out.clear();
    // With an empty folder no delimiter is written, so the ';' does not show up in the result.
    // Output is appended, which is why out has to be cleared first.
    JoinPathInto(out, ';', "", "c");
    EXPECT_EQ(out, "c");
    // Two empty parts leave the earlier text as it was, without a stray delimiter.
    JoinPathInto(out, '/', "", "");
    EXPECT_EQ(out, "c");
}

TEST(JoinPathString, Forms) {
    struct Case {
        std::string dir, name, want;
    } cases[] = {{"", "n", "n"}, {"d", "", "d"}, {"d", "n", "d/n"}, {"d/", "n", "d/n"}, {"", "", ""}};
    // Unlike JoinPath, this variant adds no separator when either part is empty, and it reuses a
    // trailing one: "d/" and "n" give "d/n".
    for (const auto& c : cases)
        EXPECT_EQ(JoinPathString(c.dir.data(), c.dir.size(), c.name.data(), c.name.size()), c.want);
}

TEST(PathJoinAppend, Forms) {
    EXPECT_EQ(Take(PathJoin("/base", "/abs")), "/abs");
    EXPECT_EQ(Take(PathJoin("/base", "rel")), "/base/rel");
    // A "cloud:/" path counts as absolute, so it replaces the base just as "/abs" does.
    EXPECT_EQ(Take(PathJoin("/base", "cloud:/s3/b")), "cloud:/s3/b");
    EXPECT_EQ(Take(PathAppend("/base/", "f")), "/base/f");
    // A slash at the end of the folder replaces the separator, but one at the start of the name
    // does not, hence the doubled slash.
    EXPECT_EQ(Take(PathAppend("/base", "/f")), "/base//f");
    EXPECT_EQ(Take(PathAppend("", "f")), "f");
    EXPECT_EQ(Take(PathAppend(nullptr, "f")), "f");
    EXPECT_EQ(Take(PathAppend("/d", "")), "/d");
    EXPECT_EQ(Take(PathAppend("/d", nullptr)), "/d");
    EXPECT_EQ(Take(AppendExtension("name", "txt")), "name.txt");
    EXPECT_EQ(Take(AppendExtension("name", nullptr)), "name");
}

TEST(SplitPath, Parts) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {{"dir/sub/file", "dir/sub", "file"}, {"file", "", "file"}, {"/a", "", "a"}, {"a/", "a", ""}};
    for (const auto& c : cases) {
        char* dir = nullptr;
        char* name = nullptr;
        SplitPath(c.path, &dir, &name);
        EXPECT_EQ(Take(dir), c.dir) << c.path;
        EXPECT_EQ(Take(name), c.name) << c.path;
    }
    // Address 1 is a marker that is compared but not dereferenced. An empty path must leave the
    // output alone, and a null output pointer must be accepted for the part that is not wanted.
    char* dir = reinterpret_cast<char*>(1);
    SplitPath("", &dir, nullptr);
    EXPECT_EQ(dir, reinterpret_cast<char*>(1));  // untouched
}

TEST(NextPathComponent, WalksComponents) {
    // The doubled slash yields no empty piece between "a" and "bc". Each piece is copied into got
    // before the next call, so the loop does not rely on how long a returned pointer stays valid.
    const char* cursor = "a//bc/d";
    std::vector<std::string> got;
    while (const char* c = NextPathComponent(&cursor)) got.push_back(c);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "d"}));
    // A null cursor marks the end of the walk.
    EXPECT_EQ(cursor, nullptr);

    // A leading slash does produce an empty first piece, which tells "/x" apart from "x".
    cursor = "/x";
    EXPECT_STREQ(NextPathComponent(&cursor), "");
    EXPECT_STREQ(NextPathComponent(&cursor), "x");
    EXPECT_EQ(NextPathComponent(&cursor), nullptr);

    const char* empty = "";
    EXPECT_EQ(NextPathComponent(&empty), nullptr);
    EXPECT_EQ(NextPathComponent(nullptr), nullptr);
}

TEST(FileNameParts, BaseNameAndExtension) {
    EXPECT_STREQ(BaseName("/a/b.txt"), "b.txt");
    EXPECT_STREQ(BaseName("plain"), "plain");
    EXPECT_STREQ(BaseName("dir/"), "");
    // The dot belongs to the folder and the name "c" has none, so there is no extension.
    EXPECT_EQ(FileExtension("a.b/c"), nullptr);
    EXPECT_STREQ(FileExtension("archive.tar.gz"), "gz");
    // A leading dot counts as the start of an extension, so a hidden file's whole name after the
    // dot is returned.
    EXPECT_STREQ(FileExtension("/x/.hidden"), "hidden");
    EXPECT_EQ(Take(StripExtension("d.x/archive.tar.gz")), "d.x/archive.tar");
    EXPECT_EQ(Take(StripExtension("d.x/noext")), "d.x/noext");
    EXPECT_EQ(Take(StripExtension(nullptr)), "");
}

TEST(FileNameParts, LastComponentView) {
    struct Case {
        const char* text;
        char sep;
        const char* want;  // null: the empty (null, 0) view
    } cases[] = {{"a/b/c", '/', "c"}, {"abc", '/', "abc"}, {"a/b/", '/', nullptr}, {"", '/', nullptr},
                 {"a\\b", '\\', "b"}, {"/x", '/', "x"}};
    for (const auto& c : cases) {
        const std::string_view v = LastComponentView(c.text, std::strlen(c.text), c.sep);
        if (!c.want) {
            // The pointer is checked as well because an empty view into the text would have the
            // same size but a non-null pointer.
            EXPECT_EQ(v.data(), nullptr) << c.text;
            EXPECT_EQ(v.size(), 0u);
        } else {
            EXPECT_EQ(v, c.want) << c.text;
        }
    }
}

TEST(FileNameParts, StripTrailingSlashesAndCut) {
    struct Case {
        const char* in;
        const char* stripped;
        const char* cut;
    } cases[] = {
        {"/a/b///", "/a/b", "/a/b//"}, {"///", "///", "///"},  {"/a", "/a", "/"},
        {"abc/", "abc", "abc"},        {"ab/c", "ab/c", "ab/"}, {"name", "name", "name"},
        {"/a/b", "/a/b", "/a/"},
    };
    // CutLastComponent removes one trailing slash if there is one, else the text after the last
    // slash. So "/a/b///" becomes "/a/b//" and "/a/b" becomes "/a/", while "///" and a bare name
    // stay as they are.
    for (const auto& c : cases) {
        // Both helpers take mutable text, so each gets its own copy and neither sees the other's
        // edits.
        std::string s1 = c.in, s2 = c.in;
        EXPECT_STREQ(StripTrailingSlashes(s1.data()), c.stripped) << c.in;
        EXPECT_STREQ(CutLastComponent(s2.data()), c.cut) << c.in;
    }
}

TEST(MimeTypeForName, Table) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"Photo.JPG", "image/jpeg"}, {"a.html", "text/html"}, {"x.mp2", "audio/mpeg"},  // first row wins
        {"m.qt", "video/quicktime"}, {"m.avi", "video/avi"}, {"s.au", "audio/basic "},
        {"z.swa", "application/x-director"}, {"noext", nullptr}, {"a.unknown", nullptr},
        {"dir.gif/file", nullptr},
    };
    // The table expects case to be ignored, a dot in a folder name not to count, and null for an
    // unknown or absent extension.
    for (const auto& c : cases) EXPECT_EQ(OrNull(MimeTypeForName(c.name)), OrNull(c.type)) << c.name;
}

TEST(Ancestry, IsStrictParentPath) {
    // A shared text prefix is not enough; the match has to end at a separator.
    EXPECT_FALSE(IsStrictParentPath("/a", "/ab"));
    EXPECT_TRUE(IsStrictParentPath("/a", "/a/b"));
    EXPECT_FALSE(IsStrictParentPath("/a", "/a"));
    EXPECT_FALSE(IsStrictParentPath("/a/b", "/a"));
    // The root holds its own separator.
    EXPECT_TRUE(IsStrictParentPath("/", "/a"));
    EXPECT_FALSE(IsStrictParentPath("/", "/"));
}

TEST(Ancestry, Prefixes) {
    EXPECT_EQ(RemovePrefix("/root/sub/f", "/root"), "/sub/f");
    // The prefix is removed by length without comparing its text: "/xxxx" has the same five
    // characters' length as "/root", so nothing remains. A prefix longer than the path also gives
    // an empty result.
    EXPECT_EQ(RemovePrefix("/root", "/xxxx"), "");
    EXPECT_EQ(RemovePrefix("/r", "/longer"), "");

    const char* t = "/root/sub";
    // The path has 9 characters and the prefix 5, and one more is skipped for the separator,
    // leaving 9 - 5 - 1 = 3: "sub". Equal lengths give an empty result, and a path shorter than
    // the prefix throws.
    EXPECT_EQ(SubstrAfterPrefix(t, 9, 5), "sub");
    EXPECT_TRUE(SubstrAfterPrefix(t, 5, 5).empty());
    EXPECT_THROW(SubstrAfterPrefix(t, 4, 5), std::out_of_range);
}

TEST(Ancestry, AncestorPaths) {
    EXPECT_TRUE(IsStrictAncestorPath("/a/./b", "/a/b/c"));
    EXPECT_FALSE(IsStrictAncestorPath("/a/b", "/a/b"));
    EXPECT_FALSE(IsStrictAncestorPath("/a/b", "/a/bc"));
    // Both sides are compared in normalized form: "/a//b/" against "/a/b/d".
    EXPECT_TRUE(IsStrictAncestorPath("/a//b/", "/a/b/c/../d"));
    EXPECT_TRUE(IsSameOrAncestorPath("/a/b", "/a/b/"));
    EXPECT_TRUE(IsSameOrAncestorPath("/a", "/a/b"));
    EXPECT_FALSE(IsSameOrAncestorPath("/a/b/c", "/a/b"));
    EXPECT_FALSE(IsSameOrAncestorPath("/A", "/a"));
}

TEST(Ancestry, SameCanonicalPathThroughLink) {
    testsupport::TempDir tmp{"paths_test."};
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    // These paths differ as text and match only once the link, the trailing slash and ".." are
    // resolved on disk, which is why the folder and link must exist.
    EXPECT_TRUE(IsSameCanonicalPath((tmp / "link").c_str(), (tmp / "real/").c_str()));
    EXPECT_TRUE(IsSameCanonicalPath((tmp / "real/../real").c_str(), (tmp / "real").c_str()));
    EXPECT_FALSE(IsSameCanonicalPath((tmp / "real").c_str(), tmp.path().c_str()));
}

TEST(MatchPathPrefix, Boundaries) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* rest;  // null: no match
    } cases[] = {
        {"/Users/x/file", "/users/x", "file"}, {"/users/x//file", "/users/x", "file"},
        {"/users/x", "/users/x", ""},          {"/users/xy", "/users/x", nullptr},
        {"/users/x/f", "/users/x/", "f"},      {"/other", "/users", nullptr},
    };
    // Letter case is ignored and the separators after the prefix are skipped, so "/users/x//file"
    // gives "file". An exact match gives "", which OrNull keeps apart from the null of
    // "/users/xy", where the prefix ends inside a name.
    for (const auto& c : cases) EXPECT_EQ(OrNull(MatchPathPrefix(c.path, c.prefix)), OrNull(c.rest)) << c.path;
}

TEST(NormalizePath, Absolute) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/../..", "/"},   {"/a//b/./c/", "/a/b/c/"}, {"/", "/"},
        {"/./", "/"},          {"/a/../", "/"},     {"", ""},                  {"/a/b/..", "/a"},
        {"cloud:/s3/b/../c", "cloud:/s3/c"},
    };
    // A trailing slash in the input survives, ".." cannot climb above the root, and a closing ".."
    // leaves no slash behind: "/a/b/.." becomes "/a".
    for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

TEST(NormalizePath, RelativeUsesWorkingDirectory) {
    testsupport::TempDir tmp{"paths_test."};
    // The system reports the working directory with links resolved, so the expected paths are
    // built from the resolved folder. Otherwise a temporary folder reached through a link would
    // not match.
    char* real = ::realpath(tmp.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string dir = real;
    std::free(real);
    // Declared after tmp, so it is destroyed first and the process leaves the folder before
    // TempDir's destructor runs.
    ScopedCwd cwd(dir);
    EXPECT_EQ(NormalizePath("b"), dir + "/b");
    EXPECT_EQ(NormalizePath("./b/../c/"), dir + "/c/");
    EXPECT_EQ(NormalizePath("."), dir);
}

TEST(CreateSubdirectory, CreatesParentsAndReportsExisting) {
    testsupport::TempDir tmp{"paths_test."};
    const std::string parent = tmp / "p/q";
    EXPECT_EQ(CreateSubdirectory("leaf", parent), 0);
    struct stat st;
    ASSERT_EQ(::stat((parent + "/leaf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The result is the error number itself, not -1 with errno, and an existing folder is reported
    // rather than treated as success.
    EXPECT_EQ(CreateSubdirectory("leaf", parent), EEXIST);

    Touch(tmp / "file");
    EXPECT_EQ(CreateSubdirectory("x", tmp / "file"), ENOTDIR);
}

TEST(Urls, Schemes) {
    const char* web = "HTTPS://host/x";
    // Compares pointers: on a match the argument itself comes back, here despite the upper-case
    // scheme.
    EXPECT_EQ(IsWebOrMagnetUrl(web), web);
    EXPECT_NE(IsWebOrMagnetUrl("magnet:?xt=urn"), nullptr);
    EXPECT_NE(IsWebOrMagnetUrl("http://h"), nullptr);
    // "magnet:" alone does not qualify; the accepted form above continues with "?".
    EXPECT_EQ(IsWebOrMagnetUrl("magnet:x"), nullptr);
    EXPECT_EQ(IsWebOrMagnetUrl("ftp://h"), nullptr);
    EXPECT_EQ(IsWebOrMagnetUrl(nullptr), nullptr);
    EXPECT_TRUE(IsUdpUrl("UDP://tracker:80"));
    EXPECT_FALSE(IsUdpUrl("http://x"));
    EXPECT_FALSE(IsUdpUrl(nullptr));
}

TEST(Urls, HostPart) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://host:8080/path", "host"}, {"HTTP://Host/x:y", "Host"}, {"udp://tracker:6969", "tracker"},
        {"http://[::1]:8080/x", "::1"},     {"http://[fe80::2]/", "fe80::2"}, {"ftp://a:1/b", "ftp://a:1/b"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        // UrlHostPart takes mutable text, so the literal is copied. Brackets around an IPv6 host
        // are dropped, the host keeps its letter case, and a scheme such as ftp leaves the text
        // unchanged.
        std::string s = c.url;
        EXPECT_STREQ(UrlHostPart(s.data()), c.host) << c.url;
    }
    EXPECT_EQ(UrlHostPart(nullptr), nullptr);
}

TEST(Urls, ParseHostPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"h:8080", "h", 8080}, {":8080", "", 8080},       {"h", "h", 0},          {"h:", "h", 0},
        {"a:b:c", "", 0},      {"::1", "", 0},            {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 0},   {"[fe80::1", "", 0},       {"[::1]x", "", 0},      {"", "", 0},
    };
    // More than one colon outside brackets is ambiguous and gives an empty host and port 0, as do
    // an unclosed bracket and text right after a closing one. ":8080" is different: its host is
    // empty but its port is kept.
    for (const auto& c : cases) {
        const HostPort hp = ParseHostPort(c.text);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
}

TEST(MakeTempName, SkipsExistingNamesAndCreatesFile) {
    testsupport::TempDir tmp{"paths_test."};
    const std::string base = tmp / "f";
    const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
    // Occupies the five numbers after the current time, so the helper has to step past them. For
    // t0 = 1000 the files 1001 to 1005 exist and the first acceptable number is 1006.
    for (uint32_t n = t0 + 1; n <= t0 + 5; ++n) Touch(base + "." + std::to_string(n) + ".tmp");

    char* name = MakeTempName(base.c_str(), "tmp");
    ASSERT_NE(name, nullptr);
    const std::string s = name;
    std::free(name);
    ASSERT_EQ(s.rfind(base + ".", 0), 0u);
    ASSERT_EQ(s.substr(s.size() - 4), ".tmp");
    // stoul stops at the dot before "tmp", so just the number is parsed.
    const unsigned long n = std::stoul(s.substr(base.size() + 1));
    // A lower bound, because the clock may move on between reading t0 and the call.
    EXPECT_GE(n, t0 + 6ul);

    struct stat st;
    // lstat does not follow links, so this proves that the name itself is a regular file.
    ASSERT_EQ(::lstat(s.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(MakeTempName, ConcurrentCallersGetDistinctNames) {
    testsupport::TempDir tmp{"paths_test."};
    const std::string base = tmp / "race";
    constexpr int kThreads = 4, kEach = 25;
    // Sized before the threads start. Each thread appends to its own slot, so no lock is needed.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char* name = MakeTempName(base.c_str(), "part");
                // A null result is left out here and shows up below as a total under 100.
                if (name) got[t].push_back(name);
                std::free(name);
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> unique;
    size_t total = 0;
    for (const auto& v : got) {
        total += v.size();
        unique.insert(v.begin(), v.end());
    }
    EXPECT_EQ(total, size_t(kThreads * kEach));
    // A name handed out twice would shrink the set below the total.
    EXPECT_EQ(unique.size(), total);
}

TEST(MakeTempName, MissingFolderGivesNull) {
    testsupport::TempDir tmp{"paths_test."};
    // Cleared first so that a stale ENOENT cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(MakeTempName((tmp / "missing/f").c_str(), "tmp"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
