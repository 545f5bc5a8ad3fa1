/*
 * Holds the outcome of an update check in one object for the whole process; readers take its
 * mutex, and a running request can be cut off.
 */
#include "gui/webui/UpdateCheck.h"

#include <utility>

#include "logging/DebugOptions.h"
#include "net/http/HttpClientConnection.h"

AutoUpdater& AutoUpdater::GetInstance() {
    // Never destroyed: readers may ask while the process exits.
    static AutoUpdater* const instance = new AutoUpdater();
    return *instance;
}

// Takes no lock itself: the getters call it with mutex_ held, and a std::mutex must not be locked
// twice by one thread.
bool AutoUpdater::HasOffer() const {
    return state_ != kNoCheck && state_ != kCheckFailed && !noUpdate_;
}

int32_t AutoUpdater::GetVersion() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!HasOffer()) return 0;
    const BencEntity* version = update_.Get("u.ver");
    return version != nullptr && version->GetType() == BENC_INT ? static_cast<int32_t>(version->GetInt64(0)) : 0;
}

std::string AutoUpdater::GetUrl() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!HasOffer()) return GetUpdateServerSetting() + "/cfu.php";
    const BencEntity* url = update_.Get("u.url");
    return url != nullptr && url->GetType() == BENC_STRING ? url->GetString() : std::string();
}

void AutoUpdater::CancelRequest() {
    std::shared_ptr<HttpClientConnection> request;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Moved out under the lock and closed after it, so ForceClose runs without mutex_; a
        // second call finds null.
        request = std::move(request_);
    }
    if (request) request->ForceClose();
}
