// The usage statistics on a real core: events leave through the agent's
// HTTP client, recorded there, and reach an HTTPS server on 127.0.0.1 whose
// name the debug options' loopback names resolve. The statistics read a
// test clock that only the test moves, and hear the core's own tick; the
// test also runs that step itself under the core lock where it wants one at
// a clock value it chose (the outcome depends on the clock alone).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "api/SyncApiConnection.h"
#include "core/files/jobs/CancelDownloadingEntryMessage.h"
#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/TransferSize.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/SyncSecret.h"
#include "desktop/CoreUsageStatistics.h"
#include "core/state/SessionStatController.h"
#include "desktop/UsageStatistics.h"
#include "fs/LineCapture.h"
#include "feedback/LogFeedback.h"
#include "gui/webui/SyncJSApi.h"
#include "logging/DebugOptions.h"
#include "net/SyncPacket.h"
#include "net/TrackerController.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpServer.h"
#include "net/http/HttpServerTestSupport.h"
#include "net/http/WebUiConfig.h"
#include "support/TestEventsServer.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"

namespace usage_statistics_test {

// Starts and stops a real core around the process-wide statistics and checks what they send, count
// and save. The fixture sets server, clock and sender before the core starts; the sender notes
// each address in sent_ and then makes the request, so a test can decode the event from the
// address and compare the list with what the server received. Time passes for the statistics only
// when a test moves coarse_ or wall_. Saved counters are read from sync.dat after the core has
// stopped. The tests at the end use a bare UsageStatistics object with bencoded input, without
// core or server.
constexpr char kServerName[] = "stats.test";
constexpr char kComputerId[] = "q1Zx-7Hb_0kLmN2a";
// An upper limit for waits that normally end much sooner, not a delay.
constexpr auto kStall = std::chrono::seconds(30);

// The dictionary an address carries after "e=".
BencEntity EventOf(const std::string& url) {
    // The encodings are undone from the outside in: first the URL escapes, then Base64, then JSON.
    // An address without "&e=" gives an empty entity, and the 3 skips just that marker.
    const size_t at = url.find("&e=");
    if (at == std::string::npos) return BencEntity();
    const ByteVector json = Base64Decode(UrlDecode(url.substr(at + 3)));
    return BencJson::FromJson(std::string(reinterpret_cast<const char*>(json.data()), json.size()));
}

// The cast is unchecked, so the value must be a dictionary. The result refers into the value: use
// it within the same expression, or keep the entity in a variable as the longer tests do.
const BencodedDict& AsDict(const BencEntity& value) { return static_cast<const BencodedDict&>(value); }

// Joins the two fields that identify an event, giving for example "syncBasic/install", so that a
// list of events can be compared as plain strings.
std::string NameAndAction(const std::string& url) {
    const BencEntity event = EventOf(url);
    return AsDict(event).GetStringCopy("eventName") + "/" + AsDict(event).GetStringCopy("action");
}

// The statistics, the settings and the core are shared by the whole process, so whatever SetUp
// changes in them has to be undone in TearDown. Subclasses change the start through beforeCore_,
// which they must set before calling this SetUp.
class UsageStatisticsTest : public CoreFoldersFixture {
protected:
    // Server, clock and sender are in place before the core starts, because its own tick may send
    // the first events right away; an event sent earlier would miss the recording.
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ASSERT_NE(server_.Port(), 0) << "the HTTPS test server did not start";
        server_.SetResponder([](const std::string&) { return std::string("{}"); });
        CreateDebugOptions();
        GetDebugOptions()->SetLoopbackNames({kServerName});
        {
            SettingsLockGuard lock(GetSettingsLock());
            savedSend_ = g_coreSettings.send_statistics;
            savedUntrusted_ = g_coreSettings.allow_untrusted_https;
            g_coreSettings.send_statistics = 1;
            // As the program entry makes it: 12 random bytes in Base64.
            savedComputerId_ = g_coreSettings.computer_id;
            // Allocated with strdup because TearDown releases it with free. The former pointer is
            // only set aside, not freed, and goes back into the settings afterwards.
            g_coreSettings.computer_id = strdup(kComputerId);
            // The server's certificate names 127.0.0.1, not the event's host.
            g_coreSettings.allow_untrusted_https = 1;
        }
        UsageStatistics& stat = GetUsageStatistics();
        ASSERT_TRUE(stat.SetServer(std::string(kServerName) + ":" + std::to_string(server_.Port())));
        // The first function gives the seconds that intervals are measured with, the second the
        // time of day that is written into events and the state file.
        stat.SetClock({[this] { return coarse_.load(); }, [this] { return wall_.load(); }});
        stat.SetMinimized(false);
        // The address is noted before the request is made, so a request the server has seen is
        // already in sent_. The mutex is released before SendRequest, so no request is started
        // while it is held.
        stat.SetSender([this](const std::string& url, std::function<void(HttpClientConnection&)> done) {
            {
                std::lock_guard lock(mutex_);
                sent_.push_back(url);
            }
            return HttpClientConnection::SendRequest(HttpRequest(HTTP_GET, url), std::move(done), false);
        });
        // A fatal assertion inside the helper only leaves the helper; this wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(StartCoreWithStatistics());
    }
    // The agent's start: the statistics' Init, then the core reads its state.
    void StartCoreWithStatistics() {
        // Init comes before the hook, since a hook may already hand events to the statistics, as
        // the test with sending turned off does.
        GetUsageStatistics().Init();
        if (beforeCore_) beforeCore_();
        SyncManager::Create();
        core_ = SyncManager::syncManager;
        // The second argument is true when the storage folder has no settings.dat, which is what
        // makes a start count as an install. It is worked out before the core's Init.
        AttachUsageStatistics(*core_, !testsupport::Exists(storage_.path() + "/settings.dat"));
        ASSERT_TRUE(core_->Init(std::make_shared<SyncConfig>()));
        // Tests take the core lock and talk to the core as soon as this returns, so both the loop
        // thread and the started state are waited for.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
        ASSERT_TRUE(testsupport::WaitUntil([] { return SyncManager::IsStarted(); }));
    }
    void TearDown() override {
        // The core stops first: its shutdown event still needs the loopback name, the computer id
        // and the sending switch that the lines below take back.
        StopCoreAndDetach();
        GetDebugOptions()->SetLoopbackNames({});
        {
            SettingsLockGuard lock(GetSettingsLock());
            g_coreSettings.send_statistics = savedSend_;
            std::free(g_coreSettings.computer_id);
            g_coreSettings.computer_id = savedComputerId_;
            g_coreSettings.allow_untrusted_https = savedUntrusted_;
        }
        CoreFoldersFixture::TearDown();
    }

