// The APIv1 diagnostics and network methods against a real core: debug
// masks, rate limits, single-path removal and download cancellation, the
// speed test's start and pulls, peer-id maps and the induced faults.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/SyncApi.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "jqv/ManagementClient.h"
#include "jqv/ServerAddresses.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/NetGlobals.h"
#include "shared-locks/FolderSharedLocks.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/TestFolderKey.h"
#include "core/transfer/SharedLocksLink.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// One answer of the API. Dispatch fills both fields through references, so the struct has to stay
// in place until the call's task has finished. The code starts at -1.
struct ApiReply {
    SyncApi::Error code = -1;
    std::string reply;
};

// A call as the request coroutine makes it: on the core thread's behalf.
ApiReply Call(const std::string& method, const Params& values) {
    // The method name travels twice, as the argument that Dispatch selects by and as the "method"
    // entry of the parameters. Values are sent as text, so numbers in the cases below are strings
    // too.
    BencodedDict params;
    params.InsertCString("method", method.c_str());
    for (const auto& [key, value] : values) params.InsertCString(key.c_str(), value.c_str());
    ApiReply out;
    // Declared before the task, the guard is also destroyed after it, so the coroutine starts,
    // runs and is torn down under the core lock.
    CoreLockGuard lock;
    CoTask::EagerTask task = SyncApi::Dispatch(method, params, out.reply, out.code, CoUtil::Scheduler::GetDefault());
    // Dispatch writes into the local reply and code, so the task has to be complete before this
    // function returns them. A method that suspends can't be tested through this helper.
    EXPECT_TRUE(task.Finished());
    return out;
}

// Puts both masks back when a test ends, also when a failed ASSERT leaves it early. The options
// are shared by the whole process, so a mask left behind would change the tests that run next.
// CreateDebugOptions has to come first, because the constructor already reads through
// GetDebugOptions.
class DebugMasksGuard {
public:
    DebugMasksGuard() : log_(GetDebugOptions()->GetLogMask()), features_(GetDebugOptions()->GetFeaturesMask()) {}
    ~DebugMasksGuard() {
        GetDebugOptions()->logMask.store(log_);
        GetDebugOptions()->featuresMask.store(features_);
    }

private:
    uint32_t log_;
    uint32_t features_;
};

