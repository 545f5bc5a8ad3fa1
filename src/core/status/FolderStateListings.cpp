// What the folder state shows and keeps: the listings of warnings and
// errors, the user's ignoring of warnings, its part of the transfer's saved
// record and of its status report.

#include <array>
#include <vector>

#include "core/status/FolderState.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"

namespace {

// Reads the entries_ list out for display, applies the user's choice to ignore a warning, and
// carries the folder state through saving and loading. Listing warnings also tidies: those that no
// longer apply are removed on the way, whereas listing errors leaves the list alone. Ignoring
// clears the shown flag and then merges the ignored warnings of the same kind. Save and Load share
// their keys, and Load works out again the stop that follows from a pause, which Save does not
// write.
constexpr const char* kListingsSource = QS_ASSERT_SOURCE("core/FolderState");
// The places the assertions are reported at, as support knows them.
constexpr int kWarningsWithoutTransferLine = 528;
constexpr int kWarningInfoWithoutTransferLine = 561;
constexpr int kErrorsWithoutTransferLine = 606;

// The kinds whose ignored warnings merge into one, in the order they merge.
constexpr std::array<int32_t, 16> kConsolidatedKinds = {1, 2, 3, 5, 10, 20, 11, 9, 13, 12, 15, 16, 19, 18, 30, 31};

bool IsShownEntry(const BaseTransferError& entry) { return (entry.flags & BaseTransferError::kShownFlag) != 0; }

// The tag is checked first and the cast second, so an error gives null without a cast.
const TransferWarning* AsListedWarning(const BaseTransferError& entry) {
    return entry.type == BaseError::kWarning ? dynamic_cast<const TransferWarning*>(&entry) : nullptr;
}

void WriteIntPair(BencodeWriter& out, const char* key, int32_t value) {
    out.WriteCString(key);
    out.WriteInt(value);
}

}  // namespace

// ---- Listings

void FolderState::GetWarnings(BencodedList& out, bool includeIgnored, bool withData, uint64_t maxItems) {
    if (transfer_ == nullptr) {
        ReportAssertFailure(kListingsSource, kWarningsWithoutTransferLine, kAssertCode);
        return;
    }
    // Not a const walk: the local shared pointer keeps the entry alive while RemoveEntry takes it
    // out, and removal supplies the next position in place of the increment.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const std::shared_ptr<BaseTransferError> entry = *it;
        if (entry->type != BaseError::kWarning) {
            ++it;
            continue;
        }
        // Comes before the shown test, so ignored warnings are dropped as well when they no longer
        // apply, even if the caller did not ask for them.
        if (entry->Recheck(*transfer_, false) == 0 || !entry->IsValid()) {
            it = RemoveEntry(it);
            continue;
        }
        if (includeIgnored || IsShownEntry(*entry)) entry->Serialize(out.AppendDict(), transfer_, withData, maxItems);
        ++it;
    }
}

// Answers for ignored warnings too and does no recheck. With an unknown id, or that of an error,
// out stays as it was.
void FolderState::GetWarningInfo(BencodedDict& out, uint64_t id, bool withData, uint64_t maxItems) {
    if (transfer_ == nullptr) {
        ReportAssertFailure(kListingsSource, kWarningInfoWithoutTransferLine, kAssertCode);
        return;
    }
    const std::shared_ptr<BaseTransferError> entry = FindErrorById(id);
    if (entry != nullptr && entry->type == BaseError::kWarning) entry->Serialize(out, transfer_, withData, maxItems);
}

void FolderState::GetErrors(BencodedList& out) const {
    if (transfer_ == nullptr) {
        ReportAssertFailure(kListingsSource, kErrorsWithoutTransferLine, kAssertCode);
        return;
    }
    for (const std::shared_ptr<BaseTransferError>& entry : entries_)
        if (entry->type == BaseError::kError && IsShownEntry(*entry))
            entry->Serialize(out.AppendDict(), transfer_, true, 0);
}

void FolderState::IgnoreWarning(uint64_t id) {
    const std::shared_ptr<BaseTransferError> entry = FindErrorById(id);
    if (entry == nullptr || entry->type != BaseError::kWarning) return;
    // Must come before the merge, which only considers ignored warnings and would otherwise pass
    // this one by.
    entry->SetFlags(BaseTransferError::kShownFlag, false);
    ConsolidateIgnoredWarnings();
}

