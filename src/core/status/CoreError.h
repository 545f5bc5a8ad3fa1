#pragma once
// Conditions of the agent as a whole, which the core state collects: the
// error and warning branches, the binding of a kind to its code, and the five
// kinds with their texts, extra data and validity rules.
//
// Threads: created, changed and read on the core thread (the core state holds
// them). Always owned by std::shared_ptr: they hand out pointers to
// themselves (AsError, AsWarning, CastCoreError).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/status/BaseError.h"
#include "core/base/IPrioritized.h"
#include "errors/SyncErrors.h"

class BencodedDict;
class CoreError;
class CoreWarning;

class BaseCoreError : public BaseError, public std::enable_shared_from_this<BaseCoreError>, public IPrioritized {
public:
    // Starts hidden; the core state activates it `delaySeconds` after now.
    BaseCoreError(ErrorType errorType, SYNC_ERROR errorCode, std::string text, int64_t delaySeconds);

    // The own message, else the code's.
    virtual std::string GetMessage() const;
    virtual bool HasExtra() const { return false; }
    // Writes the extra data of listings.
    virtual void FillExtra(BencodedDict& extra) const;
    // This object when it is an error (a warning), else empty.
    virtual std::shared_ptr<CoreError> AsError() = 0;
    virtual std::shared_ptr<CoreWarning> AsWarning() = 0;

    // The core state keeps at most one object per code.
    SYNC_ERROR code;
    // Empty: the code's message is shown.
    std::string message;
};

class CoreError : public BaseCoreError {
public:
    CoreError(SYNC_ERROR errorCode, std::string text, int64_t delaySeconds);

    std::shared_ptr<CoreError> AsError() override;
    std::shared_ptr<CoreWarning> AsWarning() override { return nullptr; }
};

class CoreWarning : public BaseCoreError {
public:
    CoreWarning(SYNC_ERROR errorCode, std::string text, int64_t delaySeconds);

    std::shared_ptr<CoreError> AsError() override { return nullptr; }
    std::shared_ptr<CoreWarning> AsWarning() override;
};

// Binds a kind to its code, for CastCoreError.
template <SYNC_ERROR Code>
class ConstErrorCode {
public:
    static constexpr SYNC_ERROR kCode = Code;
};

// The object as kind T when its code is T's, else empty.
template <class T>
std::shared_ptr<T> CastCoreError(const std::shared_ptr<BaseCoreError>& error) {
    if (!error || error->code != T::kCode) return nullptr;
    return std::dynamic_pointer_cast<T>(error);
}

// The default delay of the kinds, in seconds.
constexpr int64_t kCoreErrorDelay = 5;

// A disk is running out of free space. The scope is the disk the resources
// monitor reports (1 to 7; the storage folder's disk is 4).
class CoreErrorFreeSpace : public CoreError, public ConstErrorCode<SE_RUNNING_OUT_OF_FREE_SPACE> {
public:
    enum Scope : int32_t { kNoScope = 0, kFirstScope = 1, kLastScope = 7 };

    // A scope outside 1..7 is reported and not stored: the object is invalid.
    CoreErrorFreeSpace(Scope scope, std::string text, int64_t delaySeconds = kCoreErrorDelay);

    // Also a scope in 1..7.
    bool IsValid() const override;
    bool HasExtra() const override { return true; }
    // "scope".
    void FillExtra(BencodedDict& extra) const override;

    // A new scope is stored with a new last_updated; one above 7 is reported
    // and ignored.
    void SetScope(Scope newScope);
    Scope GetScope() const { return scope_; }

private:
    Scope scope_ = kNoScope;
};

// The settings files cannot be read or written; lists the files.
class SettingsFilesError : public CoreError, public ConstErrorCode<SE_SETTINGS_NO_ACCESS> {
public:

    // The message names the system error.
    explicit SettingsFilesError(int32_t systemError);

    // Valid exactly while a file is listed.
    bool IsValid() const override { return !files_.empty(); }

    void AddFile(const std::string& name) { files_.insert(name); }
    void RemoveFile(const std::string& name) { files_.erase(name); }
    const std::set<std::string>& GetFiles() const { return files_; }

private:
    std::set<std::string> files_;
};

// Agent-tag conditions that failed to evaluate, by condition name.
class AgentTagsConditionError : public CoreError, public ConstErrorCode<SE_SM_TAGS_CONDITION> {
public:

    AgentTagsConditionError();

    // Also at least one condition.
    bool IsValid() const override;
    // The texts in name order, one per line.
    std::string GetMessage() const override;

    void SetText(const std::string& name, const std::string& text) { conditions_[name] = text; }
    void RemoveText(const std::string& name) { conditions_.erase(name); }

private:
    std::map<std::string, std::string> conditions_;
};

// None of the configured priority peers is reachable.
class NoPriorityPeersOnlineError : public CoreError, public ConstErrorCode<SE_NO_PRIORITY_PEERS_ONLINE> {
public:
    static constexpr int32_t kPriority = 128;

    explicit NoPriorityPeersOnlineError(bool severalPeers);

    std::string GetMessage() const override;
    bool HasExtra() const override { return true; }
    // "url": the help page of the error.
    void FillExtra(BencodedDict& extra) const override;

    // Several priority peers are configured; the core state sets it directly.
    bool plural;
};

// No shared-locks server is reachable; files keep the access the folder
// setting allows without one.
class NoSharedLocksServerOnlineError : public CoreError, public ConstErrorCode<SE_SL_SERVER_CONNECTION_LOST> {
public:
    static constexpr int32_t kPriority = 129;
    // Bits of the access flags.
    static constexpr uint32_t kReadOnlyAccess = 1;
    static constexpr uint32_t kReadWriteAccess = 2;
    static constexpr uint32_t kFullAccess = 4;

    explicit NoSharedLocksServerOnlineError(uint32_t accessFlags);

    std::string GetMessage() const override;

    uint32_t access;
};
