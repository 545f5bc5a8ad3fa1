/*
 * Exercises EntryController against an in-memory EntrySource: real entry trees stand in for synced
 * folders, and a recorder keeps the callbacks the controller makes. A typical test builds a tree
 * with FakeSource::Add, points the controller at a folder or a set of entries, sends a
 * notification, then drives time and the message queue by hand. Listings may arrive in two ways:
 * posted ones need Cycle() to run them, while deferred ones wait for Tick() in a later second set
 * with SetSecond(). The fake source, the controller and the recorder are shared through the
 * fixture, so a test must clear recorded calls itself when it wants to check only what follows.
 */
#include "core/services/EntryController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "events/AsyncCoreListeners.h"
#include "core/MessageThreadFixture.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "logging/LogClass.h"
#include "util/path/PathVector.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

using FakeNode = SyncFileEntry;

// A folder of the fake source: a real entry tree rooted at /data/<id>, and
// what the source answers of its entries besides the tree.
struct FakeEntryFolder {
    // The answer GetTransferFacts hands out as it stands. Tests change it in place, and the next
    // query sees the new values.
    EntrySource::TransferFacts facts;
    // Stable text name used by FindTransferByKey. Rename callbacks identify their transfer by it
    // rather than by pointer or id.
    std::string key;
    // Stands for the lifetime of the files controller. Resetting it makes GetReadyFilesController
    // return null for good, whereas fcReady can be switched off and on again.
    std::shared_ptr<int> fcOwner = std::make_shared<int>(0);
    bool fcReady = true;
    std::unique_ptr<tree_fixture::Tree> tree;
    // Keyed by entry address, so a record belongs to one node of one tree. An entry without a
    // record is reported as having no peers.
    std::map<const SyncFileEntry*, std::vector<EntrySource::PeerPieces>> peers;

    SyncFileEntry& root() { return tree->root(); }
};

// The overloads let tests pass fake nodes and fake folders in the same way. For entries the
// conversion is an identity, because FakeNode is an alias of SyncFileEntry.
SyncFileEntry* Handle(FakeNode* node) { return node; }
FakeNode* Node(SyncFileEntry* entry) { return entry; }
// The result is an opaque token: a FakeEntryFolder is not a BaseTransfer, so it may be compared
// and passed back to the source but not dereferenced as a transfer. Folder() is the exact inverse
// and must be given only pointers made here.
BaseTransfer* Handle(FakeEntryFolder* folder) { return reinterpret_cast<BaseTransfer*>(folder); }
FakeEntryFolder* Folder(BaseTransfer* transfer) { return reinterpret_cast<FakeEntryFolder*>(transfer); }

// On disk or not, whatever the pieces say: a pending disk operation hides it.
void SetExists(SyncFileEntry* entry, bool exists) { entry->SetFlag(SyncFileEntry::pendingDiskOperation, !exists); }

// Sets both raw counts together, since progress and presence on disk are derived from the pair.
// With total 3 and held 1 a file shows 33 percent and does not count as on disk.
void SetPieces(SyncFileEntry* entry, uint32_t total, uint32_t held) {
    entry->SetTotalPiecesRaw(total);
    entry->SetHavePiecesRaw(held);
}

// A rename request as it was queued. It is kept and not carried out, so a test decides when and
// with what result the callback runs.
struct Rename {
    BaseTransfer* transfer;
    std::string oldPath;
    std::string newPath;
    RenameFileJobCallback* callback;
};

// Answers the controller's questions from the folder list and records rename requests. Lookups go
// through the folders in the order they were added, which is what gives "first match" in the tests
// a fixed meaning.
class FakeSource : public EntrySource {
public:
    // Held by pointer because the handles given out are raw folder addresses. Storing the folders
    // by value would invalidate those handles when the vector grows.
    std::vector<std::unique_ptr<FakeEntryFolder>> folders;
    std::vector<Rename> renames;

    // Adds a folder that is visible, loaded and ready, so a test has to switch off just the
    // condition it is about. Id 7 yields the key "key7" and the root path "/data/7". The returned
    // pointer stays valid as long as the source does.
    FakeEntryFolder* AddFolder(uint64_t id, bool job = false, bool selective = false) {
        auto folder = std::make_unique<FakeEntryFolder>();
        folder->facts.id = id;
        folder->facts.job = job;
        folder->facts.selective = selective;
        folder->facts.visible = true;
        folder->facts.loaded = true;
        folder->key = "key" + std::to_string(id);
        folder->tree = std::make_unique<tree_fixture::Tree>("/data/" + std::to_string(id));
        folder->root().SetTypeRaw(FT_DIRECTORY);
        folders.push_back(std::move(folder));
        return folders.back().get();
    }

    // Adds path (folders on the way are created) as created entries present
    // on disk (a file with a size holds its one piece); returns the last.
    static FakeNode* Add(FakeEntryFolder* folder, const std::string& path, FileType type, uint64_t size = 0,
                         int64_t mtime = 0) {
        // Walks down from the root one path part at a time, reusing entries that exist and
        // creating the rest. For "docs/inner/deep.txt" the second call under "docs" creates just
        // what is missing below it.
        SyncFileEntry* at = &folder->root();
        const PathVectorT<std::string_view> parts(path, '/');
        for (size_t i = 0; i < parts.size(); ++i) {
            // An entry may have no children array yet, so the null check has to come before the
            // search.
            SyncFileEntry* next = at->GetChildrenArray() ? at->GetChildrenArray()->Find(parts[i]) : nullptr;
            if (next == nullptr) {
                next = folder->tree->New(at, parts[i]);
                // Just the last part takes the requested type; the ones before it become folders.
                // An entry that already exists keeps the type it has, whatever type is passed.
                next->SetTypeRaw(i + 1 == parts.size() ? type : FT_DIRECTORY);
                next->SetStateRaw(SyncFileEntry::kCreated);
                next->SetFlag(SyncFileEntry::exists, true);
                // Type, state and flags are set before the insertion, so the tree receives a
                // finished entry. EXPECT is used since ASSERT cannot return from a function with a
                // result.
                EXPECT_TRUE(folder->tree->tree->InsertEntry(at, next));
            }
            at = next;
        }
        // Size and time are written even when the entry was already there, so adding an existing
        // path again with the default arguments resets both to 0.
        at->SetSizeRaw(size);
        at->SetMTimeRaw(static_cast<uint32_t>(mtime));
        // One piece held of one makes the file complete. A file of size 0 gets no pieces from this
        // helper.
        if (size != 0) SetPieces(at, 1, 1);
        return at;
    }

