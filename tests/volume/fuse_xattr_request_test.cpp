// The extended-attribute requests through the operation table, with the
// recording driver, the real core thread and a real disk pool on a real
// storage folder: lengths and short buffers, listings that join the tree's
// streams with the names on disk, streams fetched before use, removals the
// tree follows, and setxattr answered once the files controller has seen it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/FuseFileHandle.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseDriver.h"
#include "volume/FuseFileRequests.h"
#include "volume/FuseXattrRequests.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fuse_xattr_request_test {

using fusetest::FuseTestDriver;


class FuseXattrRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseXattrRequestTest() : MountedFolderTest("qfusexattr") {}
    void TearDown() override {
        MountedFolderTest::TearDown();
        FuseListXattrRequest::SetListCallForTesting(nullptr);
    }

    // An attribute of the tree's file: a stream child, here or not.
    SyncFileEntry* TreeStream(SyncFileEntry* file, const std::string& name, uint64_t size, bool onDisk) {
        return TreeFile(name, size, onDisk, FT_STREAM, file);
    }
    // The stream arrived: its value on disk, and the volume told so.
    void Arrive(FUSEVolume& v, SyncFileEntry* stream, const std::string& file, const std::string& value) {
        // The entry belongs to the core thread, which may be rewriting it.
        std::string name;
        OnCore([&] { name = std::string(stream->GetName()); });
        EXPECT_EQ(setxattr(Disk(file).c_str(), name.c_str(), value.data(), value.size(), 0), 0);
        OnCore([&] {
            stream->SetHavePiecesRaw(1);
            stream->SetFlag(SyncFileEntry::exists, true);
            v.OnEntryDownloaded(stream);
        });
    }
    static void SetDiskXattr(const std::string& path, const std::string& name, const std::string& value) {
        ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
    static std::string DiskXattr(const std::string& path, const std::string& name) {
        char buf[256];
        const ssize_t n = getxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
        return n < 0 ? "errno " + std::to_string(errno) : std::string(buf, static_cast<size_t>(n));
    }
};

const std::string kErr = "reply_err:";

// getxattr: size 0 asks for the length; a buffer one byte short is ERANGE;
// an exact one gets the value; a missing name is ENODATA.
TEST_F(FuseXattrRequestTest, GetxattrLengthShortBufferAndValue) {
    std::ofstream(Disk("local.txt")) << "x";
    SetDiskXattr(Disk("local.txt"), "user.colour", "indigo");
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    struct Row {
        const char* name;
        size_t size;
        std::string answer;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"user.colour", 0, "reply_xattr:6", ""},
        {"user.colour", 5, kErr + std::to_string(ERANGE), ""},
        {"user.colour", 6, "reply_buf:6", "indigo"},
        {"user.colour", 100, "reply_buf:6", "indigo"},
        {"user.absent", 0, kErr + std::to_string(ENODATA), ""},
        {"user.absent", 10, kErr + std::to_string(ENODATA), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(row.size));
        fuse_req_t req = nullptr;
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getxattr(r, ino, row.name, row.size); }, &req),
                  std::vector<std::string>{row.answer});
        if (!row.bytes.empty()) {
            EXPECT_EQ(BytesOf(req), row.bytes);
        }
    }
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getxattr(r, 999, "user.colour", 0); }),
              std::vector<std::string>{kErr + "2"});
}

