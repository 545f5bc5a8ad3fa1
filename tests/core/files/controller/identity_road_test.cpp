// The identity map, error statuses, streams and renames of a folder kept by
// the real core on a temporary folder watched through inotify.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/folder/FSEvent.h"
#include "core/RealFolderFixture.h"
#include "core/files/folder/ScanContext.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "logging/LogTestLines.h"

namespace {

using realfolder::RealFolderFixture;

class IdentityRoadTest : public RealFolderFixture<> {
protected:
    // Start with file ids tracked, and wait for the initial scan.
    void StartTracked(const std::function<void(TransferSettings&)>& more = {}) {
        Start([&](TransferSettings& s) {
            s.Set<bool>(tsid::fs_query_file_id, true);
            if (more) more(s);
        });
        ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    }
    static FileID DiskId(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        FileID id;
        id.high = static_cast<uint64_t>(st.st_dev);
        id.low = static_cast<uint64_t>(st.st_ino);
        return id;
    }
    FileID EntryId(const std::string& relative) {
        CoreLockGuard lock;
        SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
        return e != nullptr ? e->GetFileID() : FileID();
    }
    std::string MapPath(const FileID& id) {
        CoreLockGuard lock;
        return fc_->Identity().LookupFileIDPath(id);
    }
    // Log lines taken since the last call that contain text.
    std::vector<std::string> Logged(const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    bool LogSeen(const std::string& text) {
        std::vector<std::string> lines;
        const bool seen = WaitTicking([&] {
            for (const std::string& line : TakeNewLogTexts()) {
                if (line.find(text) != std::string::npos) return true;
                lines.push_back(line);
            }
            return false;
        });
        if (!seen)
            for (size_t i = 0; i < lines.size() && i < 40; ++i) ADD_FAILURE() << lines[i];
        return seen;
    }
};

TEST_F(IdentityRoadTest, ErrorStatusesAreCountedPerEntry) {
    Write(Full("a.txt"), "a");
    StartTracked();
    CoreLockGuard lock;
    SyncFileEntry* a = fc_->FindEntryByRelativePath("a.txt");
    ASSERT_NE(a, nullptr);
    const uint32_t base = fc_->Errors().GetErrorEntryCount();
    listener_.Take();
    struct Step {
        int32_t code;
        bool added;
        std::vector<std::string> heard;
        uint32_t count;
    } steps[] = {
        {5, true, {"error+5:a.txt", "status:a.txt"}, base + 1},
        // A second code: heard, but the entry was already counted.
        {6, true, {"error+6:a.txt"}, base + 1},
        // A code already there: nothing.
        {6, false, {}, base + 1},
        {9, true, {"error+9:a.txt"}, base + 1},
        // An ACL code while ACLs do not sync is refused.
        {3, false, {}, base + 1},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(fc_->Errors().SetFSError(a, s.code), s.added) << s.code;
        EXPECT_EQ(listener_.Take(), s.heard) << s.code;
        EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), s.count) << s.code;
    }
    fc_->Errors().ClearAll(a);
    EXPECT_EQ(listener_.Take(),
              (std::vector<std::string>{"error-5:a.txt", "error-6:a.txt", "error-9:a.txt", "status:a.txt"}));
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), base);
    EXPECT_FALSE(a->HasErrorStatus());
}

TEST_F(IdentityRoadTest, ARenameOnDiskMovesTheFileIdInTheMap) {
    Write(Full("old.bin"), std::string(8192, 'o'));
    StartTracked();
    const FileID id = DiskId(Full("old.bin"));
    ASSERT_TRUE(id.IsValid());
    EXPECT_EQ(EntryId("old.bin"), id);
    EXPECT_EQ(MapPath(id), "old.bin");
    TakeNewLogTexts();
    Locked([&] { return listener_.Take(); });

    ASSERT_EQ(std::rename(Full("old.bin").c_str(), Full("new.bin").c_str()), 0);
    ASSERT_TRUE(WaitTicking([&] { return State("old.bin") == 2 && State("new.bin") == 1; }));
    EXPECT_EQ(EntryId("new.bin"), id);
    EXPECT_EQ(MapPath(id), "new.bin");
}

// Renamed and given a new mode at once: the change's events go with the
// rename's. The entry moves, as any rename, and takes the mode.
TEST_F(IdentityRoadTest, ARenameWithAChangeOfModeMovesTheEntryAndTakesTheMode) {
    Write(Full("old.bin"), std::string(8192, 'o'));
    ASSERT_EQ(::chmod(Full("old.bin").c_str(), 0644), 0);
    StartTracked();
    ASSERT_TRUE(WaitTicking([&] { return State("old.bin") == 1 && Settled(); }));
    const FileID id = DiskId(Full("old.bin"));
    ASSERT_EQ(std::rename(Full("old.bin").c_str(), Full("moved.bin").c_str()), 0);
    ASSERT_EQ(::chmod(Full("moved.bin").c_str(), 0600), 0);
    const auto mode = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>("moved.bin", '/'));
        return e != nullptr ? e->GetPerm() & 0777 : 0;
    };
    EXPECT_TRUE(WaitTicking([&] { return State("old.bin") == 2 && State("moved.bin") == 1 && mode() == 0600; }));
    EXPECT_EQ(EntryId("moved.bin"), id);
    EXPECT_EQ(MapPath(id), "moved.bin");
}

