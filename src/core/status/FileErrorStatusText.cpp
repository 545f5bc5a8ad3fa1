#include "core/status/FileErrorStatusText.h"

#include <cerrno>
#include <string_view>

#include "core/status/TransferWarningConflictFileName.h"
#include "core/status/TransferWarningFiles.h"
#include "errors/ErrorInfo.h"
#include "fs/SyncFileEntry.h"
#include "torrent/FileEntryError.h"

namespace {

constexpr uint32_t kStatusNameTooLong = 8;

// Status types are those of the entries' error-status records, not the
// warnings' warning_type numbers.
struct StatusKind {
    uint32_t statusType;
    std::string (*format)(std::string_view name, const ErrorInfo& error, uint64_t count);
};

constexpr StatusKind kStatusKinds[] = {
    {1, &TransferWarningFileLocked::FormatMessage},
    {2, &TransferWarningFilePermissions::FormatMessage},
    {3, &TransferWarningWriteACL::FormatMessage},
    {4, &TransferWarningReadACL::FormatMessage},
    {5, &TransferWarningSetModificationTime::FormatMessage},
    {6, &TransferWarningInvalidFileName::FormatMessage},
    {7, &TransferWarningConflictFileName::FormatMessage},
    {9, &TransferWarningUnsupportSymlink::FormatMessage},
    {10, &TransferWarningInvalidModificationTime::FormatMessage},
    {11, &TransferWarningReadOwnerGroupACL::FormatMessage},
    {12, &TransferWarningCantListFolder::FormatMessage},
    {13, &TransferWarningErrorWriteFile::FormatMessage},
    {14, &TransferWarningErrorReadFile::FormatMessage},
    {15, &TransferWarningErrorPlaceholder::FormatMessage},
    {16, &TransferWarningUnableToMoveFileToArchive::FormatMessage},
    {17, &TransferWarningCantDeleteArchiveFile::FormatMessage},
    {18, &TransferWarningCantMoveSuffix::FormatMessage},
    {19, &TransferWarningCantCreateFile::FormatMessage},
    {20, &TransferWarningInvalidSymlink::FormatMessage},
    {21, &TransferWarningWriteFSMeta::FormatMessage},
    {22, &TransferWarningFileUpdateCollision::FormatMessage},
    {23, &TransferWarningSharedLockRejectedDueAccessRace::FormatMessage},
    {0x80000001u, &TransferWarningDehydratePostponed::FormatMessage},
    {0x80000002u, &TransferWarningExcessiveFutureModifyTime::FormatMessage},
    {0x80000003u, &TransferWarningMoveFailed::FormatMessage},
};

}  // namespace

std::string FileErrorStatusText(const SyncFileEntry& entry, uint32_t statusType) {
    if (statusType == kStatusNameTooLong) {
        // The name is what is too long, so the text shows the whole path on disk.
        return FormatFileEntryMessage(FileEntryErrorCode::NoError, entry.GetFullPath(), 1, ErrorInfo(ENAMETOOLONG));
    }
    for (const StatusKind& kind : kStatusKinds)
        if (kind.statusType == statusType) {
            // No error and a count of 0: singular, without an error suffix.
            return kind.format(entry.GetName(), ErrorInfo(), 0);
        }
    return std::string();
}
