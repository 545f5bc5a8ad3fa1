// The file-manager link on a running core with real folders: the linker
// served on a loop thread of the test as the shell serves it, the core's
// events reaching it through the notifier, and a client on its socket that
// speaks the requests as an extension would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/SyncSecret.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/DesktopBus.h"
#include "desktop/FinderExtensionLinker.h"
#include "desktop/SessionBus.h"
#include "desktop/SyncMessagePort.h"
#include "volume/FUSEVolume.h"
#include "fs/LineCapture.h"
#include "gui/webui/SyncUIListener.h"
#include "support/FileManagerLinkClient.h"
#include "support/OtherUid.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace finder_extension_linker_test {

using Linker = FinderExtensionLinker;
// Upper bound of a wait, not a pause: the waits that take it return as soon as their condition
// holds, so raising it slows down failing runs only.
constexpr auto kStall = std::chrono::seconds(30);

using testsupport::Quoted;

// Builds a JSON array. The opening bracket alone has length 1, so a size above 1 means that an
// element is already there and a comma is due. The paths /a and /b give ["/a","/b"], no paths give
// [].
std::string PathArray(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (const std::string& path : paths) out += (out.size() > 1 ? "," : "") + Quoted(path);
    return out + "]";
}
// The data goes in as it stands, so it must already be JSON text (a PathArray, or a quoted
// string). Empty data leaves the data key out altogether, which the malformed-request test uses to
// send a request lacking it.
std::string Keyed(const std::string& token, const std::string& data = "") {
    std::string out = "{" + Quoted(Linker::kTokenKey) + ":" + Quoted(token);
    if (!data.empty()) out += "," + Quoted(Linker::kDataKey) + ":" + data;
    return out + "}";
}

// A reply's object as path -> number.
std::map<std::string, int64_t> Numbers(const std::optional<std::string>& reply) {
    // No reply and the reply {} both end as an empty map. Tests that have to tell the two apart
    // compare the optional from Request itself.
    std::map<std::string, int64_t> out;
    if (!reply) return out;
    const BencEntity parsed = BencJson::FromJson(*reply);
    for (const auto& [key, value] : parsed.GetDictMap()) out[key] = value.GetInt64(-1);
    return out;
}

