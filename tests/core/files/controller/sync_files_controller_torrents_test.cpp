// Whether a file may get a torrent object and a peer be connected to it: the
// skip rules in their order, the upload limit, the kinds a loaded torrent
// accepts, and a path another folder's torrent holds. The torrent registry is
// a test double standing in for the core's torrent controller.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "core/files/strategy/StrategyFolder.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/FSBridge.h"
#include "support/TestFiles.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/TorrentLoginRequisites.h"

namespace fc_torrents_test {

using strategy_test::StrategyFolder;

// Each answer comes from a public field, so a test puts a torrent into the wanted state by plain
// assignment and later reads back what the controller did to it.
class TestTorrent final : public Torrent {
public:
    TestTorrent(SyncFileEntry* entry, int32_t kind, int32_t state) : entry(entry), kind(kind), state(state) {}
    int32_t GetState() const override { return state; }
    bool IsActive() const override { return true; }
    int32_t GetKind() const override { return kind; }
    bool IsDeleted() const override { return deleted; }
    // Derived from errorCode, so a test sets one number and the flag and the code can't disagree.
    bool HasError() const override { return errorCode != 0; }
    int32_t GetErrorObjectCode() const override { return errorCode; }
    SyncFileEntry* GetEntry() const override { return entry; }
    void SetIndexWhenDone() override { indexWhenDone = true; }

    // Not owned. The entry belongs to the folder's tree, and lookups compare this pointer by
    // address.
    SyncFileEntry* entry;
    int32_t kind;
    int32_t state;
    bool deleted = false;
    int32_t errorCode = 0;
    bool indexWhenDone = false;
    bool hashExpected = false;
};

// Installed as the core's controller for the test's lifetime.
class TestTorrents final : public CoreTorrentRegistry {
public:
    // Every fixture builds its own registry, so each loop pass starts without torrents. Two must
    // not overlap: the second would replace the first, and whichever died first would leave the
    // core with none.
    TestTorrents() { SetCore(this); }
    ~TestTorrents() override { SetCore(nullptr); }

    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
    // Goes by the entry's address and ignores the path it was registered under. A torrent
    // registered at one file's path for another entry is therefore missed here but found by
    // FindTorrentsByPath, which is how a path conflict is staged.
    Torrent* FindTorrentForFile(const SyncFileEntry* entry) const override {
        for (const auto& [path, t] : registered)
            if (t->entry == entry) return t.get();
        return nullptr;
    }
    // Paths must match exactly as strings. The result may hold several torrents, since registering
    // a path twice replaces nothing; the pointers stay owned by the registry.
    std::vector<Torrent*> FindTorrentsByPath(const std::string& fullPath) const override {
        std::vector<Torrent*> out;
        for (const auto& [path, t] : registered)
            if (path == fullPath) out.push_back(t.get());
        return out;
    }
    uint32_t GetActiveUploads() const override { return uploads; }
    // The TorrentFolder here is the core's type, because the fixture of the same name is declared
    // further down. With the fixture moved above this class, the parameter would name the fixture
    // and the override would no longer match. A created torrent starts in state 0 and is
    // registered at once, so tests detect a load by the growth of the registered list.
    Torrent* CreateTorrent(TorrentFolder&, SyncFileEntry& entry, int32_t kind, bool hashExpected) override {
        TestTorrent* t = Register(entry.GetFullPath(), &entry, kind, 0);
        t->hashExpected = hashExpected;
        return t;
    }
    // The list holds the torrents through unique_ptr, so the returned pointer stays valid when a
    // later load makes the vector reallocate.
    TestTorrent* Register(const std::string& path, SyncFileEntry* entry, int32_t kind, int32_t state) {
        registered.emplace_back(path, std::make_unique<TestTorrent>(entry, kind, state));
        return registered.back().second.get();
    }