// A local file lists the tree's streams and the names on disk, each once,
// in byte order; a placeholder lists none whatever streams the tree knows.
TEST_F(FuseXattrRequestTest, ListingIsTheUnionInByteOrderAndEmptyForAPlaceholder) {
    std::ofstream(Disk("here.txt")) << "abc";
    SetDiskXattr(Disk("here.txt"), "user.b", "1");
    SetDiskXattr(Disk("here.txt"), "user.a", "2");
    SetDiskXattr(Disk("here.txt"), "user.tree", "3");
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* here = TreeFile("here.txt", 3, true);
    TreeStream(here, "user.tree", 1, true);
    TreeStream(here, "user.only.tree", 1, true);
    SyncFileEntry* away = TreeFile("away.txt", 3, false);
    TreeStream(away, "user.remote", 1, false);
    const uint64_t hereIno = Lookup(*v, "here.txt");
    const uint64_t awayIno = Lookup(*v, "away.txt");
    ASSERT_GE(hereIno, 2u);
    ASSERT_GE(awayIno, 2u);

    const std::string all = std::string("user.a\0user.b\0user.only.tree\0user.tree\0", 39);
    fuse_req_t req = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, hereIno, 0); }),
              std::vector<std::string>{"reply_xattr:" + std::to_string(all.size())});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, hereIno, all.size()); }, &req),
              std::vector<std::string>{"reply_buf:" + std::to_string(all.size())});
    EXPECT_EQ(BytesOf(req), all);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, hereIno, all.size() - 1); }),
              std::vector<std::string>{kErr + std::to_string(ERANGE)});

    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, awayIno, 0); }), std::vector<std::string>{"reply_xattr:0"});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, awayIno, 100); }), std::vector<std::string>{kErr + "0"});
    // Nor does a placeholder's attribute reach the disk.
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getxattr(r, awayIno, "user.remote", 0); }),
              std::vector<std::string>{kErr + std::to_string(ENODATA)});
}

// A listing that does not fit the first buffer is asked again with one
// 1024 bytes larger each time.
std::vector<size_t> g_listSizes;
ssize_t GrowingList(int fd, char* list, size_t size) {
    g_listSizes.push_back(size);
    if (size < 3 * FuseListXattrRequest::kListStep) {
        errno = ERANGE;
        return -1;
    }
    return flistxattr(fd, list, size);
}

TEST_F(FuseXattrRequestTest, TheListingBufferGrowsBy1024UntilTheNamesFit) {
    std::ofstream(Disk("many.txt")) << "m";
    SetDiskXattr(Disk("many.txt"), "user.one", "1");
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "many.txt");
    ASSERT_GE(ino, 2u);
    g_listSizes.clear();
    FuseListXattrRequest::SetListCallForTesting(&GrowingList);
    fuse_req_t req = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, ino, 100); }, &req), std::vector<std::string>{"reply_buf:9"});
    EXPECT_EQ(BytesOf(req), std::string("user.one\0", 9));
    EXPECT_EQ(g_listSizes, (std::vector<size_t>{1024, 2048, 3072}));
}

// An attribute the tree knows but this machine has not yet is fetched
// before getxattr reads it.
TEST_F(FuseXattrRequestTest, AStreamNotOnDiskIsDownloadedBeforeItIsRead) {
    std::ofstream(Disk("doc.txt")) << "d";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* doc = TreeFile("doc.txt", 1, true);
    SyncFileEntry* stream = TreeStream(doc, "user.tag", 4, false);
    const uint64_t ino = Lookup(*v, "doc.txt");
    ASSERT_GE(ino, 2u);
    fuse_req_t get = Send([&](fuse_req_t r) { ops_.getxattr(r, ino, "user.tag", 100); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    const std::vector<FuseVolume::PendingRequest> parked = Pending(*v);
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].operation, "getxattr");
    ASSERT_EQ(parked[0].waitsFor.size(), 1u);
    {
        // The entry is the core's: read under its lock.
        CoreLockGuard core;
        EXPECT_EQ(parked[0].waitsFor[0].Get(), stream);
    }
    EXPECT_TRUE(driver_.AnswersTo(get).empty());

    Arrive(*v, stream, "doc.txt", "blue");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(driver_.AnswersTo(get), std::vector<std::string>{"reply_buf:4"});
    EXPECT_EQ(BytesOf(get), "blue");
}