    // The agent's end: the core's shutdown, then the statistics let go;
    // afterShutdown runs in between.
    void StopCoreAndDetach(const std::function<void()>& afterShutdown = {}) {
        // A test may stop the core itself to read the state file; TearDown then finds the null
        // pointer and does nothing a second time.
        if (core_ == nullptr) return;
        // The order matters. Shutdown still sends an event through the attached statistics, and
        // detaching needs the core object, which Destroy ends.
        core_->Shutdown();
        if (afterShutdown) afterShutdown();
        DetachUsageStatistics(*core_);
        SyncManager::Destroy();
        core_ = nullptr;
        // Makes the message loop ready for another start in the same process, which the tests that
        // restart the core depend on.
        mt.ClearStop();
        mt.DiscardQueuedTasks();
    }
    // Runs the step the core makes on its own tick, under the same lock. Locked hands back what
    // the callable returns, which is why callables without a result return true.
    void Tick() {
        Locked([] {
            GetUsageStatistics().OnSecondsTick();
            return true;
        });
    }
    // The first tick: the queue is due at once.
    void FirstTick() { Tick(); }
    void SetSending(bool on) {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.send_statistics = on ? 1 : 0;
    }
    // Returns a copy made under the mutex, so callers can walk through it while another thread
    // records further addresses.
    std::vector<std::string> Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> SentNames() {
        std::vector<std::string> names;
        for (const std::string& url : Sent()) names.push_back(NameAndAction(url));
        return names;
    }
    // Every recorded request answered by the server.
    void ExpectServed() {
        // Both directions are checked: every noted address must arrive, and the server must not
        // have seen more than was noted.
        const size_t count = Sent().size();
        ASSERT_TRUE(server_.WaitRequests(count, kStall));
        const std::vector<testsupport::TestEventsServer::Request> got = server_.Requests();
        ASSERT_EQ(got.size(), count);
        // Each request has a connection of its own: any order.
        std::vector<std::string> sentTargets, servedTargets;
        for (const std::string& url : Sent()) sentTargets.push_back(url.substr(url.find("/e?")));
        for (const auto& request : got) {
            EXPECT_EQ(request.method, "GET");
            servedTargets.push_back(request.target);
        }
        std::sort(sentTargets.begin(), sentTargets.end());
        std::sort(servedTargets.begin(), servedTargets.end());
        EXPECT_EQ(sentTargets, servedTargets);
    }
    enum class Kind { kReadWrite, kSelective, kReadOnly };
    // A folder holding the files.
    void AddFolder(const std::string& name, int files, Kind kind = Kind::kReadWrite) {
        // The files f0, f1 and so on exist before the folder is added, so the core finds them when
        // it first scans the folder.
        const std::string dir = folders_.path() + "/" + name;
        std::filesystem::create_directories(dir);
        for (int i = 0; i < files; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
        BaseTransfer* added = Locked([&] {
            std::string error;
            Secrets::String secret = GenerateSyncSecret();
            // A read-only folder needs a secret of its own kind, derived here from the fresh
            // read-write one.
            if (kind == Kind::kReadOnly) secret = CreateSyncSecret(secret)->GetReadOnlySecret();
            EXPECT_EQ(core_->AddFolder(dir, secret, kind == Kind::kSelective, true, &error), SE_NO_ERROR) << error;
            return core_->FindFolderByPath(dir);
        });
        ASSERT_NE(added, nullptr) << name;
        // The tests add entries to its tree: the loaded one. The core's
        // clock stays the test's.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return FolderLoaded(added); })) << name;
    }
    // Under the core lock.
    BaseTransfer* Folder(const std::string& name) {
        // The pointer belongs to the core. A missing folder fails the test but still returns null,
        // since this helper cannot end the test it is called from.
        for (BaseTransfer* transfer : core_->GetFolders())
            if (transfer->GetPath() == folders_.path() + "/" + name) return transfer;
        ADD_FAILURE() << "no folder " << name;
        return nullptr;
    }
    // Meant for polling: a folder that is missing or has no size yet counts as 0 files and does
    // not fail the test.
    uint64_t FolderFiles(const std::string& name) {
        return Locked([&]() -> uint64_t {
            for (BaseTransfer* transfer : core_->GetFolders())
                if (transfer->GetPath() == folders_.path() + "/" + name) {
                    const TransferSize* size = transfer->GetTransferSizeOrNull();
                    return size != nullptr ? size->GetTreeSize().GetFiles() : 0;
                }
            return 0;
        });
    }

    // Runs after the statistics' Init, before the core object is made.
    std::function<void()> beforeCore_;
    testsupport::TestEventsServer server_;
    testsupport::TempDir folders_{"usage_folders_"};
    // Both clocks are atomic because the core's own tick reads them on another thread while a test
    // moves them.
    std::atomic<int64_t> coarse_{5000};
    std::atomic<int64_t> wall_{1'700'000'000};
    std::mutex mutex_;
    std::vector<std::string> sent_;
    char* savedComputerId_ = nullptr;
    uint8_t savedSend_ = 0;
    uint8_t savedUntrusted_ = 0;
};

// The core's start-up reports what it found in the storage folder: an
// install where no settings.dat was, an upgrade where sync.dat was written
// by another version; both wait for the first tick.
TEST_F(UsageStatisticsTest, TheCoresFirstTickSendsTheQueueThenStartupAndADayLaterACheckin) {
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return Sent().size() >= 2; }));
    EXPECT_EQ(SentNames(), (std::vector<std::string>{"syncBasic/install", "syncBasic/startup"}));
    EXPECT_EQ(AsDict(EventOf(Sent()[0])).GetStringCopy("type"), "regular");
    EXPECT_EQ(AsDict(EventOf(Sent()[0])).Get("data"), nullptr) << "queued events carry no common fields";
    EXPECT_NE(AsDict(EventOf(Sent()[1])).Get("data"), nullptr);
    // The startup event went out at 5000. At 91400 exactly 86400 seconds have passed and nothing
    // is due; at 91401 the check-in goes out.
    coarse_ += 86400;
    Tick();
    EXPECT_EQ(Sent().size(), 2u) << "86400 s is not more than a day";
    coarse_ += 1;
    // The core's own tick may get there first. The count below is the same either way, because the
    // step sends one check-in for the elapsed day, whoever runs it.
    Tick();
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(NameAndAction(Sent()[2]), "syncBasic/checkin");
    ExpectServed();
    // The server has a request before the client has handled its answer, so the pending list
    // empties a little later than ExpectServed returns.
    EXPECT_TRUE(testsupport::WaitUntil([] {
        CoreLockGuard lock;
        return GetUsageStatistics().PendingCount() == 0;
    })) << "a finished request leaves the pending list";
}