    std::vector<BaseTransfer*> ListTransfers() override {
        std::vector<BaseTransfer*> out;
        for (auto& folder : folders) out.push_back(Handle(folder.get()));
        return out;
    }
    // Gives null for an unknown id, which is how a watched entry with id 99 comes to be refused.
    BaseTransfer* FindTransferById(uint64_t id) override {
        for (auto& folder : folders)
            if (folder->facts.id == id) return Handle(folder.get());
        return nullptr;
    }
    BaseTransfer* FindTransferByKey(const std::string& key) override {
        for (auto& folder : folders)
            if (folder->key == key) return Handle(folder.get());
        return nullptr;
    }
    TransferFacts GetTransferFacts(BaseTransfer* transfer) override { return Folder(transfer)->facts; }
    // Returns null when the folder is marked not ready or its owner has been reset; otherwise a
    // non-null pointer that shares ownership with fcOwner.
    std::shared_ptr<SyncFilesController> GetReadyFilesController(BaseTransfer* transfer) override {
        FakeEntryFolder* folder = Folder(transfer);
        if (!folder->fcReady || !folder->fcOwner) return nullptr;
        // The aliasing constructor ties the pointer's lifetime to the int in fcOwner. The address
        // is only a token, as there is no SyncFilesController behind it, so it can be tested for
        // null and held but not used.
        return std::shared_ptr<SyncFilesController>(folder->fcOwner,
                                                    reinterpret_cast<SyncFilesController*>(folder->fcOwner.get()));
    }
    SyncFileEntry* FindEntry(BaseTransfer* transfer, const std::string& path) override {
        FakeEntryFolder* folder = Folder(transfer);
        // Both "" and "/" name the root, whose own relative path is empty in the listings and
        // change reports below.
        if (path.empty() || path == "/") return &folder->root();
        return folder->tree->tree->FindByPath(path);
    }
    void GetPeerPieces(BaseTransfer* transfer, SyncFileEntry* entry, std::vector<PeerPieces>& out) override {
        const auto& peers = Folder(transfer)->peers;
        const auto it = peers.find(entry);
        // The output is replaced, not appended to, so results of an earlier entry cannot leak into
        // the next one.
        out = it != peers.end() ? it->second : std::vector<PeerPieces>();
    }
    // Nothing in the tree changes here. A test that wants the rename to finish adds the new entry
    // and calls the stored callback itself.
    void QueueRename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath,
                     RenameFileJobCallback* callback) override {
        renames.push_back({transfer, oldPath, newPath, callback});
    }
};

// Keeps the two paths as copies, so they can be checked after the entries passed to the callback
// are gone.
struct RenameDone {
    BaseTransfer* transfer;
    std::string oldPath;
    std::string newPath;
};

// Stores one element per callback, so the vector sizes count calls and an empty listing is still
// visible as a call. Entries are reduced to their paths, in the order received.
class Recorder : public EntryController::ChangeCallback {
public:
    std::vector<std::vector<std::string>> listings;
    std::vector<std::vector<std::string>> changes;
    std::vector<RenameDone> renames;
    std::vector<std::pair<BaseTransfer*, int64_t>> hooks;

    void OnEntriesChanged(const std::vector<Entry>& entries) override { changes.push_back(Paths(entries)); }
    void OnListing(const std::vector<Entry>& entries) override { listings.push_back(Paths(entries)); }
    void OnRenameDone(BaseTransfer* transfer, const Entry& oldEntry, const Entry& newEntry) override {
        renames.push_back({transfer, oldEntry.path, newEntry.path});
    }
    void OnTransferHook(BaseTransfer* transfer, int64_t value) override { hooks.emplace_back(transfer, value); }

    // Keeps the order of the entries, because many tests check the sorting or the reporting order
    // and not just the set of paths.
    static std::vector<std::string> Paths(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const Entry& e : entries) out.push_back(e.path);
        return out;
    }
};

// A value-initialised id for notifications that need a peer argument; the tests place no meaning
// on which peer it is.
const PeerID kPeer{};

class EntryControllerTest : public MessageThreadFixture {
protected:
    // The base fixture is set up first, then the controller gets its source and callback before
    // any test body runs. The default folder has id 7, and tests use 8 and up for further ones.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        controller->SetSource(source);
        controller->SetChangeCallback(&recorder);
        folder = source->AddFolder(7);
        transfer = Handle(folder);
    }

    // Watches path of the test folder and forgets the set-up's log lines.
    void Watch(const std::string& path, bool recursive) {
        // ASSERT leaves this helper alone and not the calling test, so a failed watch shows up as
        // a failure here while the test carries on.
        ASSERT_TRUE(controller->WatchNode(transfer, path, recursive));
        // Taking the texts empties the list, so a later check sees only what the test itself
        // caused.
        TakeNewLogTexts();
    }
    // Returns null for a path that is not in the tree. The empty path gives the root.
    SyncFileEntry* At(const std::string& path) { return source->FindEntry(transfer, path); }
    std::vector<std::string> List(const std::string& path, bool filesOnly, bool recursive) {
        std::vector<Entry> out;
        // The last argument asks for no watch, so this reads a listing without making the folder
        // the watched node.
        controller->GetEntries(transfer, out, At(path), filesOnly, recursive, false);
        return Recorder::Paths(out);
    }

    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<EntryController> controller = std::make_shared<EntryController>();
    Recorder recorder;
    FakeEntryFolder* folder = nullptr;
    BaseTransfer* transfer = nullptr;
};

// ---- Sorting

Entry Item(const std::string& path, FileType type, uint64_t size, int64_t mtime, bool exists) {
    // Fills in the fields that matter for sorting and leaves the rest at their defaults.
    Entry e;
    e.path = path;
    e.type = type;
    e.size = size;
    e.mtime = mtime;
    e.existsOnDisk = exists;
    return e;
}

// The expected names are without their folder, in the form Entry::GetName returns them.
struct SortCase {
    const char* name;
    bool group;
    int32_t mode;
    bool ascending;
    std::vector<std::string> expected;
};