// Base 0 lets the prefix choose the base: "010" is octal 8, "32" is decimal and stores 0x20.
// 4294967295 sets all 32 bits and is stored as 0xFFFFFFEF, without bit 0x10. One more, 4294967296,
// is refused instead of wrapping round to 0.
TEST(SyncApiDiagnostics, DebugMasksAreParsedAsNumbersOfBase0WithinThirtyTwoBits) {
    CreateDebugOptions();
    DebugMasksGuard guard;
    struct Case {
        const char* name;
        Params params;
        SyncApi::Error code;
        uint32_t logMask;
        uint32_t featuresMask;
    };
    // Bit 0x10 of the log mask comes only with full debug logging: "0x10"
    // alone stores 0.
    const Case cases[] = {
        {"hex log mask", {{"log_mask", "0x10"}}, SyncApi::kOk, 0x0, 0x5},
        {"decimal", {{"log_mask", "32"}}, SyncApi::kOk, 0x20, 0x5},
        {"octal", {{"log_mask", "010"}}, SyncApi::kOk, 0x8, 0x5},
        {"largest 32 bits", {{"log_mask", "4294967295"}}, SyncApi::kOk, 0xFFFFFFEF, 0x5},
        {"features", {{"features_mask", "0x10000"}}, SyncApi::kOk, 0x1, 0x10000},
        {"both", {{"log_mask", "0x2"}, {"features_mask", "0"}}, SyncApi::kOk, 0x2, 0x0},
        {"beyond 32 bits", {{"log_mask", "4294967296"}}, SyncApi::kInvalidParameter, 0x1, 0x5},
        {"not a number", {{"log_mask", "abc"}}, SyncApi::kInvalidParameter, 0x1, 0x5},
        {"trailing text", {{"features_mask", "12x"}}, SyncApi::kInvalidParameter, 0x1, 0x5},
        {"log mask set before the failing one stays", {{"log_mask", "0x4"}, {"features_mask", "x"}},
         SyncApi::kInvalidParameter, 0x4, 0x5},
        {"flags that are not a JSON object", {{"flags", "{nope"}}, SyncApi::kInvalidParameter, 0x1, 0x5},
        {"none of the three", {{"mask", "1"}}, SyncApi::kMissingParameter, 0x1, 0x5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same two values, which differ from each other. A mask that the
        // call leaves alone must still read 0x1 or 0x5, and a value written to the wrong mask
        // shows up.
        GetDebugOptions()->logMask.store(0x1);
        GetDebugOptions()->featuresMask.store(0x5);
        const ApiReply r = Call("set_debug_options", c.params);
        EXPECT_EQ(r.code, c.code);
        if (c.code == SyncApi::kOk) {
            EXPECT_EQ(r.reply, "{\"error\":0}");
        }
        // The masks are compared after failures too, since a failing call isn't undone. With
        // log_mask "0x4" and features_mask "x" the first is stored before the second is refused,
        // which leaves 0x4 and 0x5.
        EXPECT_EQ(GetDebugOptions()->GetLogMask(), c.logMask);
        EXPECT_EQ(GetDebugOptions()->GetFeaturesMask(), c.featuresMask);
    }
}

// Reading goes through the global limits in bytes, divided down to whole kibibytes: 1048576 gives
// 1024, and 1500 gives 1 because the rest is dropped. A direction without a limit reads as -1.
TEST(SyncApiDiagnostics, SpeedLimitsAreReadInKibibytesAndNeverSetPerTransport) {
    Net::Globals& globals = Net::GetGlobals();
    // The limits belong to the process and not to this test, so they are kept here and set again
    // in the last line.
    const int64_t up = globals.GetUploadLimit();
    const int64_t down = globals.GetDownloadLimit();
    globals.SetLimits(Net::Globals::kNoLimit, false, 1048576, true, 0);
    EXPECT_EQ(Call("get_speed_limits", {}).reply, "{\"error\":0,\"recv\":1024,\"send\":-1}");
    // The limited direction is swapped against the first call, so a mix-up of "send" and "recv"
    // would fail one of the two comparisons.
    globals.SetLimits(1500, true, Net::Globals::kNoLimit, false, 0);
    EXPECT_EQ(Call("get_speed_limits", {}).reply, "{\"error\":0,\"recv\":-1,\"send\":1}");

    struct Case {
        const char* name;
        Params params;
        SyncApi::Error code;
    };
    // Checked as given, then refused: no per-transport limit exists to set.
    const Case cases[] = {
        {"valid", {{"up", "100"}, {"down", "0x10"}, {"transport", "UTP"}}, SyncApi::kRefused},
        {"no such transport", {{"up", "1"}, {"down", "1"}, {"transport", "bluetooth"}}, SyncApi::kInvalidParameter},
        {"the unknown transport", {{"up", "1"}, {"down", "1"}, {"transport", "unknown"}}, SyncApi::kInvalidParameter},
        {"up not a number", {{"up", "fast"}, {"down", "1"}, {"transport", "tcp"}}, SyncApi::kInvalidParameter},
        {"down missing", {{"up", "1"}, {"transport", "tcp"}}, SyncApi::kMissingParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call("set_speed_limits", c.params).code, c.code);
        // Neither limit may move, not even for the valid case, whose "up" of 100 and "down" of
        // 0x10 parse well before the call is refused.
        EXPECT_EQ(globals.GetUploadLimit(), 1500);
        EXPECT_EQ(globals.GetDownloadLimit(), Net::Globals::kNoLimit);
    }
    // SetLimits takes a flag beside each value that tells whether the limit applies. The flag is
    // worked out again by comparing the saved value with kNoLimit.
    globals.SetLimits(up, up != Net::Globals::kNoLimit, down, down != Net::Globals::kNoLimit, 0);
}

// A plain TEST without the core fixture: both methods have to answer when the test has started no
// core and holds no folder.
TEST(SyncApiDiagnostics, FixedRepliesWithoutFolders) {
    // Not JSON: the bare decimal text.
    EXPECT_EQ(Call("get_max_event_id", {{"id", "5"}}).reply, "97");
    // No console client: nothing to give the address to.
    EXPECT_EQ(Call("set_server_addr", {{"addr", "127.0.0.1:8444"}}).reply, "{\"error\":1}");
}

TEST(SyncApiDiagnostics, InducedFaultsNeedTheDebugFeatureBit) {
    CreateDebugOptions();
    DebugMasksGuard guard;
    // All bits except 0x10000 are set, so the refusals below depend on that one bit and not on an
    // empty mask.
    GetDebugOptions()->featuresMask.store(0xFFFEFFFF);
    EXPECT_EQ(Call("simulate_unhandled_exception", {}).code, SyncApi::kRefused);
    // The feature bit is looked at before the folder id. Id "1" names no folder of this test, yet
    // the answer is kRefused; with the bit set, an unknown id gives kInvalidParameter.
    EXPECT_EQ(Call("break_fs_access", {{"id", "1"}}).code, SyncApi::kRefused);
}

TEST(SyncApiDiagnosticsDeathTest, SimulatedCrashEndsTheProcessAfterTheReply) {
    // In the "threadsafe" style the child process runs the test binary anew up to the death
    // statement, instead of continuing from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH needs two things: the child must end abnormally, and its stderr must match
    // "replied". That text is printed only after the call has returned with kOk and the full
    // reply, so a crash inside the call fails the test. The sleep gives the delayed crash up to
    // ten seconds; a child that outlives it fails as well.
    EXPECT_DEATH(
        {
            CreateDebugOptions();
            GetDebugOptions()->featuresMask.store(SyncFilesController::kFeatureBreakFSAccess);
            const ApiReply r = Call("simulate_unhandled_exception", {});
            if (r.code == SyncApi::kOk && r.reply == "{\"error\":0}") fprintf(stderr, "replied\n");
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "replied");
}

// Runs a core with two folders, each with its own secret and directory. The second one lets tests
// show that a call naming the first folder doesn't reach its neighbour.
class SyncApiDiagnosticsCoreTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        CreateDebugOptions();
        // The files are written before the core starts, so the first scan can find them. The text
        // contains the directory path, which makes the two file.txt differ in content.
        for (const std::string& dir : {dirA_, dirB_}) {
            std::filesystem::create_directories(dir);
            testsupport::WriteFile(dir + "/file.txt", "contents of " + dir);
        }
        auto config = std::make_shared<SyncConfig>();
        for (const std::string& dir : {dirA_, dirB_}) {
            SyncConfig::SharedFolder entry;
            entry.dir = dir;
            entry.secret = dir == dirA_ ? secretA_ : secretB_;
            entry.search_lan = false;
            entry.use_sync_trash = false;
            config->shared_folders.push_back(entry);
        }
        StartCore(config);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use a_ and b_
        // without checking them for null.
        ASSERT_EQ(Locked([&] { return core_->GetFolders().size(); }), 2u);
        a_ = FolderOf(secretA_);
        b_ = FolderOf(secretB_);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        // The API names a folder by its key in decimal, so the key is read once under the lock and
        // kept as text for the parameters.
        idA_ = std::to_string(Locked([&] { return a_->GetKey(); }));
        idB_ = std::to_string(Locked([&] { return b_->GetKey(); }));
    }
    // Finds the folder by the share id derived from the secret, so the order in which the core
    // lists its folders doesn't matter. Folders that have no key yet are passed over, and null is
    // returned when none matches. The lock ends with this function, so later uses of the pointer
    // take it again.
    BaseTransfer* FolderOf(const Secrets::String& secret) {
        CoreLockGuard lock;
        const ByteVector shareId = CreateSyncSecret(secret)->GetShareID();
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder->GetFolderKey() && folder->GetFolderKey()->secret->GetShareID() == shareId) return folder;
        return nullptr;
    }
    // The initial scans have put file.txt of both folders into their trees.
    void WaitForScans() {
        // The lock is taken anew for each poll and not held across the wait, which leaves the core
        // free to go on scanning. A folder without a files controller counts as not ready yet.
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            for (BaseTransfer* folder : {a_, b_}) {
                const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
                if (!fc || fc->FindEntryByName("file.txt") == nullptr) return false;
            }
            return true;
        }));
    }

    // Members are initialised in the order of their declaration, so data_ has to stay above the
    // two directories that are built from its path.
    testsupport::TempDir data_{"sync_api_diagnostics_data_"};
    const std::string dirA_ = data_.path() + "/a";
    const std::string dirB_ = data_.path() + "/b";
    const Secrets::String secretA_ = GenerateSyncSecret();
    const Secrets::String secretB_ = GenerateSyncSecret();
    BaseTransfer* a_ = nullptr;
    BaseTransfer* b_ = nullptr;
    std::string idA_;
    std::string idB_;
};

