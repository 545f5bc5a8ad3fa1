#include "fs/FuseFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs/SyncFileEntry.h"
#include "support/TestFiles.h"

namespace fuse_file_handle_test {

// A storage folder and its O_PATH descriptor, as the volume holds them.
struct Root {
    testsupport::TempDir dir{"fuse_fh_"};
    int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ~Root() { ::close(fd); }
};

// The record never closes on its own; the releasing side takes and closes.
void CloseHandle(FuseFileHandle& handle) {
    const int fd = handle.TakeDescriptor();
    if (fd != -1) ::close(fd);
}

TEST(FuseFileHandle, OpensOnceAndKeepsTheDescriptor) {
    Root root;
    const std::string path = root.dir / "f";
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    FuseFileHandle handle(path, O_RDONLY, 5, nullptr);
    EXPECT_FALSE(handle.HasDescriptor());
    const int fd = handle.OpenDescriptor(root.fd, root.dir.path());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(handle.HasDescriptor());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(handle.OpenDescriptor(root.fd, root.dir.path()), fd);  // no second open: the path is gone
    EXPECT_EQ(handle.TakeDescriptor(), fd);
    EXPECT_FALSE(handle.HasDescriptor());
    ::close(fd);
}

TEST(FuseFileHandle, FailedOpenKeepsErrorAndRetries) {
    Root root;
    const std::string path = root.dir / "later";
    FuseFileHandle handle(path, O_RDWR, 5, nullptr);
    EXPECT_EQ(handle.OpenDescriptor(root.fd, root.dir.path()), -1);
    EXPECT_EQ(handle.LastOpenError(), ENOENT);
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    EXPECT_GE(handle.OpenDescriptor(root.fd, root.dir.path()), 0);
    CloseHandle(handle);
}

TEST(FuseFileHandle, CreatedFilesAreOwnerOnly) {
    Root root;
    const mode_t old = ::umask(0);
    FuseFileHandle handle(root.dir / "new", O_RDWR | O_CREAT, 5, nullptr);
    const int fd = handle.OpenDescriptor(root.fd, root.dir.path());
    ::umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    CloseHandle(handle);
}

// The lazy open resolves below the storage root: a planted link, a path
// that climbs out or one outside the folder never opens what lies beyond.
TEST(FuseFileHandle, OpenStaysBelowTheStorageRoot) {
    testsupport::TempDir outside("fuse_fh_out_");
    ASSERT_TRUE(testsupport::WriteFile(outside / "secret", "s"));
    Root root;
    ASSERT_EQ(::mkdir((root.dir / "d").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::WriteFile(root.dir / "d/f", "x"));
    ASSERT_EQ(::symlink(outside.path().c_str(), (root.dir / "mid").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (root.dir / "end").c_str()), 0);
    const struct {
        std::string path;
        int error;
    } rows[] = {
        {root.dir / "d/f", 0},
        {"d/f", 0},  // relative to the root
        {root.dir / "mid/secret", ELOOP},
        {root.dir / "end", ELOOP},
        {root.dir / "d/../f", EINVAL},
        {outside / "secret", EINVAL},
    };
    for (const auto& r : rows) {
        FuseFileHandle handle(r.path, O_RDONLY, 5, nullptr);
        const int fd = handle.OpenDescriptor(root.fd, root.dir.path());
        if (r.error == 0) {
            EXPECT_GE(fd, 0) << r.path;
        } else {
            EXPECT_EQ(fd, -1) << r.path;
            EXPECT_EQ(handle.LastOpenError(), r.error) << r.path;
        }
        CloseHandle(handle);
    }
}

TEST(FuseFileHandle, RelativeToRootTable) {
    const struct {
        const char* root;
        const char* path;
        const char* relative;
    } rows[] = {
        {"/srv/f", "/srv/f", ""},
        {"/srv/f/", "/srv/f", ""},
        {"/srv/f", "/srv/f/a/b", "a/b"},
        {"/srv/f/", "/srv/f/a", "a"},
        {"/srv/f", "/srv/fa/b", "/srv/fa/b"},  // a neighbour, not below: left as it is, then refused
        {"/srv/f", "a/b", "a/b"},
        {"/", "/a", "a"},
        {"/srv/f", "/srv/f/../x", "../x"},
    };
    for (const auto& r : rows) EXPECT_EQ(FuseFileHandle::RelativeToRoot(r.root, r.path), r.relative) << r.path;
}

TEST(FuseFileHandle, OpenForWriteByAccessMode) {
    const struct {
        uint32_t flags;
        bool write;
    } rows[] = {{O_RDONLY, false}, {O_RDONLY | O_APPEND | O_CREAT, false}, {O_WRONLY, true},
                {O_RDWR, true},    {O_RDWR | O_TRUNC, true}};
    for (const auto& r : rows)
        EXPECT_EQ(FuseFileHandle("/nowhere", r.flags, 5, nullptr).IsOpenForWrite(), r.write) << r.flags;
}

// The entry is a weak reference: a peer's change or delete makes it null
// (the requests answer ECANCELED), never a dangling pointer.
TEST(FuseFileHandle, EntryIsHeldWeakly) {
    SyncFileEntry e;
    e.SetTimeRaw(100);
    FuseFileHandle handle("/nowhere", O_RDONLY, 5, &e);
    EXPECT_TRUE(handle.HasEntry());
    EXPECT_EQ(handle.GetEntry(), &e);
    e.SetTimeRaw(101);  // replaced by a newer version
    EXPECT_EQ(handle.GetEntry(), nullptr);
    EXPECT_TRUE(handle.HasEntry());
    handle.SetEntry(&e);
    EXPECT_EQ(handle.GetEntry(), &e);
    e.MarkDead();
    EXPECT_EQ(handle.GetEntry(), nullptr);

    FuseFileHandle none("/nowhere", O_RDONLY, 5, nullptr);
    EXPECT_FALSE(none.HasEntry());
    EXPECT_EQ(none.GetEntry(), nullptr);
}

TEST(FuseFileHandle, CountsReferencesAndKnowsItsKind) {
    FuseFileHandle file("/f", O_RDWR, 7, nullptr);
    EXPECT_EQ(file.RefCount(), 1);
    file.AddRef();
    EXPECT_FALSE(file.DropRef());
    EXPECT_TRUE(file.DropRef());  // the one that reached zero
    EXPECT_FALSE(file.IsDirectory());
    EXPECT_FALSE(file.IsWritten());
    file.SetWritten();
    EXPECT_TRUE(file.IsWritten());
    EXPECT_EQ(file.GetIno(), 7u);
    file.ClearIno();
    EXPECT_EQ(file.GetIno(), 0u);

    const auto dir = FuseFileHandle::MakeDirectory("/d", 9);
    EXPECT_TRUE(dir->IsDirectory());
    EXPECT_TRUE(dir->Listing().empty());
    EXPECT_EQ(dir->GetOpenFlags(), 0u);
    EXPECT_EQ(dir->RefCount(), 1);
    EXPECT_FALSE(dir->HasEntry());
}

TEST(FuseFileHandleDeathTest, DestroyedWhileOpenIsFatal) {
    Root root;  // made here: the dying child never runs its destructor
    EXPECT_DEATH(
        {
            auto* handle = new FuseFileHandle(root.dir.path(), O_RDONLY, 1, nullptr);
            if (handle->OpenDescriptor(root.fd, root.dir.path()) >= 0) delete handle;
        },
        "");
}

}  // namespace fuse_file_handle_test
