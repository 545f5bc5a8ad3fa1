#pragma once
// How errors reach a folder: its folder state implements this interface,
// which holds so far what the error reporters call.
//
// Threads: called on the core message thread only.

#include <memory>

#include "core/TransferError.h"

class ErrorHandler {
public:
    virtual ~ErrorHandler() = default;

    // Takes the error in, merging it with one it already holds.
    virtual void AddError(const std::shared_ptr<BaseTransferError>& error) = 0;
    // Removes the folder's errors of the scope.
    virtual void ResetErrorsScope(ErrorScope scope) = 0;
};
