// HistoryReporter: the texts of per-file issues, raised and resolved.
// Worker thread, from OnFileError.
#include <cstdint>
#include <string>

#include "fs/SyncFileEntry.h"
#include "jqv/HistoryReporter.h"
#include "util/bencode/JsonSerializer.h"
#include "util/string/strfmt.h"

namespace {

struct FileIssueTexts {
    uint32_t issue;
    uint32_t raisedKind;
    const char* raisedMessage;
    const char* raisedTitle;
    // 0: a resolution gives no event.
    uint32_t fixedKind;
    const char* fixedMessage;
    const char* fixedTitle;
};

// The files controller's future-timestamp notice: raised only.
constexpr uint32_t kFutureModifyTimeIssue = 0x80000002;

constexpr FileIssueTexts kFileIssueTexts[] = {
    {1, 44, "File \"%s\" is opened by another application, agent can't process it", "Locked", 45,
     "File \"%s\" is closed, agent can resume processing", "Unlocked"},
    {2, 46, "There is not enough permission to access the file \"%s\"", "No permission", 47,
     "Got permission to access the file \"%s\"", "Permission granted"},
    {3, 48,
     "Quorbel Agent cannot set ACL to file \"%s\": not enough privileges or a new permission is incorrect",
     "No privileges (ACL)", 49, "Applied permissions to file \"%s\"", "Fixed no privileges (ACL)"},
    {4, 50, "Can't read ACL of file \"%s\"", "No access (ACL)", 51, "ACL is read from file \"%s\"",
     "Fixed no access (ACL)"},
    {5, 52, "Can't set modification time for file \"%s\"", "Modification time issue", 53,
     "Modification time is set for file \"%s\"", "Fixed modification time issue"},
    {6, 54, "Can't download file \"%s\": filename contains unsupported characters", "Bad name", 55,
     "Incorrect filename is fixed for file \"%s\"", "Fixed bad name"},
    {9, 81, "File \"%s\" is an unsupported symlink", "Unsupport symlink", 82,
     "Fixed file \"%s\" is an unsupported symlink", "Fix unsupport symlink"},
    {10, 83, "File \"%s\" has an invalid mtime", "Invalid mtime", 84, "Fixed file \"%s\" has an invalid mtime",
     "Fixed invalid mtime"},
    {11, 85, "Cannot find owner/group for file \"%s\"", "Can't find owner", 86, "Found owner/group for file \"%s\"",
     "Found owner of file"},
    {12, 65, "Cannot index folder \"%s\"", "Can't index folder", 66, "Can now index folder \"%s\"",
     "Can index folder"},
    {13, 67, "Cannot write file \"%s\"", "Can't write file", 68, "Can now write file \"%s\"", "Can write file"},
    {14, 69, "Cannot read file \"%s\"", "Can't read file", 70, "Can now read file \"%s\"", "Can read file"},
    {15, 71, "Cannot create or update placeholder for file \"%s\"", "Can't create or update placeholder", 72,
     "Can now create or update placeholder for file \"%s\"", "Can create or update placeholder"},
    {16, 73, "Cannot move file \"%s\" to archive", "Can't move file to archive", 74,
     "Can now move file \"%s\" to archive", "Can move file to archive"},
    {17, 75, "Cannot remove file \"%s\" from archive", "Can't remove file from archive", 76,
     "Can now remove file \"%s\" from archive", "Can remove file from archive"},
    {18, 77, "Cannot finish download for file \"%s\"", "Can't finish download", 78,
     "Can now finish download for file \"%s\"", "Can finish download"},
    {19, 79, "Cannot create file \"%s\"", "Can't create file", 80, "Can now create file \"%s\"", "Can create file"},
    {22, 88, "Collision during update of the file \"%s\" after downloading", "File update collision", 89,
     "Can now update file \"%s\" after previous collision", "File update collision fixed"},
    {23, 90, "File lock was rejected for file \"%s\" by the lock server due to access race",
     "File is locked by multiple users", 91, "File lock was successfully acquired for file \"%s\"",
     "File is exclusively locked"},
    {kFutureModifyTimeIssue, 64,
     "File \"%s\" will be re-downloaded to the destination Agent, because its modification timestamp has a future "
     "date",
     "Excessive future modify time", 0, nullptr, nullptr},
};

const FileIssueTexts* FindFileIssue(uint32_t issue) {
    for (const FileIssueTexts& row : kFileIssueTexts)
        if (row.issue == issue) return &row;
    return nullptr;
}

}  // namespace

void HistoryReporter::ReportFileError(const TransferInfo& transfer, const SyncFileEntry& entry, uint32_t issue) {
    const FileIssueTexts* row = FindFileIssue(issue);
    if (!row) return;
    JsonSerializer writer;
    ReportFileEvent(StrFormat(row->raisedMessage, entry.GetRelativeDiskPath().c_str()), row->raisedTitle,
                    row->raisedKind, kHistoryError, 0, entry, transfer, writer);
}

void HistoryReporter::ReportFileErrorFixed(const TransferInfo& transfer, const SyncFileEntry& entry,
                                           uint32_t issue) {
    const FileIssueTexts* row = FindFileIssue(issue);
    if (!row || row->fixedKind == 0) return;
    JsonSerializer writer;
    ReportFileEvent(StrFormat(row->fixedMessage, entry.GetRelativeDiskPath().c_str()), row->fixedTitle,
                    row->fixedKind, kHistoryTrace, kHistoryCategoryLife, entry, transfer, writer);
}