// Folders come first in name order in every mode, even though "Sub1" has size 99 and "sub2" has
// time 900, and grouping does not split them by disk state. Equal files fall back to ascending
// names whichever way the main key runs: "B" and "a" both have size 30 and keep that order in both
// size cases. Grouping puts files on disk (B, c, z) before absent ones (a, \xc3\xa9) and applies
// the mode within each group.
TEST_F(EntryControllerTest, SortOrders) {
    // Names of mixed case and a non-ASCII byte: byte order puts "B" before "a"
    // and "\xc3\xa9" after "z".
    const std::vector<Entry> items = {
        Item("d/z", FT_FILE, 10, 300, true),          Item("d/sub2", FT_DIRECTORY, 0, 900, true),
        Item("d/a", FT_FILE, 30, 100, false),         Item("d/B", FT_FILE, 30, 200, true),
        Item("d/\xc3\xa9", FT_FILE, 20, 100, false),  Item("d/Sub1", FT_DIRECTORY, 99, 1, false),
        Item("d/c", FT_FILE, 20, 400, true),
    };
    const std::vector<SortCase> cases = {
        {"name", false, 0, false, {"Sub1", "sub2", "B", "a", "c", "z", "\xc3\xa9"}},
        {"name ignores ascending", false, 0, true, {"Sub1", "sub2", "B", "a", "c", "z", "\xc3\xa9"}},
        {"name grouped", true, 0, false, {"Sub1", "sub2", "B", "c", "z", "a", "\xc3\xa9"}},
        {"size descending", false, 1, false, {"Sub1", "sub2", "B", "a", "c", "\xc3\xa9", "z"}},
        {"size ascending", false, 1, true, {"Sub1", "sub2", "z", "c", "\xc3\xa9", "B", "a"}},
        {"size descending grouped", true, 1, false, {"Sub1", "sub2", "B", "c", "z", "a", "\xc3\xa9"}},
        {"time descending", false, 2, false, {"Sub1", "sub2", "c", "z", "B", "a", "\xc3\xa9"}},
        {"time ascending", false, 2, true, {"Sub1", "sub2", "a", "\xc3\xa9", "B", "z", "c"}},
        {"time ascending grouped", true, 2, true, {"Sub1", "sub2", "B", "z", "c", "a", "\xc3\xa9"}},
        {"unknown mode sorts by name", false, 9, true, {"Sub1", "sub2", "B", "a", "c", "z", "\xc3\xa9"}},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.name);
        controller->SetSortOrder(c.group, c.mode, c.ascending);
        // SortEntries works in place, so each case starts from a fresh copy. Sorting the previous
        // result would let one case's order influence the ties of the next.
        std::vector<Entry> sorted = items;
        controller->SortEntries(sorted);
        std::vector<std::string> names;
        for (const Entry& e : sorted) names.emplace_back(e.GetName());
        EXPECT_THAT(names, ElementsAreArray(c.expected));
    }
}

// ---- Listing filters

struct FilterCase {
    const char* name;
    const char* folder;
    bool filesOnly;
    bool recursive;
    std::vector<std::string> expected;
};

