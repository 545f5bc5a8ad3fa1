// The agent's history events reach the console once and in order across a
// restart and a crash: the agent as a process, the test console confirming
// every batch at the priority the test chooses.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::JsonValue;

constexpr int kFiles = 12000;
constexpr int kRowErrors = 1;

// What the console has seen of the agent's events, filled by the console's
// connection thread while it answers each batch.
class EventLedger {
public:
    struct Event {
        int64_t type = 0;
        int64_t kind = 0;
        int64_t ts = 0;
        int64_t tick = 0;
        std::string text;
        std::string name;
        bool operator==(const Event&) const = default;
    };

    std::atomic<int> priority{2};
    // A console slower to confirm: the drain lasts long enough to be cut.
    std::atomic<int> answerDelayMs{0};

    // The confirmation of one batch; every event is recorded first, so that
    // a batch the agent sent just before a kill belongs to the run that sent
    // it, however late the confirmation would have come.
    std::vector<std::string> Answer(const JsonValue& batch) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ++batches_;
            if (const JsonValue* events = batch.Find("events"))
                for (const JsonValue& item : events->items) Record(item);
        }
        if (const int delay = answerDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return {"{\"m\":\"confirm\",\"id\":\"" + batch.String("confirmId") + "\",\"data\":{\"priority\":" +
                std::to_string(priority.load()) + "}}"};
    }
    // From now on a sighting of an id seen before counts as a resend.
    void StartEpoch() {
        std::lock_guard<std::mutex> hold(mutex_);
        beforeIds_.clear();
        for (const auto& [id, event] : events_) beforeIds_.insert(id);
        for (int64_t& last : lastOfRow_) last = -1;
    }

    size_t Count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_.size();
    }
    size_t Batches() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return batches_;
    }
    // Every file's "Added" seen, and the ids are 0 to the largest without a hole.
    bool Complete(size_t names) const {
        std::lock_guard<std::mutex> hold(mutex_);
        return added_.size() >= names && !events_.empty() && events_.rbegin()->first + 1 == events_.size();
    }
    std::vector<std::string> Problems() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return problems_;
    }
    std::set<uint64_t> Resent() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return resent_;
    }
    std::set<uint64_t> IdsBefore() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return beforeIds_;
    }
    uint64_t LargestId() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_.empty() ? 0 : events_.rbegin()->first;
    }
    std::string Summary() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string holes;
        uint64_t expected = 0;
        for (const auto& [id, event] : events_) {
            if (id != expected && holes.size() < 200) holes += " " + std::to_string(expected) + "-" + std::to_string(id - 1);
            expected = id + 1;
        }
        return std::to_string(batches_) + " batches, " + std::to_string(events_.size()) + " ids, " +
               std::to_string(added_.size()) + " files added, resent " + std::to_string(resent_.size()) +
               ", holes:" + (holes.empty() ? " none" : holes);
    }

private:
    void Record(const JsonValue& item) {
        const std::optional<int64_t> id = item.Integer("id");
        if (!id || *id < 0) {
            problems_.push_back("an event without an id");
            return;
        }
        Event event;
        event.type = item.Integer("t").value_or(-1);
        event.kind = item.Integer("eid").value_or(-1);
        event.ts = item.Integer("ts").value_or(-1);
        event.tick = item.Integer("tick").value_or(-1);
        event.text = item.String("e");
        if (const JsonValue* data = item.Find("data")) event.name = data->String("name");
        const auto key = static_cast<uint64_t>(*id);
        // Errors and warnings travel in a row of their own, ahead of the rest.
        int64_t& last = lastOfRow_[event.type == 1 || event.type == 2 ? kRowErrors : 0];
        const auto seen = events_.find(key);
        if (seen != events_.end()) {
            if (!(seen->second == event)) problems_.push_back("id " + std::to_string(key) + " reused for another event");
            resent_.insert(key);
            if (beforeIds_.count(key) == 0)
                problems_.push_back("id " + std::to_string(key) + " sent twice by the same run");
            return;
        }
        if (static_cast<int64_t>(key) <= last)
            problems_.push_back("id " + std::to_string(key) + " after " + std::to_string(last) + " in its row");
        last = static_cast<int64_t>(key);
        if (event.kind == 32 && !event.name.empty()) added_.insert(event.name);
        events_.emplace(key, std::move(event));
    }

    mutable std::mutex mutex_;
    std::map<uint64_t, Event> events_;
    std::set<std::string> added_;
    std::set<uint64_t> beforeIds_;
    std::set<uint64_t> resent_;
    std::vector<std::string> problems_;
    int64_t lastOfRow_[2] = {-1, -1};
    size_t batches_ = 0;
};

