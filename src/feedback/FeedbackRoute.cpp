#include "feedback/FeedbackRoute.h"

#include <mutex>
#include <utility>

#include "core/base/CoreServices.h"
#include "jqv/ManagementClient.h"
#include "net/http/HttpClientConnection.h"

namespace {

std::mutex g_routeLock;
std::shared_ptr<FeedbackRoute> g_route;

class ConsoleFeedbackRoute final : public FeedbackRoute {
public:
    std::shared_ptr<HttpClientConnection> Send(HttpRequest&& request, Callback callback,
                                               const std::string& token) override {
        CoreServices* core = CoreServices::Get();
        auto* client = core != nullptr && !token.empty() ? dynamic_cast<ManagedClient*>(core->GetConsoleClient())
                                                         : nullptr;
        if (client != nullptr) return client->OpenEventsConnection(std::move(request), std::move(callback), token);
        return HttpClientConnection::SendRequest(std::move(request), std::move(callback), false);
    }
};

}  // namespace

namespace FeedbackRoutes {

void Install(std::shared_ptr<FeedbackRoute> route) {
    std::lock_guard<std::mutex> hold(g_routeLock);
    g_route = std::move(route);
}

void InstallConsoleRoute() { Install(std::make_shared<ConsoleFeedbackRoute>()); }

std::shared_ptr<HttpClientConnection> Send(HttpRequest&& request, FeedbackRoute::Callback callback,
                                           const std::string& token) {
    std::shared_ptr<FeedbackRoute> route;
    {
        std::lock_guard<std::mutex> hold(g_routeLock);
        route = g_route;
    }
    if (route) return route->Send(std::move(request), std::move(callback), token);
    return HttpClientConnection::SendRequest(std::move(request), std::move(callback), false);
}

}  // namespace FeedbackRoutes
