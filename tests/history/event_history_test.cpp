/*
 * Drives SyncLogController, the history of sync events, through its handlers and checks the
 * messages, ids, types, folder and peer parts that come out. The fixture builds a settings layer,
 * a real entry tree and a temporary folder. A test then calls handlers on a controller and reads
 * the events back through a paging callback that copies them into snapshots. Event ids and both
 * cached clocks are state shared by the whole process, so each test sets the values it counts on
 * before it makes events. Reload tests rely on the controller writing history.dat when destroyed
 * and reading it when constructed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/TreeFixture.h"
#include "logging/LogTestLines.h"
#include "events/AsyncCoreListeners.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "history/SyncLogController.h"
#include "lang/LocalizedFormat.h"
#include "history/SyncEvent.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using TransferInfo = AsyncCoreListeners::TransferInfo;
using PeerInfo = AsyncCoreListeners::PeerInfo;

PeerID MakePeer(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

// The folder settings' root layer with every default registered.
std::shared_ptr<TransferSettings> MakeSettings() {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    return root;
}

// Real entries of one folder tree, handed to the history as the hub hands
// its copies. Every entry is owned by kOwnerFill's peer, so it passes the
// consistency check.
constexpr uint8_t kOwnerFill = 0x33;

// The peer table and the entries belong together: the raw owner stored in an entry is the first
// part of what GetOrAdd returned for this tree's table, so it means nothing without that table.
// The fixture hands the same context to its folder for this reason.
struct HistoryTree : tree_fixture::Tree {
    HistoryTree() {
        ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
        owner = ctx->peerIds->GetOrAdd(MakePeer(kOwnerFill)).first;
    }
    // The entry at "dir/name" (or "name"), made on first use.
    SyncFileEntry& At(const std::string& path, FileType type = FT_FILE) {
        SyncFileEntry* parent = &root();
        std::string rest = path;
        // Walks down one path part at a time and adds the directories that do not exist yet. For
        // "docs/a.txt" the single round takes dir "docs" and leaves "a.txt" in rest. Directories
        // added here get neither the owner nor the error status that the last part receives.
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
            const std::string dir = rest.substr(0, slash);
            SyncFileEntry* next = parent->FindByPath(dir);
            parent = next != nullptr ? next : Add(parent, dir);
            rest = rest.substr(slash + 1);
        }
        SyncFileEntry* e = parent->FindByPath(rest);
        // The type counts only when the entry is new. An entry that is already there comes back as
        // it is, with any owner, time or status a test has given it, so repeated calls for one
        // path share their changes.
        if (e == nullptr) {
            e = Add(parent, rest, type);
            e->SetOwnerIDRaw(owner);
            // OnFileError records nothing for an entry without an error status, which
            // FileErrorsByReason checks by clearing it. Without this line the cases there that
            // expect a message would find none.
            e->AddErrorStatus(SyncFileEntry::ErrorStatus(3));
        }
        return *e;
    }
    SyncFileEntry& A() { return At("docs/a.txt"); }

    uint32_t owner = 0;
};

// The key is derived from the id, so two infos made from the same id agree on both even if their
// names or addresses differ.
PeerInfo MakePeerInfo(const PeerID& id, const std::string& name, const std::string& address) {
    PeerInfo info;
    info.id = id;
    info.key = id.GetShortKey();
    info.name = name;
    info.displayName = name;
    info.address = address;
    info.displayAddress = address;
    return info;
}

// A flat copy of an event that stays valid after the controller trims or drops the original. The
// two flags tell a missing folder or peer from one whose id is 0 or whose name is empty.
struct Snapshot {
    std::string message;
    int64_t id;
    int32_t type;
    int64_t timestamp;
    bool hasFolder;
    int64_t folderId;
    std::string folderName;
    bool hasPeer;
    std::string peerName;
};

// The callback captures nothing and reaches the output vector through the context pointer. It
// returns true each time because false would end the walk early, as
// PagingStopsWhenTheCallbackSaysSo shows. The result runs from the oldest event to the newest, and
// Ids and Messages keep that order.
std::vector<Snapshot> Events(const SyncLogController& history) {
    std::vector<Snapshot> out;
    history.ForEachEventOldestFirst(&out, [](const SyncEvent& e, void* ctx) {
        static_cast<std::vector<Snapshot>*>(ctx)->push_back(
            {e.message, e.id, e.type, e.timestamp, e.folder != nullptr, e.folder ? e.folder->id : 0,
             e.folder ? e.folder->name : "", e.peer != nullptr, e.peer ? e.peer->name : ""});
        return true;
    });
    return out;
}

std::vector<int64_t> Ids(const SyncLogController& history) {
    std::vector<int64_t> ids;
    for (const Snapshot& s : Events(history)) ids.push_back(s.id);
    return ids;
}

std::vector<std::string> Messages(const SyncLogController& history) {
    std::vector<std::string> texts;
    for (const Snapshot& s : Events(history)) texts.push_back(s.message);
    return texts;
}

// The controllers are locals of the test bodies, so they are destroyed, and save their history,
// before TearDown removes the folder they write to.
class EventHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a pointer to a literal. The new folder is unique, which keeps a history file of
        // another test or run from being loaded.
        char tmpl[] = "/tmp/histtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The options have to exist before the log mask can be stored in them. TearDown stores a
        // mask with one bit fewer, so the setting made here does not carry over to later tests.
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0x80000002u);
        // Both clocks stand still until a test moves them. Events take their timestamp from the
        // wall clock, and the periodic save is measured on the steady clock.
        CachedWallClock.store(1700000000);
        CachedSteadyClock.store(946080000 + 5000);
        // The id counter is shared by the whole process and would otherwise go on from the
        // previous test. The tests below expect their first event to get id 1.
        SyncEvent::SetNextId(1);
        settings_ = MakeSettings();
        folder_.id = 12;
        folder_.name = "Photos";
        folder_.displayName = "Photos";
        folder_.startTime = 1000;
        // Owner ids in the entries are looked up in this context. With another one, the entries
        // made by At would not pass the consistency check and their events would be missing.
        folder_.owners = tree_.ctx;
        // Takes away the log lines collected so far, so that the next call in a test returns only
        // what came after this point.
        TakeNewLogTexts();
    }
    void TearDown() override {
        GetDebugOptions()->logMask.store(0x80000000u);
        std::filesystem::remove_all(dir_);
    }
    // Every controller made here uses the same folder, so a second one in the same test loads what
    // the first one saved on destruction.
    std::unique_ptr<SyncLogController> Make() {
        return std::make_unique<SyncLogController>(settings_, nullptr, dir_);
    }
    std::string HistoryPath() const { return dir_ + "/history.dat"; }

    std::string dir_;
    std::shared_ptr<TransferSettings> settings_;
    HistoryTree tree_;
    TransferInfo folder_;
};

TEST(SyncEventTest, IdsCountUpAndTimestampsComeFromTheCachedClock) {
    SyncEvent::SetNextId(1);
    CachedWallClock.store(1234);
    SyncEvent first("a", 0);
    SyncEvent second("b", 1, SyncEvent::FolderHolder{5, "F"});
    // The explicit int64_t selects the constructor that takes a timestamp, so the cached clock is
    // not used for this event. It still draws the next id, 3.
    SyncEvent third("c", 2, int64_t{99});
    SyncEvent fourth("d", 3, SyncEvent::FolderHolder{6, "G"}, MakePeer(1), "peer");
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(third.id, 3);
    EXPECT_EQ(fourth.id, 4);
    EXPECT_EQ(SyncEvent::NextId(), 5);
    EXPECT_EQ(first.timestamp, 1234);
    EXPECT_EQ(second.timestamp, 1234);
    EXPECT_EQ(third.timestamp, 99);
    ASSERT_TRUE(second.folder);
    EXPECT_EQ(second.folder->name, "F");
    EXPECT_FALSE(second.peer);
    ASSERT_TRUE(fourth.peer);
    EXPECT_EQ(fourth.peer->name, "peer");
    // Copies share the folder and peer parts.
    SyncEvent copy = fourth;
    EXPECT_EQ(copy.folder.get(), fourth.folder.get());
}

TEST(SyncEventTest, ToDictWithRawOrBase32PeerId) {
    SyncEvent::SetNextId(40);
    SyncEvent e("msg", 3, SyncEvent::FolderHolder{7, "Docs"}, MakePeer(0), "Laptop");
    e.timestamp = 77;
    BencodedDict raw;
    e.ToDict(raw, false);
    EXPECT_EQ(raw.GetInt64("id"), 40);
    EXPECT_EQ(raw.GetString("msg"), "msg");
    EXPECT_EQ(raw.GetInt64("timestamp"), 77);
    EXPECT_EQ(raw.GetInt("type"), 3);
    const auto* folder = static_cast<const BencodedDict*>(raw.Get("folder"));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetInt64("id"), 7);
    EXPECT_EQ(folder->GetString("name"), "Docs");
    const auto* peer = static_cast<const BencodedDict*>(raw.Get("peer"));
    ASSERT_NE(peer, nullptr);
    // With false the id is stored as its 20 raw bytes. With true it becomes Base32 text: 20 bytes
    // are 160 bits, and at 5 bits a character that makes 32 characters.
    EXPECT_EQ(peer->GetString("id"), std::string(20, '\0'));
    EXPECT_EQ(peer->GetString("name"), "Laptop");

    BencodedDict text;
    e.ToDict(text, true);
    EXPECT_EQ(static_cast<const BencodedDict*>(text.Get("peer"))->GetString("id"), std::string(32, 'A'));

    // An event without a folder or peer leaves the keys out altogether instead of writing empty
    // dictionaries.
    SyncEvent plain("p", 0);
    BencodedDict bare;
    plain.ToDict(bare, true);
    EXPECT_EQ(bare.Get("folder"), nullptr);
    EXPECT_EQ(bare.Get("peer"), nullptr);
}

// Two formats match when their conversions take the same arguments in the same order; the text
// around them may differ freely. "%s added file %s" fits "%s: %s" with two strings each, but not
// "%s %s %s", which would ask for a third argument the caller does not pass.
TEST(FormatConversionsTest, MatchOnlyWhenArgumentsAgree) {
    const struct {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Added file %s", "Datei %s hinzugefuegt", true},
        {"Added file %s", "Datei %d", false},
        {"Added file %s", "Datei", false},
        {"%s added file %s", "%s: %s", true},
        {"%s added file %s", "%s %s %s", false},
        {"%d errors", "%5d Fehler", true},           // widths and flags do not matter
        {"%d errors", "%Ld Fehler", false},          // 64-bit argument
        {"%d errors", "%*d Fehler", false},          // '*' takes an argument
        {"%d errors", "%i Fehler", false},           // another conversion character
        {"100%% done", "fertig", true},              // "%%" takes nothing
        {"%w in '%s'", "%W in '%s'", false},
        {"%w in '%s'", "'%s': %w", false},           // order matters
        {"unsupported piece size (%z)", "(%z)", true},
        {"%Lu in %d files%s", "%Lu in %d Dateien%s", true},
        {"%Lu in %d files%s", "%u in %d Dateien%s", false},
        {"size %Z", "Groesse %LZ", true},            // 'L' and none are both 64-bit for %Z
        {"size %Z", "Groesse %lZ", false},
        {"text", "trailing %", true},
        {"plain", "%n", true},                       // unknown characters take nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatConversionsMatch(c.a, c.b), c.match) << c.a << " | " << c.b;
    }
    // The translation is used only if it matches the English format. A mismatch or a null
    // translation falls back to the English text, so the arguments passed by the caller fit
    // whichever format is returned.
    EXPECT_STREQ(PickLocalizedFormat("Removed file %s", "Entfernt: %s"), "Entfernt: %s");
    EXPECT_STREQ(PickLocalizedFormat("Removed file %s", "Entfernt: %s %s"), "Removed file %s");
    EXPECT_STREQ(PickLocalizedFormat("Removed file %s", nullptr), "Removed file %s");
}

TEST_F(EventHistoryTest, FollowsTheSettingsAndSavesOnDestruction) {
    {
        auto history = Make();
        // Listening to the settings: a lower maximum holds for the next event.
        settings_->Set<int>(kSettingHistoryMaxEvents, 1);
        history->OnLocalFileAdded(folder_, tree_.A());
        history->OnLocalFileAdded(folder_, tree_.A());
        // Two events were added under a maximum of 1, so the older one is already gone. The end of
        // this block destroys the controller, which writes the file checked below.
        EXPECT_EQ(history->GetEventCount(), 1u);
    }
    // Unregistered: a change after destruction reaches nobody.
    settings_->Set<int>(kSettingHistoryMaxEvents, 5);
    EXPECT_TRUE(std::filesystem::exists(HistoryPath()));
    EXPECT_THAT(TakeNewLogTexts(), Contains("saved history: 1 events"));
}

TEST_F(EventHistoryTest, KeepsTheNewestMaxEvents) {
    settings_->Set<int>(kSettingHistoryMaxEvents, 3);
    auto history = Make();
    for (int i = 0; i < 5; ++i) history->OnLocalFileRemoved(folder_, tree_.A());
    // Ids 1 to 5 were given out and the two oldest events were dropped. Trimming does not give ids
    // back, so the numbering goes on from 6.
    EXPECT_THAT(Ids(*history), ElementsAre(3, 4, 5));
    // A negative maximum removes nothing; a lower one trims with the next event.
    settings_->Set<int>(kSettingHistoryMaxEvents, -1);
    for (int i = 0; i < 2; ++i) history->OnLocalFileRemoved(folder_, tree_.A());
    EXPECT_EQ(history->GetEventCount(), 5u);
    settings_->Set<int>(kSettingHistoryMaxEvents, 2);
    // Ids 3 to 7 are held at this point, because changing the setting does not trim by itself. The
    // next event gets id 8 and brings the count to 6, and four events are then dropped at once,
    // leaving 7 and 8.
    EXPECT_EQ(history->GetEventCount(), 5u);
    history->OnLocalFileRemoved(folder_, tree_.A());
    EXPECT_THAT(Ids(*history), ElementsAre(7, 8));
}

TEST_F(EventHistoryTest, IdsContinueAndCountIsCappedAcrossReload) {
    {
        auto history = Make();
        for (int i = 0; i < 6; ++i) history->OnLocalFileAdded(folder_, tree_.At("file" + std::to_string(i)));
        const PeerInfo peer = MakePeerInfo(MakePeer(0x44), "Laptop", "10.0.0.7:1234");
        history->OnPeerError(folder_, peer, SockAddr(), 0, SE_MC_EXCESSIVE_TIME_DIFF, "", false);
        EXPECT_THAT(Ids(*history), ElementsAre(1, 2, 3, 4, 5, 6, 7));
    }
    // The process restarts: the counter starts over and the limit is lower.
    SyncEvent::SetNextId(1);
    settings_->Set<int>(kSettingHistoryMaxEvents, 4);
    auto history = Make();
    // Of the seven stored events the newest four are kept. The oldest of them has id 4, which is
    // the fourth file added, and as the loop counts from 0 that is file3.
    EXPECT_THAT(Ids(*history), ElementsAre(4, 5, 6, 7));
    const std::vector<Snapshot> loaded = Events(*history);
    EXPECT_EQ(loaded[0].message, "Added file file3");
    EXPECT_EQ(loaded[0].timestamp, 1700000000);
    EXPECT_EQ(loaded[0].type, 3);
    EXPECT_TRUE(loaded[0].hasFolder);
    EXPECT_EQ(loaded[0].folderId, 12);
    EXPECT_EQ(loaded[0].folderName, "Photos");
    EXPECT_FALSE(loaded[0].hasPeer);
    EXPECT_EQ(loaded[3].message, "'Photos' is not synced with '10.0.0.7:1234': time difference is more than 10 minutes.");
    EXPECT_EQ(loaded[3].type, 2);
    EXPECT_TRUE(loaded[3].hasPeer);
    EXPECT_EQ(loaded[3].peerName, "10.0.0.7:1234");
    EXPECT_THAT(TakeNewLogTexts(), Contains("loaded history: 4 events"));

    // Loading moved the counter past the highest stored id, 7, although it had been set back to 1.
    // The new event gets 8, and with a maximum of 4 it pushes out event 4.
    history->OnLocalFileRemoved(folder_, tree_.A());
    EXPECT_THAT(Ids(*history), ElementsAre(5, 6, 7, 8));
}

TEST_F(EventHistoryTest, StoredIdsZeroAndSmallerAreRenumberedAsSpecified) {
    // The first event keeps id 5, which moves the counter to 6. The second has id 0, so it takes
    // 6. The third keeps its 2, although that is smaller, and does not move the counter back. The
    // list element 42 is not a dictionary and is skipped, so three events remain with ids 5, 6 and
    // 2.
    const std::string body =
        "d6:eventsl"
        "d2:idi5e3:msg1:a9:timestampi10e4:typei1ee"
        "d2:idi0e3:msg1:be"
        "d2:idi2e3:msg1:c4:peerd2:id3:xyz4:name1:pee"
        "i42e"
        "ee";
    ASSERT_TRUE(SaveBencodedFile(HistoryPath(), body.data(), body.size()));
    auto history = Make();
    EXPECT_THAT(Ids(*history), ElementsAre(5, 6, 2));
    const std::vector<Snapshot> loaded = Events(*history);
    EXPECT_EQ(loaded[0].timestamp, 10);
    EXPECT_EQ(loaded[0].type, 1);
    // The stored event has no timestamp, and a missing one is read as 0 and not replaced by the
    // current time.
    EXPECT_EQ(loaded[1].timestamp, 0);
    // A peer whose id is not 20 bytes long is dropped.
    EXPECT_FALSE(loaded[2].hasPeer);
    // The counter stands at 7 after the id given out during loading, even though the last event in
    // the list has id 2.
    history->OnLocalFileRemoved(folder_, tree_.A());
    EXPECT_EQ(Ids(*history).back(), 7);
}

TEST_F(EventHistoryTest, EventBeforeLoadEndsAfterLoadedOnes) {
    auto history = Make();
    // No file exists when the controller is made, so this event gets id 1. The later load puts the
    // stored event 40 in front of it and renumbers it to 41, so that ids still rise from the
    // oldest event to the newest.
    history->OnLocalFileRemoved(folder_, tree_.A());
    const std::string body = "d6:eventsld2:idi40e3:msg3:olde"
                             "ee";
    ASSERT_TRUE(SaveBencodedFile(HistoryPath(), body.data(), body.size()));
    history->LoadHistory();
    EXPECT_THAT(Ids(*history), ElementsAre(40, 41));
    EXPECT_THAT(Messages(*history), ElementsAre("old", "Removed file docs/a.txt"));
}

TEST_F(EventHistoryTest, BrokenOrMissingFileStartsEmpty) {
    // The empty string stands for a missing file, as no file is written for it. The others are
    // text that does not parse, a list where a dictionary is expected, and a dictionary whose
    // "events" is a string.
    const std::string cases[] = {"", "not bencoding", "li1ee", "d6:events3:abce"};
    for (const std::string& content : cases) {
        // The previous round's save left the file and its companions.
        for (const char* suffix : {"", ".new", ".old"}) std::filesystem::remove(HistoryPath() + suffix);
        if (!content.empty()) std::ofstream(HistoryPath(), std::ios::binary) << content;
        // The event of the previous round used up id 1, and each round expects to start from
        // there.
        SyncEvent::SetNextId(1);
        auto history = Make();
        EXPECT_EQ(history->GetEventCount(), 0u) << content;
        history->OnLocalFileRemoved(folder_, tree_.A());
        EXPECT_THAT(Ids(*history), ElementsAre(1)) << content;
    }
}

TEST_F(EventHistoryTest, ChangedHistoryIsSavedPeriodically) {
    auto history = Make();
    const int64_t start = CachedSteadyClock.load();
    history->SecondsTick();
    EXPECT_FALSE(std::filesystem::exists(HistoryPath()));  // nothing changed yet
    history->OnLocalFileRemoved(folder_, tree_.A());
    // One second short of the interval nothing is written; at exactly the full interval the tick
    // saves. The event recorded before does not cause a save of its own.
    CachedSteadyClock.store(start + kHistorySaveIntervalSeconds - 1);
    history->SecondsTick();
    EXPECT_FALSE(std::filesystem::exists(HistoryPath()));  // too soon
    CachedSteadyClock.store(start + kHistorySaveIntervalSeconds);
    history->SecondsTick();
    ASSERT_TRUE(std::filesystem::exists(HistoryPath()));
    BencodedDict saved;
    EXPECT_EQ(LoadBencodedFile(HistoryPath(), saved), 0);
    const auto* events = saved.Get("events");
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(static_cast<const BencodedList*>(events)->GetCount(), 1u);

    // Unchanged: no further save, however much time passes.
    std::filesystem::remove(HistoryPath());
    CachedSteadyClock.store(start + 10 * kHistorySaveIntervalSeconds);
    history->SecondsTick();
    EXPECT_FALSE(std::filesystem::exists(HistoryPath()));
}

TEST_F(EventHistoryTest, FailedSaveIsNotLoggedAsSavedAndIsRetried) {
    // The folder is not created yet, so writing the history into it has to fail while the
    // controller itself still works and records events.
    const std::string folder = dir_ + "/missing";
    auto history = std::make_unique<SyncLogController>(settings_, nullptr, folder);
    history->OnLocalFileRemoved(folder_, tree_.A());
    TakeNewLogTexts();
    EXPECT_FALSE(history->SaveHistory());
    std::vector<std::string> lines = TakeNewLogTexts();
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("saved history")));
    EXPECT_THAT(lines, Contains(HasSubstr("failed to save history")));

    // Once the folder exists the next tick writes the still unsaved history.
    std::filesystem::create_directory(folder);
    // SaveHistory tries at once when called, while SecondsTick waits for the interval, so the
    // clock has to move before the tick can retry. The failed save must have left the history
    // marked as changed, or this tick would skip it.
    CachedSteadyClock.store(CachedSteadyClock.load() + kHistorySaveIntervalSeconds);
    history->SecondsTick();
    EXPECT_TRUE(std::filesystem::exists(folder + "/history.dat"));
    EXPECT_THAT(TakeNewLogTexts(), Contains("saved history: 1 events"));
}

TEST_F(EventHistoryTest, PagingStopsWhenTheCallbackSaysSo) {
    auto history = Make();
    for (int i = 0; i < 4; ++i) history->OnLocalFileRemoved(folder_, tree_.A());
    std::vector<int64_t> seen;
    history->ForEachEventNewestFirst(&seen, [](const SyncEvent& e, void* ctx) {
        auto* v = static_cast<std::vector<int64_t>*>(ctx);
        v->push_back(e.id);
        // The event for which the callback returns false has already been delivered. The second
        // call makes the size 2 and stops the walk, so ids 4 and 3 are seen.
        return v->size() < 2;
    });
    EXPECT_THAT(seen, ElementsAre(4, 3));
}

TEST_F(EventHistoryTest, RemoteFileEventsNamePeersAndFilterByFolderKind) {
    auto history = Make();
    const PeerID known = MakePeer(0x11);
    const PeerID unknown = MakePeer(0x22);
    // This adds no event. It makes the peer's name known, so that later events for the same id can
    // say "Laptop", while the unknown id falls back to "Remote peer".
    history->OnPeerFound(folder_, MakePeerInfo(known, "Laptop", "10.0.0.1:3000"), SockAddr(), 0);
    SyncFileEntry& entry = tree_.A();
    entry.SetTimeRaw(2000);
    history->OnRemoteFileAdded(folder_, known, entry);
    history->OnRemoteFileAdded(folder_, unknown, entry);
    // The folder starts at 1000 and a remote change must be strictly later, so time 1000 gives no
    // event and 1001 does.
    entry.SetTimeRaw(1000);  // not later than the folder's start
    history->OnRemoteFileRemoved(folder_, known, entry);
    entry.SetTimeRaw(1001);
    history->OnRemoteFileRemoved(folder_, known, entry);
    // The directory was already made on the way to docs/a.txt, so this returns that entry. Passed
    // as both entries of a change it gives no event; with a.txt as the second entry the change is
    // recorded under the file's path.
    const SyncFileEntry& folderEntry = tree_.At("docs", FT_DIRECTORY);
    history->OnRemoteFileChanged(folder_, known, folderEntry, folderEntry);
    history->OnRemoteFileChanged(folder_, known, folderEntry, entry);
    TransferInfo job = folder_;
    // With this type, neither the added nor the removed file is recorded, although peer, entry and
    // time would do for the plain folder.
    job.type = 1;
    history->OnRemoteFileAdded(job, known, entry);
    history->OnRemoteFileRemoved(job, known, entry);
    // The name in the completion message comes from the owner of the entry, not from a peer passed
    // in. The unknown owner turns into "added by remote peer", and the event carries no peer part.
    entry.SetOwnerIDRaw(tree_.ctx->peerIds->GetOrAdd(unknown).first);
    history->OnFileDownloadingComplete(folder_, entry, true);
    history->OnFileDownloadingComplete(folder_, entry, false);  // reported as a failure instead
    history->OnPeerSyncFinished(folder_, MakePeerInfo(known, "Laptop", ""));

    const std::vector<Snapshot> events = Events(*history);
    EXPECT_THAT(Messages(*history),
                ElementsAre("Laptop added file docs/a.txt", "Remote peer added file docs/a.txt",
                            "Laptop removed file docs/a.txt", "Laptop updated file docs/a.txt",
                            "Finished syncing file docs/a.txt added by remote peer", "Finished syncing with Laptop"));
    EXPECT_TRUE(events[1].hasPeer);
    EXPECT_EQ(events[1].peerName, "Remote peer");
    EXPECT_FALSE(events[4].hasPeer);
    EXPECT_EQ(events[5].type, 0);
    EXPECT_EQ(history->GetPeerName(known, false), "Laptop");
    EXPECT_EQ(history->GetPeerName(unknown, false), "remote peer");
}

TEST_F(EventHistoryTest, TransferErrorsByCode) {
    auto history = Make();
    auto Error = [](SYNC_ERROR code, int32_t httpStatus, const char* message) {
        ErrorInfo e;
        e.code = code;
        e.http_status = httpStatus;
        e.message = message;
        return e;
    };
    // Known codes have a fixed text and do not use the message. Other nonzero codes put the
    // message after "Can't sync 'Photos'. ". Code 0 with status 200 is no error and gives no
    // record even if a message is set, while code 0 with status 503 is recorded with nothing after
    // the prefix. The large code does not fit into 32 bits.
    const struct {
        ErrorInfo error;
        const char* message;  // null: no record
    } cases[] = {
        {Error(SE_FS_NO_FOLDER, 200, ""), "Can't find 'Photos': no such folder in specified location"},
        {Error(SE_FS_NOT_MOUNTED_FOLDER, 200, ""), "Can't identify 'Photos': service files are not correct or missing"},
        {Error(SE_FS_NO_PERMISSIONS, 200, ""), "No access to 'Photos': not enough permissions"},
        {Error(0, 200, "ignored"), nullptr},
        {Error(1000000000042LL, 200, "Disk is full"), "Can't sync 'Photos'. Disk is full"},
        // A status alone has no text of its own.
        {Error(0, 503, ""), "Can't sync 'Photos'. "},
    };
    for (const auto& c : cases) {
        const size_t before = history->GetEventCount();
        history->OnTransferError(folder_, c.error);
        if (c.message == nullptr) {
            EXPECT_EQ(history->GetEventCount(), before);
        } else {
            ASSERT_EQ(history->GetEventCount(), before + 1);
            EXPECT_EQ(Messages(*history).back(), c.message);
            EXPECT_EQ(Events(*history).back().type, 2);
        }
    }
}

TEST_F(EventHistoryTest, ScriptsAndSocketBuffers) {
    auto history = Make();
    TransferInfo scriptJob = folder_;
    // With this job type the script name is left out of both messages; for the plain folder it is
    // included.
    scriptJob.jobType = 3;
    history->OnTransferCommandStarted(scriptJob, "run.sh");
    history->OnTransferCommandStarted(folder_, "run.sh");
    history->OnTransferCommandFinished(scriptJob, "run.sh", 3);
    history->OnTransferCommandFinished(folder_, "run.sh", -1);
    history->OnSyncNetworkSocketBufferTooSmall("receive", "Raise net.core.rmem_max.");
    const PeerInfo peer = MakePeerInfo(MakePeer(1), "n", "a");
    // Neither of these two calls leaves an event. The first has the code that
    // IdsContinueAndCountIsCappedAcrossReload sees recorded, but with the last argument true. The
    // second passes false, but its code is not one that OnPeerError records.
    history->OnPeerError(folder_, peer, SockAddr(), 0, SE_MC_EXCESSIVE_TIME_DIFF, "", true);
    history->OnPeerError(folder_, peer, SockAddr(), 0, SE_FS_NO_FOLDER, "", false);
    EXPECT_THAT(Messages(*history),
                ElementsAre("Start script", "Start script (script: run.sh)", "Finish script (code: 3)",
                            "Finish script (code: -1, script: run.sh)",
                            "The Orvanti Agent requires the receive OS socket buffer to be increased for faster "
                            "syncing\nRaise net.core.rmem_max."));
    const std::vector<Snapshot> events = Events(*history);
    EXPECT_EQ(events[0].type, 0);
    EXPECT_EQ(events[4].type, 1);
    EXPECT_FALSE(events[4].hasFolder);
}

TEST_F(EventHistoryTest, LocalFileEvents) {
    auto history = Make();
    const SyncFileEntry& entry = tree_.A();
    // Both references are used together below, so adding docs/b.txt must not move the entry of
    // docs/a.txt in memory.
    const SyncFileEntry& renamed = tree_.At("docs/b.txt");
    history->OnLocalFileAdded(folder_, entry);
    history->OnLocalFileChanged(folder_, entry);
    history->OnLocalFileDeleted(folder_, entry);
    history->OnLocalFileRenamed(folder_, entry, renamed);
    history->OnFileDownloadFailed(folder_, entry, 3, "timeout", false);
    // The same failure as before with the last argument true is not recorded, so the list below
    // holds a single download failure.
    history->OnFileDownloadFailed(folder_, entry, 3, "timeout", true);
    history->OnFileSizeLimitExceeded(folder_, entry);
    history->OnFileInvalidModificationTime(folder_, entry);
    // An owner id beyond the folder's table fails the consistency check.
    SyncFileEntry& broken = tree_.At("docs/broken.txt");
    broken.SetOwnerIDRaw(999);
    history->OnFileInvalidModificationTime(folder_, broken);
    EXPECT_THAT(Messages(*history),
                ElementsAre("Added file docs/a.txt", "Updated file docs/a.txt",
                            "Deleted file docs/a.txt. Deletion won't be synced to other Agents",
                            "Renamed file docs/a.txt to docs/b.txt", "Failed to download docs/a.txt - timeout",
                            "a.txt in 'Photos' is not written to disk: size limit exceeded",
                            "a.txt in 'Photos' has invalid modification time"));
    const std::vector<Snapshot> events = Events(*history);
    // The rename event has no folder part, unlike the other file events that name the folder in
    // their text.
    EXPECT_FALSE(events[3].hasFolder);
    EXPECT_EQ(events[4].type, 2);
    EXPECT_EQ(events[5].type, 1);
    std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_THAT(log, Contains(HasSubstr("FC[]: new entry (full state): {\"path\":\"docs/a.txt\",")));
}

TEST_F(EventHistoryTest, FileNameChanges) {
    auto history = Make();
    const struct {
        // The on-disk name decides the message. A shorter one counts as truncated, one of equal
        // length such as "a_b" as having characters replaced, and a longer one such as "x (1)" as
        // a resolved conflict. The 25-letter name is cut to its first 20 letters and "..." in the
        // message, while "short" is shown whole.
        const char* name;
        const char* onDisk;
    } names[] = {{"abcdefghijklmnopqrstuvwxy", "abcdefgh"}, {"short", "sh"}, {"a:b", "a_b"}, {"x", "x (1)"}};
    for (const auto& n : names) {
        SyncFileEntry& entry = tree_.At(std::string("docs/") + n.name);
        entry.SetNameOnDisk(n.onDisk);
        history->OnFileNameChanged(folder_, entry);
    }
    EXPECT_THAT(Messages(*history),
                ElementsAre("Name of abcdefghijklmnopqrst... in 'Photos' is truncated: length is more than supported",
                            "Name of short in 'Photos' is truncated: length is more than supported",
                            "a:b in 'Photos' was renamed: illegal characters replaced on this device only",
                            "x was renamed to x (1) : name conflict resolved in 'Photos'"));
}

TEST_F(EventHistoryTest, FileErrorsByReason) {
    auto history = Make();
    const struct {
        uint32_t reason;
        const char* message;  // null: no record
    } cases[] = {
        {1, "a.txt in 'Photos' is not synced: file is opened by another application"},
        {2, "a.txt in 'Photos' is not synced: there is not enough permission to access the file"},
        {3, "a.txt in 'Photos' is not synced: FS permissions can't be applied."},
        {4, "a.txt in 'Photos' is not synced: Cannot read ACL."},
        {5, "a.txt in 'Photos' is not synced: Cannot set modification time."},
        {6, "a.txt in 'Photos' is not synced: Filename contains unsupported characters."},
        {7, "a.txt in 'Photos' is not synced: File has unresolved name conflict."},
        {11, "a.txt in 'Photos' is not synced: Cannot read ACL. There's no name associated with UID/GID"},
        {0x80000002u, "File 'a.txt' in 'Photos' will be re-downloaded to the destination Agent, because its "
                      "modification timestamp has a future date"},
        {8, nullptr},
        {0, nullptr},
    };
    const SyncFileEntry& entry = tree_.A();
    for (const auto& c : cases) {
        const size_t before = history->GetEventCount();
        // The reason is kept unsigned in the table because 0x80000002 does not fit into an int.
        // The cast keeps the bits, so the handler receives the negative number -2147483646.
        history->OnFileError(folder_, entry, 0, static_cast<int>(c.reason));
        if (c.message == nullptr) {
            EXPECT_EQ(history->GetEventCount(), before) << c.reason;
        } else {
            ASSERT_EQ(history->GetEventCount(), before + 1) << c.reason;
            EXPECT_EQ(Messages(*history).back(), c.message);
        }
    }
    const size_t count = history->GetEventCount();
    // Reason 1 is recorded in the table above, but there the argument before it is 0. With 1 in
    // that place nothing is added.
    history->OnFileError(folder_, entry, 1, 1);
    SyncFileEntry& clean = tree_.At("docs/clean.txt");
    clean.ClearErrorStatuses();
    history->OnFileError(folder_, clean, 0, 1);
    EXPECT_EQ(history->GetEventCount(), count);
}

TEST_F(EventHistoryTest, HandlersPagingAndSavesOnSeveralThreads) {
    // The limit is far below the 1000 events, so trimming goes on while the other threads read and
    // save.
    settings_->Set<int>(kSettingHistoryMaxEvents, 300);
    auto history = Make();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Only this thread touches the entry tree while the threads run; the pager and the saving
        // loop use nothing but the controller.
        const SyncFileEntry& entry = tree_.A();
        for (int i = 0; i < 1000; ++i) history->OnLocalFileRemoved(folder_, entry);
        done.store(true);
    });
    std::thread pager([&] {
        while (!done.load()) {
            std::vector<int64_t> ids;
            history->ForEachEventNewestFirst(&ids, [](const SyncEvent& e, void* ctx) {
                static_cast<std::vector<int64_t>*>(ctx)->push_back(e.id);
                return true;
            });
            // Each page has to be a consistent view: going from newest to oldest, ids fall by
            // exactly 1, with no gap from an event added or trimmed halfway. A failed ASSERT_EQ
            // returns from this lambda only, so the join below still completes.
            for (size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i - 1], ids[i] + 1);
        }
    });
    while (!done.load()) EXPECT_TRUE(history->SaveHistory());
    // Both threads must be joined before the final count is read, and before the thread objects
    // are destroyed, since destroying a joinable std::thread ends the process.
    producer.join();
    pager.join();
    std::vector<int64_t> ids = Ids(*history);
    ASSERT_EQ(ids.size(), 300u);
    // The newest 300 of ids 1 to 1000 remain, and 1000 - 300 + 1 gives 701 as the oldest.
    EXPECT_EQ(ids.front(), 701);
    EXPECT_EQ(ids.back(), 1000);
}

}  // namespace