// Deleted entries, symlinks, streams and ignored entries are left out of a listing, while an
// unrelated flag such as hasRemoteCopy does not hide a file.
TEST_F(EntryControllerTest, ListingFilters) {
    FakeSource::Add(folder, "top.txt", FT_FILE);
    FakeSource::Add(folder, "docs/b.txt", FT_FILE);
    FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    FakeSource::Add(folder, "docs/inner/deep.txt", FT_FILE);
    // Add returns the entry, so it can be spoiled after it has been inserted as a normal created
    // one.
    FakeSource::Add(folder, "docs/gone.txt", FT_FILE)->SetStateRaw(SyncFileEntry::kDeleted);
    FakeSource::Add(folder, "docs/link", FT_SYMLINK);
    FakeSource::Add(folder, "docs/a.txt:stream", FT_STREAM);
    FakeSource::Add(folder, "docs/ignored.tmp", FT_FILE)->SetFlag(SyncFileEntry::ignored, true);
    FakeSource::Add(folder, "docs/other-flags", FT_FILE)->SetFlag(SyncFileEntry::hasRemoteCopy, true);
    FakeSource::Add(folder, "docs/skipped/x.txt", FT_FILE);
    At("docs/skipped")->SetFlag(SyncFileEntry::ignored, true);  // an ignored folder; its children still count

    // "docs/skipped" is missing from each result, yet "docs/skipped/x.txt" appears in the
    // recursive ones: an ignored folder is hidden itself but still walked. The last case lists
    // below a file, which has no children and yields nothing.
    const std::vector<FilterCase> cases = {
        {"children", "docs", false, false,
         {"docs/inner", "docs/a.txt", "docs/b.txt", "docs/other-flags"}},
        {"children, files only", "docs", true, false, {"docs/a.txt", "docs/b.txt", "docs/other-flags"}},
        {"subtree", "docs", false, true,
         {"docs/inner", "docs/a.txt", "docs/b.txt", "docs/inner/deep.txt", "docs/other-flags",
          "docs/skipped/x.txt"}},
        {"subtree, files only", "docs", true, true,
         {"docs/a.txt", "docs/b.txt", "docs/inner/deep.txt", "docs/other-flags", "docs/skipped/x.txt"}},
        {"root children", "", false, false, {"docs", "top.txt"}},
        {"empty folder", "docs/inner/deep.txt", false, true, {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(List(c.folder, c.filesOnly, c.recursive), ElementsAreArray(c.expected));
        // The files-only choice is remembered even though these listings do not set a watch.
        EXPECT_EQ(controller->IsFilesOnly(), c.filesOnly);
    }
}

// Each call trips a different check: no transfer, no ready files controller, no such node. A
// refused request must leave the earlier watch as it was.
TEST_F(EntryControllerTest, ListingFailuresAreLoggedAndKeepTheWatch) {
    FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", true);
    std::vector<Entry> out;

    controller->GetEntries(nullptr, out, At("docs"), true, false, true);
    // The switch is turned back on after the call, so that the next failure can come only from the
    // missing node.
    folder->fcReady = false;
    controller->GetEntries(transfer, out, At("docs"), true, false, true);
    folder->fcReady = true;
    controller->GetEntries(transfer, out, nullptr, true, false, true);
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("Failed to get entries: transfer is null",
                                               "Failed to get entries: fc is null",
                                               "Failed to get entries: node not found"));

    EXPECT_FALSE(controller->WatchNode(nullptr, "docs", false));
    folder->fcReady = false;
    EXPECT_FALSE(controller->WatchNode(transfer, "docs", false));
    folder->fcReady = true;
    EXPECT_FALSE(controller->WatchNode(transfer, "nowhere", false));
    EXPECT_THAT(TakeNewLogTexts(), ElementsAre("Failed to watch node: transfer is null",
                                               "Failed to watch node: fc is null",
                                               "Failed to watch node: node not found"));
    // The refused calls asked for files only and no recursion, the opposite of the watch set at
    // the start. Had any of them been stored, the last two checks would show it.
    EXPECT_TRUE(controller->HasWatchedNode());
    EXPECT_TRUE(controller->IsRecursive());
    EXPECT_FALSE(controller->IsFilesOnly());
}

// A controller that was never given a source must answer each request with nothing, and its Tick
// must do no harm.
TEST_F(EntryControllerTest, WithoutSourceNothingIsListedOrFound) {
    auto bare = std::make_shared<EntryController>();
    std::vector<Entry> out;
    bare->GetEntries(transfer, out, nullptr, false, false, true);
    EXPECT_FALSE(bare->WatchNode(transfer, "", false));
    EXPECT_FALSE(bare->FindEntry("x").has_value());
    EXPECT_FALSE(bare->Search("x").has_value());
    bare->Tick();
    EXPECT_FALSE(bare->HasWatchedNode());
}

// Moving the watch to a new folder by GetEntries also discards the records of individually watched
// entries. A caller therefore has to call SetWatchedEntries after GetEntries, as the later tests
// do.
TEST_F(EntryControllerTest, GetEntriesWithWatchWatchesTheFolderAndDropsWatchedEntries) {
    FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    controller->SetWatchedEntries({{At("docs/a.txt"), 7}});
    ASSERT_EQ(controller->WatchedEntryCount(), 1u);
    std::vector<Entry> out;
    controller->GetEntries(transfer, out, At("docs"), true, true, true);
    EXPECT_TRUE(controller->HasWatchedNode());
    EXPECT_TRUE(controller->IsRecursive());
    EXPECT_TRUE(controller->IsFilesOnly());
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
}

// ---- Snapshots

TEST_F(EntryControllerTest, SnapshotProgressAndFlags) {
    FakeNode* file = FakeSource::Add(folder, "docs/f.bin", FT_FILE, 100, 5);
    // Replaces the single complete piece that Add gave the file, so that 1 of 3 held yields 100 /
    // 3 = 33.
    SetPieces(file, 3, 1);
    file->SetFlag(SyncFileEntry::selected, true);
    file->SetFlag(SyncFileEntry::hasRemoteCopy, true);
    Entry e = controller->MakeEntry(Handle(file), transfer);
    EXPECT_EQ(e.transferId, 7u);
    EXPECT_EQ(e.path, "docs/f.bin");
    EXPECT_EQ(e.fullPath, "/data/7/docs/f.bin");
    EXPECT_EQ(e.progress, 33);  // truncated
    EXPECT_TRUE(e.selected);
    // One piece of three: not on disk, and no peer offers it.
    EXPECT_FALSE(e.existsOnDisk || e.available);
    EXPECT_TRUE(e.hasRemoteCopy);
    EXPECT_EQ(e.mtime, 5);
    // With all pieces held the file counts as on disk, which alone makes it available, with no
    // peer needed.
    SetPieces(file, 3, 3);
    e = controller->MakeEntry(Handle(file), transfer);
    EXPECT_EQ(e.progress, 100);
    EXPECT_TRUE(e.existsOnDisk && e.available && e.hasRemoteCopy);
    // A plain synchronised folder selects everything.
    EXPECT_TRUE(e.alwaysSelected);
    EXPECT_FALSE(e.selectable);

    // An empty file shows 0 even though it still holds 3 of 3 pieces, so size is looked at before
    // the piece counts.
    file->SetSizeRaw(0);
    EXPECT_EQ(controller->MakeEntry(Handle(file), transfer).progress, 0);
    file->SetSizeRaw(100);
    // A total of 0 pieces must give 0 and not reach a division.
    SetPieces(file, 0, 0);
    EXPECT_EQ(controller->MakeEntry(Handle(file), transfer).progress, 0);

    FakeNode* dir = Node(At("docs"));
    // The folder is given complete pieces and a size so that a progress of 0 can come only from
    // its being a folder. Availability and the remote copy are reported as true although it is off
    // disk and no flag was set.
    SetPieces(dir, 2, 2);
    dir->SetSizeRaw(10);
    SetExists(dir, false);
    Entry d = controller->MakeEntry(Handle(dir), transfer);
    EXPECT_EQ(d.progress, 0);
    EXPECT_TRUE(d.available && d.hasRemoteCopy);
}

// In a selective folder alwaysSelected comes from the entry's own flag, while selectable depends
// on the parent: an entry below an always-selected folder cannot be chosen separately.
TEST_F(EntryControllerTest, SelectiveFolderTakesSelectabilityFromTheParent) {
    FakeEntryFolder* selective = source->AddFolder(8, false, true);
    FakeNode* top = FakeSource::Add(selective, "top", FT_FILE);
    FakeNode* inner = FakeSource::Add(selective, "d/inner", FT_FILE);
    // Setting the flag on "top" also shows that an entry's own flag does not take away its
    // selectability.
    top->SetFlag(SyncFileEntry::alwaysSelected, true);
    source->FindEntry(Handle(selective), "d")->SetFlag(SyncFileEntry::alwaysSelected, true);

    Entry t = controller->MakeEntry(Handle(top), Handle(selective));
    EXPECT_TRUE(t.alwaysSelected);
    EXPECT_TRUE(t.selectable);  // a child of the root
    Entry i = controller->MakeEntry(Handle(inner), Handle(selective));
    EXPECT_FALSE(i.alwaysSelected);
    EXPECT_FALSE(i.selectable);
    // Clearing the flag on "d" alone turns "d/inner" selectable, with nothing changed on the file
    // itself.
    source->FindEntry(Handle(selective), "d")->SetFlag(SyncFileEntry::alwaysSelected, false);
    EXPECT_TRUE(controller->MakeEntry(Handle(inner), Handle(selective)).selectable);

    // A job keeps the values too.
    FakeEntryFolder* job = source->AddFolder(9, true);
    // The file has no alwaysSelected flag and the snapshot says so, whereas a plain folder reports
    // true regardless of the flag.
    EXPECT_FALSE(controller->MakeEntry(Handle(FakeSource::Add(job, "j/x", FT_FILE)), Handle(job)).alwaysSelected);
}

struct AvailabilityCase {
    const char* name;
    int32_t kind;
    bool exists;
    bool remote;
    // Each record holds, in order, whether the peer is connected, whether it has the file, and how
    // many pieces it is missing.
    std::vector<EntrySource::PeerPieces> peers;
    bool available;
    int32_t progress;
};

// A file that is not on disk is available when one peer is both connected and a holder; either
// condition alone is not enough. For kind 4 without a remote copy, progress follows the connected
// peer that misses most: 3 of 4 pieces gives 75, and no peers gives 0. In the other cases it is
// the local share, 2 of 4 giving 50.
TEST_F(EntryControllerTest, FileAvailabilityFromPeers) {
    const std::vector<AvailabilityCase> cases = {
        {"on disk with remote copy", 0, true, true, {}, true, 100},
        {"missing, no peers", 0, false, true, {}, false, 50},
        {"missing, peer offline", 0, false, true, {{false, true, 4}}, false, 50},
        {"missing, connected peer without it", 0, false, true, {{true, false, 4}}, false, 50},
        {"missing, connected holder", 0, false, false, {{true, false, 0}, {true, true, 4}}, true, 50},
        {"kind 4 local only, no peers", 4, true, false, {}, true, 0},
        {"kind 4 local only, largest share missing at a peer", 4, true, false,
         {{true, true, 3}, {true, true, 1}, {false, true, 0}}, true, 75},
        {"kind 4 with remote copy keeps piece progress", 4, false, true, {{true, true, 0}}, true, 50},
    };
    // The size must not be 0, because an empty file shows progress 0 whatever its pieces say.
    FakeNode* file = FakeSource::Add(folder, "f", FT_FILE, 10);

    for (const AvailabilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        folder->facts.filesControllerKind = c.kind;
        // Present on disk means every piece held; otherwise half of them.
        SetPieces(file, 4, c.exists ? 4 : 2);
        file->SetFlag(SyncFileEntry::hasRemoteCopy, c.remote);
        // Assigning replaces the peers of the previous case, so an empty list really means none.
        folder->peers[file] = c.peers;
        Entry e = controller->MakeEntry(Handle(file), transfer);
        EXPECT_EQ(e.available, c.available);
        EXPECT_EQ(e.hasRemoteCopy, c.remote);
        EXPECT_EQ(e.progress, c.progress);
    }
}

// Path, type and size may differ without two snapshots counting as different on screen. The tick
// relies on this comparison to decide whether a watched entry is worth reporting.
TEST(EntrySnapshot, EqualForDisplayIgnoresPathTypeAndSize) {
    Entry a;
    a.path = "x";
    a.size = 1;
    Entry b = a;
    b.path = "y";
    b.type = FT_DIRECTORY;
    b.size = 2;
    EXPECT_TRUE(a.EqualForDisplay(b));
    // Each function changes a single field, so a field dropped from the comparison fails on its
    // own index. A new field shown to the user needs a line here.
    const std::vector<void (*)(Entry&)> changes = {
        [](Entry& e) { e.progress = 1; },      [](Entry& e) { e.selected = true; },
        [](Entry& e) { e.existsOnDisk = true; }, [](Entry& e) { e.mtime = 1; },
        [](Entry& e) { e.alwaysSelected = true; }, [](Entry& e) { e.selectable = true; },
        [](Entry& e) { e.available = true; },  [](Entry& e) { e.hasRemoteCopy = true; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        Entry c = a;
        changes[i](c);
        EXPECT_FALSE(a.EqualForDisplay(c)) << i;
    }
}

// ---- Lookups

TEST_F(EntryControllerTest, FindEntryTakesTheFirstVisibleLoadedFolder) {
    // Five folders hold the same path, and the first three each fail one condition: not visible,
    // not loaded, files controller not ready. Id 10 is the first to pass all of them.
    FakeEntryFolder* hidden = folder;
    hidden->facts.visible = false;
    FakeSource::Add(hidden, "a.txt", FT_FILE);
    FakeEntryFolder* unloaded = source->AddFolder(8);
    unloaded->facts.loaded = false;
    FakeSource::Add(unloaded, "a.txt", FT_FILE);
    FakeEntryFolder* notReady = source->AddFolder(9);
    notReady->fcReady = false;
    FakeSource::Add(notReady, "a.txt", FT_FILE);
    FakeEntryFolder* good = source->AddFolder(10);
    FakeSource::Add(good, "a.txt", FT_FILE);
    // A later folder that would also qualify proves that the search stops at the first match.
    FakeSource::Add(source->AddFolder(11), "a.txt", FT_FILE);

    std::optional<Entry> found = controller->FindEntry("a.txt");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->transferId, 10u);
    EXPECT_FALSE(controller->FindEntry("b.txt").has_value());
}

// Several files contain "match", so the one returned shows the walking order. Deleted entries,
// symlinks and streams hold the word too and must not be found.
TEST_F(EntryControllerTest, SearchWalksPostOrderAndSkipsNonFiles) {
    FakeSource::Add(folder, "match-dir/inner-match.txt", FT_FILE);
    FakeSource::Add(folder, "match-top.txt", FT_FILE);
    FakeSource::Add(folder, "z/match-deleted", FT_FILE)->SetStateRaw(SyncFileEntry::kDeleted);
    FakeSource::Add(folder, "z/match-link", FT_SYMLINK);
    FakeSource::Add(folder, "z/match-stream", FT_STREAM);
    FakeSource::Add(folder, "z/last-match", FT_FILE);

    std::optional<Entry> found = controller->Search("match");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "match-dir/inner-match.txt");  // children before their folder
    // Matched against the partial-download path, never folders.
    ASSERT_TRUE(controller->Search("match-top.txt.!sync").has_value());
    // Here the query fits the folder's name plus the suffix, so a failure to match comes from its
    // being a folder.
    EXPECT_FALSE(controller->Search("match-dir.!sync").has_value());
    EXPECT_FALSE(controller->Search("match-link").has_value());
    EXPECT_FALSE(controller->Search("match-stream").has_value());
    EXPECT_FALSE(controller->Search("match-deleted").has_value());

    // The search goes on to the next folder when the first has no match, and passes over a folder
    // once it is not visible.
    FakeEntryFolder* second = source->AddFolder(8);
    FakeSource::Add(second, "only-here", FT_FILE);
    found = controller->Search("only-here");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->transferId, 8u);
    second->facts.visible = false;
    EXPECT_FALSE(controller->Search("only-here").has_value());
}