class ConsoleEventQueueTest : public ConsolePolicyAgentTest {
protected:
    void SetUp() override {
        ConsolePolicyAgentTest::SetUp();
        console_->OnMessage("events", [this](const JsonValue& batch) { return ledger_.Answer(batch); });
        // Approved at every hello, the restarted agent's too.
        console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")});
    }

    // Connected and approved, one folder, every kind of event let through;
    // again after a restart, under the next policy id.
    void StartWithFolder() {
        const size_t from = FrameCount();
        ASSERT_TRUE(StartAgent());
        ASSERT_TRUE(WaitHello(from).has_value()) << Context();
        ++policy_;
        console_->Send(testsupport::TestConsole::Policy(
            policy_, "\"folders\":{\"items\":[" + SyncJob(1, secret_, folder_, "F1") +
                         "]},\"advanced_settings\":{\"events_logging_level\":5}"));
        ASSERT_TRUE(WaitApplied(policy_)) << Context();
    }
    void MakeFiles(int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            ASSERT_TRUE(testsupport::WriteFile(folder_ + "/" + name, name));
        }
    }
    // The files' "Added" lines the folder's events log holds so far.
    size_t LoggedAdds() const {
        size_t n = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(agent_->Storage() + "/events", error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() != ".txt") continue;
            n += Count(testsupport::ReadFile(it->path().string()), "\"state\":\"Added\"");
        }
        return n;
    }
    // Fails once no new event arrived for `idle`: a slow agent (a sanitizer
    // build) still drains, a stalled one is caught.
    ::testing::AssertionResult WaitComplete(size_t names, std::chrono::seconds idle) {
        size_t seen = ledger_.Count();
        auto lastProgress = std::chrono::steady_clock::now();
        while (!ledger_.Complete(names)) {
            if (const size_t now = ledger_.Count(); now != seen) {
                seen = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > idle) {
                return ::testing::AssertionFailure() << "events missing: " << ledger_.Summary() << "\n" << Context();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionSuccess();
    }

    // Until clienthistory.dat holds an id for every file and its next id
    // has not moved for a few seconds, with ready true of it. Only what the
    // queue has saved survives a kill: the folder saves its files on its
    // own, and their events come to the queue later, through the listener
    // hub, so a kill in between loses them and the restarted folder reports
    // none of those files again.
    ::testing::AssertionResult WaitQueueSaved(const std::function<bool(const std::string&)>& ready,
                                              std::chrono::seconds limit) {
        constexpr auto kSettled = std::chrono::seconds(3);
        const std::string path = agent_->Storage() + "/clienthistory.dat";
        std::string metadata;
        int64_t next = -1;
        auto since = std::chrono::steady_clock::now();
        const bool saved = PollUntil(
            [&] {
                metadata = testsupport::ReadFile(path);
                if (const int64_t now = NextEventId(metadata); now != next) {
                    next = now;
                    since = std::chrono::steady_clock::now();
                }
                return next >= kFiles && std::chrono::steady_clock::now() - since >= kSettled && ready(metadata);
            },
            limit);
        if (saved) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the queue's next_event_id is " << next << "\n" << Context();
    }
    // The "next_event_id" of a metadata file; -1 when it has none.
    static int64_t NextEventId(const std::string& metadata) {
        static const std::regex kNext("13:next_event_idi([0-9]+)e");
        std::smatch found;
        return std::regex_search(metadata, found, kNext) ? std::stoll(found[1].str()) : -1;
    }

    EventLedger ledger_;
    const std::string secret_ = NewSecret();
    const std::string folder_ = Dir("F1");
    int64_t policy_ = 1;
};

// Queued while the console holds every event back (priority 2), kept by a
// clean stop, then drained at priority 0: each id once, in order, no hole,
// and the restarted agent's ids follow the earlier ones.
TEST_F(ConsoleEventQueueTest, EventsHeldBackAcrossARestartArriveOnceAndInOrder) {
    ASSERT_TRUE(fs::create_directories(folder_));
    ASSERT_NO_FATAL_FAILURE(StartWithFolder());
    ASSERT_NO_FATAL_FAILURE(MakeFiles(0, kFiles));
    // Half of them reported, at least: the rest after the restart. The log
    // is read whole, so not too often.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (LoggedAdds() < kFiles / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_GE(LoggedAdds(), static_cast<size_t>(kFiles / 2)) << Context();
    EXPECT_EQ(ledger_.Count(), 0u) << "nothing is sent at priority 2";
    ASSERT_TRUE(StopAgent());

    ledger_.priority = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithFolder());
    ASSERT_TRUE(WaitComplete(kFiles, std::chrono::seconds(90)));
    const uint64_t drained = ledger_.LargestId();
    // Later events take the next ids.
    ASSERT_NO_FATAL_FAILURE(MakeFiles(kFiles, kFiles + 5));
    ASSERT_TRUE(WaitComplete(kFiles + 5, std::chrono::seconds(30)));
    EXPECT_GT(ledger_.LargestId(), drained);
    EXPECT_EQ(ledger_.Problems(), std::vector<std::string>{}) << ledger_.Summary();
    EXPECT_TRUE(ledger_.Resent().empty()) << ledger_.Summary();
}

