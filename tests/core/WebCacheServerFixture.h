#pragma once
// The embedded server on a free loopback port with a test web UI route, the
// core message thread running with the web cache's core side, and the
// core's per-second step driving the cache's tick.
//
// The test route:
//   /gui/new          a new session (confirmed by this request); the body is its identifier
//   /gui/page?...     the long-poll page for a browser, with a new session's identifier in it
//   /gui/poll?sid=ID  a long poll on the session (parked, or answered with its error)
//   /gui/report?sid=ID&got=LIST   what a page received
// Events reach sessions the way core events do: on the core thread, through
// the core listener list.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreHooks.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "core/agent/WebCacheCoreSide.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "settings/GlobalSettingsValues.h"
#include "net/http/HttpRequestHandler.h"
#include "net/http/HttpServer.h"
#include "net/http/WebUiConfig.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "net/http/WebCacheTestRoute.h"
#include "net/util/WebCache.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"
#include "util/threads/PosixThread.h"

class WebCacheServerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        // Set before the core thread starts: it reads the hook at every tick.
        CoreHooks::SetSecondsTick([this] {
            if (onTick) onTick();
            WebCache::SecondsTick();
        });
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(testsupport::WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
        WebCacheCoreSide::Install();
        storage_ = std::make_unique<testsupport::TempDir>("webcache-server-");
        webCacheStorage() = storage_->path();
        PlatformApi::SetStoragePathReader([] { return webCacheStorage(); });
        savedConfig_ = GetWebUiServerConfig();
        savedWebUi_ = g_webUiSettings.webui_enable;
        GetWebUiServerConfig().listen = "127.0.0.1:0";
        g_webUiSettings.webui_enable = 1;
        Net::GetServicePool();  // the server listens only while the pool runs
        HttpServer::Server::Instance().SetWebUiRoute(routeHeld);
        HttpServer::Server::Instance().Start();
        port_ = HttpServer::Server::Instance().ListenAddress().port;
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        CloseServer();
        HttpServer::Server::Instance().SetWebUiRoute(nullptr);
        GetWebUiServerConfig() = savedConfig_;
        g_webUiSettings.webui_enable = savedWebUi_;
        PlatformApi::SetStoragePathReader(nullptr);
        OnScm([] { WebCache::Clear(); });
        // Deletions run on the core thread after the listener changes posted
        // before them: no session is left among the listeners.
        int left = -1;
        OnCore([&] {
            left = 0;
            ForEachCoreListener([&](SyncCoreListener* listener) {
                if (dynamic_cast<WebCache::WebUISession*>(listener) != nullptr) ++left;
            });
        });
        EXPECT_EQ(left, 0);
        WebCacheCoreSide::Remove();
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIo_->StopServiceThreads();
        WebCache::SetClock(nullptr);
        MessageThreadFixture::TearDown();
    }

    static std::string& webCacheStorage() {
        static std::string folder;
        return folder;
    }
    static void CloseServer() {
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask close = HttpServer::Server::Instance().Close(scheduler);
        const auto limit = std::chrono::steady_clock::now() + kDeadline;
        while (close.ResumeInnermost()) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "Close did not finish";
                return;
            }
            std::this_thread::yield();
        }
    }
    static void OnScm(std::function<void()> fn) {
        std::promise<void> done;
        Net::GetServicePool().QueueNT([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    static void OnCore(std::function<void()> fn) {
        std::promise<void> done;
        ASSERT_TRUE(SyncMessageThread::Get().PostTask([&] {
            CoreLockGuard lock;
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }
    // Core events for the session named sid: ids first..first+count-1, each
    // value {"n":id}. Then the service loop is woken, as the web UI bridge does.
    static void QueueEvents(const std::string& sid, int first, int count) {
        // The network thread would deliver between two events: it waits until
        // all are queued, so a parked poll gets them together.
        std::promise<void> queued;
        std::shared_future<void> ready = queued.get_future().share();
        std::promise<void> parked;
        Net::GetServicePool().QueueNT([ready, &parked] {
            parked.set_value();
            ready.wait();
        });
        parked.get_future().wait();
        OnCore([&] {
            ForEachCoreListener([&](SyncCoreListener* listener) {
                auto* session = dynamic_cast<WebCache::WebUISession*>(listener);
                if (session == nullptr || !session->Id().Equals(sid.c_str())) return;
                for (int id = first; id < first + count; ++id)
                    session->OnEvent(id, "{\"n\":" + std::to_string(id) + "}", false);
            });
        });
        queued.set_value();
        Net::GetServicePool().QueueNT([] {});
    }

    uint16_t port_ = 0;
    std::shared_ptr<WebCacheTestRoute> routeHeld = std::make_shared<WebCacheTestRoute>();
    WebCacheTestRoute& route = *routeHeld;
    std::unique_ptr<testsupport::TempDir> storage_;
    WebUiServerConfig savedConfig_;
    uint8_t savedWebUi_ = 0;
    std::function<void()> onTick;  // core thread, before the cache's tick
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
};