TEST_F(IdentityRoadTest, RenamesThatAreNotMoves) {
    Write(Full("changed.txt"), "before");
    Write(Full("hidden.txt"), "hide me");
    StartTracked();

    // Renamed and modified: the old path goes, the new one is a new file.
    ASSERT_EQ(std::rename(Full("changed.txt").c_str(), Full("changed2.txt").c_str()), 0);
    Write(Full("changed2.txt"), "after, and longer");
    ASSERT_TRUE(WaitTicking([&] { return State("changed.txt") == 2 && State("changed2.txt") == 1; }));
    EXPECT_NE(EntryId("changed2.txt"), FileID());

    // Renamed into an ignored name: only the removal.
    ASSERT_EQ(std::rename(Full("hidden.txt").c_str(), Full("hidden.tmp").c_str()), 0);
    ASSERT_TRUE(WaitTicking([&] { return State("hidden.txt") == 2; }));
    EXPECT_EQ(State("hidden.tmp"), 0);
}

TEST_F(IdentityRoadTest, AFolderMovesWholeThroughTheTree) {
    for (int d = 0; d < 10; ++d) {
        std::filesystem::create_directories(Full("tree/d" + std::to_string(d)));
        for (int f = 0; f < 99; ++f) Write(Full("tree/d" + std::to_string(d) + "/f" + std::to_string(f)), "");
    }
    StartTracked();
    ASSERT_TRUE(WaitTicking([&] { return State("tree/d9/f98") == 1; }));
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    // A remote file chosen for download and not yet here.
    Locked([&] {
        SyncFileEntry* sample = fc_->FindEntryByRelativePath("tree/d0/f0");
        SyncFileEntry copy(*sample);
        copy.GetRootRecord()->relativePath = PathVectorT<std::string>("tree/remote.txt", '/');
        copy.SetName("remote.txt");
        copy.SetInode(0);
        copy.SetExists(false, 0, *fc_->GetShareContextShared());
        copy.SetSelected(true);
        ASSERT_NE(fc_->InsertEntry(copy), nullptr);
        listener_.Take();
    });

    Locked([&] {
        ASSERT_NE(fc_->Renames().MoveBranch(Full("tree"), Full("moved"), "", ScanContext(), {}), nullptr);
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 99; f += 49) {
                const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
                SyncFileEntry* moved = fc_->FindEntryByRelativePath("moved/" + rel);
                SyncFileEntry* old = fc_->FindEntryByRelativePath("tree/" + rel);
                ASSERT_NE(moved, nullptr) << rel;
                ASSERT_NE(old, nullptr) << rel;
                EXPECT_TRUE(moved->IsCreated(false)) << rel;
                EXPECT_FALSE(old->IsCreated(false)) << rel;
            }
        SyncFileEntry* remote = fc_->FindEntryByRelativePath("tree/remote.txt");
        ASSERT_NE(remote, nullptr);
        EXPECT_FALSE(remote->IsCreated(false));
        EXPECT_EQ(fc_->FindEntryByRelativePath("moved/remote.txt"), nullptr);
        const std::vector<std::string> heard = listener_.Take();
        EXPECT_NE(std::find(heard.begin(), heard.end(), "removed:tree/remote.txt"), heard.end());
        EXPECT_NE(std::find(heard.begin(), heard.end(), "renamed:tree->moved"), heard.end());
    });
}

TEST_F(IdentityRoadTest, MovesTheTreeOnItsOwn) {
    Write(Full("a.txt"), "a");
    Write(Full("b.txt"), "b");
    std::filesystem::create_directory(Full("d"));
    Write(Full("d/x"), "x");
    StartTracked([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    TakeNewLogTexts();
    CoreLockGuard lock;

    // Unknown destination parent: nothing moves, the log names the parent.
    EXPECT_EQ(fc_->Renames().MoveBranch(Full("a.txt"), Full("nowhere/a.txt"), "", ScanContext(), {}), nullptr);
    EXPECT_FALSE(Logged("unable to find parent entry \"nowhere\" for rename destination").empty());
    EXPECT_TRUE(fc_->FindEntryByRelativePath("a.txt")->IsCreated(false));

    // A decomposed destination name: the composed one is the entry's, the
    // decomposed one stays its name on disk.
    const std::string decomposed = "cafe\xCC\x81.txt";
    const std::string composed = "caf\xC3\xA9.txt";
    SyncFileEntry* moved = fc_->Renames().MoveBranch(Full("a.txt"), Full(decomposed), "", ScanContext(), {});
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetName(), composed);
    EXPECT_EQ(moved->GetNameOnDisk(), decomposed);

    // The error statuses follow the entry to its new path.
    SyncFileEntry* b = fc_->FindEntryByRelativePath("b.txt");
    ASSERT_TRUE(fc_->Errors().SetFSError(b, 5));
    const uint32_t count = fc_->Errors().GetErrorEntryCount();
    SyncFileEntry* b2 = fc_->Renames().MoveBranch(Full("b.txt"), Full("b2.txt"), "", ScanContext(), {});
    ASSERT_NE(b2, nullptr);
    EXPECT_TRUE(b2->HasErrorStatus(5));
    EXPECT_FALSE(fc_->FindEntryByRelativePath("b.txt")->HasErrorStatus());
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), count);
}

