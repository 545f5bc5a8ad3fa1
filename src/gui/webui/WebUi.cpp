// The web UI's place in the program: the core's command object and the
// route of the HTTP server.
#include <memory>
#include <mutex>

#include "core/FileSync.h"
#include "core/events/SyncCoreListener.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/WebuiConnection.h"
#include "net/http/HttpServer.h"

namespace {

// Tells the command object of the core's shutdown, on the thread that
// shuts the core down, before the core lock is released.
class WebUiShutdownListener final : public SyncCoreListener {
public:
    void OnShuttingDown() override {
        if (std::shared_ptr<BaseJSApi> api = WebUi::CommandObject()) api->SetShuttingDown();
    }
};

std::mutex g_webUiLock;
std::shared_ptr<BaseJSApi> g_webUiApi;
WebUiShutdownListener g_webUiShutdownListener;

}  // namespace

namespace WebUi {

void Install() {
    auto api = std::make_shared<BaseJSApi>();
    {
        std::lock_guard<std::mutex> hold(g_webUiLock);
        g_webUiApi = api;
    }
    SyncManager::AddListener(CoreListener{&g_webUiShutdownListener, "WebUiShutdown"});
    HttpServer::Server::Instance().SetWebUiRoute(std::make_shared<WebuiRoute>(api));
}

void Uninstall() {
    HttpServer::Server::Instance().SetWebUiRoute(nullptr);
    SyncManager::RemoveListener(&g_webUiShutdownListener);
    std::lock_guard<std::mutex> hold(g_webUiLock);
    g_webUiApi.reset();
}

std::shared_ptr<BaseJSApi> CommandObject() {
    std::lock_guard<std::mutex> hold(g_webUiLock);
    return g_webUiApi;
}

}  // namespace WebUi
