/*
 * Drives a per-drive quota counter through Acquire and Release and checks who is served, and when.
 * Requests within the limit get their callback during Acquire; later ones queue until a Release on
 * the same drive passes them the slot. Grants logs the callbacks, so its order is the order of
 * service. A quota stays in use after its callback has returned, until Release is called for that
 * drive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskLoadController.h"
#include "LineCapture.h"

namespace {

using Quota = DiskLoadController::DiskIOQuota;

// Records the quotas handed to its callbacks, in order.
struct Grants {
    std::vector<std::pair<int, int64_t>> got;  // request number, drive
    DiskLoadController::Callback For(int request) {
        // The lambda keeps a pointer to this Grants, so the object must outlive any request that
        // can still be served.
        return [this, request](Quota quota) {
            EXPECT_TRUE(quota.IsValid());
            got.emplace_back(request, quota.GetDriveId());
        };
    }
};

TEST(DiskLoadControllerTest, TheNinthRequestWaitsForTheNextReleasedQuota) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    DiskLoadController controller(*settings);
    ASSERT_EQ(controller.GetLimit(), 8);
    Grants grants;
    // Requests 0 to 7 fill the eight slots; 8 and 9 queue.
    for (int i = 0; i < 10; ++i) controller.Acquire(1, grants.For(i));
    ASSERT_EQ(grants.got.size(), 8u);
    EXPECT_EQ(controller.GetInUse(1), 8);
    EXPECT_EQ(controller.GetWaiting(1), 2u);

    // The freed slot goes straight to request 8, so the in-use count is back at 8 when Release
    // returns.
    controller.Release(1);
    ASSERT_EQ(grants.got.size(), 9u);
    EXPECT_EQ(grants.got.back(), std::make_pair(8, int64_t{1}));
    EXPECT_EQ(controller.GetInUse(1), 8);
    controller.Release(1);
    EXPECT_EQ(grants.got.back().first, 9);

    // Ten grants less the two releases above leave eight quotas out.
    for (int i = 0; i < 8; ++i) controller.Release(1);
    EXPECT_EQ(controller.GetInUse(1), 0);
    EXPECT_EQ(controller.GetWaiting(1), 0u);
    EXPECT_TRUE(controller.IsIdle());
}

TEST(DiskLoadControllerTest, DrivesDoNotCountAgainstEachOther) {
    DiskLoadController controller(2);
    Grants grants;
    for (int i = 0; i < 3; ++i) controller.Acquire(10, grants.For(i));
    // With a limit of 2, drive 10 serves requests 0 and 1 and drive 20 serves 3 and 4, which makes
    // four grants while request 2 waits.
    for (int i = 3; i < 5; ++i) controller.Acquire(20, grants.For(i));
    EXPECT_EQ(grants.got.size(), 4u);
    EXPECT_EQ(controller.GetWaiting(10), 1u);
    EXPECT_EQ(controller.GetWaiting(20), 0u);
    controller.Release(20);
    EXPECT_EQ(grants.got.size(), 4u);  // drive 10's waiter stays
    controller.Release(10);
    EXPECT_EQ(grants.got.back(), std::make_pair(2, int64_t{10}));
}

// A limit below 1 would keep every request waiting for ever.
TEST(DiskLoadControllerTest, ALimitBelowOneStillAdmitsOneAtATime) {
    for (int limit : {0, -3}) {
        SCOPED_TRACE(limit);
        DiskLoadController controller(limit);
        EXPECT_EQ(controller.GetLimit(), 1);
        Grants grants;
        controller.Acquire(1, grants.For(0));
        controller.Acquire(1, grants.For(1));
        EXPECT_EQ(grants.got.size(), 1u);
        controller.Release(1);
        EXPECT_EQ(grants.got.size(), 2u);
        controller.SetLimit(limit);
        EXPECT_EQ(controller.GetLimit(), 1);
        controller.Release(1);
        EXPECT_TRUE(controller.IsIdle());
    }
}

TEST(DiskLoadControllerTest, CallbacksMayTakeAndReturnQuotasThemselves) {
    DiskLoadController controller(1);
    std::vector<std::string> order;
    controller.Acquire(1, [&](Quota) { order.push_back("first"); });
    // Served from the release below; hands its quota straight back and asks again.
    controller.Acquire(1, [&](Quota) {
        order.push_back("second");
        controller.Release(1);
        controller.Acquire(1, [&](Quota) { order.push_back("third"); });
    });
    // The second callback runs inside this Release and re-enters the controller, so the counts
    // must already be right when it is called. The third request ends up holding the single slot,
    // hence one more Release.
    controller.Release(1);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    controller.Release(1);
    EXPECT_TRUE(controller.IsIdle());
}

TEST(DiskLoadControllerTest, AReleaseWithoutAQuotaIsReportedAndIgnored) {
    LineCapture log;
    DiskLoadController controller(4);
    controller.Release(7);
    EXPECT_TRUE(log.Saw("assert failed sync/fs/DiskLoadController:"));
    EXPECT_TRUE(controller.IsIdle());
    Grants grants;
    controller.Acquire(7, grants.For(0));
    // A count that had dropped to -1 would show 0 here.
    EXPECT_EQ(controller.GetInUse(7), 1);
}

TEST(DiskLoadControllerTest, ShutdownDropsWaitersAndStopsOnAQuotaStillOut) {
    DiskLoadController controller(1);
    auto held = std::make_shared<int>(0);
    bool called = false;
    controller.Acquire(3, [](Quota) {});
    controller.Acquire(3, [held, &called](Quota) { called = true; });
    const std::weak_ptr<int> watch = held;
    // The queued callback now has the last strong reference, so watch expires exactly when that
    // callback is destroyed.
    held.reset();
    EXPECT_EQ(controller.DropWaiting(), 1u);
    // What the waiter held is let go.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(called);
    EXPECT_EQ(controller.GetWaiting(3), 0u);
    EXPECT_EQ(controller.GetInUse(3), 1);
    // The threadsafe style runs the test binary again for the death check, up to the statement
    // below, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(controller.CheckIdle(), "");
    controller.Release(3);
    EXPECT_FALSE(called);
    controller.CheckIdle();
}

}  // namespace