TEST_F(UsageStatisticsTest, AStateFileOfAnotherVersionIsAnUpgradeAndItsTotalsAreRead) {
    struct Case {
        const char* name;
        const char* version;  // of sync.dat, written before the start
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"older version", "4.0.0.1", {"syncBasic/upgrade", "syncBasic/startup"}},
        {"this version", kStateFileVersion, {"syncBasic/startup"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the run that SetUp or the previous case began, so that no running core writes to
        // the storage folder while the files are laid out.
        StopCoreAndDetach();
        // As the program entry leaves it after a first start: no install now.
        ASSERT_TRUE(WriteGuardedFileBytes(storage_.path() + "/settings.dat", "de", 2, false));
        BencodedDict state;
        state.InsertCString("version", c.version);
        state.InsertDict("stat").InsertInt64("data", 1001);
        const ByteVector bytes = state.SerializeToByteVector();
        ASSERT_TRUE(WriteGuardedFileBytes(storage_.path() + "/sync.dat", bytes.data(), bytes.size(), false));
        // Counted after the stop, so the shutdown event of the previous run is not taken for one
        // of this case.
        const size_t before = Sent().size();
        ASSERT_NO_FATAL_FAILURE(StartCoreWithStatistics());
        ASSERT_TRUE(WaitWhileCoreTicks([&] { return Sent().size() >= before + c.events.size(); }));
        const std::vector<std::string> names = SentNames();
        // Compares only what was added since the restart, as sent_ keeps growing over all cases.
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()),
                  c.events);
        if (c.events.size() == 2) {
            // The event names the version found in the old state file, not the one now running.
            EXPECT_EQ(AsDict(EventOf(Sent()[before])).GetStringCopy("pv"), "4.0.0.1");
        }
        // Halving 1001 gives 500 down and 500 up, so the sum that is sent is 1000 and the odd byte
        // is dropped.
        EXPECT_EQ(AsDict(EventOf(Sent().back())).GetInt64("data", -1), 1000) << "1001 halved into down and up";
        Locked([] {
            const UsageStatistics& stat = GetUsageStatistics();
            EXPECT_EQ(stat.DataTotalDown(), 500u);
            EXPECT_EQ(stat.DataTotalUp(), 500u);
            // The file has no network totals, so these start from the same halves.
            EXPECT_EQ(stat.GetNetTotalDown(), 500u);
            EXPECT_EQ(stat.GetNetTotalUp(), 500u);
            // The core's per-second totals carry the network totals, its
            // session totals the payload ones; the session starts with what
            // was saved.
            EXPECT_EQ(SyncManager::syncManager->GetTotals().netTotalDown, 500u);
            EXPECT_EQ(SyncManager::syncManager->GetTotals().netTotalUp, 500u);
            BencodedDict session;
            SyncManager::syncManager->GetSessionStats()->GetSessionStats(session);
            const BencEntity* total = session.Get("total_transferred");
            const BencEntity* now = session.Get("transferred");
            if (total == nullptr || total->GetType() != BENC_DICT || now == nullptr || now->GetType() != BENC_DICT) {
                // The ASSERT macros return without a value, which does not compile in a callable
                // that returns bool; the failure is added by hand and the callable left.
                ADD_FAILURE() << "no session totals";
                return true;
            }
            EXPECT_EQ(AsDict(*total).GetInt64("down", -1), 500);
            EXPECT_EQ(AsDict(*total).GetInt64("up", -1), 500);
            // "transferred" covers this run only and so begins at 0, while "total_transferred"
            // continues from the saved 500.
            EXPECT_EQ(AsDict(*now).GetInt64("down", -1), 0);
            EXPECT_EQ(AsDict(*now).GetInt64("up", -1), 0);
            return true;
        });
        ExpectServed();
    }
}

TEST_F(UsageStatisticsTest, TheCoresShutdownSendsTheShutdownEventOnceAndWaitsForItsAnswer) {
    // Sends the queue and the startup event first, so that only the shutdown event can come after
    // the count below.
    FirstTick();
    const size_t before = Sent().size();
    // This runs after the core's Shutdown and before the detach. An empty pending list at this
    // point shows that Shutdown itself waited for the answer.
    StopCoreAndDetach([] {
        EXPECT_EQ(GetUsageStatistics().PendingCount(), 0u) << "the shutdown went on before the answer came";
    });
    const std::vector<std::string> names = SentNames();
    ASSERT_EQ(names.size(), before + 1);
    EXPECT_EQ(names.back(), "syncBasic/shutdown");
    ExpectServed();
}