// The path check has to judge the resolved location and not the text. "/a/./file.txt" is accepted,
// while "/a/../b/file.txt" and "/a/to_b/file.txt" both begin with the folder's own directory and
// still end up in folder b.
TEST_F(SyncApiDiagnosticsCoreTest, CancelDownloadingStaysInsideTheNamedFolder) {
    WaitForScans();
    // The link sits inside folder a and leads to folder b. It is made once the scans have seen
    // both files, so its target exists.
    std::filesystem::create_directory_symlink(dirB_, dirA_ + "/to_b");
    DebugMasksGuard guard;
    // Whether the core was asked to stop a download is seen only in the log, so the mask has to
    // let the lines of LOG_FILES through.
    GetDebugOptions()->logMask.store(LOG_FILES);
    // A path outside the folder is reported inside the reply while the method itself still returns
    // kOk. Only a missing parameter or an unknown folder changes the returned code.
    const std::string restricted = "{\"error\":" + std::to_string(SE_FS_RESTRICTED_AREA) + "}";
    struct Case {
        const char* name;
        Params params;
        SyncApi::Error code;
        std::string reply;
        bool stopped;  // the core was asked to stop a download
    };
    // "missing.txt" lies inside the folder, so it passes the path check and reaches the core,
    // which reports that nothing is there; that is why it expects a stop line although it ends in
    // an error. The restricted cases are turned away earlier and must leave no such line.
    const Case cases[] = {
        {"relative", {{"id", idA_}, {"path", "file.txt"}}, SyncApi::kOk, "{\"error\":0}", true},
        {"absolute inside", {{"id", idA_}, {"path", dirA_ + "/./file.txt"}}, SyncApi::kOk, "{\"error\":0}", true},
        {"no such entry", {{"id", idA_}, {"path", "missing.txt"}}, SyncApi::kOk,
         "{\"error\":" + std::to_string(SE_SD_SYNC_PATH_NOT_FOUND) + "}", true},
        {"absolute in another folder", {{"id", idA_}, {"path", dirB_ + "/file.txt"}}, SyncApi::kOk, restricted, false},
        {"dot-dot out of the folder", {{"id", idA_}, {"path", "../b/file.txt"}}, SyncApi::kOk, restricted, false},
        {"absolute dot-dot", {{"id", idA_}, {"path", dirA_ + "/../b/file.txt"}}, SyncApi::kOk, restricted, false},
        {"through a link", {{"id", idA_}, {"path", dirA_ + "/to_b/file.txt"}}, SyncApi::kOk, restricted, false},
        {"relative through a link", {{"id", idA_}, {"path", "to_b/file.txt"}}, SyncApi::kOk, restricted, false},
        {"the folder itself", {{"id", idA_}, {"path", dirA_}}, SyncApi::kOk, restricted, false},
        {"outside every root", {{"id", idA_}, {"path", "/etc/passwd"}}, SyncApi::kOk, restricted, false},
        {"no path", {{"id", idA_}}, SyncApi::kInvalidParameter, "", false},
        {"no id", {{"path", "file.txt"}}, SyncApi::kInvalidParameter, "", false},
        {"unknown folder", {{"id", "999999"}, {"path", "file.txt"}}, SyncApi::kInvalidParameter, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines logged so far. Without this, the "Stop" line of one case would count for
        // the next one.
        TakeNewLogTexts();
        const ApiReply r = Call("cancel_downloading", c.params);
        EXPECT_EQ(r.code, c.code);
        if (c.code == SyncApi::kOk) {
            EXPECT_EQ(r.reply, c.reply);
        }
        EXPECT_EQ(HasLine(TakeNewLogTexts(), "Stop \""), c.stopped);
    }
}

// An unknown folder is answered here with kOk and an error in the reply, unlike
// cancel_downloading, which returns kInvalidParameter for the same id. Only absent parameters give
// a failing code, and a share_id doesn't stand in for the id.
TEST_F(SyncApiDiagnosticsCoreTest, RemovePathReportsTheCoreResultInsideTheReply) {
    WaitForScans();
    const std::string invalid = "{\"error\":" + std::to_string(SE_INVALID_PARAMETER_VALUE) + "}";
    const std::string notFound = "{\"error\":" + std::to_string(SE_OBJECT_NOT_FOUND) + "}";
    // The strings above are built from the constants and would follow a changed constant
    // unnoticed. The written-out numbers pin the values that clients receive.
    EXPECT_EQ(invalid, "{\"error\":1000000000008}");
    EXPECT_EQ(notFound, "{\"error\":1000000000009}");
    struct Case {
        const char* name;
        Params params;
        SyncApi::Error code;
        std::string reply;
    };
    // The one case that really removes an entry uses folder b and comes last, so the earlier cases
    // see both folders untouched.
    const Case cases[] = {
        {"no such folder", {{"id", "999999"}, {"path", "file.txt"}}, SyncApi::kOk, invalid},
        {"no such entry", {{"id", idA_}, {"path", "missing.txt"}}, SyncApi::kOk, notFound},
        {"the folder root", {{"id", idA_}, {"path", ""}}, SyncApi::kOk, notFound},
        {"no path", {{"id", idA_}}, SyncApi::kMissingParameter, ""},
        {"no id", {{"share_id", "AAAA"}, {"path", "file.txt"}}, SyncApi::kMissingParameter, ""},
        {"entry of the folder", {{"id", idB_}, {"path", "file.txt"}, {"from_all", "1"}}, SyncApi::kOk, "{\"error\":0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiReply r = Call("remove_path", c.params);
        EXPECT_EQ(r.code, c.code);
        // The reply is compared for kOk only; the empty strings of the failing cases are fillers
        // that no check reads.
        if (c.code == SyncApi::kOk) {
            EXPECT_EQ(r.reply, c.reply);
        }
    }
}

// The calls form one sequence over a single test slot: start occupies it, pull reads from it and
// stop frees it. The order of the lines matters, because each answer depends on whether the calls
// before it left a test in the slot.
TEST_F(SyncApiDiagnosticsCoreTest, SpeedTestStartPullPullAndOneTestAtATime) {
    const std::string denied = "{\"error\":" + std::to_string(SE_OPERATION_DENIED) + "}";
    EXPECT_EQ(denied, "{\"error\":1000000000002}");
    // Without a usable secret there is no peer to test against.
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}}).code, SyncApi::kInvalidParameter);
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", "not a secret"}}).code,
              SyncApi::kInvalidParameter);
    // The denial shows that the two refused starts above left no test behind.
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, denied);

    const std::string secret = GenerateSyncSecret().GetUnprotected();
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}, {"duration", "30"}}).reply,
              "{\"error\":0}");
    const ApiReply first = Call("test_net_speed", {{"action", "pull"}});
    EXPECT_EQ(first.code, SyncApi::kOk);
    // rfind with position 0 returns 0 only if the reply begins with this text. The end is left
    // open, as more lines may have arrived before the pull. The line break appears as a backslash
    // and an "n", since the status is a JSON string.
    EXPECT_EQ(first.reply.rfind("{\"complete\":false,\"error\":0,\"status\":"
                                "\"starting speed test, direction: upload/download\\n",
                                0),
              0u)
        << first.reply;
    // Only what arrived since: no peer answers on loopback-less discovery.
    EXPECT_EQ(Call("test_net_speed", {{"action", "pull"}}).reply, "{\"complete\":false,\"error\":0,\"status\":\"\"}");
    // Even the same secret can't start a second test while the first one runs.
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}}).reply, denied);
    // An unknown action is answered with error 0 and changes nothing: the stop that follows still
    // finds a test to end.
    EXPECT_EQ(Call("test_net_speed", {{"action", "what"}}).reply, "{\"error\":0}");
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, "{\"error\":0}");
    // The stop before has emptied the slot, so this one is denied just like the stop before the
    // first start.
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, denied);
    // A new test after stop, in one direction.
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}, {"direction", "download"}}).reply,
              "{\"error\":0}");
    EXPECT_NE(Call("test_net_speed", {{"action", "pull"}}).reply.find("direction: download\\n"), std::string::npos);
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, "{\"error\":0}");
}

