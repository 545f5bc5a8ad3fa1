#include "net/http/HttpConnectionPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/Network.h"
#include "net/TCPSocketManager.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpMessageThread.h"
#include "util/print/LogPrint.h"

namespace {

constexpr int kHttpPoolDefaultWorkers = 4;

// Connections go to the HTTP pools in turn.
std::atomic<uint64_t> g_httpPoolRotation{0};

[[noreturn]] void HttpPoolAssert(int line) {
    AssertFailed(QS_ASSERT_SOURCE("net/http/HttpConnectionPool"), line, kAssertCode);
}

// Set once: by the task's answer, or with SE_SHUTTING_DOWN when the thread
// drops the task unrun.
struct HttpPoolAnswer {
    std::promise<std::shared_ptr<HttpServerResponse>> promise;
    bool set = false;
    void Set(std::shared_ptr<HttpServerResponse> response) {
        if (set) return;
        set = true;
        promise.set_value(std::move(response));
    }
    ~HttpPoolAnswer() {
        if (!set) Set(HttpConnectionPool::Synthetic(SE_SHUTTING_DOWN));
    }
};

}  // namespace

std::shared_ptr<HttpServerResponse> HttpConnectionPool::Synthetic(uint64_t code) {
    return std::make_shared<HttpServerResponse>(code, std::string());
}

HttpConnectionPool::HttpConnectionPool(std::shared_ptr<HttpPoolContext> context)
    : threadConfig_(std::make_shared<HttpMsgThreadConfig>(context ? context->completer
                                                                  : std::weak_ptr<WorkCompleter>())),
      context_(context ? std::move(context) : std::make_shared<HttpPoolContext>()) {}

HttpConnectionPool::~HttpConnectionPool() {
    SuspendForNetworkRestart();
    // Requests still queued are answered before the thread ends.
    std::promise<void> done;
    std::future<void> answered = done.get_future();
    if (Post([this, &done] {
            std::deque<Pending> queued = std::move(pendingRequests_);
            pendingRequests_.clear();
            for (Pending& entry : queued) entry.callback(std::move(*Synthetic(SE_SHUTTING_DOWN)));
            done.set_value();
        })) {
        answered.wait();
    }
    threadConfig_.reset();
}

bool HttpConnectionPool::Post(std::function<void()> fn) { return threadConfig_->Post(std::move(fn)); }

bool HttpConnectionPool::IsCurrentThread() const { return threadConfig_->IsCurrentThread(); }

bool HttpConnectionPool::ShuttingDown() const { return context_->isShuttingDown && context_->isShuttingDown(); }

bool HttpConnectionPool::NetworkRunning() const {
    return !context_->isNetworkRunning || context_->isNetworkRunning();
}

uint64_t HttpConnectionPool::RefusalCode() const {
    if (ShuttingDown()) return SE_SHUTTING_DOWN;
    if (suspending_ || !NetworkRunning()) return SE_NET_RESTART;
    return 0;
}

size_t HttpConnectionPool::Capacity() const {
    const int workers = context_->settings ? context_->settings->Get<int>(tsid::disk_worker_pool_size)
                                           : kHttpPoolDefaultWorkers;
    return static_cast<size_t>(std::max(workers, 0)) * 2;
}

void HttpConnectionPool::AddTimer(std::shared_ptr<ThreadTimer> timer) { threadConfig_->AddTimer(std::move(timer)); }

bool HttpConnectionPool::HasCapacity() const { return inFlight_.size() < Capacity(); }

std::string HttpConnectionPool::KeyFor(const HttpRequest& request) const {
    std::string key = request.url.GetScheme();
    key += "://";
    key += request.url.GetHostPort();
    // An unchecked TLS connection never serves a checked request.
    if (request.url.IsSecure() && request.checkCertificate) key += " checked";
    else if (request.url.IsSecure() && g_coreSettings.allow_untrusted_https != 0) key += " unchecked";
    return key;
}

// ---- asynchronous requests

void HttpConnectionPool::SendRequest(HttpRequest&& request, Callback callback, bool post) {
    if (!post) {
        SendRequestInternal(std::move(request), std::move(callback));
        return;
    }
    auto held = std::make_shared<Pending>(Pending{std::move(request), std::move(callback)});
    const bool taken = Post([this, held] { SendRequestInternal(std::move(held->request), std::move(held->callback)); });
    // The thread is gone: nothing would ever answer.
    (void)taken;
}

void HttpConnectionPool::SendRequestInternal(HttpRequest&& request, Callback&& callback) {
    if (const uint64_t refused = RefusalCode()) {
        callback(std::move(*Synthetic(refused)));
        return;
    }
    if (!HasCapacity()) {
        pendingRequests_.push_back(Pending{std::move(request), std::move(callback)});
        return;
    }
    const std::string key = KeyFor(request);
    std::shared_ptr<HttpClientConnection> connection = GetConnection(key);
    if (!connection) {
        callback(std::move(*Synthetic(SE_NET_RESTART)));
        return;
    }
    // Listed first: a connection that cannot send answers at once.
    inFlight_.push_back(connection);
    connection->SendRequest(std::move(request),
                            [this, key, callback = std::move(callback)](HttpClientConnection& done) mutable {
                                std::shared_ptr<HttpClientConnection> holder = Completed(done, key);
                                std::shared_ptr<HttpServerResponse> reply = done.TakeResult();
                                callback(std::move(*reply));
                                done.RecycleBody(std::move(reply->body));
                                StartQueued();
                            });
}

