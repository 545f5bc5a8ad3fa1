// The network speed test between two processes that start the agent's core
// with one test each, on loopback: one uploads and one downloads, both do
// both, one ends early, and a running upload is destroyed.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// One "%Y/s" status line: "12.3 Mb/s".
const std::regex kSpeedTestRate(R"(([0-9]+(?:\.[0-9]+)?) ([KMG])b/s)");

// Bits per second of a "%Y/s" text; nullopt when it is none.
std::optional<double> SpeedTestBits(const std::string& text) {
    std::smatch match;
    if (!std::regex_match(text, match, kSpeedTestRate)) return std::nullopt;
    const double scale = match[2] == "K" ? 1e3 : match[2] == "M" ? 1e6 : 1e9;
    return std::strtod(match[1].str().c_str(), nullptr) * scale;
}

// The agent's id from its storage folder (base32 text), as 20 bytes.
std::string SpeedTestPeerId(const std::string& storage) {
    const std::string text = testsupport::ReadFile(storage + "/sync.peerid");
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= '2' && c <= '7') value = c - '2' + 26;
        if (value < 0) continue;
        buffer = buffer << 5 | uint32_t(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

// "[%04X]" of an id: its last two bytes.
std::string SpeedTestShortId(const std::string& id) {
    if (id.size() != 20) return "?";
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(uint8_t(id[18])) << 8 | uint8_t(id[19]));
    return text;
}

// The texts of the output lines of one kind ("status", "ext", "complete").
std::vector<std::string> SpeedTestLines(const std::string& output, const std::string& kind) {
    std::vector<std::string> texts;
    const std::string prefix = kind + ": ";
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) texts.push_back(line.substr(prefix.size()));
        at = end + 1;
    }
    return texts;
}

bool SpeedTestHas(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::vector<double> SpeedTestRates(const std::vector<std::string>& status) {
    std::vector<double> rates;
    for (const std::string& text : status)
        if (const std::optional<double> bits = SpeedTestBits(text)) rates.push_back(*bits);
    return rates;
}

struct SpeedTestAverages {
    double average = 0;
    std::string minimum;
    double maximum = 0;
};

std::optional<SpeedTestAverages> SpeedTestParseAverages(const std::string& text) {
    static const std::regex kLine(R"(average speed: (.+/s), min speed: (.+?), max speed: (.+/s))");
    std::smatch match;
    if (!std::regex_match(text, match, kLine)) return std::nullopt;
    const std::optional<double> average = SpeedTestBits(match[1].str());
    const std::optional<double> maximum = SpeedTestBits(match[3].str());
    if (!average || !maximum) return std::nullopt;
    return SpeedTestAverages{*average, match[2].str(), *maximum};
}

// The transports of a run: the "tunnel_protocols" of both tests, the name
// the status lines give, and the program's extra arguments.
struct SpeedTestTransport {
    const char* setting;
    const char* name;
    std::vector<std::string> args;
};

class SpeedTestE2E : public ::testing::TestWithParam<SpeedTestTransport> {
protected:
    struct Side {
        std::unique_ptr<Agent> agent;
        std::unique_ptr<testsupport::AgentProcess> process;
        uint16_t port = 0;
        std::string Output() const { return process ? process->Output() : std::string(); }
    };

    void SetUp() override {
        testsupport::HeldLoopbackPort heldA;
        testsupport::HeldLoopbackPort heldB;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        a_.port = heldA.port();
        b_.port = heldB.port();
        a_.agent = std::make_unique<Agent>("speed-A", root_ / "home-A");
        b_.agent = std::make_unique<Agent>("speed-B", root_ / "home-B");
        a_.agent->Configure(a_.port, 0, {});
        b_.agent->Configure(b_.port, 0, {});
        std::mt19937 random(std::random_device{}());
        secret_ = "A";
        for (int i = 0; i < 32; ++i) secret_ += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[random() % 32];
    }

    // Starts one side's program; the peer is found at the other's port only.
    void Launch(Side& side, const Side& other, int direction, int duration, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--secret",    secret_,
                                      "--direction", std::to_string(direction),
                                      "--duration",  std::to_string(duration),
                                      "--allowance", "40",
                                      "--pref",      "folder_defaults.known_hosts=127.0.0.1:" + std::to_string(other.port),
                                      "--pref",      std::string("tunnel_protocols=") + GetParam().setting};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--", "--config", side.agent->ConfigPath()});
        side.process = std::make_unique<testsupport::AgentProcess>(QUORBEL_SPEED_PROGRAM, side.agent->Home(), args);
    }

    // The side's program printed its result and exited with 0.
    ::testing::AssertionResult Finishes(Side& side, std::chrono::seconds limit = kStepDeadline) {
        if (!side.process) return ::testing::AssertionFailure() << "not launched";
        const std::optional<int> code = side.process->WaitExit(limit);
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << side.agent->Name() << " " << side.process->Ending() << "\n"
                                             << side.Output() << "\n"
                                             << LogTail(side);
    }

    static std::string LogTail(const Side& side) {
        std::string lines;
        for (const std::string& line : LinesWith(side.agent->Log(), "NET_SPEED")) lines += line + "\n";
        return lines;
    }

    testsupport::TempDir root_{"speed-test-"};
    std::string secret_;
    Side a_;
    Side b_;
};

