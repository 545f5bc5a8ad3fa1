// The folder's ignore and stream lists as the controller keeps them: set-up
// against the preferences folder, the stored state written and restored,
// the re-apply walks over the tree, and what the storage's capabilities
// force on the folder's settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;

// Registers the controller's tasks and lets the test run the core thread's
// cycles by hand.
class FcListsTaskHost final : public TaskHost {
public:
    // Installs itself as the process's task host and remembers the one before it, which the
    // destructor puts back. Hosts may therefore nest, provided they are destroyed in the reverse
    // order of their construction.
    FcListsTaskHost() : previous_(GetTaskHost()) { SetTaskHost(this); }
    ~FcListsTaskHost() override { SetTaskHost(previous_); }

    int64_t CoreNow() const override { return now; }
    // Nothing to wake: no thread waits on this host, and co-tasks move forward when a test calls
    // Cycle or RunToEnd.
    void Wake() override {}
    // Plain tasks are recorded but not run, since Cycle walks coTasks_ alone. A plain task that
    // gets scheduled stays pending for the test to look at.
    void AddTask(BaseTask* t) override { tasks_.push_back(t); }
    void RemoveTask(BaseTask* t) override { std::erase(tasks_, t); }
    void AddCoTask(BaseTask* t) override { coTasks_.push_back(t); }
    void RemoveCoTask(BaseTask* t) override { std::erase(coTasks_, t); }

    // One pass of the core thread over the co-tasks: started when asked for,
    // then resumed once. False once none of them runs.
    bool Cycle() {
        bool busy = false;
        // The loop walks a copy, because a step that adds or removes a co-task changes coTasks_
        // and would invalidate iterators into it. A co-task added during the pass is first resumed
        // in the next one.
        for (BaseTask* t : std::vector<BaseTask*>(coTasks_)) {
            t->InvokeImmediately();
            // The compound assignment makes the call for each task, busy or not. Written as busy
            // || InvokeCoTask(), it would skip the tasks after the first running one.
            busy |= t->InvokeCoTask();
        }
        return busy;
    }
    // Ends with the first pass in which no co-task reports that it still runs. A co-task that
    // keeps yielding without finishing would hang the test here.
    void RunToEnd() {
        while (Cycle()) {
        }
    }

    int64_t now = 1000;

private:
    TaskHost* previous_;
    std::vector<BaseTask*> tasks_;
    std::vector<BaseTask*> coTasks_;
};

// A bridge whose answers the test chooses; it reaches no storage.
class FcListsBridge final : public FSBridgeImplFaulty {
public:
    bool IsCloud() const override { return cloud; }
    bool SupportsACL() const override { return acl; }
    bool SupportsFileAttributes() const override { return attributes; }
    bool SupportsStreams() const override { return streams; }
    bool NoPartialFiles() const override { return noPartial; }
    bool RequiresPreallocation() const override { return prealloc; }

    // The defaults describe a plain local disk, the case for which the capabilities test expects
    // no setting to be forced. A test changes just the answers it is about.
    bool cloud = false;
    bool acl = true;
    bool attributes = true;
    bool streams = true;
    bool noPartial = false;
    bool prealloc = false;
};

// Opens the controller to the tests: SetUp becomes public, and the accessors return references to
// the live lists and tasks, so whatever a test does through them happens to the controller itself.
class FcListsController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SyncFilesController;

    SyncIgnoreList& Ignore() { return *Lists().GetIgnoreList(); }
    StreamWhiteList& Streams() { return *Lists().GetStreamList(); }
    FilesControllerTasks& Tasks() { return *tasks; }
    // Replaces the path alone and repeats none of SetUp, so it has to come before the call that is
    // meant to see the new path, such as InitIgnoreList or ApplyStorageCapabilities.
    void SetPathForTest(const std::string& value) { path = value; }
    // Keeps a copy of its own, so the caller's dictionary may go out of scope afterwards.
    void SetStoredForTest(const BencodedDict& stored) { storedConfig = std::make_unique<BencodedDict>(stored); }

    // A created entry under parent (the root when null).
    SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, FileType type) {
        if (parent == nullptr) parent = &tree->Root();
        BaseAllocator& allocator = tree->GetAllocator();
        // The entry is built by placement new in memory of the tree's allocator, so it must not be
        // given to delete. Tests take entries out again with RemoveEntryFromTree.
        void* memory = allocator.Alloc(sizeof(SyncFileEntry));
        auto* entry = new (memory) SyncFileEntry(parent, name, allocator);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(parent->AddChild(entry)) << name;
        entry->SetTypeRaw(type);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        return entry;
    }
};

class FcListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are registered on the root before the child is made from it. Controllers
        // get the child, so a value set or forced there leaves the root's untouched, and the root
        // can serve as the reference for what was inherited.
        RegisterTransferSettings(*rootSettings_);
        settings_ = TransferSettings::CreateChild(*rootSettings_);
        folder_ = dir_.path() + "/folder";
        std::filesystem::create_directories(folder_ + "/.sync");
    }
    void TearDown() override {
        // The controllers go away here, under the core lock, and not with the fixture's members,
        // whose destructors run after TearDown without it.
        CoreLockGuard lock;
        controllers_.clear();
    }

    std::shared_ptr<FcListsController> Make(const std::string& folder) {
        // Some tests call Make while they already hold the core lock, for example for the second
        // controller of a test, so this relies on the same thread being able to take the lock
        // again.
        CoreLockGuard lock;
        auto c = std::make_shared<FcListsController>(settings_, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder, 1);
        c->SetUp(params, nullptr, nullptr, {});
        // The fixture keeps a reference as well. When a test body ends, its guard is destroyed
        // before the controller pointer declared above it; without this reference the controller
        // would be destroyed right there, with the lock already released.
        controllers_.push_back(c);
        return c;
    }
    std::shared_ptr<FcListsController> Make() { return Make(folder_); }
    // The streams list file rewritten, with a later modification time and
    // size than the file the list read.
    void EditStreamsList(const std::string& text) {
        {
            // The inner block closes the file before its time is set. Left open, the buffered text
            // would be written at the later close, and that would move the modification time
            // again.
            std::ofstream file(folder_ + "/.sync/StreamsList", std::ios::trunc);
            file << text;
        }
        // An hour ahead, because the first write and this one can fall into the same tick of the
        // file clock and would then carry equal times.
        std::filesystem::last_write_time(folder_ + "/.sync/StreamsList",
                                         std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    }

    // Looks for the text anywhere in a line, and uses up the captured lines while doing so: a
    // second call sees just what was logged after the first. Tests call Take beforehand to drop
    // the lines of the set-up.
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = capture_.Take();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // The two sub-records as the "fc" record holds them.
    static BencodedDict Saved(const FcListsController& c) {
        // Builds the dictionary by hand: "d" opens it, each writer adds its key and value, "e"
        // closes it. Bencoding wants keys in sorted order, so file_ignore_list is written before
        // stream_white_list.
        BencodeWriter out;
        out.WriteRaw("d");
        c.Lists().WriteIgnoreListState(out);
        c.Lists().WriteStreamWhiteListState(out);
        out.WriteRaw("e");
        return BencodedDict(out.Bytes());
    }
    // The record of a folder whose console patterns are set.
    BencodedDict SavedWithConsolePatterns(const char* patterns) {
        // This controller works in the same folder as those made later, so list files it leaves in
        // .sync are read by them too. A restored list can then arrive at the hash that was saved.
        auto first = Make();
        CoreLockGuard lock;
        first->InitIgnoreList();
        first->Ignore().SetMCFeed(patterns);
        return Saved(*first);
    }

    FcListsTaskHost host_;
    LineCapture capture_;
    TempDir dir_{"fc_lists"};
    std::string folder_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_;
    std::vector<std::shared_ptr<FcListsController>> controllers_;
};