// Three threads take part: the test's own with the client, loop_ where the linker is made and
// destroyed, and the core's message thread. The order of the members matters: name_ is built from
// runtime_, client_ from name_, center_ posts to bus_ and notifier_ refers to center_.
class FinderExtensionLinkerTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        // These settings are global to the process and outlive the fixture, so the values found
        // here are put back in TearDown.
        savedFirstRun_ = g_coreSettings.is_firstrun_window_shown;
        savedRemoveDisabled_ = g_coreSettings.disable_remove_from_all_devices;
        g_coreSettings.is_firstrun_window_shown = 1;
        // Has to run before any OnLoop call, since those hand their work to this loop.
        loop_ = std::thread([this] { bus_.Run(); });
    }
    void TearDown() override {
        // The linker goes first, on its own thread and while the loop still turns. After Stop
        // there would be no loop left to run this.
        OnLoop([this] { linker_.reset(); });
        bus_.Stop();
        if (loop_.joinable()) loop_.join();
        // The controller is a singleton that outlives the fixture, while the notifier is a member
        // of it: the pointer must be gone before the member is.
        SyncUIListenerController::GetInstance()->RemoveListener(&notifier_);
        CoreFoldersFixture::TearDown();
        // Takes back the maker that the on-demand folder test installs; it is static and would
        // otherwise carry over into later tests.
        FuseVolume::SetMaker({});
        g_coreSettings.is_firstrun_window_shown = savedFirstRun_;
        g_coreSettings.disable_remove_from_all_devices = savedRemoveDisabled_;
    }

    template <class F>
    void OnLoop(F fn) {
        // Callers use what fn made or destroyed on the very next line, so they depend on fn having
        // run by the time this returns.
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }
    void MakeLinker() {
        OnLoop([this] { linker_ = std::make_unique<Linker>(bus_, center_, name_); });
        ASSERT_TRUE(linker_->Serving());
    }
    // The core's events reach the linker from now on.
    void HearCoreEvents() {
        // Links up the whole path: core, listener controller, notifier_, center_, then a post to
        // the loop thread. Without this call the linker still answers requests but does not hear
        // of changes in the core, so a test can choose when that begins.
        SyncManager::AddListener({SyncUIListenerController::GetInstance(), "SyncUIListenerController"});
        ASSERT_TRUE(SyncUIListenerController::GetInstance()->AddListener({&notifier_, "CoreEventNotifier"}));
    }
    // Every message posted to the core thread so far has run.
    static void SettleCore() {
        // An empty task queued behind the others: once it has run, so have those posted before it.
        // Work that one of them posts in its turn is not covered.
        std::future<void> done = SyncMessageThread::Get().RunAsync<void>([] {});
        ASSERT_EQ(done.wait_for(kStall), std::future_status::ready);
    }

    std::optional<std::string> Request(int64_t id, const std::string& data) {
        std::optional<std::string> out;
        // 99 stands for a callback that has not run, so the check below fails in that case too.
        // The callback writes to locals of this method and must therefore come before SendToRemote
        // returns.
        int32_t result = 99;
        client_.SendToRemote(id, data, [&](int32_t r, const std::optional<std::string>& reply) {
            result = r;
            out = reply;
        });
        EXPECT_EQ(result, SyncMessagePort::kSuccess) << id;
        return out;
    }
    // Waits for the notification; with a token, one for that token.
    bool WaitFor(const char* name, const std::string& token = "") {
        // A single deadline for the whole wait; the 200 ms slices below only let it be looked at
        // again. Frames that do not match are consumed and lost, so successive waits must follow
        // the order in which the notifications arrive. Without a token, a notification that
        // carries one is not accepted either.
        const auto deadline = std::chrono::steady_clock::now() + kStall;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<std::string> frame = client_.ReceiveNotification(std::chrono::milliseconds(200));
            if (!frame) continue;
            BencodedDict parsed = BencodedDictFromJson(*frame);
            EXPECT_EQ(parsed.GetString("object"), Linker::kNotificationObject);
            if (parsed.GetString("name") != name) continue;
            const BencEntity* info = parsed.Get("userInfo");
            const std::string got =
                info != nullptr ? static_cast<const BencodedDict*>(info)->GetString(Linker::kTokenKey) : "";
            if (got == token) return true;
        }
        return false;
    }

    // A folder the core makes on a new directory holding the files.
    BaseTransfer* AddFolder(const std::string& name, bool readOnly, bool selective,
                            const std::vector<std::string>& files = {}) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        // The files are on disk before the core learns of the folder, so its initial scan can find
        // them. Only the folder's own directory is created, so the names must be plain, without
        // subfolders.
        for (const std::string& file : files) testsupport::WriteFile(path + "/" + file, "content of " + file);
        const Secrets::String secret = GenerateSyncSecret();
        AddTransferParams params;
        params.path = path;
        // The read-only secret is derived from the freshly generated one, so either way the folder
        // has a secret of its own and does not clash with the test's other folders.
        params.secret = readOnly ? Secrets::String(CreateSyncSecret(secret)->GetReadOnlyFullStringPlain()) : secret;
        params.name = name;
        params.selectiveSync = selective;
        params.force = true;
        ErrorInfo error;
        BaseTransfer* folder = Locked([&] { return core_->AddTransfer(params, error, nullptr, nullptr); });
        EXPECT_NE(folder, nullptr) << error.ToString();
        return folder;
    }
    bool Loaded(BaseTransfer* folder, const std::vector<std::string>& files) {
        // The lock is taken anew for each look and released in between, so that the core can go on
        // with the scan being waited for. With no files given, only the state of the controller
        // counts.
        return WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
            if (!fc || !fc->IsReady() || !fc->IsIdle() || fc->IsInitialScanPending()) return false;
            for (const std::string& file : files)
                if (fc->FindEntryByName(file) == nullptr) return false;
            return true;
        });
    }

    LineCapture log_;
    testsupport::TempDir data_{"extension-link-data-"};
    testsupport::TempDir runtime_{"extension-link-runtime-"};
    std::string name_ = runtime_.path() + "/" + SyncMessagePort::kFolderName + "/" + Linker::kPortSuffix;
    DesktopBus bus_{false};
    std::thread loop_;
    // Posting to the bus brings the core's events over to the loop thread, the one on which the
    // linker lives.
    CoreEventCenter center_{[this](std::function<void()> fn) { bus_.Post(std::move(fn)); }};
    CoreEventNotifier notifier_{center_};
    std::unique_ptr<Linker> linker_;
    SyncMessagePort client_{name_};
    uint8_t savedFirstRun_ = 0;
    uint8_t savedRemoveDisabled_ = 0;
};

