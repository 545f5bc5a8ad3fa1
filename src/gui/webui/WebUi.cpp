// The web UI's place in the program: the core's command object and the
// route of the HTTP server.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/CoreServices.h"
#include "events/SyncCoreListener.h"
#include "gui/webui/AgentJSApi.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/SyncUIListener.h"
#include "gui/webui/WebuiConnection.h"
#include "net/http/HttpServer.h"
#include "net/util/WebCache.h"

namespace {

// Tells the command object of the core's shutdown, on the thread that
// shuts the core down, before the core lock is released.
class WebUiShutdownListener final : public SyncCoreListener {
public:
    void OnShuttingDown() override {
        if (std::shared_ptr<BaseJSApi> api = WebUi::CommandObject()) api->SetShuttingDown();
    }
};

// A listening web UI session's ear on the core: the page's numbered
// callbacks go into the session's queue, which its long polls take.
class WebUiSessionRelay final : public SyncUIEventCallbackListener {
public:
    explicit WebUiSessionRelay(WebCache::WebUISession* session) : session_(session) {}
    bool OnEvent(int32_t callbackId, const std::string& json, bool canDefer) override {
        return session_->OnEvent(callbackId, json, canDefer);
    }

private:
    WebCache::WebUISession* session_;
};

// Core thread: a relay lives from the session's registration until it left
// the core's listeners.
class WebUiSessionRelays final : public WebCache::SessionRelays {
public:
    SyncCoreListener* Make(WebCache::WebUISession* session) override { return new WebUiSessionRelay(session); }
    void Drop(SyncCoreListener* relay) override { delete static_cast<WebUiSessionRelay*>(relay); }
};

std::mutex g_webUiLock;
WebUiSessionRelays g_webUiRelays;
std::shared_ptr<BaseJSApi> g_webUiApi;
WebUiShutdownListener g_webUiShutdownListener;

}  // namespace

namespace WebUi {

void Install() {
    std::shared_ptr<BaseJSApi> api = MakeAgentJSApi();
    {
        std::lock_guard<std::mutex> hold(g_webUiLock);
        g_webUiApi = api;
    }
    CoreServices::AddListener(CoreListener{&g_webUiShutdownListener, "WebUiShutdown"});
    WebCache::SetSessionRelays(&g_webUiRelays);
    HttpServer::Server::Instance().SetWebUiRoute(std::make_shared<WebuiRoute>(api));
}

void Uninstall() {
    HttpServer::Server::Instance().SetWebUiRoute(nullptr);
    WebCache::SetSessionRelays(nullptr);
    CoreServices::RemoveListener(&g_webUiShutdownListener);
    std::lock_guard<std::mutex> hold(g_webUiLock);
    g_webUiApi.reset();
}

std::shared_ptr<BaseJSApi> CommandObject() {
    std::lock_guard<std::mutex> hold(g_webUiLock);
    return g_webUiApi;
}

}  // namespace WebUi