TEST_F(UsageStatisticsTest, AShutdownEventWithoutAnswerHoldsTheShutdownFiveSeconds) {
    FirstTick();
    ExpectServed();
    // Earlier requests have to be answered first; otherwise they too could hold the shutdown back
    // and the times below would prove nothing about the shutdown event.
    ASSERT_TRUE(testsupport::WaitUntil([] {
        CoreLockGuard lock;
        return GetUsageStatistics().PendingCount() == 0;
    }));
    UsageStatistics& stat = GetUsageStatistics();
    EXPECT_TRUE(stat.CanFinishShutdown()) << "nothing pending";
    // From here on the server keeps every request without an answer.
    server_.SetResponder([](const std::string&) { return std::nullopt; });
    std::atomic<bool> stopped{false};
    // Shutdown blocks until the clock moves on, and only this thread moves it, so the stop needs a
    // thread of its own.
    std::thread stopper([&] {
        StopCoreAndDetach();
        stopped = true;
    });
    const size_t before = Sent().size();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent().size() > before; }, kStall));
    ASSERT_TRUE(server_.WaitRequests(Sent().size(), kStall));
    EXPECT_EQ(NameAndAction(Sent().back()), "syncBasic/shutdown");
    EXPECT_FALSE(stat.CanFinishShutdown());
    EXPECT_FALSE(stopped.load()) << "the torrent session's shutdown did not wait";
    // The event went out at 5000. At 5005 the wait still holds and at 5006 it is over, because the
    // grace time must be exceeded and not just reached.
    coarse_ += UsageStatistics::kShutdownGraceSeconds;
    EXPECT_FALSE(stat.CanFinishShutdown()) << "five seconds are not more than five";
    coarse_ += 1;
    EXPECT_TRUE(stat.CanFinishShutdown());
    // The thread is joined only after the flag shows that the stop is through, so a shutdown that
    // hangs is reported before join blocks on it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }, kStall));
    stopper.join();
    EXPECT_EQ(stat.PendingCount(), 0u) << "what was left is closed once the wait ended";
}

TEST_F(UsageStatisticsTest, TheFeedbackReportListsTheStatisticsParameters) {
    const std::string text = Locked([] { return SyncFeedback::MakeReportText("", "issue", "text", false); });
    // Everything from the "Params" heading to the end of the report is compared, so an extra line
    // there fails the test too.
    const std::string params = text.substr(text.find("\r\nParams:\r\n"));
    const std::map<std::string, std::string> expected = GetUsageStatistics().GetRequestParams();
    ASSERT_EQ(expected.at("pl"), "linux");
    std::string lines;
    // "cid" and "cc" are set on top of what GetRequestParams answers. The map keeps its keys
    // sorted, which gives the order the report lists them in.
    std::map<std::string, std::string> all = expected;
    all["cid"] = kComputerId;
    all["cc"] = "0";
    for (const auto& [key, value] : all) lines += key + " = " + value + "\r\n";
    EXPECT_EQ(params, "\r\nParams:\r\n" + lines + "\r\nFeedback:\r\ntext");
    // The switch turned off must show in the report as well, so the text is made a second time.
    SetSending(false);
    EXPECT_NE(SyncFeedback::MakeReportText("", "issue", "text", false).find("\tsend_statistics = false\r\n"),
              std::string::npos);
}

TEST_F(UsageStatisticsTest, ThreeFileActionsWithinTheThrottleSendOne) {
    FirstTick();
    Locked([&] {
        UsageStatistics& stat = GetUsageStatistics();
        stat.FileAction("select");
        // Times are counted from "select": "remove" follows after 150 seconds and "cancel" after
        // 150 + 149 = 299, both still within the throttle.
        coarse_ += 150;
        stat.FileAction("remove");
        coarse_ += 149;
        stat.FileAction("cancel");
        return true;
    });
    std::vector<std::string> names = SentNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "syncSS/fileAction"), 1);
    // The action that goes out is the first one; the later two are dropped and do not replace it.
    EXPECT_EQ(AsDict(EventOf(Sent().back())).GetStringCopy("fa"), "select");
    ExpectServed();
}

TEST_F(UsageStatisticsTest, TheStartupTimingsGoOutOnceAndNeverWhenMinimized) {
    FirstTick();
    // Nothing has moved the clock since the start, so the core's own stamps must equal the present
    // value.
    const int64_t started = wall_.load();
    Locked([&] {
        // The core noted when it read its state.
        const UsageStatistics::StartupTimes& t = GetUsageStatistics().Startup();
        EXPECT_EQ(t.st, started);
        EXPECT_EQ(t.slct, started);
        EXPECT_EQ(t.clt, started);
        return true;
    });
    wall_ += 7;
    // The minimized round comes first on purpose. It sends nothing, and the shown round then
    // proves that it did not use up the single event either.
    for (const bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "minimized" : "shown");
        Locked([&] {
            UsageStatistics& stat = GetUsageStatistics();
            stat.SetMinimized(minimized);
            // What the window and the page report.
            UsageStatistics::StartupTimes& t = stat.Startup();
            t.wot = t.uilt = t.uifdt = wall_.load();
            t.ua = "test agent";
            // The second call directly after the first must send nothing, which the count of 1 in
            // the shown round checks.
            stat.OnStartupTiming();
            stat.OnStartupTiming();
            return true;
        });
        std::vector<std::string> names = SentNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "syncPerformance/startup"), minimized ? 0 : 1);
    }
    const BencEntity event = EventOf(Sent().back());
    EXPECT_EQ(AsDict(event).GetInt64("slct", -1), started);
    // The event carries plain times of day, not durations: the page's stamp is the start time plus
    // the 7 seconds added above.
    EXPECT_EQ(AsDict(event).GetInt64("uilt", -1), started + 7);
    ExpectServed();
}

TEST_F(UsageStatisticsTest, ALinkEventNamesItsKindAndCarriesTheAgentsFields) {
    FirstTick();
    const size_t before = Sent().size();
    Locked([] {
        BencodedDict payload;
        payload.InsertCString("link", "help+faq/?a=b&c");
        // The fourth argument asks for the common fields such as "data"; it is false here, yet
        // platform and computer id are expected all the same.
        GetUsageStatistics().SendStatisticEvent("page", "link", &payload, false, UsageStatistics::kLinkEvent);
        return true;
    });
    ASSERT_EQ(Sent().size(), before + 1);
    const std::string url = Sent().back();
    // rfind with position 0 tests for a prefix. A link event shows its kind twice, in the host
    // name and in the "i" parameter.
    EXPECT_EQ(url.rfind("https://i-2002.", 0), 0u) << url;
    const std::string query = url.substr(url.find("/e?") + 3);
    EXPECT_EQ(query.rfind("i=2002&e=", 0), 0u) << query;
    // The 9 is the length of "i=2002&e=", so what remains is the encoded event.
    const std::string encoded = query.substr(9);
    // Base64's '+', '/' and '=' never stand bare in the query.
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
    const BencEntity event = EventOf(url);
    ASSERT_EQ(event.GetType(), BENC_DICT);
    const BencodedDict& dict = AsDict(event);
    EXPECT_EQ(dict.GetStringCopy("pl"), "linux");
    EXPECT_EQ(dict.GetStringCopy("cid"), kComputerId);
    // Twelve bytes in Base64 make exactly 16 characters, without padding.
    EXPECT_EQ(dict.GetStringCopy("cid").size(), 16u);
    // The characters '+', '/', '?', '=' and '&' would break a plain query; they come back
    // unchanged because the whole event is encoded.
    EXPECT_EQ(dict.GetStringCopy("link"), "help+faq/?a=b&c");
    EXPECT_EQ(dict.Get("apid"), nullptr);
    EXPECT_EQ(dict.Get("data"), nullptr) << "no common fields were asked for";
    ExpectServed();
}

