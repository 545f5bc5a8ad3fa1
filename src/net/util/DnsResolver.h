#pragma once
// Name resolution on a worker thread of its own: requests are queued on the
// "dns" worker, looked up one at a time in queue order through the system
// resolver, and completed on the thread that drains the chosen completion
// queue (the core message thread for the default queue).
//
// Threads: the owner thread (the core thread) makes requests, queues them
// and may set their cancelled flag (atomic) at any time; the "dns" worker
// runs every lookup and writes the results, which the completion reads after
// the completion queue handed the job over. The resolver's mutex guards the
// default queue and the question whether that queue's thread is inside a
// blocking request; while it is, completions run on the worker instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/CompletionQueue.h"
#include "util/net/SockAddr.h"

// Resolved addresses in address order (IPv4 first); the scope takes no part.
using DnsAddressSet = std::set<SockAddr>;

class BaseDnsRequest {
public:
    BaseDnsRequest() = default;
    virtual ~BaseDnsRequest();
    BaseDnsRequest(const BaseDnsRequest&) = delete;
    BaseDnsRequest& operator=(const BaseDnsRequest&) = delete;

    // Delivers the result; on the thread that completes the request.
    virtual void Complete() = 0;
    // Performs the lookup; on the worker thread.
    virtual void Resolve() = 0;

    // Set by the owner to withdraw the request: a lookup not yet started is
    // skipped; one under way runs to its end.
    std::atomic<bool> cancelled{false};
    DnsAddressSet addresses;
    uint64_t duration = 0;  // milliseconds the lookup took
    int32_t error = 0;      // 0, or the system error number of the failure
};

// One host name with a port.
class DnsRequest : public BaseDnsRequest {
public:
    using Callback = std::function<void(DnsRequest*)>;
    DnsRequest(std::string host, uint16_t port, Callback callback);

    void Complete() override;
    void Resolve() override;

    std::string host;
    uint16_t port;
    Callback callback;
};

// Several host names, each looked up with port 0; the callback runs also
// when the batch was cancelled. Only the first error is kept.
class BatchDnsRequest : public BaseDnsRequest {
public:
    using Callback = std::function<void(BatchDnsRequest*)>;
    BatchDnsRequest(std::vector<std::string> hosts, Callback callback);

    void Complete() override;
    void Resolve() override;

    std::vector<std::string> hosts;
    Callback callback;
    std::map<std::string, DnsAddressSet> results;
};

// The worker job of one request; it keeps the request alive until the job
// is destroyed.
class ResolveJob : public Worker::Job {
public:
    explicit ResolveJob(std::shared_ptr<BaseDnsRequest> request) : request_(std::move(request)) {}
    bool Perform() override;
    bool Complete() override;

private:
    std::shared_ptr<BaseDnsRequest> request_;
};

class DnsResolver : public WorkCompleter {
public:
    // Makes and starts the "dns" worker.
    DnsResolver();
    // Stops the worker first: queued lookups are dropped unrun.
    ~DnsResolver() override;
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    // Queues the request; queue -1 is the default queue. The result arrives
    // through the request's callback.
    void Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t queueId = -1);

    // The default queue, and how to ask whether the thread draining it is
    // inside a blocking request (no function: never).
    void SetDefaultQueue(int32_t id, std::function<bool()> inBlockingRequest);
    // -1 until the owner sets one.
    int32_t GetDefaultQueue() const;

private:
    std::shared_ptr<Worker> worker_;
    mutable std::mutex mutex_;
    int32_t defaultQueue_ = -1;
    std::function<bool()> inBlockingRequest_;
};

// Looks the host up (port as the service number) and adds every address
// found to the set; a loopback name of the debug options gives 127.0.0.1.
// Returns 0, or the system error number of the failure (1 when that number
// is 0).
int32_t LookupHost(const std::string& host, uint16_t port, DnsAddressSet* addresses);
