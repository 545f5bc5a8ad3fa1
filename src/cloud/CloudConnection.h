#pragma once
// Cloud requests and the connection that sends them. A request carries its
// arguments and, once sent, its response and results; the connection sends
// it with a copy of one credentials record through the provider set for
// that record's type, with retries. A connection never files its
// credentials in the registry (CloudStorage): what a console action brings
// to browse or test with does not become the agent's.
//
// Threads: Request blocks its caller through every attempt and pause; call
// it from a pool thread, never "mt". Each provider slot is guarded by its
// own mutex and may be changed from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/CloudResponse.h"
#include "core/errors/ErrorInfo.h"
#include "transfer/CloudCredentials.h"

class CloudRequest {
public:
    virtual ~CloudRequest() = default;
    CloudResponse response;

protected:
    CloudRequest() = default;
};

// What sends requests to the service of one credentials type: one attempt
// a call, the request's response filled in.
template <class CredentialsT>
class CloudProvider {
public:
    virtual ~CloudProvider() = default;
    virtual void Send(CloudRequest& request, const CredentialsT& credentials) = 0;

    // The provider for CredentialsT; null takes it away. Returns the previous one.
    static std::shared_ptr<CloudProvider> Set(std::shared_ptr<CloudProvider> provider) {
        std::lock_guard<std::mutex> lock(mutex_);
        provider_.swap(provider);
        return provider;
    }
    static std::shared_ptr<CloudProvider> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return provider_;
    }

private:
    static inline std::mutex mutex_;
    static inline std::shared_ptr<CloudProvider> provider_;
};

class CloudConnectionBase {
public:
    static constexpr int kDefaultAttempts = 10;

    void SetAttempts(int attempts) { attempts_ = attempts < 1 ? 1 : attempts; }

    // Worth another attempt: the service did not answer, timed out,
    // throttled or failed on its side.
    static bool ShouldRetry(const CloudResponse& response);
    // The pause before attempt number `attempt` (2 for the first retry).
    static int GetRetryIntervalMS(int attempt);

protected:
    // The local answers: credentials that are not valid are never sent (401
    // "Invalid credentials"); without a provider nothing can be sent.
    static bool Refuse(CloudRequest& request, bool credentialsValid, bool haveProvider);
    // After attempt number `attempt`: true when another follows (the pause
    // is over).
    bool Again(const CloudRequest& request, int attempt) const;

private:
    int attempts_ = kDefaultAttempts;
};

template <class RequestT, class CredentialsT>
class CloudConnection : public CloudConnectionBase {
public:
    explicit CloudConnection(const CredentialsT& credentials) : credentials_(credentials) {}

    std::shared_ptr<RequestT> Request(std::shared_ptr<RequestT> request) {
        const std::shared_ptr<CloudProvider<CredentialsT>> provider = CloudProvider<CredentialsT>::Get();
        if (Refuse(*request, credentials_.IsValid(false), provider != nullptr)) return request;
        for (int attempt = 1;; ++attempt) {
            request->response = CloudResponse();
            provider->Send(*request, credentials_);
            if (!Again(*request, attempt)) return request;
        }
    }

private:
    CredentialsT credentials_;
};
