/*
 * Hands out the numbers by which the kernel names files and ties them to names in parent folders,
 * tree entries and inode numbers on disk. A number has one node per hard link, and those nodes
 * share a lookup count. A lookup runs in two halves around the disk step: PrepareLookup finds or
 * prepares a node, AddToCache files it. Forget lowers the count and drops the number at zero,
 * while names that were merely listed wait in a bounded list for eviction. The node table,
 * children maps, real-number map and eviction list must change together; no lock is taken here, so
 * callers serialize access.
 */
#include "volume/FuseInoTable.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"

namespace {

void Log(std::string_view prefix, const char* fmt, ...) {
    // The mask is tested before the variable arguments are touched, so nothing is formatted while
    // file logging is off.
    if (!IsLogMaskEnabled(LOG_FILES)) return;
    va_list ap;
    va_start(ap, fmt);
    LogPrintPrefixedV(LOG_FILES, prefix, fmt, ap);
    va_end(ap);
}

std::string Join(std::string_view dir, std::string_view name) { return JoinPath(dir.data(), dir.size(), name); }

// No path below the storage folder has more names than PATH_MAX allows.
constexpr size_t kMaxDepth = PATH_MAX / 2;

// The driver's counts are 64-bit; a count past the counter's range forgets
// everything rather than wrapping into a raise.
int32_t ClampCount(uint64_t count) { return count > uint64_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(count); }

}  // namespace

