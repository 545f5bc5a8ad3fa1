// The UI's road from core events: the listener registry and its fan-outs,
// the numbered page callbacks with their JSON values, and the texts of the
// desktop notifications.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "core/services/SyncNotification.h"
#include "core/peers/SyncPeer.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "events/PendingJob.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/tree/TreeFixture.h"
#include "gui/mac/SyncUserNotifications.h"
#include "gui/webui/SyncUIListener.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PageEvent {
    int32_t id;
    std::string json;
    bool canDefer;
};

class Page final : public SyncUIEventCallbackListener {
public:
    bool OnEvent(int32_t id, const std::string& json, bool canDefer) override {
        events.push_back({id, json, canDefer});
        return true;
    }
    std::vector<PageEvent> Take() { return std::exchange(events, {}); }
    std::vector<PageEvent> events;
};

// What a UI listener hears: "title|text" per notification, and a count of
// one core event.
class RecordingUI final : public SyncUIListener {
public:
    void ShowNotification(const std::shared_ptr<SyncNotification>& n) override {
        notifications.push_back(n->GetCategory() + ": " + n->GetTitle() + " | " + n->GetMessage());
        EXPECT_NE(dynamic_cast<SyncNotificationOpenMainWindow*>(n.get()), nullptr);
        EXPECT_EQ(n->GetTarget(), "MY_SYNC");
    }
    void ShowMessageBox(const std::string& message, const std::string& informative) override {
        boxes.push_back(message + " / " + informative);
    }
    void OnSyncPaused() override { ++paused; }
    void OnFolderStartSyncing(BaseTransfer* folder) override { activity.push_back("start " + folder->GetPath()); }
    void OnFolderStopSyncing(BaseTransfer* folder) override { activity.push_back("stop " + folder->GetPath()); }

    std::vector<std::string> Take() { return std::exchange(notifications, {}); }
    std::vector<std::string> notifications;
    std::vector<std::string> boxes;
    std::vector<std::string> activity;
    int paused = 0;
};

class Folder final : public NullTransfer {
public:
    explicit Folder(std::string path, std::string name = "Photos") : path_(std::move(path)), name_(std::move(name)) {}
    const std::string& GetPath() const override { return path_; }
    std::string GetName() const override { return name_; }
    std::string GetDisplayName() const override { return name_; }
    Kind GetTransferKind() const override { return kind; }
    // Hidden as a folder whose deletion is pending is.
    bool IsPendingDeletion() const override { return hidden; }

    using BaseTransfer::folderId;
    Kind kind = kSyncFolderKind;
    bool hidden = false;

private:
    std::string path_;
    std::string name_;
};

PeerID MakePeerId(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

std::shared_ptr<SyncPeer> AddPeer(Folder& folder, uint8_t fill, const std::string& name) {
    auto peer = std::make_shared<SyncPeer>(nullptr, MakePeerId(fill), &folder, kPeerPlain, nullptr);
    peer->SetName(name);
    folder.peers.push_back(peer);
    return peer;
}

const BencodedDict& AsDict(const BencEntity* e) {
    static const BencodedDict empty;
    return e != nullptr && e->GetType() == BENC_DICT ? static_cast<const BencodedDict&>(*e) : empty;
}

// The value's text of a {"value": text} event.
std::string TextOf(const PageEvent& e) { return BencodedDictFromJson(e.json).GetString("value"); }

class UIListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        tree_.ctx->peerIds = nullptr;
    }
    void TearDown() override {
        Controller().SetNotificationsEnabled(false);
        Controller().RemoveListener(&ui_);
        SyncManager::RemoveListener(&page_);
        InitGlobalSettingsTable();
    }
    static SyncUIListenerController& Controller() { return *SyncUIListenerController::GetInstance(); }

    // Raises an event on every core listener, as the core does.
    template <class F>
    static void Raise(F&& fn) {
        CoreLockGuard lock;
        ForEachCoreListener([&](SyncCoreListener* listener) { fn(*listener); });
    }
    // Notifications on, the recorder registered to see them.
    void WatchNotifications() {
        Controller().SetNotificationsEnabled(true);
        ASSERT_TRUE(Controller().AddListener({&ui_, "recorder"}));
    }
    SyncFileEntry& File(const std::string& name, const std::string& onDisk = std::string(), FileType type = FT_FILE) {
        SyncFileEntry* e = tree_.Add(&tree_.root(), name, type);
        if (!onDisk.empty()) e->SetNameOnDisk(onDisk);
        return *e;
    }

    Page page_;
    RecordingUI ui_;
    tree_fixture::Tree tree_;
};

