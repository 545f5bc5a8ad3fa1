/*
 * Checks the ways of moving through a tree of records: depth first with a filter, children before
 * their folder, upwards to the top, and by lookup among children. Build makes a tree from a line
 * of text and gives each entry its path as a label, so walks are compared as strings of labels.
 * RecordingFilter turns the calls a walk makes on its filter into such a string too. A table of
 * cases drives the main walk; the tests after it take single steps or use the other iterators and
 * lookups.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"

namespace sync_file_entry_walk_test {

using Entry = SyncFileEntry;

// Splits on white space; an empty text gives an empty set, which is how a case says that nothing
// is rejected or acted on.
std::set<std::string> Words(std::string_view text) {
    std::set<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) out.insert(word);
    return out;
}

// A tree described as "a/ a/x b/:deleted b/y f f/s:stream": each item a
// path below the root (parents first), a trailing '/' for a folder, and
// marks after ':' (deleted, unselected, invalidated, ignored, stream).
class EntryWalkTest : public ::testing::Test {
protected:
    // The root's label is /, while entries below it get no leading slash: a/x, not /a/x. At finds
    // the root under the empty path as well.
    EntryWalkTest() { labels_[&tree_.root()] = "/"; }

    void Build(std::string_view spec) {
        std::istringstream in{std::string(spec)};
        for (std::string item; in >> item;) {
            std::string marks;
            // For gone/:deleted the mark is cut off first, leaving gone/, so the trailing slash
            // can then be seen and dropped. The mark is compared as a whole, so an item can have
            // only one.
            if (size_t colon = item.find(':'); colon != std::string::npos) {
                marks = item.substr(colon + 1);
                item.resize(colon);
            }
            const bool folder = item.back() == '/';
            if (folder) item.pop_back();
            const size_t slash = item.rfind('/');
            // The parent is looked up by its label, so it must stand earlier in the text; an item
            // without a slash goes to the root.
            Entry* parent = slash == std::string::npos ? &tree_.root() : At(item.substr(0, slash));
            Entry* e = Add(parent, item.substr(slash == std::string::npos ? 0 : slash + 1));
            // Add made a created, selected file; type and marks are changed afterwards, when the
            // entry is already linked into its parent.
            e->SetTypeRaw(folder ? FT_DIRECTORY : marks == "stream" ? FT_STREAM : FT_FILE);
            if (marks == "deleted") e->SetStateRaw(Entry::kDeleted);
            if (marks == "unselected") e->SetFlag(Entry::selected, false);
            if (marks == "invalidated") e->SetFlag(Entry::invalidated, true);
            if (marks == "ignored") e->SetFlag(Entry::ignored, true);
        }
    }

    // A created, selected file under parent, linked into its children.
    Entry* Add(Entry* parent, std::string_view name) {
        Entry* e = tree_.Add(parent, name, FT_FILE);
        labels_[e] = parent == &tree_.root() ? std::string(name) : labels_[parent] + "/" + std::string(name);
        return e;
    }

    Entry* At(std::string_view path) {
        if (path.empty()) return &tree_.root();
        for (auto& [entry, label] : labels_) {
            if (label == path) return const_cast<Entry*>(entry);
        }
        // A wrong path is reported as a failure, but the caller still gets null and goes on.
        ADD_FAILURE() << "no entry " << path;
        return nullptr;
    }

    std::string Label(const Entry* e) { return e == nullptr ? "(null)" : labels_.at(e); }

    template <class Range>
    std::string Labels(const Range& entries) {
        std::string out;
        for (const Entry* e : entries) out += (out.empty() ? "" : " ") + Label(e);
        return out;
    }

    void SetNameOnDisk(Entry* e, std::string_view name) {
        FileEntryExtra::Builder builder;
        // Writes field 1 straight into the record. A failed assertion leaves only this helper, not
        // the test that called it.
        ASSERT_TRUE(builder.SetString(1, name));
        FileEntryExtra(e).Apply(builder);
    }

    // Rejects and refuses to enter the entries named, and logs what it hears:
    // +folder entered, -folder left, ~folder changed.
    class RecordingFilter : public Entry::IteratorFilter {
    public:
        RecordingFilter(EntryWalkTest& test, std::string_view reject, std::string_view noDescend)
            : test_(test), reject_(Words(reject)), noDescend_(Words(noDescend)) {}
        // Rejecting and not descending are separate answers: an entry can be passed over while its
        // children are still walked.
        bool Accept(Entry* e) override { return reject_.count(test_.Label(e)) == 0; }
        bool ShouldDescend(Entry* e) override { return noDescend_.count(test_.Label(e)) == 0; }
        void OnEnter(Entry* e) override { Log("+", e); }
        void OnLeave(Entry* e) override { Log("-", e); }
        void OnChildrenChanged(Entry* e) override { Log("~", e); }
        std::string events;

    private:
        void Log(const char* what, Entry* e) { events += (events.empty() ? "" : " ") + (what + test_.Label(e)); }
        EntryWalkTest& test_;
        std::set<std::string> reject_;
        std::set<std::string> noDescend_;
    };

    tree_fixture::Tree tree_;
    std::map<const Entry*, std::string> labels_;
};

constexpr const char* kSmallTree = "a/ a/x a/y/ a/y/z b";

enum class WalkFilter { kNone, kRecording, kDefault };
enum class WalkAction { kNone, kNextToTheRight, kAddSibling };

struct WalkCase {
    const char* name;
    const char* tree;
    const char* start;  // "" for the root
    WalkFilter filter;
    const char* reject;
    const char* noDescend;
    WalkAction action;
    const char* actionAt;  // entries where the action replaces the increment
    const char* yields;
    const char* events;
    bool childrenChanged;
};

// In the plain walk, the root, a and a/y are entered as the walk goes down into them, a/y and a
// are left after a/y/z, and the root after b; leaves log nothing. NextToTheRight skips the
// subtree, takes the sibling even if the filter rejects it, and leaves out the calls for folders
// it climbs out of: from a/y to b there is no -a. The final -/ then comes from the increment at b.
const WalkCase kWalkCases[] = {
    {"RootWithoutChildrenIsTheEnd", "", "", WalkFilter::kRecording, "", "", WalkAction::kNone, "", "", "", false},
    {"RootNeverYielded", kSmallTree, "", WalkFilter::kNone, "", "", WalkAction::kNone, "", "a a/x a/y a/y/z b", "",
     false},
    {"PreOrderWithEveryFolderLeft", kSmallTree, "", WalkFilter::kRecording, "", "", WalkAction::kNone, "",
     "a a/x a/y a/y/z b", "+/ +a +a/y -a/y -a -/", false},
    {"LeafWalkEndsAtTheLeaf", kSmallTree, "a/x", WalkFilter::kRecording, "", "", WalkAction::kNone, "", "a/x", "",
     false},
    {"FolderWalkStaysInItsSubtree", kSmallTree, "a/y", WalkFilter::kRecording, "", "", WalkAction::kNone, "",
     "a/y a/y/z", "+a/y -a/y", false},
    {"RejectedFolderIsStillEntered", kSmallTree, "", WalkFilter::kRecording, "a", "", WalkAction::kNone, "",
     "a/x a/y a/y/z b", "+/ +a +a/y -a/y -a -/", false},
    {"RejectedStartIsStillEntered", kSmallTree, "a", WalkFilter::kRecording, "a", "", WalkAction::kNone, "",
     "a/x a/y a/y/z", "+a +a/y -a/y -a", false},
    {"FolderNotDescended", kSmallTree, "", WalkFilter::kRecording, "", "a/y", WalkAction::kNone, "", "a a/x a/y b",
     "+/ +a -a -/", false},
    {"RootNotDescended", kSmallTree, "", WalkFilter::kRecording, "", "/", WalkAction::kNone, "", "", "", false},
    {"FolderOfRejectedChildrenIsLeft", kSmallTree, "", WalkFilter::kRecording, "a/x a/y a/y/z", "",
     WalkAction::kNone, "", "a b", "+/ +a +a/y -a/y -a -/", false},
    // Sorted: bad, f, gone, ign, off, ok. Below the file f only the stream
    // is syncable.
    {"DefaultFilterSkipsWhatIsNotSyncable",
     "ok/ ok/in gone/:deleted gone/in off/:unselected off/in bad/:invalidated bad/in ign/:ignored ign/in "
     "f f/s:stream f/x",
     "", WalkFilter::kDefault, "", "", WalkAction::kNone, "", "f f/s ok ok/in", "", false},
    {"NextToTheRightYieldsTheSiblingTheFilterRejects", kSmallTree, "", WalkFilter::kRecording, "b", "",
     WalkAction::kNextToTheRight, "a", "a b", "+/ -/", false},
    {"NextToTheRightClimbsAndTellsNobody", kSmallTree, "", WalkFilter::kRecording, "", "",
     WalkAction::kNextToTheRight, "a/y", "a a/x a/y b", "+/ +a -/", false},
    {"NextToTheRightOnALeafIsTheIncrement", kSmallTree, "", WalkFilter::kRecording, "", "",
     WalkAction::kNextToTheRight, "a/x", "a a/x a/y a/y/z b", "+/ +a +a/y -a/y -a -/", false},
    {"NextToTheRightAtTheStartEnds", kSmallTree, "a/y", WalkFilter::kRecording, "", "",
     WalkAction::kNextToTheRight, "a/y", "a/y", "", false},
    // Children of a added at a/x and again at a/y: one report for a.
    {"ChildrenAddedDuringTheWalkReportedOnce", kSmallTree, "", WalkFilter::kRecording, "", "",
     WalkAction::kAddSibling, "a/x a/y", "a a/x a/x~ a/y a/y/z a/y~ b", "+/ +a ~a +a/y -a/y -a -/", true},
};

class EntryWalkTableTest : public EntryWalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(EntryWalkTableTest, PreOrderWalk) {
    const WalkCase& c = GetParam();
    Build(c.tree);
    RecordingFilter recording(*this, c.reject, c.noDescend);
    // A null filter is not the default filter: it is a walk without any.
    Entry::IteratorFilter* filter = c.filter == WalkFilter::kRecording ? &recording
                                    : c.filter == WalkFilter::kDefault ? Entry::IteratorFilter::GetDefault()
                                                                       : nullptr;
    const std::set<std::string> actionAt = Words(c.actionAt);
    std::vector<Entry*> yielded;
    Entry::d_iterator it(At(c.start), filter);
    while (it != Entry::d_end()) {
        // Stops a walk that fails to reach its end; the trees in the table are far smaller than
        // 100 entries.
        ASSERT_LT(yielded.size(), 100u) << "the walk does not end";
        Entry* e = *it;
        yielded.push_back(e);
        if (actionAt.count(Label(e)) == 0 || c.action == WalkAction::kNone) {
            ++it;
        } else if (c.action == WalkAction::kNextToTheRight) {
            it.NextToTheRight();
        } else {
            // The ~ puts the new name right behind the current one in sorted order, a/x~ between
            // a/x and a/y, so the walk still meets it.
            Add(e->GetParent(), std::string(e->GetName()) + "~");
            ++it;
        }
    }
    EXPECT_EQ(Labels(yielded), c.yields);
    EXPECT_EQ(recording.events, c.events);
    EXPECT_EQ(it.childrenChanged, c.childrenChanged);
    // An iterator at the end can still be read and gives null.
    EXPECT_EQ(*it, nullptr);
}

// Row names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Walks, EntryWalkTableTest, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST_F(EntryWalkTest, PostOrderYieldsFoldersAfterTheirChildren) {
    Build("a/ a/x a/y/ a/y/z b d/ d/f1 d/f2 e/");
    const struct {
        const char* start;
        const char* yields;
    } cases[] = {
        {"d", "d/f1 d/f2 d"},
        {"", "a/x a/y/z a/y a b d/f1 d/f2 d e"},
        {"a/x", "a/x"},
        {"e", "e"},
        {"a/y", "a/y/z a/y"},
    };
    // A start folder comes last in its own walk, but the root is not yielded: the walk from d ends
    // with d, that of the whole tree with e.
    for (const auto& c : cases) {
        std::vector<Entry*> yielded;
        for (Entry::PostOrderIterator it(At(c.start)); it != Entry::end(); ++it) {
            ASSERT_LT(yielded.size(), 100u) << "the walk does not end";
            yielded.push_back(*it);
        }
        EXPECT_EQ(Labels(yielded), c.yields) << "from '" << c.start << "'";
    }
}

TEST_F(EntryWalkTest, PostOrderOfAnEmptyRootIsTheEnd) {
    EXPECT_TRUE(Entry::PostOrderIterator(&tree_.root()) == Entry::end());
    EXPECT_TRUE(Entry::d_iterator(&tree_.root()) == Entry::d_end());
}

// A filter installed mid-walk hears the current entry's folder entered and
// moves the walk on when it rejects the current entry.
TEST_F(EntryWalkTest, SetFilterMidWalk) {
    Build(kSmallTree);
    RecordingFilter recording(*this, "a/x a/y/z", "");
    Entry::d_iterator it(&tree_.root());
    ++it;
    ASSERT_EQ(Label(*it), "a/x");
    // At a/x the filter rejects the current entry, so the walk moves to a/y at once. The root was
    // entered before the filter came, so the log has no +/, but it does have -/ at the end.
    it.SetFilter(&recording);
    EXPECT_EQ(Label(*it), "a/y");
    ++it;
    EXPECT_EQ(Label(*it), "b");
    ++it;
    EXPECT_TRUE(it == Entry::d_end());
    EXPECT_EQ(recording.events, "+a +a/y -a/y -a -/");
}

// The innermost folder whose change is not yet reported is checked: once
// a's change is out, the root is the next candidate.
TEST_F(EntryWalkTest, CheckChildrenChangedReportsEachFolderOnce) {
    Build(kSmallTree);
    RecordingFilter recording(*this, "", "");
    Entry::d_iterator it(&tree_.root(), &recording);
    ++it;
    ASSERT_EQ(Label(*it), "a/x");
    it.CheckChildrenChanged();
    EXPECT_FALSE(it.childrenChanged);
    Add(At("a"), "n1");
    it.CheckChildrenChanged();
    Add(At("a"), "n2");
    it.CheckChildrenChanged();
    EXPECT_TRUE(it.childrenChanged);
    EXPECT_EQ(recording.events, "+/ +a ~a");
    Add(&tree_.root(), "c");
    it.CheckChildrenChanged();
    EXPECT_EQ(recording.events, "+/ +a ~a ~/");
    // The flag is cleared by hand; with a and the root both reported, another check must leave it
    // so.
    it.childrenChanged = false;
    it.CheckChildrenChanged();
    EXPECT_FALSE(it.childrenChanged);
}

TEST_F(EntryWalkTest, AncestorsStopBeforeTheRoot) {
    Build("a/ a/b/ a/b/c");
    Entry* c = At("a/b/c");
    std::vector<Entry*> up;
    for (Entry::AncestorIterator it(c); it != Entry::AncestorIterator(); ++it) up.push_back(*it);
    EXPECT_EQ(Labels(up), "a/b/c a/b a");
    up.clear();
    for (Entry::AncestorIterator it(c); it != Entry::AncestorIterator(At("a")); ++it) up.push_back(*it);
    EXPECT_EQ(Labels(up), "a/b/c a/b");

    // No label is empty, since the root's is /, so the first row never stops early and collects up
    // to the top.
    const struct {
        const char* stopAt;
        const char* collected;
    } cases[] = {{"", "a/b/c a/b a"}, {"a", "a/b/c a/b"}, {"a/b", "a/b/c"}};
    for (const auto& k : cases) {
        const std::string stopAt = k.stopAt;
        auto collected = Entry::CollectAncestors(c, [&](Entry* e) { return Label(e) == stopAt; });
        EXPECT_EQ(Labels(collected), k.collected) << k.stopAt;
    }

    Entry standalone;
    // A lone record collects itself, while the tree's root adds nothing to a path below.
    auto alone = Entry::CollectAncestors(&standalone, [](Entry*) { return false; });
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone.front(), &standalone);

    // The path is seeded with a to show that the call appends: a stands twice in the result.
    std::deque<Entry*> path{At("a")};
    Entry::CollectPathFromTop(c, path);
    EXPECT_EQ(Labels(path), "a a a/b a/b/c");
    Entry::CollectPathFromTop(&tree_.root(), path);
    EXPECT_EQ(path.size(), 4u);
    EXPECT_EQ(c->GetRoot(), &tree_.root());
    EXPECT_EQ(standalone.GetRoot(), &standalone);
}

TEST_F(EntryWalkTest, ChildrenAndSiblingsOfEntriesWithout) {
    Build("a/ a/x a/y b");
    Entry standalone;
    EXPECT_TRUE(At("b")->GetChildren().IsEmpty());
    // Entries without children hand out one shared empty array, so the addresses are equal; an
    // entry without siblings gets another shared one.
    EXPECT_EQ(&At("b")->GetChildren(), &standalone.GetChildren());
    EXPECT_TRUE(tree_.root().GetSiblings().IsEmpty());
    EXPECT_EQ(&standalone.GetSiblings(), &tree_.root().GetSiblings());
    EXPECT_NE(&standalone.GetSiblings(), &standalone.GetChildren());
    EXPECT_EQ(&At("a/x")->GetSiblings(), &At("a")->GetChildren());
    // The siblings are the parent's own children array, so a/y counts itself: x and y make 2.
    EXPECT_EQ(At("a/y")->GetSiblings().Size(), 2u);
}

// A child is found by its name on disk, or by its name when it has none.
TEST_F(EntryWalkTest, FindChildByDiskName) {
    Build("x y q w");
    SetNameOnDisk(At("y"), "Y-disk");
    SetNameOnDisk(At("q"), "Q2");
    // w is called q on disk while q is called Q2 there, so a search for q has to find w; a name on
    // disk hides the entry's plain name.
    SetNameOnDisk(At("w"), "q");
    const struct {
        const char* name;
        const char* found;
    } cases[] = {
        {"x", "x"},       {"Y-disk", "y"}, {"y", "(null)"},     // y is "Y-disk" on disk
        {"q", "w"},       {"Q2", "q"},     {"missing", "(null)"}, {"", "(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Label(tree_.root().FindChildByDiskName(c.name)), c.found) << c.name;
    }
    EXPECT_EQ(At("x")->FindChildByDiskName("x"), nullptr);
}

TEST_F(EntryWalkTest, TakeChildrenMovesTheArrayAndTheParents) {
    Build("stub/ stub/a stub/b leaf");
    SetNameOnDisk(At("stub/b"), "B-disk");
    At("stub/b")->SetParent(At("stub"));  // indexes the name on disk
    Entry* fresh = Add(&tree_.root(), "fresh");
    // Labels keep the path an entry was built under, so they do not follow the move below.
    Entry* a = At("stub/a");
    Entry* b = At("stub/b");

    fresh->TakeChildren(*At("leaf"));  // nothing to take
    EXPECT_TRUE(fresh->GetChildren().IsEmpty());

    fresh->TakeChildren(*At("stub"));
    EXPECT_TRUE(At("stub")->GetChildren().IsEmpty());
    ASSERT_EQ(fresh->GetChildren().Size(), 2u);
    // The children move together with their index of names on disk, so lookups by both names must
    // work in the new parent, and each child's parent pointer must follow.
    EXPECT_EQ(fresh->GetChildren().Find("a"), a);
    EXPECT_EQ(a->GetParent(), fresh);
    EXPECT_EQ(b->GetParent(), fresh);
    EXPECT_EQ(fresh->GetChildren().FindByNameOnDisk("B-disk"), b);
    EXPECT_EQ(fresh->FindChildByDiskName("B-disk"), b);
}

}  // namespace sync_file_entry_walk_test
