#include "cloud/CloudConnection.h"

#include <chrono>
#include <thread>

#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kCloudLog = 0x20000000;
constexpr int kFirstPauseMs = 50;
constexpr int kLongestPauseMs = 1000;

}  // namespace

bool CloudConnectionBase::ShouldRetry(const CloudResponse& response) {
    const ErrorInfo& e = response.error;
    if (!e.HasError()) return false;
    if (e.system_error != 0) return true;
    return e.http_status == 408 || e.http_status == 429 || (e.http_status >= 500 && e.http_status <= 599);
}

int CloudConnectionBase::GetRetryIntervalMS(int attempt) {
    int pause = kFirstPauseMs;
    for (int i = 2; i < attempt && pause < kLongestPauseMs; ++i) pause *= 2;
    return pause < kLongestPauseMs ? pause : kLongestPauseMs;
}

bool CloudConnectionBase::Refuse(CloudRequest& request, bool credentialsValid, bool haveProvider) {
    request.response = CloudResponse();
    if (!credentialsValid) {
        request.response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "Invalid credentials");
        request.response.error.http_status = 401;
        return true;
    }
    if (!haveProvider) {
        request.response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "This cloud storage cannot be reached by this agent");
        request.response.error.http_status = 0;
        return true;
    }
    return false;
}

bool CloudConnectionBase::Again(const CloudRequest& request, int attempt) const {
    if (attempt >= attempts_ || !ShouldRetry(request.response)) return false;
    LogPrintMasked(kCloudLog, "CLOUD: attempt %d of %d failed (%s), retrying", attempt, attempts_,
                   request.response.error.ToString().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(GetRetryIntervalMS(attempt + 1)));
    return true;
}