TEST_P(SpeedTestE2E, TheUploaderOpensAndTheDownloaderReportsEachSecondAndTheAverages) {
    constexpr int kSeconds = 4;
    Launch(a_, b_, 2, kSeconds);
    Launch(b_, a_, 1, kSeconds);
    ASSERT_TRUE(Finishes(a_));
    ASSERT_TRUE(Finishes(b_));
    const std::string idA = SpeedTestShortId(SpeedTestPeerId(a_.agent->Storage()));
    const std::string idB = SpeedTestShortId(SpeedTestPeerId(b_.agent->Storage()));

    const std::vector<std::string> upload = SpeedTestLines(a_.Output(), "status");
    EXPECT_TRUE(SpeedTestHas(upload, "starting speed test, direction: upload")) << a_.Output();
    // The active tunnel may be the one either side opened: any loopback port.
    const std::regex connecting("connecting to peer \\[" + idB +
                                "\\] 127\\.0\\.0\\.1:[0-9]+ transport:" + GetParam().name + " version: 4\\.1\\.1");
    EXPECT_EQ(std::count_if(upload.begin(), upload.end(),
                            [&](const std::string& t) { return std::regex_match(t, connecting); }),
              1)
        << a_.Output();
    EXPECT_TRUE(SpeedTestHas(upload, "connected")) << a_.Output();
    // The uploader measures its encryption once and no transfer rate.
    const std::vector<std::string> ext = SpeedTestLines(a_.Output(), "ext");
    EXPECT_EQ(std::count_if(ext.begin(), ext.end(), [](const std::string& t) { return t.rfind("SSL: ", 0) == 0; }), 1)
        << a_.Output();
    EXPECT_TRUE(SpeedTestRates(upload).empty()) << a_.Output();
    EXPECT_EQ(SpeedTestLines(a_.Output(), "complete"), std::vector<std::string>{""});

    const std::vector<std::string> download = SpeedTestLines(b_.Output(), "status");
    EXPECT_TRUE(SpeedTestHas(download, "starting speed test, direction: download")) << b_.Output();
    EXPECT_TRUE(SpeedTestHas(download, "got incoming connection from peer [" + idA + "]")) << b_.Output();
    EXPECT_FALSE(SpeedTestHas(download, "connected")) << b_.Output();
    const std::vector<double> rates = SpeedTestRates(download);
    EXPECT_EQ(rates.size(), size_t(kSeconds)) << b_.Output();
    const std::vector<std::string> done = SpeedTestLines(b_.Output(), "complete");
    ASSERT_EQ(done.size(), 1u) << b_.Output();
    const std::optional<SpeedTestAverages> averages = SpeedTestParseAverages(done[0]);
    ASSERT_TRUE(averages) << done[0];
    EXPECT_GT(averages->average, 0);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(averages->maximum, *std::max_element(rates.begin(), rates.end())) << done[0];
    EXPECT_NE(averages->minimum, "n/a");
}