TEST_F(SyncApiDiagnosticsCoreTest, FinishedSpeedTestStaysUntilStop) {
    const std::string secret = GenerateSyncSecret().GetUnprotected();
    // One second each for the duration and the connect timeout keeps the wait below short.
    ASSERT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}, {"duration", "1"},
                                      {"connect_timeout", "1"}})
                  .reply,
              "{\"error\":0}");
    // No peer holds the secret: the test fails once its seconds are up, and
    // its lines arrive across the pulls.
    std::string status;
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        const ApiReply r = Call("test_net_speed", {{"action", "pull"}});
        const size_t at = r.reply.find("\"status\":\"");
        // Cuts the text between the quotes: the search string is 10 characters long and the reply
        // ends with a quote and a brace, which makes 12. For
        // {"complete":true,"error":0,"status":""} the size is 39 and the position 27, so the
        // length is 39 - 27 - 12 = 0. This relies on "status" being the last key.
        if (at != std::string::npos) status += r.reply.substr(at + 10, r.reply.size() - at - 12);
        // Completion is tested after the text has been added, because the pull that reports it can
        // carry the last lines as well.
        return r.reply.rfind("{\"complete\":true,", 0) == 0;
    }));
    EXPECT_EQ(status.rfind("starting speed test, direction: upload/download\\n", 0), 0u) << status;
    // The failure shows only in the status text; the reply that reports completion still has error
    // 0.
    EXPECT_NE(status.find("test failed\\n"), std::string::npos) << status;
    // Completion is never cleared by a pull.
    EXPECT_EQ(Call("test_net_speed", {{"action", "pull"}}).reply, "{\"complete\":true,\"error\":0,\"status\":\"\"}");
    // A finished test goes on occupying the slot, so a new start is denied until stop has freed
    // it.
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}}).reply,
              "{\"error\":" + std::to_string(SE_OPERATION_DENIED) + "}");
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, "{\"error\":0}");
}

