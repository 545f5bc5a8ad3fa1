/*
 * Judges a request by its text alone: whether its host and origin name this machine, whether a
 * call alters state, and how its target appears in a log. The host and origin checks share one
 * path, in which AccessSplitHost cuts off the port, AccessPort parses it and AccessLoopbackName
 * compares what is left. The log path lets MaskUrlForLog work first, then rebuilds the query of
 * its result parameter by parameter.
 */
#include "api/ApiAccess.h"

#include <charconv>

#include "api/SyncApi.h"
#include "net/http/HttpLogMask.h"
#include "util/bencode/BencRender.h"

namespace {

bool AccessEqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A port of 1 to 5 digits, 1..65535; -1 when it is not one.
int AccessPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit and accepts a minus sign, so "80a" fails on the end
    // pointer and "-5" on the range.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return -1;
    return value;
}

// Splits "name[:port]" ("[v6][:port]"); port -1 when absent, -2 when bad.
bool AccessSplitHost(std::string_view text, std::string_view* name, int* port) {
    size_t colon = std::string_view::npos;
    // Colons inside brackets belong to the address: in "[::1]:8888" the bracket closes at 4 and
    // the port colon is at 5. The name keeps its brackets, as AccessLoopbackName expects.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else {
        colon = text.find(':');
    }
    *name = text.substr(0, colon);
    *port = -1;
    if (colon != std::string_view::npos) {
        *port = AccessPort(text.substr(colon + 1));
        // A bad port fails the whole split, so -1 beside a true result means that no port was
        // given.
        if (*port < 0) return false;
    }
    return true;
}

bool AccessLoopbackName(std::string_view name) {
    return name == "127.0.0.1" || name == "[::1]" || AccessEqualsNoCase(name, "localhost");
}

}  // namespace

namespace LocalApiAccess {

bool IsLoopbackHost(std::string_view host) {
    if (host.empty()) return true;
    std::string_view name;
    int port = -1;
    return AccessSplitHost(host, &name, &port) && AccessLoopbackName(name);
}

bool IsOwnOrigin(std::string_view origin, uint16_t port) {
    if (origin.empty()) return true;
    int defaultPort = 0;
    if (origin.starts_with("http://")) {
        origin.remove_prefix(7);
        defaultPort = 80;
    } else if (origin.starts_with("https://")) {
        origin.remove_prefix(8);
        defaultPort = 443;
    } else {
        return false;
    }
    std::string_view name;
    int given = -1;
    if (!AccessSplitHost(origin, &name, &given) || !AccessLoopbackName(name)) return false;
    return (given < 0 ? defaultPort : given) == port;
}

bool ChangesState(std::string_view method, std::string_view listenerValue) {
    const std::string name(method);
    if (!SyncApi::MethodTable().contains(name) && !SyncApi::CoMethodTable().contains(name)) return false;
    // Must come before the prefix test, which would count this name among the reading calls.
    if (name == "get_download_priority_events") return listenerValue == "True";
    return !(name.starts_with("get_") || name == "is_syncing");
}

std::string TargetForLog(std::string_view target) {
    std::string masked = MaskUrlForLog(target);
    const size_t query = masked.find('?');
    if (query == std::string::npos) return masked;
    std::string out = masked.substr(0, query + 1);
    // A view into masked, which must stay unchanged while the loop runs; the result grows in out.
    std::string_view rest = std::string_view(masked).substr(query + 1);
    bool first = true;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && IsSensitiveKey(param.substr(0, eq))) {
            out.append(param.substr(0, eq + 1));
            out.append(kHttpLogMask);
        } else {
            out.append(param);
        }
        // Leaves before the prefix is removed: npos + 1 wraps to 0, so the last parameter would
        // repeat for ever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace LocalApiAccess
