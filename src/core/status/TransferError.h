#pragma once
// The conditions of one folder or job that its folder state keeps and shows:
// BaseTransferError with its error branch TransferError and its warning branch
// TransferWarning. Each has a persistent form (Save, written into the core
// state file; CreateTransferError rebuilds it) and a report form (Serialize,
// for listings, the local API and the management console).
//
// Threads: an object may be built on any thread; once handed to the folder
// state it is changed and read on the core thread only, without a lock. Other
// threads only copy and release the shared pointers. Objects are always owned
// by std::shared_ptr (GetError and GetWarning rely on it).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/BaseError.h"
#include "errors/SyncErrors.h"

class BaseTransfer;
class BencEntity;
class BencodeWriter;
class BencodedDict;
class ErrorInfo;
class TransferError;
class TransferWarning;

// The area of a folder an error belongs to, valid 1 to 14. A folder holds one
// plain error per scope.
enum ErrorScope : int32_t {
    kErrorScopeFirst = 1,
    // A folder database's failures.
    kErrorScopeDatabase = 4,
    // The only scope whose errors are saved with the folder.
    kErrorScopeJobs = 7,
    kErrorScopeFileEntries = 8,
    kErrorScopeStuckJobs = 9,
    // The folder's access error: while it holds one the folder does not work.
    kErrorScopeFolderAccess = 10,
    kErrorScopeOnDemandVolume = 11,
    kErrorScopeFsNotifications = 12,
    // Errors that must not block downloads and uploads.
    kErrorScopeNonBlocking = 14,
    kErrorScopeLast = 14,
};

class BaseTransferError : public BaseError, public std::enable_shared_from_this<BaseTransferError> {
public:
    static constexpr uint64_t kDefaultLimit = 100;
    // Of a warning: cleared when the user ignores it.
    static constexpr uint32_t kShownFlag = 2;

    // A new condition: a fresh id, last updated now.
    explicit BaseTransferError(ErrorType type);
    // The common keys of the persistent form: "id" (0 or missing draws a new
    // one), "type", "last_updated".
    explicit BaseTransferError(const BencodedDict& stored);

    // 0 the condition is gone, 1 unchanged, 2 changed. `full` allows a look
    // at the folder's files.
    virtual int Recheck(BaseTransfer& transfer, bool full) = 0;
    // Number of items (files, paths) the condition covers.
    virtual uint64_t GetSize() const = 0;
    // Writes the key/value pairs of the persistent form, in a fixed order
    // (not sorted); the caller writes the dictionary's "d" and "e".
    virtual void Save(BencodeWriter& out) const;
    // The report form: "id", "type", "last_updated", "size" and, with
    // withData, "data" filled by SerializeData. maxItems bounds the list
    // entries a kind writes (0: all).
    virtual void Serialize(BencodedDict& out, BaseTransfer* transfer, bool withData, uint64_t maxItems) const;
    virtual void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const = 0;
    // Merges a newer report of the same condition: 0 a different condition
    // (the holder adds it), 1 merged and changed, 2 nothing new.
    virtual int Update(const std::shared_ptr<BaseTransferError>& other);
    virtual bool IsCritical() const { return false; }
    // Written into the core state file.
    virtual bool IsPersistent() const { return false; }
    virtual bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const = 0;
    // The text for the log.
    virtual std::string ToString() const = 0;
    virtual std::string GetDescription() const = 0;
    virtual void SetLimit(uint64_t newLimit) { limit = newLimit; }
    virtual bool IsOverLimit(uint64_t count) const { return limit != 0 && count >= limit; }

    void SetFlags(uint32_t mask, bool on);
    // This object when it is an error (a warning); empty otherwise. Throws
    // std::bad_weak_ptr when no shared pointer owns the object.
    std::shared_ptr<TransferError> GetError();
    std::shared_ptr<TransferWarning> GetWarning();

    // An id in 1 to 2^53 - 1, exact as a JSON number.
    static uint64_t GenerateId();
    // The id a random 64-bit draw gives.
    static uint64_t IdFromDraw(uint64_t draw);

    // Most listed items kept or reported; 0: no limit. The folder state sets
    // its own limit when it takes the object.
    uint64_t limit = kDefaultLimit;
    // kShownFlag is a warning's shown bit; any set bit makes the object
    // visible in the folder state. No other bit has a meaning.
    uint32_t flags = ~0u;
};

class TransferError : public BaseTransferError {
public:
    TransferError(ErrorScope scope, SYNC_ERROR code, std::string text);
    // Adds "error_scope", "error" (a code name) and "description".
    explicit TransferError(const BencodedDict& stored);

    // Also a scope in 1..14 and a code.
    bool IsValid() const override;
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override;
    void Save(BencodeWriter& out) const override;
    // "error_scope", "error" (the number) and "description" (GetDescription).
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    // An error of the same scope takes over code, description and time.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    // Only scope 7 is saved.
    bool IsPersistent() const override;
    // Same scope, code and description bytes.
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string ToString() const override;
    // The description, else the code's message.
    std::string GetDescription() const override;
    // The code's message with the description in parentheses when there is one.
    virtual std::string GetText() const;

    ErrorScope error_scope;
    // 0 makes the object invalid.
    SYNC_ERROR error;
    std::string description;
};

class TransferWarning : public BaseTransferError {
public:
    // warning_type 0 until the kind's constructor sets it.
    TransferWarning();
    // Adds "warning_type" and "ignored" (integer tags only).
    explicit TransferWarning(const BencodedDict& stored);

    // Also a warning_type in 1..34.
    bool IsValid() const override;
    void Save(BencodeWriter& out) const override;
    // Adds "warning_type" and "ignored".
    void Serialize(BencodedDict& out, BaseTransfer* transfer, bool withData, uint64_t maxItems) const override;
    bool IsPersistent() const override { return true; }
    // A warning of the same kind.
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string ToString() const override;
    std::string GetDescription() const override;
    // The kind's code; kinds without one report an assertion and answer 0.
    virtual SYNC_ERROR GetErrorCode() const;
    // Kind-specific extra data; empty by default.
    virtual BencEntity GetExtraInfo() const;

    // The shown bit is clear.
    bool IsIgnored() const { return (flags & kShownFlag) == 0; }

    int32_t warning_type = 0;
};

// Rebuilds an object from its persistent form; empty when no kind matches or
// the result is not valid.
std::shared_ptr<BaseTransferError> CreateTransferError(const BencodedDict& stored);

// The singular form takes "%w" (the name); the plural form "%w" and "%z" (the
// number of further items).
struct MessagePair {
    const char* singular;
    const char* plural;
};

// The text of a warning about one or more files: empty for an empty name;
// the singular form for a count of 0 or 1, else the plural with count - 1;
// then ". (" + the error's details + ")" when the error holds one.
std::string FormatCountMessage(std::string_view name, const ErrorInfo& error, uint64_t count,
                               const MessagePair& formats);

// The folder path a warning's report names: a synchronised folder's path, a
// master job's optional path or a slave job's path; empty (after an
// assertion) for any other transfer.
std::string GetTransferPathText(BaseTransfer& transfer);
