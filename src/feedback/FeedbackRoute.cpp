#include "feedback/FeedbackRoute.h"

#include <utility>

#include "net/http/HttpClientConnection.h"

namespace {

std::shared_ptr<FeedbackRoute>& InstalledRoute() {
    static std::shared_ptr<FeedbackRoute> route;
    return route;
}

}  // namespace

namespace FeedbackRoutes {

void Install(std::shared_ptr<FeedbackRoute> route) { InstalledRoute() = std::move(route); }

std::shared_ptr<HttpClientConnection> Send(HttpRequest&& request, FeedbackRoute::Callback callback,
                                           const std::string& token) {
    if (const std::shared_ptr<FeedbackRoute> route = InstalledRoute())
        return route->Send(std::move(request), std::move(callback), token);
    return HttpClientConnection::SendRequest(std::move(request), std::move(callback), false);
}

}  // namespace FeedbackRoutes