// A tracked attribute already gone from disk is removed from the tree and
// the removal succeeds; an untracked missing one stays ENODATA.
TEST_F(FuseXattrRequestTest, RemovingATrackedAttributeMissingOnDiskSucceedsAndDropsTheStream) {
    std::ofstream(Disk("r.txt")) << "r";
    SetDiskXattr(Disk("r.txt"), "user.kept", "k");
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* file = TreeFile("r.txt", 1, true);
    TreeStream(file, "user.gone", 1, true);
    const uint64_t ino = Lookup(*v, "r.txt");
    ASSERT_GE(ino, 2u);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.removexattr(r, ino, "user.gone"); }), std::vector<std::string>{kErr + "0"});
    bool tracked = true;
    OnCore([&] {
        SyncFileEntry* s = file->FindChildByDiskName("user.gone");
        tracked = s != nullptr && FuseAttributes::IsTracked(s);
    });
    EXPECT_FALSE(tracked);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.removexattr(r, ino, "user.never"); }),
              std::vector<std::string>{kErr + std::to_string(ENODATA)});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.removexattr(r, ino, "user.kept"); }), std::vector<std::string>{kErr + "0"});
    EXPECT_EQ(DiskXattr(Disk("r.txt"), "user.kept"), "errno " + std::to_string(ENODATA));
}

// setxattr writes the value on disk; on the folder root it is answered at
// once, on a file only once the files controller has processed the path.
TEST_F(FuseXattrRequestTest, SetxattrWritesAndIsAnsweredOnTheRootAtOnceElsewhereAfterTheController) {
    std::ofstream(Disk("s.txt")) << "s";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "s.txt");
    ASSERT_GE(ino, 2u);
    bool known = true;
    OnCore([&] { known = fc_->GetTree()->Root().FindChildByDiskName("s.txt") != nullptr; });
    EXPECT_FALSE(known);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.setxattr(r, 1, "user.root", "R", 1, 0); }),
              std::vector<std::string>{kErr + "0"});
    EXPECT_EQ(DiskXattr(storage_.path(), "user.root"), "R");
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.setxattr(r, ino, "user.file", "value", 5, 0); }),
              std::vector<std::string>{kErr + "0"});
    EXPECT_EQ(DiskXattr(Disk("s.txt"), "user.file"), "value");
    // Answered after the controller processed the path: the tree holds it.
    OnCore([&] { known = fc_->GetTree()->Root().FindChildByDiskName("s.txt") != nullptr; });
    EXPECT_TRUE(known);
    const std::string big(65537, 'x');
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.setxattr(r, ino, "user.big", big.data(), big.size(), 0); }),
              std::vector<std::string>{kErr + std::to_string(E2BIG)});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.setxattr(r, ino, "user.file", "x", 1, XATTR_CREATE); }),
              std::vector<std::string>{kErr + std::to_string(EEXIST)});
    EXPECT_EQ(DiskXattr(Disk("s.txt"), "user.file"), "value");
}

// Links carry no attributes: nothing listed, nothing read, nothing set.
TEST_F(FuseXattrRequestTest, ALinkHasNoAttributes) {
    std::ofstream(Disk("target.txt")) << "t";
    SetDiskXattr(Disk("target.txt"), "user.t", "1");
    ASSERT_EQ(symlink("target.txt", Disk("link").c_str()), 0);
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "link");
    ASSERT_GE(ino, 2u);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.listxattr(r, ino, 0); }), std::vector<std::string>{"reply_xattr:0"});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getxattr(r, ino, "user.t", 0); }),
              std::vector<std::string>{kErr + std::to_string(ENODATA)});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.setxattr(r, ino, "user.t", "2", 1, 0); }),
              std::vector<std::string>{kErr + std::to_string(EPERM)});
    EXPECT_EQ(DiskXattr(Disk("target.txt"), "user.t"), "1");
}

}  // namespace fuse_xattr_request_test