// The desktop page's "sendstat" goes to the statistics with the page's own
// fields, its kind from "is_link_event".
TEST_F(UsageStatisticsTest, ThePagesEventsOfTheDesktopCommandSetAreRecorded) {
    FirstTick();
    // The setting is shared by the process, so its value is put back at the end of the test.
    const uint8_t savedTerms = g_coreSettings.is_firstrun_window_shown;
    g_coreSettings.is_firstrun_window_shown = 1;
    SyncJSApi api;
    // Each run starts with a fresh request and reply, so no parameter of one call is left over for
    // the next. All values are given as text, the way "is_link_event" is "1" here.
    const auto run = [&](std::vector<std::pair<const char*, const char*>> params) {
        BencodedDict request;
        for (const auto& [key, value] : params) request.InsertCString(key, value);
        BencodedDict reply;
        api.Call("sendstat", request, reply, SyncApiActionSource::DesktopUI);
        return BencToJson(reply);
    };
    const size_t before = Sent().size();
    EXPECT_EQ(run({{"eventname", "page"}, {"eventaction", "open"}, {"is_link_event", "1"}, {"extra", R"({"x":"y"})"}}),
              R"({"status":200})");
    // "[1]" is valid JSON without being a dictionary: the call answers 200 and the event goes out.
    // "{x" does not parse, answers 500 and sends nothing.
    EXPECT_EQ(run({{"eventname", "page"}, {"eventaction", "close"}, {"extra", "[1]"}}), R"({"status":200})");
    EXPECT_EQ(run({{"eventname", "page"}, {"eventaction", "bad"}, {"extra", "{x"}}),
              R"({"error":"'extra' parameter is not a valid JSON dictionary.","status":500})");
    EXPECT_EQ(run({{"eventaction", "open"}}), R"({"error":"'eventname' parameter is required","status":500})");
    const std::vector<std::string> sent = Sent();
    // Of the four calls only the two answered with 200 send an event; the refused ones leave no
    // trace in the list.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].rfind("https://i-2002.", 0), 0u) << sent[before];
    EXPECT_EQ(NameAndAction(sent[before]), "page/open");
    // The page's extra fields stand at the top level of the event, beside its name and action.
    EXPECT_EQ(AsDict(EventOf(sent[before])).GetStringCopy("x"), "y");
    EXPECT_EQ(AsDict(EventOf(sent[before])).Get("data"), nullptr) << "no common fields";
    // Without "is_link_event" the event has the ordinary kind, 2000.
    EXPECT_EQ(sent[before + 1].rfind("https://i-2000.", 0), 0u) << sent[before + 1];
    EXPECT_EQ(NameAndAction(sent[before + 1]), "page/close");
    g_coreSettings.is_firstrun_window_shown = savedTerms;
    ExpectServed();
}

TEST_F(UsageStatisticsTest, OnlyAFolderHoldingExactlyOneFileCountsAsSingleFile) {
    // In this order a running sum of files stays at exactly one over two
    // folders: counting that would give 2.
    AddFolder("one", 1);
    // The running sum over the three folders is 1, 1, 3, so this empty folder is the one that
    // would be counted wrongly.
    AddFolder("none", 0);
    AddFolder("two", 2);
    // The first scan runs while the core ticks. "none" is not waited for, since 0 files is also
    // the answer before any scan.
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return FolderFiles("one") == 1 && FolderFiles("two") == 2; }));
    FirstTick();
    Locked([] {
        GetUsageStatistics().SendStatisticEvent("folders", "count", nullptr, true, UsageStatistics::kOrdinaryEvent);
        return true;
    });
    ASSERT_EQ(NameAndAction(Sent().back()), "folders/count");
    const BencEntity event = EventOf(Sent().back());
    const BencodedDict& dict = AsDict(event);
    // Only "one" holds exactly one file. The files add up to 1 + 0 + 2 = 3, in 3 folders.
    EXPECT_EQ(dict.GetInt("sff", -1), 1);
    EXPECT_EQ(dict.GetInt("fil", -1), 3);
    EXPECT_EQ(dict.GetInt("fol", -1), 3);
    ExpectServed();
}

