// A console policy applied by the management client on a real core: the
// status of each step and of the whole, the "Apply policy" history event,
// the applied id, the re-application of a policy that failed, and the
// folders step that must not take a malformed job list for an empty one.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "events/AsyncCoreListeners.h"
#include "query/agent-tags/AgentTags.h"
#include "errors/ErrorInfo.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "crypto/Secrets.h"
#include "crypto/SyncSecret.h"
#include "jqv/BandwidthScheduler.h"
#include "jqv/HistoryEventHandler.h"
#include "jqv/HistoryReporter.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyApplication.h"
#include "jqv/PolicyClientFixture.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace {

using policytest::DictFromJson;
using policytest::RecordedEvent;
using policytest::Text;

// Adds nothing to the shared fixture; the type only gives these tests their suite name.
class PolicyApply : public policytest::PolicyClientFixture {};

// Each case goes straight to ApplyPolicy and is judged by three results that must agree: the
// returned flag, the one new history event and the applied id.
TEST_F(PolicyApply, StatusOfEachStepAndTheAppliedEvent) {
    struct Case {
        const char* what;
        std::string policy;
        // A set of bits joined over the steps: one step may apply while another fails, as in the
        // last case. Zero means that no step found anything to do.
        PolicyStatus status;
    };
    // An empty list is a valid instruction, while a list from which no rule is usable is a
    // failure. Start 9 with end 9 and start 20 with end 3 both lack start below end, so nothing is
    // left of that schedule.
    const Case cases[] = {
        {"nothing to apply", "{}", 0},
        {"empty schedule", R"({"schedule":[]})", kPolicyApplied},
        {"a rule with limits", R"({"schedule":[{"day":0,"start":9,"end":17,"down_limit":100,"up_limit":50}]})",
         kPolicyApplied},
        {"only rules with start not below end",
         R"({"schedule":[{"day":0,"start":9,"end":9,"down_limit":100},{"day":1,"start":20,"end":3,"up_limit":5}]})",
         kPolicyFailed},
        {"rules outside the week", R"({"schedule":[{"day":7,"start":0,"end":24,"down_limit":100}]})", kPolicyFailed},
        {"schedule of another kind is skipped", R"({"schedule":{"day":0}})", 0},
        {"advanced setting", R"({"advanced_settings":{"folder_rescan_interval":600}})", kPolicyApplied},
        {"advanced network setting", R"({"advanced_settings":{"bind_port":4711}})", kPolicyNetworkChanged},
        {"tags", R"({"tags":[{"name":"a","value":"1"}]})", kPolicyApplied},
        {"tag without name", R"({"tags":[{"name":"","value":"1"}]})", kPolicyFailed},
        {"tag that is no dictionary", R"({"tags":["a"]})", kPolicyFailed},
        {"items that are no list", R"({"folders":{"items":"x"}})", kPolicyFailed},
        {"steps combined", R"({"schedule":[],"tags":[{"name":"","value":"1"}]})", kPolicyApplied | kPolicyFailed},
    };
    // Raised before each use, so the first policy has id 11 and each one is newer than any applied
    // before it.
    int64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept from before the application, because a failed policy must leave exactly this id in
        // place.
        const int64_t before = AppliedId();
        const size_t events = recorder_.Applied().size();
        ++id;
        const BencodedDict policy = DictFromJson(WithId(id, c.policy));
        const bool applied = Locked([&] { return client_->ApplyPolicy(policy); });
        // The flag follows the applied bit alone: schedule plus a nameless tag returns true even
        // though the policy as a whole failed.
        EXPECT_EQ(applied, (c.status & kPolicyApplied) != 0);
        const std::vector<RecordedEvent> reported = recorder_.Applied();
        // Exactly one event for each application, even for an empty policy. Fatal, since the next
        // lines read the last event.
        ASSERT_EQ(reported.size(), events + 1);
        const HistoryEvent& event = *reported.back().event;
        EXPECT_EQ(reported.back().transferId, 0u);
        EXPECT_EQ(event.type, kHistoryTrace);
        EXPECT_EQ(event.code, 1u);
        EXPECT_EQ(event.text, "Apply policy");
        EXPECT_EQ(event.source, "App");
        EXPECT_EQ(event.meta, "");
        // Success means only that no step failed, so status 0 counts as success and moves the
        // applied id too.
        const bool success = (c.status & kPolicyFailed) == 0;
        // For the first case this is {"policy_id":11,"success":true,"status":0}; the order of the
        // keys is part of the comparison.
        EXPECT_EQ(Text(event.data), R"({"policy_id":)" + std::to_string(id) + R"(,"success":)" +
                                        (success ? "true" : "false") + R"(,"status":)" +
                                        std::to_string(c.status) + "}");
        // The applied id moves only with success.
        EXPECT_EQ(AppliedId(), success ? id : before);
    }
}

