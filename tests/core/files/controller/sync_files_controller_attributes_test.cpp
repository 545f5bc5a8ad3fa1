// Bringing a file's attributes in line with its entry: on a local folder the
// modification time and the permissions go back to the entry's (never the
// times of a link); on an object storage the fs meta carries the hash asked
// for, never for a stream, and a failed write is status 21 with its error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/RealFolderFixture.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "core/files/strategy/StrategyFolder.h"
#include "fs/ErrorStorage.h"
#include "fs/FSMetaImplBase.h"
#include "fs/acl/FSAcl.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/MapFSMeta.h"

namespace fc_attributes_test {

using strategy_test::StrategyFolder;

void SetMtime(const std::string& path, int64_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Lstat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(FcAttributes, LocalFolderGetsTimesAndPermissionsBackButALinkKeepsItsTimes) {
    for (const FileType type : {FT_FILE, FT_SYMLINK}) {
        StrategyFolder f;
        f.ctx->posixAclMode = 1;
        f.ctx->acls = std::make_shared<FSAclStorage>();
        const std::string path = f.fc->GetFullPath("item");
        if (type == FT_FILE) {
            ASSERT_TRUE(testsupport::WriteFile(path, "content"));
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        } else {
            ASSERT_EQ(::symlink("target", path.c_str()), 0);
        }
        SetMtime(path, 1'600'000'000);
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built("item", type));
        ASSERT_EQ(e->UpdateFromFileInfo(f.fc->GetFSBridge()->GetFileInfo(path, 0), *f.ctx, false).code, 0);
        ASSERT_EQ(e->GetMTime(), 1'600'000'000);

        // Changed on disk since.
        if (type == FT_FILE) {
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        SetMtime(path, 1'700'000'000);

        std::shared_ptr<SyncHandle> handle;
        const EntryAttributesStatus status =
            f.fc->Attributes().Write(handle, path, e, EntryAttributesRequest());
        EXPECT_EQ(status.code, 0) << type;
        const struct stat st = Lstat(path);
        EXPECT_EQ(st.st_mtime, type == FT_FILE ? 1'600'000'000 : 1'700'000'000) << type;
        if (type == FT_FILE) {
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
}

// Refuses every flagged attribute write.
class RefusingStrategy final : public ReadWriteStrategy {
public:
    using ReadWriteStrategy::ReadWriteStrategy;
    bool CanWriteAttributes(SyncHandle*, const std::string&, uint8_t, uint32_t) override { return false; }
};

TEST(FcAttributes, FlaggedWriteTheStrategyRefusesSucceedsWithoutTouchingTheFile) {
    for (const bool flagged : {true, false}) {
        StrategyFolder f;
        f.fc->InstallStrategy(std::make_shared<RefusingStrategy>(f.fc.get()));
        const std::string path = f.fc->GetFullPath("item");
        ASSERT_TRUE(testsupport::WriteFile(path, "content"));
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built("item", FT_FILE, 0, 1'600'000'000));
        SetMtime(path, 1'700'000'000);
        EntryAttributesRequest request;
        request.flagged = flagged;
        std::shared_ptr<SyncHandle> handle;
        EXPECT_EQ(f.fc->Attributes().Write(handle, path, e, request).code, 0) << flagged;
        EXPECT_EQ(Lstat(path).st_mtime, flagged ? 1'700'000'000 : 1'600'000'000) << flagged;
    }
}

// An object record that keeps the hash it was built with.
class HashMeta final : public testsupport::MapFSMeta {
public:
    std::string Format() const override { return Get("hash", false).value_or(""); }
};

// Object storage on a local folder: every fs-meta write is recorded by path;
// writes to paths in `failing` fail with EIO.
class MetaStore final : public FSBridgeImpl {
public:
    MetaStore() : FSBridgeImpl("", FSBridgeParams()) {}
    bool SupportsFSMeta() const override { return true; }
    bool SupportsFileAttributes() const override { return false; }
    FSMeta CreateFSMeta() const override { return FSMeta(std::make_shared<HashMeta>()); }
    FSMeta CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes& a, const ShareContext&) const override {
        FSMeta meta = CreateFSMeta();
        meta->Set("hash", std::string(a.hash.begin(), a.hash.end()), false);
        return meta;
    }
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        if (type != FT_FILE && type != FT_DIRECTORY) return FSBridgeImpl::OpenHandle(path, type);
        return std::make_shared<Object>(path, this);
    }

    mutable std::vector<std::string> written;
    // The time each fs-meta write was guarded by.
    mutable std::vector<uint64_t> guards;
    std::string failing;

private:
    class Object final : public FileHandle {
    public:
        Object(const std::string& path, const MetaStore* store) : FileHandle(path), store_(store) {}
        WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) override {
            WriteFSMetaResult result;
            store_->guards.push_back(guardTime);
            if (GetPath() == store_->failing) {
                if (out != nullptr) *out = ErrorInfo(EIO);
                return result;
            }
            store_->written.push_back(GetName() + "=" + meta.ToString());
            result.success = true;
            return result;
        }

    private:
        const MetaStore* store_;
    };
};

struct ObjectFolder {
    StrategyFolder f;
    std::shared_ptr<MetaStore> store = std::make_shared<MetaStore>();

    ObjectFolder() {
        f.ctx->bridge = store;
        f.settings->Set<bool>(tsid::fs_write_file_attributes, false);
    }
    SyncFileEntry* Add(const std::string& name, FileType type) {
        EXPECT_TRUE(testsupport::WriteFile(f.fc->GetFullPath(name), "content"));
        SyncFileEntry* e = f.fc->InsertEntry(*f.Built(name, FT_FILE, 7));
        e->SetTypeRaw(type);
        return e;
    }
};

TEST(FcAttributes, ObjectStorageWritesFsMetaWithTheHashAskedFor) {
    const std::string entryHash(20, 'h');
    struct Case {
        const char* name;
        FileType type;
        bool writeMeta;
        bool hashGiven;
        std::vector<std::string> written;
    } cases[] = {
        {"file", FT_FILE, true, false, {"obj=" + entryHash}},
        {"given hash", FT_FILE, true, true, {"obj=given"}},
        {"no meta asked", FT_FILE, false, false, {}},
        {"stream", FT_STREAM, true, false, {}},
    };
    for (const Case& c : cases) {
        ObjectFolder o;
        ASSERT_TRUE(o.f.fc->IsFSMetaEnabled());
        SyncFileEntry* e = o.Add("obj", c.type);
        e->SetRMTime(-1);
        EntryAttributesRequest request;
        request.writeMeta = c.writeMeta;
        request.hashGiven = c.hashGiven;
        request.hash = ByteVector(std::string("given"));
        std::shared_ptr<SyncHandle> handle;
        const std::string path = o.f.fc->GetFullPath("obj");
        EXPECT_EQ(o.f.fc->Attributes().Write(handle, path, e, request).code, 0) << c.name;
        EXPECT_EQ(o.store->written, c.written) << c.name;
        // The times the storage now shows are recorded in every case.
        EXPECT_NE(e->GetRMTime(), -1) << c.name;
    }
}

TEST(FcAttributes, FsMetaWriteIsGuardedByTheEntryTimeUnlessTheObjectWasJustWritten) {
    // An object the caller has just written has a later time of its own:
    // the entry's time would refuse every write (a 412 on the service).
    for (const bool guarded : {true, false}) {
        ObjectFolder o;
        SyncFileEntry* e = o.Add("obj", FT_FILE);
        e->SetMTime(1700000000);
        EntryAttributesRequest request;
        request.writeMeta = true;
        request.guardMeta = guarded;
        std::shared_ptr<SyncHandle> handle;
        EXPECT_EQ(o.f.fc->Attributes().Write(handle, o.f.fc->GetFullPath("obj"), e, request).code, 0);
        EXPECT_EQ(o.store->guards, std::vector<uint64_t>{guarded ? 1700000000u : UINT64_MAX}) << guarded;
    }
}

TEST(FcAttributes, FailedFsMetaWriteIsStatus21WithItsError) {
    ObjectFolder o;
    SyncFileEntry* e = o.Add("obj", FT_FILE);
    const std::string path = o.f.fc->GetFullPath("obj");
    o.store->failing = path;
    EntryAttributesRequest request;
    request.writeMeta = true;
    std::shared_ptr<SyncHandle> handle;
    const EntryAttributesStatus status = o.f.fc->Attributes().Write(handle, path, e, request);
    EXPECT_EQ(status.code, EntryAttributesWriter::kErrorCantWriteFSMeta);
    ASSERT_GE(status.detail, 0);
    const std::shared_ptr<const ErrorInfo> stored = o.f.ctx->errors->Get(static_cast<uint32_t>(status.detail));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->system_error, EIO);
    // The opened handle is handed back to the caller.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->GetPath(), path);
}

// A folder on the real core whose storage keeps fs meta.
class FsMetaOnCore : public realfolder::RealFolderFixture<> {
protected:
    // The controller settled, then its storage swapped for the object store;
    // a hashed file entry "obj" the scans leave alone (nothing on disk).
    SyncFileEntry* StartOnStore() {
        Start();
        EXPECT_TRUE(WaitTicking([&] { return Settled(); }));
        return Locked([&] {
            const std::shared_ptr<ShareContext>& ctx = fc_->GetShareContextShared();
            ctx->bridge = store_;
            SyncFileEntry built(*ctx, PathVectorT<std::string>("obj", '/'), ByteVector(std::string(20, 'h')), 1, 7,
                                FT_FILE);
            return fc_->InsertEntry(built);
        });
    }
    bool Idle() {
        return WaitTicking([&] { return Locked([&] { return fc_->IsIdle(); }); });
    }

    std::shared_ptr<MetaStore> store_ = std::make_shared<MetaStore>();
};

TEST_F(FsMetaOnCore, HashCheckWritesTheHashOnceWhileAWriteIsQueued) {
    SyncFileEntry* e = StartOnStore();
    ASSERT_NE(e, nullptr);
    // Two scans find the old hash before the write ran.
    Locked([&] {
        fc_->Attributes().CheckFSMetaHash(e, nullptr);
        fc_->Attributes().CheckFSMetaHash(e, nullptr);
    });
    ASSERT_TRUE(Idle());
    EXPECT_EQ(store_->written, std::vector<std::string>{"obj=" + std::string(20, 'h')});
    // Once it is done, a later check may write again.
    Locked([&] { fc_->Attributes().CheckFSMetaHash(e, nullptr); });
    ASSERT_TRUE(Idle());
    EXPECT_EQ(store_->written.size(), 2u);
}

TEST_F(FsMetaOnCore, FailedWriteLeavesStatus21OnTheEntry) {
    SyncFileEntry* e = StartOnStore();
    ASSERT_NE(e, nullptr);
    store_->failing = Locked([&] { return e->GetFullPath(); });
    listener_.Take();
    Locked([&] { fc_->Attributes().CheckFSMetaHash(e, nullptr); });
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(store_->written.empty());
    Locked([&] {
        const SyncFileEntry* at = fc_->FindEntryByRelativePath("obj");
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at->FindErrorStatus(EntryAttributesWriter::kErrorCantWriteFSMeta).code,
                  EntryAttributesWriter::kErrorCantWriteFSMeta);
    });
}

}  // namespace fc_attributes_test
