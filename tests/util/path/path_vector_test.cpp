/*
 * Tests the owning form of the path vector, which keeps one text buffer and a view into it for
 * each component. Because the views point into the object's own text, each operation that grows,
 * copies, moves or cuts that text must leave them pointing at the right place, and most tests here
 * check this. They start with parsing and parents, go on to growth, copies and moves, and end with
 * empty components and a zero delimiter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/path/PathVector.h"

namespace {

using PV = PathVectorT<std::string>;

std::vector<std::string> Components(const PV& pv) {
    std::vector<std::string> out;
    for (size_t i = 0; i < pv.Size(); ++i) out.emplace_back(pv[i]);
    return out;
}

// The owning form stores cleaned text, so GetPathView equals GetPath here: "/a//b///c/" is held as
// "/a/b/c". Several leading slashes still make a single root.
TEST(PathVector, ParseTable) {
    struct Case {
        const char* text;
        const char* held;
        std::vector<std::string> comps;
        bool absolute;
    } cases[] = {
        {"", "", {}, false},
        {"/", "/", {"/"}, true},
        {"/a", "/a", {"/", "a"}, true},
        {"/a/b", "/a/b", {"/", "a", "b"}, true},
        {"a//b/", "a/b", {"a", "b"}, false},
        {"//x", "/x", {"/", "x"}, true},
        {"///", "/", {"/"}, true},
        {"a", "a", {"a"}, false},
        {"/a//b///c/", "/a/b/c", {"/", "a", "b", "c"}, true},
    };
    for (const auto& c : cases) {
        const PV pv(c.text, '/');
        EXPECT_EQ(pv.GetPath(), c.held) << c.text;
        EXPECT_EQ(pv.GetPathView(), c.held) << c.text;
        EXPECT_EQ(Components(pv), c.comps) << c.text;
        EXPECT_EQ(pv.IsAbsolute(), c.absolute) << c.text;
    }
}

// An empty path may keep a zero delimiter, but text to be split needs a real one and falls back to
// '/'.
TEST(PathVector, EmptyTextKeepsZeroDelimiter) {
    const PV empty("", '\0');
    EXPECT_EQ(empty.GetDelimiter(), '\0');
    EXPECT_TRUE(empty.IsEmpty());
    const PV parsed("a/b", '\0');
    EXPECT_EQ(parsed.GetDelimiter(), '/');
    EXPECT_EQ(parsed.Size(), 2u);
}

TEST(PathVector, RootAndParents) {
    const PV root("/", '/');
    EXPECT_TRUE(root.IsRoot());
    EXPECT_FALSE(root.IsInRoot());
    EXPECT_EQ(root.GetParentPath(), "");

    const PV inRoot("/a", '/');
    EXPECT_TRUE(inRoot.IsInRoot());
    EXPECT_FALSE(inRoot.IsRoot());
    EXPECT_EQ(inRoot.GetParentPath(), "/");

    const PV abs("/a/b", '/');
    // The argument counts components and the root is the first, so 2 gives the root and "a".
    EXPECT_EQ(abs.GetPath(1), "/");
    EXPECT_EQ(abs.GetPath(2), "/a");
    EXPECT_EQ(abs.GetPath(3), "/a/b");
    EXPECT_EQ(abs.GetParentPath(), "/a");
    EXPECT_EQ(PV("a/b", '/').GetParentPath(), "a");
    EXPECT_EQ(PV("a", '/').GetParentPath(), "");
    EXPECT_EQ(abs.GetFileName(), "b");
}

TEST(PathVector, EqualityIgnoresDelimiter) {
    EXPECT_EQ(PV("a/b", '/'), PV("a;b", ';'));
    EXPECT_FALSE(PV("a/b", '/') == PV("a/bc", '/'));
    EXPECT_FALSE(PV("a/b", '/') == PV("a", '/'));
    const PV semi("x;;y;", ';');
    EXPECT_EQ(semi.GetPath(), "x;y");
}

TEST(PathVector, SpillsPastSixteenComponents) {
    std::string text;
    for (int i = 0; i < 16; ++i) text += "/c" + std::to_string(i);
    PV pv(text, '/');
    ASSERT_EQ(pv.Size(), 17u);  // root plus 16
    pv.push_back("c16");
    pv.push_back("c17");
    ASSERT_EQ(pv.Size(), 19u);
    EXPECT_EQ(pv[0], "/");
    // Component 0 is the root, which shifts each name by one.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(pv[size_t(i) + 1], "c" + std::to_string(i));
    EXPECT_EQ(pv.GetPath(), text + "/c16/c17");

    while (!pv.IsEmpty()) pv.pop_back();
    EXPECT_EQ(pv.GetPath(), "");
    pv.push_back("again");
    pv.push_back("x");
    EXPECT_EQ(Components(pv), (std::vector<std::string>{"again", "x"}));
    EXPECT_EQ(pv.GetPath(), "again/x");
}

TEST(PathVector, PushAndPopAroundRoot) {
    PV pv("/", '/');
    pv.push_back("a");
    // A push writes the delimiter even after the root, while parsing "/a" holds no second slash.
    // Popping must undo both forms back to "/".
    EXPECT_EQ(pv.GetPath(), "//a");
    EXPECT_EQ(Components(pv), (std::vector<std::string>{"/", "a"}));
    pv.pop_back();
    EXPECT_EQ(pv.GetPath(), "/");
    EXPECT_TRUE(pv.IsRoot());

    PV two("/a", '/');
    two.pop_back();
    EXPECT_EQ(two.GetPath(), "/");
    EXPECT_EQ(two.Size(), 1u);
}

TEST(PathVector, PushOwnComponentWhileGrowing) {
    PV pv("abcdefgh", '/');
    // Growing may free the buffer the argument points into, so the component must be copied before
    // the old text goes. The text ends at 8 + 12 * 9 = 116 characters, enough to force growth on
    // the way.
    for (int i = 0; i < 12; ++i) pv.push_back(pv.back());  // the view points into the growing text
    EXPECT_EQ(pv.Size(), 13u);
    for (size_t i = 0; i < pv.Size(); ++i) EXPECT_EQ(pv[i], "abcdefgh");
}

TEST(PathVector, CopiesAndMovesKeepViewsValid) {
    std::string long_path;
    for (int i = 0; i < 20; ++i) long_path += "/seg" + std::to_string(i);
    // Both lengths matter. Common string libraries keep a short text inside the string object, so
    // a move changes its address and the views must follow; a long text sits on the heap and just
    // changes owner.
    for (const std::string& text : {std::string("/a/b"), long_path}) {
        auto original = std::make_unique<PV>(text, '/');
        const std::vector<std::string> want = Components(*original);
        PV copy(*original);
        PV assigned;
        assigned = *original;
        // Destroying the source shows up any view in the copies that still points into its text.
        original.reset();
        EXPECT_EQ(Components(copy), want);
        EXPECT_EQ(Components(assigned), want);

        PV moved(std::move(copy));
        EXPECT_EQ(Components(moved), want);
        EXPECT_EQ(moved.GetPath(), text);
        EXPECT_TRUE(copy.IsEmpty());  // NOLINT: moved-from state is defined here
        PV target("x/y", '/');
        target = std::move(moved);
        EXPECT_EQ(Components(target), want);
        target.push_back("tail");
        EXPECT_EQ(target.GetPath(), text + "/tail");
    }
}

// Every view lies inside the text the path vector holds.
bool ViewsInsideText(const PV& pv) {
    const std::string_view text = pv.GetPathView();
    for (size_t i = 0; i < pv.Size(); ++i) {
        const std::string_view c = pv[i];
        // Both ends are inclusive, so an empty component at the very end of the text counts as
        // inside.
        if (c.data() < text.data() || c.data() + c.size() > text.data() + text.size()) return false;
    }
    return true;
}

// Empty components (as a peer may send them) are held in the text like any
// other, so copies, parents and the other edits keep every view inside it.
TEST(PathVector, EmptyComponentsStayInsideTheText) {
    // The text alone does not tell the components: "" and "x" join to "/x", which parsing would
    // read as the root and "x". That is why the components are compared as well as the text. Each
    // list has at least one entry, as the checks below drop the first or the last.
    struct Case {
        std::vector<std::string> comps;
        const char* text;
        const char* parent;
    } cases[] = {
        {{""}, "", ""},
        {{"", "x"}, "/x", ""},
        {{"", ""}, "/", ""},
        {{"a", "", "b"}, "a//b", "a/"},
        {{"", "", "x", "y"}, "//x/y", "//x"},
    };
    // The second round starts with a cleared path whose buffer has been used, so an empty first
    // component is also tried on a buffer that is not new.
    for (const bool reused : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text + std::string(reused ? ", reused buffer" : ""));
            auto original = std::make_unique<PV>('/');
            if (reused) {
                original->push_back("a-name-that-leaves-capacity-behind");
                original->clear();
            }
            for (const std::string& comp : c.comps) original->push_back(comp);
            PV copy(*original);
            PV assigned("q/r", '/');
            assigned = *original;
            original.reset();
            for (const PV* pv : {&copy, &assigned}) {
                EXPECT_TRUE(ViewsInsideText(*pv));
                EXPECT_EQ(Components(*pv), c.comps);
                EXPECT_EQ(pv->GetPath(), c.text);
                // Converting while joining and building a copy with the new delimiter must agree,
                // also where empty components put two delimiters side by side.
                EXPECT_EQ(pv->GetPathWithDelimiter('\\'), PV(*pv, '\\').GetPath());
            }
            const PV parent = copy.GetParentPV();
            EXPECT_TRUE(ViewsInsideText(parent));
            EXPECT_EQ(parent.GetPath(), c.parent);
            EXPECT_EQ(Components(parent), std::vector<std::string>(c.comps.begin(), c.comps.end() - 1));
            PV rest(copy);
            rest.pop_front();
            EXPECT_TRUE(ViewsInsideText(PV(rest)));
            EXPECT_EQ(Components(rest), std::vector<std::string>(c.comps.begin() + 1, c.comps.end()));
        }
    }
}

// There is no last component to replace, so the call acts as a push, in both forms.
TEST(PathVector, ReplaceLastOnAnEmptyPathAddsTheComponent) {
    PV owned;
    owned.ReplaceLast("n");
    EXPECT_EQ(Components(owned), (std::vector<std::string>{"n"}));
    EXPECT_EQ(owned.GetPath(), "n");
    PathVectorT<std::string_view> view;
    view.ReplaceLast("n");
    ASSERT_EQ(view.Size(), 1u);
    EXPECT_EQ(view[0], "n");
}

TEST(PathVector, ZeroDelimiterPushIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A push has no usable delimiter to write here and must end the process. The empty pattern
    // accepts any message.
    EXPECT_DEATH(
        {
            PV pv('\0');
            pv.push_back("a");
        },
        "");
}

}  // namespace