TEST_F(UsageStatisticsTest, WhatTheCoreCountsReachesTheCountersTheTotalsAndTheEvents) {
    AddFolder("outer", 0);
    AddFolder("partial", 0, Kind::kSelective);
    AddFolder("readonly", 0, Kind::kReadOnly);
    FirstTick();
    Locked([&] {
        // A file of the read-only folder the user wants, then one of the
        // selective folder that arrived whole.
        const std::shared_ptr<SyncFilesController> ro = Folder("readonly")->GetFilesController();
        SyncFileEntry* chosen = testsupport::AddCreatedEntry(*ro->GetTree(), nullptr, "chosen", FT_FILE);
        // A new entry must start unwanted, or the selection below would change nothing that could
        // be counted.
        chosen->SetFlag(SyncFileEntry::selected, false);  // not wanted until now
        ro->SelectFileForDownload(chosen, true, std::string());
        BaseTransfer* partial = Folder("partial");
        SyncFileEntry* arrived =
            testsupport::AddCreatedEntry(*partial->GetFilesController()->GetTree(), nullptr, "arrived", FT_FILE);
        // The call goes through the listener interface. The second argument says whether the
        // download succeeded; true for a file of a selective folder is the one combination here
        // that counts.
        static_cast<FilesControllerListener*>(partial)->OnFileDownloaded(arrived, true);
        // Neither a download that failed nor one into a folder that syncs
        // everything counts.
        SyncFileEntry* broken =
            testsupport::AddCreatedEntry(*partial->GetFilesController()->GetTree(), nullptr, "broken", FT_FILE);
        static_cast<FilesControllerListener*>(partial)->OnFileDownloaded(broken, false);
        BaseTransfer* whole = Folder("outer");
        SyncFileEntry* full =
            testsupport::AddCreatedEntry(*whole->GetFilesController()->GetTree(), nullptr, "full", FT_FILE);
        static_cast<FilesControllerListener*>(whole)->OnFileDownloaded(full, true);
        return true;
    });
    // The core lock was given back in between, so these failures and the cancel run as a second
    // step.
    Locked([&] {
        std::string error;
        // A selective folder around another one: refused as nested.
        EXPECT_EQ(core_->AddFolder(folders_.path(), GenerateSyncSecret(), true, true, &error),
                  SE_SM_CHILD_NESTED_FOLDER);
        // No path at all: any other failure.
        EXPECT_NE(core_->AddFolder("", GenerateSyncSecret(), false, true, &error), SE_NO_ERROR);

        BaseTransfer* outer = Folder("outer");
        // A file still on its way, whose download the user cancels.
        const std::shared_ptr<SyncFilesController> fc = outer->GetFilesController();
        SyncFileEntry* wanted = testsupport::AddCreatedEntry(*fc->GetTree(), nullptr, "wanted", FT_FILE);
        // One of two pieces is present, so the file is unfinished and its download can still be
        // cancelled.
        wanted->SetSizeRaw(10);
        wanted->SetTotalPiecesRaw(2);
        wanted->SetHavePiecesRaw(1);
        wanted->SetFlag(SyncFileEntry::selected, true);
        // The message is processed directly on the controller, so its effect is there before the
        // next line, without waiting for a queue.
        CancelDownloadingEntryMessage(fc.get(), wanted).Process(fc.get());
        // The sockets' threads report the folder's payload.
        outer->OnBytesSent(300);
        outer->OnBytesReceived(200);
        return true;
    });
    Locked([] {
        GetUsageStatistics().SendStatisticEvent("counts", "now", nullptr, true, UsageStatistics::kOrdinaryEvent);
        return true;
    });
    ASSERT_EQ(NameAndAction(Sent().back()), "counts/now");
    const BencEntity event = EventOf(Sent().back());
    const BencodedDict& dict = AsDict(event);
    EXPECT_EQ(dict.GetInt64("ssfc", -1), 1);
    EXPECT_EQ(dict.GetInt64("ssfs", -1), 1);
    EXPECT_EQ(dict.GetInt64("ssfd", -1), 1);
    // "data" is the payload of both directions: 300 sent and 200 received make 500.
    EXPECT_EQ(dict.GetInt64("data", -1), 500);
    EXPECT_TRUE(dict.GetBool("odeu", false)) << "bytes moved just now";
    ExpectServed();

    // The shutdown writes sync.dat, so the core has to stop before the file is read.
    StopCoreAndDetach();
    BencodedDict file;
    ASSERT_EQ(file.LoadFile(storage_.path() + "/sync.dat"), 0);
    const BencEntity* saved = file.Get("stat");
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->GetType(), BENC_DICT);
    const auto& stat = static_cast<const BencodedDict&>(*saved);
    // Two folders were refused and each failure counter holds 1, so neither refusal was counted in
    // both. The payload is saved per direction, unlike the single sum in the event.
    const std::pair<const char*, int64_t> expected[] = {
        {"enf", 1},  {"eaf", 1}, {"ssfc", 1}, {"ssfs", 1}, {"ssfd", 1}, {"dataTotalUpBytes", 300},
        {"dataTotalDownBytes", 200},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(stat.GetInt64(key, -1), value) << key;
}

TEST_F(UsageStatisticsTest, TrackerListsAndPingsOfOtherPeersForAFolderAreCounted) {
    AddFolder("shared", 0);
    // The pings and the tracker's answer below need the folder's discovery object, which exists
    // only after the core has ticked for a while.
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return Locked([&] { return Folder("shared")->GetDiscovery() != nullptr; }); }))
        << "the folder never looked for peers";
    FirstTick();
    Locked([&] {
        BaseTransfer* folder = Folder("shared");
        // The callable returns bool, so an ASSERT cannot be used in it; the null check below ends
        // it instead.
        EXPECT_NE(folder, nullptr);
        if (folder == nullptr) return false;
        // The share id in each ping tells which folder the ping is for.
        const ByteVector& share = folder->GetSecret()->GetShareID();
        bool parsed = false;
        const SockAddr sender = SockAddr::Parse("127.0.0.1:40001", &parsed);
        EXPECT_TRUE(parsed);
        const SyncPacketMeta meta(sender, sender, 0, 0);
        // Two peers of another agent, then this agent's own ping coming back.
        const std::string others[] = {std::string(20, '\x41'), std::string(20, '\x42')};
        const PeerID own = core_->GetStateFile().GetPeerId();
        const std::string self(reinterpret_cast<const char*>(own.bytes.data()), own.bytes.size());
        // The first two pings count. The third carries the peer id from this core's own state file
        // and must not, although DispatchPacket answers true for it as well.
        for (const std::string& peer : {others[0], others[1], self}) {
            BencodedDict ping;
            ping.InsertCString("m", "ping");
            ping.InsertString("share", reinterpret_cast<const char*>(share.data()), static_cast<int64_t>(share.size()));
            ping.InsertString("peer", peer.data(), static_cast<int64_t>(peer.size()));
            ping.InsertInt("port", 40001);
            EXPECT_TRUE(SyncDiscovery::DispatchPacket(ping, meta));
        }
        // A tracker's answer, even an empty list.
        BencodedDict answer;
        // An answer with no peers in it still counts as a list received, which gives the 1 checked
        // at the end.
        answer.InsertList("peers");
        Tracker::IMessageListener& listener = *folder->GetDiscovery();
        listener.OnPeersList(sender, SockAddr(), answer);
        return true;
    });
    StopCoreAndDetach();
    BencodedDict file;
    ASSERT_EQ(file.LoadFile(storage_.path() + "/sync.dat"), 0);
    const BencEntity* saved = file.Get("stat");
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->GetType(), BENC_DICT);
    // Two foreign peers out of three pings: the own one is missing from the count.
    EXPECT_EQ(static_cast<const BencodedDict&>(*saved).GetInt64("ppr", -1), 2);
    EXPECT_EQ(static_cast<const BencodedDict&>(*saved).GetInt64("tpr", -1), 1);
}