// For each listed kind the first ignored warning stays and absorbs the later ones. With A ignored,
// B shown and C ignored, A becomes the keeper, C leaves the list, B is untouched, and A is updated
// from C. Kinds outside the table keep their ignored warnings separate.
void FolderState::ConsolidateIgnoredWarnings() {
    for (const int32_t kind : kConsolidatedKinds) {
        std::shared_ptr<BaseTransferError> keeper;
        std::vector<std::shared_ptr<BaseTransferError>> merged;
        for (auto it = entries_.begin(); it != entries_.end();) {
            const TransferWarning* warning = AsListedWarning(**it);
            if (warning == nullptr || warning->warning_type != kind || !warning->IsIgnored()) {
                ++it;
                continue;
            }
            if (keeper == nullptr) {
                keeper = *it;
                ++it;
                continue;
            }
            // Held here because RemoveEntry drops the list's reference, while the contents are
            // still needed for the update after the loop.
            merged.push_back(*it);
            it = RemoveEntry(it);
        }
        for (const std::shared_ptr<BaseTransferError>& other : merged) keeper->Update(other);
    }
}

// ---- Saved record and status

void FolderState::Save(BencodeWriter& out) const {
    // Writes bare key and value pairs, so the enclosing dictionary must already be open in the
    // writer. Only the user's own pause and stop are saved, not those from global or tag sources.
    WriteIntPair(out, "paused", IsPaused(kPauseUser) ? 1 : 0);
    WriteIntPair(out, "stopped", IsStopped(kStopUser) ? 1 : 0);
    WriteIntPair(out, "mergeWhilePaused", mergeWhilePaused_ ? 1 : 0);
    out.WriteCString("errors");
    // The list is framed by hand: "l" opens it, "d" opens each entry's dictionary, and "e" closes
    // either. Each opening mark needs its "e", or everything after it in the record would be
    // misread.
    out.WriteRaw("l");
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        if (!entry->IsPersistent()) continue;
        out.WriteRaw("d");
        entry->Save(out);
        out.WriteRaw("e");
    }
    out.WriteRaw("e");
}

void FolderState::Load(const BencodedDict& stored) {
    // If "stopped_by_user" is present it wins, even with the value 0: a record with
    // stopped_by_user 0 and paused 1 loads as not paused.
    const int32_t paused =
        stored.Get("stopped_by_user") != nullptr ? stored.GetInt("stopped_by_user", 0) : stored.GetInt("paused", 0);
    if (paused != 0) pauseSources_ |= kPauseUser;
    // Integer tags only: a boolean tag reads as false.
    mergeWhilePaused_ = stored.GetBoolFromInt("mergeWhilePaused", false);
    if (stored.GetBoolFromInt("stopped", false)) stopSources_ |= kStopUser;
    // Depends on mergeWhilePaused_, which must be read first. A paused folder that does not merge
    // while paused is also stopped; with merging on, it is paused only.
    if (paused != 0 && !mergeWhilePaused_) stopSources_ |= kStopPause;

    const BencEntity* errors = stored.Get("errors");
    if (errors == nullptr || errors->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*errors);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* element = list.GetDict(i);
        // Elements that are not dictionaries, and those CreateTransferError gives null for, are
        // skipped one by one, so the rest of the list still loads.
        if (element == nullptr) continue;
        if (std::shared_ptr<BaseTransferError> entry = CreateTransferError(*element)) AddErrorEntry(entry);
    }
}

BencodedDict& FolderState::GetStatus(BencodedDict& out) const {
    out.InsertInt("paused", IsPaused(kPauseUser) ? 1 : 0);
    out.InsertInt("pausedGlobal", IsPaused(kPauseGlobal) ? 1 : 0);
    out.InsertInt("pausedTag", IsPaused(kPauseTag) ? 1 : 0);
    out.InsertInt("uploadPaused", uploadPaused_ ? 1 : 0);
    out.InsertInt("downloadPaused", downloadPaused_ ? 1 : 0);
    out.InsertInt("stopped", IsStopped(kStopUser) ? 1 : 0);
    out.InsertInt("stoppedGlobal", IsStopped(kStopGlobal) ? 1 : 0);
    out.InsertInt("mergeWhilePaused", mergeWhilePaused_ ? 1 : 0);
    // An "errors" key already there keeps its value, like every other key.
    if (!HasShownError() || out.Get("errors") != nullptr) return out;
    BencodedList& errors = out.InsertList("errors");
    for (const std::shared_ptr<BaseTransferError>& entry : entries_) {
        // Warnings are left out; each error is reduced to its scope and code.
        if (entry->type != BaseError::kError) continue;
        const auto* error = dynamic_cast<const TransferError*>(entry.get());
        if (error == nullptr) continue;
        BencodedDict& item = errors.AppendDict();
        item.InsertInt("scope", error->error_scope);
        item.InsertInt64("error", error->error);
    }
    return out;
}
