// The file-state columns of the files query: why an entry is or is not
// taking part in synchronisation, with the reason as detail text.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/services/FilesQueryColumns.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "query/EntityQueryOperations.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "util/time/CoreClock.h"

namespace {
namespace fq_state {

using filesquery::Column;
using Result = FilesQueryComparatorResult;
using Node = FilesQueryComparator::Node;
using F = SyncFileEntry;

constexpr char kNotSelectedReason[] = "File is in TSS folder, is not selected for download";
constexpr char kNonDeletingReason[] = "File deletion is not propagated to other Agents";
constexpr char kIgnoredReason[] = "Ignored by IgnoreList";
constexpr char kNoSourceReason[] = "No source to download the file";
constexpr char kChangedReason[] = "File was changed";
constexpr int64_t kNeverSeen = INT64_MAX;
constexpr int64_t kSecondsPerMinute = 60;

Result WithDetail(std::string_view text) {
    Result r(true);
    r.Info().AppendString(text.data(), text.size());
    return r;
}

// Deleted or ignored entries are not reported as troubled through these.
Result AttachReason(const SyncFileEntry& entry, std::string_view reason) {
    if (entry.IsCreated(false) && !entry.HasFlag(F::ignored)) return WithDetail(reason);
    return Result(false);
}

int ThreeWay(int64_t a, int64_t b) { return a < b ? -1 : (a == b ? 0 : 1); }

const ShareContext* ContextOf(const FilesQueryComparator& comparator) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    return controller ? controller->GetShareContext().get() : nullptr;
}

// A parent that keeps its children from synchronising.
bool IsProblemParent(const SyncFileEntry& p) {
    return !p.ExistsOnDisk(false) || p.HasFlag(F::invalidated) ||
           (p.HasFlag(F::pendingDiskOperation) && !p.IsFolder()) || p.HasErrorStatus();
}

// The lowest problem ancestor below the root's children; null when none.
const SyncFileEntry* FindProblemAncestor(const SyncFileEntry* entry) {
    for (const SyncFileEntry* current = entry;;) {
        if (!current->IsInTree()) return nullptr;
        const SyncFileEntry* parent = current->GetParent();
        if (parent == nullptr || parent->GetParent() == nullptr) return nullptr;
        if (IsProblemParent(*parent)) return parent;
        current = parent;
    }
}

// The topmost problem ancestor of a selected non-folder; null when none.
const SyncFileEntry* TopProblemAncestor(const SyncFileEntry& entry) {
    if (entry.IsFolder() || !entry.IsSelected()) return nullptr;
    const SyncFileEntry* found = FindProblemAncestor(&entry);
    while (found != nullptr) {
        const SyncFileEntry* higher = FindProblemAncestor(found);
        if (higher == nullptr) break;
        found = higher;
    }
    return found;
}

// The common steps: compare the entry's flag with the query's, and give the
// detail when matched in the troubling state.
template <class Detail>
Result FlagResult(int64_t e, const BencEntity& value, const Node& node, int64_t troubling, Detail detail) {
    const bool m = node.CheckResult(ThreeWay(e, filesquery::QueryFlag(value)));
    if (m && e == troubling) return detail();
    return Result(m);
}

Result CompareNonDeleting(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                          const BencEntity& value, const Node& node) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    if (controller == nullptr) return Result(false);
    const int64_t e = !controller->IsSelectiveSync() && !entry.IsSelected();
    return FlagResult(e, value, node, 1, [&] { return AttachReason(entry, kNonDeletingReason); });
}

Result CompareShouldDownload(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                             const BencEntity& value, const Node& node) {
    const ShareContext* ctx = ContextOf(comparator);
    if (ctx == nullptr) return Result(false);
    return FlagResult(entry.ShouldDownload(*ctx), value, node, -1, [] { return Result(true); });
}

Result CompareParentAvailable(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry,
                              const BencEntity& value, const Node& node) {
    const SyncFileEntry* problem = TopProblemAncestor(entry);
    return FlagResult(problem == nullptr, value, node, 0, [problem] {
        std::string path;
        filesquery::AppendEntryPath(*problem, '/', path);
        return WithDetail("Parent directory `" + path + "` has a problem syncing");
    });
}