// The "proto" parameter concerns an agent-wide setting. The first half checks that its old value
// is back after stop, the second half that a read-only value is neither replaced by the test nor
// lost when it stops.
TEST_F(SyncApiDiagnosticsCoreTest, SpeedTestTransportsActForTheTestOnly) {
    const std::string secret = GenerateSyncSecret().GetUnprotected();
    TransferSettings& agent = *core_->GetRunContext()->settings;
    const std::string before = Locked([&] { return agent.Get<std::string>(tsid::tunnel_protocols); });
    ASSERT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}, {"proto", "tcp"}}).reply,
              "{\"error\":0}");
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, "{\"error\":0}");
    EXPECT_EQ(Locked([&] { return agent.Get<std::string>(tsid::tunnel_protocols); }), before);

    // A read-only value stays; the test starts with it all the same.
    ASSERT_TRUE(Locked([&] { return agent.Set<std::string>(tsid::tunnel_protocols, "utp3", true); }));
    DebugMasksGuard guard;
    // The refusal to change the setting is visible only as a log line, so the general lines are
    // let through and the older ones are taken away before the start.
    GetDebugOptions()->logMask.store(LOG_GENERAL);
    TakeNewLogTexts();
    EXPECT_EQ(Call("test_net_speed", {{"action", "start"}, {"secret", secret}, {"proto", "tcp"}}).reply,
              "{\"error\":0}");
    EXPECT_TRUE(HasLine(TakeNewLogTexts(), "Settings: \"tunnel_protocols\" is RO, has not been changed"));
    EXPECT_EQ(Call("test_net_speed", {{"action", "stop"}}).reply, "{\"error\":0}");
    // The value must be "utp3" and not the one read at the beginning: stop may not write an older
    // value over the read-only one.
    EXPECT_EQ(Locked([&] { return agent.Get<std::string>(tsid::tunnel_protocols); }), "utp3");
}

