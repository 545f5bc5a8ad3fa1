/*
 * Turns an error record into text for display and logs. GetText picks the first source that is
 * set, in the order message, code, system error, while Format joins the parts.
 */
#include "core/errors/ErrorInfo.h"

#include <cerrno>

#include "util/SyncPlatformApi.h"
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
    // Without verbose the code's name only stands in for a missing message.
    if ((text.empty() || verbose) && code != 0) {
        if (!text.empty()) text += ", ";
        text += SyncErrorName(code);
    }
    if (system_error != 0) {
        // The label appears only after earlier text; a system error alone prints as name(number).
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

// A name too long for the system counts as a missing file too.
bool ErrorInfo::IsNoSuchFile() const { return system_error == ENOENT || system_error == ENAMETOOLONG; }
