/*
 * Keeps the files of a warning as a map from path to a record of report time and error, and turns
 * it into stored data, replies and messages. One table, searched by warning type, supplies the
 * code and texts of a kind, so the kinds share the same storing and formatting code. AddFile
 * enters reports and Update merges another warning of the same type. The rechecks then drop files
 * by asking the files controller about their entries or by comparing report times with the start
 * of a finished scan. They answer 0 when nothing is left, 2 when files were dropped and 1 when the
 * list stayed as it was.
 */
#include "core/status/TransferWarningFiles.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/string/Utf8.h"
#include "util/time/CoreClock.h"

namespace {

// The texts are shown as they are, their slips included.
constexpr FilesWarningKind kFilesWarningKinds[] = {
    {kWarningConflict, 0, {nullptr, nullptr}, true, false},
    {kWarningFileLocked,
     SE_FS_LOCKED_FILES,
     {"File '%w' is opened by another application, agent can't process it",
      "File '%w' and %z more files are opened by another application, agent can't process them"},
     true,
     false},
    {kWarningFileModified,
     SE_FS_FILE_WAS_MODIFIED,
     {"Quorbel Agent cannot upload the file '%w'. The file was modified during upload process",
      "Quorbel Agent cannot upload the file '%w' and %z other files'. The files were modified during upload process"},
     true,
     false},
    {kWarningWriteACL,
     SE_FS_CANNOT_WRITE_ACL,
     {"Quorbel Agent cannot set ACL to file '%w': not enough privileges or a new permission is incorrect",
      "Quorbel Agent cannot set ACL to file '%w' and %z other files': not enough privileges or new permissions are "
      "incorrect"},
     true,
     false},
    {kWarningReadACL,
     SE_FS_CANNOT_READ_ACL,
     {"Can't read ACL of file '%w', it won't be synced", "Can't read ACL of file '%w' and %z more, they won't be synced"},
     true,
     false},
    {kWarningSetModificationTime,
     SE_FS_CANNOT_SET_MODIFICATION_TIME,
     {"Can't set modification time to file '%w', it won't be synced",
      "Can't set modification time to file '%w' and %z more, they won't be synced"},
     true,
     false},
    {kWarningInvalidFileName,
     SE_FS_INVALID_FILENAME,
     {"Can't download file '%w': filename contains unsupported characters",
      "Can't download file '%w' and %z more: filenames contain unsupported characters"},
     true,
     false},
    {kWarningFilePermissions,
     SE_FS_FILE_PERMISSIONS_ERROR,
     {"There is not enough permissions to access the file '%w'",
      "There is not enough permissions to access the file '%w' and %z more"},
     true,
     false},
    {kWarningUnsupportSymlink,
     SE_FS_UNSUPPORT_SYMLINK,
     {"Job can't finish - symlink detected in job folder: '%w'",
      "Job can't finish - symlink detected in job folder: '%w' and %z more"},
     true,
     false},
    {kWarningInvalidModificationTime,
     SE_FS_INVALID_MODIFICATION_TIME,
     {"File '%w' has invalid modification time, it won't be synced",
      "File '%w' and %z more have invalid modification time, they won't be synced"},
     true,
     false},
    {kWarningInvalidUnicodeInFileName,
     SE_FS_INVALID_UNICODE_IN_FILE_NAME,
     {"File '%w' has invalid unicode in its name, it won't be synced",
      "File '%w' and %z more have invalid unicode in their name, they won't be synced"},
     false,
     false},
    {kWarningCantListFolder,
     SE_FS_CANT_LIST_FOLDER,
     {"Can't list folder '%w', its contents won't be synced",
      "Can't list folder '%w' and %z more, their contents won't be synced"},
     true,
     false},
    {kWarningDehydratePostponed,
     SE_FS_DEHYDRATE_POSTPONED,
     {"Can't dehydrate file '%w' right now, it wasn't uploaded to reference peers yet",
      "Can't dehydrate file '%w' and %z more right now, it wasn't uploaded to reference peers yet"},
     true,
     false},
    {kWarningReadOwnerGroupACL,
     SE_FS_CANNOT_READ_OWNER_GROUP_ACL,
     {"Can't read ACL of file '%w', it won't be synced. There's no name associated with UID/GID",
      "Can't read ACL of file '%w' and %z more, they won't be synced. There's no name associated with UID/GID"},
     true,
     false},
    {kWarningErrorWriteFile, SE_FS_CANT_WRITE_FILE, {"Cannot write file '%w'", "Cannot write file '%w' and %z more"},
     true, false},
    {kWarningErrorReadFile, SE_FS_CANT_READ_FILE, {"Cannot read file '%w'", "Cannot read file '%w' and %z more"},
     true, false},
    {kWarningErrorPlaceholder,
     SE_FS_PLACEHOLDER_ERROR,
     {"Cannot create or update placeholder for '%w'", "Cannot create or update placeholder for '%w' and %z more"},
     true,
     false},
    {kWarningUnableToMoveFileToArchive,
     SE_FS_CANT_MOVE_TO_ARCHIVE,
     {"Cannot move file '%w' to Archive", "Cannot move file '%w' to Archive and %z more"},
     true,
     false},
    {kWarningCantDeleteArchiveFile,
     SE_FS_CANT_DELETE_ARCHIVE_FILE,
     {"Cannot remove '%w' from Archive", "Cannot remove '%w' from Archive and %z more"},
     true,
     false},
    {kWarningCantMoveSuffix,
     SE_FS_CANT_MOVE_SUFFIX,
     {"Cannot finish download of the file '%w'", "Cannot finish download of the file '%w' and %z more"},
     true,
     false},
    {kWarningCantCreateFile, SE_FS_ERROR_CREATE_FILE, {"Cannot create file '%w'", "Cannot create file '%w' and %z more"},
     true, false},
    {kWarningExcessiveFutureModifyTime,
     SE_FS_EXCESSIVE_FUTURE_MODIFY_TIME,
     {"File '%w' will be re-downloaded to the destination Agent, because its modification timestamp has a future date",
      "File '%w' and %z more will be re-downloaded to the destination Agent, because their modification timestamp has "
      "a future date"},
     true,
     false},
    {kWarningInvalidSymlink,
     SE_FS_INVALID_SYMLINK,
     {"Invalid symlink '%w', it won't be synced", "Invalid symlink '%w' and %z more, they won't be synced"},
     false,
     false},
    {kWarningWriteFSMeta,
     SE_FS_CANT_WRITE_FS_META,
     {"Can't write metadata to file '%w', it won't be synced",
      "Can't write metadata to file '%w' and %z more, they won't be synced"},
     false,
     false},
    {kWarningFileUpdateCollision,
     SE_FS_FILE_UPDATE_COLLISION,
     {"File update collision '%w'", "File update collision '%w' and %z more"},
     false,
     true},
    {kWarningSharedLockRejectedDueAccessRace,
     SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE,
     {"File lock acquisition was rejected for file '%w', conflict can happen",
      "File lock acquisition was rejected for file '%w' and %z more, conflict can happen"},
     false,
     false},
    {kWarningMoveFailed, SE_MOVE_FILES_INPLACE_FAILED, {"Failed to move file '%w'", "Failed to move file '%w' and %z more"},
     false, false},
    {kWarningNormalizedNameTaken,
     SE_FS_CONFLICT_FILENAME,
     {"File '%w' has the name of another file once Unicode is normalised, it won't be synced",
      "File '%w' and %z more have the names of other files once Unicode is normalised, they won't be synced"},
     false,
     false},
};

// Both bencoded text types count, and null is refused, so callers can pass the result of a lookup
// directly.
bool IsFilesWarningText(const BencEntity* e) {
    return e != nullptr && (e->GetType() == BENC_STRING || e->GetType() == BENC_BYTES);
}

// A stored "files" element: a list of components, or a path text.
PathVectorT<std::string> StoredFilesWarningPath(const BencEntity& element, bool componentLists) {
    // An element that is not text becomes an empty path text instead of an error; the constructor
    // then skips any path that has no components.
    if (!componentLists) {
        return PathVectorT<std::string>(IsFilesWarningText(&element) ? element.GetStringView() : std::string_view(),
                                        '/');
    }
    std::vector<std::string> parts;
    // The cast relies on the caller having passed a list, which the constructor ensures by
    // skipping other elements in this form. A component that is not text becomes an empty string.
    for (const BencEntity& part : static_cast<const BencodedList&>(element))
        parts.emplace_back(IsFilesWarningText(&part) ? part.GetStringView() : std::string_view());
    return PathVectorT<std::string>(parts, '/');
}

// Writes {"path", "name"} per file, and "reason" for a file recorded with
// an error, until maxItems dictionaries are written; describe fills one and
// answers false to skip the file.
template <class Describe>
void AppendFilesWarningList(BencodedDict& data, const TransferWarningFiles::Files& files, uint64_t maxItems,
                            Describe describe) {
    BencodedList& list = data.InsertList("files");
    for (const auto& [path, record] : files) {
        // The limit counts dictionaries already written, not files visited, and 0 means no limit.
        // With maxItems 2 and three files of which describe refuses the first, the second and
        // third are both written.
        if (maxItems != 0 && list.GetCount() >= maxItems) break;
        // Built outside the list and moved in at the end, so a file that describe refuses leaves
        // no half-filled dictionary behind.
        BencodedDict item;
        if (!describe(path, item)) continue;
        if (record.error.HasError()) item.InsertStringChecked("reason", record.error.GetText());
        list.Append(std::move(item));
    }
}

}  // namespace

