/*
 * Keeps a stack of open folders, the root at the bottom, each paired with the pieces counted below
 * it so far. Add credits an entry to its parent, opening that folder at its first child and
 * closing the deeper ones the walk has left. Closing goes through Pop, which hands the sum one
 * level up, so a total is complete only when its folder is popped.
 */
#include "fs/tree/ChildrenHavePiecesCalc.h"

#include "fs/SyncFileEntry.h"
#include "fs/tree/EntryTreeCursor.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kCalcSource = QS_ASSERT_SOURCE("fs/tree/ChildrenHavePiecesCalc");
constexpr int kLineFirstNotTopLevel = 11;

}  // namespace

void ChildrenHavePiecesCalc::Pop() {
    const auto [folder, sum] = stack_.back();
    stack_.pop_back();
    if (!stack_.empty()) stack_.back().second += sum;
    // Marks are only cleared here, and a modified folder keeps its mark even at 0.
    if (sum == 0 && !folder->HasFlag(SyncFileEntry::modified)) folder->SetChildrenHavePieces(false);
}

void ChildrenHavePiecesCalc::Add(SyncFileEntry* entry) {
    SyncFileEntry* parent = entry->GetParent();
    // GetHavePieces answers 0 for all but files and streams with a size.
    const uint64_t contribution = entry->GetHavePieces();
    if (stack_.empty()) {
        if (parent == nullptr || parent->GetParent() != nullptr)
            AssertFailed(kCalcSource, kLineFirstNotTopLevel, kAssertCode);
        stack_.emplace_back(parent, 0);
    }
    if (stack_.back().first == parent) {
        stack_.back().second += contribution;
        return;
    }
    // With root, a and b open and a parent of root, at stops at 0: b's sum goes into a, then a's
    // into root.
    size_t at = stack_.size();
    while (at-- > 0)
        if (stack_[at].first == parent) break;
    // The countdown wraps past 0 when no open folder matches.
    if (at == static_cast<size_t>(-1)) {
        stack_.emplace_back(parent, contribution);
        return;
    }
    while (stack_.size() > at + 1) Pop();
    stack_.back().second += contribution;
}

void ChildrenHavePiecesCalc::Finish() {
    while (!stack_.empty()) Pop();
}

void ChildrenHavePiecesCalc::SettleBefore(const SyncFileEntry* next) {
    const SyncFileEntry* parent = next->GetParent();
    size_t at = stack_.size();
    while (at-- > 0)
        if (stack_[at].first == parent) break;
    // Not held: next is the first child of the entry added last, whose way
    // holds every folder kept.
    if (at == static_cast<size_t>(-1)) return;
    while (stack_.size() > at + 1) Pop();
}

bool ChildrenHavePiecesCalc::IsOnPath(const EntryTreeCursor& cursor) const {
    if (stack_.size() > cursor.GetDepth()) return false;
    // Compares addresses only, as a held folder may be gone.
    for (size_t depth = 0; depth < stack_.size(); ++depth)
        if (stack_[depth].first != cursor.GetFolderAt(depth)) return false;
    return true;
}
