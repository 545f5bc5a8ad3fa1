#pragma once
// Cloud requests and the connection that sends them: the one road by which
// cloud code sends a REST request. A connection holds a private copy of one
// storage key's credentials (from the registry, CloudStorage), refreshes it
// when it has expired, answers locally when credentials are missing or not
// valid, sends each attempt through the cloud HTTP pool (the torrent
// session's), retries failed exchanges with growing pauses, and hands every
// reply to the request, whose response the caller reads afterwards.
//
// A request class offers OnResponse (one reply: true when the exchange is
// complete, false to send the next page at once) and Reset (before every
// attempt after the first), and for the providers this agent speaks
// BuildHttpRequest (the credentials in, the signed request out); one that
// offers Refused and answers true is handed back unsent. A request
// of a provider without it is answered "This cloud storage cannot be
// reached by this agent" without any traffic.
//
// Threads: Request blocks its caller through every attempt and pause,
// normally a worker thread. On the core thread it is allowed once at a time
// (a second one nested in it fails with an error), marks the thread as
// blocked in a request and pauses 1000 ms between attempts. A connection has
// no lock: its owner uses it from one thread at a time.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "cloud/CloudResponse.h"
#include "cloud/CloudStorage.h"
#include "core/state/SettingsFile.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"
#include "util/threads/ThreadTimer.h"

class CloudRequest {
public:
    virtual ~CloudRequest() = default;
    // One reply; true: the exchange is complete, false: send again at once
    // (the next page).
    virtual bool OnResponse(const HttpServerResponse& reply) {
        response = CloudResponse(reply);
        return true;
    }
    // Forgets what earlier attempts gathered.
    virtual void Reset() {}

    CloudResponse response;

protected:
    CloudRequest() = default;
};

// Where the connection's pauses pass. The agent's waits on the steady clock;
// a test's records them.
class CloudClock {
public:
    virtual ~CloudClock() = default;
    virtual void Pause(std::chrono::milliseconds pause) = 0;
    // A wait finer than milliseconds (a copy monitor's polls).
    virtual void PauseMicros(std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }
    // The delay an asynchronous attempt's timer is armed with for a pause.
    virtual int64_t TimerDelayMs(int64_t pauseMs) { return pauseMs; }
    static CloudClock& Real();
};

// What a connection sends through and pauses on: the agent's are the torrent
// session's HTTP pool (null while the network is stopped) and the steady clock.
struct CloudTransport {
    HttpConnectionPool* pool = nullptr;
    CloudClock* clock = nullptr;
    static CloudTransport Agent();
};

// The answer of a request that was never sent.
inline constexpr char kCloudUnreachableText[] = "This cloud storage cannot be reached by this agent";

class CloudConnectionBase {
public:
    static constexpr int kMaxAttempts = 10;
    virtual ~CloudConnectionBase() = default;

    // The pause after failed attempt n (from 0): 1000 ms on the core
    // thread, else 1000 << n up to 16000.
    static int GetRetryIntervalMS(int attempt);
    // A failed exchange that may succeed later: any transport code but
    // shutdown and not-found, 408, 423, 429, 5xx and the provider's own set.
    static bool ShouldRetry(int status, uint64_t code, const std::set<int>& extra);

    // Fewer attempts (at least one) than the ten of every connection.
    void SetAttempts(int attempts) { maxAttempts_ = attempts < 1 ? 1 : attempts; }

    // Whether the path names the storage of the key (CloudStorageKeyOf).
    using SameStorage = bool (*)(const CloudPathT<std::string_view>& path, const std::string& key);
    // An exchange sent to the storage (provider's type name, storage key,
    // the endpoint it was sent to): one that reached nothing (no listener,
    // no route, no TLS; not the agent's shutdown) shows its cause on every
    // folder of the storage not showing one yet, while the retries go on;
    // the next reply from the storage takes it away (CloudReachability.cpp).
    static void NoteExchange(const char* provider, const std::string& key, const std::string& endpoint,
                             const HttpServerResponse& reply, SameStorage same);

protected:
    explicit CloudConnectionBase(const CloudTransport& transport);

    // The core thread's one synchronous request at a time; false for one
    // nested in another.
    class CoreThreadRequest {
    public:
        explicit CoreThreadRequest(const void* connection);
        ~CoreThreadRequest();
        CoreThreadRequest(const CoreThreadRequest&) = delete;
        CoreThreadRequest& operator=(const CoreThreadRequest&) = delete;
        bool Refused() const { return refused_; }
        bool OnCoreThread() const { return onCoreThread_; }