// ---- Listings of the watched node

TEST_F(EntryControllerTest, TwoNotificationsInOneSecondGiveOneListingNowAndOneNext) {
    // At most one listing runs per second for ordinary notifications. The first one is posted
    // straight away; later ones in that second raise the pending mark, which a Tick in a later
    // second turns into a listing.
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", false);
    controller->OnLocalFileAdded(Handle(file), transfer);
    // A posted listing does not count as pending; the mark stands for a further one that is still
    // owed.
    EXPECT_FALSE(controller->IsUpdatePending());
    Cycle();
    ASSERT_EQ(recorder.listings.size(), 1u);
    EXPECT_THAT(recorder.listings[0], ElementsAre("docs/a.txt"));

    FakeSource::Add(folder, "docs/b.txt", FT_FILE);
    controller->OnLocalFileAdded(At("docs/b.txt"), transfer);
    EXPECT_TRUE(controller->IsUpdatePending());
    Cycle();
    controller->Tick();  // same second
    EXPECT_EQ(recorder.listings.size(), 1u);

    SetSecond(1001);
    // No Cycle() is needed before the check, since the tick makes the owed listing itself.
    controller->Tick();
    ASSERT_EQ(recorder.listings.size(), 2u);
    EXPECT_THAT(recorder.listings[1], ElementsAre("docs/a.txt", "docs/b.txt"));
    EXPECT_FALSE(controller->IsUpdatePending());
    // With the mark cleared, further ticks have nothing to list.
    controller->Tick();
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 2u);
}

