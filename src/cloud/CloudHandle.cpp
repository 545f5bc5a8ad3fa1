#include "cloud/CloudHandle.h"

#include <algorithm>

#include "util/print/LogPrint.h"

CloudHandle::CloudHandle(const std::string& path) : SyncHandle(path), cloudPath(path, false) {
    if (path.find('\\') != std::string::npos)
        ReportAssertFailure(QS_ASSERT_SOURCE("cloud/CloudHandle"), 7, kAssertCode);
}

bool CloudHandle::SetErrorFromResponse(const CloudResponse& response, ErrorInfo* out) {
    return SetError(response.error, out);
}

bool CloudHandle::SetError(const ErrorInfo& error, ErrorInfo* out) {
    if (!error.HasError()) return false;
    if (out) *out = error;
    lastError = error;
    return true;
}

uint64_t CloudHandle::GetPartSize(uint64_t part, uint64_t partSize, uint64_t totalSize) {
    if (part == 0 || totalSize == 0) return 0;
    const uint64_t before = part - 1;
    // A part that starts at or beyond the end, computed without overflow:
    // partSize * before > totalSize - 1.
    if (before != 0 && partSize > (totalSize - 1) / before) return 0;
    return std::min(partSize, totalSize - partSize * before);
}
