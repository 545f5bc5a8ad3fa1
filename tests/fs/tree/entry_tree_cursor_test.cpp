/*
 * Parks a cursor on the first entry of a subtree, removes an entry or none, and checks which names
 * the resumed walk still visits. The folder "d" holds "a", "e" with "f" inside, and "g"; "z" lies
 * outside it and must not turn up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"

namespace entry_tree_cursor_test {

using tree_fixture::Tree;

// A walk started below the root stays in that subtree, also across a park
// during which entries went away: it goes on at the successor of its place.
TEST(EntryTreeCursor, AWalkBelowTheRootResumesInsideItsSubtree) {
    struct Row {
        const char* name;
        const char* removed;
        std::vector<std::string> rest;
    };
    // Removing "e" takes its child "f" along, so only "g" is left.
    const Row rows[] = {
        {"nothing_removed", nullptr, {"e", "f", "g"}},
        {"the_parked_entry", "a", {"e", "f", "g"}},
        {"the_next_folder", "e", {"g"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree t;
        SyncFileEntry* d = t.Add(&t.root(), "d");
        t.Add(d, "a", FT_FILE);
        SyncFileEntry* e = t.Add(d, "e");
        t.Add(e, "f", FT_FILE);
        t.Add(d, "g", FT_FILE);
        t.Add(&t.root(), "z", FT_FILE);

        EntryTreeCursor cursor;
        cursor.Start(d);
        ASSERT_FALSE(cursor.AtEnd());
        EXPECT_EQ(cursor.Current()->GetName(), "a");
        cursor.Park();
        EXPECT_TRUE(cursor.IsParked());
        if (row.removed != nullptr) t.tree->RemoveEntry(d->GetChildren().Find(row.removed));

        // True means the parked entry is still there and was already visited, so the walk steps
        // past it. False means the cursor already stands on the successor, and another step would
        // skip "e".
        const bool found = cursor.Resume(d);
        EXPECT_EQ(found, row.removed == nullptr || std::string(row.removed) != "a");
        if (found) cursor.Advance();
        std::vector<std::string> rest;
        for (; !cursor.AtEnd(); cursor.Advance()) rest.emplace_back(cursor.Current()->GetName());
        EXPECT_EQ(rest, row.rest);
    }
}

}  // namespace entry_tree_cursor_test