// The second notification finds a listing already posted and sets the pending mark. When the
// posted listing runs it covers both changes and clears the mark, so the next second brings no
// extra listing.
TEST_F(EntryControllerTest, NotificationsBeforeThePostedListingRunShareIt) {
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", false);
    controller->OnLocalFileAdded(Handle(file), transfer);
    controller->OnLocalFileChanged(Handle(file), transfer);
    EXPECT_TRUE(controller->IsUpdatePending());
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);
    EXPECT_FALSE(controller->IsUpdatePending());
    SetSecond(1001);
    controller->Tick();
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);
}

// A forced update runs inside the call, without Cycle(), and is not held to one per second: two
// calls in a row give two listings.
TEST_F(EntryControllerTest, ForcedUpdateListsAtOnce) {
    FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    FakeSource::Add(folder, "docs/sub", FT_DIRECTORY);
    std::vector<Entry> out;
    // Sets the watch together with its files-only choice, which UpdateNode then reuses; "docs/sub"
    // would otherwise be listed as well.
    controller->GetEntries(transfer, out, At("docs"), true, false, true);
    controller->UpdateNode(true);
    ASSERT_EQ(recorder.listings.size(), 1u);
    EXPECT_THAT(recorder.listings[0], ElementsAre("docs/a.txt"));  // files only as stored
    controller->UpdateNode(true);
    EXPECT_EQ(recorder.listings.size(), 2u);
}

struct ScopeCase {
    const char* name;
    const char* watched;
    bool recursive;
    const char* changed;
    bool lists;
};

// Without recursion just direct children of the watched folder matter; with it, anything below
// does. The watched folder itself is not part of its own listing.
TEST_F(EntryControllerTest, WhichChangesReachTheListing) {
    // "docsx" begins with the same letters as "docs", so a plain prefix comparison without the
    // separator would wrongly take "docsx/d.txt" as inside.
    for (const char* path : {"a.txt", "docs/a.txt", "docs/sub/b.txt", "docs/sub/deeper/c.txt", "docsx/d.txt"})
        FakeSource::Add(folder, path, FT_FILE);
    const std::vector<ScopeCase> cases = {
        {"child", "docs", false, "docs/a.txt", true},
        {"grandchild, not recursive", "docs", false, "docs/sub/b.txt", false},
        {"grandchild, recursive", "docs", true, "docs/sub/b.txt", true},
        {"deeper, recursive", "docs", true, "docs/sub/deeper/c.txt", true},
        {"name sharing a prefix", "docs", true, "docsx/d.txt", false},
        {"sibling of the folder", "docs", true, "a.txt", false},
        {"the folder itself", "docs", true, "docs", false},
        {"root child", "", false, "a.txt", true},
        {"root, recursive", "", true, "docs/sub/deeper/c.txt", true},
    };
    int64_t second = 1000;
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a second of its own. Otherwise the limit on listings would defer a due
        // one, and the case would fail for the wrong reason.
        SetSecond(++second);
        Watch(c.watched, c.recursive);
        // Clearing after the watch leaves only listings caused by the notification.
        recorder.listings.clear();
        controller->OnRemoteFileAdded(At(c.changed), transfer, kPeer);
        Cycle();
        EXPECT_EQ(recorder.listings.size(), c.lists ? 1u : 0u);
    }
}

// Both folders contain "docs/a.txt", so the path alone would match. The transfer has to be
// compared too.
TEST_F(EntryControllerTest, ChangesInOtherFoldersDoNotList) {
    FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    FakeEntryFolder* other = source->AddFolder(8);
    FakeNode* same = FakeSource::Add(other, "docs/a.txt", FT_FILE);
    Watch("docs", true);
    controller->OnLocalFileAdded(Handle(same), Handle(other));
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());
}

// A finished download changes whether a file is on disk, and that affects the order only while
// files are grouped by it. Without grouping no new listing is needed.
TEST_F(EntryControllerTest, DownloadCompleteListsOnlyWhileGrouping) {
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", false);
    controller->OnFileDownloadingComplete(Handle(file), transfer, true);
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());
    controller->SetSortOrder(true, 0, false);
    controller->OnFileDownloadingComplete(Handle(file), transfer, true);
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);
}

// At the time of removal one listing is posted and another is pending. Both must come to nothing,
// and so must notifications that still arrive for that transfer afterwards.
TEST_F(EntryControllerTest, RemovingTheWatchedTransferStopsListings) {
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", false);
    controller->OnLocalFileAdded(Handle(file), transfer);  // posts a listing
    controller->OnLocalFileAdded(Handle(file), transfer);  // pending
    controller->OnTransferRemoved(transfer);
    EXPECT_FALSE(controller->HasWatchedNode());
    EXPECT_FALSE(controller->IsUpdatePending());
    Cycle();
    SetSecond(1001);
    controller->Tick();
    controller->OnLocalFileAdded(Handle(file), transfer);
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());
}

// The posted task outlives the controller here, so it has to notice that its target is gone before
// doing anything.
TEST_F(EntryControllerTest, NoListingAfterTheControllerIsGone) {
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    Watch("docs", false);
    controller->OnLocalFileAdded(Handle(file), transfer);
    controller.reset();
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());
}

// ---- Transfer notifications

