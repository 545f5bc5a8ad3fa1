// The folder root's ACL entry: the "root_acl_entry" file as the scan reads
// it, a read-only folder left alone, and a peer's version applied to the
// root as permission bits only; a periodic scan keeps them only in a folder
// that handles ACLs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/CoreLock.h"
#include "core/state/SettingsFile.h"
#include "core/RealFolderFixture.h"
#include "core/files/scan/ScanRootACLJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/tree/FileEntryArray.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace root_acl_jobs_test {

namespace fs = std::filesystem;

// Builds the text with FSAclPosix::ToDict and BencodedDict rather than by hand, so the cases
// follow whatever those classes write. A padTo above the plain size must leave a pad of 1000 to
// 9999 characters, because the overhead counts on a four-digit length: "3:pad" is 5 characters,
// the digits are 4 and the colon is 1, so 10. If the plain text took 90 bytes, a padTo of 4095
// would give a pad of 3995 and a file of exactly 4095 bytes.
std::string AclFileText(const std::vector<uint32_t>& perms, size_t padTo = 0) {
    BencodedDict dict;
    BencodedList& list = dict.InsertList("acls");
    for (uint32_t perm : perms) FSAclPosix(1000, 1000, perm, "u", "g").ToDict(list.AppendDict());
    ByteVector bytes = dict.SerializeToByteVector();
    if (padTo > bytes.size()) {
        // A key after "acls" that fills the file to padTo bytes.
        const size_t overhead = std::string("3:padXXXX:").size();
        dict.InsertString("pad", std::string(padTo - bytes.size() - overhead, 'p').c_str());
        bytes = dict.SerializeToByteVector();
    }
    return std::string(bytes.begin(), bytes.end());
}

struct ReadCase {
    const char* label;
    std::string text;
    root_acl_file::ReadResult result;
    // The one POSIX ACL's permissions; 0: no ACL.
    uint32_t perm;
};

class RootAclFileTest : public ::testing::TestWithParam<ReadCase> {};

// A case must match both the reported result and what is left in acls, so a refused file may not
// leave a half-filled set behind. Where an ACL is expected, exactly one must be there, even if the
// file lists two of the same type.
TEST_P(RootAclFileTest, ReadsOneAclPerTypeFromASmallFile) {
    const ReadCase& c = GetParam();
    testsupport::TempDir dir{"root_acl_file_"};
    ASSERT_TRUE(testsupport::WriteFile(dir / root_acl_file::kName, c.text));
    FSAclSet acls;
    EXPECT_EQ(root_acl_file::Read(dir.path(), 1, acls, ByteVector()), c.result);
    // 0 can stand for "no ACL" because no case here reads an ACL whose permissions are 0.
    if (c.perm == 0) {
        EXPECT_TRUE(acls.empty());
        return;
    }
    ASSERT_EQ(acls.size(), 1u);
    const auto* posix = dynamic_cast<const FSAclPosix*>(acls.begin()->second.get());
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(posix->perm, c.perm);
}