// The core serves the local API on loopback; nothing else calls it.
class UsageStatisticsApiTest : public UsageStatisticsTest {
protected:
    // The settings must be in place before the core object is made, so they are changed in the
    // hook and not after the base SetUp. Each exchange stores the new value and keeps the old one
    // for TearDown.
    void SetUp() override {
        beforeCore_ = [this] {
            SettingsLockGuard lock(GetSettingsLock());
            savedConfig_ = GetWebUiServerConfig();
            // Port 0 lets the system choose a free port, so the test has to ask the server for it
            // later.
            GetWebUiServerConfig().listen = "127.0.0.1:0";
            savedApi_ = std::exchange(g_coreSettings.net_enable_api, uint8_t{1});
            savedWebUi_ = std::exchange(g_webUiSettings.webui_enable, uint8_t{0});
            // Credentials count as set: the server's own Host is let in.
            savedCredentials_ = std::exchange(g_coreSettings.is_webui_credentials_set, uint8_t{1});
            LocalApi::Install();
        };
        UsageStatisticsTest::SetUp();
    }
    void TearDown() override {
        // The core stops first, then the API is uninstalled, and only then do the settings go
        // back, so nothing that still runs sees them change.
        UsageStatisticsTest::TearDown();
        LocalApi::Uninstall();
        SettingsLockGuard lock(GetSettingsLock());
        GetWebUiServerConfig() = savedConfig_;
        g_coreSettings.net_enable_api = savedApi_;
        g_webUiSettings.webui_enable = savedWebUi_;
        g_coreSettings.is_webui_credentials_set = savedCredentials_;
    }
    // Sends an event with the common fields and returns its count of API calls. Sending takes the
    // count, so each use of this helper also sets it back to 0.
    int64_t ApiCallsInAnEvent() {
        Locked([] {
            GetUsageStatistics().SendStatisticEvent("api", "calls", nullptr, true, UsageStatistics::kOrdinaryEvent);
            return true;
        });
        EXPECT_EQ(NameAndAction(Sent().back()), "api/calls");
        return AsDict(EventOf(Sent().back())).GetInt64("apic", -1);
    }

    WebUiServerConfig savedConfig_;
    uint8_t savedApi_ = 0;
    uint8_t savedWebUi_ = 0;
    uint8_t savedCredentials_ = 0;
};

TEST_F(UsageStatisticsApiTest, EachEventCarriesTheLocalApisCallsSinceTheLastOne) {
    FirstTick();
    uint16_t port = 0;
    // The server begins to listen while the core ticks; until then its port reads 0.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        port = HttpServer::Server::Instance().ListenAddress().port;
        return port != 0;
    })) << "the local API does not listen";
    ASSERT_FALSE(SyncApiConnection::GetRestToken().empty()) << "the API has its key once it listens";
    // The result is dropped: this event only takes whatever was counted up to now, so that the
    // next one starts from 0.
    ApiCallsInAnEvent();
    // The unknown method is answered with 200 too and counts like the others, which makes three
    // calls.
    for (const char* target : {"/api?method=get_os", "/api?method=get_version", "/api?method=no_such_method"}) {
        SCOPED_TRACE(target);
        httpservertest::RawClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::vector<httpservertest::RawResponse> replies = client.Read(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].statusLine, "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(ApiCallsInAnEvent(), 3);
    EXPECT_EQ(ApiCallsInAnEvent(), 0) << "taken by the event before";
    ExpectServed();
}

// Shows that the switch stops every way out: the queued event, the throttled file action, the
// direct event and the shutdown event.
class UsageStatisticsOffTest : public UsageStatisticsTest {
protected:
    void SetUp() override {
        // Off from before the core starts, with an event queued for its
        // first tick.
        beforeCore_ = [this] {
            // SetSending releases the settings lock before the core lock is taken, so the two are
            // not held together here.
            SetSending(false);
            CoreLockGuard lock;
            GetUsageStatistics().OnInstall(std::string("package"));
        };
        UsageStatisticsTest::SetUp();
    }
};

TEST_F(UsageStatisticsOffTest, NothingLeavesWhileSendingIsOff) {
    // Sixty rounds with both clocks a second further each time stand for a minute of running. The
    // tick offers the queued install event again in each of them.
    for (int second = 0; second < 60; ++second) {
        Tick();
        Locked([&] {
            GetUsageStatistics().FileAction("select");
            GetUsageStatistics().SendStatisticEvent("page", "link", nullptr, false, UsageStatistics::kLinkEvent);
            return true;
        });
        coarse_ += 1;
        wall_ += 1;
    }
    Locked([] {
        GetUsageStatistics().OnShutdown();
        return true;
    });
    EXPECT_TRUE(Sent().empty());
    // A marker sent once allowed again: the server saw it alone, so nothing
    // from the minute before was on its way.
    SetSending(true);
    // The marker is expected alone: an install event still waiting, or any event held back during
    // the minute, would show up beside it.
    Locked([] {
        GetUsageStatistics().SendStatisticEvent("marker", "now", nullptr, false, UsageStatistics::kOrdinaryEvent);
        return true;
    });
    EXPECT_EQ(SentNames(), std::vector<std::string>{"marker/now"});
    ExpectServed();
}

TEST_F(UsageStatisticsTest, AnAddressWithAnyOtherSchemeIsRefused) {
    UsageStatistics& stat = GetUsageStatistics();
    for (const char* server : {"http://stats.test", "https://stats.test", "stats.test/e", ""})
        EXPECT_FALSE(stat.SetServer(server)) << server;
    FirstTick();
    ASSERT_FALSE(Sent().empty());
    for (const std::string& url : Sent()) EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    // The events still reach the test server, so a refused address leaves the one set before in
    // force.
    ExpectServed();
}

