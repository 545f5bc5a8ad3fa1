/*
 * Checks that the text FileErrorStatusText gives for an entry and a numeric status type is the one
 * the matching warning kind's FormatMessage builds for the same name. A table pairs the types with
 * their formatters, and two tests walk it, one with a named entry and one with an unnamed entry.
 * Type 8 stays outside the table because its text comes from FormatFileEntryMessage and shows the
 * full path. The entries live in a small fixture that has to outlive the references it hands out.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "core/status/FileErrorStatusText.h"
#include "core/status/TransferWarningConflictFileName.h"
#include "core/status/TransferWarningFiles.h"
#include "errors/ErrorInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "torrent/FileEntryError.h"
#include "util/path/PathVector.h"

namespace {

// Standalone entries of a folder rooted at /srv/f.
struct StatusEntries {
    // Declared before entries, so it is destroyed after the entries that were constructed from it.
    ShareContext ctx;
    // A deque, because emplace_back leaves references to earlier elements valid, and File returns
    // such references. A vector could move the entries when it grows.
    std::deque<SyncFileEntry> entries;

    StatusEntries() { ctx.SetRootPath("/srv/f"); }
    SyncFileEntry& File(const std::string& path) {
        return entries.emplace_back(ctx, PathVectorT<std::string>(path, '/'), FT_FILE);
    }
};

using Formatter = std::string (*)(std::string_view, const ErrorInfo&, uint64_t);

// Every status type with a warning kind, the kind it must borrow its text from.
const struct {
    uint32_t type;
    Formatter kind;
} kKindRows[] = {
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

TEST(FileErrorStatusText, EveryTypeUsesItsKindsSingularTextForTheName) {
    StatusEntries files;
    const SyncFileEntry& entry = files.File("docs/a.txt");
    ASSERT_EQ(entry.GetName(), "a.txt");
    for (const auto& row : kKindRows) {
        SCOPED_TRACE(row.type);
        const std::string text = FileErrorStatusText(entry, row.type);
        // Count 1 selects the singular wording, and the default ErrorInfo adds no error suffix.
        EXPECT_EQ(text, row.kind("a.txt", ErrorInfo(), 1));
        // The quoted bare name must appear. Finding "docs" would mean the folder got into the
        // text, and "more" would mean the plural form was used.
        EXPECT_NE(text.find("'a.txt'"), std::string::npos) << text;
        EXPECT_EQ(text.find("docs"), std::string::npos) << text;
        EXPECT_EQ(text.find("more"), std::string::npos) << text;
    }
    // Two literal texts pin the wording, since the comparison in the loop would still pass if both
    // sides changed together.
    EXPECT_EQ(FileErrorStatusText(entry, 1), "File 'a.txt' is opened by another application, agent can't process it");
    EXPECT_EQ(FileErrorStatusText(entry, 0x80000003u), "Failed to move file 'a.txt'");

    // Types without a row, among them the edges of the table.
    for (uint32_t type : {0u, 24u, 25u, 0x80000000u, 0x80000004u, 0xFFFFFFFFu})
        EXPECT_EQ(FileErrorStatusText(entry, type), "") << type;
}

TEST(FileErrorStatusText, NameTooLongShowsTheFullPathAndTheSystemText) {
    StatusEntries files;
    const SyncFileEntry& entry = files.File("docs/a.txt");
    const std::string fullPath = entry.GetFullPath();
    ASSERT_EQ(fullPath, "/srv/f/docs/a.txt");

    const std::string text = FileErrorStatusText(entry, 8);
    EXPECT_EQ(text, FormatFileEntryMessage(FileEntryErrorCode::NoError, fullPath, 1, ErrorInfo(int32_t{ENAMETOOLONG})));
    // The system text is taken from strerror at run time because its wording and the value of
    // ENAMETOOLONG differ between platforms.
    EXPECT_EQ(text, "Cannot download /srv/f/docs/a.txt, error=" + std::string(std::strerror(ENAMETOOLONG)) + "(" +
                        std::to_string(ENAMETOOLONG) + ")");
}

TEST(FileErrorStatusText, AnEntryWithoutANameGivesTheBuildersEmptyNameText) {
    StatusEntries files;
    SyncFileEntry& entry = files.File("docs/a.txt");
    entry.SetName("");
    ASSERT_TRUE(entry.GetName().empty());
    // Compared with the formatter's own result for an empty name and count 0, so the rule for
    // unnamed files stays in one place.
    for (const auto& row : kKindRows) EXPECT_EQ(FileErrorStatusText(entry, row.type), row.kind("", ErrorInfo(), 0)) << row.type;
}