// The first request for the list is answered with nothing and starts the build; the notification
// tells that a list is there, and the second request gets it. Later changes are polled for, as
// they arrive by way of the core's events.
TEST_F(FinderExtensionLinkerTest, TheFolderListIsBuiltOnTheFirstAskAndFollowsTheCoresChanges) {
    // Made before the core starts: no list is built then.
    MakeLinker();
    StartCore();
    BaseTransfer* writable = AddFolder("writable", false, false);
    BaseTransfer* readOnly = AddFolder("read only", true, false);
    BaseTransfer* selective = AddFolder("selective", false, true);
    ASSERT_TRUE(Loaded(writable, {}) && Loaded(readOnly, {}) && Loaded(selective, {}));
    // File versions are set explicitly on all three folders, so the expected numbers do not rest
    // on a default. The read-only folder has every flag off and must come out as exactly 0.
    Locked([&] {
        writable->GetSettings()->Set<bool>(tsid::tss_file_version, true);
        readOnly->GetSettings()->Set<bool>(tsid::tss_file_version, false);
        selective->GetSettings()->Set<bool>(tsid::tss_file_version, false);
        selective->AsSyncFolder()->SetChildrenSelectedForDownload(1);
    });

    EXPECT_EQ(Request(Linker::kFolders, ""), std::nullopt);
    ASSERT_TRUE(WaitFor(Linker::kOnSyncFoldersChanged));
    const std::map<std::string, int64_t> first = Numbers(Request(Linker::kFolders, ""));
    EXPECT_EQ(first, (std::map<std::string, int64_t>{{writable->GetPath(), Linker::kReadWrite | Linker::kFileVersions},
                                                      {readOnly->GetPath(), 0},
                                                      {selective->GetPath(), Linker::kReadWrite |
                                                                                 Linker::kSelectiveSync |
                                                                                 Linker::kChildrenSelected}}));

    // The global switch, announced as the core announces it.
    HearCoreEvents();
    // Writing the field tells nobody, so the listeners are called by hand afterwards. The
    // read-only folder stood at 0, hence the new flag alone is its whole number.
    g_coreSettings.disable_remove_from_all_devices = 1;
    Locked([] {
        ForEachCoreListener([](SyncCoreListener* l) {
            l->OnSettingValueChanged("disable_remove_from_all_devices", "false", "true");
        });
    });
    // Indexing the map gives 0 for a path that is not listed, which differs from the flag, so a
    // list that is not ready yet just leads to another try.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Numbers(Request(Linker::kFolders, ""))[readOnly->GetPath()] == Linker::kRemoveFromAllDisabled; },
        kStall));

    // A folder that goes leaves the list.
    const std::string gone = readOnly->GetPath();
    // The path was copied beforehand because the folder pointer is not to be used once the
    // transfer is deactivated.
    Locked([&] { ASSERT_TRUE(core_->DeactivateTransfer(readOnly, false)); });
    // Several builds may be on their way; the list changes with one of them.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Numbers(Request(Linker::kFolders, "")).count(gone) == 0; }, kStall));
    DropTransfers();
}

TEST_F(FinderExtensionLinkerTest, WatchedFilesAreReplacedByTenJoinedByTwelveAndFetchedOnceByEleven) {
    StartCore();
    MakeLinker();
    BaseTransfer* folder = AddFolder("watched", false, false, {"a.txt", "b.txt", "c.txt"});
    ASSERT_TRUE(Loaded(folder, {"a.txt", "b.txt", "c.txt"}));
    const std::string a = folder->GetPath() + "/a.txt";
    const std::string b = folder->GetPath() + "/b.txt";
    const std::string c = folder->GetPath() + "/c.txt";

    // The answer to a watch is empty; that the statuses are ready comes as a notification for the
    // token.
    EXPECT_EQ(Request(Linker::kWatchFiles, Keyed("one", PathArray({a}))), std::nullopt);
    ASSERT_TRUE(WaitFor(Linker::kOnSyncFilesStatusChanged, "one"));
    EXPECT_EQ(Request(Linker::kAddWatchedFiles, Keyed("one", PathArray({b}))), std::nullopt);
    // The added file has an announcement of its own. Fetching before it could return a alone, and
    // since a fetch empties the pending statuses, b would come separately.
    ASSERT_TRUE(WaitFor(Linker::kOnSyncFilesStatusChanged, "one"));
    std::map<std::string, int64_t> statuses = Numbers(Request(Linker::kUpdatedStatuses, Keyed("one")));
    EXPECT_THAT(statuses, ::testing::ElementsAre(::testing::Key(a), ::testing::Key(b)));
    // The low ten bits hold the progress and the flags start at bit 10, so the mask leaves 100 for
    // a complete file whatever flags it has.
    for (const auto& [path, status] : statuses) EXPECT_EQ(status & 0x3FF, 100) << path;
    // Nothing changed since.
    EXPECT_EQ(Request(Linker::kUpdatedStatuses, Keyed("one")), std::optional<std::string>("{}"));

    // A further 10 replaces what the ones before it asked for, however
    // quickly they follow each other.
    Request(Linker::kWatchFiles, Keyed("two", PathArray({a})));
    // Sent without waiting in between: a is watched, b joins it, then c replaces both, and only c
    // may be left to fetch.
    Request(Linker::kAddWatchedFiles, Keyed("two", PathArray({b})));
    Request(Linker::kWatchFiles, Keyed("two", PathArray({c})));
    SettleCore();
    EXPECT_THAT(Numbers(Request(Linker::kUpdatedStatuses, Keyed("two"))), ::testing::ElementsAre(::testing::Key(c)));

    // The instance ended: its files are forgotten.
    Request(Linker::kWatchFiles, Keyed("three", PathArray({a, b})));
    Request(Linker::kExtensionDestroyed, Keyed("three"));
    SettleCore();
    // A forgotten token still gets an answer, the empty object, and not the missing reply of a
    // dropped request.
    EXPECT_EQ(Request(Linker::kUpdatedStatuses, Keyed("three")), std::optional<std::string>("{}"));
    DropTransfers();
}

