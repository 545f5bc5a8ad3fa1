#pragma once
// Warnings about single files of a folder: one warning per kind of problem
// (a file held open, missing permissions, an unreadable ACL, ...) lists the
// affected files, grows and shrinks as files are reported or recover, and
// ends with its last file. Its text names the first file in path order and
// counts the others.
//
// Threads: created by the intake and handed to the folder state; changed
// and read on the core thread only, without a lock. The clocks are the
// core's cached ones (CoreNow, CoreWallNow).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "util/path/PathVector.h"

// The warning_type numbers of the file-list kinds and of the two warnings
// about files without a file list.
enum FilesWarningType : int32_t {
    kWarningConflict = 1,
    kWarningFileLocked = 2,
    kWarningFileModified = 3,
    kWarningPeerTimeDiff = 4,
    kWarningWriteACL = 5,
    kWarningReadACL = 10,
    kWarningSetModificationTime = 11,
    kWarningInvalidFileName = 12,
    kWarningFilePermissions = 13,
    kWarningConflictFileName = 14,
    kWarningUnsupportSymlink = 15,
    kWarningInvalidModificationTime = 16,
    kWarningInvalidUnicodeInFileName = 17,
    kWarningCantListFolder = 18,
    kWarningDehydratePostponed = 19,
    kWarningReadOwnerGroupACL = 20,
    kWarningErrorWriteFile = 21,
    kWarningErrorReadFile = 22,
    kWarningErrorPlaceholder = 23,
    kWarningUnableToMoveFileToArchive = 24,
    kWarningCantDeleteArchiveFile = 25,
    kWarningCantMoveSuffix = 26,
    kWarningCantCreateFile = 27,
    kWarningExcessiveFutureModifyTime = 28,
    kWarningInvalidSymlink = 30,
    kWarningWriteFSMeta = 31,
    kWarningFileUpdateCollision = 32,
    kWarningSharedLockRejectedDueAccessRace = 33,
    kWarningMoveFailed = 34,
    kWarningNormalizedNameTaken = 35,
};

// What tells the file-list kinds apart.
struct FilesWarningKind {
    int32_t warningType;
    // 0: the kind has no code of its own.
    SYNC_ERROR code;
    // Both null: the kind has no text.
    MessagePair texts;
    // Saved while ignored; false for the kinds that are never saved.
    bool persistentWhenIgnored;
    // The text's suffix shows only the system error of the file's error.
    bool systemErrorOnly;
};

// The row of a file-list kind; null for any other warning_type.
const FilesWarningKind* FindFilesWarningKind(int32_t warningType);

class TransferWarningFiles : public TransferWarning {
public:
    struct FileRecord {
        // CoreNow when the file was last reported.
        int64_t reported_at = 0;
        ErrorInfo error;
    };
    using Files = std::map<PathVectorT<std::string>, FileRecord>;

    // No files, warning_type 0 (each kind sets its own).
    TransferWarningFiles() = default;
    // The warning's keys, then "files": component lists, or path texts.
    explicit TransferWarningFiles(const BencodedDict& stored);

    bool IsValid() const override;
    // 1 while a file is listed, else 0.
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return files.size(); }
    // Adds "files": one list of path components per file.
    void Save(BencodeWriter& out) const override;
    // "path" and "files" ({"path", "name"} per file); nothing without a files controller.
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    // Adds the files of a report of the same kind that this one lacks.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    // Saved only while ignored.
    bool IsPersistent() const override { return IsIgnored(); }

    // Lists or refreshes a file; at the limit a new file is dropped. A path
    // with no components is ignored.
    void AddFile(const PathVectorT<std::string>& path, const ErrorInfo& error);
    void RemoveFile(const PathVectorT<std::string>& path) { files.erase(path); }
    bool HasFile(const PathVectorT<std::string>& path) const { return files.count(path) != 0; }
    // The last component of the first path and that file's error; empty
    // values when no file is listed.
    std::pair<std::string_view, ErrorInfo> GetFirstFile() const;

    Files files;

protected:
    // The description, code and persistence of the kind of warning_type.
    std::string DescribeKind(int32_t warningType) const;
    SYNC_ERROR CodeOfKind(int32_t warningType) const;
    bool IsPersistentKind(int32_t warningType) const;
    static std::string FormatKindMessage(int32_t warningType, std::string_view name, const ErrorInfo& error,
                                         uint64_t count);
    // Drops the files the last finished scan did not report again: 0 when
    // none is left, 2 when some went, else 1.
    int RecheckReportedByLastScan(BaseTransfer& transfer);
};

// One file-list kind: its warning_type, code, texts and persistence.
template <int32_t Type>
class TransferWarningFilesKind : public TransferWarningFiles {
public:
    static constexpr int32_t kWarningType = Type;

