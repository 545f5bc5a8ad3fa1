// Files brought back from the folder's archive on a real folder over the
// running core: each torrent reserves its own archived copy, a copy that is
// no longer the recorded one is left alone and leaves the records, and a
// torrent gone before its check gives its copy back; its status line comes
// at most once per ten seconds.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "torrent/ArchiveTorrent.h"
#include "torrent/folder/RealFolderTorrentFixture.h"
#include "torrent/TorrentController.h"
#include "util/time/CoreClock.h"

namespace archive_torrent_test {

constexpr const char* kArchiveXattr = "user.com.orvanti.QuorbelAgent.metadata";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HasArchiveXattr(const std::string& path) { return getxattr(path.c_str(), kArchiveXattr, nullptr, 0) >= 0; }

// "a.bin", "b.bin" and "c.bin" hold one content; Archive moves further
// files of that content into the folder's archive under it.
class ArchiveTorrentTest : public real_folder_torrent::RealFolderTorrentFixture {
protected:
    void SetUp() override {
        RealFolderTorrentFixture::SetUp();
        lines.Clear();
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) Write(Full(name), content_);
        Start([](TransferSettings& s) { s.Set<bool>(tsid::lazy_indexing, false); });
        ASSERT_TRUE(WaitTicking([&] { return Indexed(); }));
    }
    void TearDown() override {
        Locked([&] {
            for (ArchiveTorrent* t : held_) t->ReleaseAndNotify();
            Core().GetTorrentController().UnloadAll();
        });
        held_.clear();
        WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); });
        RealFolderTorrentFixture::TearDown();
    }

    bool Indexed() {
        if (!Settled()) return false;
        CoreLockGuard lock;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            SyncFileEntry* e = fc_->FindEntryByRelativePath(name);
            if (e == nullptr || !e->ExistsOnDisk(true) || e->HasNoHash()) return false;
        }
        return true;
    }
    // Archives copies of the content; their full archive paths.
    std::vector<std::string> Archive(int copies) {
        std::vector<std::string> paths;
        for (int i = 0; i < copies; ++i) {
            const std::string name = "x" + std::to_string(i) + ".bin";
            Write(Full(name), content_);
            Locked([&] {
                SyncFileEntry* a = fc_->FindEntryByRelativePath("a.bin");
                const SyncTrashFolderKey key(*a, *fc_->GetShareContext());
                std::string trashPath;
                EXPECT_TRUE(Trash()->MoveFileToTrash(name, key, content_.size(), trashPath, false));
                paths.push_back(trashPath);
            });
        }
        return paths;
    }
    SyncTrashFolder* Trash() { return fc_->GetTrashFolder(); }
    SyncFileEntry* Entry(const char* name) { return fc_->FindEntryByRelativePath(name); }
    // Core thread.
    ArchiveTorrent* Create(const char* name) {
        Torrent* t = Core().GetTorrentController().CreateTorrent(*fc_, *Entry(name), BaseTorrentFile::kArchiveTorrent,
                                                                 false);
        return static_cast<ArchiveTorrent*>(static_cast<BaseTorrentFile*>(t));
    }
    // Kept alive past its removal until the test ends.
    ArchiveTorrent* CreateHeld(const char* name) {
        ArchiveTorrent* t = nullptr;
        Locked([&] {
            t = Create(name);
            if (t == nullptr) return;
            t->AddRef();
            held_.push_back(t);
        });
        return t;
    }
    bool Logged(const std::string& text) { return lines.Contains(text); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    const std::string content_ = std::string(20000, 'q') + "archived";
    std::vector<ArchiveTorrent*> held_;
};

TEST_F(ArchiveTorrentTest, EntriesOfOneContentReserveDistinctCopiesUntilNoneIsLeft) {
    const std::vector<std::string> paths = Archive(2);
    ASSERT_EQ(paths.size(), 2u);
    Locked([&] {
        ArchiveTorrent* first = Create("a.bin");
        ArchiveTorrent* second = Create("b.bin");
        ArchiveTorrent* third = Create("c.bin");
        ASSERT_TRUE(first && second && third);
        EXPECT_NE(first->GetArchivedCopy().record, nullptr);
        EXPECT_NE(second->GetArchivedCopy().record, nullptr);
        EXPECT_NE(first->GetArchivedCopy().path, second->GetArchivedCopy().path);
        for (const ArchiveTorrent* t : {first, second})
            EXPECT_TRUE(t->GetArchivedCopy().path == paths[0] || t->GetArchivedCopy().path == paths[1]);
        EXPECT_EQ(first->GetState(), BaseTorrentFile::RECHECK);
        // The third finds every copy in use and goes at once.
        EXPECT_EQ(third->GetArchivedCopy().record, nullptr);
        EXPECT_TRUE(third->IsDeleted());
        EXPECT_FALSE(Trash()->HasArchivedCopy(*Entry("a.bin")));
    });
    EXPECT_TRUE(Logged("removing archive torrent for file: invalid deleted file"));
}