TEST_F(EntryControllerTest, TransferNotificationsDropWatchesOfThatTransfer) {
    FakeNode* mine = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    FakeEntryFolder* other = source->AddFolder(8);
    FakeNode* theirs = FakeSource::Add(other, "b.txt", FT_FILE);
    FakeEntryFolder* job = source->AddFolder(9, true);
    FakeNode* jobs = FakeSource::Add(job, "c.txt", FT_FILE);

    // The order inside matters: GetEntries with a watch drops the watched entries, so the three
    // records must be set after it.
    auto setUp = [&] {
        std::vector<Entry> out;
        controller->GetEntries(transfer, out, At("docs"), true, true, true);
        controller->SetWatchedEntries({{Handle(mine), 7}, {Handle(theirs), 8}, {Handle(jobs), 9}});
        ASSERT_EQ(controller->WatchedEntryCount(), 3u);
    };

    setUp();
    // The transfer is not the watched one, so just its own record goes, taking the count from 3 to
    // 2, and the watched node stays.
    controller->OnTransferFilesControllerLoaded(Handle(other));
    EXPECT_TRUE(controller->HasWatchedNode());
    EXPECT_EQ(controller->WatchedEntryCount(), 2u);
    controller->OnTransferPropertyChanged(Handle(job), 2);  // a job keeps its records
    controller->OnTransferPropertyChanged(Handle(other), 1);
    EXPECT_EQ(controller->WatchedEntryCount(), 2u);

    // This is the transfer of the watched node, so the whole watch is dropped: the count falls
    // from 2 to 0, which includes the job's record although that belongs to another transfer.
    controller->OnTransferPropertyChanged(transfer, 2);
    EXPECT_FALSE(controller->HasWatchedNode());
    EXPECT_FALSE(controller->IsFilesOnly());
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);

    setUp();
    controller->OnTransferRemoved(Handle(job));
    EXPECT_EQ(controller->WatchedEntryCount(), 2u);
    // Loading has the same effect on the watched transfer: the two records left, for ids 7 and 8,
    // both go.
    controller->OnTransferFilesControllerLoaded(transfer);
    EXPECT_FALSE(controller->HasWatchedNode());
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
}

// One listing is posted and one pending when Clear runs. Besides resetting the state, it must keep
// the posted one from reaching the callback.
TEST_F(EntryControllerTest, ClearForgetsEverything) {
    FakeNode* file = FakeSource::Add(folder, "docs/a.txt", FT_FILE);
    std::vector<Entry> out;
    controller->GetEntries(transfer, out, At("docs"), true, true, true);
    controller->SetWatchedEntries({{Handle(file), 7}});
    controller->OnLocalFileAdded(Handle(file), transfer);
    controller->OnLocalFileAdded(Handle(file), transfer);
    controller->Clear();
    EXPECT_FALSE(controller->HasWatchedNode());
    EXPECT_FALSE(controller->IsFilesOnly());
    EXPECT_FALSE(controller->IsRecursive());
    EXPECT_FALSE(controller->IsUpdatePending());
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());
}

// ---- Watched entries and the tick

TEST_F(EntryControllerTest, SetWatchedEntriesKeepsOnlyReadyLoadedTransfers) {
    FakeNode* a = FakeSource::Add(folder, "a", FT_FILE);
    FakeEntryFolder* unloaded = source->AddFolder(8);
    unloaded->facts.loaded = false;
    FakeEntryFolder* notReady = source->AddFolder(9);
    notReady->fcReady = false;
    // Of four records one survives: id 8 is not loaded, id 9 has no ready files controller, and no
    // folder has id 99.
    controller->SetWatchedEntries({{Handle(a), 7},
                                   {Handle(FakeSource::Add(unloaded, "b", FT_FILE)), 8},
                                   {Handle(FakeSource::Add(notReady, "c", FT_FILE)), 9},
                                   {Handle(a), 99}});
    EXPECT_EQ(controller->WatchedEntryCount(), 1u);
    // Each call replaces the whole set, so an empty list removes everything.
    controller->SetWatchedEntries({});
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
}

// A new record has no earlier snapshot, so the first tick reports it even though nothing changed.
// After that, an entry is reported when its snapshot differs for display.
TEST_F(EntryControllerTest, TickReportsNewRecordsOnceThenOnlyDisplayChanges) {
    FakeNode* a = FakeSource::Add(folder, "x/a", FT_FILE, 5, 10);
    FakeNode* b = FakeSource::Add(folder, "y/b", FT_FILE, 5, 10);
    controller->SetWatchedEntries({{Handle(a), 7}, {Handle(b), 7}});
    controller->Tick();
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_THAT(recorder.changes[0], ElementsAre("x/a", "y/b"));
    controller->Tick();
    EXPECT_EQ(recorder.changes.size(), 1u);

    b->SetSizeRaw(99);  // not shown
    controller->Tick();
    EXPECT_EQ(recorder.changes.size(), 1u);
    b->SetMTimeRaw(11);
    controller->Tick();
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_THAT(recorder.changes[1], ElementsAre("y/b"));
    controller->Tick();
    EXPECT_EQ(recorder.changes.size(), 2u);
}

// A notification marks the watched folders that contain the changed entry, and the next tick
// reports them even if their own snapshots are unchanged. Reports follow the order in which the
// entries were registered, which is why the root comes last.
TEST_F(EntryControllerTest, NotificationsMarkContainingFoldersDirty) {
    FakeNode* file = FakeSource::Add(folder, "p/q/file", FT_FILE);
    FakeSource::Add(folder, "p/other", FT_FILE);
    FakeEntryFolder* second = source->AddFolder(8);
    FakeSource::Add(second, "p/q/file", FT_FILE);
    controller->SetWatchedEntries({{At("p"), 7},
                                   {At("p/q"), 7},
                                   {At(""), 7},
                                   {Handle(file), 7},
                                   {At("p/other"), 7},
                                   {source->FindEntry(Handle(second), "p"), 8}});
    // Uses up the first report that each new record gets, so that what follows is due to the marks
    // alone.
    controller->Tick();
    recorder.changes.clear();

    controller->OnLocalFileChanged(Handle(file), transfer);
    controller->Tick();
    // Folders on the way, the root included; a file is never marked, nor a
    // folder of the same path in another transfer.
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_THAT(recorder.changes[0], ElementsAre("p", "p/q", ""));

    // A later notification elsewhere clears the marks of an earlier one.
    controller->OnLocalFileChanged(Handle(file), transfer);
    controller->OnLocalFileAdded(At("p/other"), transfer);
    controller->Tick();
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_THAT(recorder.changes[1], ElementsAre("p", ""));
}

// When a changed entry may need a new place in the watched folder's order, the tick asks for a
// listing in place of the change reports.
TEST_F(EntryControllerTest, AChangeThatMovesAListedEntryAsksForAListing) {
    FakeNode* a = FakeSource::Add(folder, "docs/a", FT_FILE, 10, 1);
    FakeNode* outside = FakeSource::Add(folder, "else/z", FT_FILE, 10, 1);
    controller->SetSortOrder(false, EntryController::kSortBySize, false);
    Watch("docs", false);
    // The outside entry is registered first, so its change is found before the one that calls for
    // a listing. That report must then be withheld and not lost.
    controller->SetWatchedEntries({{Handle(outside), 7}, {Handle(a), 7}});
    controller->Tick();
    recorder.changes.clear();

    outside->SetMTimeRaw(2);
    a->SetSizeRaw(20);
    controller->Tick();
    Cycle();
    // The listing replaces the change reports; "else/z" is reported next time.
    EXPECT_THAT(recorder.changes, IsEmpty());
    ASSERT_EQ(recorder.listings.size(), 1u);

    // The snapshot of "docs/a" was already updated, so it stays quiet, while "else/z" still
    // differs from its old snapshot and is reported now.
    SetSecond(1001);
    controller->Tick();
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);  // no listing again for the same change
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_THAT(recorder.changes[0], ElementsAre("else/z"));

    // By size, a new time is only a display change.
    SetSecond(1002);
    a->SetMTimeRaw(5);
    controller->Tick();
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_THAT(recorder.changes[1], ElementsAre("docs/a"));
}