    TransferWarningFilesKind() { warning_type = Type; }
    explicit TransferWarningFilesKind(const BencodedDict& stored) : TransferWarningFiles(stored) {}

    bool IsPersistent() const override { return IsPersistentKind(Type); }
    std::string GetDescription() const override { return DescribeKind(Type); }
    SYNC_ERROR GetErrorCode() const override { return CodeOfKind(Type); }

    // The kind's text for a name, an error and a count (0 and 1: singular).
    static std::string FormatMessage(std::string_view name, const ErrorInfo& error, uint64_t count) {
        return FormatKindMessage(Type, name, error, count);
    }
};

// Files kept on disk under a name other than their name in the folder tree.
class TransferWarningConflict : public TransferWarningFilesKind<kWarningConflict> {
public:
    using TransferWarningFilesKind::TransferWarningFilesKind;

    // Keeps the files whose entry still has a name on disk and is not deleted.
    int Recheck(BaseTransfer& transfer, bool full) override;
    // Per file the entry still holds: "path" and "name" as on disk, "real_name".
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
};

// A file that another application holds open.
class TransferWarningFileLocked : public TransferWarningFilesKind<kWarningFileLocked> {
public:
    using TransferWarningFilesKind::TransferWarningFilesKind;

    // Per file the folder tree still holds: the entry's path and name.
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
};

// A file name that is not valid Unicode; lives until a finished scan no
// longer reports the file.
class TransferWarningInvalidUnicodeInFileName : public TransferWarningFilesKind<kWarningInvalidUnicodeInFileName> {
public:
    using TransferWarningFilesKind::TransferWarningFilesKind;

    int Recheck(BaseTransfer& transfer, bool /*full*/) override { return RecheckReportedByLastScan(transfer); }
};

// A file refused because its name, Unicode-normalised, is the name of
// another file of its folder; lives until a finished scan no longer reports
// the file, or until the folder's entry of that name is that file on disk
// (the other file gone, its user's respelling taken in).
class TransferWarningNormalizedNameTaken : public TransferWarningFilesKind<kWarningNormalizedNameTaken> {
public:
    using TransferWarningFilesKind::TransferWarningFilesKind;

    int Recheck(BaseTransfer& transfer, bool full) override;
};

using TransferWarningFileModified = TransferWarningFilesKind<kWarningFileModified>;
using TransferWarningWriteACL = TransferWarningFilesKind<kWarningWriteACL>;
using TransferWarningReadACL = TransferWarningFilesKind<kWarningReadACL>;
using TransferWarningSetModificationTime = TransferWarningFilesKind<kWarningSetModificationTime>;
using TransferWarningInvalidFileName = TransferWarningFilesKind<kWarningInvalidFileName>;
using TransferWarningFilePermissions = TransferWarningFilesKind<kWarningFilePermissions>;
using TransferWarningUnsupportSymlink = TransferWarningFilesKind<kWarningUnsupportSymlink>;
using TransferWarningInvalidModificationTime = TransferWarningFilesKind<kWarningInvalidModificationTime>;
using TransferWarningCantListFolder = TransferWarningFilesKind<kWarningCantListFolder>;
using TransferWarningDehydratePostponed = TransferWarningFilesKind<kWarningDehydratePostponed>;
using TransferWarningReadOwnerGroupACL = TransferWarningFilesKind<kWarningReadOwnerGroupACL>;
using TransferWarningErrorWriteFile = TransferWarningFilesKind<kWarningErrorWriteFile>;
using TransferWarningErrorReadFile = TransferWarningFilesKind<kWarningErrorReadFile>;
using TransferWarningErrorPlaceholder = TransferWarningFilesKind<kWarningErrorPlaceholder>;
using TransferWarningUnableToMoveFileToArchive = TransferWarningFilesKind<kWarningUnableToMoveFileToArchive>;
using TransferWarningCantDeleteArchiveFile = TransferWarningFilesKind<kWarningCantDeleteArchiveFile>;
using TransferWarningCantMoveSuffix = TransferWarningFilesKind<kWarningCantMoveSuffix>;
using TransferWarningCantCreateFile = TransferWarningFilesKind<kWarningCantCreateFile>;
using TransferWarningExcessiveFutureModifyTime = TransferWarningFilesKind<kWarningExcessiveFutureModifyTime>;
using TransferWarningInvalidSymlink = TransferWarningFilesKind<kWarningInvalidSymlink>;
using TransferWarningWriteFSMeta = TransferWarningFilesKind<kWarningWriteFSMeta>;
using TransferWarningFileUpdateCollision = TransferWarningFilesKind<kWarningFileUpdateCollision>;
using TransferWarningSharedLockRejectedDueAccessRace =
    TransferWarningFilesKind<kWarningSharedLockRejectedDueAccessRace>;
using TransferWarningMoveFailed = TransferWarningFilesKind<kWarningMoveFailed>;
