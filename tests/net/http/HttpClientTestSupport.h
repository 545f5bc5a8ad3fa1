#pragma once
// The network as the HTTP client tests run it: the real network layer
// started with one TCP pool, a link that hands out the test's settings, and
// a real HTTP message thread that plays the connections' message thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/Network.h"
#include "net/TCPSocketManager.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpMessageThread.h"
#include "net/util/InterfaceBindings.h"
#include "net/QuietCoreLink.h"

class HttpClientTestLink : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> settings;
    // Null: host names do not resolve.
    std::shared_ptr<DnsResolver> resolver;
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
    std::shared_ptr<DnsResolver> GetDnsResolver() override { return resolver; }
};

// What one exchange gave its completion function.
struct HttpClientOutcome {
    uint64_t error = 0;
    std::string errorText;
    int status = 0;
    std::string body;
    HttpClientConnection::ConnState state = HttpClientConnection::ConnState::New;
    int calls = 0;
};

class HttpClientNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        link.settings = settings;
        previousNoIpv6 = g_coreSettings.net_disable_incoming_ipv6;
        g_coreSettings.net_disable_incoming_ipv6 = 1;
        Net::SetCoreLink(&link);
        InterfaceBindings::Init("", "");
        Net::Start(settings);
        delivery = std::make_unique<HttpMsgThreadConfig>(std::weak_ptr<WorkCompleter>());
    }
    void TearDown() override {
        // The connections go on their network thread, then on this thread.
        for (int i = 0; i < 3000 && delivery->users.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(delivery->users.load(), 0);
        delivery.reset();
        Net::Stop();
        InterfaceBindings::Reset();
        Net::SetCoreLink(nullptr);
        g_coreSettings.net_disable_incoming_ipv6 = previousNoIpv6;
        g_coreSettings.allow_untrusted_https = 0;
    }

    ConnectionPool* NetPool() { return Net::CopyPools(Net::PoolList::Tcp).front(); }

    // Runs fn on the message thread and waits for it.
    void OnThread(const std::function<void()>& fn) {
        std::promise<void> done;
        delivery->Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::shared_ptr<HttpClientConnection> NewConnection(bool keepAlive) {
        return HttpClientConnection::MakeShared(new HttpClientConnection(NetPool(), keepAlive, delivery.get()));
    }

    // Sends on the message thread; the outcome once the completion ran
    // (guard seconds at most, against hanging). extra runs inside the
    // completion.
    HttpClientOutcome Exchange(const std::shared_ptr<HttpClientConnection>& connection, HttpRequest&& request,
                               bool whenConnected = false,
                               std::function<void(HttpClientConnection&)> extra = nullptr, int guard = 30) {
        auto outcome = std::make_shared<HttpClientOutcome>();
        auto done = std::make_shared<std::promise<void>>();
        auto held = std::make_shared<HttpRequest>(std::move(request));
        delivery->Post([=] {
            HttpClientConnection::Callback callback = [=](HttpClientConnection& c) {
                HttpServerResponse& r = c.result();
                outcome->error = r.errorCode;
                outcome->errorText = r.errorText;
                outcome->status = r.status;
                outcome->body = r.GetBodyAsString();
                if (extra) extra(c);
                outcome->state = c.connectionState();
                if (++outcome->calls == 1) done->set_value();
            };
            if (whenConnected) {
                connection->SendRequestWhenConnected(std::move(*held), callback);
            } else {
                connection->SendRequest(std::move(*held), callback);
            }
        });
        if (done->get_future().wait_for(std::chrono::seconds(guard)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << guard << " s";
            return {};
        }
        HttpClientOutcome copy;
        OnThread([&] { copy = *outcome; });
        return copy;
    }

    std::shared_ptr<TransferSettings> settings;
    HttpClientTestLink link;
    std::unique_ptr<HttpMsgThreadConfig> delivery;
    uint8_t previousNoIpv6 = 0;
};
