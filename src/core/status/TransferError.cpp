/*
 * Implements the common base of folder errors and warnings, and the way back from a stored
 * dictionary to an object. Each Save writes the base keys before its own, and the constructors
 * that take a dictionary read them back in the same layers. CreateTransferError finds the concrete
 * class by trying factories in turn and then checks IsValid, so a constructor can report a bad
 * field and still finish. Two helpers at the end build text for warnings.
 */
#include "core/status/TransferError.h"

#include <array>

#include "core/transfer/BaseTransfer.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/status/TransferWarningPeerTimeDiff.h"
#include "errors/ErrorInfo.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"

namespace {

constexpr const char* kTransferErrorSource = QS_ASSERT_SOURCE("core/TransferError");
constexpr int32_t kFirstWarningType = 1;
constexpr int32_t kLastWarningType = 35;
// 2^53 - 1: the largest integer a JSON number holds exactly.
constexpr uint64_t kIdModulus = (uint64_t{1} << 53) - 1;

bool IsErrorScope(int32_t scope) { return scope >= kErrorScopeFirst && scope <= kErrorScopeLast; }
bool IsWarningType(int32_t kind) { return kind >= kFirstWarningType && kind <= kLastWarningType; }

void WriteKey(BencodeWriter& out, const char* key) { out.WriteCString(key); }

using StoredErrorFactory = std::shared_ptr<BaseTransferError> (*)(const BencodedDict&);

// Has to be tried before StoredPlainError, which accepts any error dictionary with a scope and
// would rebuild a critical error as a plain one.
std::shared_ptr<BaseTransferError> StoredCriticalError(const BencodedDict& d) {
    if (d.GetInt("type", 0) != BaseError::kError || !d.GetBool("is_critical", false)) return nullptr;
    return std::make_shared<TransferCriticalError>(d);
}

// Only a missing scope key means no match. A scope that is present but out of range still builds
// an object, which CreateTransferError drops afterwards.
std::shared_ptr<BaseTransferError> StoredPlainError(const BencodedDict& d) {
    if (d.GetInt("type", 0) != BaseError::kError || d.Get("error_scope") == nullptr) return nullptr;
    return std::make_shared<TransferError>(d);
}

// The warning type is a template argument so that each kind yields a plain function pointer that
// fits the factory table.
template <class Kind, int32_t WarningType>
std::shared_ptr<BaseTransferError> StoredWarning(const BencodedDict& d) {
    if (d.GetInt("type", 0) != BaseError::kWarning || d.GetInt("warning_type", 0) != WarningType) return nullptr;
    return std::make_shared<Kind>(d);
}

}  // namespace

// ---- BaseTransferError

BaseTransferError::BaseTransferError(ErrorType errorType) : BaseError(errorType) { id = GenerateId(); }

BaseTransferError::BaseTransferError(const BencodedDict& stored)
    : BaseError(static_cast<ErrorType>(stored.GetInt("type", 0))) {
    id = static_cast<uint64_t>(stored.GetInt64("id", 0));
    if (id == 0) id = GenerateId();
    // The bad type is reported but kept, and construction goes on.
    if (type != kError && type != kWarning) ReportAssertFailure(kTransferErrorSource, __LINE__, kAssertCode);
    // A missing time reads as 0, not as the time of loading.
    last_updated = stored.GetInt64("last_updated", 0);
}

uint64_t BaseTransferError::GenerateId() {
    uint64_t x = 0;
    RandomBytesMt(&x, sizeof(x));
    return IdFromDraw(x);
}

// The remainder lies in 0 to 2^53 - 2, so adding 1 keeps 0 free to mean "no id". A draw of 0 gives
// 1, a draw of 2^53 - 1 wraps to 1 as well, and 2^53 gives 2.
uint64_t BaseTransferError::IdFromDraw(uint64_t draw) { return draw % kIdModulus + 1; }

void BaseTransferError::Save(BencodeWriter& out) const {
    WriteKey(out, "id");
    out.WriteInt64(static_cast<int64_t>(id));
    WriteKey(out, "type");
    out.WriteInt(type);
    // All 64 bits: a 32-bit field would wrap in 2106.
    WriteKey(out, "last_updated");
    out.WriteInt64(last_updated);
}

void BaseTransferError::Serialize(BencodedDict& out, BaseTransfer* transfer, bool withData, uint64_t maxItems) const {
    out.InsertInt64("id", static_cast<int64_t>(id));
    out.InsertInt64("type", type);
    out.InsertInt64("last_updated", last_updated);
    out.InsertInt64("size", static_cast<int64_t>(GetSize()));
    // Without withData the "data" key is absent, not an empty dictionary.
    if (withData) SerializeData(out.InsertDict("data"), transfer, maxItems);
}

int BaseTransferError::Update(const std::shared_ptr<BaseTransferError>& /*other*/) { return 0; }