TEST_F(FinderExtensionLinkerTest, FileActionsRunOnePathAfterTheOtherAndAnotherUsersNeverRun) {
    StartCore();
    MakeLinker();
    // Selective, because a download asked for in a folder that is not selective is refused with an
    // error.
    BaseTransfer* folder = AddFolder("actions", false, true, {"x.txt", "y.txt"});
    ASSERT_TRUE(Loaded(folder, {"x.txt", "y.txt"}));
    const std::string x = folder->GetPath() + "/x.txt";
    const std::string y = folder->GetPath() + "/y.txt";

    // y is named before x on purpose: the log then shows the order of the request and not an
    // alphabetical one.
    EXPECT_EQ(Request(Linker::kDownload, PathArray({y, x})), std::nullopt);
    SettleCore();
    EXPECT_EQ(log_.Matching("Set selective sync path"),
              (std::vector<std::string>{"Set selective sync path " + Quoted(y), "Set selective sync path " + Quoted(x)}));

    // Another user's program that got past the file permissions.
    ASSERT_EQ(::geteuid(), 0u) << "switching to another uid needs root";
    // The result travels back as an exit code: 1 if the request succeeded, 0 if it did not, which
    // includes a callback that never ran. It uses a port of its own, because a connection made by
    // client_ would belong to the test's user.
    const int code = testsupport::RunAsOtherUid(true, [this, x] {
        SyncMessagePort other(name_);
        int32_t result = 99;
        other.SendToRemote(Linker::kRemoveFromAllDevices, PathArray({x}),
                           [&](int32_t r, const std::optional<std::string>&) { result = r; });
        return result == SyncMessagePort::kSuccess ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    // A removal let through by mistake might still be queued on the core thread; without this wait
    // the checks below could pass too early.
    SettleCore();
    EXPECT_TRUE(log_.Contains("Refused a connection of uid " + std::to_string(testsupport::kUnusedUid)));
    EXPECT_TRUE(log_.Matching("Remove ").empty());
    EXPECT_TRUE(std::filesystem::exists(x));
    DropTransfers();
}

TEST_F(FinderExtensionLinkerTest, AnOnDemandFolderIsListedUnderItsVolumeOnceMounted) {
    // A real volume, as the program mounts it.
    FUSEVolume::InstallMaker();
    StartCore();
    MakeLinker();
    HearCoreEvents();
    const std::string cache = data_.path() + "/cache";
    const std::string mount = data_.path() + "/mnt";
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(mount);
    AddTransferParams params;
    params.path = cache;
    params.secondPath = mount;
    params.selectiveSync = true;
    params.secret = GenerateSyncSecret();
    params.force = true;
    ErrorInfo error;
    std::optional<std::string> whileMounting;
    bool mountedMeanwhile = false;
    bool onDemand = false;
    BaseTransfer* folder = Locked([&] {
        // The placeholder setting is on only while the folder is added and is reset right after,
        // so it does not affect anything made later.
        TransferSettings& settings = *core_->GetRunContext()->settings;
        settings.Set<bool>(tsid::system_native_placeholders, true);
        BaseTransfer* made = core_->AddTransfer(params, error, nullptr, nullptr);
        settings.Reset(tsid::system_native_placeholders);
        // Built directly and under the same hold of the lock as the adding, to catch the moment
        // before the mount is done. A request over the socket would come too late for that.
        whileMounting = Linker::BuildFolderList();
        // Makes sure that the folder exists, uses the volume and is among the core's folders
        // exactly once. Only then does an empty list mean that the folder is held back until its
        // mount is done.
        onDemand = made != nullptr && made->GetFilesController() && made->AsSyncFolder()->IsFuseInUse() &&
                   std::count(core_->GetFolders().begin(), core_->GetFolders().end(), made) == 1;
        // A slow machine may have finished the mount already.
        mountedMeanwhile = onDemand && made->GetFilesController()->GetStrategy() != nullptr &&
                           made->GetFilesController()->GetStrategy()->IsFolderAccessible();
        return made;
    });
    ASSERT_NE(folder, nullptr) << error.ToString();
    ASSERT_TRUE(onDemand);
    // If the mount was already finished, the folder may rightly be in that list, so there is
    // nothing to check.
    if (!mountedMeanwhile) {
        EXPECT_EQ(Numbers(whileMounting), (std::map<std::string, int64_t>{})) << *whileMounting;
    }

    std::map<std::string, int64_t> listed;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            // The first of these requests may only start a build and return nothing; the empty map
            // then leads to another round.
            listed = Numbers(Request(Linker::kFolders, ""));
            return listed.count(mount) != 0;
        },
        kStall))
        << ::testing::PrintToString(listed);
    EXPECT_EQ(listed.count(cache), 0u);
    // Only these three flags are compared, so others may be set without failing the test.
    EXPECT_EQ(listed[mount] & (Linker::kOnDemandVolume | Linker::kSelectiveSync | Linker::kReadWrite),
              Linker::kOnDemandVolume | Linker::kSelectiveSync | Linker::kReadWrite);
    DropTransfers();
}

