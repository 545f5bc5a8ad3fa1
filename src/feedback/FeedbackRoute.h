#pragma once
// The way a report's requests leave the agent. Whatever route is installed
// sends them; with none, a request goes out on an ordinary connection of the
// HTTP client. The program installs the console route: a console-requested
// report (one with a token) goes along the management client's events
// connection, announced with the token, while a console client runs.
//
// Threads: installed and removed on the core thread; Send runs there too,
// and the callback is delivered on the core message thread.

#include <functional>
#include <memory>
#include <string>

class HttpClientConnection;
class HttpRequest;

class FeedbackRoute {
public:
    using Callback = std::function<void(HttpClientConnection&)>;
    virtual ~FeedbackRoute() = default;
    // The connection in flight, or null when none could be made.
    virtual std::shared_ptr<HttpClientConnection> Send(HttpRequest&& request, Callback callback,
                                                       const std::string& token) = 0;
};

namespace FeedbackRoutes {
// Null restores the HTTP client's own connections.
void Install(std::shared_ptr<FeedbackRoute> route);
// The console route above.
void InstallConsoleRoute();
std::shared_ptr<HttpClientConnection> Send(HttpRequest&& request, FeedbackRoute::Callback callback,
                                           const std::string& token);
}  // namespace FeedbackRoutes
