// An entry's error statuses, their names, and the check of the entry's
// references into the folder's tables.

#include <cstring>
#include <map>

#include "errors/ErrorInfo.h"
#include "fs/ErrorStorage.h"
#include "fs/FSMetaImplBase.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kStatusListField = 17;
constexpr uint32_t kStatusRenameField = 7;
constexpr uint32_t kStatusVersionAclField = 22;
constexpr const char* kStatusCheckSource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr int kCheckLineState = 3006;
constexpr int kCheckLineType = 3009;
constexpr int kCheckLineName = 3013;
constexpr int kCheckLineOwner = 3019;
constexpr int kCheckLineAcl = 3030;
constexpr int kCheckLineVersionAcl = 3040;
constexpr int kCheckLineRename = 3051;
constexpr int kCheckLineRenameAgent = 3056;


// Codes compare as unsigned; filled before any reader runs, never changed.
const std::map<uint32_t, std::string>& StatusNames() {
    // The keys are unsigned while statuses hold signed codes, so lookups cast first: -2147483647
    // becomes 0x80000001 and finds its name.
    static const std::map<uint32_t, std::string> names = {
        {0, "ERROR_NONE"},
        {1, "ERROR_LOCK_BUSY"},
        {2, "ERROR_LOCK_PERMISSIONS"},
        {3, "ERROR_WRITE_ACL"},
        {4, "ERROR_READ_ACL"},
        {5, "ERROR_SET_MODIFICATION_TIME"},
        {6, "ERROR_INVALID_FILENAME"},
        {7, "ERROR_CONFLICT_FILENAME"},
        {8, "ERROR_FILENAME_TOO_LONG"},
        {9, "ERROR_UNSUPPORT_SYMLINK"},
        {10, "ERROR_INVALID_MTIME"},
        {11, "ERROR_FIND_OWNER_GROUP_ACL"},
        {12, "ERROR_CANT_LIST_FOLDER"},
        {13, "ERROR_WRITE_FILE"},
        {14, "ERROR_READ_FILE"},
        {15, "ERROR_PLACEHOLDER"},
        {16, "ERROR_MOVE_FILE_TO_ARCHIVE"},
        {17, "ERROR_CANT_DELETE_ARCHIVE_FILE"},
        {18, "ERROR_CANT_MOVE_SUFFIX"},
        {19, "ERROR_CREATE_FILE"},
        {20, "ERROR_INVALID_SYMLINK"},
        {21, "ERROR_CANT_WRITE_FS_META"},
        {22, "ERROR_FILE_UPDATE_COLLISION"},
        {23, "ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"},
        {0x80000001, "ERROR_DEHYDRATE_POSTPONED"},
        {0x80000002, "ERROR_EXCESSIVE_FUTURE_MODIFY_TIME"},
        {0x80000003, "ERROR_MOVE_FILE_IN_PLACE"},
    };
    return names;
}

// Built at start-up so that no reader races the first use.
[[maybe_unused]] const auto& kStatusNamesAtStart = StatusNames();

// Replaces the whole field with the raw bytes of the records, so the memory layout of ErrorStatus
// is also the stored layout and must not change lightly. An empty list removes the field, which
// GetErrorStatusList reads back as an empty list.
void StoreStatusList(SyncFileEntry* entry, const std::vector<SyncFileEntry::ErrorStatus>& list) {
    FileEntryExtra extra(entry);
    if (list.empty()) {
        if (extra.Has(kStatusListField)) extra.Remove(kStatusListField);
        return;
    }
    const uint64_t bytes = list.size() * sizeof(SyncFileEntry::ErrorStatus);
    extra.Set(kStatusListField, list.data(), bytes, bytes);
}

}  // namespace

// The detail is the number the error table gives for the error. With no error to record, or no
// table in ctx, the status is made from the code alone.
SyncFileEntry::ErrorStatus SyncFileEntry::ErrorStatus::Make(const ShareContext& ctx, int32_t code,
                                                           const ErrorInfo& error) {
    if (!error.HasError() || !ctx.errors) return ErrorStatus(code);
    return ErrorStatus(code, static_cast<int32_t>(ctx.errors->Intern(error).first));
}

// The division rounds down, so trailing bytes too few for a whole record are dropped: if a record
// took 8 bytes, a 20-byte field would give 2 records.
std::vector<SyncFileEntry::ErrorStatus> SyncFileEntry::GetErrorStatusList() const {
    const FileEntryExtra::FieldView view = FileEntryExtra(this).GetView(kStatusListField);
    std::vector<ErrorStatus> list(view.size / sizeof(ErrorStatus));
    if (!list.empty()) std::memcpy(list.data(), view.data, list.size() * sizeof(ErrorStatus));
    return list;
}

SyncFileEntry::ErrorStatus SyncFileEntry::FindErrorStatus(int32_t code) const {
    for (const ErrorStatus& status : GetErrorStatusList())
        if (status.code == code) return status;
    return ErrorStatus();
}

// Counts only codes that are non-negative as int32_t. An entry whose sole status is 0x80000001
// gives false here, while the overload that takes a code finds it.
bool SyncFileEntry::HasErrorStatus() const {
    for (const ErrorStatus& status : GetErrorStatusList())
        if (status.code >= 0) return true;
    return false;
}