// The policy mixes a good tag with a schedule that fails, so it stays due for another try while
// its tag has already taken effect.
TEST_F(PolicyApply, FailedPolicyIsAppliedAgainAfterThirtySecondsWithoutItsTags) {
    Receive(R"({"id":5,"tags":[{"name":"first","value":"1"}],)"
            R"("schedule":[{"day":0,"start":9,"end":9,"down_limit":1}]})");
    ASSERT_EQ(recorder_.Applied().size(), 1u);
    // The value of the applied id while no policy with an id has succeeded.
    EXPECT_EQ(AppliedId(), -1);
    // The steps are independent: the tag is set although the schedule of the same policy failed.
    EXPECT_EQ(Locked([&] { return core_->GetAgentTags().Count(); }), 1u);
    // Tags changed since; a re-application must not take them back.
    Locked([&] {
        core_->SetAgentTags(AgentTags(), false);
        return true;
    });

    // Exactly 30 seconds is not enough, the wait must be exceeded; the next single second brings
    // the retry.
    Tick(30);
    EXPECT_EQ(recorder_.Applied().size(), 1u) << "re-applied after 30 s";
    Tick(1);
    ASSERT_EQ(recorder_.Applied().size(), 2u) << "not re-applied after 31 s";
    // The emptied tags stay empty, so the retry ran the schedule step but left the tags of the
    // stored policy out.
    EXPECT_EQ(Locked([&] { return core_->GetAgentTags().Count(); }), 0u) << "a re-application took the tags";
    EXPECT_EQ(AppliedId(), -1);
    // The wait counts from the last try, not from arrival: tries fall at 0, 31 and 62 seconds.
    Tick(31);
    EXPECT_EQ(recorder_.Applied().size(), 3u) << "a failing policy is tried every 30 s or so";

    // A newer policy that succeeds ends the retries; its equal id is never
    // applied again.
    Receive(R"({"id":6,"schedule":[]})");
    EXPECT_EQ(AppliedId(), 6);
    const size_t events = recorder_.Applied().size();
    // More than three waiting times pass, yet nothing runs, since the stored id 6 is no longer
    // above the applied id 6.
    Tick(100);
    EXPECT_EQ(recorder_.Applied().size(), events);
}

// The schedule step drives the console's rule set of the core's scheduler; a
// policy without "schedule" leaves it as it is.
TEST_F(PolicyApply, ScheduleStepSetsAndClearsTheConsoleRules) {
    // Renders the state as one text, "on" or "off" followed by the rules, so that one comparison
    // covers both. The scheduler is read under the core lock.
    const auto consoleRules = [&] {
        return Locked([&] {
            BandwidthScheduler* scheduler = BandwidthScheduler::Get();
            EXPECT_NE(scheduler, nullptr);
            BencodedList rules;
            // The lambda returns a value, so it cannot use a fatal assertion; this text makes the
            // comparison fail without going through a null pointer.
            if (scheduler == nullptr) return std::string("no scheduler");
            scheduler->GetRules(rules, BandwidthScheduler::kConsole);
            return std::string(scheduler->IsEnabled(BandwidthScheduler::kConsole) ? "on " : "off ") +
                   BencToJson(rules);
        });
    };
    Receive(R"({"id":7,"schedule":[{"day":4,"start":1,"end":3,"down_limit":9,"up_limit":8}]})");
    // The keys come back in alphabetical order, not in the order of the policy, so the expected
    // text is written that way.
    const std::string set = R"(on [{"day":4,"down_limit":9,"end":3,"start":1,"up_limit":8}])";
    EXPECT_EQ(consoleRules(), set);
    // Has a tags step but no schedule key, which must not be taken for an empty schedule.
    Receive(R"({"id":8,"tags":[]})");
    EXPECT_EQ(consoleRules(), set);
    Receive(R"({"id":9,"schedule":[]})");
    // An empty schedule switches the console's set off but keeps its rules, so only the first word
    // differs from the earlier text.
    EXPECT_EQ(consoleRules(), R"(off [{"day":4,"down_limit":9,"end":3,"start":1,"up_limit":8}])");
    EXPECT_EQ(AppliedId(), 9);
}

