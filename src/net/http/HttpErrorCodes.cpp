/*
 * Turns status numbers into short texts and judges whether a finished request failed or is worth
 * sending again. The functions share no mutable state and need no call order.
 */
#include "net/http/HttpErrorCodes.h"

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "util/print/LogPrint.h"

namespace {

struct HttpStatusRow {
    int code;
    const char* text;
};

// Retried statuses need no row: 503 counts as repeatable, yet asking for its text raises the
// assertion report.
constexpr HttpStatusRow kHttpStatusRows[] = {
    {200, "OK"},          {201, "Created"},       {204, "No Content"},      {206, "Partial Content"},
    {302, "Found"},       {400, "Bad Request"},   {401, "Unauthorized"},    {403, "Forbidden"},
    {404, "Not Found"},   {408, "Request Timeout"}, {409, "Conflict"},      {423, "Locked"},
    {429, "Too Many Requests"},
};

bool HttpStatusOutside2xx(int status) { return status < 200 || status > 299; }

}  // namespace

std::string HttpStatusText(int code) {
    for (const HttpStatusRow& row : kHttpStatusRows)
        if (row.code == code) return row.text;
    ReportAssertFailure(QS_ASSERT_SOURCE("net/http/HttpErrorCodes"), 23, kAssertCode);
    return "Unknown HTTP code " + std::to_string(code);
}

bool IsHttpError(int status, const ErrorInfo& error) { return error.HasError() || HttpStatusOutside2xx(status); }

bool IsRepeatableHttpError(int status, uint64_t errorCode, const std::set<int>& extra) {
    // Must precede the next test, which takes any other nonzero code as repeatable whatever the
    // status.
    if (errorCode == SE_OBJECT_NOT_FOUND || errorCode == SE_SHUTTING_DOWN) return false;
    if (errorCode != 0) return true;
    if (status >= 500 && status <= 599) return true;
    if (status == 408 || status == 423 || status == 429) return true;
    // Reached only without an error code; extra can add 409 but cannot exclude 503.
    return extra.count(status) != 0;
}
