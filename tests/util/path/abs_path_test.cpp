#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/path/PathVector.h"
#include "util/path/AbsPathVector.h"

namespace {

AbsPathVector V(const char* text) { return MakeAbsolutePathVector(text, '/'); }

TEST(IsStrictAncestor, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    } cases[] = {
        {"/a", "/a/b", true},   {"/a/b", "/a/b", false},  {"/a/b", "/a/bc", false}, {"/A", "/a/b", false},
        {"/", "/x", true},      {"/a/b/c", "/a/b", false}, {"/a/b", "/a/c/d", false}, {"/a/./b", "/a/b/c", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsStrictAncestor(V(c.a), V(c.b)), c.want) << c.a << " " << c.b;
}

TEST(IsStrictAncestor, EmptyVectorIsAncestorOfAnyNonEmpty) {
    const AbsPathVector empty;
    EXPECT_TRUE(IsStrictAncestor(empty, V("/x")));
    EXPECT_FALSE(IsStrictAncestor(empty, empty));
    EXPECT_FALSE(IsStrictAncestor(V("/x"), empty));
}

TEST(IsStrictAncestor, ComparesBytesAcrossSpilledComponents) {
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "/c" + std::to_string(i);
    const AbsPathVector b = V(deep.c_str());
    ASSERT_EQ(b.Size(), 41u);
    const AbsPathVector a = V(deep.substr(0, deep.rfind('/')).c_str());
    EXPECT_TRUE(IsStrictAncestor(a, b));
    std::string other = a.GetPath();
    other[other.find("/c20/") + 2] = 'X';  // one spilled component differs
    EXPECT_FALSE(IsStrictAncestor(V(other.c_str()), b));
}

TEST(MakeAbsolutePathVector, NormalisesBeforeSplitting) {
    EXPECT_EQ(V("/a/./b//c/../d"), V("/a/b/d"));
    const AbsPathVector v = V("/a/./b//c/../d");
    ASSERT_EQ(v.Size(), 4u);
    EXPECT_EQ(v[0], "/");
    EXPECT_EQ(v[1], "a");
    EXPECT_EQ(v[3], "d");
    EXPECT_EQ(v.GetPath(), "/a/b/d");
}

TEST(MakeAbsolutePathVector, RelativeTextJoinsWorkingDirectory) {
    const std::string dir = std::filesystem::temp_directory_path().string();
    char* real = ::realpath(dir.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string base = real;
    std::free(real);
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    const AbsPathVector v = V("x/../y");
    EXPECT_EQ(::chdir(old), 0);
    std::free(old);
    EXPECT_EQ(v.GetPath(), (base == "/" ? "" : base) + "/y");
    EXPECT_TRUE(v.IsAbsolute());
}

}  // namespace
