/*
 * Checks the sorted array that holds a folder's children: lookup by name and by name on disk,
 * removal, iterators and the header bytes kept with it. Children go into a sorted main part, and
 * once that holds 1,024 of them new ones wait in a pending part behind it until a merge restores
 * one sorted run. The tests therefore look at sizes and order both before and after merges. The
 * last large test runs random insertions and removals against std::map, whose string order is the
 * same byte order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"

namespace file_entry_array_test {

using tree_fixture::Tree;

std::vector<std::string> Names(const FileEntryArray& array) {
    // Walks the main part and then the pending part, so the result is fully sorted only when
    // nothing is pending.
    std::vector<std::string> out;
    for (auto it = array.begin(); !it.IsEnd(); ++it) out.emplace_back((*it)->GetName());
    return out;
}

std::string Numbered(uint32_t i) {
    char name[16];
    // Padding to six digits makes byte order equal to numeric order for numbers below one million.
    // The buffer also has room for the ten digits of the largest 32-bit value.
    std::snprintf(name, sizeof(name), "n%06u", i);
    return name;
}

// The children of a folder of the tree; entries are named records under the
// root that the test inserts itself.
struct Children : Tree {
    // The base class is constructed first, so the root exists when this member asks it for its
    // children array.
    FileEntryArray& array = root().GetOrCreateChildren();

    SyncFileEntry* Insert(std::string_view name, bool expected = true) {
        // The record is returned even when the array refused it. In that case it is not a child,
        // and looking up its name finds the one that was there before.
        SyncFileEntry* e = New(&root(), name);
        EXPECT_EQ(array.Insert(e, alloc()), expected) << name;
        return e;
    }
    // count children named n000000, n000002, ... (even numbers), in order.
    void FillEven(uint32_t count) {
        // The odd numbers stay free, so a test can later insert a name that belongs between two
        // existing ones.
        for (uint32_t i = 0; i < count; ++i) Insert(Numbered(2 * i));
    }
};

// Bytes compare as unsigned values: A, B, _ and a are 0x41, 0x42, 0x5F and 0x61, and 0xC3 comes
// after 0x7F. A name that is the start of another comes before it.
TEST(FileEntryArray, KeepsChildrenInByteOrder) {
    const struct {
        std::vector<std::string> inserted;
        std::vector<std::string> order;
    } cases[] = {
        {{"b", "a", "ab"}, {"a", "ab", "b"}},
        {{"a", "A", "B", "_"}, {"A", "B", "_", "a"}},
        {{"\xC3\xA9", "z", "\x7F"}, {"z", "\x7F", "\xC3\xA9"}},
        {{"abc", "ab", "abd", "a"}, {"a", "ab", "abc", "abd"}},
    };
    for (const auto& c : cases) {
        Children t;
        for (const std::string& name : c.inserted) t.Insert(name);
        EXPECT_EQ(Names(t.array), c.order);
        for (const std::string& name : c.inserted) {
            SyncFileEntry* found = t.array.Find(name);
            ASSERT_NE(found, nullptr) << name;
            EXPECT_EQ(found->GetName(), name);
            t.Insert(name, false);  // a second child of that name is refused
        }
        EXPECT_EQ(t.array.Find("missing"), nullptr);
        EXPECT_TRUE(t.array.FindPosition("missing").IsEnd());
        EXPECT_EQ(t.array.Size(), c.inserted.size());
    }
}

TEST(FileEntryArray, LargeFoldersInsertIntoThePendingPart) {
    Children t;
    t.FillEven(1024);
    EXPECT_EQ(t.array.MainCount(), 1024u);
    // This name belongs second in order, but with 1,024 children in the main part it is not moved
    // into place. It waits at index 1024, right behind the main part.
    SyncFileEntry* late = t.Insert(Numbered(1));
    EXPECT_EQ(t.array.MainCount(), 1024u);
    EXPECT_EQ(t.array.PendingCount(), 1u);
    EXPECT_EQ(t.array.Size(), 1025u);
    EXPECT_EQ(t.array.Find(Numbered(1)), late);
    EXPECT_EQ(t.array.FindPosition(Numbered(1)).Index(), 1024);
    EXPECT_EQ(t.array.At(1024), late);
    EXPECT_EQ(Names(t.array).back(), Numbered(1));
    // The check for duplicates has to cover both parts. This name is in the main part and the one
    // below it in the pending part.
    t.Insert(Numbered(0), false);  // a main child's name is refused too
    t.Insert(Numbered(1), false);

    // A removal merges first; iteration is sorted again.
    t.array.Remove(t.array.Find(Numbered(4)), t.alloc());
    EXPECT_EQ(t.array.PendingCount(), 0u);
    // The merge brings the main part to 1,025 and the removal takes it back to 1,024.
    EXPECT_EQ(t.array.MainCount(), 1024u);
    const std::vector<std::string> names = Names(t.array);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names[1], Numbered(1));
    EXPECT_EQ(t.array.Find(Numbered(4)), nullptr);
}

TEST(FileEntryArray, PendingPartMergesAtItsLimit) {
    Children t;
    t.FillEven(2048);
    // Filling this far has already passed through the pending part. Merging by hand gives the test
    // a known start with nothing pending.
    t.array.Merge(t.alloc());
    ASSERT_EQ(t.array.MainCount(), 2048u);
    for (uint32_t i = 0; i < 128; ++i) t.Insert(Numbered(2 * i + 1));
    EXPECT_EQ(t.array.MainCount(), 2048u);
    EXPECT_EQ(t.array.PendingCount(), 128u);
    // The insertion first moves the 128 waiting children over, 2048 + 128 = 2176, and only then
    // adds the new one to an empty pending part.
    t.Insert(Numbered(4095));  // the 129th merges first
    EXPECT_EQ(t.array.MainCount(), 2176u);
    EXPECT_EQ(t.array.PendingCount(), 1u);
    t.array.Merge(t.alloc());
    const std::vector<std::string> names = Names(t.array);
    EXPECT_EQ(names.size(), 2177u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(FileEntryArray, IteratorsNoticeChangesOfSize) {
    // What counts is whether the number of children changed. A refused insertion, a replacement
    // under the same name and the removal of an absent name leave it alone, so the iterator stays
    // valid.
    const struct {
        const char* name;
        uint32_t fill;
        void (*change)(Children&);
        bool invalidated;
    } rows[] = {
        {"insert", 3, [](Children& t) { t.Insert("new"); }, true},
        {"insert into pending", 1024, [](Children& t) { t.Insert(Numbered(1)); }, true},
        {"remove", 3, [](Children& t) { t.array.Remove(t.array.Find(Numbered(2)), t.alloc()); }, true},
        {"refused insert", 3, [](Children& t) { t.Insert(Numbered(0), false); }, false},
        {"replace", 3,
         [](Children& t) {
             SyncFileEntry* twin = t.New(&t.root(), Numbered(2));
             SyncFileEntry* old = t.array.Find(Numbered(2));
             // The twin takes the slot of the child with the same name, so the order and the other
             // indexes do not change.
             t.array.Replace(twin);
             EXPECT_EQ(t.array.Find(Numbered(2)), twin);
             EXPECT_NE(old, twin);
         },
         false},
        {"remove of an absent name", 3,
         [](Children& t) { t.array.Remove(t.New(&t.root(), "absent"), t.alloc()); }, false},
    };
    for (const auto& r : rows) {
        Children t;
        t.FillEven(r.fill);
        // Taken before the change, so that it remembers the earlier size.
        const FileEntryArray::Iterator it = t.array.begin();
        r.change(t);
        EXPECT_EQ(it.IsInvalidated(), r.invalidated) << r.name;
    }
}

TEST(FileEntryArray, IteratorArithmetic) {
    Children t;
    t.FillEven(5);
    FileEntryArray::Iterator it = t.array.begin();
    EXPECT_EQ(*(it + 2), t.array.At(2));
    // Steps past the last child count as the end, whether they land just behind it or further out,
    // so callers need no bounds check before adding.
    EXPECT_TRUE((it + 5).IsEnd());
    EXPECT_TRUE((it + 9).IsEnd());
    // The end has no array of its own. The distance is worked out from the other iterator, which
    // gives the five children.
    EXPECT_EQ(FileEntryArray::end() - it, 5);
    EXPECT_EQ((it + 3) - it, 3);
    EXPECT_TRUE(FileEntryArray::Iterator(nullptr, 0).IsEnd());
    EXPECT_TRUE(FileEntryArray::Iterator(&t.array, 7).IsEnd());
    for (int i = 0; i < 5; ++i) ++it;
    EXPECT_TRUE(it == FileEntryArray::end());
}

TEST(FileEntryArray, HeaderAreaHoldsTheChildrenHash) {
    Children t;
    auto [header, size] = t.array.GetHeader();
    ASSERT_EQ(size, 20u);
    EXPECT_EQ(std::vector<uint8_t>(header, header + size), std::vector<uint8_t>(20, 0));
    t.FillEven(40);  // the block grows and moves; the header goes with it
    const std::vector<uint8_t> hash(20, 0xA5);
    t.array.SetHeader(hash.data(), hash.size());
    t.Insert("zz");
    // The pointer has to be fetched again, because the one from the start may refer to a block
    // that the array has since left.
    header = t.array.GetHeader().first;
    EXPECT_EQ(std::vector<uint8_t>(header, header + 20), hash);
    // Forty even numbers run from 0 to 78, so the last is at index 39. "zz" sorts behind it and
    // does not shift it.
    EXPECT_EQ(t.array.Find(Numbered(78)), t.array.At(39));
}

TEST(FileEntryArray, DiskNameIndex) {
    Children t;
    SyncFileEntry* x = t.Insert("x");
    SyncFileEntry* y = t.Insert("y");
    Tree::SetString(*x, 1, "X-disk");
    Tree::SetString(*y, 1, "Y-disk");
    // The caller keeps the index in step with the entry's string here. Inserting the child did not
    // do it, because the string was set afterwards.
    t.array.InsertDiskName(x, "X-disk", t.alloc());
    t.array.InsertDiskName(y, "Y-disk", t.alloc());
    EXPECT_EQ(t.array.FindByNameOnDisk("X-disk"), x);
    EXPECT_EQ(t.array.FindByNameOnDisk("Y-disk"), y);
    EXPECT_EQ(t.array.FindByNameOnDisk("x"), nullptr);

    // Both the name and the entry have to match before a key is removed. Otherwise an entry giving
    // up an old name could remove the key of another child that now owns it.
    t.array.RemoveDiskName(y, "X-disk", t.alloc());  // key matches, pointer does not
    EXPECT_EQ(t.array.FindByNameOnDisk("X-disk"), x);
    // Another child with the same name on disk takes the slot.
    SyncFileEntry* twin = t.Insert("x-twin");
    Tree::SetString(*twin, 1, "X-disk");
    t.array.InsertDiskName(twin, "X-disk", t.alloc());
    EXPECT_EQ(t.array.FindByNameOnDisk("X-disk"), twin);
    EXPECT_EQ(t.array.FindByNameOnDisk("Y-disk"), y);
    // Gives the slot back to x, since twin holds it now and the removal further down would
    // otherwise match the name but not the entry.
    t.array.InsertDiskName(x, "X-disk", t.alloc());

    // Removing a child takes it out of the index as well.
    t.array.Remove(y, t.alloc());
    EXPECT_EQ(t.array.FindByNameOnDisk("Y-disk"), nullptr);
    t.array.RemoveDiskName(x, "X-disk", t.alloc());
    EXPECT_EQ(t.array.FindByNameOnDisk("X-disk"), nullptr);
    // Leaving the index does not remove the child itself, which is still found by its plain name.
    EXPECT_EQ(t.array.Find("x"), x);
}

TEST(FileEntryArray, RemoveIfKeepsTheOrderOfTheRest) {
    Children t;
    t.FillEven(1030);  // six of them pending
    const size_t removed = t.array.RemoveIf(
        [](SyncFileEntry* e) { return e->GetName().back() == '4' || e->GetName().back() == '8'; }, t.alloc());
    // Even numbers end in 0, 2, 4, 6 or 8 equally often, 1030 / 5 = 206 times each. Two of those
    // digits make 412 removed and 618 left.
    EXPECT_EQ(removed, 412u);
    const std::vector<std::string> names = Names(t.array);
    EXPECT_EQ(names.size(), 618u);
    // The order has to hold over the whole result, including the children that were pending when
    // the call began.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(t.array.Find(Numbered(4)), nullptr);
    EXPECT_NE(t.array.Find(Numbered(6)), nullptr);
}

TEST(FileEntryArray, AnArrayWithoutHeaderTakesChildrenToo) {
    Tree t;
    // With no header bytes there is no header pointer to hand out. The allocator is passed to each
    // call that may allocate or free, so the array has to be cleared with the same one before it
    // goes.
    FileEntryArray array(0, t.alloc());
    EXPECT_EQ(array.GetHeader().first, nullptr);
    EXPECT_TRUE(array.IsEmpty());
    for (const char* name : {"b", "a"}) ASSERT_TRUE(array.Insert(t.New(&t.root(), name), t.alloc()));
    EXPECT_EQ(Names(array), (std::vector<std::string>{"a", "b"}));
    array.Clear(t.alloc());
    EXPECT_TRUE(array.IsEmpty());
}

// Every name of one to seven letters of the alphabet: long runs of names that
// share their first bytes, "\xFF" runs at the top of the byte order, and
// names that are prefixes of others.
std::vector<std::string> SharedStartNames(std::string_view alphabet) {
    std::vector<std::string> names;
    // The single empty stem makes the first round produce the one-letter names. Each later round
    // extends the names of the round before, so three letters give 3 + 9 + ... + 2187 = 3279
    // names.
    std::vector<std::string> level{""};
    for (int length = 1; length <= 7; ++length) {
        std::vector<std::string> next;
        for (const std::string& stem : level)
            for (char ch : alphabet) next.push_back(stem + ch);
        names.insert(names.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return names;
}

// The array against std::map over a random run of insertions and removals,
// through the pending part and its merges.
TEST(FileEntryArray, RandomRunMatchesAnOrderedMap) {
    const struct {
        const char* name;
        std::vector<std::string> (*pool)(std::mt19937&);
    } rows[] = {
        {"printable names",
         [](std::mt19937& random) {
             std::vector<std::string> pool;
             for (int i = 0; i < 4000; ++i) {
                 std::string name(1 + random() % 10, ' ');
                 // Characters run from 33 to 126, and about one in eight is raised by 100 to
                 // between 133 and 226. Those bytes are negative where char is signed, which would
                 // expose a signed comparison.
                 for (char& ch : name) ch = static_cast<char>('!' + random() % 94 + (random() % 8 == 0 ? 100 : 0));
                 pool.push_back(name);
             }
             return pool;
         }},
        {"names sharing their first bytes", [](std::mt19937&) { return SharedStartNames("a\x01\xFF"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Children t;
        // The fixed seed makes a failure repeatable, and the step number in the messages then
        // leads to the same state.
        std::mt19937 random(20240521);
        const std::vector<std::string> pool = r.pool(random);
        std::map<std::string, SyncFileEntry*> model;
        for (int step = 0; step < 12000; ++step) {
            const std::string& name = pool[random() % pool.size()];
            auto found = model.find(name);
            // Seven steps in ten insert and three remove, so the array grows on the whole while
            // removals keep forcing merges.
            if (random() % 10 < 7) {
                SyncFileEntry* e = t.New(&t.root(), name);
                const bool inserted = t.array.Insert(e, t.alloc());
                ASSERT_EQ(inserted, found == model.end()) << step;
                if (inserted) model.emplace(name, e);
                else {
                    // The array did not take the refused record, so the test still owns it and has
                    // to release its contents and then the record itself.
                    e->Delete();
                    t.alloc().Free(e);
                }
            } else if (found != model.end()) {
                t.array.Remove(found->second, t.alloc());
                model.erase(found);
            }
            // The full comparison is costly, so it runs only at multiples of 997, step 0 included,
            // which makes 13 times in 12,000 steps.
            if (step % 997 != 0) continue;
            ASSERT_EQ(t.array.Size(), model.size());
            for (int probe = 0; probe < 50; ++probe) {
                const std::string& asked = pool[random() % pool.size()];
                auto m = model.find(asked);
                ASSERT_EQ(t.array.Find(asked), m == model.end() ? nullptr : m->second) << asked;
            }
        }
        // Every name of the pool, present or not, through both lookups.
        for (const std::string& asked : pool) {
            auto m = model.find(asked);
            ASSERT_EQ(t.array.Find(asked), m == model.end() ? nullptr : m->second) << asked;
            const FileEntryArray::Iterator at = t.array.FindPosition(asked);
            ASSERT_EQ(at.IsEnd(), m == model.end()) << asked;
            if (!at.IsEnd()) {
                ASSERT_EQ(*at, m->second) << asked;
            }
        }
        // Iteration shows pending children last, so the names can be compared with the ordered map
        // only after merging.
        t.array.Merge(t.alloc());
        std::vector<std::string> expected;
        for (const auto& [name, e] : model) expected.push_back(name);
        EXPECT_EQ(Names(t.array), expected);
        // Keys and pointers stay paired when a predicate thins the array.
        t.array.RemoveIf([](SyncFileEntry* e) { return e->GetName().size() % 2 == 0; }, t.alloc());
        // The map is left unchanged and supplies the expectation: names of even length must be
        // gone, and those of odd length must still lead to their own entry.
        for (const auto& [name, e] : model)
            ASSERT_EQ(t.array.Find(name), name.size() % 2 == 0 ? nullptr : e) << name;
    }
}

TEST(FileEntryArrayDeathTest, MisuseIsFatal) {
    Tree t;
    // Header sizes of 64 and 8 are refused at construction, unlike the 0 used above. The middle
    // case offers 19 bytes to a header area of 20.
    EXPECT_DEATH(FileEntryArray(64, t.alloc()), "");
    EXPECT_DEATH(
        {
            FileEntryArray& array = t.root().GetOrCreateChildren();
            const uint8_t bytes[19] = {};
            array.SetHeader(bytes, sizeof(bytes));
        },
        "");
    EXPECT_DEATH({ FileEntryArray array(8, t.alloc()); }, "");
}

}  // namespace file_entry_array_test