// Touches just the bits in mask. Clearing kShownFlag (2) from the initial ~0u leaves 0xFFFFFFFD:
// the warning now counts as ignored while the other bits stay set.
void BaseTransferError::SetFlags(uint32_t mask, bool on) {
    if (on)
        flags |= mask;
    else
        flags &= ~mask;
}

std::shared_ptr<TransferError> BaseTransferError::GetError() {
    // Taken before the type test, so an object without an owning shared pointer throws even when
    // the answer would have been empty.
    std::shared_ptr<BaseTransferError> self = shared_from_this();
    if (type != kError) return nullptr;
    return std::dynamic_pointer_cast<TransferError>(self);
}

std::shared_ptr<TransferWarning> BaseTransferError::GetWarning() {
    std::shared_ptr<BaseTransferError> self = shared_from_this();
    if (type != kWarning) return nullptr;
    return std::dynamic_pointer_cast<TransferWarning>(self);
}

// ---- TransferError

TransferError::TransferError(ErrorScope scope, SYNC_ERROR code, std::string text)
    : BaseTransferError(kError), error_scope(scope), error(code), description(std::move(text)) {}

// The code is looked up by the name that Save wrote, so stored errors do not depend on the numeric
// value behind a name.
TransferError::TransferError(const BencodedDict& stored)
    : BaseTransferError(stored),
      error_scope(static_cast<ErrorScope>(stored.GetInt("error_scope", 0))),
      error(SyncErrorFromName(stored.GetString("error"))),
      description(stored.GetString("description")) {
    // A bad scope is reported and kept; IsValid then fails on it, and CreateTransferError returns
    // empty.
    if (!IsErrorScope(error_scope)) ReportAssertFailure(kTransferErrorSource, __LINE__, kAssertCode);
}

bool TransferError::IsValid() const { return BaseError::IsValid() && IsErrorScope(error_scope) && error != 0; }

// Answers "unchanged" every time, so a recheck never ends a plain error; it has to be reset from
// outside.
int TransferError::Recheck(BaseTransfer& /*transfer*/, bool /*full*/) { return 1; }

uint64_t TransferError::GetSize() const { return 1; }

void TransferError::Save(BencodeWriter& out) const {
    BaseTransferError::Save(out);
    WriteKey(out, "error_scope");
    out.WriteInt(error_scope);
    WriteKey(out, "error");
    out.WriteCString(SyncErrorName(error).c_str());
    WriteKey(out, "description");
    out.WriteCString(description.c_str());
}

// Uses GetDescription, so a report shows the code's message when no text was given, whereas Save
// keeps the raw and possibly empty text.
void TransferError::SerializeData(BencodedDict& data, BaseTransfer* /*transfer*/, uint64_t /*maxItems*/) const {
    data.InsertInt("error_scope", error_scope);
    data.InsertInt64("error", error);
    data.InsertStringChecked("description", GetDescription());
}

int TransferError::Update(const std::shared_ptr<BaseTransferError>& other) {
    if (!other || other->type != kError) return 0;
    if (other.get() == this) return 2;
    // The cast also accepts subclasses, but just the three fields below are taken over; this
    // object keeps its own id, flags and class.
    const auto* newer = dynamic_cast<const TransferError*>(other.get());
    // The scope alone decides, not the code. An error in scope 7 takes over any other code
    // reported for scope 7 and answers 1, while a report for scope 8 answers 0 and changes
    // nothing.
    if (newer == nullptr || newer->error_scope != error_scope) return 0;
    error = newer->error;
    description = newer->description;
    last_updated = newer->last_updated;
    return 1;
}

bool TransferError::IsPersistent() const { return error_scope == kErrorScopeJobs; }

// The id and the time are left out, so two separate reports of the same failure compare equal.
bool TransferError::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!other || other->type != kError) return false;
    if (other.get() == this) return true;
    const auto* e = dynamic_cast<const TransferError*>(other.get());
    return e != nullptr && e->error_scope == error_scope && e->error == error && e->description == description;
}

std::string TransferError::ToString() const {
    return StrFormat("error=%s, scope=%d, active=%d, description=\"%s\"", SyncErrorName(error).c_str(), error_scope,
                     active ? 1 : 0, GetDescription().c_str());
}

std::string TransferError::GetDescription() const {
    return description.empty() ? SyncErrorMessage(error) : description;
}

std::string TransferError::GetText() const {
    std::string message = SyncErrorMessage(error);
    // Tests the field itself: GetDescription falls back to the message, which would then appear
    // twice.
    if (description.empty()) return message;
    return StrFormat("%s (%s)", message.c_str(), description.c_str());
}

// ---- TransferWarning

TransferWarning::TransferWarning() : BaseTransferError(kWarning) {}