// ---------------------------------------------------------------- registry

TEST_F(UIListenerTest, ListenerRegisteredTwiceHearsEachCoreEventOnce) {
    EXPECT_FALSE(Controller().AddListener({nullptr, "none"}));
    EXPECT_TRUE(Controller().AddListener({&ui_, "recorder"}));
    EXPECT_FALSE(Controller().AddListener({&ui_, "recorder again"}));
    Raise([](SyncCoreListener& l) { l.OnSyncPaused(); });
    EXPECT_EQ(ui_.paused, 1);

    EXPECT_TRUE(Controller().RemoveListener(&ui_));
    EXPECT_FALSE(Controller().RemoveListener(&ui_));
    Raise([](SyncCoreListener& l) { l.OnSyncPaused(); });
    EXPECT_EQ(ui_.paused, 1);

    // Held by the core alone: the controller answers false and still makes
    // the core let it go.
    ASSERT_TRUE(SyncManager::AddListener({&ui_, "core only"}));
    EXPECT_FALSE(Controller().RemoveListener(&ui_));
    Raise([](SyncCoreListener& l) { l.OnSyncPaused(); });
    EXPECT_EQ(ui_.paused, 1);
}

TEST_F(UIListenerTest, NotificationsReachListenersOnlyWhileSwitchedOn) {
    ASSERT_TRUE(Controller().AddListener({&ui_, "recorder"}));
    RecordingUI second;
    ASSERT_TRUE(Controller().AddListener({&second, "second"}));
    const auto note = std::make_shared<SyncNotificationOpenMainWindow>("Error", "T", "M", "MY_SYNC", 0);

    Controller().ShowNotification(note);
    EXPECT_THAT(ui_.Take(), IsEmpty());
    Controller().SetNotificationsEnabled(true);
    Controller().SetNotificationsEnabled(true);
    Controller().ShowNotification(note);
    EXPECT_THAT(ui_.Take(), ElementsAre("Error: T | M"));
    EXPECT_THAT(second.Take(), ElementsAre("Error: T | M"));
    // The builder is a registered UI listener: one event, one notification.
    Raise([](SyncCoreListener& l) { l.OnPendingJobsChanged({PendingJob{"folder", "a", "/a", "01", 0, ""}}); });
    EXPECT_THAT(ui_.Take(), ElementsAre("Pending jobs: Select folder location | "
                                        "Choose the pathname for the Orvanti Quorbel job"));
    second.Take();

    Controller().SetNotificationsEnabled(false);
    Raise([](SyncCoreListener& l) { l.OnPendingJobsChanged({PendingJob{"folder", "a", "/a", "01", 0, ""}}); });
    Controller().ShowNotification(note);
    EXPECT_THAT(ui_.Take(), IsEmpty());

    Controller().ShowMessageBox("Message", "Details");
    EXPECT_THAT(ui_.boxes, ElementsAre("Message / Details"));
    EXPECT_THAT(second.boxes, ElementsAre("Message / Details"));
    EXPECT_TRUE(Controller().RemoveListener(&second));
}

// ---------------------------------------------------------------- page callbacks