TEST_F(FcListsTest, RestoredIgnoreListWhoseHashNoLongerMatchesSaysSoAndIsMarkedChanged) {
    const BencodedDict saved = SavedWithConsolePatterns("*.bak");
    ASSERT_EQ(saved.GetType(), BENC_DICT);
    ASSERT_NE(saved.Get("file_ignore_list"), nullptr);
    ASSERT_NE(saved.Get("stream_white_list"), nullptr);

    struct Case {
        const char* name;
        bool tamper;
    };
    for (const Case& c : {Case{"same hash", false}, Case{"hash of other patterns", true}}) {
        SCOPED_TRACE(c.name);
        BencodedDict stored = saved;
        if (c.tamper) {
            // Get returns the base type and the cast is unchecked; it relies on the state having
            // been written as a dictionary. Only the hash is replaced, with a text of exactly 20
            // characters, so the patterns in the record stay valid and the mismatch is the single
            // difference between the two cases.
            BencEntity* hash = static_cast<BencodedDict*>(stored.Get("file_ignore_list"))->Get("hash");
            ASSERT_NE(hash, nullptr);
            hash->SetString("0123456789abcdef0123", 20);
        }
        auto restored = Make();
        // Drops what the set-up logged, so the check below judges the lines of the load alone.
        capture_.Take();
        CoreLockGuard lock;
        restored->LoadIgnoreList(stored);
        EXPECT_EQ(Logged("ignore list contents changed after restart"), c.tamper);
        EXPECT_EQ(restored->GetIgnoreList()->IsChanged(), c.tamper);
        // The console's patterns came back with the state.
        EXPECT_TRUE(restored->Ignore().MatchPath(PathVectorT<std::string>("a/b.bak", '/')));
        EXPECT_FALSE(restored->Ignore().MatchPath(PathVectorT<std::string>("a/b.txt", '/')));
        // Entries read from the database afterwards are matched again only
        // when the list changed since it was saved.
        SyncFileEntry* matching = restored->Add(nullptr, "old.bak", FT_FILE);
        SyncFileEntry* other = restored->Add(nullptr, "old.txt", FT_FILE);
        std::vector<SyncFileEntry*> withStatuses;
        restored->EntryLoad().OnEntryLoaded(matching, withStatuses);
        restored->EntryLoad().OnEntryLoaded(other, withStatuses);
        // With the same hash, old.bak stays unflagged although it matches *.bak: the flag it was
        // saved with is believed and no match is made. With the other hash the list counts as
        // changed, the entry is matched on loading and gets the flag.
        EXPECT_EQ(matching->HasFlag(SyncFileEntry::ignored), c.tamper);
        EXPECT_FALSE(other->HasFlag(SyncFileEntry::ignored));
    }
}