// A file and a folder renamed on disk to the decomposed spelling of their
// names are the same entries: they stay in the tree, now named so on disk,
// and are never taken for removed, which peers would apply.
TEST_F(IdentityRoadTest, ARenameToAnotherUnicodeFormOfItsNameKeepsTheEntry) {
    const std::string file = "r\xC3\xA9sum\xC3\xA9.txt", fileOnDisk = "re\xCC\x81sume\xCC\x81.txt";
    const std::string folder = "\xC3\x9C" "ber", folderOnDisk = "U\xCC\x88" "ber";
    Write(Full(file), "the file's bytes");
    std::filesystem::create_directory(Full(folder));
    Write(Full(folder + "/inside"), "inside");
    StartTracked([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    ASSERT_TRUE(WaitTicking([&] { return State(file) == 1 && State(folder + "/inside") == 1 && Settled(); }));
    const uint32_t entries = Locked([&] { return fc_->GetTree()->GetEntryCount(); });

    ASSERT_EQ(std::rename(Full(file).c_str(), Full(fileOnDisk).c_str()), 0);
    // Its mode changed at once: the change's events go with the rename's.
    ASSERT_EQ(::chmod(Full(fileOnDisk).c_str(), 0600), 0);
    // A file written into the folder just before: its events name the old spelling.
    Write(Full(folder + "/new"), "written before the rename");
    ASSERT_EQ(std::rename(Full(folder).c_str(), Full(folderOnDisk).c_str()), 0);
    // Looked up by the tree's names: the lookup by path goes through names on disk.
    const auto held = [&](const std::vector<std::string>& names, const std::string& onDisk) {
        PathVectorT<std::string> path('/');
        for (const std::string& n : names) path.push_back(n);
        const SyncFileEntry* e = fc_->FindEntry(path);
        return e != nullptr && e->IsCreated(true) && (onDisk.empty() || e->GetNameOnDisk() == onDisk);
    };
    const auto fileMode = [&] {
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(file, '/'));
        return e != nullptr ? e->GetPerm() & 0777 : 0;
    };
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return held({file}, fileOnDisk) && held({folder}, folderOnDisk) && held({folder, "inside"}, "") &&
               held({folder, "new"}, "") && fileMode() == 0600;
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    Locked([&] {
        EXPECT_TRUE(held({file}, fileOnDisk));
        EXPECT_EQ(fileMode(), 0600u);
        EXPECT_TRUE(held({folder}, folderOnDisk));
        EXPECT_TRUE(held({folder, "inside"}, ""));
        EXPECT_EQ(fc_->GetTree()->GetEntryCount(), entries + 1);
        EXPECT_EQ(fc_->FindEntryWithNamesOnDisk(PathVectorT<std::string>(folderOnDisk + "/inside", '/')),
                  fc_->FindEntry(PathVectorT<std::string>(folder + "/inside", '/')));
        return 0;
    });
}

// Entries held under the decomposed spelling of their names on disk: renamed
// back to the composed one they only lose their name on disk; renamed to a
// new name, they move, and so does a file inside such a folder. Nothing is
// taken for removed, which peers would apply.
TEST_F(IdentityRoadTest, AnEntryHeldUnderAnotherFormOnDiskIsRenamedAsItself) {
    const std::string file = "r\xC3\xA9sum\xC3\xA9.txt", fileOnDisk = "re\xCC\x81sume\xCC\x81.txt";
    const std::string other = "na\xC3\xAFve.txt", otherOnDisk = "nai\xCC\x88ve.txt";
    const std::string folder = "\xC3\x9C" "ber", folderOnDisk = "U\xCC\x88" "ber";
    const std::string second = "\xC3\x84rger", secondOnDisk = "A\xCC\x88rger";
    for (const std::string& f : {file, other}) Write(Full(f), "bytes of " + f);
    for (const std::string& d : {folder, second}) {
        std::filesystem::create_directory(Full(d));
        Write(Full(d + "/inside"), "inside " + d);
    }
    StartTracked([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    ASSERT_TRUE(WaitTicking([&] { return State(second + "/inside") == 1 && State(other) == 1 && Settled(); }));
    for (const auto& [from, to] : {std::pair{file, fileOnDisk}, {other, otherOnDisk}, {folder, folderOnDisk},
                                   {second, secondOnDisk}})
        ASSERT_EQ(std::rename(Full(from).c_str(), Full(to).c_str()), 0) << to;
    // By tree names, whatever the names on disk.
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        return e != nullptr && e->IsCreated(true) ? (e->HasNameOnDisk() ? 2 : 1) : 0;
    };
    ASSERT_TRUE(WaitTicking([&] {
        return held(file) == 2 && held(other) == 2 && held(folder) == 2 && held(second) == 2 && Settled();
    }, std::chrono::seconds(20)));
    const uint32_t entries = Locked([&] { return fc_->GetTree()->GetEntryCount(); });
    TakeNewLogTexts();
    Locked([&] { return listener_.Take(); });

    const struct {
        std::string from, to;  // on disk
        std::vector<std::pair<std::string, int>> held;  // tree path: 1 held, 2 held with a name on disk, 0 gone
        std::string renamed;  // heard, in tree paths; none for a change of spelling alone
        uint32_t newEntries;
    } cases[] = {
        {fileOnDisk, file, {{file, 1}}, "", 0},
        {folderOnDisk, folder, {{folder, 1}, {folder + "/inside", 1}}, "", 0},
        {secondOnDisk + "/inside", secondOnDisk + "/moved", {{second + "/moved", 1}, {second + "/inside", 0}},
         second + "/inside->" + second + "/moved", 1},
        {otherOnDisk, "plain.txt", {{"plain.txt", 1}, {other, 0}}, other + "->plain.txt", 1},
        {secondOnDisk, "Anger", {{"Anger", 1}, {"Anger/moved", 1}, {second, 0}}, second + "->Anger", 2},
    };
    uint32_t expected = entries;
    for (const auto& c : cases) {
        ASSERT_EQ(std::rename(Full(c.from).c_str(), Full(c.to).c_str()), 0) << c.to;
        std::vector<std::string> lines;
        const bool reached = WaitTicking([&] {
            for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
            for (const auto& [path, state] : c.held)
                if (held(path) != state) return false;
            return Settled();
        }, std::chrono::seconds(20));
        EXPECT_TRUE(reached) << c.to;
        expected += c.newEntries;
        Locked([&] {
            const std::vector<std::string> heard = listener_.Take();
            for (const std::string& h : heard) EXPECT_NE(h.rfind("removed:", 0), 0u) << c.to << ": " << h;
            if (!c.renamed.empty()) {
                EXPECT_NE(std::find(heard.begin(), heard.end(), "renamed:" + c.renamed), heard.end()) << c.to;
            }
            EXPECT_EQ(fc_->GetTree()->GetEntryCount(), expected) << c.to;
            return 0;
        });
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("conflicts with existing entry"), std::string::npos) << c.to << ": " << line;
            EXPECT_EQ(line.find("unable to find"), std::string::npos) << c.to << ": " << line;
        }
        if (!reached) return;
    }

    // Another file under the other spelling while the entry's own is still
    // there: refused, the entry keeps its name on disk.
    ASSERT_EQ(std::rename(Full(file).c_str(), Full(fileOnDisk).c_str()), 0);
    ASSERT_TRUE(WaitTicking([&] { return held(file) == 2 && Settled(); }, std::chrono::seconds(20)));
    Locked([&] { return listener_.Take(); });
    TakeNewLogTexts();
    Write(Full(file), "another file");
    EXPECT_TRUE(LogSeen("conflicts with existing entry"));
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    EXPECT_EQ(held(file), 2);
    Locked([&] {
        for (const std::string& h : listener_.Take()) EXPECT_NE(h.rfind("removed:", 0), 0u) << h;
        EXPECT_EQ(fc_->GetTree()->GetEntryCount(), expected);
        return 0;
    });
}