TEST_F(SyncApiDiagnosticsCoreTest, PeerIdsAndTheirHashKeys) {
    WaitForScans();
    const PeerID own = Locked([&] { return core_->GetStateFile().GetPeerId(); });
    int64_t shortKey = 0;
    // Builds the expected key from the last eight bytes of the peer id, with byte 19 on top and
    // byte 12 lowest. If byte 12 is 1, byte 19 is 2 and the others are 0, the result is
    // 0x0200000000000001. The key is signed, so a byte 19 of 0x80 or more prints as a negative
    // number.
    for (int i = 19; i >= 12; --i) shortKey = shortKey << 8 | own.bytes[size_t(i)];
    const std::string ownB32 = own.ToBase32();
    EXPECT_EQ(Call("get_peerid", {}).reply, "{\"error\":0,\"peerid\":\"" + ownB32 + "\"}");
    // Naming folder a gives the same peer id as naming none, but the id still has to belong to a
    // folder, as the next call shows.
    EXPECT_EQ(Call("get_peerid", {{"id", idA_}}).reply, "{\"error\":0,\"peerid\":\"" + ownB32 + "\"}");
    EXPECT_EQ(Call("get_peerid", {{"id", "999999"}}).code, SyncApi::kInvalidParameter);
    // A folder that met no peer: its table holds this agent alone.
    EXPECT_EQ(Call("get_peer_id_b32_to_hash_key_64_map", {{"id", idA_}}).reply,
              "{\"" + ownB32 + "\":" + std::to_string(shortKey) + "}");
    EXPECT_EQ(Call("get_peer_id_b32_to_hash_key_64_map", {}).code, SyncApi::kMissingParameter);
}