TEST_F(UIListenerTest, CoreEventsBecomeNumberedPageValues) {
    page_.OnSyncPaused();
    page_.OnSyncResumed();
    page_.OnDebugLoggingChanged(true);
    page_.OnDebugLoggingChanged(false);
    page_.OnSettingsLoaded();
    page_.OnConfigLoaded();
    page_.OnJsApiTaskCompleted("{\"id\":\"7\",\"value\":{\"done\":true}}");
    const std::vector<PageEvent> fixed = page_.Take();
    ASSERT_EQ(fixed.size(), 7u);
    const PageEvent expected[] = {
        {3, "{ \"value\": true}", false},  {3, "{ \"value\": false}", false},
        {13, "{ \"value\": true}", false}, {13, "{ \"value\": false}", false},
        {54, "", false},                   {53, "", false},
        {62, "{\"id\":\"7\",\"value\":{\"done\":true}}", false},
    };
    for (size_t i = 0; i < fixed.size(); ++i) {
        EXPECT_EQ(fixed[i].id, expected[i].id) << i;
        EXPECT_EQ(fixed[i].json, expected[i].json) << i;
        EXPECT_EQ(fixed[i].canDefer, expected[i].canDefer) << i;
    }

    page_.OnDeviceNameChanged("old", "new \"name\"");
    page_.OnManagementClientStateChanged(4, "");
    page_.OnManagementClientStateChanged(6, "declined by the console");
    page_.OnPendingJobsChanged({PendingJob{"job", "Backup", "/srv/backup", "0a1b", 0, ""},
                                PendingJob{"folder", "Docs", "/srv/docs", "ff00", 1000000000103LL, "no room"}});
    const std::vector<PageEvent> built = page_.Take();
    ASSERT_EQ(built.size(), 4u);
    EXPECT_EQ(built[0].id, 56);
    EXPECT_EQ(TextOf(built[0]), "new \"name\"");
    EXPECT_EQ(built[1].id, 59);
    EXPECT_EQ(BencodedDictFromJson(built[1].json).GetInt("value", -1), 4);
    EXPECT_EQ(BencodedDictFromJson(built[1].json).Get("message"), nullptr);
    EXPECT_EQ(BencodedDictFromJson(built[2].json).GetInt("value", -1), 6);
    EXPECT_EQ(BencodedDictFromJson(built[2].json).GetString("message"), "declined by the console");
    EXPECT_EQ(built[3].id, 61);
    const BencodedDict jobs = BencodedDictFromJson(built[3].json);
    const BencEntity* list = jobs.Get("value");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetType(), BENC_LIST);
    const auto& items = static_cast<const BencodedList&>(*list);
    ASSERT_EQ(items.GetCount(), 2u);
    EXPECT_EQ(items.GetDict(0)->GetString("share_id"), "0a1b");
    EXPECT_EQ(items.GetDict(0)->Get("error"), nullptr);
    EXPECT_EQ(AsDict(items.GetDict(1)->Get("error")).GetInt64("code"), 1000000000103LL);
    EXPECT_EQ(AsDict(items.GetDict(1)->Get("error")).GetString("message"), "no room");
}

