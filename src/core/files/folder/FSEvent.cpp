/*
 * Turns a path, a tree entry or a disk lookup into an event whose path, relPath, entry and parent
 * describe one item. A path, given or taken from a lookup, is resolved through the controller's
 * tree, while an entry supplies its own path. NewEntryJobContext::Of then copies the result into
 * the context of a job.
 */
#include "core/files/folder/FSEvent.h"

#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/FileInfo.h"

namespace {

void LookUpInTree(FSEvent& event, const SyncFilesController& controller) {
    event.relPath = PathVectorT<std::string>(controller.GetRelativePath(event.path), controller.GetDelimiter());
    // Empty means the folder root, whose parent stays null.
    if (event.relPath.empty()) {
        event.entry = controller.GetRootEntry();
        return;
    }
    event.entry = controller.FindEntryByPathVector(event.relPath);
    if (event.entry != nullptr) {
        event.parent = event.entry->GetParent();
        return;
    }
    // An unknown item can still have a known parent: "a/new" gives the entry of "a", and "new"
    // gives the root. If "a" is unknown too, parent is null.
    const PathVectorT<std::string> parentPath = event.relPath.GetParentPV();
    event.parent = parentPath.empty() ? controller.GetRootEntry() : controller.FindEntryByPathVector(parentPath);
}

}  // namespace

FSEvent::FSEvent(const std::string& fullPath, const SyncFilesController& controller) : path(fullPath) {
    LookUpInTree(*this, controller);
}

FSEvent::FSEvent(SyncFileEntry* e, const SyncFilesController& controller) : entry(e) {
    if (entry == nullptr) return;
    parent = entry->GetParent();
    // An item whose name, or a folder's above it, the disk spells otherwise
    // than the tree is looked up, and found in the tree, as the disk holds it.
    for (const SyncFileEntry* up = entry; up != nullptr && up->IsInTree(); up = up->GetParent())
        if (up->HasNameOnDisk() && !up->HasAbsoluteNameOnDisk()) {
            path = entry->GetFullPath();
            relPath = PathVectorT<std::string>(controller.GetRelativePath(path), controller.GetDelimiter());
            return;
        }
    relPath = entry->GetPathVector();
    path = controller.GetFullPath(relPath.GetPath());
}

FSEvent::FSEvent(std::shared_ptr<SyncFileInfo> lookup, const SyncFilesController& controller)
    : info(std::move(lookup)) {
    if (info == nullptr || info->IsNull()) return;
    path = info->GetPath();
    LookUpInTree(*this, controller);
}

// The entry wins: the lookup's path is used only when no entry is given.
FSEvent::FSEvent(std::shared_ptr<SyncFileInfo> lookup, SyncFileEntry* e, const SyncFilesController& controller)
    : FSEvent(e, controller) {
    info = std::move(lookup);
    if (entry == nullptr && info != nullptr && !info->IsNull()) {
        path = info->GetPath();
        LookUpInTree(*this, controller);
    }
}

// With root "/a/b", "/a/b/c" is inside, but "/a/bc" fails on the delimiter and "/a/b/" has nothing
// after it. A root ending in the delimiter needs no further check.
bool IsPathStrictlyInside(const std::string& path, const std::string& root, char delimiter) {
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    if (root.back() == delimiter) return true;
    return path[root.size()] == delimiter && path.size() > root.size() + 1;
}

NewEntryJobContext NewEntryJobContext::Of(const FSEvent& event) {
    NewEntryJobContext context;
    context.path = event.path;
    context.pathVector = event.relPath;
    context.entry = event.entry;
    context.parent = event.parent;
    context.fileInfo = event.info;
    return context;
}
