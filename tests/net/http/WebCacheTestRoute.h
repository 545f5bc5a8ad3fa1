#pragma once
// A web UI route for tests of the session cache, on real request handlers:
//   /gui/new          a new session (confirmed by this request); the body is its identifier
//   /gui/page?...     pageTemplate with a new session's identifier put for @SID@
//   /gui/poll?sid=ID  a long poll on the session (parked, or answered with its error)
//   /gui/report?sid=ID&got=LIST   what a page received

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http/HttpRequestHandler.h"
#include "net/http/HttpServer.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"

class WebCacheTestRoute final : public HttpServer::Route {
public:
    // Network thread.
    // Takes every head; the whole request goes to Handle.
    HttpServer::Admission Admit(std::shared_ptr<HttpServer::Request> requestHeld,
                                std::shared_ptr<HttpServer::IncomingConnection> connection) override {
        return {[this, requestHeld, connection] { Handle(requestHeld, connection); }, kMaxHttpBodyLength};
    }
    void Handle(std::shared_ptr<HttpServer::Request> requestHeld, std::shared_ptr<HttpServer::IncomingConnection> connection) {
        const HttpServer::Request& request = *requestHeld;
        auto handler = std::make_shared<HttpServer::RequestHandler>(request, std::move(connection));
        const std::string& path = request.path;
        if (path.rfind("/gui/new", 0) == 0) {
            handler->GetSession(true);
            handler->SendResponse(HttpServer::Response(std::string(handler->SessionId().Text()), "text/plain"));
        } else if (path.rfind("/gui/page", 0) == 0) {
            handler->GetSession(true);
            std::string page = PageTemplate();
            for (size_t at; (at = page.find("@SID@")) != std::string::npos;) page.replace(at, 5, handler->SessionId().Text());
            handler->SendResponse(HttpServer::Response(page, "text/html"));
        } else if (path.rfind("/gui/poll", 0) == 0) {
            handler->SetSessionId(request.GetParam("sid").c_str());
            handler->RegisterAsPending(request.params, "events");
            std::lock_guard<std::mutex> hold(lock);
            if (!handler->Responded()) ++parked[request.GetParam("sid")];
            changed.notify_all();
        } else if (path.rfind("/gui/report", 0) == 0) {
            handler->SendResponse(HttpServer::Response(200));
            std::lock_guard<std::mutex> hold(lock);
            reports[request.GetParam("sid")] = request.GetParam("got");
            changed.notify_all();
        } else {
            handler->SendResponse(HttpServer::Response(404));
        }
    }

    // Waits until pred (called under the lock) holds.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), pred);
    }
    int Parked(const std::string& sid) {
        std::lock_guard<std::mutex> hold(lock);
        return parked[sid];
    }

    // Set by the test while the network thread may read it.
    void SetPageTemplate(std::string page) {
        std::lock_guard<std::mutex> hold(lock);
        pageTemplate_ = std::move(page);
    }
    std::string PageTemplate() {
        std::lock_guard<std::mutex> hold(lock);
        return pageTemplate_;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> parked;  // polls parked per session
    std::map<std::string, std::string> reports;

private:
    std::string pageTemplate_;
};