TEST_F(UIListenerTest, TransferErrorsReachThePageForVisibleFoldersAndKnownCodesOnly) {
    Folder folder("/srv/photos");
    struct Case {
        SYNC_ERROR code;
        Folder::Kind kind;
        bool hidden;
        const char* text;  // null: no event
    };
    const Case cases[] = {
        {SE_FS_NO_FOLDER, Folder::kSyncFolderKind, false,
         "Can't find '/srv/photos', because it must have been moved or deleted. Please choose correct location in "
         "Folder preferences."},
        {SE_FS_NO_PERMISSIONS, Folder::kSyncFolderKind, false,
         "You don't have enough permissions to access '/srv/photos'."},
        {SE_FS_NOT_MOUNTED_FOLDER, Folder::kSyncFolderKind, false,
         "Can't sync '/srv/photos', because its service files are not correct or missing. Please re-add the folder."},
        {SE_FS_DATABASE_ERROR, Folder::kSyncFolderKind, false, "Can't sync '/srv/photos' because of a database error."},
        {kSyncErrorBase + 102, Folder::kSyncFolderKind, false, nullptr},
        {SE_FS_NO_FOLDER, Folder::kTransferJobKind, false, nullptr},
        {SE_FS_NO_FOLDER, Folder::kSyncFolderKind, true, nullptr},
    };
    for (const Case& c : cases) {
        folder.kind = c.kind;
        folder.hidden = c.hidden;
        page_.OnTransferError(&folder, ErrorInfo(c.code));
        const std::vector<PageEvent> events = page_.Take();
        if (c.text == nullptr) {
            EXPECT_THAT(events, IsEmpty()) << c.code;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.code;
        EXPECT_EQ(events[0].id, 12);
        EXPECT_TRUE(events[0].canDefer);
        EXPECT_EQ(TextOf(events[0]), c.text);
    }
}

TEST_F(UIListenerTest, PeerErrorsCarryTheWholeCodeAndStayValidJson) {
    Folder folder("/srv/photos", "Holiday");
    folder.folderId = 4242;
    std::shared_ptr<SyncPeer> peer = AddPeer(folder, 0x11, "laptop");
    g_coreSettings.sync_max_time_diff = 659;
    struct Case {
        SYNC_ERROR code;
        bool hidden;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {SE_MC_EXCESSIVE_TIME_DIFF, false, {12, 22}},
        {SE_MC_EXCESSIVE_TIME_DIFF, true, {22}},
        {SE_FS_NO_FOLDER, false, {22}},
    };
    for (const Case& c : cases) {
        folder.hidden = c.hidden;
        peer->syncErrorCode = c.code;
        peer->syncErrorText = "said \"no\" \\ twice\n\ttab";
        page_.OnPeerError(&folder, peer.get());
        const std::vector<PageEvent> events = page_.Take();
        std::vector<int32_t> ids;
        for (const PageEvent& e : events) ids.push_back(e.id);
        EXPECT_EQ(ids, c.ids) << c.code;
        if (ids.size() == 2) {
            EXPECT_EQ(TextOf(events[0]),
                      "'Holiday' is not syncing with 'laptop' because the time difference between these devices is "
                      "more than 10 minutes.");
        }
        const PageEvent& last = events.back();
        EXPECT_FALSE(last.canDefer);
        const BencodedDict parsed = BencodedDictFromJson(last.json);
        const BencodedDict& value = AsDict(parsed.Get("value"));
        ASSERT_NE(value.Get("errmsg"), nullptr) << last.json;
        EXPECT_EQ(value.GetString("errmsg"), "said \"no\" \\ twice\n\ttab");
        EXPECT_EQ(value.GetString("folderid"), "4242");
        EXPECT_EQ(value.GetString("peerid"), MakePeerId(0x11).ToBase32());
        EXPECT_EQ(value.GetInt64("error"), c.code) << last.json;
    }
}

TEST_F(UIListenerTest, FileEventsReachThePageUnderTheirConditions) {
    Folder folder("/srv/photos");
    SyncFileEntry& replaced = File("a:b", "a_b");
    SyncFileEntry& longer = File("x", "x (1)");
    SyncFileEntry& sub = File("sub", "", FT_DIRECTORY);

    page_.OnFileNameChanged(&replaced, &folder);
    page_.OnFileNameChanged(&longer, &folder);
    page_.OnFileSizeLimitExceeded(&folder, &replaced);
    page_.OnFileInvalidModificationTime(&replaced, &folder);
    page_.OnFileInvalidModificationTime(&sub, &folder);
    page_.OnFileInvalidModificationTime(&replaced, nullptr);
    folder.hidden = true;
    page_.OnFileNameChanged(&replaced, &folder);
    page_.OnFileSizeLimitExceeded(&folder, &replaced);
    page_.OnFileInvalidModificationTime(&replaced, &folder);

    const std::vector<PageEvent> events = page_.Take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(TextOf(events[0]), "Illegal characters in 'a:b' on this device were replaced by the supported ones.");
    EXPECT_FALSE(events[0].canDefer);
    EXPECT_EQ(TextOf(events[1]),
              "Can't sync 'a:b', because the file system on your disk doesn't support writing large files.");
    EXPECT_TRUE(events[1].canDefer);
    EXPECT_EQ(TextOf(events[2]), "a:b has invalid modification time and may cause other files to be rewritten.");
    for (const PageEvent& e : events) EXPECT_EQ(e.id, 12);
}

// ---------------------------------------------------------------- notification texts

TEST_F(UIListenerTest, PendingJobsAskForAPathInTheSingularOrPlural) {
    WatchNotifications();
    const PendingJob ok{"job", "a", "/a", "01", 0, ""};
    const PendingJob failed{"job", "b", "/b", "02", 1000000000103LL, "no"};
    struct Case {
        std::vector<PendingJob> jobs;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {{ok, ok, failed}, {"Pending jobs: Select folder location | Choose the pathname for the Orvanti Quorbel jobs"}},
        {{failed, ok}, {"Pending jobs: Select folder location | Choose the pathname for the Orvanti Quorbel job"}},
        {{failed}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Raise([&](SyncCoreListener& l) { l.OnPendingJobsChanged(c.jobs); });
        EXPECT_EQ(ui_.Take(), c.notes) << c.jobs.size();
    }
}

TEST_F(UIListenerTest, TransferErrorsNameTheFolder) {
    WatchNotifications();
    Folder folder("/srv/photos", "Photos");
    struct Case {
        SYNC_ERROR code;
        Folder::Kind kind;
        const char* note;  // null: none
    };
    const std::string dbText = ErrorInfo(SE_FS_DATABASE_ERROR).GetText();
    const std::string dbNote = "Error: Can't sync 'Photos' | " + dbText;
    const Case cases[] = {
        {SE_FS_NO_FOLDER, Folder::kSyncFolderKind,
         "Error: Cannot find 'Photos' | Wrong location or folder was deleted."},
        {SE_FS_NO_PERMISSIONS, Folder::kSyncFolderKind,
         "Error: Can't access 'Photos' | Not enough permissions to access 'Photos'."},
        {SE_SYNC_ID_ACCESS_DENIED, Folder::kSyncFolderKind,
         "Error: Can't access 'Photos' | Not enough permissions to access 'Photos'."},
        {SE_FS_DATABASE_ERROR, Folder::kSyncFolderKind, dbNote.c_str()},
        {SE_SYNC_ID_CORRUPTED, Folder::kSyncFolderKind,
         "Error: Can't sync 'Photos' | Service files are not correct or missing.\nPlease re-add the folder."},
        {SE_FS_NOT_MOUNTED_FOLDER, Folder::kSyncFolderKind, nullptr},
        {SE_FS_NO_FOLDER, Folder::kTransferJobKind, nullptr},
    };
    EXPECT_FALSE(dbText.empty());
    for (const Case& c : cases) {
        folder.kind = c.kind;
        Raise([&](SyncCoreListener& l) { l.OnTransferError(&folder, ErrorInfo(c.code)); });
        const std::vector<std::string> notes = ui_.Take();
        if (c.note == nullptr) EXPECT_THAT(notes, IsEmpty()) << c.code;
        else EXPECT_THAT(notes, ElementsAre(c.note)) << c.code;
    }
}

TEST_F(UIListenerTest, UploadsFinishedNameTheFirstReferencePeerAndCountTheOthers) {
    WatchNotifications();
    Folder folder("/srv/photos", "Photos");
    AddPeer(folder, 0x21, "ordinary");
    AddPeer(folder, 0x22, "main-1")->SetPriorityServer(true);
    AddPeer(folder, 0x23, "main-2")->SetPriorityServer(true);
    struct Case {
        uint32_t references;
        const char* note;  // null: none
    };
    const Case cases[] = {
        {3, "Files uploaded: Folder \"Photos\" | Finished uploading files to \"main-1\" and 2 more servers"},
        {2, "Files uploaded: Folder \"Photos\" | Finished uploading files to \"main-1\" and 1 more server"},
        {1, "Files uploaded: Folder \"Photos\" | Finished uploading files to \"main-1\""},
        {0, nullptr},
    };
    for (const Case& c : cases) {
        folder.peerCounts.priorityPeersConfigured = c.references;
        Raise([&](SyncCoreListener& l) { l.OnTransferFinishedUploading(&folder); });
        const std::vector<std::string> notes = ui_.Take();
        if (c.note == nullptr) EXPECT_THAT(notes, IsEmpty()) << c.references;
        else EXPECT_THAT(notes, ElementsAre(c.note)) << c.references;
    }
    folder.kind = Folder::kTransferJobKind;
    folder.peerCounts.priorityPeersConfigured = 2;
    Raise([&](SyncCoreListener& l) { l.OnTransferFinishedUploading(&folder); });
    EXPECT_THAT(ui_.Take(), IsEmpty());
}

TEST_F(UIListenerTest, FileNotificationsNameTheFile) {
    WatchNotifications();
    Folder folder("/srv/photos", "Photos");
    SyncFileEntry& replaced = File("a:b", "a_b");
    SyncFileEntry& longer = File("x", "x (1)");
    SyncFileEntry& broken = File("report.doc");
    broken.AddErrorStatus(SyncFileEntry::ErrorStatus(3));
    SyncFileEntry& clean = File("clean.doc");

    struct Case {
        uint32_t type;
        const char* note;
    };
    const Case errors[] = {
        {9, "Error: Can't sync 'report.doc' | "},
        {1, "Error: Can't sync 'report.doc' | File is opened by another application."},
        {11, "Error: Can't sync 'report.doc' | Can't read acl. There's no name associated with UID/GID"},
        {0x80000001u,
         "Error: Can't dehydrate 'report.doc' | File will be reverted to placeholder automatically once it is synced "
         "to at least one of the configured main servers."},
        {0x80000002u,
         "Error: File 'report.doc' has a future modification time | File 'report.doc' will be re-downloaded to the "
         "destination Agent, because its modification timestamp has a future date"},
    };
    for (const Case& c : errors) {
        Raise([&](SyncCoreListener& l) {
            l.OnFileError(&folder, &broken, FileEntryError(int32_t(c.type), ErrorInfo()));
        });
        EXPECT_THAT(ui_.Take(), ElementsAre(c.note)) << c.type;
    }
    Raise([&](SyncCoreListener& l) { l.OnFileError(&folder, &clean, FileEntryError(1, ErrorInfo())); });
    EXPECT_THAT(ui_.Take(), IsEmpty());

    Raise([&](SyncCoreListener& l) {
        l.OnFileNameChanged(&replaced, &folder);
        l.OnFileNameChanged(&longer, &folder);
        l.OnFileSizeLimitExceeded(&folder, &replaced);
        l.OnFileEditConflict(nullptr, &clean);
    });
    EXPECT_THAT(ui_.Take(),
                ElementsAre("Error: Illegal characters replaced | 'a:b' was renamed using supported symbols.",
                            "Error: 'a:b' is not synced | File size is too large to be written on disk.",
                            "Error: File edit conflict | The file you edited 'clean.doc' has been updated by another "
                            "user, old copy moved to archive."));
}

// The clock's own notification, with the minutes, needs the core's error
// state: tests/gui/ui_listener_core_test.cpp.
TEST_F(UIListenerTest, TimeDifferenceNotificationNamesThePeerOfAVisibleFolder) {
    WatchNotifications();
    Folder folder("/srv/photos", "Photos");
    std::shared_ptr<SyncPeer> peer = AddPeer(folder, 0x31, "desktop");
    struct Case {
        SYNC_ERROR code;
        bool hidden;
        const char* note;  // null: none
    };
    const Case cases[] = {
        {SE_MC_EXCESSIVE_TIME_DIFF, false, "Error: Time difference exceeded | Cannot sync with 'desktop'."},
        {SE_MC_EXCESSIVE_TIME_DIFF, true, nullptr},
        {SE_FS_NO_FOLDER, false, nullptr},
    };
    for (const Case& c : cases) {
        folder.hidden = c.hidden;
        peer->syncErrorCode = c.code;
        Raise([&](SyncCoreListener& l) { l.OnPeerError(&folder, peer.get()); });
        const std::vector<std::string> notes = ui_.Take();
        if (c.note == nullptr) EXPECT_THAT(notes, IsEmpty()) << c.code;
        else EXPECT_THAT(notes, ElementsAre(c.note)) << c.code;
    }
}

TEST(UITextTest, PlaceholdersAreFilledInOrderAndNothingElse) {
    struct Case {
        const char* format;
        std::vector<std::string> values;
        const char* text;
    };
    const Case cases[] = {
        {"'%s' and '%w' in %d of %u", {"a", "b", "3", "4"}, "'a' and 'b' in 3 of 4"},
        {"100%% %x %s", {"%s"}, "100%% %x %s"},
        {"%s %s", {"only"}, "only "},
        {"trailing %", {}, "trailing %"},
    };
    for (const Case& c : cases) EXPECT_EQ(FillUIText(c.format, c.values), c.text) << c.format;
}

}  // namespace
