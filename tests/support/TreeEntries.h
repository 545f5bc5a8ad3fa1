#pragma once
// Entries placed straight into a tree, for tests that build a controller's
// tree by hand.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace testsupport {

// A created entry of the kind, linked under parent (null: the tree's root).
inline SyncFileEntry* AddCreatedEntry(SyncFileEntryTree& tree, SyncFileEntry* parent, const std::string& name,
                                      FileType type) {
    if (parent == nullptr) parent = &tree.Root();
    BaseAllocator& allocator = tree.GetAllocator();
    auto* entry = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(parent, name, allocator);
    EXPECT_TRUE(parent->AddChild(entry)) << name;
    entry->SetTypeRaw(type);
    entry->SetStateRaw(SyncFileEntry::kCreated);
    return entry;
}

}  // namespace testsupport