TEST_F(SyncApiDiagnosticsCoreTest, FolderDiagnosticsAndTheirSelectors) {
    struct Case {
        const char* name;
        const char* method;
        Params params;
        SyncApi::Error code;
        const char* reply;  // null: not compared
    };
    // A folder must be named by "id"; "jid" and "jrid" alone count as a missing parameter. Warning
    // ids are read as decimal only, so "0x5" is refused here although the debug masks accept such
    // text, and 0 is no valid id. An id that no warning has, such as 77, still succeeds.
    const Case cases[] = {
        {"connectivity by job ids only", "get_connectivity_report", {{"jid", "1"}, {"jrid", "2"}},
         SyncApi::kMissingParameter, nullptr},
        {"connectivity of no folder", "get_connectivity_report", {{"id", "999999"}}, SyncApi::kInvalidParameter,
         nullptr},
        {"connectivity", "get_connectivity_report", {{"id", idA_}}, SyncApi::kOk, nullptr},
        {"shared locks without a server", "get_server_shared_locks", {{"id", idA_}}, SyncApi::kInvalidParameter,
         nullptr},
        {"shared locks of nothing named", "get_server_shared_locks", {}, SyncApi::kMissingParameter, nullptr},
        {"warning without id", "ignore_warning", {{"id", idA_}}, SyncApi::kMissingParameter, nullptr},
        {"warning 0", "ignore_warning", {{"id", idA_}, {"warning_id", "0"}}, SyncApi::kInvalidParameter, nullptr},
        {"warning not decimal", "ignore_warning", {{"id", idA_}, {"warning_id", "0x5"}}, SyncApi::kInvalidParameter,
         nullptr},
        {"warning nobody has", "ignore_warning", {{"id", idA_}, {"warning_id", "77"}}, SyncApi::kOk, "{\"error\":0}"},
        {"warning of no folder", "ignore_warning", {{"id", "999999"}, {"warning_id", "7"}},
         SyncApi::kInvalidParameter, nullptr},
        {"syncing", "is_syncing", {}, SyncApi::kOk, "{\"error\":0,\"value\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiReply r = Call(c.method, c.params);
        EXPECT_EQ(r.code, c.code);
        // A null reply skips the comparison and leaves only the code to be checked; the
        // connectivity report uses this although it succeeds.
        if (c.reply != nullptr) {
            EXPECT_EQ(r.reply, c.reply);
        }
    }
}

TEST_F(SyncApiDiagnosticsCoreTest, BreakFsAccessWithTheFeatureBitBreaksTheFolder) {
    WaitForScans();
    DebugMasksGuard guard;
    GetDebugOptions()->featuresMask.store(SyncFilesController::kFeatureBreakFSAccess);
    // With the feature bit set the call gets as far as looking up the folder, so an unknown id now
    // gives kInvalidParameter and not kRefused.
    EXPECT_EQ(Call("break_fs_access", {{"id", "999999"}}).code, SyncApi::kInvalidParameter);
    const ApiReply r = Call("break_fs_access", {{"id", idA_}});
    EXPECT_EQ(r.code, SyncApi::kOk);
    EXPECT_EQ(r.reply, "{}");
    // Once the controller is idle every disk access of the folder fails.
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = a_->GetFilesController();
        // The type of the bridge tells whether the fault is in place. It may be swapped in after
        // the reply, hence the polling, and the controller can be null in between.
        return fc && dynamic_cast<FSBridgeImplFaulty*>(fc->GetShareContext()->bridge.get()) != nullptr;
    }));
    // The fault belongs to one folder: the neighbour must still have its ordinary bridge once
    // folder a has the faulty one.
    EXPECT_FALSE(Locked([&] {
        return dynamic_cast<FSBridgeImplFaulty*>(b_->GetFilesController()->GetShareContext()->bridge.get()) != nullptr;
    }));
}

}  // namespace

namespace {

// A core with its management client, configured for a loopback console
// where nothing answers.
class SyncApiConsoleAddressTest : public CoreFoldersFixture {
protected:
    // The client is installed before the core starts and uninstalled after the base TearDown, so
    // that it is available for the core's whole run. Both orders have to be kept together.
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        ManagementClient::Install();
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = "127.0.0.1:9";
        StartCore(config);
    }
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
    }
    // Reads the address that the client currently holds. If there is no client, or one of another
    // type, the cast gives null and the returned text makes the comparison fail with a readable
    // message.
    std::string ServerText() {
        CoreLockGuard lock;
        auto* client = dynamic_cast<ManagedClient*>(core_->GetConsoleClient());
        return client != nullptr ? client->GetContext().addresses.GetServerText() : "no client";
    }
};