// Success without an id leaves the applied id at -1, so the applied id alone cannot show that the
// policy is done. The retry must be held back because there is no stored id above it, as in the
// last row of the rule test below.
TEST_F(PolicyApply, PolicyWithoutIdThatSucceedsIsNotRetried) {
    Receive(R"({"schedule":[]})");
    EXPECT_EQ(AppliedId(), -1);
    // Long enough for a retry to have come due, so a count that stays at one shows there was none.
    Tick(61);
    EXPECT_EQ(recorder_.Applied().size(), 1u);
}

// What the folders step does to a folder the job list does not name.
TEST_F(PolicyApply, ExtraFoldersAndMalformedItems) {
    struct Case {
        const char* what;
        const char* folders;
        bool folderStays;
        bool success;
    };
    // Absent items count as an empty list and remove the folder, unless extra_folders says keep.
    // Items of the wrong kind must fail before anything is removed, even with remove_from_disk, or
    // a garbled policy would cost the user's data.
    const Case cases[] = {
        {"items that are no list touch nothing", R"({"items":"x","extra_folders":"remove_from_disk"})", true, false},
        {"items that are a dictionary touch nothing", R"({"items":{"a":1},"extra_folders":"remove_from_disk"})", true,
         false},
        {"keep leaves the folder", R"({"extra_folders":"keep"})", true, true},
        {"an empty list removes the folder", R"({"items":[]})", false, true},
        {"absent items remove the folder", R"({"extra_folders":"remove_from_disk"})", false, true},
    };
    int64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Uses the id before it is raised, so policy 101 meets folder f100; each case gets a path
        // of its own.
        const std::string path = data_.path() + "/f" + std::to_string(id);
        // The call returns true only if it made a directory, which also proves that no earlier
        // case left this path behind.
        ASSERT_TRUE(std::filesystem::create_directories(path));
        testsupport::WriteFile(path + "/kept.txt", "contents");
        ASSERT_NE(AddFolder(path), nullptr);
        // Counted after the folder was added, so a removal shows as exactly one less.
        const size_t before = TransferCount();
        ++id;
        const BencodedDict policy =
            DictFromJson(R"({"id":)" + std::to_string(id) + R"(,"folders":)" + c.folders + "}");
        // The returned flag is dropped on purpose here; the outcome is read from the history
        // event.
        Locked([&] { return client_->ApplyPolicy(policy); });
        ASSERT_FALSE(recorder_.Applied().empty());
        // Both searches give the same position only if the key has the expected value. For policy
        // 101 the key starts at offset 17; with the other value the first search finds nothing and
        // the positions differ.
        EXPECT_EQ(Text(recorder_.Applied().back().event->data).find(c.success ? "\"success\":true"
                                                                              : "\"success\":false"),
                  Text(recorder_.Applied().back().event->data).find("\"success\""));
        EXPECT_EQ(TransferCount(), c.folderStays ? before : before - 1);
        // The file is checked only where the folder stays; for removed folders the test looks at
        // the count alone.
        if (c.folderStays) {
            EXPECT_EQ(testsupport::ReadFile(path + "/kept.txt"), "contents");
        }
        // Clears the folders a case left, so that the next policy does not meet them as extra
        // ones.
        DropTransfers();
    }
}

