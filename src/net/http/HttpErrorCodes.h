#pragma once
// HTTP status texts for the management actions and the retry rule of the
// cloud back ends.
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <set>
#include <string>

class ErrorInfo;

// "OK", "Not Found", ...; "Unknown HTTP code N" (after a non-fatal
// assertion report) for a code outside the table.
std::string HttpStatusText(int code);
// The error carries a system error or an agent code, or a status outside
// 200-299, or the given status is outside 200-299.
bool IsHttpError(int status, const ErrorInfo& error);
// Whether a request that ended so is worth sending again: agent errors
// other than not-found and shutting-down, 5xx, 408, 423, 429, and the
// caller's own extra statuses.
bool IsRepeatableHttpError(int status, uint64_t errorCode, const std::set<int>& extra);
