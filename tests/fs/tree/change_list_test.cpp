#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "events/EventIdGenerator.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"

namespace change_list_test {

using tree_fixture::Tree;
using F = SyncFileEntry;
using T = SyncFileEntryTree;

// The listed entries from head to tail, checking every back link on the way.
std::vector<F*> Listed(Tree& t) {
    std::vector<F*> out;
    F* root = &t.root();
    F* previous = root;
    for (F* e = T::ChangeListNext(root); e != root; e = T::ChangeListNext(e)) {
        EXPECT_NE(e, nullptr);
        if (e == nullptr) break;
        EXPECT_EQ(T::ChangeListPrev(e), previous);
        out.push_back(e);
        previous = e;
    }
    EXPECT_EQ(T::ChangeListPrev(root), previous);
    return out;
}

F* Entry(Tree& t, F* parent, const std::string& name, uint32_t owner, uint64_t otime, uint32_t time = 0) {
    F* e = t.Add(parent, name, FT_FILE);
    e->SetOwnerIDRaw(owner);
    e->SetOwnerTimeRaw(otime);
    e->SetTimeRaw(time);
    return e;
}

TEST(ChangeList, MovesFollowOwnerTimes) {
    Tree t;
    F* a = Entry(t, &t.root(), "a", 0, 10, 500);
    F* b = Entry(t, &t.root(), "b", 1, 5, 700);
    EXPECT_FALSE(t.tree->IsChangeListActive());
    t.tree->MoveToChangeListTail(a);  // inactive: nothing at all
    EXPECT_EQ(T::ChangeListNext(a), nullptr);
    EXPECT_EQ(t.tree->GetLatestTime(), 0);
    EXPECT_TRUE(t.tree->GetLatestOwnerTimes().empty());

    t.tree->ActivateChangeList();
    EXPECT_TRUE(Listed(t).empty());
    t.tree->MoveToChangeListTail(a);
    t.tree->MoveToChangeListTail(b);
    EXPECT_EQ(Listed(t), (std::vector<F*>{a, b}));
    EXPECT_EQ(t.tree->GetLatestTime(), 700);
    EXPECT_EQ(t.tree->GetLatestOwnerTimes(), (std::vector<uint64_t>{10, 5}));

    // Not newer than its owner's latest: it keeps its place.
    const struct {
        const char* name;
        uint64_t otime;
        std::vector<F*> order;
    } rows[] = {
        {"same owner time", 10, {a, b}},
        {"older owner time", 9, {a, b}},
        {"newer owner time", 11, {b, a}},
    };
    for (const auto& r : rows) {
        a->SetOwnerTimeRaw(r.otime);
        t.tree->MoveToChangeListTail(a);
        EXPECT_EQ(Listed(t), r.order) << r.name;
    }

    // Removing a listed entry takes it out of the list first.
    t.tree->RemoveEntry(a);
    EXPECT_EQ(Listed(t), (std::vector<F*>{b}));
}

TEST(ChangeList, AReaderParksOwnChangesAfterItsPosition) {
    Tree t;
    t.tree->ActivateChangeList();
    F standalone;  // what a reader registers on: not in the tree
    ChangeListReader reader(t.tree.get());
    reader.Register(&standalone);
    const uint64_t position = reader.GetPosition();
    ASSERT_NE(position, 0u);
    EXPECT_EQ(standalone.GetOwnerTime(), position);

    F* before = Entry(t, &t.root(), "before", 0, position);  // not after the reader
    F* late2 = Entry(t, &t.root(), "late2", 0, position + 2);
    F* late1 = Entry(t, &t.root(), "late1", 0, position + 1);
    F* remote = Entry(t, &t.root(), "remote", 3, position + 5);
    for (F* e : {before, late2, late1, remote}) t.tree->MoveToChangeListTail(e);
    EXPECT_EQ(Listed(t), (std::vector<F*>{before, remote}));
    EXPECT_EQ(T::ChangeListNext(late1), nullptr);
    EXPECT_TRUE(t.tree->IsPassedByAllReaders(before));
    EXPECT_FALSE(t.tree->IsPassedByAllReaders(late1));

    // Released, they join in owner-time order whatever order they came in.
    reader.Reset();
    EXPECT_EQ(reader.GetPosition(), 0u);
    EXPECT_EQ(Listed(t), (std::vector<F*>{before, remote, late1, late2}));
    EXPECT_TRUE(t.tree->IsPassedByAllReaders(late2));
}

TEST(ChangeList, TwoReadersAtOnePosition) {
    Tree t;
    t.tree->ActivateChangeList();
    // Rewinding the id generator puts the second reader at the first one's
    // owner time.
    const uint64_t saved = CoreEventIds().GetState();
    F first;
    t.tree->RegisterChangeReader(&first);
    CoreEventIds().SetState(saved);
    ChangeListReader second(t.tree.get());
    F other;
    second.Register(&other);
    const uint64_t position = first.GetOwnerTime();
    ASSERT_EQ(second.GetPosition(), position);

    F* own = Entry(t, &t.root(), "own", 0, position + 1);
    t.tree->MoveToChangeListTail(own);
    t.tree->UnregisterChangeReader(position);
    EXPECT_TRUE(Listed(t).empty());  // the other reader still stands there
    EXPECT_FALSE(t.tree->IsPassedByAllReaders(own));
    second.Reset();
    EXPECT_EQ(Listed(t), (std::vector<F*>{own}));
    second.Reset();  // unbound: nothing more
    EXPECT_EQ(Listed(t), (std::vector<F*>{own}));
}

TEST(ChangeList, RemovingAParkedEntryForgetsIt) {
    Tree t;
    t.tree->ActivateChangeList();
    ChangeListReader reader(t.tree.get());
    F standalone;
    reader.Register(&standalone);
    F* folder = Entry(t, &t.root(), "folder", 0, reader.GetPosition() + 1);
    folder->SetTypeRaw(FT_DIRECTORY);
    F* inside = Entry(t, folder, "inside", 0, reader.GetPosition() + 2);
    t.tree->MoveToChangeListTail(inside);
    t.tree->MoveToChangeListTail(inside);  // parked twice
    t.tree->RemoveEntry(folder);
    reader.Reset();  // would touch freed records if they were still parked
    EXPECT_TRUE(Listed(t).empty());
}

TEST(ChangeList, RebuildOrdersPerOwnerShallowFirst) {
    // One owner: a folder at depth 1 with owner time 2, its child at depth 2
    // with owner time 1. Round 1 takes nothing (the first is too deep), round
    // 2 both, in owner-time order.
    {
        Tree t;
        t.tree->ActivateChangeList();
        F* folder = Entry(t, &t.root(), "folder", 0, 2);
        folder->SetTypeRaw(FT_DIRECTORY);
        F* child = Entry(t, folder, "child", 0, 1);
        t.tree->RebuildChangeList();
        EXPECT_EQ(Listed(t), (std::vector<F*>{child, folder}));
        EXPECT_EQ(t.tree->GetLatestOwnerTimes(), (std::vector<uint64_t>{2}));
    }
    // Two owners take turns per round; equal owner times keep walk order.
    {
        Tree t;
        t.tree->ActivateChangeList();
        F* a = Entry(t, &t.root(), "a", 0, 5);
        a->SetTypeRaw(FT_DIRECTORY);
        F* a1 = Entry(t, a, "a1", 0, 6);
        F* b = Entry(t, &t.root(), "b", 2, 1);
        F* c = Entry(t, &t.root(), "c", 2, 1);
        F* d = Entry(t, &t.root(), "d", 0, 7);
        F* stub = Entry(t, &t.root(), "stub", 0, 0);
        t.tree->ConvertToStub(stub);  // dead: its own bucket, last
        t.tree->RebuildChangeList();
        EXPECT_EQ(Listed(t), (std::vector<F*>{a, b, c, stub, a1, d}));
        EXPECT_EQ(t.tree->GetLatestOwnerTimes(), (std::vector<uint64_t>{7, 0, 1}));
        // Newer changes still go to the tail after a rebuild.
        b->SetOwnerTimeRaw(2);
        t.tree->MoveToChangeListTail(b);
        EXPECT_EQ(Listed(t).back(), b);
    }
}

TEST(ChangeListDeathTest, ActivatingTwiceAndRebuildingInactive) {
    Tree t;
    EXPECT_DEATH(t.tree->RebuildChangeList(), "");
    t.tree->ActivateChangeList();
    EXPECT_DEATH(t.tree->ActivateChangeList(), "");
}

// Readers of other threads register and ask while the core thread moves
// entries; run under the thread sanitizer this shows the positions are the
// only shared state and the mutex guards them.
TEST(ChangeList, ReadersRegisterFromOtherThreads) {
    Tree t;
    t.tree->ActivateChangeList();
    constexpr int kThreads = 4;
    constexpr int kRegistrations = 200;
    std::vector<F*> entries;
    for (int i = 0; i < 50; ++i) entries.push_back(Entry(t, &t.root(), "e" + std::to_string(i), 0, 0));

    std::vector<std::vector<uint64_t>> positions(kThreads);
    std::vector<std::vector<std::unique_ptr<ChangeListReader>>> readers(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRegistrations; ++i) {
                F standalone;
                if (i % 2 == 0) {
                    t.tree->RegisterChangeReader(&standalone);
                    positions[k].push_back(standalone.GetOwnerTime());
                } else {
                    // Placed here, released on the core thread.
                    readers[k].push_back(std::make_unique<ChangeListReader>(t.tree.get()));
                    readers[k].back()->Register(&standalone);
                }
                F probe;
                probe.SetOwnerTimeRaw(~uint64_t{0});
                (void)t.tree->IsPassedByAllReaders(&probe);
            }
        });
    }
    go = true;
    // The core thread keeps changing its own entries meanwhile.
    uint64_t otime = 1;
    for (int round = 0; round < 20; ++round)
        for (F* e : entries) {
            e->SetOwnerTimeRaw(otime++);
            t.tree->MoveToChangeListTail(e);
        }
    for (std::thread& th : threads) th.join();

    // Every registration holds its place until released on the core thread.
    F late;
    late.SetOwnerTimeRaw(~uint64_t{0});
    EXPECT_FALSE(t.tree->IsPassedByAllReaders(&late));
    for (const auto& list : positions)
        for (uint64_t p : list) t.tree->UnregisterChangeReader(p);
    EXPECT_FALSE(t.tree->IsPassedByAllReaders(&late));
    readers.clear();
    EXPECT_TRUE(t.tree->IsPassedByAllReaders(&late));
    // All changes made meanwhile are listed now, each once.
    const std::vector<F*> listed = Listed(t);
    EXPECT_EQ(listed.size(), entries.size());
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1]->GetOwnerTime(), listed[i]->GetOwnerTime());
}

}  // namespace change_list_test
