#include "errors/ErrorInfo.h"

#include <cerrno>

#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/string/strfmt.h"

std::string ErrorInfo::GetText() const {
    if (!HasError()) return std::string();
    if (!message.empty()) return message;
    if (code != 0) return SyncErrorMessage(code);
    if (system_error != 0) return ErrorInfo(system_error).Format(true);
    return std::string();
}

std::string ErrorInfo::Format(bool verbose) const {
    if (!HasError()) return std::string();
    std::string text = message;
    if ((text.empty() || verbose) && code != 0) {
        if (!text.empty()) text += ", ";
        text += SyncErrorName(code);
    }
    if (system_error != 0) {
        if (!text.empty()) text += ", system error: ";
        text += StrFormat("%s(%d)", PlatformApi::ErrnoToString(system_error).c_str(), system_error);
    }
    if (verbose && (http_status < 200 || http_status > 299)) {
        if (!text.empty()) text += ", ";
        text += StrFormat("http code: %d", http_status);
    }
    return text;
}

std::string ErrorInfo::ToString() const { return Format(true); }

std::string ErrorInfo::GetErrorName() const { return SyncErrorName(code); }

bool ErrorInfo::IsNoSuchFile() const { return system_error == ENOENT || system_error == ENAMETOOLONG; }

bool ErrorInfo::IsOutOfSpace() const { return system_error == ENOSPC || system_error == EDQUOT; }

ByteVector ErrorInfo::SerializeBencoded() const {
    BencodedDict dict;
    dict.InsertInt("http_code", http_status);
    dict.InsertString("message", message.data(), static_cast<int64_t>(message.size()));
    dict.InsertInt("sync_error", static_cast<int32_t>(code));
    dict.InsertInt("system_error", system_error);
    return dict.SerializeToByteVector();
}

bool ErrorInfo::ReadBencoded(const ByteVector& bytes) {
    const BencodedDict dict(bytes);
    if (bytes.empty() || dict.GetType() != BENC_DICT) {
        message.clear();
        code = static_cast<SYNC_ERROR>(-1);
        system_error = -1;
        return false;
    }
    message = dict.GetStringCopy("message");
    code = static_cast<SYNC_ERROR>(dict.GetInt("sync_error", 0));
    system_error = dict.GetInt("system_error", 0);
    http_status = dict.GetInt("http_code", 0);
    return true;
}
