// The network speed test's configuration and its endings, driven through
// its own entry points (the stream's listener calls among them) without a
// peer: the runs between two agents are in tests/e2e.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/discovery/NetSpeedTest.h"
#include "core/base/RunContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "support/TestFolderKey.h"

namespace {

struct SpeedLine {
    std::string text;
    bool ext = false;
    bool complete = false;
};

class NetSpeedTestUnit : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTransferSettings(*root_);
        core_->settings = root_;
    }
    // A test on the core's context whose slot records every line.
    std::unique_ptr<NetSpeedTest> Make(int direction) {
        auto test = std::make_unique<NetSpeedTest>();
        test->SetContext(core_);
        test->SetDirection(direction);
        test->AttachStatusSlot([this](const std::string& text, bool ext, bool complete) {
            lines_.push_back({text, ext, complete});
        });
        return test;
    }
    std::vector<std::string> Completions() const {
        std::vector<std::string> texts;
        for (const SpeedLine& line : lines_)
            if (line.complete) texts.push_back(line.text);
        return texts;
    }

    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<RunContext> core_ = std::make_shared<RunContext>();
    std::vector<SpeedLine> lines_;
};

TEST_F(NetSpeedTestUnit, PacketSizesBelowTheHeaderAreRefusedFromTheSettingsAndFromCallers) {
    struct Row {
        int32_t setting;
        uint64_t expected;
    };
    for (const Row& row : std::vector<Row>{{0, 1048576}, {4, 1048576}, {5, 5}, {65536, 65536}}) {
        SCOPED_TRACE(row.setting);
        ASSERT_TRUE(root_->Set<int32_t>(tsid::net_speed_test_pkt_size, row.setting));
        EXPECT_EQ(Make(NetSpeedTest::kDownload)->GetPacketSize(), row.expected);
    }
    auto test = Make(NetSpeedTest::kUpload);
    EXPECT_FALSE(test->SetPacketSize(4));
    EXPECT_EQ(test->GetPacketSize(), 65536u);
    EXPECT_TRUE(test->SetPacketSize(5));
    EXPECT_EQ(test->GetPacketSize(), 5u);
    EXPECT_EQ(test->GetMaxBdp(), 524288000u);
    test->SetDuration(0);
    EXPECT_EQ(test->GetDuration(), NetSpeedTest::kDefaultSeconds);
}

TEST_F(NetSpeedTestUnit, PreferencesGoToTheTestsOwnLayerNeverToTheGlobalOne) {
    const std::string global = root_->Get<std::string>(tsid::tunnel_protocols);
    auto test = Make(NetSpeedTest::kUpload);
    EXPECT_TRUE(test->SetPreference("tunnel_protocols", "utp3"));
    EXPECT_TRUE(test->SetPreference("folder_defaults.known_hosts", "127.0.0.1:4000"));
    EXPECT_FALSE(test->SetPreference("no.such.setting", "1"));
    EXPECT_EQ(test->GetSettings()->Get<std::string>(tsid::tunnel_protocols), "utp3");
    EXPECT_EQ(root_->Get<std::string>(tsid::tunnel_protocols), global);
    EXPECT_EQ(root_->Get<std::string>(tsid::folder_defaults_known_hosts), "");
}

TEST_F(NetSpeedTestUnit, TheKeyAllowsTheOlderExchangesExactlyWhenConsoleTokensAreNotRequired) {
    for (bool required : {true, false}) {
        SCOPED_TRACE(required);
        ASSERT_TRUE(root_->Set<bool>(tsid::net_tls_require_mc_tokens, required));
        std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(7, PeerID());
        ASSERT_NE(key, nullptr);
        key->allowOlderKex = required;
        Make(NetSpeedTest::kDownload)->SetKey(key);
        EXPECT_EQ(key->allowOlderKex, !required);
    }
}

TEST_F(NetSpeedTestUnit, EachEndingCompletesOnceWithItsText) {
    struct Row {
        const char* what;
        int direction;
        void (*end)(NetSpeedTest& test);
        std::string text;
    };
    const std::vector<Row> rows = {
        // No tick yet: nothing was measured, the minimum is not a number.
        {"a download whose stream closes at once", NetSpeedTest::kDownload,
         [](NetSpeedTest& t) { t.OnStateChanged(nullptr, DataPipe::kClosed, DataPipeError()); },
         "average speed: 0 Kb/s, min speed: n/a, max speed: 0 Kb/s"},
        {"an upload whose stream fails", NetSpeedTest::kUpload,
         [](NetSpeedTest& t) { t.OnStateChanged(nullptr, DataPipe::kError, DataPipeError()); }, ""},
        {"a cancelled upload", NetSpeedTest::kUpload, [](NetSpeedTest& t) { t.Cancel(); }, "cancelled"},
        // Outside the protocol: the test ends, not the process.
        {"an acknowledgement of a packet never sent", NetSpeedTest::kUpload,
         [](NetSpeedTest& t) { t.OnData(nullptr, NetSpeedTestNS::IncomingPacket{NetSpeedTestNS::kAckPacket, 7}); },
         "test failed: acknowledgement of packet 7 that was not sent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        lines_.clear();
        auto test = Make(row.direction);
        row.end(*test);
        EXPECT_TRUE(test->IsFinished());
        // Later endings change nothing.
        test->Cancel();
        test->OnStateChanged(nullptr, DataPipe::kClosed, DataPipeError());
        EXPECT_EQ(Completions(), std::vector<std::string>{row.text});
    }
}

TEST_F(NetSpeedTestUnit, ADetachedSlotHearsNothingMore) {
    auto test = Make(NetSpeedTest::kUpload);
    int heard = 0;
    const uint64_t id = test->AttachStatusSlot([&heard](const std::string&, bool, bool) { ++heard; });
    test->DetachStatusSlot(id);
    test->Cancel();
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(Completions(), std::vector<std::string>{"cancelled"});
}

}  // namespace