// A file or folder written under another spelling of a name whose entry
// left its own spelling (renamed away in a swap through a third name, or
// deleted) takes the entry over with its name on disk: it is not refused for
// the name and the entry is not lost. No entry is added.
TEST_F(IdentityRoadTest, AFileUnderAnotherSpellingOfANameItsEntryLeftTakesTheEntryOver) {
    const std::string cafe = "caf\xC3\xA9", cafeOnDisk = "cafe\xCC\x81";
    const std::string naive = "na\xC3\xAFve", naiveOnDisk = "nai\xCC\x88ve";
    const std::string resume = "r\xC3\xA9sum\xC3\xA9", resumeOnDisk = "re\xCC\x81sume\xCC\x81";
    const std::string over = "\xC3\xBC" "ber", overOnDisk = "u\xCC\x88" "ber";
    const std::string eleve = "\xC3\xA9l\xC3\xA8ve", eleveOnDisk = "e\xCC\x81le\xCC\x80ve";
    // naïve is held on disk under its decomposed spelling from the start.
    for (const std::string& f : {cafe, naiveOnDisk, resume, std::string("one"), std::string("two")})
        Write(Full(f), "bytes of " + f);
    for (const std::string& d : {over, eleve, std::string("three")}) {
        ASSERT_TRUE(std::filesystem::create_directory(Full(d)));
        Write(Full(d + "/in.txt"), "bytes in " + d);
    }
    // Without file ids, as the agent runs by default: the swap is told by
    // paths alone.
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    // By tree names: 1 held, 2 held with a name on disk.
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        return e != nullptr && e->IsCreated(true) ? (e->HasNameOnDisk() ? 2 : 1) : 0;
    };
    ASSERT_TRUE(WaitTicking([&] { return held(naive) == 2 && held(resume) == 1 && Settled(); }));
    const uint32_t entries = Locked([&] { return fc_->GetTree()->GetEntryCount(); });
    const auto moved = [&](const std::string& from, const std::string& to) {
        return std::rename(Full(from).c_str(), Full(to).c_str()) == 0;
    };
    const struct {
        const char* what;
        std::function<bool()> change;
        std::vector<std::pair<std::string, int>> held;
    } cases[] = {
        {"composed swapped with a decomposed one",
         [&] { return moved(cafe, "tmp") && moved("one", cafeOnDisk) && moved("tmp", "one"); },
         {{cafe, 2}, {"one", 1}}},
        {"decomposed swapped with a composed one",
         [&] { return moved(naiveOnDisk, "tmp") && moved("two", naive) && moved("tmp", "two"); },
         {{naive, 1}, {"two", 1}}},
        {"composed deleted, decomposed written",
         [&] {
             const bool removed = std::remove(Full(resume).c_str()) == 0;
             Write(Full(resumeOnDisk), "written anew");
             return removed;
         },
         {{resume, 2}}},
        {"composed folder swapped with a plain one through a third name, decomposed",
         [&] { return moved(over, "tmp") && moved("three", overOnDisk) && moved("tmp", "three"); },
         {{over, 2}, {over + "/in.txt", 1}, {"three", 1}, {"three/in.txt", 1}}},
        {"composed folder deleted, decomposed folder written",
         [&] {
             std::error_code error;
             const bool removed = std::filesystem::remove_all(Full(eleve), error) == 2;
             const bool made = std::filesystem::create_directory(Full(eleveOnDisk));
             Write(Full(eleveOnDisk + "/in.txt"), "written anew");
             return removed && made;
         },
         {{eleve, 2}, {eleve + "/in.txt", 1}}},
    };
    for (const auto& c : cases) {
        Locked([&] { return listener_.Take(); });
        TakeNewLogTexts();
        ASSERT_TRUE(c.change()) << c.what;
        std::vector<std::string> lines;
        EXPECT_TRUE(WaitTicking([&] {
            for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
            for (const auto& [path, state] : c.held)
                if (held(path) != state) return false;
            return Settled();
        }, std::chrono::seconds(20))) << c.what << [&] {
            std::string states;
            for (const auto& [path, state] : c.held) states += " " + path + "=" + std::to_string(held(path));
            return states;
        }();
        for (const std::string& line : TakeNewLogTexts()) lines.push_back(line);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("conflicts with existing entry"), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find("Won't create"), std::string::npos) << c.what << ": " << line;
        }
        Locked([&] {
            for (const std::string& h : listener_.Take()) EXPECT_NE(h.rfind("taken:", 0), 0u) << c.what << ": " << h;
            EXPECT_EQ(fc_->GetTree()->GetEntryCount(), entries) << c.what;
            return 0;
        });
    }
}

