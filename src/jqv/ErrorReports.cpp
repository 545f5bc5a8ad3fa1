/*
 * Builds the bencoded error and status records from core state and from the entries of a share.
 * Two functions fill a dictionary the caller passes in, one for core-wide errors and one for a
 * single share. The other two build a whole report around one share, nested as "shares", then the
 * share id. In all of them an error code is written as its SyncErrorName, not as a number.
 */
#include "jqv/ErrorReports.h"

#include <memory>

#include "core/status/CoreState.h"
#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

// A new entry carries report bit 0 until something clears it.
constexpr uint32_t kReportFlag = 1;
constexpr int kZeroIdLine = 50;

// Reuses an "errors" list already in the dictionary, so core errors are appended after whatever
// the caller put there.
BencodedList& ErrorsList(BencodedDict& out) {
    BencEntity* existing = out.Get("errors");
    if (existing != nullptr && existing->GetType() == BENC_LIST) return static_cast<BencodedList&>(*existing);
    return out.InsertList("errors");
}

}  // namespace

bool IsCoreErrorHiddenFromConsole(SYNC_ERROR code) {
    return code == SE_NO_NETWORK || code == SE_NO_MANAGEMENT_SERVER_CONNECTION ||
           code == SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT || code == SE_NO_PRIORITY_PEERS_ONLINE ||
           code == SE_SL_SERVER_CONNECTION_LOST;
}

// The result is the length of the whole list, earlier items included: with 2 items present and 3
// core errors of which 1 is hidden, it returns 4.
size_t FillCoreErrors(BencodedDict& report, CoreState& state) {
    BencodedList& list = ErrorsList(report);
    // Pending errors whose delay has passed are shown first.
    state.Update();
    for (const CoreState::ErrorEntry& error : state.GetErrors(false)) {
        if (IsCoreErrorHiddenFromConsole(error.code)) continue;
        BencodedDict& item = list.AppendDict();
        item.InsertStringChecked("code", SyncErrorName(error.code));
        item.InsertStringChecked("description", error.message);
    }
    return list.GetCount();
}

// "errors" is inserted before the loop, so a share with nothing to report still gets an empty
// list.
void FillShareErrors(const FolderState& state, BencodedDict& record) {
    BencodedList& list = record.InsertList("errors");
    for (const std::shared_ptr<BaseTransferError>& entry : state.GetEntries()) {
        if (!entry->active || !entry->IsValid() || (entry->flags & kReportFlag) == 0) continue;
        SYNC_ERROR code = 0;
        std::string text;
        // Only the warning branch fills this; for errors it keeps its default type.
        BencEntity data;
        if (entry->type == BaseError::kError) {
            const auto* error = dynamic_cast<const TransferError*>(entry.get());
            if (error == nullptr) continue;
            code = error->error;
            text = error->GetDescription();
        } else if (entry->type == BaseError::kWarning) {
            const std::shared_ptr<TransferWarning> warning = entry->GetWarning();
            if (!warning) continue;
            text = warning->GetDescription();
            // A warning without text is dropped, while an error without text is still listed, just
            // with no "description".
            if (text.empty()) continue;
            code = warning->GetErrorCode();
            data = warning->GetExtraInfo();
        } else {
            continue;
        }
        // Checked before AppendDict, so a skipped entry leaves no empty item in the list.
        if (code == 0) continue;
        BencodedDict& item = list.AppendDict();
        item.InsertStringChecked("code", SyncErrorName(code));
        item.InsertInt64("updateTime", entry->last_updated);
        if (entry->id == 0) ReportAssertFailure(QS_ASSERT_SOURCE("core/BaseError"), kZeroIdLine, kAssertCode);
        item.InsertInt64("id", static_cast<int64_t>(entry->id));
        if (!text.empty()) item.InsertStringChecked("description", text);
        if (code == SE_NO_TRACKER_CONNECTION && data.GetType() == BENC_DICT) item.Insert("data", data);
    }
}

BencodedDict MakeShareErrorReport(int64_t policyId, const std::string& shareId, SYNC_ERROR code,
                                  const std::string& text) {
    BencodedDict report;
    report.InsertInt64("policy_id", policyId);
    BencodedDict& share = report.InsertDict("shares").InsertDict(std::string(shareId));
    share.InsertStringChecked("id", shareId);
    BencodedDict& error = share.InsertList("errors").AppendDict();
    error.InsertStringChecked("code", SyncErrorName(code));
    // An empty text falls back to the general message for the code.
    error.InsertStringChecked("description", text.empty() ? SyncErrorMessage(code) : text);
    return report;
}

// Same nesting as the error report, but the share carries "status" and no "errors" list.
BencodedDict MakeShareStatusReport(int64_t policyId, const std::string& shareId, const std::string& status) {
    BencodedDict report;
    report.InsertInt64("policy_id", policyId);
    BencodedDict& share = report.InsertDict("shares").InsertDict(std::string(shareId));
    share.InsertStringChecked("id", shareId);
    share.InsertStringChecked("status", status);
    return report;
}