// Disk state is a mere display change while files are sorted by name alone, but it moves a file
// between groups once grouping is on.
TEST_F(EntryControllerTest, GroupingMakesTheDiskStateDecideThePlace) {
    FakeNode* a = FakeSource::Add(folder, "docs/a", FT_FILE, 10, 1);
    Watch("docs", false);
    controller->SetWatchedEntries({{Handle(a), 7}});
    controller->Tick();
    SetExists(a, false);
    controller->Tick();
    Cycle();
    EXPECT_THAT(recorder.listings, IsEmpty());

    controller->SetSortOrder(true, EntryController::kSortByName, false);
    SetExists(a, true);
    controller->Tick();
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);
}

// The dropped record comes first in the list, so this also shows that removing it does not make
// the tick skip the one after it.
TEST_F(EntryControllerTest, TickDropsRecordsWhoseFilesControllerIsGone) {
    FakeNode* mine = FakeSource::Add(folder, "docs/a", FT_FILE);
    FakeEntryFolder* other = source->AddFolder(8);
    FakeNode* theirs = FakeSource::Add(other, "b", FT_FILE);
    Watch("docs", false);
    controller->SetWatchedEntries({{Handle(theirs), 8}, {Handle(mine), 7}});
    controller->Tick();
    recorder.changes.clear();

    other->fcOwner.reset();
    mine->SetMTimeRaw(3);
    controller->Tick();
    EXPECT_EQ(controller->WatchedEntryCount(), 1u);
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_THAT(recorder.changes[0], ElementsAre("docs/a"));
    // The lost transfer is not the watched one, so no listing is due.
    EXPECT_THAT(recorder.listings, IsEmpty());

    // Now the watched folder's own files controller is gone. The tick removes the last record and
    // makes a listing itself, as no Cycle() runs before the check.
    folder->fcOwner.reset();
    controller->Tick();
    EXPECT_EQ(controller->WatchedEntryCount(), 0u);
    EXPECT_EQ(recorder.listings.size(), 1u);
}

// ---- Renames

TEST_F(EntryControllerTest, RenameWithoutFilesControllerReportsAnAssertion) {
    LogOutputSpec toStderr;
    toStderr.mode = kLogOutputStderr;
    ASSERT_TRUE(OpenLogOutput(toStderr));
    TakeNewLogTexts();
    folder->fcReady = false;
    controller->Rename(transfer, "a", "b");
    controller->Rename(nullptr, "a", "b");
    // The lines are collected while the log output is still open, and it is closed before the
    // checks.
    std::vector<std::string> lines = TakeNewLogTexts();
    CloseLogOutput();
    // A transfer that is not ready and a null transfer end at the same assertion with the same
    // text, and neither request reaches the source.
    EXPECT_THAT(lines, ElementsAre("assert failed sync/core/EntryController:418",
                                   "assert failed sync/core/EntryController:418"));
    EXPECT_THAT(source->renames, IsEmpty());
}

TEST_F(EntryControllerTest, RenameQueuesAJobAndReportsItsResult) {
    FakeSource::Add(folder, "docs/old", FT_FILE);
    controller->Rename(transfer, "docs/old", "docs/new");
    ASSERT_EQ(source->renames.size(), 1u);
    // The controller itself is the callback. The cast gives the address of that base, which need
    // not equal the controller's own address.
    EXPECT_EQ(source->renames[0].callback, static_cast<RenameFileJobCallback*>(controller.get()));
    EXPECT_EQ(source->renames[0].oldPath, "docs/old");

    Watch("docs", false);
    FakeNode* renamed = FakeSource::Add(folder, "docs/new", FT_FILE);
    RenameFileJobCallback* callback = source->renames[0].callback;
    // The transfer is named by its key and found again through the source. "docs/old" can still be
    // looked up because the fake did not carry out the rename.
    callback->OnRenameFinished("key7", At("docs/old"), Handle(renamed));
    ASSERT_EQ(recorder.renames.size(), 1u);
    EXPECT_EQ(recorder.renames[0].transfer, transfer);
    EXPECT_EQ(recorder.renames[0].oldPath, "docs/old");
    EXPECT_EQ(recorder.renames[0].newPath, "docs/new");
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);

    // A key that matches no folder is ignored, so the count of reported renames stays at 1.
    callback->OnRenameFinished("unknown", At("docs/old"), Handle(renamed));
    EXPECT_EQ(recorder.renames.size(), 1u);
    callback->OnTransferLookup("key7", 42);
    EXPECT_THAT(recorder.hooks, ElementsAre(std::make_pair(transfer, int64_t{42})));
}

TEST_F(EntryControllerTest, RenamingTheWatchedFolderListsOnce) {
    FakeNode* oldNode = FakeSource::Add(folder, "docs", FT_DIRECTORY);
    FakeSource::Add(folder, "docs/a", FT_FILE);
    Watch("docs", false);
    FakeNode* newNode = FakeSource::Add(folder, "papers", FT_DIRECTORY);
    // The new entry is passed before the old one. The watched folder is the old one, and although
    // both names are involved, this gives a single posted listing with nothing left pending.
    controller->OnLocalFileRenamed(Handle(newNode), Handle(oldNode), transfer);
    EXPECT_FALSE(controller->IsUpdatePending());
    Cycle();
    EXPECT_EQ(recorder.listings.size(), 1u);

    // Elsewhere: folders holding either name are marked.
    SetSecond(1001);
    FakeNode* x = FakeSource::Add(folder, "m/x", FT_FILE);
    FakeNode* y = FakeSource::Add(folder, "n/y", FT_FILE);
    controller->SetWatchedEntries({{At("m"), 7}, {At("n"), 7}});
    controller->Tick();
    recorder.changes.clear();
    // The file leaves "m" and appears in "n", so both folders are marked and reported. Neither
    // lies in the watched folder, so the listing count stays at 1.
    controller->OnLocalFileRenamed(Handle(y), Handle(x), transfer);
    controller->Tick();
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_THAT(recorder.changes[0], ElementsAre("m", "n"));
    EXPECT_EQ(recorder.listings.size(), 1u);
}

}  // namespace
