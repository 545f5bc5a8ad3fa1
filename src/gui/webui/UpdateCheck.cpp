#include "gui/webui/UpdateCheck.h"

#include "logging/DebugOptions.h"

AutoUpdater& AutoUpdater::GetInstance() {
    // Never destroyed: readers may ask while the process exits.
    static AutoUpdater* const instance = new AutoUpdater();
    return *instance;
}

bool AutoUpdater::HasOffer() const {
    return state_ != kNoCheck && state_ != kCheckFailed && !noUpdate_;
}

int32_t AutoUpdater::GetVersion() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!HasOffer()) return 0;
    const BencEntity* version = update_.Get("u.ver");
    if (version == nullptr || (version->GetType() != BENC_INT && version->GetType() != BENC_BIGINT)) return 0;
    return static_cast<int32_t>(version->GetInt64(0));
}

std::string AutoUpdater::GetUrl() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!HasOffer()) return GetUpdateServerSetting() + "/cfu.php";
    const BencEntity* url = update_.Get("u.url");
    return url != nullptr && url->GetType() == BENC_STRING ? url->GetString() : std::string();
}