// An item refused for a name another spelling of it holds (a file or a
// folder with a file in it) takes the entry over as soon as the holder is
// deleted: it is the only item left at that name and is not left for the
// periodic scan.
TEST_F(IdentityRoadTest, AnItemRefusedForASpellingOfANameTakesTheEntryOverWhenItsHolderIsDeleted) {
    const std::string cafe = "caf\xC3\xA9", cafeOnDisk = "cafe\xCC\x81";
    const std::string naive = "na\xC3\xAFve", naiveOnDisk = "nai\xCC\x88ve";
    const std::string resume = "r\xC3\xA9sum\xC3\xA9", resumeOnDisk = "re\xCC\x81sume\xCC\x81";
    Write(Full(cafe), "the composed one");
    Write(Full(naiveOnDisk), "the decomposed one");
    ASSERT_TRUE(std::filesystem::create_directory(Full(resume)));
    Write(Full(resume + "/kept.txt"), "in the composed folder");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    // By tree names: 1 held, 2 held with a name on disk; and the size.
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        if (e == nullptr || !e->IsCreated(true)) return std::string("0");
        return std::string(e->HasNameOnDisk() ? "2" : "1") + (e->IsFolder() ? "" : "/" + std::to_string(e->GetSize()));
    };
    ASSERT_TRUE(WaitTicking([&] { return held(naive) == "2/18" && held(resume + "/kept.txt") == "1/22" && Settled(); }));
    const struct {
        const char* what;
        std::string holder, other;  // on disk
        std::function<void()> writeOther;
        std::vector<std::pair<std::string, std::string>> held;
    } cases[] = {
        {"decomposed file, composed one deleted", cafe, cafeOnDisk,
         [&] { Write(Full(cafeOnDisk), "written decomposed"); },
         {{cafe, "2/18"}}},
        {"composed file, decomposed one deleted", naiveOnDisk, naive,
         [&] { Write(Full(naive), "written composed"); },
         {{naive, "1/16"}}},
        {"decomposed folder, composed one deleted", resume, resumeOnDisk,
         [&] {
             ASSERT_TRUE(std::filesystem::create_directory(Full(resumeOnDisk)));
             Write(Full(resumeOnDisk + "/new.txt"), "in the decomposed folder");
         },
         {{resume, "2"}, {resume + "/new.txt", "1/24"}, {resume + "/kept.txt", "0"}}},
    };
    for (const auto& c : cases) {
        Locked([&] { return listener_.Take(); });
        c.writeOther();
        // Refused for the name.
        bool taken = false;
        std::string lines;
        ASSERT_TRUE(WaitTicking([&] {
            for (const std::string& line : TakeNewLogTexts())
                if (line.find("FC[") != std::string::npos) lines += line + "\n";
            for (const std::string& h : Locked([&] { return listener_.Take(); }))
                taken = taken || h == "taken:" + c.other;
            return taken && Settled();
        })) << c.what << "\n" << lines;
        std::error_code error;
        ASSERT_GT(std::filesystem::remove_all(Full(c.holder), error), 0u) << c.what;
        // Well before any periodic scan.
        EXPECT_TRUE(WaitTicking([&] {
            for (const auto& [path, state] : c.held)
                if (held(path) != state) return false;
            return Settled();
        }, std::chrono::seconds(20))) << c.what << [&] {
            std::string states;
            for (const auto& [path, state] : c.held) states += " " + path + "=" + held(path);
            return states;
        }();
        EXPECT_TRUE(std::filesystem::exists(Full(c.other))) << c.what;
    }
}

