// Long polls, event delivery and the per-second tick of the web UI session
// cache running at once on their own threads (the check the thread
// sanitizer build runs).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http/HttpServerTestSupport.h"
#include "net/http/WebCacheHttpClient.h"
#include "net/http/WebCacheTestRoute.h"
#include "net/util/WebCache.h"

namespace {

std::atomic<int64_t> g_pollRaceNow{1700000000};
int64_t PollRaceClock() { return g_pollRaceNow.load(); }

bool PollRaceDelivered(const std::string& body) { return body.find("\"value\":[{") != std::string::npos; }

}  // namespace

class WebCachePollRaceTest : public httpservertest::HttpServerFixture {
protected:
    void TearDown() override {
        OnNetworkThread([] {
            WebCache::Clear();
            return 0;
        });
        WebCache::SetClock(nullptr);
        HttpServerFixture::TearDown();
    }
};

TEST_F(WebCachePollRaceTest, PollsDeliveryAndTheTickRunTogether) {
    auto route = std::make_shared<WebCacheTestRoute>();
    HttpServer::Server::Instance().SetWebUiRoute(route);
    const uint16_t port = StartServer();
    ASSERT_NE(port, 0);
    // The cache's clock moves 40 s a tick, so sessions keep leaving the core
    // listeners between polls and joining again at the next one.
    WebCache::SetClock(&PollRaceClock);

    constexpr int kClients = 3;
    constexpr int kPolls = 20;
    std::vector<std::string> sids;
    std::vector<WebCache::WebUISession*> sessions;
    const SockAddr client = SockAddr::FromIPv4(0x7f000001u, 1);
    for (int i = 0; i < kClients; ++i) {
        WebCacheHttpClient http(port);
        std::optional<WebCacheHttpReply> reply = http.Get("/gui/new");
        ASSERT_TRUE(reply);
        sids.push_back(reply->body);
        // Presented again: a full session, which lives through the test.
        sessions.push_back(OnNetworkThread([&] {
            WebUIGuid id;
            id.Assign(reply->body.c_str());
            return WebCache::GetSession(&id, false, &client);
        }));
        ASSERT_NE(sessions.back(), nullptr);
    }

    std::atomic<int> finished{0};
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> pollers;
    for (int i = 0; i < kClients; ++i) {
        pollers.emplace_back([&, i] {
            WebCacheHttpClient http(port);
            for (int k = 0; k < kPolls; ++k) {
                std::optional<WebCacheHttpReply> reply = http.Get("/gui/poll?sid=" + sids[i]);
                if (reply && reply->status == 200 && PollRaceDelivered(reply->body)) ++answered[i];
            }
            ++finished;
        });
    }
    // This thread stands where the core raises events and ticks each second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int next = 0;
    while (finished.load() < kClients && std::chrono::steady_clock::now() < deadline) {
        for (WebCache::WebUISession* session : sessions) session->OnEvent(next, "{\"n\":" + std::to_string(next) + "}", false);
        ++next;
        if (next % 4 == 0) {
            g_pollRaceNow += 40;
            WebCache::SecondsTick();
        }
        Net::GetServicePool().QueueNT([] {});
        std::this_thread::yield();
    }
    for (std::thread& t : pollers) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kPolls) << "client " << i;
}
