// The active-files list over registered torrents of a folder: a download and
// an upload counted and listed within one budget, the directions, the
// resolver that leaves a folder out, and an upload without peers at 0 %.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/MessageThreadFixture.h"
#include "jqv/ActiveFiles.h"
#include "support/TestConsole.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/BencRender.h"

namespace active_files_test {

using testsupport::JsonValue;
using torrent_test_support::TestTorrent;
using torrent_test_support::TorrentFolder;

class ActiveFilesListTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        SyncFileEntry* down = folder.AddFile("down.bin", 3000, 1, false);
        SyncFileEntry* up = folder.AddFile("up.bin", 5000, 2, true);
        Register(down)->SetState(BaseTorrentFile::DOWNLOAD);
        Register(up)->SetState(BaseTorrentFile::SEED);
    }
    void TearDown() override {
        controller.UnloadAll();
        controller.CheckTorrents();
        MessageThreadFixture::TearDown();
    }
    TestTorrent* Register(SyncFileEntry* entry) {
        return static_cast<TestTorrent*>(controller.StartTorrent(
            std::make_unique<TestTorrent>(BaseTorrentFile::kTorrentFile, folder.f.settings), *folder.f.fc, *entry,
            true));
    }
    JsonValue List(int32_t direction, uint64_t limit, bool withFolder = true) {
        BencodedDict out;
        ListActiveFiles(controller, out, direction, limit, true,
                        [&](const ByteVector&) -> BaseTransfer* { return withFolder ? &folder.transfer : nullptr; });
        std::optional<JsonValue> value = testsupport::ParseJson(BencToJson(out));
        EXPECT_TRUE(value.has_value());
        return value.value_or(JsonValue());
    }
    static size_t Listed(const JsonValue& list, const char* key) {
        const JsonValue* files = list.Find(key);
        return files != nullptr ? files->items.size() : 0;
    }

    TorrentController controller{nullptr};
    TorrentFolder folder;
};

TEST_F(ActiveFilesListTest, OneBudgetOverDownloadsThenUploads) {
    const JsonValue all = List(kActiveBoth, kActiveFilesNoLimit);
    EXPECT_EQ(all.Integer("downActiveFilesCount"), 1);
    EXPECT_EQ(all.Integer("upActiveFilesCount"), 1);
    ASSERT_EQ(Listed(all, "downActiveFiles"), 1u);
    ASSERT_EQ(Listed(all, "upActiveFiles"), 1u);
    const JsonValue& down = all.Find("downActiveFiles")->items[0];
    EXPECT_EQ(down.String("path"), "down.bin");
    EXPECT_EQ(down.Integer("size"), 3000);
    EXPECT_EQ(down.Integer("status"), 0);
    EXPECT_EQ(down.Find("errors"), nullptr);
    // An upload whose folder has no peers.
    const JsonValue& up = all.Find("upActiveFiles")->items[0];
    EXPECT_EQ(up.String("path"), "up.bin");
    EXPECT_EQ(up.Integer("status"), 0);

    // One file: the download, both still counted.
    const JsonValue one = List(kActiveBoth, 1);
    EXPECT_EQ(one.Integer("downActiveFilesCount"), 1);
    EXPECT_EQ(one.Integer("upActiveFilesCount"), 1);
    EXPECT_EQ(Listed(one, "downActiveFiles"), 1u);
    EXPECT_EQ(one.Find("upActiveFiles"), nullptr);
}

TEST_F(ActiveFilesListTest, DirectionsAndTheResolver) {
    const JsonValue downs = List(kActiveDownloads, kActiveFilesNoLimit);
    EXPECT_EQ(downs.Integer("downActiveFilesCount"), 1);
    EXPECT_EQ(downs.Find("upActiveFilesCount"), nullptr);
    EXPECT_EQ(downs.Find("upActiveFiles"), nullptr);
    const JsonValue ups = List(kActiveUploads, kActiveFilesNoLimit);
    EXPECT_EQ(ups.Find("downActiveFilesCount"), nullptr);
    EXPECT_EQ(ups.Integer("upActiveFilesCount"), 1);
    EXPECT_EQ(Listed(ups, "upActiveFiles"), 1u);
    const JsonValue none = List(kActiveBoth, kActiveFilesNoLimit, false);
    EXPECT_EQ(none.Integer("downActiveFilesCount"), 0);
    EXPECT_EQ(none.Integer("upActiveFilesCount"), 0);
    EXPECT_EQ(none.Find("downActiveFiles"), nullptr);
}

}  // namespace active_files_test