// An item refused for a name another spelling of it holds, removed by its
// user (a file, or a folder with a file in it): the folder hears the name is
// free, so that its warning goes, and the holder keeps its entry.
TEST_F(IdentityRoadTest, AnItemRefusedForASpellingOfANameIsHeardGoneWhenItsUserRemovesIt) {
    const std::string cafe = "caf\xC3\xA9", cafeOnDisk = "cafe\xCC\x81";
    const std::string resume = "r\xC3\xA9sum\xC3\xA9", resumeOnDisk = "re\xCC\x81sume\xCC\x81";
    Write(Full(cafe), "the composed one");
    Write(Full(resume), "a composed file");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    ASSERT_TRUE(WaitTicking([&] { return State(cafe) == 1 && State(resume) == 1 && Settled(); }));
    const struct {
        const char* what;
        std::string holder, other;
        std::function<void()> writeOther;
    } cases[] = {
        {"a file", cafe, cafeOnDisk, [&] { Write(Full(cafeOnDisk), "written decomposed"); }},
        {"a folder beside a file", resume, resumeOnDisk,
         [&] {
             ASSERT_TRUE(std::filesystem::create_directory(Full(resumeOnDisk)));
             Write(Full(resumeOnDisk + "/in.txt"), "in the decomposed folder");
         }},
    };
    for (const auto& c : cases) {
        Locked([&] { return listener_.Take(); });
        c.writeOther();
        const auto hears = [&](const std::string& what) {
            bool heard = false;
            return WaitTicking([&] {
                for (const std::string& h : Locked([&] { return listener_.Take(); })) heard = heard || h == what;
                return heard && Settled();
            }, std::chrono::seconds(20));
        };
        ASSERT_TRUE(hears("taken:" + c.other)) << c.what;
        std::error_code error;
        ASSERT_GT(std::filesystem::remove_all(Full(c.other), error), 0u) << c.what;
        EXPECT_TRUE(hears("freed:" + c.other)) << c.what;
        EXPECT_EQ(State(c.holder), 1) << c.what;
        EXPECT_TRUE(std::filesystem::exists(Full(c.holder))) << c.what;
    }
}