TEST_F(FinderExtensionLinkerTest, MalformedRequestsAreLoggedAndDroppedAndTheLinkGoesOn) {
    StartCore();
    MakeLinker();
    // Each row breaks one expectation: cut-off JSON, a missing token or data key, data of the
    // wrong type, a wrong element inside an array, or no text at all.
    const struct {
        int64_t id;
        std::string data;
    } cases[] = {
        {Linker::kWatchFiles, "{\"broken"},
        {Linker::kWatchFiles, "{}"},
        {Linker::kWatchFiles, Keyed("t", "\"not an array\"")},
        {Linker::kAddWatchedFiles, Keyed("t", "[1, 2]")},
        {Linker::kUpdatedStatuses, "[\"t\"]"},
        {Linker::kDownload, "{\"a\": 1}"},
        {Linker::kRemoveFromAllDevices, "[\"/x\", 3]"},
        {Linker::kBeginObserving, Keyed("t")},
        {Linker::kExtensionDestroyed, ""},
    };
    // All rows go through the same linker and client, so each one also shows that the row before
    // it did not break the link.
    for (const auto& c : cases) {
        EXPECT_EQ(Request(c.id, c.data), std::nullopt) << c.data;
        EXPECT_TRUE(log_.Saw("[UI] Extension link: request " + std::to_string(c.id) + " dropped")) << c.data;
    }
    // Unknown ids are answered with nothing and no line.
    EXPECT_EQ(Request(77, "{}"), std::nullopt);
    EXPECT_FALSE(log_.Saw("request 77"));
    // The rows for token t were dropped as a whole and left no watch behind, so a well-formed
    // fetch for it finds nothing.
    EXPECT_EQ(Request(Linker::kUpdatedStatuses, Keyed("t")), std::optional<std::string>("{}"));
    EXPECT_TRUE(log_.Matching("Remove ").empty());
}

TEST_F(FinderExtensionLinkerTest, WithoutARuntimeFolderThereIsNoSocketAndOneLine) {
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    log_.Clear();
    // No name is passed here, unlike in MakeLinker, so the linker has to work out the socket's
    // place from the environment, where the variable is now absent.
    OnLoop([this] { linker_ = std::make_unique<Linker>(bus_, center_); });
    EXPECT_FALSE(linker_->Serving());
    size_t lines = 0;
    // Adds 1 for each line with the tag. The log was cleared just before the linker was made, so
    // earlier lines do not count.
    for (const std::string& line : log_.Lines()) lines += line.find("[UI]") != std::string::npos;
    EXPECT_EQ(lines, 1u) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(log_.Contains("No XDG_RUNTIME_DIR"));
}

}  // namespace finder_extension_linker_test
