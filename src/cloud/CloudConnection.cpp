#include "cloud/CloudConnection.h"

#include "core/base/SyncMessageThread.h"
#include "core/agent/TorrentSession.h"

namespace {

constexpr int kCloudInitialIntervalMs = 1000;
constexpr int kCloudMaxIntervalMs = 16000;
constexpr int kCloudCoreThreadPauseMs = 1000;

class SteadyCloudClock final : public CloudClock {
public:
    void Pause(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

CloudClock& CloudClock::Real() {
    static SteadyCloudClock clock;
    return clock;
}

CloudTransport CloudTransport::Agent() { return CloudTransport{TorrentSession::GetHttpPool(), &CloudClock::Real()}; }

CloudConnectionBase::CloudConnectionBase(const CloudTransport& transport)
    : pool_(transport.pool), clock_(transport.clock != nullptr ? *transport.clock : CloudClock::Real()) {}

int CloudConnectionBase::GetRetryIntervalMS(int attempt) {
    if (IsMessageThread()) return kCloudCoreThreadPauseMs;
    const unsigned shift = static_cast<unsigned>(attempt) % 32u;
    const uint64_t interval = static_cast<uint64_t>(kCloudInitialIntervalMs) << shift;
    return interval < static_cast<uint64_t>(kCloudMaxIntervalMs) ? static_cast<int>(interval) : kCloudMaxIntervalMs;
}

bool CloudConnectionBase::ShouldRetry(int status, uint64_t code, const std::set<int>& extra) {
    if (code == 0 && status >= 200 && status <= 299) return false;
    if (code == SE_SHUTTING_DOWN || code == SE_OBJECT_NOT_FOUND) return false;
    if (code != 0) return true;
    if ((status >= 500 && status <= 599) || status == 408 || status == 423 || status == 429) return true;
    return extra.count(status) != 0;
}

CloudConnectionBase::CoreThreadRequest::CoreThreadRequest(const void* connection) : onCoreThread_(IsMessageThread()) {
    if (!onCoreThread_) return;
    if (!SyncMessageThread::Get().SetBlockingRequest(true)) {
        // The thread is already waiting in one: that one's flag stays.
        refused_ = true;
        onCoreThread_ = false;
        LogPrintMasked(LOG_NET, "CC[%p]: a request nested in another on mt, refused", connection);
        return;
    }
    LogPrintMasked(LOG_NET, "CC[%p]: request from mt", connection);
}

CloudConnectionBase::CoreThreadRequest::~CoreThreadRequest() {
    if (onCoreThread_) SyncMessageThread::Get().SetBlockingRequest(false);
}

std::shared_ptr<HttpServerResponse> CloudConnectionBase::LocalReply(int status, const std::string& text) {
    return std::make_shared<HttpServerResponse>(status, text);
}

std::shared_ptr<HttpServerResponse> CloudConnectionBase::LocalError(uint64_t code, const std::string& text) {
    return std::make_shared<HttpServerResponse>(code, text);
}

void CloudConnectionBase::Pause(int attempt) const {
    clock_.Pause(std::chrono::milliseconds(GetRetryIntervalMS(attempt)));
}