// Returns null for a type without a row, which each caller has to handle. The row itself is
// static, so the pointer never goes stale.
const FilesWarningKind* FindFilesWarningKind(int32_t warningType) {
    for (const FilesWarningKind& kind : kFilesWarningKinds)
        if (kind.warningType == warningType) return &kind;
    return nullptr;
}

// ---- TransferWarningFiles

TransferWarningFiles::TransferWarningFiles(const BencodedDict& stored) : TransferWarning(stored) {
    const BencEntity* list = stored.Get("files");
    // A missing or mistyped list leaves the warning without files, and IsValid then answers false.
    if (list == nullptr || list->GetType() != BENC_LIST) return;
    const auto& elements = static_cast<const BencodedList&>(*list);
    if (elements.GetCount() == 0) return;
    // The first element decides the form for the whole list: component lists as Save writes them,
    // or plain path texts. The check above guarantees that this element exists.
    const bool componentLists = elements.At(0)->GetType() == BENC_LIST;
    // Report times are not stored, so all restored files count as reported now. They therefore
    // outlast a finished scan that began earlier and can be dropped by one that begins later.
    const int64_t now = CoreNow.load();
    for (const BencEntity& element : elements) {
        // A malformed element of the component form is skipped.
        if (componentLists && element.GetType() != BENC_LIST) continue;
        PathVectorT<std::string> path = StoredFilesWarningPath(element, componentLists);
        // A path with no components would name an empty file.
        if (path.empty()) continue;
        // The first of two equal paths wins. The error stays empty because Save does not write it.
        files.try_emplace(std::move(path), FileRecord{now, ErrorInfo()});
    }
}

