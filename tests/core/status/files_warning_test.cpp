/*
 * Covers the transfer warnings that collect files, names or a peer: their texts, limits, merging,
 * stored form, report and Recheck. The tests set two global clocks first, because records are
 * stamped with the steady one and warnings with the wall one. Files enter through AddFile or
 * AddName, come together through Update, and leave through RemoveFile or Recheck. Recheck answers
 * 0 when the warning can go, 1 when it stands unchanged and 2 when it stands with fewer entries.
 * Fakes from warning_fakes supply the folder tree, the transfer, its controller and its peers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status/TransferWarningConflictFileName.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningPeerTimeDiff.h"
#include "core/WarningFakes.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace {

using warning_fakes::Path;

// The persistent form as the folder state writes it: Save between "d" and "e".
BencodedDict FilesWarningSaved(const BaseTransferError& warning) {
    // Save writes only the key and value pairs, so the dict delimiters are added here. Parsing the
    // bytes again makes the tests read exactly what was written.
    BencodeWriter out;
    out.WriteRaw("d");
    warning.Save(out);
    out.WriteRaw("e");
    return BencodedDict(out.Bytes());
}

// Follows the order of the files map, so the result is sorted by path and not by time of adding.
std::vector<std::string> FilesWarningPaths(const TransferWarningFiles& w) {
    std::vector<std::string> out;
    for (const auto& [path, record] : w.files) out.push_back(path.GetPath(0));
    return out;
}

// Both clocks are globals that keep their value between tests, so each test sets them before
// creating a warning. The steady value ends up in a record's reported_at, the wall value in the
// warning's last_updated.
void FilesWarningClock(int64_t steady, int64_t wall) {
    CoreNow = steady;
    CoreWallNow = wall;
}

// Returns the base pointer, so that factories for different kinds fit the one std::function type
// in the table below.
template <class Kind>
std::shared_ptr<TransferWarningFiles> MakeFilesWarning() {
    return std::make_shared<Kind>();
}

}  // namespace

TEST(FilesWarningKinds, EveryKindWithItsTypeCodeAndTexts) {
    FilesWarningClock(100, 1700000000);
    struct Row {
        std::function<std::shared_ptr<TransferWarningFiles>()> make;
        int32_t type;
        SYNC_ERROR code;
        // Whether the warning is saved once its shown flag is cleared; while the flag is set, none
        // of these kinds is saved.
        bool persistentWhenIgnored;
        const char* singular;  // name "x"
        const char* plural;    // name "x" and 2 more
    };
    const Row rows[] = {
        {MakeFilesWarning<TransferWarningConflict>, 1, 0, true, "", ""},
        {MakeFilesWarning<TransferWarningFileLocked>, 2, SE_FS_LOCKED_FILES, true,
         "File 'x' is opened by another application, agent can't process it",
         "File 'x' and 2 more files are opened by another application, agent can't process them"},
        {MakeFilesWarning<TransferWarningFileModified>, 3, SE_FS_FILE_WAS_MODIFIED, true,
         "Quorbel Agent cannot upload the file 'x'. The file was modified during upload process",
         "Quorbel Agent cannot upload the file 'x' and 2 other files'. The files were modified during upload process"},
        {MakeFilesWarning<TransferWarningWriteACL>, 5, SE_FS_CANNOT_WRITE_ACL, true,
         "Quorbel Agent cannot set ACL to file 'x': not enough privileges or a new permission is incorrect",
         "Quorbel Agent cannot set ACL to file 'x' and 2 other files': not enough privileges or new permissions are "
         "incorrect"},
        {MakeFilesWarning<TransferWarningReadACL>, 10, SE_FS_CANNOT_READ_ACL, true,
         "Can't read ACL of file 'x', it won't be synced", "Can't read ACL of file 'x' and 2 more, they won't be synced"},
        {MakeFilesWarning<TransferWarningSetModificationTime>, 11, SE_FS_CANNOT_SET_MODIFICATION_TIME, true,
         "Can't set modification time to file 'x', it won't be synced",
         "Can't set modification time to file 'x' and 2 more, they won't be synced"},
        {MakeFilesWarning<TransferWarningInvalidFileName>, 12, SE_FS_INVALID_FILENAME, true,
         "Can't download file 'x': filename contains unsupported characters",
         "Can't download file 'x' and 2 more: filenames contain unsupported characters"},
        {MakeFilesWarning<TransferWarningFilePermissions>, 13, SE_FS_FILE_PERMISSIONS_ERROR, true,
         "There is not enough permissions to access the file 'x'",
         "There is not enough permissions to access the file 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningUnsupportSymlink>, 15, SE_FS_UNSUPPORT_SYMLINK, true,
         "Job can't finish - symlink detected in job folder: 'x'",
         "Job can't finish - symlink detected in job folder: 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningInvalidModificationTime>, 16, SE_FS_INVALID_MODIFICATION_TIME, true,
         "File 'x' has invalid modification time, it won't be synced",
         "File 'x' and 2 more have invalid modification time, they won't be synced"},
        {MakeFilesWarning<TransferWarningInvalidUnicodeInFileName>, 17, SE_FS_INVALID_UNICODE_IN_FILE_NAME, false,
         "File 'x' has invalid unicode in its name, it won't be synced",
         "File 'x' and 2 more have invalid unicode in their name, they won't be synced"},
        {MakeFilesWarning<TransferWarningCantListFolder>, 18, SE_FS_CANT_LIST_FOLDER, true,
         "Can't list folder 'x', its contents won't be synced",
         "Can't list folder 'x' and 2 more, their contents won't be synced"},
        {MakeFilesWarning<TransferWarningDehydratePostponed>, 19, SE_FS_DEHYDRATE_POSTPONED, true,
         "Can't dehydrate file 'x' right now, it wasn't uploaded to reference peers yet",
         "Can't dehydrate file 'x' and 2 more right now, it wasn't uploaded to reference peers yet"},
        {MakeFilesWarning<TransferWarningReadOwnerGroupACL>, 20, SE_FS_CANNOT_READ_OWNER_GROUP_ACL, true,
         "Can't read ACL of file 'x', it won't be synced. There's no name associated with UID/GID",
         "Can't read ACL of file 'x' and 2 more, they won't be synced. There's no name associated with UID/GID"},
        {MakeFilesWarning<TransferWarningErrorWriteFile>, 21, SE_FS_CANT_WRITE_FILE, true, "Cannot write file 'x'",
         "Cannot write file 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningErrorReadFile>, 22, SE_FS_CANT_READ_FILE, true, "Cannot read file 'x'",
         "Cannot read file 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningErrorPlaceholder>, 23, SE_FS_PLACEHOLDER_ERROR, true,
         "Cannot create or update placeholder for 'x'", "Cannot create or update placeholder for 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningUnableToMoveFileToArchive>, 24, SE_FS_CANT_MOVE_TO_ARCHIVE, true,
         "Cannot move file 'x' to Archive", "Cannot move file 'x' to Archive and 2 more"},
        {MakeFilesWarning<TransferWarningCantDeleteArchiveFile>, 25, SE_FS_CANT_DELETE_ARCHIVE_FILE, true,
         "Cannot remove 'x' from Archive", "Cannot remove 'x' from Archive and 2 more"},
        {MakeFilesWarning<TransferWarningCantMoveSuffix>, 26, SE_FS_CANT_MOVE_SUFFIX, true,
         "Cannot finish download of the file 'x'", "Cannot finish download of the file 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningCantCreateFile>, 27, SE_FS_ERROR_CREATE_FILE, true, "Cannot create file 'x'",
         "Cannot create file 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningExcessiveFutureModifyTime>, 28, SE_FS_EXCESSIVE_FUTURE_MODIFY_TIME, true,
         "File 'x' will be re-downloaded to the destination Agent, because its modification timestamp has a future date",
         "File 'x' and 2 more will be re-downloaded to the destination Agent, because their modification timestamp has "
         "a future date"},
        {MakeFilesWarning<TransferWarningInvalidSymlink>, 30, SE_FS_INVALID_SYMLINK, false,
         "Invalid symlink 'x', it won't be synced", "Invalid symlink 'x' and 2 more, they won't be synced"},
        {MakeFilesWarning<TransferWarningWriteFSMeta>, 31, SE_FS_CANT_WRITE_FS_META, false,
         "Can't write metadata to file 'x', it won't be synced",
         "Can't write metadata to file 'x' and 2 more, they won't be synced"},
        {MakeFilesWarning<TransferWarningFileUpdateCollision>, 32, SE_FS_FILE_UPDATE_COLLISION, false,
         "File update collision 'x'", "File update collision 'x' and 2 more"},
        {MakeFilesWarning<TransferWarningSharedLockRejectedDueAccessRace>, 33,
         SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE, false,
         "File lock acquisition was rejected for file 'x', conflict can happen",
         "File lock acquisition was rejected for file 'x' and 2 more, conflict can happen"},
        {MakeFilesWarning<TransferWarningMoveFailed>, 34, SE_MOVE_FILES_INPLACE_FAILED, false,
         "Failed to move file 'x'", "Failed to move file 'x' and 2 more"},
    };
    // Makes a row that is added or lost show up here, since the loop alone would pass with fewer
    // rows.
    ASSERT_EQ(std::size(rows), 27u);
    for (const Row& r : rows) {
        const std::shared_ptr<TransferWarningFiles> w = r.make();
        EXPECT_EQ(w->warning_type, r.type);
        EXPECT_EQ(w->GetErrorCode(), r.code) << r.type;
        // Without files there is no name to show, so the text is empty.
        EXPECT_EQ(w->GetDescription(), "") << r.type;
        // The files sit in folder d, but the texts contain only 'x': the description uses the
        // name, not the path.
        w->AddFile(Path("d/x"), ErrorInfo());
        EXPECT_TRUE(w->IsValid()) << r.type;
        EXPECT_EQ(w->GetDescription(), r.singular) << r.type;
        // y and z sort after x, so x stays the named file. With three files the text says "2
        // more", the count without the named one.
        w->AddFile(Path("d/y"), ErrorInfo());
        w->AddFile(Path("d/z"), ErrorInfo());
        EXPECT_EQ(w->GetDescription(), r.plural) << r.type;
        // Shown warnings are never saved; ignored ones by their kind.
        EXPECT_FALSE(w->IsPersistent()) << r.type;
        // Clearing the shown flag is what turns a warning into an ignored one.
        w->SetFlags(BaseTransferError::kShownFlag, false);
        EXPECT_EQ(w->IsPersistent(), r.persistentWhenIgnored) << r.type;
    }
    // The per-file status text asks with count 0: the singular text.
    EXPECT_EQ(TransferWarningErrorReadFile::FormatMessage("n", ErrorInfo(), 0), "Cannot read file 'n'");
    // An empty name gives an empty text whatever the count, so no message can name a file ''.
    EXPECT_EQ(TransferWarningErrorReadFile::FormatMessage("", ErrorInfo(), 3), "");
}

TEST(FilesWarningText, NamesTheFirstFileInPathOrderAndItsErrorOnly) {
    FilesWarningClock(100, 1700000000);
    const ErrorInfo denied(int32_t{EACCES});
    TransferWarningErrorReadFile w;
    w.AddFile(Path("b/x"), ErrorInfo());
    // Added second but first in path order, so y is the file named. Its error is the one shown,
    // and b/x only adds to the count.
    w.AddFile(Path("a/y"), denied);
    EXPECT_EQ(w.GetDescription(), "Cannot read file 'y' and 1 more. (" + denied.Format(true) + ")");
    EXPECT_EQ(w.GetFirstFile().first, "y");

    // A suffix needs a system error, an error code or an HTTP status. A message alone, with system
    // error 0, adds nothing.
    const struct {
        ErrorInfo error;
        bool suffixed;
    } rows[] = {
        {ErrorInfo(), false},
        {ErrorInfo(int32_t{0}, "only a message"), false},
        {ErrorInfo(int32_t{EIO}), true},
        {ErrorInfo(SE_FS_CANT_READ_FILE), true},
    };
    for (const auto& r : rows) {
        TransferWarningErrorReadFile one;
        one.AddFile(Path("f"), r.error);
        // The suffix is a full stop, a space and the formatted error in brackets. The texts
        // themselves end without a full stop.
        const std::string expected = r.suffixed ? "Cannot read file 'f'. (" + r.error.Format(true) + ")" : "Cannot read file 'f'";
        EXPECT_EQ(one.GetDescription(), expected);
    }
    ErrorInfo http;
    // The HTTP status alone is enough, with no system error and no code set.
    http.http_status = 503;
    TransferWarningErrorReadFile status;
    status.AddFile(Path("f"), http);
    EXPECT_EQ(status.GetDescription(), "Cannot read file 'f'. (" + http.Format(true) + ")");

    // The update collision shows the system error alone.
    ErrorInfo rich(SE_FS_CANT_WRITE_FILE, "detail");
    rich.system_error = EBUSY;
    TransferWarningFileUpdateCollision collision;
    collision.AddFile(Path("c"), rich);
    EXPECT_EQ(collision.GetDescription(), "File update collision 'c'. (" + ErrorInfo(int32_t{EBUSY}).Format(true) + ")");
    // Without a system error the collision has no suffix, although the code and the message are
    // still set. The read error above does show a code on its own.
    rich.system_error = 0;
    TransferWarningFileUpdateCollision codeOnly;
    codeOnly.AddFile(Path("c"), rich);
    EXPECT_EQ(codeOnly.GetDescription(), "File update collision 'c'");
}

TEST(FilesWarningFiles, LimitDropsNewFilesAndRefreshesListedOnes) {
    FilesWarningClock(100, 1700000000);
    TransferWarningErrorWriteFile w;
    // f0 to f99 fill the default limit of 100 files.
    for (int i = 0; i < 100; ++i) w.AddFile(Path("f" + std::to_string(i)), ErrorInfo());
    EXPECT_EQ(w.last_updated, 1700000000);
    FilesWarningClock(200, 1700000500);
    w.AddFile(Path("new"), ErrorInfo(int32_t{EIO}));
    EXPECT_FALSE(w.HasFile(Path("new")));
    // A dropped file does not count as an update, so the warning's time stays at the first value.
    EXPECT_EQ(w.last_updated, 1700000000);
    // f7 is already listed, so the full warning still accepts it: the error is replaced and both
    // times move on, while the size stays at 100.
    w.AddFile(Path("f7"), ErrorInfo(int32_t{EIO}));
    EXPECT_EQ(w.files.at(Path("f7")).error.system_error, EIO);
    EXPECT_EQ(w.files.at(Path("f7")).reported_at, 200);
    EXPECT_EQ(w.last_updated, 1700000500);
    EXPECT_EQ(w.GetSize(), 100u);

    // Limit 0 lifts the limit, and the file refused before is now accepted as number 101.
    w.SetLimit(0);
    w.AddFile(Path("new"), ErrorInfo());
    EXPECT_TRUE(w.HasFile(Path("new")));
    // A path without components names no file.
    w.AddFile(Path(""), ErrorInfo());
    EXPECT_EQ(w.GetSize(), 101u);

    // The last file gone: the warning ends.
    TransferWarningErrorWriteFile one;
    warning_fakes::Transfer transfer;
    one.AddFile(Path("a"), ErrorInfo());
    // 1 means the warning stands. This kind needs no files controller for its Recheck, unlike some
    // of the kinds tested further down.
    EXPECT_EQ(one.Recheck(transfer, true), 1);
    one.RemoveFile(Path("a"));
    EXPECT_FALSE(one.IsValid());
    EXPECT_EQ(one.Recheck(transfer, true), 0);
}

// Update joins another warning of the same kind into this one. Files already listed keep their
// record, new ones are added, and last_updated moves only if something was added.
TEST(FilesWarningFiles, UpdateAddsOnlyMissingFiles) {
    FilesWarningClock(100, 1000);
    auto mine = std::make_shared<TransferWarningErrorWriteFile>();
    // With a and b the list is full, so c can only come in because Update does not apply the limit
    // that AddFile keeps.
    mine->SetLimit(2);
    mine->AddFile(Path("a"), ErrorInfo(int32_t{EIO}));
    mine->AddFile(Path("b"), ErrorInfo());

    FilesWarningClock(150, 2000);
    auto newer = std::make_shared<TransferWarningErrorWriteFile>();
    newer->AddFile(Path("a"), ErrorInfo(int32_t{ENOSPC}));
    newer->AddFile(Path("c"), ErrorInfo(int32_t{ENOSPC}));
    EXPECT_EQ(mine->Update(newer), 1);
    // Beyond the limit, the listed record kept, the later time taken.
    EXPECT_EQ(FilesWarningPaths(*mine), (std::vector<std::string>{"a", "b", "c"}));
    // The newer warning reports ENOSPC for a, but the listed EIO stays. AddFile would have
    // replaced it.
    EXPECT_EQ(mine->files.at(Path("a")).error.system_error, EIO);
    EXPECT_EQ(mine->files.at(Path("c")).reported_at, 150);
    EXPECT_EQ(mine->last_updated, 2000);

    // Nothing new: the time stays.
    FilesWarningClock(160, 3000);
    auto same = std::make_shared<TransferWarningErrorWriteFile>();
    same->AddFile(Path("b"), ErrorInfo());
    // Still 1, since the kinds match and there was something to join, but b is already listed and
    // the time stays at 2000 instead of 3000.
    EXPECT_EQ(mine->Update(same), 1);
    EXPECT_EQ(mine->last_updated, 2000);

    // The result tells the cases apart: 0 for another kind or a null pointer, 2 for an empty
    // warning of the same kind.
    EXPECT_EQ(mine->Update(std::make_shared<TransferWarningErrorReadFile>()), 0);
    EXPECT_EQ(mine->Update(std::make_shared<TransferWarningErrorWriteFile>()), 2);
    EXPECT_EQ(mine->Update(nullptr), 0);
}

TEST(FilesWarningStored, SaveAndLoadGiveTheSamePaths) {
    FilesWarningClock(100, 1700000000);
    TransferWarningFilePermissions w;
    w.AddFile(Path("b/x"), ErrorInfo(int32_t{EACCES}));
    w.AddFile(Path("a/y"), ErrorInfo());
    w.AddFile(Path("a/b/z"), ErrorInfo());
    // Only ignored warnings of this kind are persistent, so the flag is cleared before saving. The
    // loaded warning must come back as ignored.
    w.SetFlags(BaseTransferError::kShownFlag, false);
    const BencodedDict saved = FilesWarningSaved(w);

    // A later time than when the files were added, so the check on reported_at can tell a stamp
    // made on loading from a stored one.
    FilesWarningClock(500, 1700000100);
    const TransferWarningFilePermissions back(saved);
    EXPECT_TRUE(back.IsValid());
    EXPECT_TRUE(back.IsIgnored());
    EXPECT_EQ(back.warning_type, kWarningFilePermissions);
    EXPECT_EQ(FilesWarningPaths(back), FilesWarningPaths(w));
    for (const auto& [path, record] : back.files) {
        // Errors are not restored: b/x was added with EACCES and comes back without an error.
        EXPECT_FALSE(record.error.HasError());
        EXPECT_EQ(record.reported_at, 500);
    }

    // Path texts in place of component lists; empty ones are skipped so that
    // no restored warning names an empty file.
    const struct {
        const char* name;
        std::function<void(BencodedList&)> fill;
        std::vector<std::string> paths;
    } rows[] = {
        {"texts",
         [](BencodedList& l) {
             // Here the list holds whole paths as text. The repeated a/y gives one file, the empty
             // text none, and the result is sorted by path.
             l.AppendString("b/x", 3);
             l.AppendString("a/y", 3);
             l.AppendString("a/y", 3);
             l.AppendString("", 0);
         },
         {"a/y", "b/x"}},
        {"component lists",
         [](BencodedList& l) {
             BencodedList& one = l.AppendList();
             one.AppendString("c", 1);
             one.AppendString("d", 1);
             l.AppendList();
             // A text among component lists is skipped, although a list made up of texts is read
             // as paths.
             l.AppendString("not a list", 10);
         },
         {"c/d"}},
        {"only empty", [](BencodedList& l) { l.AppendList(); }, {}},
    };
    for (const auto& r : rows) {
        // Each row starts from a fresh copy of the saved dict, so everything but "files" stays as
        // Save wrote it.
        BencodedDict stored = saved;
        stored.Erase("files");
        r.fill(stored.InsertList("files"));
        const TransferWarningFilePermissions loaded(stored);
        EXPECT_EQ(FilesWarningPaths(loaded), r.paths) << r.name;
        // A stored warning whose entries were all skipped must not be valid, or it would be shown
        // without a file to name.
        EXPECT_EQ(loaded.IsValid(), !r.paths.empty()) << r.name;
        EXPECT_NE(loaded.GetDescription(), "There is not enough permissions to access the file ''") << r.name;
    }
    // A dict without "files" loads as an empty warning, which is not valid.
    BencodedDict noFiles = saved;
    noFiles.Erase("files");
    EXPECT_FALSE(TransferWarningFilePermissions(noFiles).IsValid());
}

TEST(FilesWarningReport, SerializeDataHonoursMaxItemsAndTheController) {
    FilesWarningClock(100, 1700000000);
    warning_fakes::Folder folder;
    warning_fakes::Transfer transfer;
    TransferWarningErrorReadFile w;
    // Added in reverse order, so the positions checked below show that the report is sorted: a, b,
    // c, d/4, e.
    for (const char* p : {"e", "d/4", "c", "b", "a"}) w.AddFile(Path(p), ErrorInfo());

    BencodedDict none;
    // Without a files controller there is no folder to report against, so neither "path" nor
    // "files" is written.
    w.SerializeData(none, &transfer, 0);
    EXPECT_EQ(none.Get("files"), nullptr);
    EXPECT_EQ(none.Get("path"), nullptr);

    transfer.controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    // A max of 0 means all five files, and 2 stops after a and b.
    for (uint64_t max : {0, 2}) {
        BencodedDict data;
        w.SerializeData(data, &transfer, max);
        EXPECT_EQ(data.GetStringView("path"), warning_fakes::kFolderRoot);
        const auto* files = static_cast<const BencodedList*>(data.Get("files"));
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->GetCount(), max == 0 ? 5u : max);
        EXPECT_EQ(files->GetDict(0)->GetStringView("path"), "a");
        if (max == 0) {
            EXPECT_EQ(files->GetDict(3)->GetStringView("path"), "d/4");
            // "path" is relative to the share's root, which is reported once beside the list, and
            // "name" is its last component.
            EXPECT_EQ(files->GetDict(3)->GetStringView("name"), "4");
        }
    }
    BencodedDict report;
    w.Serialize(report, &transfer, true, 1);
    // "size" counts every file in the warning, even though the list was limited to one.
    EXPECT_EQ(report.GetInt64("size"), 5);
}

// A file leaves when a finished scan started after the file was reported. Only the first state in
// the history with status 2 is looked at; here old was reported at 100 and new at 300.
TEST(FilesWarningRecheck, InvalidUnicodeLeavesWithTheFirstFinishedScan) {
    warning_fakes::Folder folder;
    warning_fakes::Transfer transfer;
    auto controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    TransferWarningInvalidUnicodeInFileName w;
    FilesWarningClock(100, 1700000000);
    w.AddFile(Path("old"), ErrorInfo());
    FilesWarningClock(300, 1700000200);
    w.AddFile(Path("new"), ErrorInfo());

    // Gives 0 but leaves both files in the warning, which the copies made in the loop rely on.
    EXPECT_EQ(w.Recheck(transfer, false), 0) << "no files controller";
    transfer.controller = controller;
    // Builds one history element from the two fields the rows vary, the status and the start tick.
    const auto scan = [](int32_t status, int64_t startTick) {
        SharedScanState state;
        state.SetStatus(status);
        state.start_tick = startTick;
        return state;
    };
    const struct {
        std::vector<SharedScanState> history;
        int result;
        std::vector<std::string> left;
    } rows[] = {
        {{}, 1, {"new", "old"}},
        {{scan(1, 50), scan(3, 60)}, 1, {"new", "old"}},
        {{scan(2, 0)}, 1, {"new", "old"}},
        {{scan(1, 250), scan(2, 50)}, 1, {"new", "old"}},
        {{scan(2, 200), scan(2, 400)}, 2, {"new"}},
        {{scan(2, 400)}, 0, {}},
    };
    for (const auto& r : rows) {
        // Recheck removes files, so each row works on its own copy with both files in it.
        TransferWarningInvalidUnicodeInFileName copy = w;
        controller->history = r.history;
        EXPECT_EQ(copy.Recheck(transfer, true), r.result);
        EXPECT_EQ(FilesWarningPaths(copy), r.left);
    }
}

TEST(FilesWarningRecheck, ConflictAndLockedFilesFollowTheTree) {
    FilesWarningClock(100, 1700000000);
    warning_fakes::Folder folder;
    warning_fakes::Transfer transfer;
    SyncFileEntry* renamed = folder.At("a/Kept");
    // Gives the entry string 1, which the conflict report shows as its name and which Recheck
    // needs to keep the entry listed.
    warning_fakes::Folder::SetString(*renamed, 1, "kept");
    SyncFileEntry* plain = folder.At("a/plain");
    SyncFileEntry* deleted = folder.At("gone");
    warning_fakes::Folder::SetString(*deleted, 1, "GONE");
    // Has string 1 as well, so only its deleted state can be the reason it leaves on Recheck.
    deleted->SetStateRaw(SyncFileEntry::kDeleted);
    ASSERT_TRUE(plain != nullptr);

    TransferWarningConflict conflict;
    for (const char* p : {"a/Kept", "a/plain", "gone", "missing"}) conflict.AddFile(Path(p), ErrorInfo());
    EXPECT_EQ(conflict.Recheck(transfer, true), 0) << "no files controller";
    transfer.controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    // Starts again with a new warning, so the checks below do not depend on what the Recheck
    // without a controller left behind.
    conflict = TransferWarningConflict();
    for (const char* p : {"a/Kept", "a/plain", "gone", "missing"}) conflict.AddFile(Path(p), ErrorInfo());

    BencodedDict data;
    conflict.SerializeData(data, &transfer, 0);
    const auto* files = static_cast<const BencodedList*>(data.Get("files"));
    ASSERT_NE(files, nullptr);
    // a/plain and the deleted gone are still reported, since serializing only needs an entry to
    // exist. Dropping them is left to Recheck.
    ASSERT_EQ(files->GetCount(), 3u) << "the missing entry is skipped";
    // String 1 takes the place of the last component in "path" and "name", while "real_name" keeps
    // the entry's own name.
    EXPECT_EQ(files->GetDict(0)->GetStringView("path"), "a/kept");
    EXPECT_EQ(files->GetDict(0)->GetStringView("name"), "kept");
    EXPECT_EQ(files->GetDict(0)->GetStringView("real_name"), "Kept");

    // Three files leave: a/plain has no string 1, gone is deleted and missing has no entry. One is
    // left, hence 2, and the next call finds nothing to drop, hence 1.
    EXPECT_EQ(conflict.Recheck(transfer, true), 2);
    EXPECT_EQ(FilesWarningPaths(conflict), std::vector<std::string>{"a/Kept"});
    EXPECT_EQ(conflict.Recheck(transfer, true), 1);
    // Without string 1 the last entry is no longer in conflict, so the warning ends.
    FileEntryExtra(renamed).Remove(1, nullptr);
    EXPECT_EQ(conflict.Recheck(transfer, true), 0);

    TransferWarningFileLocked locked;
    for (const char* p : {"missing", "a/plain", "a/Kept"}) locked.AddFile(Path(p), ErrorInfo());
    BencodedDict lockedData;
    locked.SerializeData(lockedData, &transfer, 1);
    const auto* lockedFiles = static_cast<const BencodedList*>(lockedData.Get("files"));
    ASSERT_NE(lockedFiles, nullptr);
    ASSERT_EQ(lockedFiles->GetCount(), 1u);
    // In path order a/Kept comes first, as upper case sorts before lower case. The locked report
    // uses the entry's own name, not string 1.
    EXPECT_EQ(lockedFiles->GetDict(0)->GetStringView("path"), "a/Kept");
    EXPECT_EQ(lockedFiles->GetDict(0)->GetStringView("name"), "Kept");
}

// Keeps a map from full path to name in place of file records. A repeated path replaces the name,
// and neither the shown nor the ignored state makes the warning persistent.
TEST(ConflictFileNameWarning, NamesAreReplacedLimitedAndNeverSaved) {
    FilesWarningClock(100, 1700000000);
    TransferWarningConflictFileName w;
    EXPECT_EQ(w.warning_type, kWarningConflictFileName);
    EXPECT_EQ(w.GetDescription(), "");
    EXPECT_TRUE(w.AddName("/srv/f/b", "first"));
    EXPECT_TRUE(w.AddName("/srv/f/b", "second"));
    EXPECT_TRUE(w.AddName("/srv/f/c", "other"));
    EXPECT_EQ(w.names.size(), 2u);
    // b sorts before c, so its latest name is shown, and c is the "1 more".
    EXPECT_EQ(w.GetDescription(), "There is unresolved file name conflict on file 'second' and 1 more");
    EXPECT_EQ(w.last_updated, 1700000000);
    w.SetLimit(2);
    // The list is at its limit of 2, so a new path is refused and false is returned.
    EXPECT_FALSE(w.AddName("/srv/f/d", "full"));
    EXPECT_FALSE(w.IsPersistent());
    w.SetFlags(BaseTransferError::kShownFlag, false);
    EXPECT_FALSE(w.IsPersistent());

    // Save can still be called on this kind, but it writes no names, so loading gives an empty
    // warning that is not valid.
    const BencodedDict saved = FilesWarningSaved(w);
    EXPECT_EQ(saved.Get("names"), nullptr);
    EXPECT_EQ(saved.Get("files"), nullptr);
    const TransferWarningConflictFileName back(saved);
    EXPECT_TRUE(back.names.empty());
    EXPECT_FALSE(back.IsValid());

    auto other = std::make_shared<TransferWarningConflictFileName>();
    other->AddName("/srv/f/a", "new-a");
    other->AddName("/srv/f/b", "new-b");
    auto mine = std::make_shared<TransferWarningConflictFileName>();
    mine->SetLimit(1);
    mine->AddName("/srv/f/b", "old-b");
    // At its limit of 1 the warning takes nothing over and keeps old-b, yet the result is 1 as for
    // a successful join.
    EXPECT_EQ(mine->Update(other), 1);
    EXPECT_EQ(mine->names, (std::map<std::string, std::string>{{"/srv/f/b", "old-b"}}));
    mine->SetLimit(0);
    EXPECT_EQ(mine->Update(other), 1);
    // With the limit lifted the incoming name replaces the listed one. Warnings made of file
    // records keep their own record instead.
    EXPECT_EQ(mine->names.at("/srv/f/b"), "new-b");
    EXPECT_EQ(mine->Update(std::make_shared<TransferWarningErrorReadFile>()), 0);
}

// An entry stays only if it exists, is not deleted, has the status set here and is among the
// controller's awaiting entries. The four names each test a different mix of these conditions.
TEST(ConflictFileNameWarning, RecheckKeepsEntriesStillInConflict) {
    FilesWarningClock(100, 1700000000);
    warning_fakes::Folder folder;
    warning_fakes::Transfer transfer;
    auto controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    SyncFileEntry* waiting = folder.At("w");
    SyncFileEntry* resolved = folder.At("r");
    SyncFileEntry* fetched = folder.At("d");
    warning_fakes::SetStatuses(waiting, {{7, -1}});
    // d has the status but is not in awaiting, while r below is in awaiting without the status.
    // Both must leave.
    warning_fakes::SetStatuses(fetched, {{7, -1}});
    controller->awaiting = {waiting, resolved};

    TransferWarningConflictFileName w;
    for (const char* name : {"w", "r", "d", "missing"}) w.AddName(std::string("/srv/f/") + name, name);
    EXPECT_EQ(w.Recheck(transfer, true), 0) << "no files controller";
    transfer.controller = controller;
    // The names are added again, so the checks below do not depend on what the Recheck without a
    // controller left.
    for (const char* name : {"w", "r", "d", "missing"}) w.AddName(std::string("/srv/f/") + name, name);

    BencodedDict data;
    w.SerializeData(data, &transfer, 3);
    const auto* files = static_cast<const BencodedList*>(data.Get("files"));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->GetCount(), 3u);
    // Unlike the file warnings, "path" is the full path here, because that is the key of the map.
    // d sorts first of the four names.
    EXPECT_EQ(files->GetDict(0)->GetStringView("path"), "/srv/f/d");
    EXPECT_EQ(files->GetDict(0)->GetStringView("real_name"), "d");

    // Three names leave and only w meets every condition, so the result is 2 and then 1 once
    // nothing more changes.
    EXPECT_EQ(w.Recheck(transfer, true), 2);
    EXPECT_EQ(w.names.size(), 1u);
    EXPECT_EQ(w.names.count("/srv/f/w"), 1u);
    EXPECT_EQ(w.Recheck(transfer, true), 1);
    // The status and the place in awaiting are unchanged, so the deleted state alone ends the
    // warning.
    waiting->SetStateRaw(SyncFileEntry::kDeleted);
    EXPECT_EQ(w.Recheck(transfer, true), 0);
}

TEST(PeerTimeDiffWarning, RecheckFollowsThePeersLastError) {
    FilesWarningClock(100, 1700000000);
    PeerID id;
    id.bytes[3] = 7;
    // Reports the same time error as the wanted peer, so the first row fails if the error is
    // looked up without comparing ids.
    PeerID stranger;
    stranger.bytes[0] = 1;

    const struct {
        const char* name;
        std::vector<std::shared_ptr<SyncPeer>> peers;
        int result;
        bool idKept;
    } rows[] = {
        {"not connected", {std::make_shared<warning_fakes::FakePeer>(stranger, SE_MC_EXCESSIVE_TIME_DIFF)}, 0, true},
        {"still off", {std::make_shared<warning_fakes::FakePeer>(id, SE_MC_EXCESSIVE_TIME_DIFF)}, 1, true},
        {"agrees again", {std::make_shared<warning_fakes::FakePeer>(id, 0)}, 0, false},
    };
    for (const auto& r : rows) {
        warning_fakes::Transfer transfer;
        transfer.peers = r.peers;
        TransferWarningPeerTimeDiff w(id);
        EXPECT_TRUE(w.IsValid());
        EXPECT_EQ(w.Recheck(transfer, false), r.result) << r.name;
        // A cleared id is also what makes the warning not valid, so both checks follow the same
        // column.
        EXPECT_EQ(w.peer_id == id, r.idKept) << r.name;
        EXPECT_EQ(w.IsValid(), r.idKept) << r.name;
    }
}

TEST(PeerTimeDiffWarning, StoredAndReportedForms) {
    FilesWarningClock(100, 1700000000);
    PeerID id;
    // Gives every byte its own value from 0xA0 upwards, so a swapped, cut or text-converted id
    // would not compare equal.
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    TransferWarningPeerTimeDiff w(id);
    EXPECT_EQ(w.warning_type, kWarningPeerTimeDiff);
    // Persistent while still shown, unlike the file warnings, which have to be ignored first.
    EXPECT_TRUE(w.IsPersistent());
    EXPECT_EQ(w.GetSize(), 1u);
    EXPECT_EQ(w.GetDescription(), "");
    // Update joins nothing here: even a warning for the same peer gives 0.
    EXPECT_EQ(w.Update(std::make_shared<TransferWarningPeerTimeDiff>(id)), 0);

    const BencodedDict saved = FilesWarningSaved(w);
    // The stored id is the 20 raw bytes, not the hex text used in the report.
    EXPECT_EQ(saved.GetStringView("peer_id").size(), 20u);
    const TransferWarningPeerTimeDiff back(saved);
    EXPECT_TRUE(back.peer_id == id);
    EXPECT_TRUE(back.IsValid());

    // Lengths 19, 21 and 0: only an id of exactly 20 bytes is accepted, and a longer one is not
    // cut.
    for (const std::string& bad : {std::string("0123456789012345678"), std::string("012345678901234567890"), std::string()}) {
        BencodedDict stored = saved;
        stored.Erase("peer_id");
        // The length is passed along with the data, so the text is stored at exactly the size
        // under test.
        stored.InsertString("peer_id", bad.data(), static_cast<int64_t>(bad.size()));
        EXPECT_FALSE(TransferWarningPeerTimeDiff(stored).IsValid()) << bad.size();
    }
    BencodedDict numeric = saved;
    numeric.Erase("peer_id");
    // A number under the key is not read as an id and leaves the warning not valid.
    numeric.InsertInt("peer_id", 7);
    EXPECT_FALSE(TransferWarningPeerTimeDiff(numeric).IsValid());

    // The hex form also without a files controller.
    BencodedDict data;
    w.SerializeData(data, nullptr, 0);
    EXPECT_EQ(data.GetStringView("peer_id"), id.ToString());
    // Two hex digits for each of the 20 bytes.
    EXPECT_EQ(id.ToString().size(), 40u);
}