TEST_F(FcListsTest, MissingOrMistypedStoredStateIsReplacedByAnEmptyDictionary) {
    struct Case {
        const char* name;
        void (*fill)(BencodedDict&);
    };
    const Case cases[] = {
        {"missing", [](BencodedDict&) {}},
        {"integers",
         [](BencodedDict& d) {
             d.InsertInt("file_ignore_list", 7);
             d.InsertInt("stream_white_list", 7);
         }},
        {"texts",
         [](BencodedDict& d) {
             d.InsertCString("file_ignore_list", "x");
             d.InsertCString("stream_white_list", "x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict stored;
        c.fill(stored);
        auto fc = Make();
        CoreLockGuard lock;
        fc->LoadIgnoreList(stored);
        fc->LoadStreamWhiteList(stored);
        for (const char* key : {"file_ignore_list", "stream_white_list"}) {
            // Looked up in the very dictionary that was passed to the loads. They repair it in
            // place, so even in the "missing" case both keys exist afterwards.
            const BencEntity* value = stored.Get(key);
            ASSERT_NE(value, nullptr) << key;
            EXPECT_EQ(value->GetType(), BENC_DICT) << key;
        }
        // The lists keep their own patterns: the defaults and the files.
        EXPECT_FALSE(fc->GetIgnoreList()->IsChanged());
        EXPECT_TRUE(fc->Ignore().MatchPath(PathVectorT<std::string>(".DS_Store", '/')));
        EXPECT_TRUE(fc->Streams().IsMatched("com.apple.ResourceFork"));
    }
}

TEST_F(FcListsTest, ListFilesLieInThePrefsFolderUnlessTheFolderHasNoPathOrIsInTheCloud) {
    struct Case {
        const char* name;
        bool pathless;
        bool cloud;
        bool defaults;
    };
    const Case cases[] = {
        {"local", false, false, true},
        {"local without defaults", false, false, false},
        {"no path", true, false, true},
        {"cloud", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder. Without this, the IgnoreList written for "local" would still
        // lie there for "local without defaults" and spoil its check that no file is made.
        std::filesystem::remove_all(folder_ + "/.sync");
        std::filesystem::create_directories(folder_ + "/.sync");
        settings_->Set<bool>(tsid::create_ignorelist, c.defaults);
        auto fc = Make();
        CoreLockGuard lock;
        // Path and bridge are changed after Make and before the two Init calls, which are the ones
        // that choose between list files and none.
        if (c.pathless) fc->SetPathForTest("");
        if (c.cloud) {
            auto bridge = std::make_shared<FcListsBridge>();
            bridge->cloud = true;
            fc->GetShareContextShared()->bridge = bridge;
        }
        capture_.Take();
        fc->InitIgnoreList();
        fc->InitStreamWhiteList();
        const bool files = !c.pathless && !c.cloud;
        const std::string ignoreFile = files ? folder_ + "/.sync/IgnoreList" : std::string();
        const std::string said = "init ignore list defaults, ignoreDefaults = " + std::to_string(c.defaults ? 1 : 0) +
                                 ", ignoreFilePath = " + ignoreFile;
        const std::vector<std::string> lines = capture_.Take();
        // Compares the end of the line and does not search inside it. Without files the expected
        // text stops at "ignoreFilePath = ", which a search would also find in a message that does
        // name a file. The line is taken by value because its newline is cut off first.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](std::string line) {
            while (!line.empty() && line.back() == '\n') line.pop_back();
            // The length is checked first, since the unsigned subtraction would wrap around for a
            // line shorter than the expected text.
            return line.size() >= said.size() && line.compare(line.size() - said.size(), said.size(), said) == 0;
        }));
        // The setting governs the ignore file alone: "local without defaults" gets a StreamsList
        // but no IgnoreList.
        EXPECT_EQ(std::filesystem::exists(folder_ + "/.sync/IgnoreList"), files && c.defaults);
        EXPECT_EQ(std::filesystem::exists(folder_ + "/.sync/StreamsList"), files);
        // Without defaults nothing but the internal names is ignored.
        EXPECT_EQ(fc->Ignore().MatchPath(PathVectorT<std::string>(".DS_Store", '/')), c.defaults);
        // A cloud folder keeps every stream; a local one those its file lists.
        EXPECT_EQ(fc->Streams().IsMatched("user.anything"), c.cloud);
        // The two ways to keep this stream are a cloud folder, which keeps any, and a StreamsList
        // file, which names it. The "no path" case has neither, so there the stream is not
        // matched.
        EXPECT_EQ(fc->Streams().IsMatched("com.apple.ResourceFork"), c.cloud || files);
    }
}

TEST_F(FcListsTest, AnEditedStreamsListFileReachesTheControllerAndACloudListNeverDoes) {
    auto local = Make();
    CoreLockGuard lock;
    // Has to come before the edit: it creates and reads the file that EditStreamsList then
    // overwrites, and it connects the list to the controller.
    local->InitStreamWhiteList();
    EditStreamsList("user.mine\n");
    local->Streams().Rebuild(true);
    EXPECT_TRUE(local->Streams().IsMatched("user.mine"));
    EXPECT_TRUE(local->Tasks().updateStreamWhiteList->IsPending());

    auto cloud = Make();
    auto bridge = std::make_shared<FcListsBridge>();
    bridge->cloud = true;
    cloud->GetShareContextShared()->bridge = bridge;
    // Clears the listener first, so that a notification could reach the controller only if
    // InitStreamWhiteList connected the list again. For a cloud folder it must not.
    cloud->Streams().SetListener(nullptr);
    cloud->InitStreamWhiteList();
    // Gives the rebuild a real change to report; without one, the idle task below would prove
    // nothing.
    cloud->Streams().AddPattern("x");
    cloud->Streams().Rebuild(true);
    EXPECT_FALSE(cloud->Tasks().updateStreamWhiteList->IsPending());
}

// The mutex check refreshes the lists' feeds on a disk thread, without the
// core lock: a change heard there is scheduled on the core thread.
TEST_F(FcListsTest, AListChangeHeardOffTheCoreLockIsScheduledOnTheCoreThread) {
    auto fc = Make();
    {
        // The block releases the core lock before the thread starts, so the change is heard while
        // nobody holds it. That is the situation under test.
        CoreLockGuard lock;
        fc->InitStreamWhiteList();
    }
    EditStreamsList("user.mine\n");
    // Past the interval in which a list is not rebuilt again.
    CoreNow += 3600;
    // Joined at once, so the refresh is complete and its message queued before anything is
    // checked.
    std::thread([&] { fc->Lists().RefreshListFeeds(); }).join();
    CoreLockGuard lock;
    EXPECT_TRUE(fc->Streams().IsMatched("user.mine"));
    // The new pattern already matches, yet the task is still idle: off the core lock the list
    // itself is updated and only a message is left behind for the controller.
    EXPECT_FALSE(fc->Tasks().updateStreamWhiteList->IsPending());
    // Delivers the queued message on this thread, which now holds the core lock, and only then
    // does the task become pending.
    SyncMessageThread::Get().ProcessPending();
    EXPECT_TRUE(fc->Tasks().updateStreamWhiteList->IsPending());
}

// The console may ask before the folder's record is read: the stored list
// then brings back older patterns, and the console's win again, for entries
// read afterwards too. Asking the same once more must not be what fixes it.
TEST_F(FcListsTest, ConsolePatternsAskedBeforeTheStoredListLoadsOutliveTheLoad) {
    BencodedDict stored = SavedWithConsolePatterns("*.bak");
    const auto ignores = [](FcListsController& fc, const char* path) {
        return fc.Ignore().MatchPath(PathVectorT<std::string>(path, '/'));
    };
    auto fc = Make();
    CoreLockGuard lock;
    fc->UpdateIgnoreListMC("*.tmp");
    // Finishes the walk started by the request, so nothing from before the load is still running
    // when the stored state comes in.
    host_.RunToEnd();
    ASSERT_TRUE(ignores(*fc, "a.tmp"));

    fc->LoadIgnoreList(stored);
    // Carries the same text as the request before the load, although the load has put *.bak into
    // the list in between. Judging by the last request alone would find nothing to do here.
    fc->UpdateIgnoreListMC("*.tmp");
    host_.RunToEnd();
    EXPECT_TRUE(ignores(*fc, "a.tmp"));
    // The console's patterns replace the stored ones and are not added to them, so a.bak is no
    // longer ignored.
    EXPECT_FALSE(ignores(*fc, "a.bak"));
    SyncFileEntry* loaded = fc->Add(nullptr, "old.tmp", FT_FILE);
    std::vector<SyncFileEntry*> withStatuses;
    fc->EntryLoad().OnEntryLoaded(loaded, withStatuses);
    // The entry was added after the walk had ended, so the flag can come only from the match made
    // while loading.
    EXPECT_TRUE(loaded->HasFlag(SyncFileEntry::ignored));

    // A controller the console never asked keeps the stored patterns.
    auto untouched = Make();
    untouched->LoadIgnoreList(stored);
    EXPECT_TRUE(ignores(*untouched, "a.bak"));
}

TEST_F(FcListsTest, AChangedIgnoreListReappliesToEveryEntryAndLeavesItsScanReasonPending) {
    auto fc = Make();
    CoreLockGuard lock;
    fc->InitIgnoreList();
    SyncFileEntry* top = fc->Add(nullptr, "a.bak", FT_FILE);
    SyncFileEntry* docs = fc->Add(nullptr, "docs", FT_DIRECTORY);
    SyncFileEntry* kept = fc->Add(docs, "b.txt", FT_FILE);
    SyncFileEntry* deep = fc->Add(docs, "c.bak", FT_FILE);
    // The stream's name fits *.bak on purpose: if it stays unflagged, that is because of its type
    // and not because the pattern missed it.
    SyncFileEntry* stream = fc->Add(kept, "x.bak", FT_STREAM);

    // Setting the lists up scheduled nothing; the console's patterns do.
    EXPECT_FALSE(fc->Tasks().updateIgnoreList->IsPending());
    fc->UpdateIgnoreListMC("*.bak");
    ASSERT_TRUE(fc->Tasks().updateIgnoreList->IsPending());
    // The request only schedules the walk. The scan reason appears once the walk has run, so a
    // scan is not asked for while entries still carry old flags.
    EXPECT_TRUE(fc->Scans().GetPendingReason().empty());
    host_.RunToEnd();

    EXPECT_TRUE(top->HasFlag(SyncFileEntry::ignored));
    EXPECT_TRUE(deep->HasFlag(SyncFileEntry::ignored));
    EXPECT_FALSE(kept->HasFlag(SyncFileEntry::ignored));
    EXPECT_FALSE(docs->HasFlag(SyncFileEntry::ignored));
    // Streams follow the stream list, not the ignore list.
    EXPECT_FALSE(stream->HasFlag(SyncFileEntry::ignored));
    EXPECT_EQ(fc->Scans().GetPendingReason(), "IgnoreList change");
    EXPECT_TRUE(fc->Tasks().fixFSErrors->GetTask()->IsPending());
    EXPECT_EQ(fc->Tasks().fixFSErrors->GetTask()->GetReason(), "updated ignore list");
    EXPECT_TRUE(Logged("updated ignore list"));

    // The same patterns again change nothing and schedule nothing.
    fc->UpdateIgnoreListMC("*.bak");
    EXPECT_FALSE(fc->Tasks().updateIgnoreList->IsPending());

    // Patterns gone: the entries come back.
    fc->UpdateIgnoreListMC("");
    ASSERT_TRUE(fc->Tasks().updateIgnoreList->IsPending());
    host_.RunToEnd();
    EXPECT_FALSE(top->HasFlag(SyncFileEntry::ignored));
    EXPECT_FALSE(deep->HasFlag(SyncFileEntry::ignored));
}

TEST_F(FcListsTest, StreamsNotInTheStreamListAreIgnoredAndListedOnesFollowTheirFile) {
    auto fc = Make();
    CoreLockGuard lock;
    fc->InitIgnoreList();
    fc->InitStreamWhiteList();
    SyncFileEntry* plain = fc->Add(nullptr, "plain.txt", FT_FILE);
    SyncFileEntry* hidden = fc->Add(nullptr, "hidden.txt", FT_FILE);
    // Set by hand, as no ignore pattern matches this file. It stands for a file that was ignored
    // before the stream walk begins.
    hidden->SetFlag(SyncFileEntry::ignored, true);
    struct Case {
        SyncFileEntry* file;
        const char* stream;
        bool ignored;
    };
    // A stream ends up ignored when the list does not name it or when its file is ignored.
    // com.apple.ResourceFork is listed, so it is kept on plain.txt and ignored on hidden.txt.
    const Case cases[] = {
        {plain, "user.unlisted", true},
        {plain, "com.apple.ResourceFork", false},
        {hidden, "com.apple.ResourceFork", true},
        {hidden, "user.unlisted", true},
    };
    std::vector<SyncFileEntry*> streams;
    // Built in the order of the cases, so streams[i] belongs to cases[i] in the checks below.
    for (const Case& c : cases) streams.push_back(fc->Add(c.file, c.stream, FT_STREAM));

    // Calls the listener directly with the controller's own list, which starts the walk without
    // any pattern having to change.
    fc->OnPatternListUpdated(&fc->Streams());
    host_.RunToEnd();
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].stream) + (cases[i].file == hidden ? " of ignored file" : ""));
        EXPECT_EQ(streams[i]->HasFlag(SyncFileEntry::ignored), cases[i].ignored);
    }
    EXPECT_FALSE(plain->HasFlag(SyncFileEntry::ignored));
    EXPECT_EQ(fc->Scans().GetPendingReason(), "StreamsList change");
    EXPECT_EQ(fc->Tasks().fixFSErrors->GetTask()->GetReason(), "updated stream white list");
}