// Returns a view into path, so it is good only until path is next assigned. "/s/a/b.txt" gives
// "b.txt"; a path without a slash is returned whole.
std::string_view FuseInoCacheEntry::Name() const {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

FuseInoTable::FuseInoTable(std::string storagePath) : root_(std::make_shared<FuseInoCacheEntry>()) {
    // The number has to be set before filing, because the table finds nodes by it.
    root_->ino = kRootIno;
    root_->path = std::move(storagePath);
    File(root_);
}

// Tells whether ino is parentIno itself or a folder above it. With folder 7 inside 5 inside the
// root, asking for 5 from 7 matches at the second step, while asking for 9 climbs to the root and
// gives false. The match is tested before the root check, so the root counts as above its own
// descendants.
bool FuseInoTable::IsOnParentChain(uint64_t ino, uint64_t parentIno) const {
    // Bounded by the table's size, so that no state makes it loop.
    for (size_t steps = 0; parentIno != 0 && steps <= table_.size(); ++steps) {
        if (parentIno == ino) return true;
        if (parentIno == kRootIno) return false;
        const FuseInoNode parent = Find(parentIno);
        if (parent == nullptr) return false;
        parentIno = parent->parentIno;
    }
    // Steps that run out leave parentIno nonzero and answer true, which makes callers refuse to
    // share a number. A chain that ends in 0 answers false.
    return parentIno != 0;
}

// Gives the node the number and count of a file already known by its real inode number, as for a
// second hard link. Only those two fields are set; the caller still links the node to its parent
// and files it. A realIno of 0 stands for "do not share".
bool FuseInoTable::ShareLinkedNumber(FuseInoCacheEntry& node, uint64_t parentIno, uint64_t realIno,
                                     std::string_view logPrefix) const {
    const uint64_t linkedIno = realIno != 0 ? NumberOfRealIno(realIno) : 0;
    const FuseInoNode linked = linkedIno != 0 ? Find(linkedIno) : nullptr;
    if (linked == nullptr) return false;
    // Sharing a number that lies above the name would close the parent chain into a ring, and
    // walks over parentIno would no longer reach the root.
    if (IsOnParentChain(linkedIno, parentIno)) {
        Log(logPrefix, "real_ino=%Lu is ino=%Lu above the name, not shared", realIno, linkedIno);
        return false;
    }
    Log(logPrefix, "found existing link real_ino=%Lu -> ino=%Lu", realIno, linkedIno);
    node.ino = linkedIno;
    // The counter itself is shared, not its value: the kernel counts lookups by number, so a
    // forget has to cover every name of the file at once.
    node.lookupCount = linked->lookupCount;
    return true;
}

// With several names under one number, which of their nodes comes back is unspecified. Use
// FindChild or FindAll where the name matters.
FuseInoNode FuseInoTable::Find(uint64_t ino) const {
    const auto it = table_.find(ino);
    return it == table_.end() ? nullptr : it->second;
}

// The returned pointers own the nodes, so a caller can go on using them after taking them out of
// the table, as Forget does.
std::vector<FuseInoNode> FuseInoTable::FindAll(uint64_t ino) const {
    std::vector<FuseInoNode> out;
    const auto [first, last] = table_.equal_range(ino);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

uint64_t FuseInoTable::NumberOfRealIno(uint64_t realIno) const {
    const auto it = realInoMap_.find(realIno);
    return it == realInoMap_.end() ? 0 : it->second;
}

// ---- Entries and paths ----

SyncFileEntry* FuseInoTable::EntryOf(FuseInoCacheEntry& node, const SyncFilesController& fc) const {
    // The step limit ends the recursion even if parents formed a ring: a table of 3 nodes allows 4
    // steps up, a large one at most kMaxDepth.
    return EntryOfWithin(node, fc, std::min(table_.size() + 1, kMaxDepth));
}

SyncFileEntry* FuseInoTable::EntryOfWithin(FuseInoCacheEntry& node, const SyncFilesController& fc,
                                           size_t steps) const {
    // The root is never held: the controller swaps in its loaded tree after
    // the volume may already be serving, and one tree's root looks to the
    // weak check just like another's, so a held root would stay the empty
    // one.
    if (node.ino == kRootIno) return fc.GetRootEntry();
    // A held entry ends the climb at once. Otherwise the parent's entry is resolved first, by the
    // same rule, and this node's name is looked for among its children.
    if (SyncFileEntry* held = node.entry.Get()) return held;
    SyncFileEntry* found = nullptr;
    if (const FuseInoNode parent = steps != 0 ? Find(node.parentIno) : nullptr) {
        SyncFileEntry* parentEntry = EntryOfWithin(*parent, fc, steps - 1);
        if (parentEntry != nullptr && parentEntry->GetChildrenArray() != nullptr)
            found = parentEntry->GetChildrenArray()->Find(node.Name());
    }
    // A miss is stored as null, which does not count as held, so the next call searches again and
    // finds an entry added to the tree later.
    node.entry.Reset(found);
    return found;
}

std::string FuseInoTable::GetInoPath(FuseInoCacheEntry& node, const SyncFilesController& fc) const {
    return InoPathWithin(node, fc, std::min(table_.size() + 1, kMaxDepth));
}

// Prefers the tree's own path, then the parent's resolved path joined with the last name. A node
// stored as "/s/old/a" without an entry, whose parent now resolves to "/s/new", thus gives
// "/s/new/a" although its stored path is behind.
std::string FuseInoTable::InoPathWithin(FuseInoCacheEntry& node, const SyncFilesController& fc, size_t steps) const {
    if (node.ino == kRootIno) return node.path;
    if (const SyncFileEntry* entry = EntryOfWithin(node, fc, steps)) return entry->GetFullPath();
    if (const FuseInoNode parent = steps != 0 ? Find(node.parentIno) : nullptr)
        return Join(InoPathWithin(*parent, fc, steps - 1), node.Name());
    // Reached when the parent is no longer filed or the steps ran out: the path stored when the
    // name was last filed, moved or rebased is all that is left.
    return node.path;
}

// ---- Lookup ----

FuseInoNode FuseInoTable::FindChild(const FuseInoCacheEntry& parent, uint64_t parentIno,
                                    std::string_view name) const {
    // The children map gives only a number, so the node is then picked by parent and name. If 12
    // is both x in one folder and y in another, asking the second for y passes over the node of x.
    const auto child = parent.children.find(name);
    if (child == parent.children.end()) return nullptr;
    const auto [first, last] = table_.equal_range(child->second);
    for (auto it = first; it != last; ++it)
        if (it->second->parentIno == parentIno && it->second->Name() == name) return it->second;
    return nullptr;
}

// The half of a lookup before the disk step. It files nothing: target receives either a weak hold
// on the existing node or a new, still unnumbered node of its own. False means the parent number
// is unknown, and target is then left as it was.
bool FuseInoTable::PrepareLookup(uint64_t parentIno, std::string_view name, const SyncFilesController& fc,
                                 FuseLookupTarget& target) const {
    const FuseInoNode parent = Find(parentIno);
    if (parent == nullptr) return false;
    target.parentIno = parentIno;
    target.name = std::string(name);
    target.parent = parent;
    if (const FuseInoNode existing = FindChild(*parent, parentIno, name)) {
        target.existing = existing;
        target.diskPath = GetInoPath(*existing, fc);
        return true;
    }
    auto node = std::make_shared<FuseInoCacheEntry>();
    SyncFileEntry* parentEntry = EntryOf(*parent, fc);
    SyncFileEntry* entry = parentEntry != nullptr && parentEntry->GetChildrenArray() != nullptr
                               ? parentEntry->GetChildrenArray()->Find(name)
                               : nullptr;
    node->entry.Reset(entry);
    node->parentIno = parentIno;
    node->path = Join(parent->path, name);
    // The disk step gets the path as the tree knows it now, whereas the node keeps one built from
    // the parent's stored path.
    target.diskPath = entry != nullptr ? entry->GetFullPath() : Join(GetInoPath(*parent, fc), name);
    target.prepared = std::move(node);
    return true;
}

// Takes out exactly this node and leaves other names of the number filed. The parent's children
// map and the real-number map are left to the caller.
void FuseInoTable::Unfile(const FuseInoCacheEntry* node) {
    const auto [first, last] = table_.equal_range(node->ino);
    for (auto it = first; it != last; ++it)
        if (it->second.get() == node) {
            // The eviction list holds plain pointers and the erase below may free the node, so it
            // leaves the list first. After the erase neither the iterator nor the argument may be
            // used.
            ClearEvictable(*it->second);
            table_.erase(it);
            return;
        }
}

// Handles a name whose file on disk has been replaced. The caller stores the new realIno
// afterwards, since the old one is still needed here to find its mapping.
void FuseInoTable::Remap(const FuseInoNode& parent, const FuseInoNode& node, uint64_t realIno,
                         std::string_view logPrefix) {
    Log(logPrefix, "real_ino changed %Lu -> %Lu for ino=%Lu", static_cast<unsigned long long>(node->realIno),
        static_cast<unsigned long long>(realIno), static_cast<unsigned long long>(node->ino));
    // A sole name keeps its number. If 12 goes from real 500 to 600, the mapping of 500 is dropped
    // and 600 leads to 12, unless another number already holds 600; emplace leaves that one in
    // place.
    if (CountNodes(node->ino) == 1) {
        const auto old = realInoMap_.find(node->realIno);
        if (old != realInoMap_.end() && old->second == node->ino) realInoMap_.erase(old);
        if (realIno == 0) return;
        const auto [it, inserted] = realInoMap_.emplace(realIno, node->ino);
        if (inserted || it->second == node->ino)
            Log(logPrefix, "re-assigned real_ino to %Lu", static_cast<unsigned long long>(realIno));
        else
            Log(logPrefix, "failed to re-assign real_ino to %Lu", static_cast<unsigned long long>(realIno));
        return;
    }
    // The number keeps its other names: this name is now another file.
    const uint64_t oldIno = node->ino;
    // With names x and y on 12 and x now being real 600, x moves to the number known for 600 or to
    // a new one, while y stays on 12 with the old counter.
    uint64_t newIno = realIno != 0 ? NumberOfRealIno(realIno) : 0;
    const FuseInoNode linked = newIno != 0 && !IsOnParentChain(newIno, parent->ino) ? Find(newIno) : nullptr;
    if (linked != nullptr) {
        Log(logPrefix, "found existing link real_ino=%Lu -> ino=%Lu", static_cast<unsigned long long>(realIno),
            static_cast<unsigned long long>(newIno));
        node->lookupCount = linked->lookupCount;
    } else {
        newIno = Allocate();
        Log(logPrefix, "created new ino=%Lu for real_ino=%Lu", static_cast<unsigned long long>(newIno),
            static_cast<unsigned long long>(realIno));
        if (realIno != 0) realInoMap_[realIno] = newIno;
        // A fresh counter is needed because the old one still counts the kernel's lookups of the
        // number kept by the other names.
        node->lookupCount = std::make_shared<int32_t>(0);
    }
    Log(logPrefix, "re-assigned ino %Lu -> %Lu", static_cast<unsigned long long>(oldIno),
        static_cast<unsigned long long>(newIno));
    // Unfile searches under the node's current number, so it has to run before ino changes, and
    // filing again has to come after.
    Unfile(node.get());
    node->ino = newIno;
    File(node);
    parent->children[std::string(node->Name())] = newIno;
}

FuseInoNode FuseInoTable::AddToCache(FuseLookupTarget& target, uint64_t realIno, uint64_t nlink, bool regularFile,
                                     Registration how, std::string_view logPrefix) {
    // The target holds its parent weakly. A parent dropped during the disk step gives null here,
    // and nothing is filed.
    const FuseInoNode parent = target.parent.lock();
    if (parent == nullptr) return nullptr;
    FuseInoNode node = target.existing.lock();
    // Another lookup of the name may have filed it during the disk step:
    // one name, one node.
    if (node == nullptr) node = FindChild(*parent, target.parentIno, target.name);
    if (node == nullptr && target.prepared == nullptr) {
        // The node found went during the disk step (a listed name evicted,
        // or forgotten): the name the kernel asks for is filed anew.
        target.prepared = std::make_shared<FuseInoCacheEntry>();
        target.prepared->path = Join(parent->path, target.name);
    }
    if (node != nullptr) {
        // The old realIno is compared and remapped before it is overwritten further down.
        if (node->realIno != realIno) Remap(parent, node, realIno, logPrefix);
    } else if (target.prepared != nullptr) {
        node = std::move(target.prepared);
        // Only a regular file with more than one link may share a number. Disk numbers are reused
        // after deletion, so for a single link a known mapping belongs to some earlier file; 0 is
        // passed to prevent sharing, and the mapping is then overwritten.
        if (!ShareLinkedNumber(*node, target.parentIno, nlink > 1 && regularFile ? realIno : 0, logPrefix)) {
            node->ino = Allocate();
            node->lookupCount = std::make_shared<int32_t>(0);
            if (realIno != 0) realInoMap_[realIno] = node->ino;
        }
        node->parentIno = target.parentIno;
        parent->children[target.name] = node->ino;
        File(node);
    } else {
        return nullptr;
    }
    node->realIno = realIno;
    // Only an entry answered to the kernel raises the count, to be paid back by Forget. A counted
    // node must not be evicted, so it leaves the list.
    if (how == Registration::kLookup) {
        ++*node->lookupCount;
        ClearEvictable(*node);
    }
    return node;
}

// ---- Forget ----

FuseInoTable::ForgetOutcome FuseInoTable::Forget(uint64_t ino, uint64_t count, std::string_view logPrefix) {
    if (ino == kRootIno) return ForgetOutcome::kIgnored;
    const std::vector<FuseInoNode> nodes = FindAll(ino);
    if (nodes.empty()) return ForgetOutcome::kIgnored;
    // The names of a number share this counter, so the first node's stands for all of them. The
    // vector keeps it alive through the erasing below.
    int32_t& counter = *nodes.front()->lookupCount;
    const int32_t forgotten = ClampCount(count);
    // Stops at zero instead of going negative: from 3, forgetting 2 leaves 1 and keeps the number,
    // while forgetting 5 gives 0 and removes it.
    counter = forgotten >= counter ? 0 : counter - forgotten;
    if (counter > 0) return ForgetOutcome::kKept;
    for (const FuseInoNode& node : nodes) {
        const std::string name(node->Name());
        Log(logPrefix, "removing %Lu, parent: %Lu, name:%s", static_cast<unsigned long long>(ino),
            static_cast<unsigned long long>(node->parentIno), name.c_str());
        const char* outcome = "no such parent";
        if (const FuseInoNode parent = Find(node->parentIno)) {
            const auto child = parent->children.find(name);
            if (child == parent->children.end()) {
                outcome = "no such child";
            } else if (child->second != ino) {
                // The name has since been given to another number, and erasing it would lose that
                // file's entry.
                outcome = "different child ino";
            } else {
                parent->children.erase(child);
                outcome = "yes";
            }
        }
        Log(logPrefix, "remove \"%s\" -> %Lu, removed from parent: %s", node->path.c_str(),
            static_cast<unsigned long long>(ino), outcome);
    }
    for (const FuseInoNode& node : nodes) ClearEvictable(*node);
    // Erasing by key removes all names of the number together; the nodes themselves live until the
    // vector goes.
    table_.erase(ino);
    if (const uint64_t realIno = nodes.front()->realIno; realIno != 0) {
        // A later name of another file may have taken the mapping over.
        const auto it = realInoMap_.find(realIno);
        if (it != realInoMap_.end() && it->second == ino) {
            Log(logPrefix, "removing real_ino=%Lu from cache", static_cast<unsigned long long>(realIno));
            realInoMap_.erase(it);
        }
    }
    return ForgetOutcome::kRemoved;
}

// ---- Nodes of entries ----

FuseInoNode FuseInoTable::FindByPath(const std::vector<std::string_view>& names) const {
    FuseInoNode node = root_;
    for (const std::string_view name : names) {
        const auto child = node->children.find(name);
        if (child == node->children.end()) return nullptr;
        FuseInoNode next = Find(child->second);
        // A child number without a node breaks the table's own invariant.
        if (next == nullptr) AssertFailed(QS_ASSERT_SOURCE(__FILE__), __LINE__, kAssertCode);
        node = std::move(next);
    }
    return node;
}

// Detaches a tree entry from its number. Among several names only the node resolving to this entry
// is unfiled; if none does, nothing changes.
void FuseInoTable::ForgetEntry(uint64_t ino, const SyncFileEntry* entry, const SyncFilesController& fc) {
    const std::vector<FuseInoNode> nodes = FindAll(ino);
    FuseInoNode mine;
    for (const FuseInoNode& node : nodes)
        if (EntryOf(*node, fc) == entry) {
            mine = node;
            break;
        }
    if (mine == nullptr) return;
    if (nodes.size() > 1) {
        if (const FuseInoNode parent = Find(mine->parentIno)) {
            const auto child = parent->children.find(mine->Name());
            if (child != parent->children.end() && child->second == ino) parent->children.erase(child);
        }
        Unfile(mine.get());
        return;
    }
    // A sole name stays filed, as the kernel may still hold its number. Only the tie to the disk
    // file is cut, so that a new file reusing that real number is not taken for this one.
    const auto it = realInoMap_.find(mine->realIno);
    if (it != realInoMap_.end() && it->second == ino) realInoMap_.erase(it);
    mine->realIno = 0;
}

// ---- Names removed, moved and linked

FuseInoTable::RemovedName FuseInoTable::RemoveName(const FuseInoNode& parent, std::string_view name,
                                                   std::string_view logPrefix) {
    RemovedName removed;
    const auto child = parent->children.find(name);
    if (child == parent->children.end()) return removed;
    removed.ino = child->second;
    const size_t names = CountNodes(removed.ino);
    Log(logPrefix, "more links: %d", names > 1 ? 1 : 0);
    // FindChild goes through the children map, so the name can be erased from it only after the
    // node is found.
    const FuseInoNode node = FindChild(*parent, parent->ino, name);
    if (node == nullptr) {
        const std::string text(name);
        Log(logPrefix, "entry %s wasn't found in ino cache", text.c_str());
    } else {
        // Other names still need the mapping to be recognized as the same file, so it goes only
        // with the last one.
        if (names == 1) {
            const auto it = realInoMap_.find(node->realIno);
            if (it != realInoMap_.end() && it->second == removed.ino) realInoMap_.erase(it);
        }
        Unfile(node.get());
    }
    // Counted after unfiling: with x and y on one number, removing x leaves 1 and gives false,
    // then removing y leaves 0 and gives true.
    removed.lastName = CountNodes(removed.ino) == 0;
    parent->children.erase(child);
    return removed;
}

// Moves one name together with its number, and returns 0 if the old name is unknown. A node
// already filed under the new name is not unfiled here, and paths below a moved folder are left to
// Rebase.
uint64_t FuseInoTable::MoveName(const FuseInoNode& from, std::string_view name, const FuseInoNode& to,
                                std::string_view newName, const SyncFilesController& fc) {
    const auto child = from->children.find(name);
    if (child == from->children.end()) return 0;
    const uint64_t ino = child->second;
    const FuseInoNode node = FindChild(*from, from->ino, name);
    // Erasing comes before inserting, so that a move onto the same folder and name does not end up
    // deleting the name.
    from->children.erase(child);
    to->children[std::string(newName)] = ino;
    if (node != nullptr) {
        node->parentIno = to->ino;
        node->path = Join(GetInoPath(*to, fc), newName);
        // The old entry stays in the tree as a deleted one: the moved name
        // finds its own again.
        node->entry.Reset(nullptr);
    }
    return ino;
}

// Rewrites stored paths below a moved folder; parentPath is the folder now containing it. For a
// node named d holding f, "/s/new" gives "/s/new/d" and then "/s/new/d/f".
void FuseInoTable::Rebase(uint64_t ino, const std::string& parentPath, const SyncFilesController& fc) {
    if (const FuseInoNode node = Find(ino)) RebaseNode(*node, parentPath, fc);
}

void FuseInoTable::RebaseNode(FuseInoCacheEntry& node, const std::string& parentPath, const SyncFilesController& fc) {
    node.path = Join(parentPath, node.Name());
    // A held entry is returned by EntryOf without a further check of its place, so it has to be
    // replaced by the one at the new path. If none is there yet, EntryOf searches later.
    node.entry.Reset(fc.FindEntryByFullPath(node.path));
    // A child's number may have other names elsewhere: the node of this
    // directory's name is the one that moved.
    for (const auto& [name, childIno] : node.children)
        if (const FuseInoNode child = FindChild(node, node.ino, name)) RebaseNode(*child, node.path, fc);
}

FuseInoNode FuseInoTable::AddLink(const FuseInoNode& source, const FuseInoNode& parent, std::string_view name,
                                  uint64_t realIno, SyncFileEntry* entry) {
    auto node = std::make_shared<FuseInoCacheEntry>();
    node->lookupCount = source->lookupCount;
    // The new link is answered to the kernel as an entry, which counts as one more lookup of the
    // shared number.
    ++*node->lookupCount;
    node->ino = source->ino;
    node->parentIno = parent->ino;
    node->realIno = realIno;
    node->entry.Reset(entry);
    node->path = Join(parent->path, name);
    if (realIno != 0) realInoMap_.emplace(realIno, node->ino);
    // The name may have had a node of a file gone from disk meanwhile.
    if (const FuseInoNode old = FindChild(*parent, parent->ino, name)) Unfile(old.get());
    // Set only after the old node was looked for, since FindChild follows the number the name had
    // until now.
    parent->children[std::string(name)] = node->ino;
    File(node);
    return node;
}

// ---- Listed names

uint64_t FuseInoTable::RegisterListed(const FuseInoNode& dir, std::string_view name, SyncFileEntry* entry,
                                      uint64_t realIno, std::string_view logPrefix) {
    const std::string nameText(name);
    if (const FuseInoNode node = FindChild(*dir, dir->ino, name)) {
        if (entry != nullptr) node->entry.Reset(entry);
        // Listing an uncounted name again moves it to the front of the list, making it the last to
        // be evicted.
        if (*node->lookupCount == 0) MarkEvictable(*node);
        if (node->realIno == realIno) return node->ino;
        Log(logPrefix, "\"%s\" - real_ino changed %Lu -> %Lu", nameText.c_str(),
            static_cast<unsigned long long>(node->realIno), static_cast<unsigned long long>(realIno));
        // As in Remap, a sole name keeps its number, and a real number already mapped to another
        // one is not taken over.
        if (CountNodes(node->ino) == 1) {
            const auto old = realInoMap_.find(node->realIno);
            if (old != realInoMap_.end() && old->second == node->ino) realInoMap_.erase(old);
            node->realIno = realIno;
            if (realIno != 0) {
                const auto [it, inserted] = realInoMap_.emplace(realIno, node->ino);
                if (!inserted && it->second != node->ino)
                    Log(logPrefix, "\"%s\" - failed to re-assign real_ino to %Lu", nameText.c_str(),
                        static_cast<unsigned long long>(realIno));
            }
            return node->ino;
        }
        // The number keeps its other names; this name is another file now.
        Unfile(node.get());
    }
    auto node = std::make_shared<FuseInoCacheEntry>();
    // No link count is known from a listing, so unlike in AddToCache a known real number is enough
    // to share.
    if (!ShareLinkedNumber(*node, dir->ino, realIno, logPrefix)) node->ino = Allocate();
    node->parentIno = dir->ino;
    node->realIno = realIno;
    node->entry.Reset(entry);
    node->path = Join(dir->path, name);
    dir->children[nameText] = node->ino;
    File(node);
    if (realIno != 0) realInoMap_[realIno] = node->ino;
    Log(logPrefix, "\"%s\" -> %Lu (real: %Lu)", nameText.c_str(), static_cast<unsigned long long>(node->ino),
        static_cast<unsigned long long>(realIno));
    const uint64_t ino = node->ino;
    if (*node->lookupCount == 0) MarkEvictable(*node);
    // The new node is at the front and so goes last. With a bound of 0 it is evicted at once, and
    // only its number is returned.
    EvictBeyondBound();
    return ino;
}

void FuseInoTable::MarkEvictable(FuseInoCacheEntry& node) {
    // The stored position lets a node be unlinked without a search. A node is in the list at most
    // once, so an old position is dropped before a new one is taken.
    if (node.evictable) evictable_.erase(node.evictablePos);
    evictable_.push_front(&node);
    node.evictablePos = evictable_.begin();
    node.evictable = true;
}

void FuseInoTable::ClearEvictable(FuseInoCacheEntry& node) {
    if (!node.evictable) return;
    evictable_.erase(node.evictablePos);
    node.evictable = false;
}

void FuseInoTable::EvictBeyondBound() {
    // The oldest listed names go first: with a bound of 2 and c, b, a listed from front to back,
    // only a is evicted. Each round shortens the list, so the loop ends.
    while (evictable_.size() > evictableBound_) {
        FuseInoCacheEntry* node = evictable_.back();
        // Looked up through another name of the file since, or holding
        // names of its own: the kernel may still use it.
        if (*node->lookupCount > 0 || !node->children.empty()) {
            // The node merely leaves the list and stays filed; a later listing can put it back
            // once its count is zero.
            ClearEvictable(*node);
            continue;
        }
        const uint64_t ino = node->ino;
        if (const FuseInoNode parent = Find(node->parentIno)) {
            const auto child = parent->children.find(node->Name());
            if (child != parent->children.end() && child->second == ino) parent->children.erase(child);
        }
        // Counted while this node is still filed, so 1 means it is the last name and the mapping
        // goes with it.
        if (CountNodes(ino) == 1) {
            const auto it = realInoMap_.find(node->realIno);
            if (it != realInoMap_.end() && it->second == ino) realInoMap_.erase(it);
        }
        ClearEvictable(*node);
        // The table may hold the last reference, so node must not be used after this.
        Unfile(node);
    }
}

void FuseInoTable::Reset() {
    // A node may outlive the table through a pointer held elsewhere. A flag left set would make a
    // later ClearEvictable use a position in a list already cleared.
    for (FuseInoCacheEntry* node : evictable_) node->evictable = false;
    evictable_.clear();
    table_.clear();
    realInoMap_.clear();
    root_->children.clear();
    // Clearing the table dropped the root too. The same root node is filed again, so lookups by
    // its number and walks up to it keep working.
    File(root_);
}