TransferWarning::TransferWarning(const BencodedDict& stored)
    : BaseTransferError(stored), warning_type(stored.GetInt("warning_type", 0)) {
    // Reported but kept, as with an error's scope; IsValid rejects the object later.
    if (!IsWarningType(warning_type)) ReportAssertFailure(kTransferErrorSource, __LINE__, kAssertCode);
    // A boolean "ignored" is not an integer and reads as shown.
    SetFlags(kShownFlag, !stored.GetBoolFromInt("ignored", false));
}

bool TransferWarning::IsValid() const { return BaseError::IsValid() && IsWarningType(warning_type); }

void TransferWarning::Save(BencodeWriter& out) const {
    BaseTransferError::Save(out);
    WriteKey(out, "warning_type");
    out.WriteInt(warning_type);
    WriteKey(out, "ignored");
    // Written as an integer because the loading constructor accepts no other form; a boolean would
    // bring an ignored warning back as shown.
    out.WriteInt(IsIgnored() ? 1 : 0);
}

// The two extra keys sit beside the base keys, not inside "data", so they are present even when
// withData is false.
void TransferWarning::Serialize(BencodedDict& out, BaseTransfer* transfer, bool withData, uint64_t maxItems) const {
    BaseTransferError::Serialize(out, transfer, withData, maxItems);
    out.InsertInt64("warning_type", warning_type);
    out.InsertInt64("ignored", IsIgnored() ? 1 : 0);
}

// Ignores the ignored state and whatever a kind holds itself, which lets a kind call this first to
// recognise its own type before it merges contents.
bool TransferWarning::IsEqual(const std::shared_ptr<BaseTransferError>& other) const {
    if (!other || other->type != kWarning) return false;
    const auto* w = dynamic_cast<const TransferWarning*>(other.get());
    return w != nullptr && w->warning_type == warning_type;
}

std::string TransferWarning::ToString() const {
    return StrFormat("warning=%d, ignored=%d, active=%d", warning_type, IsIgnored() ? 1 : 0, active ? 1 : 0);
}

std::string TransferWarning::GetDescription() const { return std::string(); }

SYNC_ERROR TransferWarning::GetErrorCode() const {
    ReportAssertFailure(kTransferErrorSource, __LINE__, kAssertCode);
    return 0;
}

BencEntity TransferWarning::GetExtraInfo() const { return BencEntity(); }

// ---- Free functions

std::shared_ptr<BaseTransferError> CreateTransferError(const BencodedDict& stored) {
    // Tried in order; the first that builds an object wins. Kinds that are
    // saved without a factory here are dropped.
    static const std::array<StoredErrorFactory, 10> factories = {
        &StoredCriticalError,
        &StoredPlainError,
        &StoredWarning<TransferWarningConflict, kWarningConflict>,
        &StoredWarning<TransferWarningFileLocked, kWarningFileLocked>,
        &StoredWarning<TransferWarningFileModified, kWarningFileModified>,
        &StoredWarning<TransferWarningPeerTimeDiff, kWarningPeerTimeDiff>,
        &StoredWarning<TransferWarningWriteACL, kWarningWriteACL>,
        &StoredWarning<TransferWarningInvalidatedFiles, TransferWarningInvalidatedFiles::kWarningType>,
        &StoredWarning<TransferWarningReadACL, kWarningReadACL>,
        &StoredWarning<TransferWarningFilePermissions, kWarningFilePermissions>,
    };
    for (StoredErrorFactory factory : factories) {
        std::shared_ptr<BaseTransferError> built = factory(stored);
        // The first object built ends the search even when it is not valid; later factories are
        // not given a chance.
        if (built) return built->IsValid() ? built : nullptr;
    }
    return nullptr;
}

std::string FormatCountMessage(std::string_view name, const ErrorInfo& error, uint64_t count,
                               const MessagePair& formats) {
    if (name.empty()) return std::string();
    // The length goes along with the pointer because a string_view need not end in a null byte.
    const StrFormatCountedText text{name.data(), name.size()};
    // The count includes the named item: 3 gives the plural with 2 further items. Taking 0 into
    // the singular branch also keeps count - 1 from wrapping to a huge unsigned number.
    std::string out = count <= 1 ? StrFormat(formats.singular, &text) : StrFormat(formats.plural, &text, count - 1);
    if (error.HasError()) {
        out += ". (";
        out += error.Format(true);
        out += ")";
    }
    return out;
}

std::string GetTransferPathText(BaseTransfer& transfer) {
    // A folder kind whose AsSyncFolder is null does not return here; it ends at the assertion with
    // an empty path.
    if (transfer.GetTransferKind() == BaseTransfer::kSyncFolderKind && transfer.AsSyncFolder() != nullptr)
        return transfer.GetPath();
    if (transfer.GetTransferKind() == BaseTransfer::kTransferJobKind) return transfer.GetJobPath().value_or(std::string());
    ReportAssertFailure(kTransferErrorSource, __LINE__, kAssertCode);
    return std::string();
}
