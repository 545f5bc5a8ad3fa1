#include "jqv/FeedbackUploads.h"

#include <mutex>
#include <utility>

#include "jqv/ConnectivitySettings.h"
#include "net/util/Url.h"
#include "util/string/StringHelpers.h"

namespace {

std::mutex& InstalledMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<FeedbackUploads>& Installed() {
    static std::shared_ptr<FeedbackUploads> uploads;
    return uploads;
}

}  // namespace

namespace Feedback {

void Install(std::shared_ptr<FeedbackUploads> uploads) {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    Installed() = std::move(uploads);
}

std::shared_ptr<FeedbackUploads> Get() {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    return Installed();
}

}  // namespace Feedback

std::string CheckUploadUrl(const std::string& url, const std::string& serverAddressText) {
    const Url parsed(url);
    if (!parsed.IsValid() || (parsed.GetScheme() != "http" && parsed.GetScheme() != "https"))
        return "Upload server URL must be http or https";
    if (parsed.IsSecure()) return std::string();
    // Plain http only where the console itself is: elsewhere the token and
    // the logs would cross the network readable.
    if (parsed.GetHost().empty() || parsed.GetHost() != ToLower(Connectivity::ConsoleHost(serverAddressText)))
        return "Upload server URL must be https for a host other than the management server";
    return std::string();
}
