// Web UI long polls through the embedded server, with events raised on the
// core thread: refusals of sessions that are not full yet, the cap on parked
// polls, the cap on queued events, and a headless browser's page.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http/WebCacheHttpClient.h"
#include "core/WebCacheServerFixture.h"
#include "errors/SyncErrors.h"
#include "support/AgentProcess.h"

namespace {

std::string NewSessionId(uint16_t port) {
    WebCacheHttpClient client(port);
    std::optional<WebCacheHttpReply> reply = client.Get("/gui/new");
    if (!reply || reply->status != 200) return {};
    return reply->body;
}

// The "n" values of a delivery {"value":[{"id":..,"time":..,"value":"{\"n\":N}"},..]}.
std::vector<int> DeliveredNumbers(const std::string& json) {
    std::vector<int> out;
    for (size_t at = json.find("\\\"n\\\":"); at != std::string::npos; at = json.find("\\\"n\\\":", at + 1))
        out.push_back(std::atoi(json.c_str() + at + 6));
    return out;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> out;
    for (int n = first; n <= last; ++n) out.push_back(n);
    return out;
}

}  // namespace

TEST_F(WebCacheServerTest, ALongPollOnASessionThatIsNotFullIsRefused) {
    // A poll without an identifier makes a new guest; an unknown identifier
    // does too. Either is refused at once.
    for (const char* path : {"/gui/poll", "/gui/poll?sid=00000000000000000000"}) {
        WebCacheHttpClient client(port_);
        std::optional<WebCacheHttpReply> reply = client.Get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200) << path;
        EXPECT_NE(reply->body.find("\"status\":" + std::to_string(SE_WU_CONNECTION_NOT_INITIALIZED)), std::string::npos)
            << path << ": " << reply->body;
    }
    // The identifier handed out by a page is a full session at its first poll.
    const std::string sid = NewSessionId(port_);
    ASSERT_EQ(sid.size(), 20u);
    std::thread poll([&] {
        WebCacheHttpClient client(port_);
        std::optional<WebCacheHttpReply> reply = client.Get("/gui/poll?sid=" + sid);
        ASSERT_TRUE(reply);
        EXPECT_EQ(DeliveredNumbers(reply->body), std::vector<int>{7});
    });
    ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == 1; }));
    QueueEvents(sid, 7, 1);
    poll.join();
}

TEST_F(WebCacheServerTest, ASixthParkedPollAnswersTheOldest) {
    const std::string sid = NewSessionId(port_);
    ASSERT_EQ(sid.size(), 20u);
    std::vector<std::optional<WebCacheHttpReply>> replies(6);
    std::vector<std::thread> polls;
    for (int i = 0; i < 6; ++i) {
        polls.emplace_back([this, &sid, &replies, i] {
            WebCacheHttpClient client(port_);
            replies[i] = client.Get("/gui/poll?sid=" + sid);
        });
        // One at a time, so the order of parking is known.
        ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == i + 1; }));
    }
    polls[0].join();
    ASSERT_TRUE(replies[0]);
    EXPECT_EQ(replies[0]->status, 500);
    EXPECT_NE(replies[0]->body.find("Too many open connections.  Closing the oldest one."), std::string::npos)
        << replies[0]->body;
    // The other five get the next events.
    QueueEvents(sid, 1, 2);
    for (int i = 1; i < 6; ++i) {
        polls[i].join();
        ASSERT_TRUE(replies[i]) << i;
        EXPECT_EQ(replies[i]->status, 200);
        EXPECT_EQ(DeliveredNumbers(replies[i]->body), Range(1, 2)) << i;
    }
}

