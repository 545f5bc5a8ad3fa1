// Graph's 429: every folder whose storage is the throttled drive shows the
// throttling warning.

#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/CloudFolderStates.h"

void CloudConnectionTraits<ODCredentials>::OnCloudRequestThrottled(const std::string& storageKey) {
    ForEachFolderStateOnStorage(
        "od", [&](const CloudPathT<std::string_view>& cloud) { return ODCredentials::GetKey(cloud) == storageKey; },
        [](FolderState& state) { state.ReportCloudThrottling(); });
}
