#pragma once
// How errors reach a folder: its folder state is the one implementation.
// Error reporters and some files-controller strategies hold it by weak
// pointer, so that a report arriving after the folder is gone is dropped.
//
// Threads: called on the core message thread only, under the core lock;
// other threads report through an ErrorReporter, which posts to that thread.

#include <functional>
#include <memory>

#include "core/status/TransferError.h"

class ErrorHandler {
public:
    // Holds for the errors to remove.
    using ErrorPredicate = std::function<bool(const TransferError*)>;

    // Takes the error in, merging it with one it already holds.
    virtual void AddError(const std::shared_ptr<BaseTransferError>& error) = 0;
    // Removes the errors of the scope with that code.
    virtual void ResetError(ErrorScope scope, SYNC_ERROR code) = 0;
    // Removes the errors of the scope.
    virtual void ResetErrorsScope(ErrorScope scope) = 0;
    // Removes every error (never a warning) the predicate holds for.
    virtual void RemoveErrorsIf(const ErrorPredicate& predicate) = 0;

    virtual ~ErrorHandler() = default;

    // The code of the first visible error of the scope; 0 when none.
    virtual SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const = 0;
};
