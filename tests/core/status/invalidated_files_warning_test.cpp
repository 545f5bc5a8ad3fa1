/*
 * Takes the invalidated-files warning through its life: reported entries build it, updates and
 * rechecks add or drop files, and it is served in pages, saved and read back. InvalidatedWarningOf
 * feeds flagged entries to an InvalidatedFilesUpdate and returns what Finish makes of them;
 * InvalidatedPaths then lists the files left in the tree. Time comes from the global CoreWallNow,
 * so a test that checks last_updated must set the clock before the step that should, or should
 * not, stamp it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/WarningFakes.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/time/CoreClock.h"

namespace {

using InvalidatedFolder = warning_fakes::Folder;

std::vector<std::string> InvalidatedPaths(const FilesTree& tree) {
    BencodedList list;
    // Count 0 means no limit here. Subfolders are listed before the files beside them, so expected
    // lists follow that order and not the order of reporting.
    tree.AppendFilePaths(list, 0, std::string());
    std::vector<std::string> out;
    for (const BencEntity& e : list) out.emplace_back(e.GetStringView());
    return out;
}

// An invalidated entry at path, made with its folders.
SyncFileEntry* Invalidated(InvalidatedFolder& folder, std::string_view path, bool on = true) {
    SyncFileEntry* e = folder.At(path);
    // Passing false clears the flag on the entry, which is how a test reports a file as valid
    // again.
    e->SetFlag(SyncFileEntry::invalidated, on);
    return e;
}

std::shared_ptr<TransferWarningInvalidatedFiles> InvalidatedWarningOf(InvalidatedFolder& folder,
                                                                      const std::vector<std::string>& paths) {
    // With neither an ignored nor a shown warning to extend, Finish has to hand back a new one.
    // Limit 0 does not mean room for no files: five paths come out whole below.
    InvalidatedFilesUpdate update(nullptr, nullptr);
    update.SetLimit(0);
    for (const std::string& p : paths) update.Update(Invalidated(folder, p));
    return update.Finish();
}

}  // namespace

TEST(InvalidatedFilesWarning, TextNamesTheFirstFile) {
    CoreWallNow = 1700000000;
    InvalidatedFolder folder;
    const auto one = InvalidatedWarningOf(folder, {"d/f"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->warning_type, 9);
    EXPECT_EQ(one->GetErrorCode(), SE_FS_INVALIDATED_FILE);
    EXPECT_TRUE(one->IsPersistent());
    EXPECT_EQ(one->GetDescription(), "File 'f' was changed on Read-Only agent, it won't be synced");
    // The name does not follow the listing order, which would put a/x before z. The text counts
    // the others, so 3 files read as "and 2 more".
    const auto three = InvalidatedWarningOf(folder, {"z", "b/y", "a/x"});
    EXPECT_EQ(three->GetSize(), 3u);
    EXPECT_EQ(three->GetDescription(),
              "File 'z' and 2 more were changed on Read-Only agent, they won't be synced");
    // The file queries ask with count 0: the singular text.
    EXPECT_EQ(TransferWarningInvalidatedFiles::FormatInvalidatedFilesMessage("/srv/f/q", ErrorInfo(), 0),
              "File '/srv/f/q' was changed on Read-Only agent, it won't be synced");
}

TEST(InvalidatedFilesWarning, UpdateKeepsShownAndIgnoredApart) {
    InvalidatedFolder folder;
    CoreWallNow = 1000;
    // Nothing invalidated: no warning.
    InvalidatedFilesUpdate idle(nullptr, nullptr);
    idle.Update(Invalidated(folder, "valid", false));
    EXPECT_FALSE(idle.Finish());

    const auto shown = InvalidatedWarningOf(folder, {"a/x", "a/y", "b"});
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->last_updated, 1000);

    // The user ignores folder a: it moves to a new ignored warning.
    CoreWallNow = 2000;
    // Extracting a folder takes out everything below it, here a/x and a/y, as a tree that a second
    // warning can be built on. The source warning is stamped because it lost files.
    const auto ignored = std::make_shared<TransferWarningInvalidatedFiles>(shown->ExtractPath(warning_fakes::Path("a")));
    EXPECT_EQ(shown->last_updated, 2000);
    EXPECT_EQ(InvalidatedPaths(*shown->tree), std::vector<std::string>{"b"});
    EXPECT_EQ(InvalidatedPaths(*ignored->tree), (std::vector<std::string>{"a/x", "a/y"}));

    // a/x is invalidated again: it stays ignored. c is new: shown.
    CoreWallNow = 3000;
    {
        // The ignored warning goes first, the shown one second. Swapping them would send c to the
        // wrong tree.
        InvalidatedFilesUpdate update(ignored, shown);
        update.SetLimit(0);
        update.Update(Invalidated(folder, "a/x"));
        update.Update(Invalidated(folder, "c"));
        // Null although c was added: the update changed the trees of the warnings it was given, so
        // there is no new warning to return.
        EXPECT_FALSE(update.Finish());
    }
    EXPECT_EQ(InvalidatedPaths(*shown->tree), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(InvalidatedPaths(*ignored->tree), (std::vector<std::string>{"a/x", "a/y"}));
    EXPECT_EQ(shown->last_updated, 3000);
    EXPECT_EQ(ignored->last_updated, 2000) << "its tree did not change";

    // Valid again: gone from both.
    CoreWallNow = 4000;
    {
        // A cleared entry is removed from whichever tree holds it: a/x and a/y from the ignored
        // one, b from the shown one.
        InvalidatedFilesUpdate update(ignored, shown);
        update.Update(Invalidated(folder, "a/x", false));
        update.Update(Invalidated(folder, "a/y", false));
        update.Update(Invalidated(folder, "b", false));
        EXPECT_FALSE(update.Finish());
    }
    EXPECT_EQ(InvalidatedPaths(*shown->tree), std::vector<std::string>{"c"});
    // A warning whose last file is gone stays as an object but is no longer valid, and losing its
    // files still stamps it.
    EXPECT_FALSE(ignored->IsValid());
    EXPECT_EQ(ignored->last_updated, 4000);

    // The limit reaches both trees.
    InvalidatedFilesUpdate limited(ignored, shown);
    // The limit is passed on at once, without waiting for Finish.
    limited.SetLimit(7);
    EXPECT_EQ(shown->tree->GetLimit(), 7u);
    EXPECT_EQ(ignored->tree->GetLimit(), 7u);
}

TEST(InvalidatedFilesWarning, FullRecheckDropsWhatIsNoLongerAFile) {
    CoreWallNow = 1000;
    InvalidatedFolder folder;
    const auto w = InvalidatedWarningOf(folder, {"a/keep", "top", "f/under-file", "del/z", "gone"});
    // Two ways to lose a file through its parent: f is now a file itself, so nothing can lie under
    // it, and del is deleted, which takes del/z with it although the entry of z was not touched.
    folder.At("f")->SetTypeRaw(FT_FILE);
    folder.At("del")->SetStateRaw(SyncFileEntry::kDeleted);
    warning_fakes::Transfer transfer;
    auto controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    SyncFileEntry* gone = folder.At("gone");
    gone->SetStateRaw(SyncFileEntry::kDeleted);
    ASSERT_NE(gone, nullptr);

    // Recheck answers 1 when the tree is unchanged, 2 when files were dropped and some remain, and
    // 0 when none remain. These two calls must run before the full recheck, while there is still
    // something to drop.
    EXPECT_EQ(w->Recheck(transfer, true), 1) << "no files controller";
    transfer.controller = controller;
    EXPECT_EQ(w->Recheck(transfer, false), 1) << "not a full recheck";
    EXPECT_EQ(w->GetSize(), 5u);

    // "gone" has an entry (a deleted one) directly under the root: kept.
    EXPECT_EQ(w->Recheck(transfer, true), 2);
    EXPECT_EQ(InvalidatedPaths(*w->tree), (std::vector<std::string>{"a/keep", "gone", "top"}));
    // The first full pass went from 5 files to 3; a second finds nothing more and reports no
    // change.
    EXPECT_EQ(w->Recheck(transfer, true), 1);

    // A folder whose tree lacks the path: the last file goes, and the warning.
    const auto lost = InvalidatedWarningOf(folder, {"never/made"});
    InvalidatedFolder other;
    // The controller now serves another root, in which never/made was not created.
    transfer.controller = std::make_shared<warning_fakes::FakeFilesController>(other.root());
    EXPECT_EQ(lost->Recheck(transfer, true), 0);
}

TEST(InvalidatedFilesWarning, GetTreeServesPagesByPath) {
    InvalidatedFolder folder;
    const auto w = InvalidatedWarningOf(folder, {"a/b/1", "a/2", "a/3", "top"});
    // Paging runs over folders and files as one sequence, folders first. Under "a" that is b, 2,
    // 3, so first 1 and count 1 skip b and give 2. Count 0 gives the whole rest, a trailing slash
    // makes no difference, and a path to a file is refused just like an unknown one.
    const struct {
        const char* path;
        bool found;
        uint64_t first, count;
        std::vector<std::string> items;
    } rows[] = {
        {"", true, 0, 0, {"a", "top"}},
        {"a", true, 0, 0, {"b", "2", "3"}},
        {"a", true, 1, 1, {"2"}},
        {"a/b", true, 0, 0, {"1"}},
        {"a/", true, 0, 0, {"b", "2", "3"}},
        {"nope", false, 0, 0, {}},
        {"a/b/1", false, 0, 0, {}},
    };
    for (const auto& r : rows) {
        BencodedDict result;
        EXPECT_EQ(w->GetTree(result, false, r.path, r.first, r.count), r.found) << r.path;
        // A refused path leaves only an error code in the result, with no tree beside it.
        if (!r.found) {
            EXPECT_EQ(result.GetInt64("error"), SE_INVALID_PARAMETER_VALUE) << r.path;
            EXPECT_EQ(result.Get("tree"), nullptr);
            continue;
        }
        const auto* tree = static_cast<const BencodedDict*>(result.Get("tree"));
        ASSERT_NE(tree, nullptr);
        std::vector<std::string> items;
        // Folders are read before files to match the order in the rows; an absent list adds
        // nothing.
        for (const char* key : {"folders", "files"})
            if (const auto* list = static_cast<const BencodedList*>(tree->Get(key)))
                for (const BencEntity& e : *list) items.emplace_back(e.GetStringView());
        EXPECT_EQ(items, r.items) << r.path;
    }
}

TEST(InvalidatedFilesWarning, StoredAndReportedForms) {
    CoreWallNow = 1700000000;
    InvalidatedFolder folder;
    const auto w = InvalidatedWarningOf(folder, {"x/y/f", "g", "x/h"});
    // Clearing the shown flag is what makes the warning ignored, and the restored copy must still
    // be so.
    w->SetFlags(BaseTransferError::kShownFlag, false);
    BencodeWriter out;
    // Save writes only its keys and values, so the caller has to supply the dictionary's opening
    // and closing marks.
    out.WriteRaw("d");
    w->Save(out);
    out.WriteRaw("e");
    const BencodedDict saved(out.Bytes());
    ASSERT_NE(saved.Get("tree"), nullptr);

    const TransferWarningInvalidatedFiles back(saved);
    EXPECT_TRUE(back.IsValid());
    EXPECT_TRUE(back.IsIgnored());
    EXPECT_EQ(InvalidatedPaths(*back.tree), InvalidatedPaths(*w->tree));
    EXPECT_EQ(back.last_updated, w->last_updated);

    BencodedDict noTree = saved;
    noTree.Erase("tree");
    EXPECT_FALSE(TransferWarningInvalidatedFiles(noTree).IsValid());

    warning_fakes::Transfer transfer;
    BencodedDict none;
    // Without a files controller no file list is reported.
    w->SerializeData(none, &transfer, 0);
    EXPECT_EQ(none.Get("files"), nullptr);
    transfer.controller = std::make_shared<warning_fakes::FakeFilesController>(folder.root());
    BencodedDict data;
    // Count 2 cuts the list of three: x comes first, with its subfolder y ahead of h, so g falls
    // off the end.
    w->SerializeData(data, &transfer, 2);
    EXPECT_EQ(data.GetStringView("path"), warning_fakes::kFolderRoot);
    std::vector<std::string> files;
    for (const BencEntity& e : *static_cast<const BencodedList*>(data.Get("files"))) files.emplace_back(e.GetStringView());
    EXPECT_EQ(files, (std::vector<std::string>{"x/y/f", "x/h"}));
}

TEST(InvalidatedFilesWarning, UpdateAndTreeMovesKeepTheirTimes) {
    CoreWallNow = 1000;
    InvalidatedFolder folder;
    const auto w = InvalidatedWarningOf(folder, {"a"});
    CoreWallNow = 2000;
    // Update merges the other warning's files and answers 1, but keeps the old time even though
    // the clock has moved on. An empty tree gives 2 and null gives 0.
    EXPECT_EQ(w->Update(InvalidatedWarningOf(folder, {"b"})), 1);
    EXPECT_EQ(InvalidatedPaths(*w->tree), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w->last_updated, 1000);
    EXPECT_EQ(w->Update(std::make_shared<TransferWarningInvalidatedFiles>(std::make_shared<FilesTree>())), 2);
    EXPECT_EQ(w->Update(nullptr), 0);

    // A move that changes the count stamps the time; one that does not, not.
    w->MergeTree(InvalidatedWarningOf(folder, {"a"})->tree);
    EXPECT_EQ(w->last_updated, 1000);
    w->MergeTree(InvalidatedWarningOf(folder, {"c"})->tree);
    EXPECT_EQ(w->last_updated, 2000);
    // The clock moves first, so a wrong stamp from the failed extraction would show as 3000.
    CoreWallNow = 3000;
    EXPECT_FALSE(w->ExtractPath(warning_fakes::Path("missing")));
    EXPECT_EQ(w->last_updated, 2000);
    EXPECT_TRUE(w->ExtractPath(warning_fakes::Path("c")));
    EXPECT_EQ(w->last_updated, 3000);
}
