/*
 * Checks how ApplyContextSettings turns transfer settings into a context configuration: the
 * registered defaults, the accepted range of send threads and the conversion of units. Each test
 * applies a fresh settings object and compares the resulting fields, with the configuration
 * prefilled where a written field must be told from an untouched one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/utp3/threads/Utp3ContextConfig.h"

namespace {

// Built anew for each case, so a value set in one cannot leak into the next. Registration comes
// before any Set or apply.
std::shared_ptr<TransferSettings> U3tUtp3Settings()
{
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    return root;
}

TEST(Utp3ContextConfig, DefaultsGiveTheRegisteredSizes)
{
    auto settings = U3tUtp3Settings();
    Utp3::ContextConfig config;
    // This size and the old error text are wrong on purpose: the test passes only if a successful
    // apply overwrites the one and clears the other.
    config.maxPacketSize = 1;
    std::string error = "old";
    ASSERT_TRUE(Utp3::ApplyContextSettings(*settings, config, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(config.maxSendThreads, 2);
    // Raised to the send threads: they reuse the socket-read threads' ports.
    EXPECT_EQ(config.maxRecvThreads, 2);
    EXPECT_EQ(config.speedPerWorker, 200);
    EXPECT_EQ(config.maxRecvmmsgPktsPerCall, 100);
    EXPECT_EQ(config.maxPacketSize, 1500);
    EXPECT_EQ(config.mmsgBufferFactor, 3);
    EXPECT_EQ(config.expectedSendDurationUs, 1000);
    EXPECT_FALSE(config.multiport);
    EXPECT_EQ(config.maxExpectedRttUs, 4000000);
}

// Above ten send threads the settings are refused whole: the configuration
// in use stays, and the caller learns why without an exception.
TEST(Utp3ContextConfig, SendThreadCountsAtTheLimit)
{
    struct Case {
        int sendThreads;
        int socketThreads;
        bool accepted;
        int recvThreads;  // when accepted
    };
    // The receive count is the larger of the two settings: 10 and 1 give 10, 10 and 12 give 12.
    // More socket threads do not rescue 11 send threads, and a negative count is refused too.
    const Case cases[] = {
        {0, 1, true, 1}, {1, 1, true, 1}, {10, 1, true, 10}, {10, 12, true, 12},
        {11, 1, false, 0}, {11, 20, false, 0}, {255, 1, false, 0}, {-1, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("send threads " + std::to_string(c.sendThreads));
        auto settings = U3tUtp3Settings();
        // The setter must accept even the out-of-range counts, so that the refusal comes from
        // ApplyContextSettings.
        ASSERT_TRUE(settings->Set<int>(tsid::net_utp3_max_send_threads, c.sendThreads));
        ASSERT_TRUE(settings->Set<int>(tsid::net_utp3_max_socket_threads, c.socketThreads));
        Utp3::ContextConfig config;
        // No accepted row yields 3 or 4, so these values show whether the fields were written or
        // left alone.
        config.maxSendThreads = 3;
        config.maxRecvThreads = 4;
        std::string error;
        EXPECT_EQ(Utp3::ApplyContextSettings(*settings, config, error), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(config.maxSendThreads, c.sendThreads);
            EXPECT_EQ(config.maxRecvThreads, c.recvThreads);
        } else {
            EXPECT_EQ(error, "ActiveSendThreads() too many threads");
            EXPECT_EQ(config.maxSendThreads, 3);
            EXPECT_EQ(config.maxRecvThreads, 4);
        }
    }
}

TEST(Utp3ContextConfig, OtherFieldsFollowTheirSettings)
{
    auto settings = U3tUtp3Settings();
    // Every value here differs from its default, so a field that ignored its setting would fail.
    ASSERT_TRUE(settings->Set<int>(tsid::net_utp3_max_recvmmsg_pkts_per_call, 64));
    ASSERT_TRUE(settings->Set<int>(tsid::net_utp3_max_packet_size_with_headers, 9000));
    ASSERT_TRUE(settings->Set<int>(tsid::net_utp3_mmsg_buffer_factor, 5));
    ASSERT_TRUE(settings->SetFromString(tsid::net_utp3_expected_send_duration, "3"));
    ASSERT_TRUE(settings->SetFromString(tsid::net_utp3_max_expected_rtt_ms, "250"));
    ASSERT_TRUE(settings->Set<bool>(tsid::net_utp3_multiport, true));
    Utp3::ContextConfig config;
    std::string error;
    ASSERT_TRUE(Utp3::ApplyContextSettings(*settings, config, error));
    EXPECT_EQ(config.maxRecvmmsgPktsPerCall, 64);
    EXPECT_EQ(config.maxPacketSize, 9000);
    EXPECT_EQ(config.mmsgBufferFactor, 5);
    // Both times are scaled by 1000 into microseconds: 3 becomes 3000 and 250 becomes 250000.
    EXPECT_EQ(config.expectedSendDurationUs, 3000);
    EXPECT_EQ(config.maxExpectedRttUs, 250000);
    EXPECT_TRUE(config.multiport);
}

}  // namespace