TEST_F(SyncApiConsoleAddressTest, AddressGoesToTheManagementClient) {
    ASSERT_EQ(ServerText(), "127.0.0.1:9");
    struct Case {
        const char* name;
        Params params;
        const char* reply;
        const char* address;
    };
    const Case cases[] = {
        {"without a port", {{"addr", "127.0.0.2"}}, "{\"error\":0}", "127.0.0.2:8444"},
        {"with a port", {{"addr", "127.0.0.3:9000"}}, "{\"error\":0}", "127.0.0.3:9000"},
        {"empty", {{"addr", ""}}, "{\"error\":1}", "127.0.0.3:9000"},
        {"absent", {}, "{\"error\":1}", "127.0.0.3:9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call("set_server_addr", c.params).reply, c.reply);
        EXPECT_EQ(ServerText(), c.address);
    }
}

}  // namespace

namespace {

// A folder that serves its shared locks answers the core's clocks and its
// locked nodes; one whose server is gone answers 3 again.
TEST_F(SyncApiDiagnosticsCoreTest, ServerSharedLocksGiveTheClocksAndTheLockedNodes) {
    // The maker is set for the process and must be in place before locks are switched on below.
    // The local struct clears it again on leaving the test, also after a failed ASSERT.
    SetSharedLocksMaker(MakeFolderSharedLocks);
    struct MakerReset {
        ~MakerReset() { SetSharedLocksMaker({}); }
    } reset;
    WaitForScans();
    // Storing the value doesn't rely on the folder noticing it: OnSettingChanged is called by hand
    // with the effective value, both under one hold of the lock.
    auto setLocks = [&](bool on) {
        CoreLockGuard lock;
        TransferSettings& settings = *a_->GetSettings();
        settings.Set<bool>(tsid::shared_locks, on);
        a_->OnSettingChanged(tsid::shared_locks, settings.GetEffective(tsid::shared_locks), nullptr);
    };
    {
        CoreLockGuard lock;
        TransferSettings& settings = *a_->GetSettings();
        // The folder's own peer id is named as the server, which makes this folder the one that
        // serves the locks. It is set before the locks are switched on.
        settings.Set<std::string>(tsid::shared_locks_server_peer, a_->GetFolderKey()->GetPeerID().ToBase32());
        a_->OnSettingChanged(tsid::shared_locks_server_peer, settings.GetEffective(tsid::shared_locks_server_peer),
                             nullptr);
    }
    setLocks(true);
    std::shared_ptr<SharedLocksServer> server;
    {
        CoreLockGuard lock;
        // The static_cast holds only because the maker installed above is MakeFolderSharedLocks;
        // with another maker the type would have to be checked.
        auto* folder = static_cast<FolderSharedLocks*>(a_->GetSharedLocksServer().get());
        ASSERT_NE(folder, nullptr);
        server = folder->Server();
    }
    // The reply carries the current ticks and time, which differ from run to run, so its parts are
    // searched for instead of comparing the whole text.
    const std::string empty = Call("get_server_shared_locks", {{"id", idA_}}).reply;
    EXPECT_NE(empty.find("\"curTicks\":"), std::string::npos) << empty;
    EXPECT_NE(empty.find("\"curTime\":"), std::string::npos) << empty;
    EXPECT_NE(empty.find("\"locks\":{}"), std::string::npos) << empty;
    EXPECT_NE(empty.find("\"error\":0"), std::string::npos) << empty;

    {
        CoreLockGuard lock;
        SharedLocksServer::Sender peer;
        peer.id = testsupport::CountingPeer(0x61);
        peer.name = "peer";
        BencodedDict n;
        BencodedDict& file = n.InsertDict("file.txt");
        file.InsertInt64("a", 1);
        file.InsertInt64("s", 1);
        BencodedDict message;
        message.InsertCString("c", "locks");
        message.InsertInt64("startup_token", 5);
        message.Insert("n", n);
        // The message is handed straight to the server, as if a peer had sent it, so the test
        // needs no second agent and no connection.
        server->OnPeerMessage(peer, message);
    }
    const std::string held = Call("get_server_shared_locks", {{"id", idA_}}).reply;
    EXPECT_NE(held.find("file.txt"), std::string::npos) << held;

    // The test still holds a pointer to the server object, yet the call must fail: what counts is
    // whether the folder serves locks, not whether the object is alive.
    setLocks(false);
    EXPECT_EQ(Call("get_server_shared_locks", {{"id", idA_}}).code, SyncApi::kInvalidParameter);
}

}  // namespace