// Items renamed into another Unicode form of their names while the folder
// was stopped: the start's scan finds their recorded spelling gone and the
// other there. They are the same entries, as a rename the watcher sees: no
// removal and no new version, which the peers would take as newer than their
// copies of the same bytes and archive those; a file changed as well is a
// change of its entry.
TEST_F(IdentityRoadTest, ItemsRenamedIntoAnotherFormWhileStoppedKeepTheirEntries) {
    const std::string file = "caf\xC3\xA9", fileOnDisk = "cafe\xCC\x81";
    const std::string changed = "na\xC3\xAFve", changedOnDisk = "nai\xCC\x88ve";
    const std::string folder = "\xC3\x9C" "ber", folderOnDisk = "U\xCC\x88" "ber";
    Write(Full(file), "the file's bytes");
    Write(Full(changed), "bytes before");
    ASSERT_TRUE(std::filesystem::create_directories(Full(folder + "/sub")));
    Write(Full(folder + "/inside"), "inside");
    Write(Full(folder + "/sub/deep"), "deep");
    const auto normalize = [](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); };
    Start(normalize);
    const std::vector<std::string> kept{file, folder, folder + "/inside", folder + "/sub", folder + "/sub/deep"};
    ASSERT_TRUE(WaitTicking([&] { return State(folder + "/sub/deep") == 1 && State(changed) == 1 && Settled(); }));
    // The version of each entry, by tree path (0 for none).
    const auto versions = [&] {
        CoreLockGuard lock;
        std::vector<int64_t> times;
        for (const std::string& path : kept) {
            const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
            times.push_back(e != nullptr ? e->GetTime() : 0);
        }
        return times;
    };
    const std::vector<int64_t> before = versions();
    const uint32_t entries = Locked([&] { return fc_->GetTree()->GetEntryCount(); });
    const BencodedDict record = Stop();

    for (const auto& [from, to] : {std::pair{file, fileOnDisk}, {changed, changedOnDisk}, {folder, folderOnDisk}})
        ASSERT_EQ(std::rename(Full(from).c_str(), Full(to).c_str()), 0) << to;
    Write(Full(changedOnDisk), "bytes after the rename");
    Start(normalize, &record);
    // By tree names: held with a name on disk, and the size.
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        return e != nullptr && e->IsCreated(true) && e->HasNameOnDisk() ? e->GetSize() + 1 : 0;
    };
    EXPECT_TRUE(WaitTicking([&] {
        return held(file) != 0 && held(folder) != 0 && held(changed) == 23 && Settled();
    }, std::chrono::seconds(20))) << held(file) << " " << held(folder) << " " << held(changed);
    EXPECT_EQ(versions(), before);
    Locked([&] {
        for (const std::string& h : listener_.Take()) EXPECT_NE(h.rfind("removed:", 0), 0u) << h;
        EXPECT_EQ(fc_->GetTree()->GetEntryCount(), entries);
        EXPECT_EQ(fc_->FindEntryWithNamesOnDisk(PathVectorT<std::string>(folderOnDisk + "/sub/deep", '/')),
                  fc_->FindEntry(PathVectorT<std::string>(folder + "/sub/deep", '/')));
        return 0;
    });
}

// A file held on disk under its decomposed spelling, replaced while the
// folder was stopped by a folder with files in it, renamed to the composed
// spelling (the tree's name). The scan finds that folder under no entry, as
// the old file's name on disk is the other spelling: the folder must take
// the entry over, not be posted again and again as a new item.
TEST_F(IdentityRoadTest, AFolderUnderTheTreeSpellingOfAFileHeldDecomposedReplacesIt) {
    const std::string composed = "n\xC3\xA9" "e.bin", decomposed = "ne\xCC\x81" "e.bin";
    Write(Full(decomposed), "the file");
    const auto normalize = [](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); };
    Start(normalize);
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        if (e == nullptr || !e->IsCreated(true)) return std::string("0");
        return std::string(e->IsFolder() ? "folder" : "file") + (e->HasNameOnDisk() ? "/on disk " : "/") +
               std::string(e->GetNameOnDiskOrNameView());
    };
    ASSERT_TRUE(WaitTicking([&] { return held(composed) == "file/on disk " + decomposed && Settled(); }));
    const BencodedDict record = Stop();

    ASSERT_EQ(std::remove(Full(decomposed).c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(Full(decomposed)));
    Write(Full(decomposed + "/in.bin"), "in the folder");
    ASSERT_EQ(std::rename(Full(decomposed).c_str(), Full(composed).c_str()), 0);
    TakeNewLogTexts();
    Start(normalize, &record);
    size_t outdated = 0;
    EXPECT_TRUE(WaitTicking([&] {
        for (const std::string& line : TakeNewLogTexts())
            if (line.find("is outdated, skip") != std::string::npos) ++outdated;
        return outdated > 1000 || (held(composed) == "folder/" + composed && held(composed + "/in.bin") != "0" &&
                                   Settled());
    }, std::chrono::seconds(20))) << held(composed) << " " << held(composed + "/in.bin");
    EXPECT_LT(outdated, 10u) << "the new folder is posted again and again";
}

