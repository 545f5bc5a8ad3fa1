#pragma once
// The agent's error value: an agent code, a system error number and an HTTP
// status, plus an optional message. Passed and stored by value.

#include <cstdint>
#include <string>
#include <utility>

#include "errors/SyncErrors.h"
#include "util/string/StringSerializable.h"

class ByteVector;

class ErrorInfo : public StringSerializable {
public:
    std::string message;
    SYNC_ERROR code = 0;        // 0: none
    int32_t system_error = 0;   // errno, 0: none
    int32_t http_status = 200;  // 200 whenever no status applies

    ErrorInfo() = default;
    explicit ErrorInfo(int32_t systemError, std::string msg = std::string())
        : message(std::move(msg)), system_error(systemError) {}
    explicit ErrorInfo(SYNC_ERROR errorCode, std::string msg = std::string())
        : message(std::move(msg)), code(errorCode) {}

    // A message alone is no failure; any status outside 2xx is.
    bool HasError() const { return system_error != 0 || code != 0 || http_status < 200 || http_status > 299; }
    // The text for the user; "" when there is no error.
    std::string GetText() const;
    // The text for logs: message, code name (verbose or no message),
    // system error and, when verbose, the HTTP status.
    std::string Format(bool verbose) const;
    using StringSerializable::Format;
    // Format(true).
    std::string ToString() const override;
    std::string GetErrorName() const;

    bool IsNoSuchFile() const;
    // The volume had no room: no free block or inode (ENOSPC), or none left
    // to the user (EDQUOT).
    bool IsOutOfSpace() const;
    bool IsPreconditionFailed() const { return http_status == 412 || code == SE_FS_FILE_CHANGED; }

    // The stored form: a bencoded dictionary of "http_code", "message",
    // "sync_error" and "system_error".
    ByteVector SerializeBencoded() const;
    // False when the bytes are no bencoded dictionary (message cleared,
    // code and system error -1); else the four fields, a missing key giving
    // an empty text or 0.
    bool ReadBencoded(const ByteVector& bytes);

    // Orders by system error, code (signed) and HTTP status; the message takes no part.
    static bool IsLess(const ErrorInfo& a, const ErrorInfo& b) {
        if (a.system_error != b.system_error) return a.system_error < b.system_error;
        if (a.code != b.code) return a.code < b.code;
        return a.http_status < b.http_status;
    }
};