// The limit is tried from both sides: 4095 bytes are read, 4096 are too big already, and 9000
// shows that the refusal is not tied to the exact size. A well-formed dictionary without "acls"
// gives the same result as text that is not bencoding. The labels become part of the test names,
// so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, RootAclFileTest,
    ::testing::Values(ReadCase{"later_of_one_type_wins", AclFileText({0700, 0750}), root_acl_file::ReadResult::kRead, 0750},
                      ReadCase{"just_under_the_limit", AclFileText({0711}, 4095), root_acl_file::ReadResult::kRead, 0711},
                      ReadCase{"at_the_limit", AclFileText({0711}, 4096), root_acl_file::ReadResult::kTooBig, 0},
                      ReadCase{"above_the_limit", AclFileText({0711}, 9000), root_acl_file::ReadResult::kTooBig, 0},
                      ReadCase{"not_bencoding", "{acls: []}", root_acl_file::ReadResult::kUnparsable, 0},
                      ReadCase{"no_acls_key", "d3:fooi1ee", root_acl_file::ReadResult::kUnparsable, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

// The link leads to text that would parse and give 0777, so kUnreadable must come from the link
// and not from bad content. The target is compared afterwards because an error from Write alone
// would not prove that nothing went through the link.
TEST(RootAclFileLinkTest, ALinkInThePlaceOfTheFileIsNotFollowed) {
    testsupport::TempDir dir{"root_acl_link_"};
    const std::string target = dir / "elsewhere";
    ASSERT_TRUE(testsupport::WriteFile(target, AclFileText({0777})));
    const std::string root = dir / "root";
    fs::create_directories(root);
    fs::create_symlink(target, root + "/" + root_acl_file::kName);
    FSAclSet acls;
    EXPECT_EQ(root_acl_file::Read(root, 1, acls, ByteVector()), root_acl_file::ReadResult::kUnreadable);
    EXPECT_TRUE(acls.empty());
    EXPECT_TRUE(root_acl_file::Write(root, 1, acls, ByteVector()).HasError());
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, AclFileText({0777})) << "the link's target is never written";
}

class TestPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return testsupport::CountingPeer(60); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

class RootAclFolderTest : public realfolder::RealFolderFixture<> {
protected:
    // Mode 1 has to be set while the folder starts. The ASSERT_TRUE returns from this helper only;
    // the calling test goes on after a failure here.
    void StartWithAcls() {
        Start([](TransferSettings& settings) { settings.Set<int>(tsid::posix_fs_acl_mode, 1); });
        ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    }
    // Takes no lock itself, so callers wrap it in CoreLockGuard or Locked. Null means either that
    // the root has no children array yet or that the entry is not in it.
    SyncFileEntry* RootAclEntry() {
        const FileEntryArray* children = fc_->GetRootEntry()->GetChildrenArray();
        return children != nullptr ? children->Find(root_acl_file::kName) : nullptr;
    }
    // Locks for itself, unlike RootAclEntry, so a wait condition can call it directly.
    bool Idle() {
        CoreLockGuard lock;
        return fc_->IsIdle();
    }
    // Returns once the job is queued, not when it has run; the caller has to wait for its result.
    void Scan() {
        CoreLockGuard lock;
        fc_->QueueDefaultJob(std::make_unique<ScanRootACLJob>(fc_.get(), ScanContext(), std::string()),
                             QueueJobParams());
    }
};

TEST_F(RootAclFolderTest, AReadOnlyFolderIsNotScanned) {
    // The key is replaced before the start, so the controller is set up with the read-only copy
    // from the beginning.
    key_ = key_->CreateReadOnlyCopy();
    StartWithAcls();
    Locked([&] {
        // This job is asked for its first state and goes no further. The file check below
        // therefore also covers the scan that the folder ran on its own while starting.
        ScanRootACLJob job(fc_.get(), ScanContext(), std::string());
        EXPECT_EQ(job.GetNextState(fc_.get()), EntryJobState::Skip);
        return 0;
    });
    EXPECT_FALSE(fs::exists(folder_ + "/" + root_acl_file::kName));
}

TEST_F(RootAclFolderTest, APeersRootAclChangesOnlyThePermissionBits) {
    ::chmod(folder_.c_str(), 0755);
    StartWithAcls();
    Scan();
    // The entry alone is not enough: the queue must be idle too, so that the copy taken below is
    // of a finished entry.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return RootAclEntry() != nullptr && fc_->IsIdle();
    }));
    EXPECT_TRUE(fs::exists(folder_ + "/" + root_acl_file::kName)) << "a missing file is written from the root";

    struct stat before {};
    ASSERT_EQ(::stat(folder_.c_str(), &before), 0);
    Locked([&] {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        // Starting from a copy of the local entry keeps the path and type equal; the ACL, a time 5
        // later and a new owner time make it a newer version of the same file.
        SyncFileEntry remote(*RootAclEntry());
        FSAclSet acls;
        // A peer's owner and group: ids that name root here.
        acls[FSAclBase::kPosix] = std::make_unique<FSAclPosix>(0, 0, 0750, "root", "root");
        remote.SetAcls(acls, ctx, true);
        remote.SetTime(remote.GetTime() + 5);
        remote.SetOwnerTimeRaw(GetNextEventID());
        // Signing comes last, since a signature made before the setters ran would not match the
        // changed fields.
        if (ctx.signFilesMode != 0) key_->SignEntry(remote, ctx, false);
        fc_->QueueRemoteFileEntryJob(remote, std::make_shared<TestPeer>());
        fc_->JobQueue().ScheduleDispatch();
        return 0;
    });
    struct stat after {};
    // The mask drops the file type bits, so a directory's 040750 compares as 0750. The folder
    // began at 0755, so this value shows that the peer's entry was applied. Idle comes last so
    // that the job has ended before the file is read below.
    ASSERT_TRUE(WaitTicking([&] { return ::stat(folder_.c_str(), &after) == 0 && (after.st_mode & 0777) == 0750 && Idle(); }));
    EXPECT_EQ(after.st_uid, before.st_uid) << "no owner change";
    EXPECT_EQ(after.st_gid, before.st_gid) << "no group change";
    // The mode of the root is not the whole result: the file on disk must carry the peer's
    // permissions as well.
    FSAclSet written;
    ASSERT_EQ(root_acl_file::Read(folder_, 1, written, ByteVector()), root_acl_file::ReadResult::kRead);
    const auto it = written.find(FSAclBase::kPosix);
    ASSERT_NE(it, written.end());
    EXPECT_EQ(dynamic_cast<const FSAclPosix&>(*it->second).perm, 0750u);
}

struct PeriodicCase {
    const char* label;
    int posixAclMode;
    // Whether the scan keeps the root's ACLs: file and entry.
    bool kept;
};

// The fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RootAclPeriodicScanTest : public RootAclFolderTest, public ::testing::WithParamInterface<PeriodicCase> {};

TEST_P(RootAclPeriodicScanTest, APeriodicScanKeepsTheRootAclsOnlyWhenTheFolderHandlesAcls) {
    const PeriodicCase& c = GetParam();
    // The folder's first scan is a periodic one.
    Start([&](TransferSettings& settings) { settings.Set<int>(tsid::posix_fs_acl_mode, c.posixAclMode); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    // Only the case that expects the ACLs kept depends on the file system. With mode 0 nothing
    // should appear on any file system, so that case is not skipped.
    if (c.kept && !Locked([&] { return fc_->IsPosixAclSyncEnabled(); }))
        GTEST_SKIP() << "the file system under the test folder holds no POSIX ACLs";
    EXPECT_EQ(fs::exists(folder_ + "/" + root_acl_file::kName), c.kept);
    EXPECT_EQ(Locked([&] { return RootAclEntry() != nullptr; }), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Modes, RootAclPeriodicScanTest,
                         ::testing::Values(PeriodicCase{"acls_off_by_default", 0, false},
                                           PeriodicCase{"acls_by_ids", 1, true}),
                         [](const ::testing::TestParamInfo<PeriodicCase>& info) { return std::string(info.param.label); });

}  // namespace root_acl_jobs_test
