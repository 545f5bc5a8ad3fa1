#pragma once
// An error handler that drops every report and holds no errors, for tests
// and benchmarks whose folder must have one but never looks at it.

#include <memory>

#include "core/status/ErrorHandler.h"

class NullErrorHandler final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>&) override {}
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
};
