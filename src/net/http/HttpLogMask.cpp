#include "net/http/HttpLogMask.h"

#include "net/http/HttpHeaderMap.h"

namespace {

bool LogMaskContainsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (HttpHeaderNameEquals(text.substr(i, word.size()), word)) return true;
    return false;
}

bool LogMaskStartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && HttpHeaderNameEquals(text.substr(0, prefix.size()), prefix);
}

// Signed-URL parameters carry what lets anyone repeat the request.
bool IsSecretQueryName(std::string_view name) {
    return LogMaskContainsNoCase(name, "signature") || LogMaskContainsNoCase(name, "credential") ||
           LogMaskContainsNoCase(name, "token") || HttpHeaderNameEquals(name, "sig");
}

}  // namespace

bool IsSecretHttpHeader(std::string_view name) {
    if (HttpHeaderNameEquals(name, "Authorization") || HttpHeaderNameEquals(name, "Proxy-Authorization") ||
        HttpHeaderNameEquals(name, "Cookie") || HttpHeaderNameEquals(name, "Set-Cookie") ||
        HttpHeaderNameEquals(name, "x-amz-security-token") || HttpHeaderNameEquals(name, "X-aws-ec2-metadata-token"))
        return true;
    return LogMaskStartsNoCase(name, "x-ms-") && LogMaskContainsNoCase(name.substr(5), "key");
}

std::string_view HttpHeaderValueForLog(std::string_view name, std::string_view value) {
    return IsSecretHttpHeader(name) ? kHttpLogMask : value;
}

std::string UrlWithoutQueryForLog(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("?#", authority);
    if (end == std::string_view::npos) end = url.size();
    size_t hostEnd = url.find('/', authority);
    if (hostEnd == std::string_view::npos || hostEnd > end) hostEnd = end;
    // User information (before the authority's last '@') stays out.
    const size_t at = url.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
    const size_t host = at != std::string_view::npos && at >= authority && at < hostEnd ? at + 1 : authority;
    std::string out(url.substr(0, authority));
    out.append(url.substr(host, end - host));
    return out;
}

std::string MaskUrlForLog(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    // User information sits between "://" and the first '@' of the authority.
    size_t authority = url.find("://");
    authority = authority == std::string_view::npos ? 0 : authority + 3;
    size_t authorityEnd = url.find_first_of("/?#", authority);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    out.append(url.substr(0, authority));
    size_t rest = (at != std::string_view::npos && at >= authority && at < authorityEnd) ? at + 1 : authority;
    size_t query = url.find_first_of("?#", rest);
    if (query == std::string_view::npos) {
        out.append(url.substr(rest));
        return out;
    }
    out.append(url.substr(rest, query + 1 - rest));
    std::string_view params = url.substr(query + 1);
    while (true) {
        size_t end = params.find('&');
        std::string_view param = params.substr(0, end);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && IsSecretQueryName(param.substr(0, eq))) {
            out.append(param.substr(0, eq + 1));
            out.append(kHttpLogMask);
        } else {
            out.append(param);
        }
        if (end == std::string_view::npos) break;
        out.push_back('&');
        params = params.substr(end + 1);
    }
    return out;
}
