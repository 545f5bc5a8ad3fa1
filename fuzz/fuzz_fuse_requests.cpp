// The on-demand volume's inode table under the requests the kernel sends
// it: lookups (with what their disk step found), forgets, directory
// listings, unlinks, renames, links and the loop's restart, in any order,
// with any names and numbers, over a small folder tree. Nothing may crash,
// and every number the table hands out finds nodes filed under it.
//
// Input: operations, each an op byte, then its arguments: a number byte
// (a number handed out before, or a raw one), and a name (length byte and
// bytes, as the kernel passes it: not empty, not "." or "..", no '/' and
// no NUL). The disk behind the volume keeps to what a file system does:
// only files share an inode number (hard links), a folder's number is its
// own (a folder found anew is another folder), and the kernel asks below
// folders only and never moves a folder into itself.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzFolder.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseInoTable.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::string_view kLog = "fuzz: ";

class Input {
public:
    Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
    bool empty() const { return at_ == end_; }
    uint8_t Byte() { return at_ == end_ ? 0 : *at_++; }
    std::string Name() {
        std::string name;
        for (size_t n = 1 + Byte() % 16; n > 0 && at_ != end_; --n) {
            const char c = char(*at_++);
            name.push_back(c == '/' || c == '\0' ? 'x' : c);
        }
        if (name.empty() || name == "." || name == "..") name.push_back('x');
        return name;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfolder::Folder folder(fuzzfolder::MakePeer(0x10), 1, "/srv/f");
    SyncFileEntry& root = folder.tree->Root();
    root.SetFlag(SyncFileEntry::exists, true);
    SyncFileEntry* dir = folder.Add(&root, "d", FT_DIRECTORY, 5);
    dir->SetFlag(SyncFileEntry::exists, true);
    folder.Add(dir, "f", FT_FILE, 6);
    folder.Add(&root, "g", FT_FILE, 7);
    const SyncFilesController& fc = *folder.files;
    FuseInoTable table("/srv/f");
    const FuseTreeStatContext volume{0, 0, 0, 0};

    // Numbers the table handed out, which later requests name, and those
    // answered as folders.
    std::vector<uint64_t> known{FuseInoTable::kRootIno};
    std::set<uint64_t> folders{FuseInoTable::kRootIno};
    uint64_t nextFolderRealIno = 1000;
    // Files' numbers on disk: few, so that names share them.
    const auto fileRealIno = [](uint8_t b) { return uint64_t(1 + b % 8); };
    Input in(data, size);
    const auto number = [&]() -> uint64_t {
        const uint8_t b = in.Byte();
        return b < 0xF0 ? known[b % known.size()] : uint64_t(b - 0xF0);
    };
    const auto node = [&](uint64_t ino) { return ino == FuseInoTable::kRootIno ? table.Root() : table.Find(ino); };
    const auto folderNode = [&](uint64_t ino) { return folders.count(ino) != 0 ? node(ino) : FuseInoNode(); };
    // Whether a is b or one of b's folders above it.
    const auto encloses = [&](const FuseInoNode& a, FuseInoNode b) {
        for (int depth = 0; b && depth < 1024; ++depth) {
            if (b->ino == a->ino) return true;
            if (b->ino == FuseInoTable::kRootIno) return false;
            b = node(b->parentIno);
        }
        return true;
    };

    for (int ops = 0; !in.empty() && ops < 512; ++ops) {
        switch (in.Byte() % 9) {
            case 0: {  // lookup, then its disk step's result
                const uint64_t parent = number();
                const std::string name = in.Name();
                const uint8_t disk = in.Byte();
                if (!folderNode(parent)) break;
                FuseLookupTarget target;
                if (FuseAttributes::LookupBeforeDisk(table, parent, name, fc, target)) break;
                const bool isFolder = (disk & 2) != 0;
                struct stat st {};
                st.st_ino = isFolder ? nextFolderRealIno++ : fileRealIno(disk >> 2);
                st.st_mode = isFolder ? S_IFDIR | 0755 : S_IFREG | 0644;
                st.st_nlink = isFolder ? 2 : 1 + (disk >> 6);
                const FuseAttributes::EntryAnswer answer =
                    FuseAttributes::LookupAnswer(table, target, (disk & 1) ? ENOENT : 0, st, volume, fc, kLog);
                if (!answer.failure && answer.node) {
                    known.push_back(answer.node->ino);
                    if (S_ISDIR(answer.attr.st_mode))
                        folders.insert(answer.node->ino);
                    else
                        folders.erase(answer.node->ino);
                }
                break;
            }
            case 1: {  // forget
                const uint64_t ino = number();
                table.Forget(ino, in.Byte() % 4, kLog);
                break;
            }
            case 2: {  // a listing's name: a folder's own number, a file's shared one
                const FuseInoNode parent = folderNode(number());
                const std::string name = in.Name();
                const uint8_t disk = in.Byte();
                if (parent) {
                    const auto child = parent->children.find(name);
                    const FuseInoNode listed = child != parent->children.end() ? folderNode(child->second) : FuseInoNode();
                    const uint64_t realIno = listed ? listed->realIno : fileRealIno(disk);
                    SyncFileEntry* entry = FuseAttributes::ChildOf(table.EntryOf(*parent, fc), name);
                    known.push_back(table.RegisterListed(parent, name, entry, realIno, kLog));
                }
                break;
            }
            case 3: {  // unlink or rmdir
                const FuseInoNode parent = folderNode(number());
                const std::string name = in.Name();
                if (parent) table.RemoveName(parent, name, kLog);
                break;
            }
            case 4: {  // rename
                const FuseInoNode from = folderNode(number());
                const std::string name = in.Name();
                const FuseInoNode to = folderNode(number());
                const std::string newName = in.Name();
                if (!from || !to) break;
                const auto moving = from->children.find(name);
                if (moving == from->children.end()) break;
                if (const FuseInoNode moved = node(moving->second); moved && encloses(moved, to)) break;
                // As the request does: a replaced name of another file goes first.
                const auto replaced = to->children.find(newName);
                if (replaced != to->children.end() && moving->second != replaced->second)
                    table.RemoveName(to, newName, kLog);
                if (const uint64_t moved = table.MoveName(from, name, to, newName, fc); moved != 0)
                    table.Rebase(moved, table.GetInoPath(*to, fc), fc);
                break;
            }
            case 5: {  // link: the disk refuses a folder's and an existing name
                const FuseInoNode source = node(number());
                const FuseInoNode parent = folderNode(number());
                const std::string name = in.Name();
                if (source && parent && folders.count(source->ino) == 0 && source->children.empty() &&
                    parent->children.count(name) == 0) {
                    const FuseInoNode added = table.AddLink(source, parent, name, source->realIno, nullptr);
                    if (added) known.push_back(added->ino);
                }
                break;
            }
            case 6: {  // a node's path and entry
                if (const FuseInoNode n = node(number())) {
                    table.GetInoPath(*n, fc);
                    table.EntryOf(*n, fc);
                }
                break;
            }
            case 7:
                table.SetEvictableBound(1 + in.Byte() % 4);
                break;
            default:
                table.Reset();
                known.assign(1, FuseInoTable::kRootIno);
                folders = {FuseInoTable::kRootIno};
                break;
        }
    }
    for (const uint64_t ino : known)
        for (const FuseInoNode& n : table.FindAll(ino)) Check(n && n->ino == ino);
    return 0;
}