bool SyncFileEntry::HasErrorStatus(uint32_t code) const {
    const std::vector<ErrorStatus> list = GetErrorStatusList();
    // Code 0 asks whether there is any status at all, negative codes included.
    if (code == 0) return !list.empty();
    for (const ErrorStatus& status : list)
        if (static_cast<uint32_t>(status.code) == code) return true;
    return false;
}

// Keeps one record per code and returns true only when it has stored a changed list. A held code
// with a new detail is overwritten in place, even when the list is full. An equal record, or a new
// code on a full list, gives false.
bool SyncFileEntry::AddErrorStatus(const ErrorStatus& status) {
    std::vector<ErrorStatus> list = GetErrorStatusList();
    bool found = false;
    for (ErrorStatus& held : list) {
        if (held.code != status.code) continue;
        if (held.detail == status.detail) return false;
        held.detail = status.detail;
        found = true;
        break;
    }
    if (!found) {
        // The field's one-byte length holds no more.
        if (list.size() >= kMaxErrorStatuses) return false;
        list.push_back(status);
    }
    StoreStatusList(this, list);
    return true;
}

bool SyncFileEntry::RemoveErrorStatusCode(int32_t code) {
    std::vector<ErrorStatus> list = GetErrorStatusList();
    if (code == 0) return !list.empty();
    // Despite its name, kept receives the number of records erased, so zero means the code was not
    // held and nothing needs storing.
    const auto kept = std::erase_if(list, [code](const ErrorStatus& s) { return s.code == code; });
    if (kept == 0) return false;
    StoreStatusList(this, list);
    return true;
}

void SyncFileEntry::ClearErrorStatuses() { StoreStatusList(this, {}); }

// The old list is replaced, not merged, and an empty source removes the field. Details are copied
// as plain numbers, so they keep their meaning only if both entries use the same error table.
void SyncFileEntry::CopyErrorStatuses(const SyncFileEntry& other) {
    if (&other == this) return;
    StoreStatusList(this, other.GetErrorStatusList());
}

std::vector<std::string> SyncFileEntry::GetErrorStatusNames() const {
    std::vector<std::string> names;
    for (const ErrorStatus& status : GetErrorStatusList()) {
        const auto it = StatusNames().find(static_cast<uint32_t>(status.code));
        // An unknown code adds an empty string instead of being skipped, so names[i] belongs to
        // the i-th status of the list.
        names.push_back(it == StatusNames().end() ? std::string() : it->second);
    }
    return names;
}

std::string SyncFileEntry::ErrorStatusName(int32_t code) {
    const auto it = StatusNames().find(static_cast<uint32_t>(code));
    return it == StatusNames().end() ? "Unknown error type" : it->second;
}

// Codes from 0x80000001 up also come back negative, so a caller must compare the result with -1
// exactly, not test for less than zero.
int32_t SyncFileEntry::ErrorStatusCodeFromName(std::string_view name) {
    for (const auto& [code, text] : StatusNames())
        if (text == name) return static_cast<int32_t>(code);
    // Queries pass texts from outside: an unknown name matches no record.
    return -1;
}

// Stops at the first failed check and reports it under that check's own line number. The order
// matters: the rename check uses ctx.peerIds without a null test, because the owner check has
// already returned when there is no table.
bool SyncFileEntry::CheckConsistency(const ShareContext& ctx) const {
    auto fail = [](int line) {
        ReportAssertFailure(kStatusCheckSource, line, kAssertCode);
        return false;
    };
    if (GetStateRaw() == kUnknown) return fail(kCheckLineState);
    // The type is four bits of a peer's or a stored record: one above the
    // known kinds would reach code that handles only those.
    if (GetType() > FT_STREAM) return fail(kCheckLineType);
    if (GetName().empty()) return fail(kCheckLineName);
    // An id a load dropped lies beyond the table: the entry would name
    // whichever peer gets that id next.
    if (!ctx.peerIds || GetOwnerID() >= ctx.peerIds->Size()) return fail(kCheckLineOwner);
    // Without an ACL table each id counts as unknown, so an entry with ids fails while one without
    // them still passes.
    auto knownAcl = [&ctx](uint32_t id) { return ctx.acls && ctx.acls->GetAclObject(id) != nullptr; };
    for (uint32_t id : GetAclIds())
        if (!knownAcl(id)) return fail(kCheckLineAcl);
    FileEntryExtra extra(this);
    if (const uint8_t* versionAcl = extra.Get(kStatusVersionAclField);
        versionAcl != nullptr && !knownAcl(ByteOrder::LoadLE32(versionAcl)))
        return fail(kCheckLineVersionAcl);
    if (const uint8_t* rename = extra.Get(kStatusRenameField); rename != nullptr) {
        static constexpr uint8_t kZero[16] = {};
        if (std::memcmp(rename, kZero, sizeof(kZero)) == 0) return fail(kCheckLineRename);
        // The first 8 bytes of the field, read as little-endian, are the short key of a peer that
        // must be in the table.
        if (ctx.peerIds->GetByShortKey(ByteOrder::LoadLE64(rename)) == nullptr) return fail(kCheckLineRenameAgent);
    }
    return true;
}