    std::vector<std::pair<std::string, std::unique_ptr<TestTorrent>>> registered;
    // Set by hand and not counted from the registered torrents, so a test can claim 2000 uploads
    // without building any.
    uint32_t uploads = 0;
};

class TestRequisites final : public TorrentLoginRequisites {
public:
    // The one answer is given for whatever entry, number and context it is asked about, so a case
    // decides the login outcome up front.
    explicit TestRequisites(bool match = true) : match_(match) {}
    bool Matches(const SyncFileEntry&, uint32_t, const ShareContext&) const override { return match_; }

private:
    bool match_;
};

// Passed as the peer's version where age should not matter; the old-peer test relies on it
// counting as newer than FolderTorrents::kOldPeerVersionMax.
constexpr uint32_t kNewPeer = 0x03000000;

// A folder with one file and a registry.
struct TorrentFolder {
    // Declared before the registry and so destroyed after it: the torrents, which point at entries
    // of this folder, go first, and the core has no registry any more while the folder is torn
    // down.
    StrategyFolder f;
    TestTorrents torrents;
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);

    // The capture is only referenced, not owned, so lines from an earlier case could still be in
    // it and satisfy Logged by mistake.
    TorrentFolder() { lines.Clear(); }
    // Returns the entry that InsertEntry hands back, not the one built here, so later flag changes
    // act on what the controller works with. The tests count on size 0 giving a file without a
    // hash and size 10 giving one with a hash. Absence from disk is applied after insertion.
    SyncFileEntry* Add(const std::string& path, FileType type, uint64_t size, bool onDisk) {
        std::shared_ptr<SyncFileEntry> built = f.Built(path, type, size);
        SyncFileEntry* e = f.fc->InsertEntry(*built);
        if (!onDisk) e->SetExists(false, 0, *f.ctx);
        return e;
    }
    // A substring match over all captured lines, so a short part also matches longer messages that
    // contain it.
    bool Logged(const std::string& part) {
        for (const std::string& line : lines.Lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

// Two groups of refusals: a wrong type, an ignored or an unselected file reads as not found, while
// a pending disk operation, re-index or event reads as unable to seed. The ignored case also
// carries a pending event, yet must report the ignore list, which pins that rule ahead of the
// event rule.
TEST(FcTorrents, SkipRulesRefuseInTheirOrder) {
    struct Case {
        const char* name;
        FileType type;
        uint64_t size;
        std::vector<SyncFileEntry::FlagBit> flags;
        bool unselect;
        SYNC_ERROR code;
        const char* logged;
    } cases[] = {
        {"empty file", FT_FILE, 0, {}, false, SE_TORRENT_FILE_NOT_FOUND, "file type can't be downloaded"},
        {"folder", FT_DIRECTORY, 0, {}, false, SE_TORRENT_FILE_NOT_FOUND, "file type can't be downloaded"},
        {"link", FT_SYMLINK, 0, {}, false, SE_TORRENT_FILE_NOT_FOUND, "file type can't be downloaded"},
        {"ignored with an event", FT_FILE, 10, {SyncFileEntry::ignored, SyncFileEntry::pendingFSEvent}, false,
         SE_TORRENT_FILE_NOT_FOUND, "file is in ignore list"},
        {"not selected", FT_FILE, 10, {}, true, SE_TORRENT_FILE_NOT_FOUND, "file is not selected for download"},
        {"disk operation", FT_FILE, 10, {SyncFileEntry::pendingDiskOperation}, false, SE_TORRENT_FILE_CANT_SEED,
         "has fs error"},
        {"re-index", FT_FILE, 10, {SyncFileEntry::forceUpdate}, false, SE_TORRENT_FILE_CANT_SEED,
         "file is about to be re-indexed"},
        {"event", FT_FILE, 10, {SyncFileEntry::pendingFSEvent}, false, SE_TORRENT_FILE_CANT_SEED,
         "file is pending FS event"},
        {"seedable", FT_FILE, 10, {}, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        TorrentFolder t;
        SyncFileEntry* e = t.Add("item", c.type, c.size, true);
        for (SyncFileEntry::FlagBit bit : c.flags) e->SetFlag(bit, true);
        if (c.unselect) e->SetSelected(false);
        // Drops whatever the setup logged, so the reason found below was written by the check
        // itself.
        t.lines.Clear();
        EXPECT_EQ(t.f.fc->Torrents().CheckCanLoad(*e, nullptr), c.code) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(t.Logged("skipping load torrent for file \"" + e->GetFullPath() + "\" - " + c.logged))
                << c.name;
        }
        // Refused before anything is built.
        const SyncFilesController::TorrentLoad load = t.f.fc->Torrents().Load(*e, Torrent::kPieceExchangeKind);
        // Load has to give the same code as the bare check, and a torrent exactly when that code
        // is 0.
        EXPECT_EQ(load.error, c.code) << c.name;
        EXPECT_EQ(load.torrent != nullptr, c.code == 0) << c.name;
    }
}

TEST(FcTorrents, UploadLimitBlocksTheNextSeedButNotALoadedTorrent) {
    // The setting is global to the process and is put back on the last line. The loop uses EXPECT
    // and not ASSERT, since a failed ASSERT would return early and leave the changed limit to
    // later tests.
    const int32_t saved = g_coreSettings.max_active_uploads;
    g_coreSettings.max_active_uploads = 0;  // never set: the default of 2000
    // The limit is reached at equality: 1999 running uploads let one more start, 2000 refuse it.
    // With 2000 running, a torrent that is already loaded still passes, because it adds no upload.
    struct Case {
        uint32_t uploads;
        bool loaded;
        SYNC_ERROR code;
    } cases[] = {{1999, false, 0}, {2000, false, SE_TORRENT_INIT_ERROR}, {2000, true, 0}};
    for (const Case& c : cases) {
        TorrentFolder t;
        SyncFileEntry* e = t.Add("seed.bin", FT_FILE, 10, true);
        t.torrents.uploads = c.uploads;
        // Lives on the stack and is never registered; the check learns of it only through its
        // second argument.
        TestTorrent existing(e, Torrent::kPieceExchangeKind, Torrent::kSeedState);
        EXPECT_EQ(t.f.fc->Torrents().CheckCanLoad(*e, c.loaded ? &existing : nullptr), c.code) << c.uploads;
        EXPECT_EQ(t.Logged("max number of uploads reached (2000/2000)"), c.code != 0) << c.uploads;
    }
    g_coreSettings.max_active_uploads = saved;
}

// The allowance for a different kind runs one way and is not general. A loaded 2 serves a request
// for 1, but a loaded 1 does not serve 2, and a loaded 3 does not serve 2.
TEST(FcTorrents, LoadedTorrentAcceptsOnlyItsKindOrTheOneBefore) {
    struct Case {
        int32_t loadedKind;
        int32_t asked;
        bool accepted;
    } cases[] = {{2, 1, true}, {1, 2, false}, {1, 1, true}, {0, 1, false}, {3, 3, true}, {3, 2, false}};
    for (const Case& c : cases) {
        TorrentFolder t;
        SyncFileEntry* e = t.Add("direct.bin", FT_FILE, 10, true);
        TestTorrent* loaded = t.torrents.Register(e->GetFullPath(), e, c.loadedKind, Torrent::kSeedState);
        const SyncFilesController::TorrentLoad got =
            t.f.fc->Torrents().GetForEntry(*e, TestRequisites(), c.asked, kNewPeer);
        // Reads as loaded kind, then asked kind: "2<-1" is a loaded 2 asked for as 1.
        const std::string label = std::to_string(c.loadedKind) + "<-" + std::to_string(c.asked);
        EXPECT_EQ(got.torrent, c.accepted ? loaded : nullptr) << label;
        EXPECT_EQ(got.error, c.accepted ? 0 : SE_TORRENT_INIT_ERROR) << label;
        EXPECT_EQ(t.Logged(", type mismatch"), !c.accepted) << label;
        // A mismatch neither replaces the loaded torrent nor puts a second one beside it.
        EXPECT_EQ(t.torrents.registered.size(), 1u) << label;
    }
}

// The kind asked for is the loaded one, so no case stops at the kind check. State 6 shows that the
// rule depends on the kind: a torrent of kind 2 is refused there as still downloading, while one
// of kind 3 serves the peer.
TEST(FcTorrents, LoadedTorrentServesPeersByItsState) {
    struct Case {
        const char* name;
        int32_t kind;
        int32_t state;
        bool deleted;
        int32_t error;
        bool requisites;
        SYNC_ERROR code;
        const char* logged;
        bool fresh;  // a new torrent is loaded in place of the registered one
    } cases[] = {
        {"direct, downloading", 2, 6, false, 0, true, SE_TORRENT_INIT_ERROR, "non-seeding direct torrent", false},
        {"direct, loading to seed", 2, Torrent::kLoadState, false, 0, true, 0, nullptr, false},
        {"direct, loaded", 2, Torrent::kLoadedState, false, 0, true, 0, nullptr, false},
        {"deleted", 3, 9, true, 0, true, 0, "will try to load torrent", true},
        {"post download", 3, 8, false, 0, true, SE_TORRENT_INIT_ERROR, "in post download work state", false},
        {"error", 3, 9, false, 5, true, SE_TORRENT_INIT_ERROR, "with error 5", false},
        {"requisites", 3, 9, false, 0, false, SE_TORRENT_FILE_NOT_FOUND, "wrong login requisites", false},
        {"serving", 3, 6, false, 0, true, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        TorrentFolder t;
        SyncFileEntry* e = t.Add("served.bin", FT_FILE, 10, true);
        TestTorrent* loaded = t.torrents.Register(e->GetFullPath(), e, c.kind, c.state);
        loaded->deleted = c.deleted;
        loaded->errorCode = c.error;
        const SyncFilesController::TorrentLoad got =
            t.f.fc->Torrents().GetForEntry(*e, TestRequisites(c.requisites), c.kind, kNewPeer);
        EXPECT_EQ(got.error, c.code) << c.name;
        // The registry double never drops a torrent, so after the deleted one is passed over both
        // are listed: the old and the newly loaded.
        EXPECT_EQ(t.torrents.registered.size(), c.fresh ? 2u : 1u) << c.name;
        // Must be worked out after the call, because only then is the last registered torrent the
        // new one.
        const Torrent* expected = c.fresh ? t.torrents.registered.back().second.get() : loaded;
        EXPECT_EQ(got.torrent, c.code == 0 ? expected : nullptr) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(t.Logged(c.logged)) << c.name;
        }
    }
}

TEST(FcTorrents, PathOfAnotherEntryIsFreeOnlyWhileItsTorrentSeeds) {
    for (const int32_t state : {Torrent::kSeedState, 6}) {
        TorrentFolder t;
        SyncFileEntry* e = t.Add("shared.bin", FT_FILE, 10, true);
        SyncFileEntry* other = t.Add("other.bin", FT_FILE, 10, true);
        // Registered at the first file's path but for the other entry. Looking up by entry finds
        // nothing for the first file, so only the lookup by path can reveal that the place is
        // taken.
        t.torrents.Register(e->GetFullPath(), other, Torrent::kPieceExchangeKind, state);
        const SyncFilesController::TorrentLoad got =
            t.f.fc->Torrents().GetForEntry(*e, TestRequisites(), Torrent::kPieceExchangeKind, kNewPeer);
        // While the other torrent seeds, both can share the path and a second torrent is created.
        // In state 6 the request ends with an init error and nothing is loaded.
        const bool free = state == Torrent::kSeedState;
        EXPECT_EQ(got.torrent != nullptr, free) << state;
        EXPECT_EQ(got.error, free ? 0 : SE_TORRENT_INIT_ERROR) << state;
        EXPECT_EQ(t.Logged("this path is used by another share"), !free) << state;
        if (free) {
            EXPECT_EQ(t.torrents.registered.size(), 2u);
            // The cast holds because the registry double creates nothing but TestTorrent objects.
            // The new torrent must belong to the file asked for, not to the entry that already
            // held the path.
            EXPECT_EQ(static_cast<TestTorrent*>(got.torrent)->entry, e);
        }
    }
}

TEST(FcTorrents, MissingFileIsRefusedForDirectKindsAndLoadedForPieceExchange) {
    struct Case {
        int32_t kind;
        bool loaded;
    } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        TorrentFolder t;
        // Both switches are on for all four kinds, so the kind alone decides: 0, 1 and 2 need the
        // file on disk, 3 can start without it.
        t.f.fc->SetContinuousTransfer(true);
        t.f.settings->Set<bool>(tsid::seed_partially_completed_files, true);
        SyncFileEntry* e = t.Add("missing.bin", FT_FILE, 10, false);
        const SyncFilesController::TorrentLoad got = t.f.fc->Torrents().GetForEntry(*e, TestRequisites(), c.kind, kNewPeer);
        EXPECT_EQ(got.torrent != nullptr, c.loaded) << c.kind;
        EXPECT_EQ(got.error, c.loaded ? 0 : SE_TORRENT_INIT_ERROR) << c.kind;
        EXPECT_EQ(t.Logged("does not exist locally"), !c.loaded) << c.kind;
        // A download that was tried is marked on the entry.
        EXPECT_EQ(e->HasFlag(SyncFileEntry::triedToDownload), c.loaded) << c.kind;
    }
}

// A peer's path reaches a file only as plain names of the tree: paths the
// lookup would otherwise resolve (empty components) are refused too.
TEST(FcTorrents, UnknownOrUnsafePathIsNotFound) {
    TorrentFolder t;
    t.Add("dir", FT_DIRECTORY, 0, true);
    t.Add("dir/known.bin", FT_FILE, 10, true);
    // The last two strings give their length of 14 because they contain a zero byte. Built from a
    // plain literal, "dir/known.bin\0" would end after 13 characters and become the valid path,
    // and the other would shrink to "dir".
    const std::string refused[] = {"",
                                   "unknown.bin",
                                   "/dir/known.bin",
                                   "dir//known.bin",
                                   "dir/known.bin/",
                                   "./dir/known.bin",
                                   "dir/./known.bin",
                                   "dir/../dir/known.bin",
                                   "..",
                                   "/",
                                   std::string("dir/known.bin\0", 14),
                                   std::string("dir\0/known.bin", 14)};
    for (const std::string& path : refused) {
        const SyncFilesController::TorrentLoad got =
            t.f.fc->GetTorrentForPath(path, TestRequisites(), Torrent::kPieceExchangeKind, kNewPeer);
        EXPECT_EQ(got.torrent, nullptr) << path;
        EXPECT_EQ(got.error, SE_TORRENT_FILE_NOT_FOUND) << path;
    }
    // Has to come before the final lookup, which loads a torrent and so fills the list.
    EXPECT_TRUE(t.torrents.registered.empty());
    // The same file is found under its plain name, which shows that the refusals above came from
    // how the paths were written and not from a missing entry.
    EXPECT_NE(
        t.f.fc->GetTorrentForPath("dir/known.bin", TestRequisites(), Torrent::kPieceExchangeKind, kNewPeer).torrent,
        nullptr);
}

// The return value says whether the torrent goes on. It stops only for a file on disk whose
// metadata must be made again: broken metadata queues a rescan, and absent metadata queues a
// calculation unless indexing is lazy or a calculation is already noted. A missing file goes on in
// either case, since its metadata can come from peers.
TEST(FcTorrents, MetadataLoadEndsByGoingOnRecalculatingOrFetchingAgain) {
    struct Case {
        const char* name;
        bool present;
        bool parsed;
        bool onDisk;
        bool lazy;
        bool calculating;
        bool goesOn;
        bool queued;
        const char* logged;
    } cases[] = {
        {"parsed", true, true, true, false, false, true, false, nullptr},
        {"broken, missing", true, false, false, false, false, true, false, "meta is broken, will be redownloaded"},
        {"broken, on disk", true, false, true, false, false, false, true, "meta is broken, will rescan file"},
        {"none, missing", false, false, false, false, false, true, false, nullptr},
        {"none, lazy", false, false, true, true, false, true, false, nullptr},
        {"none", false, false, true, false, false, false, true, "without metadata, will be calculated"},
        {"none, already calculating", false, false, true, false, true, false, false, "without metadata"},
    };
    for (const Case& c : cases) {
        TorrentFolder t;
        t.f.settings->Set<bool>(tsid::lazy_indexing, c.lazy);
        SyncFileEntry* e = t.Add("meta.bin", FT_FILE, 10, c.onDisk);
        // Marks a metadata job as under way for this path without queueing one, so the controller
        // stays idle and a second job would show up in the idle check below.
        if (c.calculating) t.f.fc->JobQueue().InfoTree().Add(e->GetPathVector(), JobInfoTree::kMetadata);
        TestTorrent torrent(e, Torrent::kPieceExchangeKind, 2);
        EXPECT_EQ(t.f.fc->OnEntryMetadataLoaded(&torrent, e, c.present, c.parsed), c.goesOn) << c.name;
        // A queued job waits in the controller's intake.
        EXPECT_EQ(!t.f.fc->IsIdle(), c.queued) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(t.Logged(c.logged)) << c.name;
        }
        // The expected text "without metadata" is also part of the message that announces a new
        // calculation, so the longer wording has to be ruled out separately.
        if (c.calculating) {
            EXPECT_FALSE(t.Logged("will be calculated")) << c.name;
        }
    }
    TorrentFolder t;
    // Without a torrent and an entry the answer is false, even when the metadata is reported as
    // present and parsed.
    EXPECT_FALSE(t.f.fc->OnEntryMetadataLoaded(nullptr, nullptr, true, true));
}

// The first case meets every condition and each of the others breaks one of them. A running
// torrent does not lose the request: it is told to index when done, and the entry is left
// unmarked.
TEST(FcTorrents, ForcedIndexingTakesOnlyHashlessLocalFilesWithoutATorrent) {
    struct Case {
        const char* name;
        FileType type;
        uint64_t size;
        bool onDisk;
        bool torrent;
        bool readOnly;
        bool forced;
    } cases[] = {
        {"hashless file", FT_FILE, 0, true, false, false, true},
        {"stream", FT_STREAM, 0, true, false, false, false},
        {"hashed file", FT_FILE, 10, true, false, false, false},
        {"missing file", FT_FILE, 0, false, false, false, false},
        {"file with a torrent", FT_FILE, 0, true, true, false, false},
        {"read-only folder", FT_FILE, 0, true, false, true, false},
    };
    for (const Case& c : cases) {
        TorrentFolder t;
        // Swapped before the entry is added, so the folder is already read-only when the file
        // enters the tree.
        if (c.readOnly) t.f.ctx->folderKey = t.f.ctx->folderKey->CreateReadOnlyCopy();
        SyncFileEntry* e = t.Add("lazy.bin", FT_FILE, c.size, c.onDisk);
        // The entry is inserted as a plain file and only then given its type, so the stream case
        // differs from the first case in nothing but the type.
        e->SetTypeRaw(c.type);
        TestTorrent* running = c.torrent ? t.torrents.Register(e->GetFullPath(), e, 3, 6) : nullptr;
        t.f.fc->Torrents().ForceFullIndexing(e);
        EXPECT_EQ(e->HasFlag(SyncFileEntry::forceUpdate), c.forced) << c.name;
        // Marking the entry alone is not enough: forced indexing must also queue a job, and a
        // refused one must queue none.
        EXPECT_EQ(!t.f.fc->IsIdle(), c.forced) << c.name;
        if (running != nullptr) {
            EXPECT_TRUE(running->indexWhenDone) << c.name;
        }
    }
}

TEST(FcTorrents, OldPeerAskingForAHashlessFileGetsItIndexedFirst) {
    // The bound itself still counts as old. That peer gets an init error and the file is marked
    // for indexing, while the newer one receives a torrent although the hash is missing.
    for (const uint32_t version : {FolderTorrents::kOldPeerVersionMax, kNewPeer}) {
        TorrentFolder t;
        t.f.settings->Set<bool>(tsid::lazy_indexing, true);
        t.f.settings->Set<bool>(tsid::transfer_job_force_owner_to_hash_file, false);
        // A file with content left without a hash by lazy indexing.
        SyncFileEntry built(*t.f.ctx, PathVectorT<std::string>("lazy.bin", '/'), ByteVector(), 1, 10, FT_FILE);
        built.SetSelected(true);
        built.SetExists(true, 0, *t.f.ctx);
        SyncFileEntry* e = t.f.fc->InsertEntry(built);
        // The premise of the test: if the entry had a hash, both versions would be served and the
        // comparison would say nothing.
        ASSERT_TRUE(e->HasNoHash());
        const SyncFilesController::TorrentLoad got =
            t.f.fc->Torrents().GetForEntry(*e, TestRequisites(), Torrent::kPieceExchangeKind, version);
        const bool old = version == FolderTorrents::kOldPeerVersionMax;
        EXPECT_EQ(got.torrent == nullptr, old) << version;
        EXPECT_EQ(got.error, old ? SE_TORRENT_INIT_ERROR : 0) << version;
        EXPECT_EQ(e->HasFlag(SyncFileEntry::forceUpdate), old) << version;
    }
}

TEST(FcTorrents, WalksOverTheTreeIndexHashlessFilesAndCountMissingOnes) {
    TorrentFolder t;
    SyncFileEntry* hashless = t.Add("hashless.bin", FT_FILE, 0, true);
    SyncFileEntry* hashed = t.Add("hashed.bin", FT_FILE, 10, true);
    SyncFileEntry* absent = t.Add("absent.bin", FT_FILE, 10, false);
    SyncFileEntry* gone = t.Add("gone.bin", FT_FILE, 20, false);
    // Deleted in the tree as well as absent from disk, so its 20 bytes must stay out of the
    // missing count.
    gone->SetStateRaw(SyncFileEntry::kDeleted);
    t.Add("folder", FT_DIRECTORY, 0, false);
    // Lies one level down, so it is counted only if the walk enters folders.
    t.Add("folder/deep.bin", FT_FILE, 30, false);

    t.f.fc->Torrents().IndexFilesWithoutHash();
    EXPECT_TRUE(hashless->HasFlag(SyncFileEntry::forceUpdate));
    EXPECT_FALSE(hashed->HasFlag(SyncFileEntry::forceUpdate));
    EXPECT_FALSE(absent->HasFlag(SyncFileEntry::forceUpdate));

    // Starting from 7 shows that the results are overwritten and not added to: adding would end at
    // 9 files and 47 bytes.
    uint32_t count = 7;
    uint64_t bytes = 7;
    t.f.fc->Torrents().CountMissingFiles(count, bytes);
    // The two files are absent.bin with 10 bytes and deep.bin with 30. The missing folder itself
    // is not counted.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 40u);
}

// A version to download that no peer serves: this agent's own, which it
// never hashed (every other holder waits for its hash), no longer on its
// disk. An older agent took it in and went on to download it for good, the
// peer's file it had placed still at the path. The load gives the version
// up as it stood here, recorded on disk, and queues the check of the path,
// which finds the file there another version: this side's change, newer.
// Any other version loads its download, and so does a read-only folder,
// whose check would keep the file back and take the version as held.
TEST(FcTorrents, AnOwnUnhashedVersionNotHeldHereIsGivenUpForTheDiskInsteadOfDownloaded) {
    // Each case after the first changes exactly one of the four conditions, and each change alone
    // is enough to keep the version and load its download.
    struct Case {
        const char* name;
        bool hashed;
        bool peers;
        bool hashRequired;
        bool readOnly;
        bool givenUp;
    } cases[] = {
        {"own, never hashed", false, false, true, false, true},
        {"own, hashed", true, false, true, false, false},
        {"a peer's, never hashed", false, true, true, false, false},
        {"own, hashes not required of owners", false, false, false, false, false},
        {"own, never hashed, read-only folder", false, false, true, true, false},
    };
    for (const Case& c : cases) {
        TorrentFolder t;
        // Declared after the fixture, so the lock is released before the folder is torn down.
        CoreLockGuard lock;
        if (c.readOnly) t.f.ctx->folderKey = t.f.ctx->folderKey->CreateReadOnlyCopy();
        t.f.settings->Set<bool>(tsid::transfer_job_force_owner_to_hash_file, c.hashRequired);
        const ShareContext& ctx = *t.f.ctx;
        SyncFileEntry built(ctx, PathVectorT<std::string>("lost.bin", '/'),
                            c.hashed ? ByteVector(std::string(20, 'h')) : ByteVector(), 1, 10, FT_FILE);
        built.SetMTime(1000);
        built.SetSelected(true);
        // Without this call the entry keeps the owner it was built with, which the cases treat as
        // this agent.
        if (c.peers) built.SetOwner(PeerID::GenerateDevicePeerID(), ctx);
        SyncFileEntry* e = t.f.fc->InsertEntry(built);
        ASSERT_NE(e, nullptr) << c.name;
        e->SetExists(false, 0, ctx);
        // The peer's bytes the older agent placed, recorded as on disk.
        const std::string path = t.f.fc->GetFullPath("lost.bin");
        ASSERT_TRUE(testsupport::WriteFile(path, "the peer's bytes, 31 of them..")) << c.name;
        // Taken once and used for both comparisons. The file is not written again, so a different
        // answer after the load can come only from what the entry records.
        const SyncFileInfo disk = t.f.fc->GetFSBridge()->GetFileInfo(path, 0);
        e->SetPVInfo(PVInfo(disk, ctx), ctx);
        // The record matches the file at first, so a check of the path would notice no change.
        // This is the state in which the download would otherwise go on.
        ASSERT_FALSE(t.f.fc->IsEntryUpdatedOnDisk(e, disk)) << c.name;
        // Nothing may be queued beforehand, or the idle check after the load could not be credited
        // to the load.
        ASSERT_TRUE(t.f.fc->IsIdle()) << c.name;
        t.lines.Clear();

        const SyncFilesController::TorrentLoad got = t.f.fc->Torrents().Load(*e, Torrent::kPieceExchangeKind);
        EXPECT_EQ(got.torrent == nullptr, c.givenUp) << c.name;
        EXPECT_EQ(got.error, c.givenUp ? SE_TORRENT_FILE_NOT_FOUND : 0) << c.name;
        EXPECT_EQ(t.Logged("never hashed and no longer holds"), c.givenUp) << c.name;
        // Giving up marks the entry as present although its own content is gone; with that record,
        // the file found at the path counts as a change to it.
        EXPECT_EQ(e->ExistsOnDisk(true), c.givenUp) << c.name;
        // The check that follows finds the file another version than the
        // one recorded.
        EXPECT_EQ(t.f.fc->IsEntryUpdatedOnDisk(e, disk), c.givenUp) << c.name;
        EXPECT_EQ(!t.f.fc->IsIdle(), c.givenUp) << c.name;
        EXPECT_EQ(t.torrents.registered.empty(), c.givenUp) << c.name;
    }
}

}  // namespace fc_torrents_test
