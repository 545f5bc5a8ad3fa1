#include "core/status/CoreError.h"

#include "errors/ErrorInfo.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kCoreErrorSource = QS_ASSERT_SOURCE("core/CoreError");
// Line numbers the scope assertions have always reported.
constexpr int kFreeSpaceCreateLine = 93;
constexpr int kFreeSpaceSetScopeLine = 104;
constexpr char kPriorityPeersHelpPage[] = "https://help.orvanti.com/error_SE_NO_PRIORITY_PEERS_ONLINE";

bool IsFreeSpaceScope(int32_t scope) {
    return scope >= CoreErrorFreeSpace::kFirstScope && scope <= CoreErrorFreeSpace::kLastScope;
}

}  // namespace

// ---- BaseCoreError and its branches

BaseCoreError::BaseCoreError(ErrorType errorType, SYNC_ERROR errorCode, std::string text, int64_t delaySeconds)
    : BaseError(errorType), code(errorCode), message(std::move(text)) {
    active = false;
    delay = delaySeconds;
    created = CoreNow.load();
}

std::string BaseCoreError::GetMessage() const { return message.empty() ? SyncErrorMessage(code) : message; }

void BaseCoreError::FillExtra(BencodedDict& /*extra*/) const {}

CoreError::CoreError(SYNC_ERROR errorCode, std::string text, int64_t delaySeconds)
    : BaseCoreError(kError, errorCode, std::move(text), delaySeconds) {}

std::shared_ptr<CoreError> CoreError::AsError() {
    return std::static_pointer_cast<CoreError>(shared_from_this());
}

CoreWarning::CoreWarning(SYNC_ERROR errorCode, std::string text, int64_t delaySeconds)
    : BaseCoreError(kWarning, errorCode, std::move(text), delaySeconds) {}

std::shared_ptr<CoreWarning> CoreWarning::AsWarning() {
    return std::static_pointer_cast<CoreWarning>(shared_from_this());
}

// ---- CoreErrorFreeSpace

CoreErrorFreeSpace::CoreErrorFreeSpace(Scope scope, std::string text, int64_t delaySeconds)
    : CoreError(kCode, std::move(text), delaySeconds) {
    if (!IsFreeSpaceScope(scope)) {
        ReportAssertFailure(kCoreErrorSource, kFreeSpaceCreateLine, kAssertCode);
        return;
    }
    scope_ = scope;
}

bool CoreErrorFreeSpace::IsValid() const { return CoreError::IsValid() && IsFreeSpaceScope(scope_); }

void CoreErrorFreeSpace::FillExtra(BencodedDict& extra) const { extra.InsertInt("scope", scope_); }

void CoreErrorFreeSpace::SetScope(Scope newScope) {
    if (!IsFreeSpaceScope(newScope)) {
        ReportAssertFailure(kCoreErrorSource, kFreeSpaceSetScopeLine, kAssertCode);
        if (newScope > kLastScope) return;
    }
    // A scope of 0 or below is kept and makes the object invalid, so the core
    // state drops it.
    if (newScope == scope_) return;
    scope_ = newScope;
    last_updated = CoreWallNow.load();
}

// ---- SettingsFilesError

SettingsFilesError::SettingsFilesError(int32_t systemError)
    : CoreError(kCode,
                systemError == 0
                    ? SyncErrorMessage(kCode)
                    : StrFormat("%s. %s", SyncErrorMessage(kCode).c_str(), ErrorInfo(systemError).ToString().c_str()),
                kCoreErrorDelay) {}

// ---- AgentTagsConditionError

AgentTagsConditionError::AgentTagsConditionError() : CoreError(kCode, std::string(), kCoreErrorDelay) {}

bool AgentTagsConditionError::IsValid() const { return CoreError::IsValid() && !conditions_.empty(); }

std::string AgentTagsConditionError::GetMessage() const {
    std::string out;
    bool first = true;
    for (const auto& [name, text] : conditions_) {
        if (!first) out += '\n';
        out += text;
        first = false;
    }
    return out;
}

// ---- NoPriorityPeersOnlineError

NoPriorityPeersOnlineError::NoPriorityPeersOnlineError(bool severalPeers)
    : CoreError(kCode, std::string(), kCoreErrorDelay), plural(severalPeers) {
    priority = kPriority;
}

std::string NoPriorityPeersOnlineError::GetMessage() const {
    return plural ? "The Agent cannot reach the configured main servers"
                  : "The Agent cannot reach the configured main server";
}

void NoPriorityPeersOnlineError::FillExtra(BencodedDict& extra) const {
    extra.InsertString("url", kPriorityPeersHelpPage);
}

// ---- NoSharedLocksServerOnlineError

NoSharedLocksServerOnlineError::NoSharedLocksServerOnlineError(uint32_t accessFlags)
    : CoreError(kCode, std::string(), kCoreErrorDelay), access(accessFlags) {
    priority = kPriority;
}

std::string NoSharedLocksServerOnlineError::GetMessage() const {
    const char* level = (access & kFullAccess)        ? "full access"
                        : (access & kReadWriteAccess) ? "read-write"
                        : (access & kReadOnlyAccess)  ? "read-only"
                                                      : "no access";
    return StrFormat("The Agent cannot reach the file lock server, access to files: %s. Notify your IT team", level);
}