bool TransferWarningFiles::IsValid() const { return TransferWarning::IsValid() && !files.empty(); }

// Looks at nothing but the map, so files stay listed here until other code removes them. Kinds
// that can tell when a file has recovered need their own recheck.
int TransferWarningFiles::Recheck(BaseTransfer&, bool) { return files.empty() ? 0 : 1; }

// Writes the base keys first, then each path as a list of its components, the form the constructor
// recognises. Times and errors are left out.
void TransferWarningFiles::Save(BencodeWriter& out) const {
    TransferWarning::Save(out);
    out.WriteCString("files");
    // The list is written by hand with its opening and closing marks, so each "l" needs its "e". A
    // single path a/b gives ll1:a1:bee.
    out.WriteRaw("l");
    for (const auto& [path, record] : files) {
        out.WriteRaw("l");
        for (std::string_view part : path) out.WriteString(part.data(), static_cast<uint32_t>(part.size()));
        out.WriteRaw("e");
    }
    out.WriteRaw("e");
}

void TransferWarningFiles::SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const {
    // Without a files controller nothing is written, not even "path".
    if (transfer == nullptr || !transfer->GetFilesController()) return;
    const std::string folder = GetTransferPathText(*transfer);
    data.InsertString("path", folder.data(), static_cast<int64_t>(folder.size()));
    // Shown as text: a name that is not UTF-8 would make the whole reply unreadable.
    AppendFilesWarningList(data, files, maxItems, [](const PathVectorT<std::string>& path, BencodedDict& item) {
        const std::string text = ShownUtf8(path.GetPath(0));
        const std::string name = ShownUtf8(path.GetFileName());
        item.InsertString("path", text.data(), static_cast<int64_t>(text.size()));
        item.InsertString("name", name.data(), static_cast<int64_t>(name.size()));
        return true;
    });
}

// Answers 0 when the other is null, of another class or of another warning type, 2 when it is no
// longer valid, and 1 otherwise, even if it brought no new file.
int TransferWarningFiles::Update(const std::shared_ptr<BaseTransferError>& other) {
    const auto* o = dynamic_cast<const TransferWarningFiles*>(other.get());
    if (o == nullptr || o->type != kWarning || o->warning_type != warning_type) return 0;
    // Comes before the identity test, so an invalid warning compared with itself also answers 2.
    if (!o->IsValid()) return 2;
    if (o == this || o->files.empty()) return 1;
    bool added = false;
    // try_emplace must stand left of the ||: the other way round, the first success would
    // short-circuit the rest and their files would never be entered. A path already listed keeps
    // its own time and error.
    for (const auto& [path, record] : o->files) added = files.try_emplace(path, record).second || added;
    // The time moves only when a file was added, and never backwards.
    if (added) last_updated = std::max(last_updated, o->last_updated);
    return 1;
}