TEST_F(FcListsTest, AWalkThatYieldsSurvivesEntriesRemovedWhileItSleeps) {
    auto fc = Make();
    CoreLockGuard lock;
    fc->InitIgnoreList();
    // Enough entries for several slices of the walk.
    std::vector<SyncFileEntry*> folders;
    // Four folders of 5000 files make 20000 files, so that the walk has to yield more than once.
    for (int d = 0; d < 4; ++d) {
        SyncFileEntry* folder = fc->Add(nullptr, "d" + std::to_string(d), FT_DIRECTORY);
        folders.push_back(folder);
        for (int f = 0; f < 5000; ++f) fc->Add(folder, "f" + std::to_string(f) + ".bak", FT_FILE);
    }
    fc->UpdateIgnoreListMC("*.bak");
    // The first slice stops inside the second folder; the folder it stopped
    // in and the one before it go away before the walk resumes, and so do
    // files of the last folder that the walk has passed already.
    ASSERT_TRUE(host_.Cycle());
    // These two checks pin down where the first slice stopped: d0 has been reached and d2 has not.
    // If the slice size changes, they fail before the removals can quietly miss the case they are
    // meant for.
    EXPECT_TRUE(folders[0]->GetChildrenArray()->At(0)->HasFlag(SyncFileEntry::ignored));
    EXPECT_FALSE(folders[2]->GetChildrenArray()->At(0)->HasFlag(SyncFileEntry::ignored));
    // Removes the folder the walk sleeps in, then the one before it. A pointer kept to the first
    // would dangle, and a position kept among the root's children would now be two too high.
    fc->RemoveEntryFromTree(folders[1]);
    fc->RemoveEntryFromTree(folders[0]);
    ASSERT_TRUE(host_.Cycle());
    // Index 0 each time, because the remaining children move down after a removal. A walk that
    // slept at index 3000 and simply went on from there would skip 100 files, as the next one now
    // lies at 2900.
    for (int i = 0; i < 100; ++i) fc->RemoveEntryFromTree(folders[3]->GetChildrenArray()->At(0));
    host_.RunToEnd();
    EXPECT_EQ(fc->Scans().GetPendingReason(), "IgnoreList change");
    for (const SyncFileEntry* folder : {folders[2], folders[3]}) {
        const FileEntryArray* children = folder->GetChildrenArray();
        ASSERT_NE(children, nullptr);
        // Looks at each file that is left, 5000 in d2 and 4900 in d3, so even one skipped entry
        // shows up.
        for (size_t i = 0; i < children->Size(); ++i) EXPECT_TRUE(children->At(i)->HasFlag(SyncFileEntry::ignored));
    }
}

