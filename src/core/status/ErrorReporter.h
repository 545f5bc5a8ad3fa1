#pragma once
// Reporting a folder error by scope from any thread: a report says that the
// scope now has an error, or (code 0) that it is fine again. The report is
// delivered to the folder's error handler on the core message thread; a
// report for a handler that is gone by then is dropped.
//
// Threads: ReportError runs on the owner's thread. A reporter's fields carry
// no lock, so one reporter serves one thread at a time. The handler is only
// touched on the message thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"

class ErrorHandler;

class ErrorReporterMixin {
public:
    // Runs at once on the message thread, else posts.
    static void ReportViaMsgThread(std::weak_ptr<ErrorHandler> handler, ErrorScope scope, SYNC_ERROR code,
                                   std::string text);

protected:
    // Non-fatal assertion for a scope outside 1..14; the report still goes on.
    static void CheckScope(ErrorScope scope);
};

// S is the reporter's own scope, the one whose repeats it suppresses; 0 for
// an owner that reports with several scopes and suppresses nothing.
template <ErrorScope S>
class ErrorReporter : public ErrorReporterMixin {
public:
    static constexpr ErrorScope kScope = S;

    virtual ~ErrorReporter() = default;

    virtual void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) { handler_ = std::move(handler); }

    // Code 0: the scope is fine again. A repeat of the own scope's last code
    // is dropped unless forced; the last code starts at 0, so a first "fine"
    // is dropped as well.
    void ReportError(ErrorScope scope, SYNC_ERROR code, bool force, std::string_view text) {
        CheckScope(scope);
        if (scope == S) {
            if (!force && code == lastError_) return;
            lastError_ = code;
        }
        ReportViaMsgThread(handler_, scope, code, std::string(text));
    }

private:
    SYNC_ERROR lastError_ = 0;
    std::weak_ptr<ErrorHandler> handler_;
};