void TransferWarningFiles::AddFile(const PathVectorT<std::string>& path, const ErrorInfo& error) {
    if (path.empty()) return;
    // The record takes CoreNow because it is later compared with scan start ticks, while
    // last_updated below takes the wall clock.
    const FileRecord record{CoreNow.load(), error};
    if (IsOverLimit(files.size())) {
        // Full: listed files are refreshed, new ones dropped.
        const auto it = files.find(path);
        // A dropped file returns before last_updated is set, so a report that changed nothing does
        // not make the warning look newer.
        if (it == files.end()) return;
        it->second = record;
    } else {
        // A repeated report replaces the whole record. The new time is what keeps the file through
        // RecheckReportedByLastScan, and the new error replaces the old one even when it is empty.
        files.insert_or_assign(path, record);
    }
    last_updated = CoreWallNow.load();
}

// The name is a view, not a copy, so use it before the files change. With no files both parts are
// empty.
std::pair<std::string_view, ErrorInfo> TransferWarningFiles::GetFirstFile() const {
    if (files.empty()) return {std::string_view(), ErrorInfo()};
    const auto& [path, record] = *files.begin();
    return {path.GetFileName(), record.error};
}

std::string TransferWarningFiles::DescribeKind(int32_t warningType) const {
    const auto [name, error] = GetFirstFile();
    // Passes the full number of files, with the named one included.
    return FormatKindMessage(warningType, name, error, files.size());
}

SYNC_ERROR TransferWarningFiles::CodeOfKind(int32_t warningType) const {
    const FilesWarningKind* kind = FindFilesWarningKind(warningType);
    // A row with code 0, such as the one for kWarningConflict, falls back to the base class's
    // code, as does a type without a row.
    return kind != nullptr && kind->code != 0 ? kind->code : TransferWarning::GetErrorCode();
}

bool TransferWarningFiles::IsPersistentKind(int32_t warningType) const {
    const FilesWarningKind* kind = FindFilesWarningKind(warningType);
    // Needs both the row's flag and the ignored state, so a warning that is not ignored is never
    // persistent by this answer.
    return kind != nullptr && kind->persistentWhenIgnored && IsIgnored();
}

std::string TransferWarningFiles::FormatKindMessage(int32_t warningType, std::string_view name,
                                                    const ErrorInfo& error, uint64_t count) {
    const FilesWarningKind* kind = FindFilesWarningKind(warningType);
    // The kWarningConflict row has null texts, so this test also keeps them away from the
    // formatter.
    if (kind == nullptr || kind->texts.singular == nullptr) return std::string();
    if (!kind->systemErrorOnly) return FormatCountMessage(name, error, count, kind->texts);
    // For these kinds the error is rebuilt from its system error alone, so whatever else it
    // carried does not reach the message.
    return FormatCountMessage(name, ErrorInfo(error.system_error), count, kind->texts);
}

// ---- TransferWarningConflict

int TransferWarningConflict::Recheck(BaseTransfer& transfer, bool) {
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    // Without a controller no entry can be looked up, so the warning ends and its map is left
    // untouched.
    if (!controller) return 0;
    bool erased = false;
    for (auto it = files.begin(); it != files.end();) {
        const SyncFileEntry* entry = controller->FindEntry(it->first);
        // A conflict stands while the entry still has a name on disk of its own and is not
        // deleted. Once either fails, the file leaves the list.
        const bool keep = entry != nullptr && entry->HasNameOnDisk() &&
                          entry->GetState(true) != SyncFileEntry::kDeleted;
        if (keep) {
            ++it;
        } else {
            // erase hands back the next position; advancing the old iterator instead would use one
            // that is no longer valid.
            it = files.erase(it);
            erased = true;
        }
    }
    if (files.empty()) return 0;
    return erased ? 2 : 1;
}

