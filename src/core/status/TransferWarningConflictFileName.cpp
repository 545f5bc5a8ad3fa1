/*
 * Keeps a map from full disk path to reported name for entries whose file name conflict is
 * unresolved. AddName and Update fill it, and Recheck drops the entries that the folder's files
 * controller no longer shows in conflict. SerializeData and GetDescription read what is left, so
 * their answers are as fresh as the last Recheck.
 */
#include "core/status/TransferWarningConflictFileName.h"

#include <iterator>

#include "core/transfer/BaseTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferWarningFiles.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"

namespace {

// The per-file error status of an unresolved name conflict.
constexpr uint32_t kConflictFileNameStatus = 7;

}  // namespace

TransferWarningConflictFileName::TransferWarningConflictFileName() { warning_type = kWarningConflictFileName; }

TransferWarningConflictFileName::TransferWarningConflictFileName(const BencodedDict& stored)
    : TransferWarning(stored) {}

// A warning built from stored keys has no names, so it stays invalid until AddName or Update gives
// it one.
bool TransferWarningConflictFileName::IsValid() const { return TransferWarning::IsValid() && !names.empty(); }

int TransferWarningConflictFileName::Recheck(BaseTransfer& transfer, bool) {
    const std::shared_ptr<SyncFilesController> controller = transfer.GetFilesController();
    if (!controller) return 0;
    bool erased = false;
    for (auto it = names.begin(); it != names.end();) {
        const SyncFileEntry* entry = controller->FindEntryByFullPath(it->first);
        // Every condition must hold: an entry that vanished, lost the status, no longer awaits
        // download or was deleted ends its conflict.
        const bool keep = entry != nullptr && entry->HasErrorStatus(kConflictFileNameStatus) &&
                          controller->IsEntryAwaitingDownload(*entry) &&
                          entry->GetState(true) != SyncFileEntry::kDeleted;
        if (keep) {
            ++it;
        } else {
            it = names.erase(it);
            erased = true;
        }
    }
    // Tested before erased, so losing the last name answers 0, not 2.
    if (names.empty()) return 0;
    return erased ? 2 : 1;
}

void TransferWarningConflictFileName::SerializeData(BencodedDict& data, BaseTransfer* transfer,
                                                    uint64_t maxItems) const {
    if (transfer == nullptr || !transfer->GetFilesController()) return;
    const std::string folder = GetTransferPathText(*transfer);
    data.InsertString("path", folder.data(), static_cast<int64_t>(folder.size()));
    BencodedList& list = data.InsertList("files");
    for (const auto& [path, name] : names) {
        if (maxItems != 0 && list.GetCount() >= maxItems) break;
        BencodedDict& item = list.AppendDict();
        item.InsertString("path", path.data(), static_cast<int64_t>(path.size()));
        item.InsertString("real_name", name.data(), static_cast<int64_t>(name.size()));
    }
}

int TransferWarningConflictFileName::Update(const std::shared_ptr<BaseTransferError>& other) {
    const auto* o = dynamic_cast<const TransferWarningConflictFileName*>(other.get());
    if (o == nullptr || o->type != kWarning || o->warning_type != kWarningConflictFileName) return 0;
    if (o == this) return 1;
    for (const auto& [path, name] : o->names) {
        // A full map ends the merge, even for paths that are already listed and would just get a
        // new name.
        if (IsOverLimit(names.size())) break;
        names.insert_or_assign(path, name);
    }
    return 1;
}

std::string TransferWarningConflictFileName::GetDescription() const {
    // Guards begin() below, which must not be dereferenced on an empty map.
    if (names.empty()) return std::string();
    return FormatMessage(names.begin()->second, ErrorInfo(), names.size());
}

bool TransferWarningConflictFileName::AddName(const std::string& path, const std::string& reportedName) {
    if (IsOverLimit(names.size())) return false;
    names.insert_or_assign(path, reportedName);
    return true;
}
