#pragma once
// A folder tree with its own allocator, and tree entries made the way the
// tree makes them: a named record in the allocator, linked as a child.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace tree_fixture {

constexpr uint64_t kHashLength = 20;

struct Tree {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;

    explicit Tree(const std::string& rootPath = "/srv/f", std::shared_ptr<BaseAllocator> allocator = nullptr) {
        ctx->SetRootPath(rootPath);
        ctx->entryHashLength = kHashLength;
        ctx->separator = '/';
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/', std::move(allocator));
        if (!rootPath.empty()) SetString(root(), 0, rootPath);
    }

    SyncFileEntry& root() { return tree->Root(); }
    BaseAllocator& alloc() { return tree->GetAllocator(); }

    // A tree entry under parent, not yet in the parent's children.
    SyncFileEntry* New(SyncFileEntry* parent, std::string_view name) {
        void* memory = alloc().Alloc(sizeof(SyncFileEntry));
        return new (memory) SyncFileEntry(parent, name, alloc());
    }
    // A created entry of the given type, linked under parent.
    SyncFileEntry* Add(SyncFileEntry* parent, std::string_view name, FileType type = FT_DIRECTORY) {
        SyncFileEntry* e = New(parent, name);
        EXPECT_TRUE(parent->AddChild(e)) << name;
        e->SetTypeRaw(type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        return e;
    }

    static void SetString(SyncFileEntry& e, uint32_t field, std::string_view text) {
        ASSERT_TRUE(FileEntryExtra(&e).Set(field, text.data(), text.size(), text.size() + 1));
    }
};

}  // namespace tree_fixture