TEST_F(FcListsTest, OnlyTheControllersOwnListsScheduleAnything) {
    auto fc = Make();
    CoreLockGuard lock;
    PatternList stranger;
    capture_.Take();
    // The controller has to tell its lists apart by the pointer it is given; a list that is
    // neither of its two must leave both tasks idle.
    fc->OnPatternListUpdated(&stranger);
    EXPECT_FALSE(fc->Tasks().updateIgnoreList->IsPending());
    EXPECT_FALSE(fc->Tasks().updateStreamWhiteList->IsPending());
}

TEST_F(FcListsTest, TheStreamsFolderIsMadeOnceAndAFailureIsTriedAgain) {
    auto fc = Make();
    CoreLockGuard lock;
    // A file where the folder should be.
    { std::ofstream(folder_ + "/.sync/Streams") << "x"; }
    capture_.Take();
    fc->Lists().InitStreamsStorage();
    EXPECT_TRUE(Logged("Unable to initialize Streams storage"));
    std::filesystem::remove(folder_ + "/.sync/Streams");
    // The failed attempt must not count as done: with the obstructing file gone, the same call now
    // creates the folder.
    fc->Lists().InitStreamsStorage();
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/.sync/Streams"));
    // The folder is removed behind the controller's back. That the next call does not bring it
    // back shows that a success is remembered and the disk is not asked again.
    std::filesystem::remove(folder_ + "/.sync/Streams");
    fc->Lists().InitStreamsStorage();
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/.sync/Streams"));
}

