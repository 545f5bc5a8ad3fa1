#include "net/DataPipeError.h"

#include <utility>

#include "util/string/strfmt.h"

DataPipeError::DataPipeError(SYNC_ERROR code, std::string location, std::string message)
    : code_(code), location_(std::move(location)), message_(std::move(message)) {
    if (message_.empty()) message_ = SyncErrorMessage(code_);
}

DataPipeError::DataPipeError(SYNC_ERROR code, int systemError)
    : code_(code), message_(StrFormat("%s: %d", SyncErrorMessage(code).c_str(), systemError)) {}

void DataPipeError::SetIfEmpty(const DataPipeError& other) {
    if (code_ != SE_NO_ERROR) return;
    code_ = other.code_;
    message_ = other.message_;
}

void DataPipeError::Assign(const DataPipeError& other) {
    code_ = other.code_;
    message_ = other.message_;
}

std::string DataPipeError::ToString() const {
    const std::string name = SyncErrorName(code_);
    return StrFormat("%s %s error: %s", name.c_str(), location_.c_str(), message_.c_str());
}
