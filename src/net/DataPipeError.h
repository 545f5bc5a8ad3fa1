#pragma once
// The error that travels through a pipe chain: a code, the component that
// raised it and a detail message.
//
// Threads: a plain value. Each copy belongs to whoever holds it; pipes keep
// theirs on their pool's network thread and hand copies to other threads.

#include <string>

#include "errors/SyncErrors.h"

class DataPipeError {
public:
    DataPipeError() = default;
    // The code with empty texts.
    explicit DataPipeError(SYNC_ERROR code) : code_(code) {}
    // An empty message is replaced by the code's message from the error tables.
    DataPipeError(SYNC_ERROR code, std::string location, std::string message);
    // Empty location; the code's message followed by ": <number>".
    DataPipeError(SYNC_ERROR code, int systemError);

    // Keeps the first error: takes the other's code and message only while
    // this one has no code. The location is never taken.
    void SetIfEmpty(const DataPipeError& other);
    // Takes the other's code and message; the location stays.
    void Assign(const DataPipeError& other);

    // "<code name> <location> error: <message>".
    std::string ToString() const;

    SYNC_ERROR code() const { return code_; }
    bool empty() const { return code_ == SE_NO_ERROR; }
    const std::string& location() const { return location_; }
    const std::string& message() const { return message_; }

private:
    SYNC_ERROR code_ = SE_NO_ERROR;
    std::string location_;
    std::string message_;
};
