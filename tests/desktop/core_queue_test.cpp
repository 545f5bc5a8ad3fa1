// The serial core queue: one waiting operation per name, the refresh kind
// keeping the waiting one and the command kind replacing it; nothing runs
// while suspended, and Close drops what waits for good.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/CoreQueue.h"
#include "support/TestFiles.h"

namespace core_queue_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CoreQueueTest : public ::testing::Test {
protected:
    std::function<void()> Note(const std::string& what) {
        return [this, what] {
            std::lock_guard lock(mutex_);
            ran_.push_back(what);
        };
    }
    std::vector<std::string> Ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }
    // The queue is serial: a last marker run means everything before it ran.
    void Drain(CoreQueue& queue) {
        ASSERT_TRUE(queue.AddUnique("marker", false, Note("marker")));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !Ran().empty() && Ran().back() == "marker"; },
                                           std::chrono::seconds(30)));
    }

    std::mutex mutex_;
    std::vector<std::string> ran_;
};

TEST_F(CoreQueueTest, OneWaitingOperationPerName) {
    CoreQueue queue(true);
    EXPECT_TRUE(queue.AddUnique("recheckStatus", false, Note("refresh 1")));
    EXPECT_FALSE(queue.AddUnique("recheckStatus", false, Note("refresh 2")));
    EXPECT_TRUE(queue.AddUnique("changeSyncingState", true, Note("pause")));
    EXPECT_TRUE(queue.AddUnique("changeSyncingState", true, Note("resume")));
    EXPECT_EQ(queue.Waiting(), 2u);
    EXPECT_THAT(Ran(), IsEmpty());  // suspended

    queue.SetSuspended(false);
    Drain(queue);
    // The replacing command goes to the end, after the kept refresh.
    EXPECT_THAT(Ran(), ElementsAre("refresh 1", "resume", "marker"));
}

TEST_F(CoreQueueTest, CloseDropsWhatWaitsAndStaysShut) {
    CoreQueue queue(true);
    EXPECT_TRUE(queue.AddUnique("recheckStatus", false, Note("refresh")));
    queue.Close();
    EXPECT_EQ(queue.Waiting(), 0u);
    queue.SetSuspended(false);
    EXPECT_TRUE(queue.IsSuspended());
    EXPECT_FALSE(queue.AddUnique("recheckStatus", false, Note("late")));
    EXPECT_THAT(Ran(), IsEmpty());
}

}  // namespace core_queue_test