    private:
        bool onCoreThread_ = false;
        bool refused_ = false;
    };

    // Whatever allow_untrusted_https says, a cloud service proves who it is;
    // and a reply's body stays out of the HTTP log: an error body may echo
    // the canonical request with the session token and the signature.
    static void SecureCloudRequest(HttpRequest& http) {
        http.checkCertificate = true;
        http.hideResponseBody = true;
    }
    // A synthetic reply that never reached the network.
    static std::shared_ptr<HttpServerResponse> LocalReply(int status, const std::string& text);
    static std::shared_ptr<HttpServerResponse> LocalError(uint64_t code, const std::string& text);
    void Pause(int attempt) const;

    HttpConnectionPool* pool_;
    int maxAttempts_ = kMaxAttempts;
    CloudClock& clock_;
};

// What differs between the providers.
template <class Credentials>
struct CloudConnectionTraits {
    static std::set<int> GetRepeatableHttpCodes(bool) { return {}; }
    static void OnCloudRequestThrottled(const std::string&) {}
    static constexpr bool kCanExpire = false;
    static constexpr size_t kProvider = 0;
};

template <>
struct CloudConnectionTraits<S3Credentials> {
    static std::set<int> GetRepeatableHttpCodes(bool) { return {400}; }
    static void OnCloudRequestThrottled(const std::string&) {}
    static constexpr bool kCanExpire = true;
    static constexpr size_t kProvider = CloudStorage::kS3Provider;
};

// The storage key a cloud path names for a provider's credentials: the
// bucket ("s3", "gs"); tenant "/" site "/" drive ("od"); account "/"
// container or share ("azure", "af"), "account/" for an account-wide path.
template <class Credentials, class Path>
std::string CloudStorageKeyOf(const Path& path) {
    const auto& parts = path.GetResourcePart();
    if constexpr (std::is_same_v<Credentials, S3Credentials> || std::is_same_v<Credentials, GSCredentials>) {
        return std::string(parts[1]);
    } else {
        return Credentials::GetKey(path);
    }
}

// OneDrive: Graph's 400 is repeated, but not when a renewal's error is
// handed on; a 429 warns the folders of the storage key.
template <>
struct CloudConnectionTraits<ODCredentials> {
    static std::set<int> GetRepeatableHttpCodes(bool fromCredentialsError) {
        if (fromCredentialsError) return {};
        return {400};
    }
    // Core lock taken: every folder of that key gets its throttling warning.
    static void OnCloudRequestThrottled(const std::string& storageKey);
    static constexpr bool kCanExpire = true;
    static constexpr size_t kProvider = CloudStorage::kODProvider;
};

template <class Credentials>
bool CloudCredentialsExpired(const Credentials& credentials) {
    if constexpr (std::is_same_v<Credentials, ODCredentials>) return credentials.NeedsRefresh();
    else if constexpr (CloudConnectionTraits<Credentials>::kCanExpire) return credentials.IsExpired();
    else return false;
}