// A file only another agent holds, moved here, records whose version it is
// (that agent's key and owner time), so the holder can restore it from its
// archive; a record the file came with stays; a file on this disk records
// nothing.
TEST_F(IdentityRoadTest, AMovedFileNotOnDiskRecordsWhoseContentItIs) {
    Write(Full("sample.txt"), "sample");
    Write(Full("here.txt"), "on this disk");
    StartTracked();
    CoreLockGuard lock;
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const PeerID holder = PeerID::GenerateDevicePeerID();
    const PeerID renamer = PeerID::GenerateDevicePeerID();
    ctx.peerIds->GetOrAdd(renamer);
    auto remoteFile = [&](const std::string& name, uint64_t otime) {
        SyncFileEntry copy(*fc_->FindEntryByRelativePath("sample.txt"));
        copy.GetRootRecord()->relativePath = PathVectorT<std::string>(name, '/');
        copy.SetName(name);
        copy.SetInode(0);
        copy.SetExists(false, 0, ctx);
        copy.SetSelected(false);
        copy.SetOwner(holder, ctx);
        copy.SetOwnerTimeRaw(otime);
        // The holder has not hashed it: this agent indexed its own copy.
        copy.SetHash(ctx, ByteVector(), copy.GetSize(), copy.GetTotalPieces());
        SyncFileEntry* inserted = fc_->InsertEntry(copy);
        EXPECT_NE(inserted, nullptr) << name;
        EXPECT_TRUE(inserted == nullptr || inserted->HasNoHash()) << name;
        return inserted;
    };
    ASSERT_NE(remoteFile("plain.bin", 1111), nullptr);
    SyncFileEntry* recorded = remoteFile("recorded.bin", 2222);
    ASSERT_NE(recorded, nullptr);
    uint8_t earlier[16] = {};
    const uint64_t renamerKey = renamer.GetShortKey();
    for (int i = 0; i < 8; ++i) {
        earlier[i] = static_cast<uint8_t>(renamerKey >> (8 * i));
        earlier[8 + i] = static_cast<uint8_t>(uint64_t{777} >> (8 * i));
    }
    recorded->SetRenameRecord(earlier);

    const struct {
        const char* from;
        const char* to;
        std::pair<uint64_t, uint64_t> record;
    } cases[] = {
        {"plain.bin", "plain-moved.bin", {holder.GetShortKey(), 1111}},
        {"recorded.bin", "recorded-moved.bin", {renamerKey, 777}},
        {"here.txt", "here-moved.txt", {0, 0}},
    };
    for (const auto& c : cases) {
        SyncFileEntry* moved = fc_->Renames().MoveBranch(Full(c.from), Full(c.to), "", ScanContext(), {});
        ASSERT_NE(moved, nullptr) << c.from;
        EXPECT_TRUE(moved->IsCreated(false)) << c.from;
        EXPECT_EQ(moved->GetRenameInfo(), c.record) << c.from;
        EXPECT_FALSE(fc_->FindEntryByRelativePath(c.from)->IsCreated(false)) << c.from;
    }
}

TEST_F(IdentityRoadTest, ANewPathWhoseIdMapsBelowItIsNoRename) {
    std::filesystem::create_directory(Full("d"));
    Write(Full("d/x"), "x");
    StartTracked();
    TakeNewLogTexts();
    {
        CoreLockGuard lock;
        // The map claims the folder's id for the file inside it.
        const FileID folderId = DiskId(Full("d"));
        SyncFileEntry* x = fc_->FindEntryByRelativePath("d/x");
        x->SetFileID(folderId);
        fc_->Identity().AssignFileID(x, folderId);
        FSEvent event(std::make_shared<SyncFileInfo>(fc_->GetFSBridge()->GetFileInfo(Full("d"), 0)), *fc_);
        fc_->Renames().QueueRenameCheckByFileID(event, "", ScanContext());
    }
    EXPECT_TRUE(LogSeen("but first path is a subpath of the second"));
    EXPECT_EQ(State("d"), 1);
    EXPECT_EQ(State("d/x"), 1);
}

TEST_F(IdentityRoadTest, AUserAttributeIsAStreamAndItsLossIsReportedOnce) {
    Write(Full("a.txt"), "content");
    const std::string attr = "user.tag";
    if (::setxattr(Full("a.txt").c_str(), attr.c_str(), "blue", 4, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    }
    std::filesystem::create_directories(Full(".sync"));
    Write(Full(".sync/StreamsList"), "tag\n");
    StartTracked([](TransferSettings& s) { s.Set<bool>(tsid::sync_extended_attributes, true); });
    ASSERT_TRUE(WaitTicking([&] { return State("a.txt/tag") == 1; }));
    EXPECT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("a.txt/tag")->GetType(); }), FT_STREAM);
    EXPECT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("a.txt/tag")->GetSize(); }), 4u);
    EXPECT_EQ(EntryId("a.txt/tag"), FileID()) << "streams have no file id";
    TakeNewLogTexts();

    ASSERT_EQ(::removexattr(Full("a.txt").c_str(), attr.c_str()), 0);
    ASSERT_TRUE(LogSeen("stream \"tag\" was not found in file"));
    ASSERT_TRUE(WaitTicking([&] { return State("a.txt/tag") == 2 && Settled(); }));
    // A later pass over the file finds nothing new to report.
    Locked([&] { fc_->ForceScan("", "test"); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    EXPECT_TRUE(Logged("was not found in file").empty());
    EXPECT_EQ(State("a.txt/tag"), 2);
}

TEST_F(IdentityRoadTest, AReadOnlyFolderInTrackingModeZeroAssignsNoIds) {
    // With a writable key the same start tracks ids (the tests above).
    Write(Full("a.txt"), "a");
    key_ = key_->CreateReadOnlyCopy();
    StartTracked();
    const FileID id = DiskId(Full("a.txt"));
    EXPECT_FALSE(Locked([&] { return fc_->Identity().IsFileIDTracked(id); }));
    EXPECT_TRUE(MapPath(id).empty());
    Locked([&] {
        SyncFileEntry* local = fc_->FindEntryByRelativePath("a.txt");
        if (local == nullptr && fc_->GetAuxTree() != nullptr) local = fc_->GetAuxTree()->FindByPath("a.txt");
        EXPECT_NE(local, nullptr);
        if (local != nullptr) {
            EXPECT_EQ(local->GetFileID(), FileID());
        }
        return 0;
    });
}

}  // namespace