// ---- Storage capabilities

TEST_F(FcListsTest, StorageCapabilitiesForceTheSettingsTheStorageCannotHonour) {
    struct Forced {
        uint64_t id;
        bool value;
    };
    FcListsBridge local;
    FcListsBridge s3;
    s3.cloud = true;
    s3.acl = s3.attributes = s3.streams = false;
    s3.noPartial = true;
    FcListsBridge azureFiles;
    azureFiles.cloud = true;
    azureFiles.prealloc = true;
    // Every setting that some row forces. Each row is checked against the whole list, so a setting
    // forced where it should not be is noticed too.
    const std::vector<uint64_t> all = {tsid::fs_write_file_attributes,
                                       tsid::seed_partially_completed_files,
                                       tsid::sync_extended_attributes,
                                       tsid::fs_prefer_sequential_indexing,
                                       tsid::preallocate,
                                       tsid::prefer_net_over_disk_operations_forced,
                                       tsid::file_deduplication,
                                       tsid::enable_file_system_notifications,
                                       tsid::direct_torrent_use_suffix};
    // The share context holds its bridge by shared pointer, while the rows point to bridges on the
    // stack, so each controller gets a heap bridge with the same answers.
    const auto copy = [](const FcListsBridge& from) {
        auto b = std::make_shared<FcListsBridge>();
        b->cloud = from.cloud;
        b->acl = from.acl;
        b->attributes = from.attributes;
        b->streams = from.streams;
        b->noPartial = from.noPartial;
        b->prealloc = from.prealloc;
        return b;
    };
    struct Row {
        const char* name;
        const char* path;
        const FcListsBridge* answers;
        std::vector<Forced> forced;
        const char* cloudRoot;
    };
    // Both cloud rows share four settings: network preferred over disk, no deduplication, no
    // notifications, no suffix. The s3 row adds four for what its bridge cannot do, and the azure
    // files row adds preallocation, which its bridge requires. The cloud root is the part after
    // "cloud:/", so "cloud:/s3/bucket/f" gives "s3".
    const Row rows[] = {
        {"local", nullptr, &local, {}, ""},
        {"s3",
         "cloud:/s3/bucket/f",
         &s3,
         {{tsid::fs_write_file_attributes, false},
          {tsid::seed_partially_completed_files, false},
          {tsid::sync_extended_attributes, false},
          {tsid::fs_prefer_sequential_indexing, false},
          {tsid::prefer_net_over_disk_operations_forced, true},
          {tsid::file_deduplication, false},
          {tsid::enable_file_system_notifications, false},
          {tsid::direct_torrent_use_suffix, false}},
         "s3"},
        {"azure files",
         "cloud:/af/share/f",
         &azureFiles,
         {{tsid::preallocate, true},
          {tsid::prefer_net_over_disk_operations_forced, true},
          {tsid::file_deduplication, false},
          {tsid::enable_file_system_notifications, false},
          {tsid::direct_torrent_use_suffix, false}},
         "af"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Forced settings become read-only, so each row needs a new child; with the old one, the
        // values of the row before would stay locked. Make hands this child to the controller.
        settings_ = TransferSettings::CreateChild(*rootSettings_);
        auto fc = Make();
        CoreLockGuard lock;
        if (row.path != nullptr) fc->SetPathForTest(row.path);
        fc->GetShareContextShared()->bridge = copy(*row.answers);
        fc->ApplyStorageCapabilities();
        // Forcing twice changes nothing.
        fc->ApplyStorageCapabilities();
        EXPECT_EQ(fc->GetCloudRootPath(), row.cloudRoot);
        for (uint64_t id : all) {
            SCOPED_TRACE(settings_->GetName(id));
            const auto forced = std::find_if(row.forced.begin(), row.forced.end(),
                                             [id](const Forced& f) { return f.id == id; });
            // Read from the root, which the forcing does not touch, so it is the value the child
            // would inherit.
            const bool before = rootSettings_->Get<bool>(id);
            if (forced == row.forced.end()) {
                EXPECT_EQ(settings_->Get<bool>(id), before);
                // A successful Set to the opposite value shows that the setting was left writable
                // and did not just happen to keep its value.
                EXPECT_TRUE(settings_->Set<bool>(id, !before));
                continue;
            }
            EXPECT_EQ(settings_->Get<bool>(id), forced->value);
            // Read-only from now on.
            EXPECT_FALSE(settings_->Set<bool>(id, !forced->value));
            EXPECT_EQ(settings_->Get<bool>(id), forced->value);
        }
    }
}

TEST_F(FcListsTest, NameLimitComesFromTheStoredRecordElseTheSettingElseTheBridge) {
    struct Case {
        int64_t stored;
        int setting;
        uint32_t expected;
    };
    // Zero means "not given" at both places. {0, 0} falls through to the bridge's 255, {0, 100}
    // takes the setting, and {80, 100} takes the record's 80 although a setting exists.
    for (const Case& c : {Case{0, 0, 255}, Case{0, 100, 100}, Case{80, 100, 80}, Case{80, 0, 80}}) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.setting));
        settings_->Set<int>(tsid::fs_max_path_component_length, c.setting);
        auto fc = Make();
        CoreLockGuard lock;
        BencodedDict stored;
        // The key is present even when its value is 0, so the first two cases also show that a
        // stored zero is passed over and not taken as a limit.
        stored.InsertInt64("max_path_component_length", c.stored);
        fc->SetStoredForTest(stored);
        // Returns the limit and also leaves it in the share context, where the next check reads
        // it; the two must agree.
        EXPECT_EQ(fc->SetFSBridgeForPath(folder_), c.expected);
        EXPECT_EQ(fc->GetShareContextShared()->maxPathComponentLength, c.expected);
        EXPECT_EQ(fc->SetPathStyle(folder_), '/');
        EXPECT_EQ(fc->GetDelimiter(), '/');
    }
}

}  // namespace