std::shared_ptr<HttpClientConnection> HttpConnectionPool::Completed(HttpClientConnection& connection,
                                                                    const std::string& key) {
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [&](const std::shared_ptr<HttpClientConnection>& c) { return c.get() == &connection; });
    if (it == inFlight_.end()) HttpPoolAssert(208);
    std::shared_ptr<HttpClientConnection> holder = std::move(*it);
    inFlight_.erase(it);
    if (holder->IsOpen() && !suspending_) idleConnections_.push_back(Idle{key, holder});
    return holder;
}

void HttpConnectionPool::StartQueued() {
    if (pendingRequests_.empty() || !HasCapacity()) return;
    Pending next = std::move(pendingRequests_.front());
    pendingRequests_.pop_front();
    SendRequestInternal(std::move(next.request), std::move(next.callback));
}

std::shared_ptr<HttpClientConnection> HttpConnectionPool::GetConnection(const std::string& key) {
    for (auto it = idleConnections_.begin(); it != idleConnections_.end();) {
        if (!it->connection->IsOpen()) {
            it = idleConnections_.erase(it);
            continue;
        }
        if (it->key == key) {
            std::shared_ptr<HttpClientConnection> found = std::move(it->connection);
            idleConnections_.erase(it);
            return found;
        }
        ++it;
    }
    const std::vector<TCPSocketManager*> pools = Net::CopyPools(Net::PoolList::Http);
    if (pools.empty()) return nullptr;
    TCPSocketManager* pool = pools[g_httpPoolRotation.fetch_add(1, std::memory_order_relaxed) % pools.size()];
    if (!pool->accepting() || pool->stopped()) return nullptr;
    std::shared_ptr<HttpClientConnection> connection =
        HttpClientConnection::MakeShared(new HttpClientConnection(pool, true, threadConfig_.get()));
    connection->exemptFromRateLimits =
        !(context_->settings && context_->settings->Get<bool>(tsid::rate_limit_cloud_connections));
    connection->allowUntrustedCertificate = key.ends_with(" unchecked");
    connection->checkCertificate = key.ends_with(" checked");
    return connection;
}

// ---- blocking requests

std::shared_ptr<HttpServerResponse> HttpConnectionPool::SendRequest(HttpRequest&& request) {
    if (ShuttingDown()) return Synthetic(SE_SHUTTING_DOWN);
    auto answer = std::make_shared<HttpPoolAnswer>();
    std::future<std::shared_ptr<HttpServerResponse>> future = answer->promise.get_future();
    auto held = std::make_shared<HttpRequest>(std::move(request));
    {
        auto task = [this, held, answer]() mutable {
            if (const uint64_t refused = RefusalCode()) {
                answer->Set(Synthetic(refused));
                return;
            }
            const std::string key = KeyFor(*held);
            std::shared_ptr<HttpClientConnection> connection = GetConnection(key);
            if (!connection) {
                answer->Set(Synthetic(SE_NET_RESTART));
                return;
            }
            inFlight_.push_back(connection);
            connection->SendRequest(std::move(*held), [this, key, answer](HttpClientConnection& done) {
                std::shared_ptr<HttpClientConnection> holder = Completed(done, key);
                answer->Set(done.TakeResult());
                StartQueued();
            });
        };
        Post(std::move(task));
    }
    answer.reset();
    return future.get();
}

// ---- restarts

void HttpConnectionPool::SuspendForNetworkRestart() {
    std::promise<void> done;
    std::future<void> emptied = done.get_future();
    const bool posted = Post([this, &done] {
        suspending_ = true;
        // Each completion removes its own entry.
        const std::vector<std::shared_ptr<HttpClientConnection>> flying = inFlight_;
        for (const auto& connection : flying) connection->Abort(SE_NET_RESTART);
        // Nothing completes any more that would start them.
        const uint64_t code = ShuttingDown() ? SE_SHUTTING_DOWN : SE_NET_RESTART;
        std::deque<Pending> queued = std::move(pendingRequests_);
        pendingRequests_.clear();
        for (Pending& entry : queued) entry.callback(std::move(*Synthetic(code)));
        for (Idle& idle : idleConnections_) idle.connection->ForceClose();
        idleConnections_.clear();
        inFlight_.clear();
        suspending_ = false;
        done.set_value();
    });
    if (posted) emptied.wait();
    while (threadConfig_->users.load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (posted) {
        std::promise<void> checked;
        std::future<void> seen = checked.get_future();
        Post([this, &checked] {
            if (!idleConnections_.empty()) HttpPoolAssert(296);
            if (!inFlight_.empty()) HttpPoolAssert(297);
            checked.set_value();
        });
        seen.wait();
    }
}
