// Log lines of the command frame: secrets never reach the log.
#include <string>
#include <vector>

#include "gui/webui/BaseJSApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/print/LogPrint.h"

// The separator goes in front of each part but the first, so empty parts keep their place: "a",
// "", "b" joined with "&" give "a&&b".
std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string MaskSecretsInJson(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    if (value.GetType() == BENC_EMPTY) return text;
    RemoveSensitiveInfo(value);
    return BencToJson(value);
}

// Splits at each '&' and masks piece by piece. "a=1&&b" gives "a=1", "" and "b", so joining the
// pieces restores the original separators. For a sensitive key k, "k=v&b=2" becomes "k=[k]&b=2".
std::string MaskSecretsInQuery(const std::string& text) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (;;) {
        const size_t amp = text.find('&', at);
        pieces.push_back(text.substr(at, amp == std::string::npos ? std::string::npos : amp - at));
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    bool masked = false;
    for (std::string& piece : pieces) {
        const size_t eq = piece.find('=');
        // A piece without '=' has no value to hide and stays as it is.
        if (eq == std::string::npos) continue;
        const std::string key = piece.substr(0, eq);
        if (!IsSensitiveKey(std::string_view(key))) continue;
        piece = key + "=[" + key + "]";
        masked = true;
    }
    // Untouched text comes back as it was, byte for byte.
    return masked ? JoinStrings(pieces, "&") : text;
}

void LogJsApiCall(const std::string& name, const std::string& paramsJson, const std::string& replyJson) {
    // Masking parses and writes the reply again: only for a line that is kept.
    if (name == "log" || !IsLogMaskEnabled(LOG_NET)) return;
    // The parameters of this command are left out of the line altogether; its reply is still
    // logged below, masked like the others.
    if (name == "setlocalstorage") {
        LogPrintMasked(LOG_NET, "API: --> %s", name.c_str());
    } else {
        const std::string params = MaskSecretsInJson(paramsJson);
        LogPrintMasked(LOG_NET, "API: --> %s(%s)", name.c_str(), params.c_str());
    }
    const std::string reply = MaskSecretsInJson(replyJson);
    LogPrintMasked(LOG_NET, "API: <-- %s(%s)", name.c_str(), reply.c_str());
}