TEST_F(UsageStatisticsTest, TheTotalsAndCountersGoIntoTheStateFileAndComeBack) {
    Locked([] {
        GetUsageStatistics().AddDataUp(10);
        GetUsageStatistics().AddDataDown(6);
        GetUsageStatistics().Increment(UsageStatistics::Counter::ssfs);
        return true;
    });
    // The totals are saved by the shutdown, and the core must be gone before the same storage
    // folder is used for the second start.
    StopCoreAndDetach();
    BencodedDict file;
    ASSERT_EQ(file.LoadFile(storage_.path() + "/sync.dat"), 0);
    const BencEntity* saved = file.Get("stat");
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->GetType(), BENC_DICT);
    const auto& stat = static_cast<const BencodedDict&>(*saved);
    EXPECT_EQ(stat.GetInt64("dataTotalUpBytes", -1), 10);
    EXPECT_EQ(stat.GetInt64("dataTotalDownBytes", -1), 6);
    EXPECT_EQ(stat.GetInt64("ssfs", -1), 1);
    // The clock has not moved since the start, so the time of first use equals its present value.
    EXPECT_EQ(stat.GetInt64("firstEngagementTime", -1), wall_.load());

    // Starts again on the same storage folder, so the values below can only come from the file
    // written above.
    ASSERT_NO_FATAL_FAILURE(StartCoreWithStatistics());
    Locked([] {
        const UsageStatistics& again = GetUsageStatistics();
        EXPECT_TRUE(again.IsLoaded());
        EXPECT_EQ(again.DataTotalUp(), 10u);
        EXPECT_EQ(again.DataTotalDown(), 6u);
        EXPECT_EQ(again.Get(UsageStatistics::Counter::ssfs), 1);
        return true;
    });
}

// The saved state, read and written without a server.
TEST(UsageStatisticsState, SavedTotalsAreReadByTheirGeneration) {
    struct Case {
        const char* name;
        const char* stat;  // bencoded
        uint64_t down, up;
    };
    // The first case halves 1001 to 500 each. The second adds 7 and 4 and halves 11 to 5 each. The
    // last two have a total per direction, taken as it is; the fourth also keeps network totals
    // apart from the payload.
    const Case cases[] = {
        {"data only", "d4:datai1001ee", 500, 500},
        {"direct and relay", "d6:directi7e5:relayi4ee", 5, 5},
        {"older totals", "d18:totalDownloadDytesi30e16:totalUploadBytesi20ee", 30, 20},
        {"net totals", "d18:dataTotalDownBytesi1e16:dataTotalUpBytesi2e17:netTotalDownBytesi3e15:netTotalUpBytesi4ee",
         1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsageStatistics stat;
        // Fixed clocks suffice, since nothing in this test depends on time passing.
        stat.SetClock({[] { return int64_t{1}; }, [] { return int64_t{1'700'000'000}; }});
        stat.Init();
        const BencodedDict value{ByteVector(std::string(c.stat))};
        stat.Load(&value);
        EXPECT_TRUE(stat.IsLoaded());
        EXPECT_EQ(stat.DataTotalDown(), c.down);
        EXPECT_EQ(stat.DataTotalUp(), c.up);
        BencodeWriter out;
        // Write adds only the key and its dictionary, so the "d" and "e" around it make a complete
        // bencoded value that can be parsed again.
        out.WriteRaw("d");
        ASSERT_TRUE(stat.Write(out, "stat"));
        out.WriteRaw("e");
        const BencodedDict written(out.Bytes());
        const BencEntity* saved = written.Get("stat");
        ASSERT_NE(saved, nullptr);
        const auto& savedDict = static_cast<const BencodedDict&>(*saved);
        const bool netGiven = std::string(c.name) == "net totals";
        // Network totals given in the input are written back as 3 and 4; in the other cases they
        // start from the payload totals, for example 500 for "data only".
        EXPECT_EQ(savedDict.GetInt64("netTotalDownBytes", -1), netGiven ? 3 : static_cast<int64_t>(c.down));
        EXPECT_EQ(savedDict.GetInt64("netTotalUpBytes", -1), netGiven ? 4 : static_cast<int64_t>(c.up));
        EXPECT_EQ(savedDict.GetInt64("dataTotalDownBytes", -1), static_cast<int64_t>(c.down));
    }
}

}  // namespace usage_statistics_test

namespace usage_statistics_test {

// A state without "stat" keeps its older counters in the state itself; a
// second load while the network totals already count is a programming error
// and takes the same road, so the totals counted stay.
TEST(UsageStatisticsState, WithoutStatTheStatesOwnCountersAreRead) {
    const BencodedDict state{ByteVector(std::string("d11:directTotali7e10:relayTotali4ee"))};
    UsageStatistics stat;
    stat.SetClock({[] { return int64_t{1}; }, [] { return int64_t{1'700'000'000}; }});
    stat.Init();
    // The null first argument stands for a state without "stat", so the counters come from the
    // second one.
    stat.Load(nullptr, &state);
    EXPECT_TRUE(stat.IsLoaded());
    EXPECT_EQ(stat.Get(UsageStatistics::Counter::direct), 7);
    EXPECT_EQ(stat.Get(UsageStatistics::Counter::relay), 4);

    const BencodedDict saved{ByteVector(std::string("d4:datai1001ee"))};
    // The network totals are still 0 here, so "stat" is read in the normal way and 1001 gives 500
    // each way.
    stat.Load(&saved, &state);
    ASSERT_EQ(stat.GetNetTotalDown(), 500u);
    // The capture begins only now, so the lines checked below come from the repeated load and not
    // from the two before.
    LineCapture lines;
    // The network total is already 500. The load reports the failed assertion in the log and goes
    // on, without adding to the total or reading it again.
    stat.Load(&saved, &state);
    EXPECT_EQ(stat.GetNetTotalDown(), 500u) << "not read again";
    EXPECT_TRUE(lines.Contains("assert failed")) << ::testing::PrintToString(lines.Lines());
    EXPECT_TRUE(lines.Contains("Stat")) << ::testing::PrintToString(lines.Lines());
}

}  // namespace usage_statistics_test
