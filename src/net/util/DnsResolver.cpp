#include "net/util/DnsResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "logging/DebugOptions.h"
#include "util/print/LogPrint.h"
#include "util/time/MonotonicClock.h"

namespace {

// The low 32 bits of the monotonic millisecond clock, so that a duration is
// right across the wrap of those bits.
uint32_t NowMs32() { return static_cast<uint32_t>(GetMonotonicMillis()); }

}  // namespace

int32_t LookupHost(const std::string& host, uint16_t port, DnsAddressSet* addresses) {
    // A test's names for servers on loopback, from the debug options.
    if (const DebugOptions* options = GetDebugOptions(); options != nullptr && options->IsLoopbackName(host)) {
        addresses->insert(SockAddr::FromIPv4(0x7F000001u, port));
        return 0;
    }
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    errno = 0;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // The caller gets the system error number, not the resolver's code.
        const int32_t error = errno != 0 ? errno : 1;
        if (list != nullptr) {
            ReportAssertFailure(QS_ASSERT_SOURCE("net/util/dns"), 31, kAssertCode);
            freeaddrinfo(list);
        }
        return error;
    }
    if (list == nullptr) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/util/dns"), 54, kAssertCode);
        return 0;
    }
    // One entry per socket type for each address: the set keeps one.
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        const SockAddr address = SockAddr::FromNative(entry->ai_addr);
        if (address.family != 0) addresses->insert(address);
    }
    freeaddrinfo(list);
    return 0;
}

// ---- Requests ----

BaseDnsRequest::~BaseDnsRequest() = default;

DnsRequest::DnsRequest(std::string hostName, uint16_t portNumber, Callback done)
    : host(std::move(hostName)), port(portNumber), callback(std::move(done)) {}

void DnsRequest::Resolve() {
    if (cancelled.load()) return;
    const uint32_t start = NowMs32();
    if (int32_t failure = LookupHost(host, port, &addresses); failure != 0) error = failure;
    duration = NowMs32() - start;
}

void DnsRequest::Complete() {
    if (cancelled.load()) return;
    // Without a callback this throws: queuing one is a programming error.
    callback(this);
}

BatchDnsRequest::BatchDnsRequest(std::vector<std::string> hostNames, Callback done)
    : hosts(std::move(hostNames)), callback(std::move(done)) {}

void BatchDnsRequest::Resolve() {
    const uint32_t start = NowMs32();
    for (const std::string& host : hosts) {
        if (cancelled.load()) return;
        int32_t failure = LookupHost(host, 0, &results[host]);
        if (failure != 0 && error == 0) error = failure;
    }
    duration = NowMs32() - start;
}

void BatchDnsRequest::Complete() { callback(this); }

bool ResolveJob::Perform() {
    request_->Resolve();
    return true;
}

bool ResolveJob::Complete() {
    request_->Complete();
    return true;
}

// ---- DnsResolver ----

DnsResolver::DnsResolver() : worker_(std::make_shared<Worker>("dns", this, false)) { worker_->Start(); }

DnsResolver::~DnsResolver() {
    // The worker's thread hands finished jobs to this object: it ends first.
    worker_.reset();
}

void DnsResolver::Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t queueId) {
    bool blocked = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queueId == -1) queueId = defaultQueue_;
        blocked = inBlockingRequest_ && inBlockingRequest_();
    }
    std::unique_ptr<Worker::Job> job = std::make_unique<ResolveJob>(std::move(request));
    // A blocked core thread would not drain its queue: the result is
    // delivered on the worker, right after the lookup.
    if (blocked) job = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
    job->SetCompletionQueue(queueId);
    worker_->Queue(job, true);
}

void DnsResolver::SetDefaultQueue(int32_t id, std::function<bool()> inBlockingRequest) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultQueue_ = id;
    inBlockingRequest_ = std::move(inBlockingRequest);
}

int32_t DnsResolver::GetDefaultQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultQueue_;
}
