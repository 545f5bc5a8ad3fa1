#include "core/PreviousJobRunContext.h"

#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

PreviousJobRunContext::PreviousJobRunContext(std::unique_ptr<SyncFileEntryTree> tree)
    : previousRunTree(std::move(tree)) {}

PreviousJobRunContext::~PreviousJobRunContext() = default;

SyncFileEntry* PreviousJobRunContext::FindEntry(const PathVectorT<std::string>& path) const {
    if (!previousRunTree || path.IsEmpty()) return nullptr;
    return previousRunTree->FindByPath(path.ToView());
}

void PreviousJobRunContext::ReleaseEntry(SyncFileEntry* entry) {
    if (!previousRunTree || entry == nullptr || !entry->IsInTree()) return;
    if (entry->GetParent() == nullptr) return;
    previousRunTree->RemoveEntry(entry);
}