TEST_F(ArchiveTorrentTest, ACopyThatIsNoLongerTheRecordedOneIsNotRestored) {
    struct Case {
        const char* name;
        bool grow;
        bool backdate;
    } cases[] = {{"size", true, false}, {"time", false, true}, {"both", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.Clear();
        const std::string path = Archive(1).at(0);
        const bool tagged = HasArchiveXattr(path);
        if (c.grow) std::ofstream(path, std::ios::binary | std::ios::app) << "more";
        if (c.backdate)
            std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(3));
        const std::string changed = ReadAll(path);
        ArchiveTorrent* t = CreateHeld("a.bin");
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return t->IsDeleted(); }); }));
        EXPECT_TRUE(Logged("was modified"));
        EXPECT_FALSE(Logged("torrent finished"));
        Locked([&] {
            // Dropped from the records, with no error for the entry.
            EXPECT_FALSE(t->HasError());
            EXPECT_EQ(t->GetArchivedCopy().record, nullptr);
            EXPECT_FALSE(Trash()->HasArchivedCopy(*Entry("a.bin")));
        });
        // The file stays as it was, bookkeeping included.
        EXPECT_EQ(ReadAll(path), changed);
        EXPECT_EQ(HasArchiveXattr(path), tagged);
    }
}

TEST_F(ArchiveTorrentTest, UnchangedCopyIsHandedToThePostDownloadWork) {
    const std::string path = Archive(1).at(0);
    ArchiveTorrent* t = CreateHeld("a.bin");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitTicking([&] { return Logged("torrent finished"); }));
    EXPECT_FALSE(Logged("was modified"));
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return t->IsDeleted(); }); }));
    Locked([&] { EXPECT_FALSE(t->HasError()); });
    // Moved into place and out of the records, without the archive's tag.
    ASSERT_TRUE(WaitTicking([&] { return !std::filesystem::exists(path); }));
    EXPECT_EQ(ReadAll(Full("a.bin")), content_);
    EXPECT_FALSE(HasArchiveXattr(Full("a.bin")));
    Locked([&] { t->ReleaseAndNotify(); });
    held_.clear();
    // The version it replaced at the target, the folder's own, went to the
    // archive first: the archive holds that one alone.
    std::vector<std::string> archived;
    for (const auto& item : std::filesystem::recursive_directory_iterator(Full(".sync/Archive")))
        if (item.is_regular_file()) archived.push_back(item.path().string());
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_NE(archived.front(), path);
    EXPECT_EQ(ReadAll(archived.front()), content_);
}

TEST_F(ArchiveTorrentTest, TorrentGoneBeforeItsCheckGivesItsCopyBack) {
    Archive(1);
    Locked([&] {
        SyncFileEntry* a = Entry("a.bin");
        auto t = std::make_unique<ArchiveTorrent>(fc_->GetSettings());
        t->Init(a, fc_, nullptr);
        // Removed first: its check is never queued.
        t->Remove("test");
        t->OnMetadataLoaded();
        EXPECT_NE(t->GetArchivedCopy().record, nullptr);
        EXPECT_FALSE(Trash()->HasArchivedCopy(*a));
        t.reset();
        EXPECT_TRUE(Trash()->HasArchivedCopy(*a));
    });
}

TEST(ArchiveTorrentStatusTest, CalledEverySecondWritesOneLinePerElevenSeconds) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    lines.Clear();
    const int64_t saved = CoreNow.load();
    {
        ArchiveTorrent t(nullptr);
        std::vector<int64_t> written;
        for (int64_t now = 1000; now <= 1033; ++now) {
            CoreNow.store(now);
            const size_t before = lines.Lines().size();
            t.PrintStatus();
            if (lines.Lines().size() != before) written.push_back(now);
        }
        EXPECT_EQ(written, (std::vector<int64_t>{1000, 1011, 1022, 1033}));
        EXPECT_NE(lines.Lines().back().find("state: '"), std::string::npos);
    }
    CoreNow.store(saved);
}

}  // namespace archive_torrent_test