TEST_P(SpeedTestE2E, BothWaysOnlyTheGreaterIdOpensAndBothMeasure) {
    constexpr int kSeconds = 3;
    // Both agents run on after their tests, as agents do: a program that quit
    // at once could take the tunnel down before its stream's close reached
    // the peer, which would then see its peer lost.
    Launch(a_, b_, 3, kSeconds, {"--stay", "1"});
    Launch(b_, a_, 3, kSeconds, {"--stay", "1"});
    for (Side* side : {&a_, &b_})
        ASSERT_TRUE(PollUntil([&] { return !SpeedTestLines(side->Output(), "complete").empty(); }))
            << side->agent->Name() << "\n" << side->Output() << "\n" << LogTail(*side);
    for (Side* side : {&a_, &b_})
        ASSERT_EQ(testsupport::StopAgent(*side->process, SIGTERM, kStepDeadline), 0) << side->Output();
    const std::string rawA = SpeedTestPeerId(a_.agent->Storage());
    const std::string rawB = SpeedTestPeerId(b_.agent->Storage());
    ASSERT_EQ(rawA.size(), 20u);
    ASSERT_EQ(rawB.size(), 20u);
    const bool aOpens = std::lexicographical_compare(rawB.begin(), rawB.end(), rawA.begin(), rawA.end(),
                                                     [](char x, char y) { return uint8_t(x) < uint8_t(y); });
    Side& opener = aOpens ? a_ : b_;
    Side& other = aOpens ? b_ : a_;
    const std::string openerId = SpeedTestShortId(aOpens ? rawA : rawB);
    // Each side measures for its own duration from its own start: the opener
    // from "connected", the other from the accepted stream, each on its own
    // second boundaries. The first to finish closes the stream, which ends
    // the other's test with the seconds it had measured by then.
    size_t mostRates = 0;
    for (Side* side : {&opener, &other}) {
        const std::vector<std::string> status = SpeedTestLines(side->Output(), "status");
        EXPECT_TRUE(SpeedTestHas(status, "starting speed test, direction: upload/download")) << side->Output();
        const bool connects = std::any_of(status.begin(), status.end(), [](const std::string& t) {
            return t.rfind("connecting to peer [", 0) == 0;
        });
        EXPECT_EQ(connects, side == &opener) << side->Output();
        EXPECT_EQ(SpeedTestHas(status, "got incoming connection from peer [" + openerId + "]"), side == &other)
            << side->Output();
        const size_t rates = SpeedTestRates(status).size();
        EXPECT_GE(rates, 1u) << side->Output();
        EXPECT_LE(rates, size_t(kSeconds)) << side->Output();
        mostRates = std::max(mostRates, rates);
        const std::vector<std::string> done = SpeedTestLines(side->Output(), "complete");
        ASSERT_EQ(done.size(), 1u) << side->Output();
        const std::optional<SpeedTestAverages> averages = SpeedTestParseAverages(done[0]);
        ASSERT_TRUE(averages) << done[0];
        EXPECT_GT(averages->average, 0) << done[0];
    }
    // The side that finished first measured every second of its duration.
    EXPECT_EQ(mostRates, size_t(kSeconds)) << opener.Output() << "\n" << other.Output();
}

// A released tunnel still carries its streams' close to the peer.
class SpeedTestEarlyClose : public SpeedTestE2E {};

TEST_P(SpeedTestEarlyClose, AnEarlyCloseGivesTheAveragesOfTheTimeMeasured) {
    // The uploader ends after 3 seconds and its agent runs on, as an agent
    // does after its test; the downloader was to run 30.
    Launch(a_, b_, 2, 3, {"--stay", "1"});
    Launch(b_, a_, 1, 30);
    ASSERT_TRUE(Finishes(b_, std::chrono::seconds(20)));
    // The uploader's own line may come a moment after the close it sent.
    EXPECT_TRUE(PollUntil([&] { return !SpeedTestLines(a_.Output(), "complete").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(SpeedTestLines(a_.Output(), "complete"), std::vector<std::string>{""}) << a_.Output();
    ASSERT_EQ(testsupport::StopAgent(*a_.process, SIGTERM, kStepDeadline), 0) << a_.Output();
    const std::vector<double> rates = SpeedTestRates(SpeedTestLines(b_.Output(), "status"));
    ASSERT_FALSE(rates.empty()) << b_.Output();
    EXPECT_LT(rates.size(), 10u) << b_.Output();
    const std::vector<std::string> done = SpeedTestLines(b_.Output(), "complete");
    ASSERT_EQ(done.size(), 1u) << b_.Output();
    const std::optional<SpeedTestAverages> averages = SpeedTestParseAverages(done[0]);
    ASSERT_TRUE(averages) << done[0];
    // Divided by the 30 seconds asked for it would fall far below every
    // second's rate; the bytes of the measured time keep it among them.
    const double slowest = *std::min_element(rates.begin(), rates.end());
    EXPECT_GT(averages->average, slowest / 3) << done[0];
}

TEST_P(SpeedTestE2E, DestroyingARunningUploadStopsItsBenchmarkAndTheProcessEndsCleanly) {
    // No downloader: the uploader is still searching, its benchmark running.
    Launch(a_, b_, 2, 20, {"--stop-after", "0"});
    ASSERT_TRUE(Finishes(a_));
    EXPECT_EQ(SpeedTestLines(a_.Output(), "stopped"), std::vector<std::string>{""}) << a_.Output();
    EXPECT_TRUE(SpeedTestLines(a_.Output(), "ext").empty()) << a_.Output();
    EXPECT_TRUE(SpeedTestLines(a_.Output(), "complete").empty()) << a_.Output();
}

// uTP3 needs feature 5, which only a program that embeds the core enables.
INSTANTIATE_TEST_SUITE_P(Transports, SpeedTestE2E,
                         ::testing::Values(SpeedTestTransport{"tcp", "TCP", {}},
                                           SpeedTestTransport{"utp3", "uTP3", {"--feature", "5"}}),
                         [](const ::testing::TestParamInfo<SpeedTestTransport>& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Transports, SpeedTestEarlyClose,
                         ::testing::Values(SpeedTestTransport{"tcp", "TCP", {}},
                                           SpeedTestTransport{"utp3", "uTP3", {"--feature", "5"}}),
                         [](const ::testing::TestParamInfo<SpeedTestTransport>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
