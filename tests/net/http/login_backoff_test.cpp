/*
 * Drives the login throttle with a millisecond clock that the tests advance by hand, so waits are
 * checked without sleeping. Failed records a failure and returns the wait it imposes, and MayTry
 * tells whether an address may try at a given time. Each test, or table row, starts with a fresh
 * LoginBackoff, so no count carries over. Limits come from the class's own constants, so the
 * expectations follow when those change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/http/LoginBackoff.h"
#include "util/net/SockAddr.h"

namespace {

using HttpServer::LoginBackoff;

SockAddr BackoffAddr(const char* text) { return SockAddr::Parse(text); }

TEST(LoginBackoffTest, WaitGrowsAfterTheFreeFailuresUpToTheLimit) {
    // Failures one after the other at t = 0 ms: the wait each one imposes.
    std::vector<uint64_t> expected(LoginBackoff::kFreeFailures, 0);
    // With a first delay of 1000 and a limit of 8000, say, this adds 1000, 2000 and 4000; the
    // limit then follows twice, to show that the wait stops growing.
    for (uint64_t wait = LoginBackoff::kFirstDelayMs; wait < LoginBackoff::kMaxDelayMs; wait *= 2) expected.push_back(wait);
    expected.push_back(LoginBackoff::kMaxDelayMs);
    expected.push_back(LoginBackoff::kMaxDelayMs);

    LoginBackoff backoff;
    const SockAddr client = BackoffAddr("127.0.0.1:40000");
    uint64_t now = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(backoff.MayTry(client, now));
        EXPECT_EQ(backoff.Failed(client, now), expected[i]);
        // A free failure leaves no blocked time to probe, and at time 0 the subtraction below
        // would wrap around.
        if (expected[i] == 0) continue;
        uint64_t wait = 0;
        // One millisecond early is refused with 1 ms left; the next round tries at exactly the end
        // of the wait, which must be allowed.
        EXPECT_FALSE(backoff.MayTry(client, now + expected[i] - 1, &wait));
        EXPECT_EQ(wait, 1u);
        now += expected[i];
    }
    ASSERT_TRUE(backoff.MayTry(client, now));
}

TEST(LoginBackoffTest, AddressesAreKeptApart) {
    struct Case {
        const char* other;
        bool sameClient;
    };
    const Case cases[] = {
        {"127.0.0.1:40001", true},  // another port of the same host
        {"[::ffff:127.0.0.1]:40002", true},
        {"127.0.0.2:40000", false},
        {"[::1]:40000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        LoginBackoff backoff;
        const SockAddr client = BackoffAddr("127.0.0.1:40000");
        // The <= makes one failure more than the free ones, the first that blocks.
        for (uint32_t i = 0; i <= LoginBackoff::kFreeFailures; ++i) backoff.Failed(client, 0);
        EXPECT_FALSE(backoff.MayTry(client, 0));
        EXPECT_EQ(backoff.MayTry(BackoffAddr(c.other), 0), !c.sameClient);
    }
}

TEST(LoginBackoffTest, SuccessOrAQuietHourForgetsTheFailures) {
    const SockAddr client = BackoffAddr("127.0.0.1:40000");
    for (const bool succeed : {true, false}) {
        SCOPED_TRACE(succeed);
        LoginBackoff backoff;
        for (uint32_t i = 0; i < LoginBackoff::kFreeFailures; ++i) backoff.Failed(client, 0);
        uint64_t now = 0;
        if (succeed)
            backoff.Succeeded(client);
        else
            now = LoginBackoff::kForgetAfterMs;
        // The count starts again: the free failures are free once more.
        for (uint32_t i = 0; i < LoginBackoff::kFreeFailures; ++i) EXPECT_EQ(backoff.Failed(client, now), 0u);
        EXPECT_EQ(backoff.Failed(client, now), LoginBackoff::kFirstDelayMs);
    }
}

TEST(LoginBackoffTest, AFullTableDropsTheOldestFailure) {
    LoginBackoff backoff;
    auto nth = [](uint32_t i) { return SockAddr::FromIPv4(0x0a000000u + i, 1); };
    // The first address is blocked, then many others fail once each, later.
    for (uint32_t i = 0; i <= LoginBackoff::kFreeFailures; ++i) backoff.Failed(nth(0), 0);
    EXPECT_FALSE(backoff.MayTry(nth(0), 1));
    // With the blocked address this makes exactly kMaxAddresses entries, so nothing is dropped
    // until the next new one.
    for (uint32_t i = 1; i < LoginBackoff::kMaxAddresses; ++i) backoff.Failed(nth(i), 1);
    EXPECT_FALSE(backoff.MayTry(nth(0), 1)) << "still in the table";
    backoff.Failed(nth(LoginBackoff::kMaxAddresses), 1);
    EXPECT_TRUE(backoff.MayTry(nth(0), 1)) << "dropped for the newcomer";
}

}  // namespace
