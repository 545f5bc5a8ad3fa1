#pragma once
// One HTTP reply as curl prints it with -i: status, headers (names in lower
// case) and body.
//
// Threads: a plain value.

#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

namespace testsupport {

struct CurlReply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;

    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline CurlReply ParseCurlReply(const std::string& raw) {
    CurlReply reply;
    reply.raw = raw;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            reply.headers[name] = line.substr(value);
        }
        at = eol + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// The web UI's page token, as token.html of a 200 reply carries it; empty
// for any other reply.
inline std::string WebUiTokenOf(const CurlReply& reply) {
    static const std::regex pattern("<html><div id='token' style='display:none;'>([A-Za-z0-9+/=_-]+)</div></html>");
    std::smatch match;
    if (reply.status != 200 || !std::regex_match(reply.body, match, pattern)) return {};
    return match[1];
}

}  // namespace testsupport
