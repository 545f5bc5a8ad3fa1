/*
 * Drives ListenerList through adds, removals, nested walks and clears, and checks what it holds
 * and whom it calls at each point. A probe writes its name to the fixture's trace when called and
 * then runs an optional callback, which is how a test changes the list from inside a walk. Outside
 * a walk a change applies at once. During one, additions wait in Pending() and removed entries
 * stay in Merged() as nulls until the outermost walk ends. The last tests follow the current
 * listener slot, which is read through free functions and so is shared between lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events/ListenerList.h"

using ::testing::ElementsAre;

namespace {

struct Probe {
    std::string name;
    std::vector<std::string>* trace = nullptr;
    std::function<void()> onCall;

    void Call() {
        // The name goes in before the callback runs, so the trace keeps call order even when the
        // callback starts another walk. The trace pointer must be set, and Make() does that.
        trace->push_back(name);
        if (onCall) onCall();
    }
};

using ProbeList = ListenerList<Listener<Probe*>>;

std::vector<std::string> Names(const std::vector<Listener<Probe*>>& entries) {
    std::vector<std::string> names;
    // An entry removed during a walk keeps its position with a null listener. Showing it as
    // "<null>" lets a test tell a cleared entry from one that is gone.
    for (const auto& entry : entries) names.push_back(entry.listener != nullptr ? entry.name : "<null>");
    return names;
}

class ListenerListTest : public ::testing::Test {
protected:
    // The list holds raw pointers, so each probe lives in its own allocation: growing probes_
    // moves the owners, not the probes.
    Probe* Make(const std::string& name) {
        probes_.push_back(std::make_unique<Probe>(Probe{name, &trace, nullptr}));
        return probes_.back().get();
    }
    void Walk() {
        list.ForEach([](Probe* probe) { probe->Call(); });
    }

    ProbeList list;
    std::vector<std::string> trace;
    std::vector<std::unique_ptr<Probe>> probes_;
};

TEST_F(ListenerListTest, AddRefusesNullAndDuplicatesAndKeepsOrder) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    EXPECT_FALSE(list.Add({nullptr, "null"}));
    EXPECT_TRUE(list.Add({a, "a"}));
    EXPECT_TRUE(list.Add({b, "b"}));
    // Duplicates are judged by the listener pointer, not by the name: "again" is refused because a
    // is already registered.
    EXPECT_FALSE(list.Add({a, "again"}));
    EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "b"));
    EXPECT_TRUE(list.Pending().empty());
    Walk();
    EXPECT_THAT(trace, ElementsAre("a", "b"));
}

TEST_F(ListenerListTest, RemoveOutsideAWalkCompactsAtOnce) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    Probe* c = Make("c");
    list.Add({a, "a"});
    list.Add({b, "b"});
    list.Add({c, "c"});
    EXPECT_TRUE(list.Remove(b));
    EXPECT_FALSE(list.Remove(b));
    EXPECT_FALSE(list.IsDirty());
    EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "c"));
    // A removed listener may register again.
    EXPECT_TRUE(list.Add({b, "b"}));
    EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "c", "b"));
}

TEST_F(ListenerListTest, AddedDuringAWalkWaitsForTheNextWalk) {
    Probe* a = Make("a");
    Probe* late = Make("late");
    // The callback runs inside Walk(), so late goes to the pending entries and this walk does not
    // reach it.
    a->onCall = [&] {
        EXPECT_TRUE(list.Add({late, "late"}));
        EXPECT_EQ(list.Pending().size(), 1u);
        // Already pending counts as registered.
        EXPECT_FALSE(list.Add({late, "late"}));
    };
    list.Add({a, "a"});
    Walk();
    EXPECT_THAT(trace, ElementsAre("a"));
    EXPECT_TRUE(list.Pending().empty());
    EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "late"));

    // Without this the second walk would run the callback again, and its first expectation would
    // fail because late is registered by then.
    a->onCall = nullptr;
    trace.clear();
    Walk();
    EXPECT_THAT(trace, ElementsAre("a", "late"));
}

TEST_F(ListenerListTest, RemovedDuringAWalkIsSkippedAndCompactedAtTheEnd) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    Probe* c = Make("c");
    // a runs first and removes b before the walk gets there. The null left in b's place keeps c at
    // its index, so c is still called.
    a->onCall = [&] {
        EXPECT_TRUE(list.Remove(b));
        // Still in place, cleared, until the walk ends.
        EXPECT_TRUE(list.IsDirty());
        EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "<null>", "c"));
    };
    list.Add({a, "a"});
    list.Add({b, "b"});
    list.Add({c, "c"});
    Walk();
    EXPECT_THAT(trace, ElementsAre("a", "c"));
    EXPECT_FALSE(list.IsDirty());
    EXPECT_EQ(list.Depth(), 0);
    EXPECT_THAT(Names(list.Merged()), ElementsAre("a", "c"));
}

TEST_F(ListenerListTest, AListenerAddedAndRemovedInOneWalkIsNeverCalled) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    // a removes itself while it is being called, then adds and removes b. A pending entry is
    // erased at once rather than nulled, so the second Remove(b) finds nothing and the end of the
    // walk has nothing to merge.
    a->onCall = [&] {
        EXPECT_TRUE(list.Remove(a));
        list.Add({b, "b"});
        // Its owner may be gone once the walk ends.
        EXPECT_TRUE(list.Remove(b));
        EXPECT_FALSE(list.Remove(b));
        EXPECT_TRUE(list.Pending().empty());
    };
    list.Add({a, "a"});
    Walk();
    EXPECT_THAT(trace, ElementsAre("a"));
    EXPECT_TRUE(list.Merged().empty());
    Walk();
    EXPECT_THAT(trace, ElementsAre("a"));
}

TEST_F(ListenerListTest, NestedWalksCompactOnlyWhenTheOutermostEnds) {
    Probe* outer = Make("outer");
    Probe* victim = Make("victim");
    Probe* added = Make("added");
    bool nested = false;
    outer->onCall = [&] {
        if (nested) return;
        nested = true;
        // The inner walk uses its own function instead of Call(), so it leaves no names in the
        // trace. That is why the trace holds "outer" just once, from the outer walk.
        list.ForEach([&](Probe* probe) {
            if (probe != outer) return;
            list.Remove(victim);
            list.Add({added, "added"});
            EXPECT_EQ(list.Depth(), 2);
        });
        // The inner walk ended, the outer one still runs: nothing reshaped.
        EXPECT_EQ(list.Depth(), 1);
        EXPECT_THAT(Names(list.Merged()), ElementsAre("outer", "<null>"));
        EXPECT_EQ(list.Pending().size(), 1u);
    };
    list.Add({outer, "outer"});
    list.Add({victim, "victim"});
    Walk();
    // victim was nulled before the outer walk reached it, and added was still pending, so neither
    // is called.
    EXPECT_THAT(trace, ElementsAre("outer"));
    EXPECT_EQ(list.Depth(), 0);
    EXPECT_THAT(Names(list.Merged()), ElementsAre("outer", "added"));
}

TEST_F(ListenerListTest, CurrentListenerSlotNamesTheEntryBeingCalled) {
    Probe* a = Make("first");
    Probe* b = Make("second");
    std::vector<std::pair<const void*, std::string>> seen;
    auto record = [&] { seen.emplace_back(GetCurrentListenerPointer(), GetCurrentListenerName()); };
    a->onCall = record;
    b->onCall = record;
    list.Add({a, "first"});
    list.Add({b, "second"});
    Walk();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, a);
    EXPECT_EQ(seen[0].second, "first");
    EXPECT_EQ(seen[1].first, b);
    EXPECT_EQ(seen[1].second, "second");
}

TEST_F(ListenerListTest, AnEntryThatMovesOrGoesLeavesTheCurrentListenerSlot) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    Probe* c = Make("c");
    // Compaction after a removal moves the entries.
    list.Add({a, "a"});
    list.Add({b, "b"});
    Walk();
    // The slot is not reset when a walk ends: it still names the last entry called, here b.
    EXPECT_EQ(GetCurrentListenerPointer(), b);
    list.Remove(a);
    EXPECT_EQ(GetCurrentListenerPointer(), nullptr);
    // Merging a new entry may move the storage.
    Walk();
    list.Add({c, "c"});
    EXPECT_EQ(GetCurrentListenerPointer(), nullptr);
    // A list that goes takes its entries with it; another list's entry stays.
    {
        ProbeList other;
        other.Add({a, "a"});
        other.ForEach([](Probe*) {});
        EXPECT_EQ(GetCurrentListenerName(), "a");
        list.Clear();
        // The slot names an entry of the other list at this point, so clearing this list must
        // leave it alone.
        EXPECT_EQ(GetCurrentListenerName(), "a");
    }
    EXPECT_EQ(GetCurrentListenerPointer(), nullptr);
    EXPECT_EQ(GetCurrentListenerName(), "");
}

TEST_F(ListenerListTest, ClearDropsPendingAndMergedEntries) {
    Probe* a = Make("a");
    Probe* b = Make("b");
    list.Add({a, "a"});
    // Opens a walk by hand, so that b stays pending and a is only nulled when Clear() runs. The
    // matching EndIteration() then has to close a walk over an emptied list without bringing
    // either entry back.
    list.BeginIteration();
    list.Add({b, "b"});
    list.Remove(a);
    list.Clear();
    EXPECT_TRUE(list.Merged().empty());
    EXPECT_TRUE(list.Pending().empty());
    list.EndIteration();
    EXPECT_TRUE(list.Merged().empty());
    EXPECT_TRUE(list.Pending().empty());
    EXPECT_FALSE(list.IsDirty());
}

}  // namespace