// The ranges [first_id, last_id] of the caches a metadata file lists: what a
// restart may send again.
std::vector<std::pair<uint64_t, uint64_t>> ListedRanges(const std::string& metadata) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    static const std::regex kCache("8:first_idi([0-9]+)e7:last_idi([0-9]+)e");
    for (std::sregex_iterator it(metadata.begin(), metadata.end(), kCache), end; it != end; ++it)
        out.emplace_back(std::stoull((*it)[1].str()), std::stoull((*it)[2].str()));
    return out;
}

// Killed while the queue is being saved and drained: what the agent had
// recorded as confirmed is never sent again, nothing is lost, and no id is
// given to a second event.
TEST_F(ConsoleEventQueueTest, AKilledAgentResendsOnlyUnconfirmedEventsAndLosesNone) {
    ledger_.priority = 0;
    ledger_.answerDelayMs = 20;
    ASSERT_TRUE(fs::create_directories(folder_));
    ASSERT_NO_FATAL_FAILURE(StartWithFolder());
    ASSERT_NO_FATAL_FAILURE(MakeFiles(0, kFiles));
    // Killed once the agent has saved every file's event and recorded
    // confirmations (its first cache starts past 1,000), while it still
    // drains and saves.
    const std::string metadataPath = agent_->Storage() + "/clienthistory.dat";
    ASSERT_TRUE(WaitQueueSaved(
        [](const std::string& metadata) {
            const std::vector<std::pair<uint64_t, uint64_t>> ranges = ListedRanges(metadata);
            return !ranges.empty() && ranges.front().first >= 1000;
        },
        std::chrono::seconds(70)))
        << ledger_.Summary();
    ASSERT_TRUE(agent_->Stop(SIGKILL));
    const std::string metadata = testsupport::ReadFile(metadataPath);
    const std::vector<std::pair<uint64_t, uint64_t>> unconfirmed = ListedRanges(metadata);
    ledger_.StartEpoch();
    ledger_.answerDelayMs = 0;

    ASSERT_NO_FATAL_FAILURE(StartWithFolder());
    ASSERT_TRUE(WaitComplete(kFiles, std::chrono::seconds(90)));
    EXPECT_EQ(ledger_.Problems(), std::vector<std::string>{}) << ledger_.Summary();
    for (const uint64_t id : ledger_.Resent()) {
        bool listed = false;
        for (const auto& [first, last] : unconfirmed) listed = listed || (id >= first && id <= last);
        EXPECT_TRUE(listed) << "id " << id << " was confirmed before the kill and came again";
    }
}

}  // namespace
}  // namespace e2e
