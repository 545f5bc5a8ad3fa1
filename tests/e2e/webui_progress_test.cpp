// A folder's progress as the web UI reads it while real agents transfer:
// the receiver's "getsyncfolders" polled 50 times a second while
// the sender's user copies large files into the folder one after another, so
// that more arrives to download while the first files are on their way.
// Within the transfer the download figure never goes back, and the folder
// reads 100 once every file is there. Beside the polls the shipped page
// watches the same folder in headless Chromium
// (tests/support/webdriver/check_webui_progress.py): what it shows of the
// state, the figures and the speed holds together. A run of downloads ends
// when the figure reads 100; what comes after it starts a run of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"

namespace webui_progress_test {

constexpr const char* kUser = "progressuser";
constexpr const char* kPassword = "progress pass 3";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr uint64_t kLargeFile = uint64_t{40} << 20;
constexpr int kLargeFiles = 10;
// The user's copy: what it writes at once, and the pause after.
constexpr uint64_t kCopyChunk = uint64_t{4} << 20;
constexpr std::chrono::milliseconds kCopyPause{15};
constexpr const char* kPollRate = "50/s";
constexpr int kPollsPerBatch = 50;
// The polls that run while the files are copied in.
constexpr int kPollsWhileCopying = 200;

struct Sample {
    int status = 0;
    int down = 0;
    int up = 0;
};

// The number after "key": in text from pos on; -1 when absent.
int NumberAfter(const std::string& text, const std::string& key, size_t pos, size_t end) {
    const size_t found = text.find("\"" + key + "\":", pos);
    if (found == std::string::npos || found >= end) return -1;
    return std::atoi(text.c_str() + found + key.size() + 3);
}

// The folder's status, down_status and up_status from each getsyncfolders
// reply in text (replies one after another; each holds the one folder, its
// keys in byte order, so the folder's "status" is the one before "stopped").
std::vector<Sample> ReadSamples(const std::string& text) {
    std::vector<Sample> samples;
    const std::string start = "{\"folders\":[";
    for (size_t pos = text.find(start); pos != std::string::npos;) {
        const size_t next = text.find(start, pos + 1);
        const size_t end = next == std::string::npos ? text.size() : next;
        const size_t stopped = text.find(",\"stopped\":", pos);
        const size_t status = stopped != std::string::npos ? text.rfind("\"status\":", stopped) : std::string::npos;
        Sample sample;
        sample.down = NumberAfter(text, "down_status", pos, end);
        sample.up = NumberAfter(text, "up_status", pos, end);
        sample.status = status != std::string::npos && status > pos ? NumberAfter(text, "status", status, end) : -1;
        if (sample.down >= 0 && sample.up >= 0 && sample.status >= 0 && stopped < end) samples.push_back(sample);
        pos = next;
    }
    return samples;
}

TEST(WebUiProgressTest, TheDownloadFigureNeverGoesBackWhileFilesArrive) {
    for (const char* tool : {kCurl, kPython, "/usr/bin/chromium", "/usr/bin/chromedriver"}) {
        ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
    testsupport::TempDir root("webui-progress-");
    testsupport::HeldLoopbackPort portA, portB, web;
    const uint16_t a = portA.port(), b = portB.port(), webPort = web.port();
    portA.Release();
    portB.Release();
    web.Release();
    const std::string source = root.path() + "/source";
    const std::string received = root.path() + "/received";
    const std::string staging = root.path() + "/staging";
    ::mkdir(source.c_str(), 0700);
    const std::string secret = "A" + std::string(32, 'P');

    e2e::Agent sender("progress-sender", root.path() + "/home-a");
    e2e::Agent receiver("progress-receiver", root.path() + "/home-b");
    for (e2e::Agent* agent : {&sender, &receiver}) {
        ::mkdir(agent->Home().c_str(), 0700);
        ::mkdir(agent->Storage().c_str(), 0700);
    }
    const testsupport::ToolRun writer =
        testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root.path(), {receiver.Storage(), kUser, kPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    sender.Configure(a, b, {{source, secret}});
    receiver.Configure(b, a, {{received, secret}},
                       "\"agree_to_EULA\": \"yes\",\n  \"webui\": {\"listen\": \"127.0.0.1:" + std::to_string(webPort) +
                           "\"},\n  ");
    ASSERT_TRUE(sender.Start());
    // Folders from the configuration file turn the web UI off unless the
    // debug features allow both (0x80).
    ::setenv("ORVANTI_SYNC_DEBUG_LOG", "FFFFFFFF", 1);
    ::setenv("ORVANTI_SYNC_DEBUG_FEATURES", "80", 1);
    const ::testing::AssertionResult started = receiver.Start();
    ::unsetenv("ORVANTI_SYNC_DEBUG_LOG");
    ::unsetenv("ORVANTI_SYNC_DEBUG_FEATURES");
    ASSERT_TRUE(started);
    ASSERT_TRUE(e2e::PollUntil([&] { return testsupport::ConnectsToLoopback(webPort); })) << receiver.LogSinceStart();

    const std::string url = "http://127.0.0.1:" + std::to_string(webPort);
    const std::string jar = root.path() + "/cookies";
    const auto curl = [&](const std::string& target) {
        return testsupport::ParseCurlReply(
            testsupport::RunTool(kCurl, root.path(),
                                 {"-s", "-i", "--max-time", "30", "-c", jar, "-b", jar, "-u",
                                  std::string(kUser) + ":" + kPassword, url + target})
                .output);
    };
    const std::string token = testsupport::WebUiTokenOf(curl("/gui/token.html"));
    ASSERT_FALSE(token.empty());

    // The two agents have met and agree on the empty folder.
    ASSERT_TRUE(e2e::PollUntil([&] {
        const std::vector<Sample> read = ReadSamples(curl("/gui/?action=getsyncfolders&token=" + token).body);
        return !read.empty() && read.back().status == 7;
    }, std::chrono::seconds(120))) << receiver.LogSinceStart();

    // Polls one after another on one connection, at a pace that leaves the
    // agent's web UI (on its core thread) to the page as well.
    const std::string poll = url + "/gui/?action=getsyncfolders&token=" + token;
    const auto polls = [&](int count) {
        std::vector<std::string> args{"-s", "--rate", kPollRate, "-b", jar, "-u", std::string(kUser) + ":" + kPassword};
        for (int i = 0; i < count; ++i) args.push_back(poll);
        return args;
    };
    ::mkdir((root.path() + "/poll").c_str(), 0700);
    const std::string last = received + "/large-" + std::to_string(kLargeFiles - 1) + ".bin";
    testsupport::AgentProcess page(kPython, root.path(),
                                   {std::string(QUORBEL_SOURCE_DIR) + "/tests/support/webdriver/check_webui_progress.py",
                                    "--url", url, "--user", kUser, "--password", kPassword, "--folder", "received",
                                    "--until", last});
    ASSERT_TRUE(e2e::PollUntil([&] { return page.Output().find("watching") != std::string::npos || !page.Running(); },
                               std::chrono::seconds(90)));
    ASSERT_NE(page.Output().find("watching"), std::string::npos) << page.Ending() << "\n" << page.Output();
    testsupport::AgentProcess whileCopying(kCurl, root.path() + "/poll", polls(kPollsWhileCopying));
    // As a copy writes them: in place, a chunk at a time, so the sender
    // may see a file while it still grows.
    const std::string chunk = e2e::RandomBytes(kCopyChunk, 7);
    for (int i = 0; i < kLargeFiles; ++i) {
        std::ofstream out(source + "/large-" + std::to_string(i) + ".bin", std::ios::binary);
        for (uint64_t written = 0; written < kLargeFile; written += kCopyChunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out << i << ':' << written;
            out.flush();
            std::this_thread::sleep_for(kCopyPause);
        }
    }
    const e2e::Tree expected = e2e::ReadTree(source, false);
    EXPECT_EQ(whileCopying.WaitExit(std::chrono::seconds(60)), 0) << whileCopying.Ending();
    std::vector<Sample> samples = ReadSamples(whileCopying.Output());
    // Then batches until one after every file arrived that ends reading 100
    // (the sizes are counted at the folder's next statistics pass). The waits
    // stay within the test's time limit, so a stall prints the receiver's log.
    bool arrived = false;
    EXPECT_TRUE(e2e::PollUntil([&] {
        const bool done = arrived;
        for (const Sample& each : ReadSamples(testsupport::RunTool(kCurl, root.path(), polls(kPollsPerBatch)).output))
            samples.push_back(each);
        arrived = e2e::ReadTree(received, false) == expected && e2e::PartialFiles(received).empty();
        return done && !samples.empty() && samples.back().down == 100;
    }, std::chrono::seconds(90))) << receiver.LogSinceStart();

    ASSERT_EQ(page.WaitExit(std::chrono::seconds(200)), 0) << page.Ending() << "\n" << page.Output();
    for (const char* line : {"ok: the page showed the files moving, with a speed",
                             "ok: the receiving folder never reads an upload",
                             "ok: a folder shown synced never sits beside a speed",
                             "ok: within each run of downloads the download figure never goes back"}) {
        EXPECT_NE(page.Output().find(line), std::string::npos) << line << "\n" << page.Output();
    }

    std::string trace;
    for (const Sample& s : samples)
        trace += std::to_string(s.status) + ":" + std::to_string(s.down) + "/" + std::to_string(s.up) + " ";
    int syncing = 0;
    int previous = -1;
    for (const Sample& s : samples) {
        if (s.down == 100) {
            previous = -1;
            continue;
        }
        ++syncing;
        // The next run's 0: a run that ended while more files were already
        // waiting starts the next with its count set back, its 100 unread.
        if (s.down == 0) previous = 0;
        EXPECT_GE(s.down, previous) << "the download figure went back\n" << trace;
        previous = s.down;
    }
    EXPECT_GT(syncing, 3) << "too few samples during the transfer to tell\n" << trace;
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().down, 100) << trace;
    std::cout << "samples (status:down/up): " << trace << std::endl;
    EXPECT_TRUE(receiver.Stop(SIGTERM));
    EXPECT_TRUE(sender.Stop(SIGTERM));
}

}  // namespace webui_progress_test