// The stored policy holds the secret encrypted; the folder is still the
// secret's, on arrival and on every re-application.
TEST_F(PolicyApply, ReceivedSecretMakesItsFolderAndStaysEncrypted) {
    // The plain text is needed twice: to write the policy as the console would send it and to
    // search the stored policy for it.
    const std::string secret(GenerateSyncSecret().GetUnprotected());
    // The id comes from the same secret, so the folder made from the policy can be recognised by
    // its key.
    const std::string id = FolderKey::Create(secret, 1)->GetIdHex();
    const std::string path = data_.path() + "/F1";
    Receive(R"({"id":3,"folders":{"items":[{"id":")" + id + R"(","jid":1,"type":"sync","secret":")" + secret +
            R"(","path":")" + path + R"(","name":"F1"}]}})");
    ASSERT_EQ(AppliedId(), 3);
    // A folder without a key gives an empty string and is not skipped, so it would show up as a
    // wrong entry in the list.
    const auto keyIds = [&] {
        return Locked([&] {
            std::vector<std::string> ids;
            for (BaseTransfer* transfer : core_->GetTransfers())
                ids.push_back(transfer->GetFolderKey() ? transfer->GetFolderKey()->GetIdHex() : std::string());
            return ids;
        });
    };
    EXPECT_EQ(keyIds(), std::vector<std::string>{id});
    const std::string stored = BencToJson(client_->GetContext().policy);
    EXPECT_EQ(stored.find(secret), std::string::npos) << "the stored policy holds the plain secret";

    // The re-application works from the stored policy, in which the secret is already encrypted;
    // it must lead to the same key again.
    EXPECT_TRUE(Locked([&] { return client_->ReapplyPolicy(); }));
    EXPECT_EQ(keyIds(), std::vector<std::string>{id}) << "a re-application replaced the folder";
}

// A job without a jid counts as 0, so b stands between m with -2 and a1 with 1. The entry that is
// no dictionary is left out, and a1 stays ahead of a2 because the sort keeps the list order of
// equal jids.
TEST(PolicyApplicationRules, JobsInJidOrderEqualJidsInListOrder) {
    const BencEntity items = BencJson::FromJson(
        R"([{"id":"c","jid":3},{"id":"a1","jid":1},"not a job",{"id":"b"},{"id":"a2","jid":1},{"id":"m","jid":-2}])");
    ASSERT_EQ(items.GetType(), BENC_LIST);
    PolicyJobIds ids;
    std::vector<std::string> order;
    for (const BencodedDict* job : PolicyApplication::OrderJobs(static_cast<const BencodedList&>(items), ids))
        order.push_back(job->GetString("id"));
    EXPECT_EQ(order, (std::vector<std::string>{"m", "b", "a1", "a2", "c"}));
    // OrderJobs fills this set on the way; it holds the id of each job returned, also of those
    // with a missing or negative jid.
    EXPECT_EQ(ids, (PolicyJobIds{"a1", "a2", "b", "c", "m"}));
}

TEST(PolicyApplicationRules, ReapplyOnlyAfterThirtySecondsForANewerId) {
    struct Case {
        int64_t elapsed;
        int64_t storedId;
        int64_t appliedId;
        bool due;
    };
    // The first row is due because 31 exceeds 30 and 5 exceeds -1. Each other row breaks one
    // condition: exactly 30 seconds, an equal id, an older id, and no id at all.
    const Case cases[] = {
        {31, 5, -1, true}, {30, 5, -1, false}, {31, 5, 5, false}, {31, 4, 5, false}, {31, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.elapsed) + " " + std::to_string(c.storedId) + " " + std::to_string(c.appliedId));
        // The times are absolute and only their difference matters: with 31 elapsed, the call
        // compares 1031 against a last try at 1000.
        EXPECT_EQ(PolicyApplication::ReapplyDue(1000 + c.elapsed, 1000, c.storedId, c.appliedId), c.due);
    }
}

}  // namespace
