/*
 * Checks the core's error objects on their own, with no core state holding them: when an object
 * counts as valid, which message it gives, what its fields hold right after creation and which
 * extra data it can write. The tests build objects directly, change public fields or call a kind's
 * setters, and read the result back, mostly through the shared base class. Creation stamps objects
 * with the core clocks and validity depends on them, so the tests work with known clock values.
 * Rejected input shows up as assert texts, which a test has to take before its next check of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorTestSupport.h"
#include "core/status/CoreError.h"
#include "errors/SyncErrors.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"

namespace core_errors_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CoreErrorObjects : public ErrorObjectFixture {};

// make is a factory rather than a ready object, so each object is created inside the loop, under
// its own trace, and a deadline computed from CoreNow is fresh when it is checked.
struct ValidityCase {
    const char* what;
    std::function<std::shared_ptr<BaseCoreError>()> make;
    bool valid;
    std::string message;
};

TEST_F(CoreErrorObjects, ValidityAndMessageOfEveryKind) {
    // The system's text for EACCES differs between platforms, so the expected message is built
    // with the same call instead of being spelled out.
    const std::string accessText = "Can't load/save the settings file. Restart required. " +
                                   PlatformApi::ErrnoToString(EACCES) + "(" + std::to_string(EACCES) + ")";
    const std::vector<ValidityCase> cases = {
        {"plain error with the clock set", [] { return std::make_shared<CoreError>(SE_NO_NETWORK, "", 5); }, true,
         SyncErrorMessage(SE_NO_NETWORK)},
        {"own message wins", [] { return std::make_shared<CoreWarning>(SE_NO_NETWORK, "mine", 5); }, true, "mine"},
        {"last_updated 0",
         [] {
             auto e = std::make_shared<CoreError>(SE_NO_NETWORK, "m", 5);
             // Zero counts as "never updated" and makes a plain error invalid. The message is
             // still given: validity and text do not depend on each other here.
             e->last_updated = 0;
             return e;
         },
         false, "m"},
        {"unknown type",
         [] {
             auto e = std::make_shared<CoreError>(SE_NO_NETWORK, "m", 5);
             e->type = static_cast<BaseError::ErrorType>(3);
             return e;
         },
         false, "m"},
        {"expiring at the deadline",
         [] {
             auto e = std::make_shared<CoreError>(SE_NO_NETWORK, "m", 5);
             e->expiring = true;
             // The deadline itself is already too late: with expires_at equal to CoreNow the
             // object is invalid, with CoreNow + 1, as in the next case, it is still valid.
             e->expires_at = CoreNow.load();
             return e;
         },
         false, "m"},
        {"expiring one second before the deadline",
         [] {
             auto e = std::make_shared<CoreError>(SE_NO_NETWORK, "m", 5);
             e->expiring = true;
             e->expires_at = CoreNow.load() + 1;
             return e;
         },
         true, "m"},
        {"settings files: none listed", [] { return std::make_shared<SettingsFilesError>(EACCES); }, false,
         accessText},
        {"settings files: one listed, even without a time",
         [] {
             auto e = std::make_shared<SettingsFilesError>(EACCES);
             e->AddFile("settings.dat");
             // For this kind the list of files decides. A last_updated of 0, which makes a plain
             // error invalid, does not matter while one file is listed.
             e->last_updated = 0;
             return e;
         },
         true, accessText},
        {"tag conditions in name order",
         [] {
             auto e = std::make_shared<AgentTagsConditionError>();
             // Set as b, then a, yet the message is "x\ny": the texts are joined in the order of
             // the names, so the order in which conditions arrive cannot change the message.
             e->SetText("b", "y");
             e->SetText("a", "x");
             return e;
         },
         true, "x\ny"},
        {"tag conditions: none", [] { return std::make_shared<AgentTagsConditionError>(); }, false, ""},
        {"tag conditions: all removed",
         [] {
             auto e = std::make_shared<AgentTagsConditionError>();
             e->SetText("a", "x");
             // A second text for the same name replaces the first, so a single RemoveText empties
             // the object again. Removing a name that was never set does nothing.
             e->SetText("a", "z");
             e->RemoveText("a");
             e->RemoveText("never");
             return e;
         },
         false, ""},
        {"lock server, access 6", [] { return std::make_shared<NoSharedLocksServerOnlineError>(6); }, true,
         "The Agent cannot reach the file lock server, access to files: full access. Notify your IT team"},
        {"lock server, access 3", [] { return std::make_shared<NoSharedLocksServerOnlineError>(3); }, true,
         "The Agent cannot reach the file lock server, access to files: read-write. Notify your IT team"},
        {"lock server, access 1", [] { return std::make_shared<NoSharedLocksServerOnlineError>(1); }, true,
         "The Agent cannot reach the file lock server, access to files: read-only. Notify your IT team"},
        {"lock server, access 0", [] { return std::make_shared<NoSharedLocksServerOnlineError>(0); }, true,
         "The Agent cannot reach the file lock server, access to files: no access. Notify your IT team"},
        {"priority peers, one", [] { return std::make_shared<NoPriorityPeersOnlineError>(false); }, true,
         "The Agent cannot reach the configured main server"},
        {"priority peers, several", [] { return std::make_shared<NoPriorityPeersOnlineError>(true); }, true,
         "The Agent cannot reach the configured main servers"},
        {"free space, scope 4", [] { return std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(4), "disk"); },
         true, "disk"},
        {"free space, scope 7", [] { return std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(7), "disk"); },
         true, "disk"},
        {"free space, scope 0", [] { return std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(0), "disk"); },
         false, "disk"},
        {"free space, negative scope",
         [] { return std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(-2), "disk"); }, false, "disk"},
        {"free space, scope 8", [] { return std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(8), "disk"); },
         false, "disk"},
    };
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<BaseCoreError> e = c.make();
        EXPECT_EQ(e->IsValid(), c.valid);
        EXPECT_EQ(e->GetMessage(), c.message);
    }
}

TEST_F(CoreErrorObjects, CreationStartsHiddenWithDelayAndClocks) {
    struct Row {
        std::shared_ptr<BaseCoreError> error;
        BaseError::ErrorType type;
        int64_t delay;
        int32_t priority;
    };
    // The warning gets its delay of 9 from the caller, while the other kinds bring their own 5.
    // Only the two server kinds have a priority above 0.
    const std::vector<Row> rows = {
        {std::make_shared<CoreWarning>(SE_NO_NETWORK, "", 9), BaseError::kWarning, 9, 0},
        {std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(4), "disk"), BaseError::kError, 5, 0},
        {std::make_shared<SettingsFilesError>(EACCES), BaseError::kError, 5, 0},
        {std::make_shared<NoPriorityPeersOnlineError>(true), BaseError::kError, 5, 128},
        {std::make_shared<NoSharedLocksServerOnlineError>(1), BaseError::kError, 5, 129},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error->code);
        EXPECT_EQ(row.error->type, row.type);
        EXPECT_FALSE(row.error->active);
        EXPECT_EQ(row.error->delay, row.delay);
        // created is taken from the steady clock and last_updated from the wall clock. Exchanging
        // them would break both the delay, counted on the first, and the displayed time.
        EXPECT_EQ(row.error->created, kSteadyStart);
        EXPECT_EQ(row.error->last_updated, kWallStart);
        EXPECT_EQ(row.error->id, 0u);
        EXPECT_EQ(row.error->priority, row.priority);
    }
}

TEST_F(CoreErrorObjects, SettingsFilesKeepEachNameOnce) {
    SettingsFilesError e(EACCES);
    e.AddFile("settings.dat");
    e.AddFile("settings.dat");
    e.AddFile("sync.dat");
    // Adding settings.dat twice leaves one entry, so the single RemoveFile below is enough to take
    // it out.
    EXPECT_THAT(e.GetFiles(), ElementsAre("settings.dat", "sync.dat"));
    e.RemoveFile("settings.dat");
    e.RemoveFile("absent");
    // The absent name changed nothing and sync.dat is still listed. Validity goes only with the
    // last file.
    EXPECT_TRUE(e.IsValid());
    e.RemoveFile("sync.dat");
    EXPECT_FALSE(e.IsValid());
}

TEST_F(CoreErrorObjects, FreeSpaceScopeChanges) {
    auto e = std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(4), "disk");
    EXPECT_THAT(TakeAsserts(), IsEmpty());

    // Moves the wall clock so that a touched last_updated reads kWallStart + 10 and an untouched
    // one still reads kWallStart.
    CoreWallNow = kWallStart + 10;
    e->SetScope(CoreErrorFreeSpace::Scope(4));
    EXPECT_EQ(e->last_updated, kWallStart) << "the same scope is no change";

    // A scope above the range is refused: the assert fires, and the old scope 4, the old time and
    // the validity all stay.
    e->SetScope(CoreErrorFreeSpace::Scope(8));
    EXPECT_THAT(TakeAsserts(), ElementsAre("assert failed sync/core/CoreError:104"));
    EXPECT_EQ(e->GetScope(), 4);
    EXPECT_EQ(e->last_updated, kWallStart);
    EXPECT_TRUE(e->IsValid());

    // An accepted change from 4 to 2 stamps the object with the current wall time and raises no
    // assert.
    e->SetScope(CoreErrorFreeSpace::Scope(2));
    EXPECT_EQ(e->GetScope(), 2);
    EXPECT_EQ(e->last_updated, kWallStart + 10);
    EXPECT_THAT(TakeAsserts(), IsEmpty());

    // The disk check reports scope 0 when no disk is short: the error goes.
    e->SetScope(CoreErrorFreeSpace::Scope(0));
    // Zero raises the same assert as 8 does, but it also takes the validity away, where 8 left the
    // object as it was.
    EXPECT_THAT(TakeAsserts(), ElementsAre("assert failed sync/core/CoreError:104"));
    EXPECT_FALSE(e->IsValid());
    // Nor does a negative scope make it valid again.
    e->SetScope(CoreErrorFreeSpace::Scope(-3));
    EXPECT_THAT(TakeAsserts(), ElementsAre("assert failed sync/core/CoreError:104"));
    EXPECT_FALSE(e->IsValid());
}

TEST_F(CoreErrorObjects, FreeSpaceOutOfRangeAtCreationIsReported) {
    // The constructor cannot keep an older scope as SetScope does, so each of these values ends as
    // 0. The asserts are taken in every round, otherwise the next round would see two.
    for (int32_t scope : {0, -1, 8}) {
        SCOPED_TRACE(scope);
        CoreErrorFreeSpace e(CoreErrorFreeSpace::Scope(scope), "disk");
        EXPECT_EQ(e.GetScope(), 0);
        EXPECT_THAT(TakeAsserts(), ElementsAre("assert failed sync/core/CoreError:93"));
    }
}

TEST_F(CoreErrorObjects, ExtraDataOnlyWhereKindsHaveIt) {
    std::shared_ptr<BaseCoreError> space = std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(4), "d");
    std::shared_ptr<BaseCoreError> peers = std::make_shared<NoPriorityPeersOnlineError>(false);
    std::shared_ptr<BaseCoreError> tags = std::make_shared<AgentTagsConditionError>();
    std::shared_ptr<BaseCoreError> locks = std::make_shared<NoSharedLocksServerOnlineError>(4);

    ASSERT_TRUE(space->HasExtra());
    BencodedDict spaceExtra;
    space->FillExtra(spaceExtra);
    // The fallback -1 is no possible scope, so a missing key cannot pass for a written one.
    EXPECT_EQ(spaceExtra.GetInt("scope", -1), 4);

    ASSERT_TRUE(peers->HasExtra());
    BencodedDict peersExtra;
    peers->FillExtra(peersExtra);
    const std::string url = peersExtra.GetString("url");
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with("/error_SE_NO_PRIORITY_PEERS_ONLINE")) << url;

    EXPECT_FALSE(tags->HasExtra());
    EXPECT_FALSE(locks->HasExtra());
}

TEST_F(CoreErrorObjects, CastsFollowTheCodeAndTheBranch) {
    std::shared_ptr<BaseCoreError> space = std::make_shared<CoreErrorFreeSpace>(CoreErrorFreeSpace::Scope(4), "d");
    // The cast needs both a matching code and an object that really is of the kind. It hands out
    // the same object, not a copy, as the address check below shows.
    std::shared_ptr<CoreErrorFreeSpace> cast = CastCoreError<CoreErrorFreeSpace>(space);
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast.get(), space.get());
    EXPECT_EQ(cast->GetScope(), 4);

    std::shared_ptr<BaseCoreError> other = std::make_shared<CoreError>(SE_NO_NETWORK, "", 5);
    EXPECT_EQ(CastCoreError<CoreErrorFreeSpace>(other), nullptr);
    // The code alone is not enough when the object is not of the kind.
    std::shared_ptr<BaseCoreError> sameCode = std::make_shared<CoreError>(SE_RUNNING_OUT_OF_FREE_SPACE, "", 5);
    EXPECT_EQ(CastCoreError<CoreErrorFreeSpace>(sameCode), nullptr);
    // Null in gives null out, so the result of a lookup that found nothing can go straight into
    // the cast.
    EXPECT_EQ(CastCoreError<CoreErrorFreeSpace>(nullptr), nullptr);

    // The type decides which of the two gives the object itself; the other one gives null.
    EXPECT_EQ(space->AsError().get(), space.get());
    EXPECT_EQ(space->AsWarning(), nullptr);
    std::shared_ptr<BaseCoreError> warning = std::make_shared<CoreWarning>(SE_NO_NETWORK, "", 5);
    EXPECT_EQ(warning->AsWarning().get(), warning.get());
    EXPECT_EQ(warning->AsError(), nullptr);
}

}  // namespace core_errors_test
