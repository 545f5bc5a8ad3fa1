/*
 * Checks the paths that file and stream records give for partial downloads and for streams stored
 * as files. The fixture builds a small tree whose share context shares its settings object, and
 * the tests vary the service folder, the settings or the record, then compare the returned
 * strings. The last test looks instead at the marks a change of storage leaves on the stream and
 * its file.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "util/memory/ByteVector.h"

namespace entry_streams_test {

using F = SyncFileEntry;

// SHA-1 of "docs", NUL, "a.txt", NUL.
const char* const kDocsATxtHash = "E286D6B919C9B20BA3B94B0351D8F870EFAA92A7";
// The same with "tag", NUL behind.
const char* const kDocsATxtTagHash = "D9474A0F40E0114B473AACE281E61B6EB0C98C62";

// /srv/f with docs/a.txt and its stream tag, on the local bridge.
struct EntryPartialFiles : ::testing::Test {
    // Members are built in this order: the tree comes first because the entries below are made in
    // it, and docs must exist before the file, the file before its stream.
    tree_fixture::Tree t;
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    F* docs = t.Add(&t.root(), "docs", FT_DIRECTORY);
    F* file = t.Add(docs, "a.txt", FT_FILE);
    F* stream = t.Add(file, "tag", FT_STREAM);

    EntryPartialFiles() {
        RegisterTransferSettings(*settings);
        t.ctx->settings = settings;
        t.ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
    }
    void PlaceInTarget(bool on) { settings->Set(tsid::fs_place_incomplete_downloads_in_target_dir, on); }
};

TEST_F(EntryPartialFiles, PartialFilePlaces) {
    const struct {
        const char* syncPath;
        bool inTarget;
        const char* filePartial;
        const char* streamPartial;
    } cases[] = {
        // No service folder: beside the target, a stream as "<file>.<stream>".
        {"", false, "/srv/f/docs/a.txt.!sync", "/srv/f/docs/a.txt.tag.!sync"},
        {"", true, "/srv/f/docs/a.txt.!sync", "/srv/f/docs/a.txt.tag.!sync"},
        // In the service folder, named by the path's digest.
        {"/srv/f/.sync", false, "/srv/f/.sync/E286D6B919C9B20BA3B94B0351D8F870EFAA92A7.!sync",
         "/srv/f/.sync/D9474A0F40E0114B473AACE281E61B6EB0C98C62.!sync"},
        // The setting moves plain files beside their target, never streams.
        {"/srv/f/.sync", true, "/srv/f/docs/a.txt.!sync", "/srv/f/.sync/D9474A0F40E0114B473AACE281E61B6EB0C98C62.!sync"},
        // A service folder that is the root alone.
        {"/", false, "/E286D6B919C9B20BA3B94B0351D8F870EFAA92A7.!sync",
         "/D9474A0F40E0114B473AACE281E61B6EB0C98C62.!sync"},
    };
    for (const auto& c : cases) {
        t.ctx->syncFolderPath = c.syncPath;
        PlaceInTarget(c.inTarget);
        EXPECT_EQ(file->GetDownloadFilePath(*t.ctx), c.filePartial) << c.syncPath << " " << c.inTarget;
        EXPECT_EQ(stream->GetDownloadFilePath(*t.ctx), c.streamPartial) << c.syncPath << " " << c.inTarget;
    }
    EXPECT_EQ(file->GetPathHashHex(), kDocsATxtHash);
    EXPECT_EQ(stream->GetPathHashHex(), kDocsATxtTagHash);
    // The loop left the service folder at the root alone, so the digest follows a single slash;
    // the suffix passed in replaces the usual one.
    EXPECT_EQ(file->GetPartialFilePath(*t.ctx, ".x"), std::string("/E286D6B919C9B20BA3B94B0351D8F870EFAA92A7.x"));
}

TEST_F(EntryPartialFiles, AbsoluteNameOnDiskStaysBesideIt) {
    t.ctx->syncFolderPath = "/srv/f/.sync";
    file->SetNameOnDisk("/elsewhere/a.txt");
    // A service folder is set, yet the result is just the absolute name plus the suffix, with
    // neither the folder nor the digest in it.
    EXPECT_EQ(file->GetDownloadFilePath(*t.ctx), "/elsewhere/a.txt.!sync");
}

TEST_F(EntryPartialFiles, StreamsKeptInFiles) {
    t.ctx->syncFolderPath = "/srv/f/.sync";
    const uint8_t bytes[20] = {0xAB, 0xCD, 0x01};
    stream->SetHash(*t.ctx, ByteVector(bytes, sizeof bytes), 10, 1);
    stream->SetStreamInFile(true);
    const std::string hex = "ABCD010000000000000000000000000000000000";
    // The digest's first two hex digits name a subfolder and the whole digest the file in it, so a
    // digest starting AB CD 01 goes below AB.
    EXPECT_EQ(stream->GetStreamDirName('/'), "AB/" + hex);
    EXPECT_EQ(stream->GetStreamFilePath(*t.ctx), "/srv/f/.sync/Streams/AB/" + hex);
    EXPECT_EQ(stream->GetDownloadFilePath(*t.ctx), "/srv/f/.sync/Streams/AB/" + hex + ".qvma");
    // A service folder of the other kind of separator keeps its own.
    t.ctx->syncFolderPath = "\\\\srv\\f\\.sync";
    // The joins around Streams take the folder's backslash, while the slash inside the digest part
    // stays as it is.
    EXPECT_EQ(stream->GetStreamFilePath(*t.ctx), "\\\\srv\\f\\.sync\\Streams\\AB/" + hex);
    // No data folder: no place for streams, never one under the root.
    t.ctx->syncFolderPath.clear();
    EXPECT_EQ(stream->GetStreamFilePath(*t.ctx), "");
    EXPECT_EQ(stream->GetDownloadFilePath(*t.ctx), "");
}

TEST_F(EntryPartialFiles, LongNamesAreShortenedKeepingTheSuffix) {
    const std::string longName(250, 'n');
    // The name has 254 characters, so the six of the suffix would bring it to 260, over the 255
    // checked below.
    F* big = t.Add(docs, longName + ".dat", FT_FILE);
    const std::string partial = big->GetDownloadFilePath(*t.ctx);
    const std::string last = partial.substr(partial.rfind('/') + 1);
    EXPECT_EQ(partial.substr(0, partial.rfind('/')), "/srv/f/docs");
    EXPECT_LE(last.size(), 255u);
    EXPECT_EQ(last.substr(last.size() - 6), ".!sync");
    EXPECT_EQ(last.substr(0, 10), "nnnnnnnnnn");

    // The stored per-folder limit comes first, then the setting.
    t.ctx->maxPathComponentLength = 40;
    const std::string shorter = file->GetPartialPathInPlace(*t.ctx, ".!sync");
    EXPECT_EQ(shorter, "/srv/f/docs/a.txt.!sync");  // short enough already
    const std::string cut = big->GetPartialPathInPlace(*t.ctx, ".!sync");
    // Size minus the last slash's index minus one is the length of the last component; it must
    // fill the limit exactly, suffix included.
    EXPECT_EQ(cut.size() - cut.rfind('/') - 1, 40u);
    EXPECT_EQ(cut.substr(cut.size() - 6), ".!sync");
    t.ctx->maxPathComponentLength = 0;
    // A context limit of zero counts as none, so the 30 given here decides.
    settings->Set(tsid::fs_max_path_component_length, 30);
    const std::string bySetting = big->GetPartialPathInPlace(*t.ctx, ".!sync");
    EXPECT_EQ(bySetting.size() - bySetting.rfind('/') - 1, 30u);
}

TEST_F(EntryPartialFiles, SetStreamInFileMarksOnlyAChange) {
    // Both marks are cleared first, so whatever is found later was set by the calls below; the
    // first call repeats the current value and leaves no mark.
    stream->SetFlag(F::modified, false);
    file->SetFlag(F::childrenModified, false);
    stream->SetStreamInFile(false);
    EXPECT_FALSE(stream->IsModified());
    stream->SetStreamInFile(true);
    EXPECT_TRUE(stream->HasFlag(F::streamInFile));
    EXPECT_TRUE(stream->IsModified());
    EXPECT_TRUE(file->AreChildrenModified());
}

}  // namespace entry_streams_test
