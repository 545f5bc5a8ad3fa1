// Random insertions, stub conversions, clean-ups, removals and changes
// against a plain model of paths: after every step the tree holds the same
// paths and stubs, counts its live entries, links every child to its parent
// and keeps a well-formed change list of entries that are still in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"

namespace entry_tree_model_test {

using tree_fixture::Tree;
using F = SyncFileEntry;
using T = SyncFileEntryTree;

// Path -> is a stub.
using Model = std::map<std::string, bool>;

// "a/b/c" gives "a/b". A top-level path gives the empty string, which stands for the root and ends
// the loops that climb upwards.
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Strictly below: a folder is not below itself, and the slash check keeps "ab" from counting as
// part of "a".
bool IsBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Stub children count as well, so a stub folder that holds only stubs is not empty.
bool HasChildren(const Model& model, const std::string& folder) {
    for (const auto& [path, stub] : model)
        if (Parent(path) == folder) return true;
    return false;
}

void EraseSubtree(Model& model, const std::string& top) {
    for (auto it = model.begin(); it != model.end();) {
        if (it->first == top || IsBelow(it->first, top)) it = model.erase(it);
        else ++it;
    }
}

class EntryTreeModel : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        rng_.seed(GetParam());
        // Must come before the first insertion: on an inactive list MoveToChangeListTail does
        // nothing.
        t_.tree->ActivateChangeList();
    }

    // The root is not among the results, so callers that need it add it themselves. The pointers
    // are collected afresh in each step because removals and clean-ups end the life of entries.
    std::vector<F*> AllEntries() {
        std::vector<F*> out;
        for (F::d_iterator it(&t_.root()); it != F::d_end(); ++it) out.push_back(*it);
        return out;
    }

    void Insert() {
        std::vector<F*> folders = AllEntries();
        folders.push_back(&t_.root());
        F* parent = folders[rng_() % folders.size()];
        // Only four names exist, so insertions often hit a path that is already taken or held by a
        // stub.
        const std::string name(1, static_cast<char>('a' + rng_() % 4));
        const std::string parentPath = parent->GetPath();
        const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        F* e = t_.New(parent, name);
        e->SetTypeRaw(FT_DIRECTORY);
        e->SetStateRaw(F::kCreated);
        e->SetOwnerIDRaw(static_cast<uint32_t>(rng_() % 3));
        // A fresh, larger time is newer than its owner's latest, which is what lets the entry move
        // to the tail.
        e->SetOwnerTimeRaw(++otime_);
        const auto known = model_.find(path);
        // An insertion succeeds on a free path or over a stub, and is refused where a live entry
        // stands.
        const bool expected = known == model_.end() || known->second;
        ASSERT_EQ(t_.tree->InsertEntry(parent, e), expected) << path;
        if (expected) {
            model_[path] = false;
            t_.tree->MoveToChangeListTail(e);
        }
    }

    void Stub(bool cleanup) {
        const std::vector<F*> entries = AllEntries();
        if (entries.empty()) return;
        F* e = entries[rng_() % entries.size()];
        // Copied before the conversion, since the clean-up may remove the entry itself.
        std::string path = e->GetPath();
        model_[path] = true;
        if (!cleanup) {
            t_.tree->ConvertToStub(e);
            return;
        }
        // With stub "a" holding only "a/b", cleaning up "a/b" removes both. If "a" is live, or has
        // another child, the climb stops there.
        t_.tree->ConvertToStubAndCleanup(e);
        // Small folders: each stub without children goes, then every stub
        // folder it leaves empty.
        while (!path.empty() && model_[path] && !HasChildren(model_, path)) {
            model_.erase(path);
            path = Parent(path);
        }
    }

    void Remove() {
        const std::vector<F*> entries = AllEntries();
        if (entries.empty()) return;
        F* e = entries[rng_() % entries.size()];
        // The path has to be read first, as the entry is gone after RemoveEntry.
        EraseSubtree(model_, e->GetPath());
        t_.tree->RemoveEntry(e);
    }

    void Touch() {
        const std::vector<F*> entries = AllEntries();
        if (entries.empty()) return;
        F* e = entries[rng_() % entries.size()];
        if (T::IsStub(e)) return;
        e->SetOwnerTimeRaw(++otime_);
        t_.tree->MoveToChangeListTail(e);
    }

    // Only the topmost stubs matter, since each takes its whole subtree with it. With "a" a stub,
    // "a/b" live and "a/b/c" a stub, the top is "a" and the callback is expected for "a/b" alone.
    void RemoveStubs() {
        std::set<std::string> callbackExpected;
        std::vector<std::string> topStubs;
        for (const auto& [path, stub] : model_) {
            if (!stub) continue;
            bool underStub = false;
            for (std::string up = Parent(path); !up.empty(); up = Parent(up)) underStub = underStub || model_[up];
            if (!underStub) topStubs.push_back(path);
        }
        for (const std::string& top : topStubs)
            for (const auto& [path, stub] : model_)
                if (IsBelow(path, top) && !stub) callbackExpected.insert(path);
        std::set<std::string> seen;
        // Keeps paths, not pointers, because the entries reported here are about to go.
        t_.tree->RemoveStubs([&](F* e) { seen.insert(e->GetPath()); });
        EXPECT_EQ(seen, callbackExpected);
        for (const std::string& top : topStubs) EraseSubtree(model_, top);
    }

    void Check(const char* step) {
        Model actual;
        // Starts at 1 for the root, which GetEntryCount includes and AllEntries leaves out. Stubs
        // are not counted.
        uint32_t live = 1;
        std::set<F*> inTree{&t_.root()};
        for (F* e : AllEntries()) {
            actual[e->GetPath()] = T::IsStub(e);
            live += T::IsStub(e) ? 0 : 1;
            inTree.insert(e);
            if (e->GetChildrenArray()) {
                for (F* child : *e->GetChildrenArray()) ASSERT_EQ(child->GetParent(), e) << step;
            }
        }
        ASSERT_EQ(actual, model_) << step;
        ASSERT_EQ(t_.tree->GetEntryCount(), live) << step;

        std::set<F*> listed;
        F* root = &t_.root();
        F* previous = root;
        for (F* e = T::ChangeListNext(root); e != root; e = T::ChangeListNext(e)) {
            ASSERT_NE(e, nullptr) << step;
            // The address is looked up before the entry's links are followed, so a stale pointer
            // fails the check without being dereferenced. The duplicate check below also ends the
            // loop should the links run in a circle that misses the root.
            ASSERT_TRUE(inTree.count(e)) << step << ": a listed entry left the tree";
            ASSERT_TRUE(listed.insert(e).second) << step << ": listed twice";
            ASSERT_EQ(T::ChangeListPrev(e), previous) << step;
            previous = e;
        }
        // The list is a ring closed by the root, so the root's back link must name the last entry,
        // or the root itself when the list is empty.
        ASSERT_EQ(T::ChangeListPrev(root), previous) << step;
    }

    Tree t_;
    Model model_;
    // The output of mt19937 is fixed by the standard and is reduced with a plain remainder, so a
    // failing seed replays the same choices on any platform.
    std::mt19937 rng_;
    uint64_t otime_ = 0;
};

TEST_P(EntryTreeModel, RandomStepsKeepTheTreeConsistent) {
    for (int step = 0; step < 3000; ++step) {
        const uint32_t pick = rng_() % 100;
        const char* name;
        if (pick < 40) {
            name = "insert";
            Insert();
        } else if (pick < 52) {
            name = "stub";
            Stub(false);
        } else if (pick < 67) {
            name = "stub and clean up";
            Stub(true);
        } else if (pick < 75) {
            name = "remove";
            Remove();
        } else if (pick < 96) {
            name = "touch";
            Touch();
        } else if (pick < 98) {
            name = "rebuild";
            t_.tree->RebuildChangeList();
        } else {
            name = "remove stubs";
            RemoveStubs();
        }
        // A failed ASSERT inside a helper returns only from that helper, so the loop has to look
        // for it and stop before it works on a tree that no longer matches the model.
        if (HasFatalFailure()) return;
        Check(name);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EntryTreeModel, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace entry_tree_model_test
