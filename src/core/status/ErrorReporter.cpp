#include "core/status/ErrorReporter.h"

#include "core/status/ErrorHandler.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferErrorKinds.h"
#include "util/print/LogPrint.h"

void ErrorReporterMixin::CheckScope(ErrorScope scope) {
    if (scope < kErrorScopeFirst || scope > kErrorScopeLast)
        ReportAssertFailure(QS_ASSERT_SOURCE("core/ErrorReporter"), __LINE__, kAssertCode);
}

void ErrorReporterMixin::ReportViaMsgThread(std::weak_ptr<ErrorHandler> handler, ErrorScope scope, SYNC_ERROR code,
                                            std::string text) {
    RunInMessageThread([handler = std::move(handler), scope, code, text = std::move(text)]() mutable {
        const std::shared_ptr<ErrorHandler> target = handler.lock();
        if (!target) return;
        if (code != 0) target->AddError(std::make_shared<TransferCriticalError>(scope, code, std::move(text)));
        else target->ResetErrorsScope(scope);
    });
}
