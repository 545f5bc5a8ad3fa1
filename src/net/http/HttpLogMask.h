#pragma once
// What HTTP log lines may show of headers and URLs: credentials, cookies and
// signed-request parameters never reach the log.
//
// Threads: pure functions, any thread.

#include <string>
#include <string_view>

// Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// x-amz-security-token, X-aws-ec2-metadata-token (the instance metadata
// session) and x-ms-...key... in any letter case.
bool IsSecretHttpHeader(std::string_view name);
// The value a log line prints for a header: kHttpLogMask for secret ones.
std::string_view HttpHeaderValueForLog(std::string_view name, std::string_view value);
// The URL text without user information, with the values of signature,
// credential and token query parameters replaced by kHttpLogMask.
std::string MaskUrlForLog(std::string_view url);
// Scheme, host (and port) and path of a URL: no user information, query or
// fragment. The form of an address that authorises by itself, whatever its
// parameters are called (an upload or download address handed out, the
// target of a redirection).
std::string UrlWithoutQueryForLog(std::string_view url);

inline constexpr std::string_view kHttpLogMask = "***";