Result CompareIgnoredModified(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry,
                              const BencEntity& value, const Node& node) {
    return FlagResult(entry.HasFlag(F::modificationIgnored), value, node, 1, [] { return WithDetail(kChangedReason); });
}

Result CompareLastSeen(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                       const BencEntity& value, const Node& node) {
    const ShareContext* ctx = ContextOf(comparator);
    if (ctx == nullptr) return Result(false);
    const int64_t e = entry.GetLastSeen(kNeverSeen);
    const int minutes = ctx->settings ? ctx->settings->Get<int>(tsid::wave_and_go_timeout) : 0;
    int64_t threshold = 0;
    if (minutes != 0) {
        threshold = CoreWallNow.load(std::memory_order_relaxed) - kSecondsPerMinute * minutes;
    } else if (value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT) {
        threshold = value.GetInt64(0);
    }
    const bool m = node.CheckResult(ThreeWay(e, threshold));
    if (m && e < threshold) return WithDetail(kNoSourceReason);
    return Result(m);
}

Result CompareSelected(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry, const BencEntity& value,
                       const Node& node) {
    return FlagResult(entry.IsSelected(), value, node, 0, [&] { return AttachReason(entry, kNotSelectedReason); });
}

Result CompareInvalidated(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry,
                          const BencEntity& value, const Node& node) {
    return FlagResult(entry.HasFlag(F::invalidated), value, node, 1, [&] {
        std::string path;
        filesquery::AppendEntryPath(entry, '/', path);
        return WithDetail(TransferWarningInvalidatedFiles::FormatInvalidatedFilesMessage(path, ErrorInfo(), 1));
    });
}

Result CompareConflictName(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry,
                           const BencEntity& value, const Node& node) {
    return FlagResult(entry.HasNameOnDisk(), value, node, 1,
                      [&] { return WithDetail("Conflict file: " + std::string(entry.GetNameOnDiskView())); });
}

Result CompareIgnored(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry, const BencEntity& value,
                      const Node& node) {
    return FlagResult(entry.HasFlag(F::ignored), value, node, 1, [] { return WithDetail(kIgnoredReason); });
}

// A boolean reads as 0 or 1 here too, so "=" true selects the waiting entries.
Result CompareWaitingFullIndex(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                               const BencEntity& value, const Node& node) {
    const ShareContext* ctx = ContextOf(comparator);
    if (ctx == nullptr) return Result(false);
    return FlagResult(entry.NeedsFullIndex(ctx->settings.get()), value, node, -1, [] { return Result(true); });
}

Column Make(bool (*valid)(const BencEntity&), Column::CompareFn compare) {
    Column c;
    c.isValidValue = valid;
    c.compare = compare;
    return c;
}

}  // namespace fq_state
}  // namespace

namespace filesquery {

void AddStateColumns(const std::function<void(std::string_view, const Column&)>& add) {
    add("isNonDeleting", fq_state::Make(&IsFlagKindValue, &fq_state::CompareNonDeleting));
    add("shouldDownload", fq_state::Make(&IsFlagKindValue, &fq_state::CompareShouldDownload));
    add("isParentAvailable", fq_state::Make(&IsFlagKindValue, &fq_state::CompareParentAvailable));
    add("ignoredModified", fq_state::Make(&IsFlagKindValue, &fq_state::CompareIgnoredModified));
    add("lastSeen", fq_state::Make(&IsCountKindValue, &fq_state::CompareLastSeen));
    add("selectedForDownload", fq_state::Make(&IsFlagKindValue, &fq_state::CompareSelected));
    add("invalidated", fq_state::Make(&IsFlagKindValue, &fq_state::CompareInvalidated));
    add("hasConflictName", fq_state::Make(&IsFlagKindValue, &fq_state::CompareConflictName));
    add("ignored", fq_state::Make(&IsFlagKindValue, &fq_state::CompareIgnored));
    add("waitingFullIndexFromRemote", fq_state::Make(&IsFlagKindValue, &fq_state::CompareWaitingFullIndex));
}

}  // namespace filesquery