TEST_F(WebCacheServerTest, TwentySixQueuedEventsReachTheNextPollAsTheTwentyFiveNewestOldestFirst) {
    const std::string sid = NewSessionId(port_);
    ASSERT_EQ(sid.size(), 20u);
    WebCacheHttpClient client(port_);
    // The first poll subscribes the session; its event answers it.
    std::thread first([&] {
        std::optional<WebCacheHttpReply> reply = client.Get("/gui/poll?sid=" + sid);
        ASSERT_TRUE(reply);
        EXPECT_EQ(DeliveredNumbers(reply->body), std::vector<int>{1});
    });
    ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == 1; }));
    QueueEvents(sid, 1, 1);
    first.join();
    // No poll waits now: 26 events queue, and the next poll gets the newest 25.
    QueueEvents(sid, 100, 26);
    std::optional<WebCacheHttpReply> reply = client.Get("/gui/poll?sid=" + sid);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(DeliveredNumbers(reply->body), Range(101, 125));
    EXPECT_NE(reply->body.find("\"time\":"), std::string::npos) << reply->body;
}

TEST_F(WebCacheServerTest, ClosingTheServerLetsParkedPollsGo) {
    const std::string sid = NewSessionId(port_);
    ASSERT_EQ(sid.size(), 20u);
    std::optional<WebCacheHttpReply> reply;
    std::thread poll([&] {
        WebCacheHttpClient client(port_);
        reply = client.Get("/gui/poll?sid=" + sid);
    });
    ASSERT_TRUE(route.WaitFor([&] { return route.parked[sid] == 1; }));
    CloseServer();
    poll.join();  // the connection closed without an answer
    EXPECT_FALSE(reply);
}

TEST_F(WebCacheServerTest, AHeadlessBrowserPageReceivesCoreEventsInOrderAndASecondTabHasItsOwnSession) {
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is missing: run scripts/install-deps.sh";
    // The first tab opens the second; each polls until it has five events,
    // then reports them.
    route.SetPageTemplate(R"(<!doctype html><html><body><script>
const sid = "@SID@";
if (location.search === "?first") window.open("/gui/page?second");
(async () => {
  const got = [];
  while (got.length < 5) {
    const reply = await fetch("/gui/poll?sid=" + sid);
    const json = await reply.json();
    if (Array.isArray(json.value)) for (const e of json.value) got.push(JSON.parse(e.value).n);
  }
  await fetch("/gui/report?sid=" + sid + "&got=" + got.join(","));
})();
</script></body></html>)");
    const testsupport::TempDir profile("webcache-browser-");
    ASSERT_FALSE(profile.path().empty());
    // The browser makes its own temporary folders (the single-instance
    // socket's among them) in TMPDIR and leaves them when it is killed.
    ASSERT_TRUE(std::filesystem::create_directory(profile / "tmp"));
    {
        testsupport::AgentProcess browser(
            "/usr/bin/env", profile.path(),
            {"TMPDIR=" + (profile / "tmp"), "/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-popup-blocking",
             "--user-data-dir=" + (profile / "profile"),
             "http://127.0.0.1:" + std::to_string(port_) + "/gui/page?first"});
        // Both tabs' sessions have parked a poll.
        std::vector<std::string> sids;
        ASSERT_TRUE(route.WaitFor([&] {
            sids.clear();
            for (const auto& [sid, count] : route.parked)
                if (count > 0) sids.push_back(sid);
            return sids.size() == 2;
        })) << browser.Output();
        EXPECT_NE(sids[0], sids[1]);
        // Each session gets its own numbers, in two batches.
        for (size_t i = 0; i < sids.size(); ++i) QueueEvents(sids[i], 100 * static_cast<int>(i + 1), 2);
        for (size_t i = 0; i < sids.size(); ++i) QueueEvents(sids[i], 100 * static_cast<int>(i + 1) + 2, 3);
        ASSERT_TRUE(route.WaitFor([&] { return route.reports.size() == 2; })) << browser.Output();
        for (size_t i = 0; i < sids.size(); ++i) {
            const int base = 100 * static_cast<int>(i + 1);
            EXPECT_EQ(route.reports[sids[i]], std::to_string(base) + "," + std::to_string(base + 1) + "," +
                                                  std::to_string(base + 2) + "," + std::to_string(base + 3) + "," +
                                                  std::to_string(base + 4))
                << sids[i];
        }
    }
}