void TransferWarningConflict::SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const {
    // The local shared pointer keeps the controller alive while the lambda below uses it and the
    // entries it returns.
    const std::shared_ptr<SyncFilesController> controller = transfer ? transfer->GetFilesController() : nullptr;
    if (!controller) return;
    const std::string folder = GetTransferPathText(*transfer);
    data.InsertString("path", folder.data(), static_cast<int64_t>(folder.size()));
    AppendFilesWarningList(data, files, maxItems, [&](const PathVectorT<std::string>& path, BencodedDict& item) {
        const SyncFileEntry* entry = controller->FindEntry(path);
        // The entry may have gone since the last recheck. Such a file is left out of the reply and
        // takes no place from maxItems.
        if (entry == nullptr) return false;
        const std::string diskPath = entry->GetRelativeDiskPath();
        const std::string diskName = entry->GetNameOnDisk();
        const std::string_view realName = path.GetFileName();
        item.InsertString("path", diskPath.data(), static_cast<int64_t>(diskPath.size()));
        item.InsertString("name", diskName.data(), static_cast<int64_t>(diskName.size()));
        // The last component of the listed path, set beside the disk name so that a reader can see
        // both spellings of a conflicting file.
        item.InsertString("real_name", realName.data(), static_cast<int64_t>(realName.size()));
        return true;
    });
}

// ---- TransferWarningFileLocked

void TransferWarningFileLocked::SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const {
    const std::shared_ptr<SyncFilesController> controller = transfer ? transfer->GetFilesController() : nullptr;
    if (!controller) return;
    const std::string folder = GetTransferPathText(*transfer);
    data.InsertString("path", folder.data(), static_cast<int64_t>(folder.size()));
    // Path and name come from the controller's entry, not from the listed path, so a locked file
    // whose entry is gone is left out.
    AppendFilesWarningList(data, files, maxItems, [&](const PathVectorT<std::string>& path, BencodedDict& item) {
        const SyncFileEntry* entry = controller->FindEntry(path);
        if (entry == nullptr) return false;
        const std::string entryPath = entry->GetPath();
        const std::string_view name = entry->GetName();
        item.InsertString("path", entryPath.data(), static_cast<int64_t>(entryPath.size()));
        item.InsertString("name", name.data(), static_cast<int64_t>(name.size()));
        return true;
    });
}

// ---- Files reported again by each scan

int TransferWarningFiles::RecheckReportedByLastScan(BaseTransfer& transfer) {
    // Lets a kind clear itself without any report of success: files that a whole scan passed
    // without reporting again are dropped. It works only if each scan calls AddFile again for the
    // files still affected.
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    if (!controller || files.empty()) return 0;
    const std::vector<SharedScanState> history = controller->GetScanHistory();
    // Takes the first finished scan in the order the history gives. Scans in another state are
    // passed over, since a scan still running may not have reached every file yet.
    const auto finished = std::find_if(history.begin(), history.end(), [](const SharedScanState& r) {
        return r.GetStatus() == SharedScanState::kFinished;
    });
    // With no finished scan, or one without a start tick, there is nothing to measure against, so
    // all files stay.
    if (finished == history.end() || finished->start_tick == 0) return 1;
    // A file that the finished scan did not report again is gone.
    const size_t before = files.size();
    // Compares with the start of the scan, because reports arrive while it runs. For a scan
    // started at 100, a file reported at 99 is dropped and one reported at 100 stays.
    std::erase_if(files, [&](const auto& item) { return item.second.reported_at < finished->start_tick; });
    if (files.empty()) return 0;
    return files.size() != before ? 2 : 1;
}

// ---- TransferWarningNormalizedNameTaken

int TransferWarningNormalizedNameTaken::Recheck(BaseTransfer& transfer, bool /*full*/) {
    // Clears files in two steps: first those whose listed path now belongs to an entry of its own,
    // then those the last finished scan did not report again.
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    if (!controller || files.empty()) return 0;
    // The scan that last reported the file may be the one whose end took the
    // respelling in; the next scan can be an hour away. The listed path is
    // the file's path on disk.
    const size_t before = files.size();
    std::erase_if(files, [&](const auto& item) {
        const std::string listed = item.first.GetPath();
        const SyncFileEntry* entry = controller->FindEntryByRelativePath(listed);
        // Finding an entry is not enough, because the lookup may return one whose disk path is
        // spelled differently. The file goes only when both spellings match exactly.
        return entry != nullptr && entry->GetRelativeDiskPath() == listed;
    });
    const int rest = RecheckReportedByLastScan(transfer);
    // The scan step counts from what the first step left, so it cannot see those removals. If
    // three files become two here and the scan drops none, its 1 is raised to 2; a 0 or 2 passes
    // through unchanged.
    return rest == 1 && files.size() != before ? 2 : rest;
}
