/*
 * Tests one path class in two forms: over std::string it owns its text, over std::string_view it
 * points into text the caller must keep alive. Both split a path into components, with a leading
 * '/' kept as a component of its own, and the helpers copy either form into plain strings so that
 * the two can be compared. The tests then cover parents, ancestry, ordering, character iteration
 * and edits, and end with the storage beneath, the confinement check and cloud: roots.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/path/PathVector.h"
#include "util/path/AbsPathVector.h"

namespace {

using PV = PathVectorT<std::string>;
using VPV = PathVectorT<std::string_view>;

// Copies each component into a string, so the result stays valid after the path vector or its text
// is gone.
template <class P>
std::vector<std::string> Comps(const P& pv) {
    return std::vector<std::string>(pv.begin(), pv.end());
}

template <class P>
std::string Chars(const P& pv) {
    std::string out;
    for (auto it = pv.cp_begin(); it != pv.cp_end(); ++it) out.push_back(*it);
    return out;
}

// Steps back before reading because cp_end is one past the last character. Putting each character
// in front restores forward order, so the result can be compared with Chars directly.
template <class P>
std::string CharsBackwards(const P& pv) {
    std::string out;
    auto it = pv.cp_end();
    while (it != pv.cp_begin()) {
        --it;
        out.insert(out.begin(), *it);
    }
    return out;
}

TEST(PathVectorView, ParseKeepsViewsIntoCallerText) {
    const std::string text = "a//b/";
    const VPV v(text, '/');
    EXPECT_EQ(Comps(v), (std::vector<std::string>{"a", "b"}));
    // The view form cannot rewrite the caller's text, so GetPathView spans it from first to last
    // component with the double slash inside, while GetPath joins the components anew.
    EXPECT_EQ(v.GetPathView(), "a//b");
    EXPECT_EQ(v.GetPathView().data(), text.data());
    EXPECT_EQ(v.GetPath(), "a/b");

    const std::string abs = "//x";
    const VPV r(abs, '/');
    EXPECT_EQ(Comps(r), (std::vector<std::string>{"/", "x"}));
    EXPECT_TRUE(r.IsInRoot());
    EXPECT_EQ(r.GetPath(), "/x");
    EXPECT_TRUE(VPV("/", '/').IsRoot());
    EXPECT_TRUE(VPV("", '/').GetPathView().empty());
}

TEST(PathVectorView, BothFormsAgree) {
    for (const char* text : {"", "/", "/a", "a/b", "/a//b///c/", "x"}) {
        const PV owning(text, '/');
        const VPV view(text, '/');
        EXPECT_EQ(Comps(owning), Comps(view)) << text;
        EXPECT_EQ(owning.GetPath(), view.GetPath()) << text;
        EXPECT_EQ(owning.GetParentPath(), view.GetParentPath()) << text;
        EXPECT_EQ(Comps(owning.GetParentPV()), Comps(view.GetParentPV())) << text;
        EXPECT_EQ(Comps(owning.ToView()), Comps(owning)) << text;
        EXPECT_EQ(Chars(owning), Chars(view)) << text;
    }
}

TEST(PathVector, ParentPVChain) {
    struct Case {
        const char* text;
        const char* parent;
        std::vector<std::string> comps;
    } cases[] = {
        {"/a/b", "/a", {"/", "a"}},
        {"/a", "/", {"/"}},
        {"a/b", "a", {"a"}},
        {"a", "", {}},
        {"/", "", {}},
    };
    for (const auto& c : cases) {
        const PV pv(c.text, '/');
        // The parent of a single component, root included, is empty but still keeps the delimiter.
        const PV parent = pv.GetParentPV();
        EXPECT_EQ(parent.GetPath(), c.parent) << c.text;
        EXPECT_EQ(Comps(parent), c.comps) << c.text;
        EXPECT_EQ(parent.GetDelimiter(), '/');
    }
    PV pushed("/", '/');
    pushed.push_back("a");  // text //a
    // The delimiter before the last component has to go as well: //a must give / and not //.
    const PV parent = pushed.GetParentPV();
    EXPECT_EQ(parent.GetPath(), "/");
    EXPECT_TRUE(parent.IsRoot());
    // The parent owns its text: it survives the original.
    PV deep;
    {
        const PV tmp("/x/y/z", '/');
        deep = tmp.GetParentPV();
    }
    deep.push_back("w");
    EXPECT_EQ(deep.GetPath(), "/x/y/w");
    EXPECT_EQ(PV("a", '#').GetParentPV().GetDelimiter(), '#');
}

// Comparing plain text prefixes would wrongly make /a/b an ancestor of /a/bc. Whole components are
// compared, case counts, repeated or trailing slashes do not, and a path is not its own ancestor.
TEST(PathVector, AncestryIsByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool ancestor;
    } cases[] = {
        {"/a", "/a/b", true},       {"/a/b", "/a/bc", false}, {"/a/b", "/a/b", false},
        {"/a//b", "/a/b/c", true},  {"/a/b/", "/a/b/c", true}, {"/", "/x", true},
        {"/a/b/c", "/a/b", false},  {"/A", "/a/b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsStrictAncestor(PV(c.a, '/'), PV(c.b, '/')), c.ancestor) << c.a << " " << c.b;
    }
    // Walking up the parents of a path reaches every ancestor in turn.
    PV p("/r/s/t", '/');
    std::vector<std::string> seen;
    // The loop ends because the parent of the root is the empty path.
    while (!p.IsEmpty()) {
        seen.push_back(p.GetPath());
        p = p.GetParentPV();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/r/s/t", "/r/s", "/r", "/"}));
}

TEST(PathVector, OrderIsComponentWise) {
    EXPECT_TRUE(PV("a/b", '/') < PV("a/b/c", '/'));
    EXPECT_TRUE(PV("a/b", '/') < PV("a/c", '/'));
    EXPECT_TRUE(PV("A", '/') < PV("a", '/'));
    EXPECT_TRUE(PV("/x", '/') < PV("a", '/'));
    EXPECT_FALSE(PV("a/b", '/') < PV("a/b", '/'));
    EXPECT_TRUE(PV("a/b", '/') < PV("a/b0", '/'));  // shorter wins on a common prefix
    // As joined text a!/x would come first, since '!' (0x21) is below '/' (0x2f). By component,
    // "a" is a prefix of "a!" and so sorts before it.
    EXPECT_TRUE(PV("a/b", '/') < PV("a!/x", '/'));  // "a" < "a!" decides, not the joined text
    EXPECT_TRUE(PV("a/x", '/') < PV("a!", '/'));
    // With signed char 0x80 would be -128 and sort before 0x7f.
    EXPECT_TRUE(PV("\x7f", '/') < PV("\x80", '/'));  // bytes compare unsigned
    EXPECT_TRUE(VPV("a/b", '/') < VPV("a/c", '/'));
}

TEST(PathVector, CharacterIteration) {
    EXPECT_EQ(Chars(PV("a/bc", '/')), "a/bc");
    PV rooted("/", '/');
    rooted.push_back("a");
    // Iteration puts a delimiter between any two components, also after the root, so it gives
    // three characters here: the root, the delimiter and 'a'.
    EXPECT_EQ(Chars(rooted), "//a");
    EXPECT_EQ(Chars(PV("/a", '/')), "//a");  // a delimiter also follows the root
    for (const char* text : {"a/bc", "/x/yy/z", "q"}) {
        const PV pv(text, '/');
        EXPECT_EQ(CharsBackwards(pv), Chars(pv)) << text;
    }
    const PV empty;
    EXPECT_TRUE(empty.cp_begin() == empty.cp_end());
    EXPECT_EQ(empty.cp_begin().Position(), -1);
    const PV pv("ab/c", '/');
    EXPECT_EQ(pv.cp_end() - pv.cp_begin(), 4);
    // The end position of this path can be read and gives a zero character.
    EXPECT_EQ(*pv.cp_end(), '\0');
    EXPECT_EQ(Chars(PV("a;b", ';')), "a;b");
}

TEST(PathVector, EraseFirstAndPopFront) {
    PV pv("/a/b", '/');
    pv.EraseFirst(1);
    EXPECT_EQ(pv.GetPath(), "a/b");
    EXPECT_EQ(pv[0], "a");
    EXPECT_FALSE(pv.IsAbsolute());
    pv.push_back("c");
    EXPECT_EQ(pv.GetPath(), "a/b/c");
    pv.pop_front();
    EXPECT_EQ(Comps(pv), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(pv.GetPath(), "b/c");
    pv.EraseFirst(2);
    EXPECT_TRUE(pv.IsEmpty());
    EXPECT_EQ(pv.GetPath(), "");

    std::string longText;
    for (int i = 0; i < 20; ++i) longText += "/s" + std::to_string(i);
    PV spilled(longText, '/');
    spilled.EraseFirst(3);
    // The root and s0 to s19 make 21 components; dropping three takes the root, s0 and s1, which
    // leaves 18 starting at s2.
    ASSERT_EQ(spilled.Size(), 18u);
    EXPECT_EQ(spilled[0], "s2");
    EXPECT_EQ(spilled.back(), "s19");

    const std::string text = "/a/b";
    VPV view(text, '/');
    view.pop_front();
    EXPECT_EQ(view.GetPathView(), "a/b");
}

TEST(PathVector, ReplaceLastAndSetDelimiter) {
    PV pv("x/y", '/');
    // The longer name can move the text to a new buffer, so the views of the components before it
    // must be set again; pv[0] below checks that.
    pv.ReplaceLast("a-much-longer-name-that-makes-the-buffer-grow-beyond-its-capacity");
    EXPECT_EQ(pv.GetPath(), "x/a-much-longer-name-that-makes-the-buffer-grow-beyond-its-capacity");
    EXPECT_EQ(pv[0], "x");
    pv.ReplaceLast("z");
    EXPECT_EQ(pv.GetPath(), "x/z");
    pv.ReplaceLast(pv[0]);  // a view into the own text
    EXPECT_EQ(pv.GetPath(), "x/x");

    PV rel("a/b/c", '/');
    rel.SetDelimiter('\\');
    EXPECT_EQ(rel.GetPath(), "a\\b\\c");
    EXPECT_EQ(rel.GetPathWithDelimiter('/'), "a/b/c");
    const PV copy(PV("p/q", '/'), ':');
    EXPECT_EQ(copy.GetPath(), "p:q");
    EXPECT_EQ(copy.GetDelimiter(), ':');
    // Only the delimiter changes. The root is a component, so its '/' stays and the new delimiter
    // follows it.
    EXPECT_EQ(PV("/a", '/').GetPathWithDelimiter('\\'), "/\\a");  // the root stays as it is
}

TEST(PathVector, ListConstructorKeepsStrings) {
    const std::vector<std::string> parts{"a", "b/c", "d"};
    // The list is taken as already split: "b/c" stays one component although it holds the
    // delimiter. A zero delimiter becomes '/'.
    const PV pv(parts, '\0');
    EXPECT_EQ(pv.GetDelimiter(), '/');
    EXPECT_EQ(pv.Size(), 3u);
    EXPECT_EQ(pv[1], "b/c");
    const VPV v(parts, ';');
    EXPECT_EQ(v.GetPath(), "a;b/c;d");
    // The view form points at the caller's strings, so the list must outlive it.
    EXPECT_EQ(v[1].data(), parts[1].data());
}

TEST(PathVector, SwapAndClear) {
    PV a("/a/b", '/');
    PV b("c", ';');
    a.swap(b);
    EXPECT_EQ(a.GetPath(), "c");
    EXPECT_EQ(a.GetDelimiter(), ';');
    EXPECT_EQ(b.GetPath(), "/a/b");
    b.clear();
    EXPECT_TRUE(b.IsEmpty());
    // Clearing drops the components but keeps the delimiter, which came here with the swap.
    EXPECT_EQ(b.GetDelimiter(), '/');
    b.push_back("n");
    EXPECT_EQ(b.GetPath(), "n");
}

TEST(PathVector, StoreOperations) {
    PathVectorStorage<std::string_view> s('/');
    // Split adds to what is already stored, so four calls leave a to e. It returns false when it
    // had to skip something, such as a leading, doubled or trailing delimiter.
    EXPECT_TRUE(s.Split(""));
    EXPECT_TRUE(s.Split("a/b"));
    EXPECT_FALSE(s.Split("/c"));
    EXPECT_FALSE(s.Split("d//e/"));
    EXPECT_EQ(s.Count(), 5u);
    EXPECT_EQ(s.Join(0, '/'), "a/b/c/d/e");
    EXPECT_EQ(s.CopyWithoutLast().Join(0, '/'), "a/b/c/d");
    EXPECT_EQ(PathVectorStorage<std::string_view>::CopyRange(s, 1, 3).Join(0, '/'), "b/c");
    // The range is half open, and an end past the last component is cut to the count: 3 to 99
    // gives d and e.
    EXPECT_EQ(PathVectorStorage<std::string_view>::CopyRange(s, 3, 99).Join(0, '/'), "d/e");
    s.EraseFirst(2);
    EXPECT_EQ(s.Join(0, '/'), "c/d/e");
    s.Reset(';');
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(s.Delimiter(), ';');
}

TEST(PathVector, InlineSpillAndBack) {
    VPV v;
    std::vector<std::string> names;
    // All names are made before the first view is taken, because a growing vector would move its
    // strings and leave earlier views dangling.
    for (int i = 0; i < 17; ++i) names.push_back("n" + std::to_string(i));
    for (int i = 0; i < 16; ++i) v.push_back(names[size_t(i)]);
    v.push_back(names[16]);
    ASSERT_EQ(v.Size(), 17u);
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(v[i], names[i]);
    while (!v.IsEmpty()) v.pop_back();
    v.push_back(names[3]);
    EXPECT_EQ(v.GetPath(), "n3");
}

TEST(PathVector, ConfinedRelativePaths) {
    struct Case {
        const char* text;
        bool confined;
    } cases[] = {
        {"a/b", true},      {"a", true},        {"../x", false},    {"a/../../x", false},
        {"/etc/passwd", false}, {"a/./b", false}, {"..", false},    {"", false},
        {"a/..b", true},    {"...", true},
    };
    // Only a component that is exactly "." or ".." is refused, so "..b" and "..." pass. Absolute
    // and empty paths fail too.
    for (const auto& c : cases) {
        EXPECT_EQ(PV(c.text, '/').IsConfinedRelative(), c.confined) << c.text;
        EXPECT_EQ(VPV(c.text, '/').IsConfinedRelative(), c.confined) << c.text;
    }
    // The list constructor does not split, so a delimiter can hide inside a component. Comparing
    // whole components with ".." would miss this one.
    EXPECT_FALSE(PV(std::vector<std::string>{"a", "b/../.."}, '/').IsConfinedRelative());
    EXPECT_FALSE(PV(std::vector<std::string>{"a", ""}, '/').IsConfinedRelative());
}

// The root holds two resource parts (three for "od"): an S3 root is region
// and bucket.
TEST(PathVector, CloudLocationRoot) {
    const PV pv("cloud:/s3/bucket/dir/file", '\\');
    // A cloud: path uses '/' whatever delimiter the caller passes.
    EXPECT_EQ(pv.GetDelimiter(), '/');
    EXPECT_EQ(Comps(pv), (std::vector<std::string>{"cloud:/s3/bucket/dir", "file"}));
    EXPECT_EQ(pv.GetPath(), "cloud:/s3/bucket/dir/file");
    const std::string text = "cloud:/azure/acct/cont//x/";
    const VPV v(text, '/');
    EXPECT_EQ(Comps(v), (std::vector<std::string>{"cloud:/azure/acct/cont", "x"}));
    // Too few components for a resource: the root is scheme and provider.
    EXPECT_EQ(Comps(PV("cloud:/gs/b", '/')), (std::vector<std::string>{"cloud:/gs", "b"}));
    EXPECT_EQ(Comps(PV("cloud:/od/t/r/d/x", '/')), (std::vector<std::string>{"cloud:/od/t/r/d", "x"}));
}

}  // namespace
