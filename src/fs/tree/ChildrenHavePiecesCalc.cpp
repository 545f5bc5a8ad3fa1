#include "fs/tree/ChildrenHavePiecesCalc.h"

#include "fs/SyncFileEntry.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kCalcSource = QS_ASSERT_SOURCE("fs/tree/ChildrenHavePiecesCalc");
constexpr int kLineFirstNotTopLevel = 11;

}  // namespace

void ChildrenHavePiecesCalc::Pop() {
    const auto [folder, sum] = stack_.back();
    stack_.pop_back();
    if (!stack_.empty()) stack_.back().second += sum;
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
    size_t at = stack_.size();
    while (at-- > 0)
        if (stack_[at].first == parent) break;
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