template <class RequestT, class Credentials>
class CloudConnection : public CloudConnectionBase,
                        public std::enable_shared_from_this<CloudConnection<RequestT, Credentials>> {
public:
    using Traits = CloudConnectionTraits<Credentials>;

    // The registry's credentials of the storage key (a default record and
    // a log line when it has none).
    explicit CloudConnection(const std::string& storageKey, const CloudTransport& transport = CloudTransport::Agent())
        : CloudConnectionBase(transport),
          credentials_(CloudStorage::Instance().GetCredentials<Credentials>(storageKey)),
          key_(credentials_.GetKey()) {}
    // The registry's credentials of the storage key the path names.
    template <class T>
    explicit CloudConnection(const CloudPathT<T>& path, const CloudTransport& transport = CloudTransport::Agent())
        : CloudConnection(CloudStorageKeyOf<Credentials>(path), transport) {}
    // Explicit credentials (console actions): filed in the registry, not
    // kept, when the registry has no valid ones of that key; taken away
    // again when the connection ends.
    explicit CloudConnection(const Credentials& credentials, const CloudTransport& transport = CloudTransport::Agent())
        : CloudConnectionBase(transport), credentials_(credentials), key_(credentials.GetKey()) {
        CloudStorage& registry = CloudStorage::Instance();
        if (credentials_.IsValid(false) && !registry.Store<Credentials>().Get(key_).IsValid(false))
            registry.Store<Credentials>().Set(credentials_, false);
    }
    ~CloudConnection() override { CloudStorage::Instance().ReleaseCredentials(credentials_); }
    CloudConnection(const CloudConnection&) = delete;
    CloudConnection& operator=(const CloudConnection&) = delete;

    const std::string& GetKey() const { return key_; }

    std::shared_ptr<RequestT> Request(std::shared_ptr<RequestT> request) {
        // A request its caller made wrongly already holds its answer.
        if constexpr (requires(const RequestT& r) { r.Refused(); })
            if (request->Refused()) return request;
        const CoreThreadRequest coreThread(this);
        if (coreThread.Refused()) {
            request->OnResponse(*LocalError(SE_FS_CLOUD_ERROR, "A cloud request is already waiting on the core thread"));
            return request;
        }
        // OneDrive's provider is driven from the core thread alone.
        if (CloudCredentialsExpired(credentials_) &&
            (!std::is_same_v<Credentials, ODCredentials> || coreThread.OnCoreThread())) {
            LogPrintMasked(LOG_NET, "CC[%p]: expired credentials, will be refreshed", static_cast<void*>(this));
            Refresh();
        }
        if constexpr (!requires(RequestT& r, const Credentials& c) { r.BuildHttpRequest(c); }) {
            request->OnResponse(*LocalError(SE_FS_CLOUD_ERROR, kCloudUnreachableText));
            return request;
        } else {
            for (int attempt = 0; attempt < maxAttempts_; ++attempt) {
                if (attempt > 0) request->Reset();
                bool stale = CloudCredentialsExpired(credentials_);
                // A renewal's error may have been cleared by a later renewal.
                if constexpr (std::is_same_v<Credentials, ODCredentials>) stale = stale || credentials_.error.HasError();
                if (stale) credentials_ = CloudStorage::Instance().Store<Credentials>().Get(key_);
                if constexpr (std::is_same_v<Credentials, ODCredentials>) {
                    // The last renewal failed: its error is the answer.
                    if (credentials_.error.HasError()) {
                        const ErrorInfo& error = credentials_.error;
                        LogPrintMasked(LOG_NET, "CC[%p]: request failed, credentials have an error (%s)",
                                       static_cast<void*>(this), error.Format(true).c_str());
                        request->OnResponse(*LocalReply(error.http_status, error.message));
                        if (!ShouldRetry(error.http_status, 0, Traits::GetRepeatableHttpCodes(true))) return request;
                        Pause(attempt);
                        continue;
                    }
                    // Nothing renews them: waiting cannot help.
                    if (CloudCredentialsExpired(credentials_) &&
                        CloudStorage::Instance().GetProvider(Traits::kProvider) == nullptr) {
                        request->OnResponse(*LocalReply(403, "Credentials not resolved"));
                        return request;
                    }
                }
                if (CloudCredentialsExpired(credentials_)) {
                    LogPrintMasked(LOG_NET, "CC[%p]: request postponed, credentials not resolved or expired, retrying (%d)",
                                   static_cast<void*>(this), attempt);
                    Pause(attempt);
                    if (IsCloudShuttingDown()) {
                        request->OnResponse(*LocalError(SE_SHUTTING_DOWN, std::string()));
                        return request;
                    }
                    if (attempt + 1 == maxAttempts_) {
                        request->OnResponse(*LocalReply(403, "Credentials not resolved"));
                        return request;
                    }
                    continue;
                }
                if (!credentials_.IsValid(false)) {
                    request->OnResponse(*LocalReply(401, "Invalid credentials"));
                    return request;
                }
                if (pool_ == nullptr) {
                    request->OnResponse(*LocalError(SE_NET_RESTART, "The network is not running"));
                    return request;
                }
                std::shared_ptr<HttpServerResponse> reply;
                do {
                    HttpRequest http = request->BuildHttpRequest(credentials_);
                    SecureCloudRequest(http);
                    reply = pool_->SendRequest(std::move(http));
                } while (!request->OnResponse(*reply));
                NoteReply(*reply);
                if (reply->status == 429) Traits::OnCloudRequestThrottled(key_);
                if (!ShouldRetry(reply->status, reply->errorCode, Traits::GetRepeatableHttpCodes(false))) return request;
                LogPrintMasked(LOG_NET, "CC[%p]: request failed, code = %d, error = %Ld, retrying (%d)",
                               static_cast<void*>(this), reply->status, static_cast<long long>(reply->errorCode),
                               attempt);
                Pause(attempt);
            }
            return request;
        }
    }

    // The same exchange on the pool's HTTP message thread, its retries and
    // deferrals driven by a timer; the caller reads the future. Up to one send more than Request, no
    // credential refresh or local answers, no throttling hook; a full pool
    // delays an attempt without counting it. Pages are not sent this way.
    template <class T = RequestT>
    std::future<std::shared_ptr<T>> RequestAsync(std::shared_ptr<T> request) {
        auto exchange = std::make_shared<AsyncExchange<T>>();
        exchange->connection = this->shared_from_this();
        exchange->request = std::move(request);
        std::future<std::shared_ptr<T>> future = exchange->promise.get_future();
        if constexpr (requires(const T& r) { r.Refused(); })
            if (exchange->request->Refused()) {
                exchange->promise.set_value(exchange->request);
                return future;
            }
        if constexpr (!requires(T& r, const Credentials& c) { r.BuildHttpRequest(c); }) {
            Finish(exchange, *LocalError(SE_FS_CLOUD_ERROR, kCloudUnreachableText));
        } else {
            if (pool_ == nullptr) {
                Finish(exchange, *LocalError(SE_NET_RESTART, "The network is not running"));
                return future;
            }
            exchange->timer = std::make_shared<FineThreadTimer>([exchange] { Attempt(exchange); }, 0, 0);
            HttpConnectionPool* pool = pool_;
            // The first attempt runs in the posted task: through the timer
            // it would wait for the thread's next timer pass, up to 10 ms.
            if (!pool->Post([exchange, pool] {
                    pool->AddTimer(exchange->timer);
                    exchange->timer->due = 0;
                    Attempt(exchange);
                })) {
                exchange->timer.reset();
                Finish(exchange, *LocalError(SE_SHUTTING_DOWN, std::string()));
            }
        }
        return future;
    }

private:
    template <class T>
    struct AsyncExchange {
        std::shared_ptr<CloudConnection> connection;
        std::shared_ptr<T> request;
        std::promise<std::shared_ptr<T>> promise;
        // Holds the exchange through its callback until the promise is set.
        std::shared_ptr<FineThreadTimer> timer;
        int sends = 0;
    };

    template <class T>
    static void Finish(const std::shared_ptr<AsyncExchange<T>>& exchange, HttpServerResponse& reply) {
        if (!exchange->request->OnResponse(reply))
            AssertFailed(QS_ASSERT_SOURCE("cloud/CloudConnection"), __LINE__, kAssertCode);
        exchange->timer.reset();
        exchange->promise.set_value(exchange->request);
    }

    template <class T>
    static void Attempt(const std::shared_ptr<AsyncExchange<T>>& exchange) {
        CloudConnection& connection = *exchange->connection;
        HttpConnectionPool* pool = connection.pool_;
        if (!pool->HasCapacity()) {
            exchange->timer->RescheduleMillis(0);
            return;
        }
        if (exchange->sends != 0) exchange->request->Reset();
        ++exchange->sends;
        HttpRequest http = exchange->request->BuildHttpRequest(connection.credentials_);
        SecureCloudRequest(http);
        pool->SendRequest(
            std::move(http), [exchange](HttpServerResponse&& reply) { Completed(exchange, reply); }, false);
    }

    template <class T>
    static void Completed(const std::shared_ptr<AsyncExchange<T>>& exchange, HttpServerResponse& reply) {
        CloudConnection& connection = *exchange->connection;
        connection.NoteReply(reply);
        if (ShouldRetry(reply.status, reply.errorCode, Traits::GetRepeatableHttpCodes(false)) &&
            exchange->sends <= connection.maxAttempts_) {
            LogPrintMasked(LOG_NET, "CC[%p]: request failed, code = %d, error = %Ld, retrying (%d)",
                           static_cast<void*>(&connection), reply.status, static_cast<long long>(reply.errorCode),
                           exchange->sends);
            const int pause = GetRetryIntervalMS(exchange->sends - 1);
            exchange->timer->RescheduleMillis(connection.clock_.TimerDelayMs(pause));
            return;
        }
        Finish(exchange, reply);
    }

    void NoteReply(const HttpServerResponse& reply) const {
        NoteExchange(CloudTypeName<Credentials>(), key_, credentials_.endpoint, reply,
                     [](const CloudPathT<std::string_view>& path, const std::string& key) {
                         return CloudStorageKeyOf<Credentials>(path) == key;
                     });
    }
    static bool IsCloudShuttingDown() { return ::IsShuttingDown(); }
    void Refresh() {
        if constexpr (Traits::kCanExpire)
            if (CloudCredentialsProvider* provider = CloudStorage::Instance().GetProvider(Traits::kProvider))
                provider->RefreshCredentials();
    }

    Credentials credentials_;
    std::string key_;
};
