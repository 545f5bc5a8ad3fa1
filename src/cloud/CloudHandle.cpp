#include "cloud/CloudHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

uint32_t CloudHandle::TakeRangeReply(const ByteVector& data, void* buffer, uint32_t count, IOResult* out,
                                     const char* service) {
    if (data.size() > count) {
        // Not the range asked for: nothing of it can be trusted.
        SetError(ErrorInfo(EIO, std::string(service) + " replied with more bytes than the range asked for"), out);
        return 0;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    if (out != nullptr) out->count = static_cast<uint32_t>(data.size());
    return static_cast<uint32_t>(data.size());
}
