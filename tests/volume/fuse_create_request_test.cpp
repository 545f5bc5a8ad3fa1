// The requests that make new names, through the operation table with the
// recording driver, the real core thread and a real disk pool on a real
// storage folder: what is made on disk, with which mode and owner, and
// what the driver is answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseAttributes.h"
#include "volume/FuseCreateRequests.h"
#include "volume/FuseDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseTestFolder.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace fuse_create_request_test {

using fusetest::FuseTestDriver;

// The record create answered with, per request.
std::mutex g_keptMutex;
std::map<fuse_req_t, fuse_file_info> g_created;

int KeepCreate(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi) {
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        g_created[req] = *fi;
    }
    return FuseTestDriver::NoteFor(req, "reply_create:" + std::to_string(e->ino));
}

class FuseCreateRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseCreateRequestTest() : MountedFolderTest("qfusecreate") {}
    void Customize(FuseDriverTable& table) override { table.reply_create = &KeepCreate; }
    // Send hands every new request here before it runs: each comes from
    // the test's caller.
    void Forget(fuse_req_t req) override { FuseTestDriver::SetCaller(req, caller_.uid, caller_.gid, caller_.umask); }
    void TearDown() override {
        MountedFolderTest::TearDown();
        FuseCreateRequest::SetCaseTwinProbeForTesting({});
    }

    // MountFolder for a folder whose key is read-only.
    std::shared_ptr<FUSEVolume> MountReadOnlyFolder() {
        readOnlyKey_ = true;
        return MountFolder({}, true);
    }
    // A folder at the root arrived: on disk, and the volume told so.
    void ArriveFolder(FUSEVolume& v, SyncFileEntry* e) {
        ::mkdir(Disk(std::string(e->GetName())).c_str(), 0755);
        OnCore([&] {
            e->SetFlag(SyncFileEntry::exists, true);
            v.OnEntryDownloaded(e);
        });
    }
    // What the tree holds at a path below the root, read on the core thread.
    struct Seen {
        bool found = false;
        bool tracked = false;
        FileType type = FT_NONE;
        bool alwaysSelected = false;
        std::string nameOnDisk;
        std::string link;
    };
    Seen InTree(const std::string& relative) {
        Seen seen;
        OnCore([&] {
            const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(relative, '/'));
            if (e == nullptr) return;
            seen.found = true;
            seen.tracked = FuseAttributes::IsTracked(e);
            seen.type = e->GetType();
            seen.alwaysSelected = e->IsAlwaysSelectedForDownload(false);
            seen.nameOnDisk = e->GetNameOnDisk();
            seen.link = e->GetLink();
        });
        return seen;
    }
    // The number of an answer "reply_entry:N" or "reply_create:N"; 0 for
    // any other.
    static uint64_t InoOf(const std::vector<std::string>& answers) {
        if (answers.size() != 1) return 0;
        for (const std::string prefix : {"reply_entry:", "reply_create:"})
            if (answers[0].rfind(prefix, 0) == 0) return std::stoull(answers[0].substr(prefix.size()));
        return 0;
    }

    struct Caller {
        uint32_t uid = 0;
        uint32_t gid = 0;
        uint32_t umask = 0;
    } caller_;
};

const std::string kErr = "reply_err:";

mode_t DiskMode(const std::string& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Each kind makes its object on disk with the caller's umask cleared from
// the mode (the agent's own umask clears nothing more), is answered with
// the entry only (create: open as well), and a file, folder or link becomes
// a tree entry of the folder; a FIFO gets none.
TEST_F(FuseCreateRequestTest, EachKindMakesItsObjectWithTheCallersUmaskAndATreeEntry) {
    const mode_t agentUmask = ::umask(022);
    std::shared_ptr<FUSEVolume> v = MountFolder();
    fuse_file_info fi = {};
    fi.flags = O_WRONLY | O_CREAT;
    struct Case {
        const char* name;
        uint32_t umask;
        std::function<void(fuse_req_t)> call;
        const char* answer;
        mode_t mode;
        FileType entry;
    };
    const std::vector<Case> cases = {
        {"file", 022, [&](fuse_req_t r) { ops_.create(r, 1, "file", 0666, &fi); }, "reply_create:", S_IFREG | 0644,
         FT_EMPTY_FILE},
        {"open", 0, [&](fuse_req_t r) { ops_.create(r, 1, "open", 0666, &fi); }, "reply_create:", S_IFREG | 0666,
         FT_EMPTY_FILE},
        {"dir", 022, [&](fuse_req_t r) { ops_.mkdir(r, 1, "dir", 0777); }, "reply_entry:", S_IFDIR | 0755,
         FT_DIRECTORY},
        {"shared", 0, [&](fuse_req_t r) { ops_.mkdir(r, 1, "shared", 0777); }, "reply_entry:", S_IFDIR | 0777,
         FT_DIRECTORY},
        {"fifo", 022, [&](fuse_req_t r) { ops_.mknod(r, 1, "fifo", S_IFIFO | 0666, 0); }, "reply_entry:",
         S_IFIFO | 0644, FT_NONE},
        {"link", 022, [&](fuse_req_t r) { ops_.symlink(r, "file", 1, "link"); }, "reply_entry:", S_IFLNK | 0777,
         FT_SYMLINK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        caller_.umask = c.umask;
        const std::vector<std::string> answers = Call(*v, c.call);
        ASSERT_EQ(answers.size(), 1U);
        EXPECT_EQ(answers[0].rfind(c.answer, 0), 0U) << answers[0];
        EXPECT_EQ(DiskMode(Disk(c.name)), c.mode);
        const Seen seen = InTree(c.name);
        EXPECT_EQ(seen.found, c.entry != FT_NONE);
        if (c.entry == FT_NONE) continue;
        EXPECT_TRUE(seen.tracked);
        EXPECT_EQ(seen.type, c.entry);
        // The name is known to the volume: a lookup finds the number made.
        EXPECT_EQ(Lookup(*v, c.name), InoOf(answers));
    }
    ::umask(agentUmask);
    std::string target(16, '\0');
    target.resize(static_cast<size_t>(::readlink(Disk("link").c_str(), target.data(), target.size())));
    EXPECT_EQ(target, "file");
    EXPECT_EQ(InTree("link").link, "file");
    // A name below a new folder: the entry lies under the folder's.
    const uint64_t dir = Lookup(*v, "dir");
    EXPECT_NE(InoOf(Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, dir, "inner", 0755); })), 0U);
    EXPECT_EQ(InTree("dir/inner").type, FT_DIRECTORY);
}

// create answers with an open file the following writes use.
TEST_F(FuseCreateRequestTest, CreateAnswersAnOpenHandle) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    fuse_file_info fi = {};
    fi.flags = O_RDWR | O_CREAT | O_TRUNC;
    fuse_req_t req = nullptr;
    const std::vector<std::string> answers = Call(*v, [&](fuse_req_t r) { ops_.create(r, 1, "new.txt", 0644, &fi); }, &req);
    ASSERT_EQ(answers.size(), 1U);
    const uint64_t ino = std::stoull(answers[0].substr(std::string("reply_create:").size()));
    fuse_file_info opened;
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        opened = g_created[req];
    }
    ASSERT_NE(opened.fh, 0U);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.write(r, ino, "abc", 3, 0, &opened); }),
              std::vector<std::string>{"reply_write:3"});
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.release(r, ino, &opened); }), std::vector<std::string>{"reply_err:0"});
    std::ifstream in(Disk("new.txt"));
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "abc");
    // The release reports the written name: the folder takes the content in.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return InTree("new.txt").type == FT_FILE; }, std::chrono::seconds(30)));
}

// Refusals: nothing is made and the errno says why.
TEST_F(FuseCreateRequestTest, CollisionsAndDeviceNodesAreRefused) {
    // A storage that reports no changes: the name made behind the folder's
    // back stays on disk only.
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    // One name a case: a refused name is reported to the folder, which
    // then tracks it.
    for (const char* name : {"there1", "there2", "there3"}) ASSERT_EQ(::mkdir(Disk(name).c_str(), 0755), 0);
    TreeFile("tracked", 1, false);
    fuse_file_info fi = {};
    fi.flags = O_WRONLY | O_CREAT;
    struct Case {
        const char* what;
        uint32_t uid;
        std::function<void(fuse_req_t)> call;
        int err;
    };
    const std::vector<Case> cases = {
        {"character device from uid 1000", 1000,
         [&](fuse_req_t r) { ops_.mknod(r, 1, "chr", S_IFCHR | 0600, makedev(1, 3)); }, EPERM},
        {"block device from uid 1000", 1000,
         [&](fuse_req_t r) { ops_.mknod(r, 1, "blk", S_IFBLK | 0600, makedev(7, 0)); }, EPERM},
        {"existing path, mkdir", 0, [&](fuse_req_t r) { ops_.mkdir(r, 1, "there1", 0755); }, EEXIST},
        {"existing path, create", 0, [&](fuse_req_t r) { ops_.create(r, 1, "there2", 0644, &fi); }, EEXIST},
        {"existing path, mknod", 0, [&](fuse_req_t r) { ops_.mknod(r, 1, "there3", S_IFIFO | 0644, 0); }, EINVAL},
        {"tracked name", 0, [&](fuse_req_t r) { ops_.mkdir(r, 1, "tracked", 0755); }, EEXIST},
        {"unknown parent", 0, [&](fuse_req_t r) { ops_.mkdir(r, 77, "x", 0755); }, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        caller_.uid = c.uid;
        EXPECT_EQ(Call(*v, c.call), std::vector<std::string>{kErr + std::to_string(c.err)});
    }
    EXPECT_EQ(DiskMode(Disk("chr")), 0U);
    EXPECT_EQ(DiskMode(Disk("blk")), 0U);
    EXPECT_EQ(DiskMode(Disk("tracked")), 0U);
    for (const char* name : {"there1", "there2", "there3"}) EXPECT_EQ(DiskMode(Disk(name)), S_IFDIR | 0755);
}

// With the agent as root, the new object belongs to the caller.
TEST_F(FuseCreateRequestTest, AsRootTheCallerOwnsTheNewObject) {
    ASSERT_EQ(::geteuid(), 0U) << "the agent must run as root here";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    caller_.uid = 1234;
    caller_.gid = 4321;
    ASSERT_EQ(Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, 1, "mine", 0755); }).size(), 1U);
    ASSERT_EQ(Call(*v, [&](fuse_req_t r) { ops_.symlink(r, "mine", 1, "mylink"); }).size(), 1U);
    for (const char* name : {"mine", "mylink"}) {
        struct stat st = {};
        ASSERT_EQ(::lstat(Disk(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234U) << name;
        EXPECT_EQ(st.st_gid, 4321U) << name;
    }
    // A device node from uid 0 is made.
    caller_.uid = 0;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.mknod(r, 1, "null", S_IFCHR | 0600, makedev(1, 3)); })[0].rfind(
                  "reply_entry:", 0),
              0U);
    EXPECT_TRUE(S_ISCHR(DiskMode(Disk("null"))));
}

// A link in the storage folder never takes a new name outside it.
TEST_F(FuseCreateRequestTest, ALinkedParentLeadsNowhereOutside) {
    testsupport::TempDir outside{"qfusecreateout"};
    ASSERT_EQ(::symlink(outside.path().c_str(), Disk("out").c_str()), 0);
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t out = Lookup(*v, "out");
    ASSERT_NE(out, 0U);
    const std::vector<std::string> answers = Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, out, "escaped", 0755); });
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].rfind(kErr, 0), 0U) << answers[0];
    EXPECT_EQ(DiskMode(outside.path() + "/escaped"), 0U);
}

// Where the folder would not track the new name (a read-only folder, an
// ignored name), a name taken on disk answers EINVAL, and a free one is
// made without a tree entry.
class FuseCreateUntrackedTest : public FuseCreateRequestTest {
protected:
    void ExpectUntracked(FUSEVolume& v, const std::string& taken, const std::string& fresh) {
        fuse_file_info fi = {};
        fi.flags = O_WRONLY | O_CREAT;
        const std::vector<std::string> einval = {kErr + std::to_string(EINVAL)};
        EXPECT_EQ(Call(v, [&](fuse_req_t r) { ops_.mkdir(r, 1, taken.c_str(), 0755); }), einval);
        EXPECT_EQ(Call(v, [&](fuse_req_t r) { ops_.create(r, 1, taken.c_str(), 0644, &fi); }), einval);
        EXPECT_NE(InoOf(Call(v, [&](fuse_req_t r) { ops_.mkdir(r, 1, fresh.c_str(), 0755); })), 0U);
        EXPECT_TRUE(S_ISDIR(DiskMode(Disk(fresh))));
        EXPECT_FALSE(InTree(fresh).found);
    }
};

TEST_F(FuseCreateUntrackedTest, InAReadOnlyFolder) {
    std::shared_ptr<FUSEVolume> v = MountReadOnlyFolder();
    ASSERT_EQ(::mkdir(Disk("taken").c_str(), 0755), 0);
    ExpectUntracked(*v, "taken", "fresh");
}

TEST_F(FuseCreateUntrackedTest, ForAnIgnoredName) {
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    // The folder's own names (".fsprobe*" among them) are ignored.
    OnCore([&] { fc_->InitIgnoreList(); });
    ASSERT_EQ(::mkdir(Disk(".fsprobe-taken").c_str(), 0755), 0);
    ExpectUntracked(*v, ".fsprobe-taken", ".fsprobe-fresh");
}

// A name under a folder whose content is not on this machine waits for the
// folder, which is fetched first, and is then made in it.
TEST_F(FuseCreateRequestTest, APlaceholderParentIsFetchedFirst) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* remote = TreeFile("remote", 0, false, FT_DIRECTORY);
    const uint64_t parent = Lookup(*v, "remote");
    ASSERT_NE(parent, 0U);
    const fuse_req_t req = Send([&](fuse_req_t r) { ops_.mkdir(r, parent, "sub", 0755); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Pending(*v)[0].operation, "create");
    EXPECT_TRUE(driver_.AnswersTo(req).empty());
    bool selected = false;
    OnCore([&] { selected = remote->IsSelected(); });
    EXPECT_TRUE(selected);
    ArriveFolder(*v, remote);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_NE(InoOf(driver_.AnswersTo(req)), 0U) << testing::PrintToString(driver_.AnswersTo(req));
    EXPECT_TRUE(S_ISDIR(DiskMode(Disk("remote/sub"))));
    EXPECT_EQ(InTree("remote/sub").type, FT_DIRECTORY);
}

// As root, a chown that fails leaves the creation a success: the object
// stays the agent's, and the failure is only logged.
TEST_F(FuseCreateRequestTest, AFailedChownStillCreates) {
    ASSERT_EQ(::geteuid(), 0U) << "the agent must run as root here";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    ASSERT_EQ(::chmod(storage_.path().c_str(), 0777), 0);
    caller_.uid = 1234;
    caller_.gid = 4321;
    LineCapture lines(LOG_FILES);
    std::vector<std::string> answers;
    {
        // Real root, effective 4321 for every thread: the volume takes the
        // agent for root, and chown to another user is refused.
        ASSERT_EQ(::setresuid(static_cast<uid_t>(-1), 4321, static_cast<uid_t>(-1)), 0);
        struct Back {
            ~Back() { EXPECT_EQ(::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)), 0); }
        } back;
        answers = Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, 1, "kept", 0755); });
    }
    EXPECT_NE(InoOf(answers), 0U) << testing::PrintToString(answers);
    struct stat st = {};
    ASSERT_EQ(::lstat(Disk("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321U);
    bool logged = false;
    for (const std::string& line : lines.Take())
        logged = logged || line.find("failed to chown (1234, 4321)") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A new file is always selected for download as its parent folder is, or at
// the root as the folder's children are; without versions of files it
// always is.
class FuseCreateSelectedTest : public FuseCreateRequestTest {
protected:
    struct Case {
        const char* what;
        bool childrenSelected;
        bool parentSelected;
        bool atRoot;
        bool expected;
    };
    void Check(bool fileVersion, const std::vector<Case>& cases) {
        std::shared_ptr<FUSEVolume> v =
            MountFolder([&](TransferSettings& settings) { settings.Set<bool>(tsid::tss_file_version, fileVersion); });
        ASSERT_EQ(::mkdir(Disk("folder").c_str(), 0755), 0);
        SyncFileEntry* folder = TreeFile("folder", 0, true, FT_DIRECTORY);
        const uint64_t folderIno = Lookup(*v, "folder");
        ASSERT_NE(folderIno, 0U);
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            OnCore([&] {
                fc_->SetChildrenSelectedForDownload(c.childrenSelected);
                folder->SetAlwaysSelectedForDownload(c.parentSelected);
            });
            const std::string name = "new" + std::to_string(++n);
            fuse_file_info fi = {};
            fi.flags = O_WRONLY | O_CREAT;
            const uint64_t parent = c.atRoot ? 1 : folderIno;
            const std::vector<std::string> answers =
                Call(*v, [&](fuse_req_t r) { ops_.create(r, parent, name.c_str(), 0644, &fi); });
            ASSERT_NE(InoOf(answers), 0U) << testing::PrintToString(answers);
            const Seen seen = InTree(c.atRoot ? name : "folder/" + name);
            ASSERT_TRUE(seen.found);
            EXPECT_EQ(seen.alwaysSelected, c.expected);
        }
    }
};

TEST_F(FuseCreateSelectedTest, WithVersionsFromTheParent) {
    Check(true, {
                    {"root, children not selected", false, false, true, false},
                    {"root, children selected", true, false, true, true},
                    {"folder not selected", true, false, false, false},
                    {"folder selected", false, true, false, true},
                });
}

TEST_F(FuseCreateSelectedTest, WithoutVersionsAlways) {
    Check(false, {
                     {"root, children not selected", false, false, true, true},
                     {"folder not selected", false, false, false, true},
                 });
}

// A folder on disk the tree does not know yet: the name is made in it and
// answered; the tree takes it in with its folder, from a later scan.
TEST_F(FuseCreateRequestTest, AParentTheTreeDoesNotKnowStillTakesTheName) {
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    ASSERT_EQ(::mkdir(Disk("plain").c_str(), 0755), 0);
    const uint64_t plain = Lookup(*v, "plain");
    ASSERT_NE(plain, 0U);
    EXPECT_NE(InoOf(Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, plain, "x", 0755); })), 0U);
    EXPECT_TRUE(S_ISDIR(DiskMode(Disk("plain/x"))));
    EXPECT_FALSE(InTree("plain/x").found);
    // A name taken there is refused as anywhere.
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, plain, "x", 0755); }),
              std::vector<std::string>{kErr + std::to_string(EEXIST)});
}

// A new file in place of an untracked entry of its name (here one the
// folder ignores) takes that entry's flag, not the root's.
TEST_F(FuseCreateRequestTest, ANewFileTakesTheFlagOfTheEntryItReplaces) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* old = TreeFile("old.txt", 1, false);
    OnCore([&] {
        old->SetFlag(SyncFileEntry::ignored, true);
        old->SetAlwaysSelectedForDownload(true);
        fc_->SetChildrenSelectedForDownload(false);
    });
    fuse_file_info fi = {};
    fi.flags = O_WRONLY | O_CREAT;
    ASSERT_NE(InoOf(Call(*v, [&](fuse_req_t r) { ops_.create(r, 1, "old.txt", 0644, &fi); })), 0U);
    const Seen seen = InTree("old.txt");
    EXPECT_TRUE(seen.tracked);
    EXPECT_TRUE(seen.alwaysSelected);
}

// On a storage that ignores letter case, a name whose place a case twin
// holds is made under the first free conflict name; the entry keeps the
// asked name. After 1,000 taken candidates the request gives up.
TEST_F(FuseCreateRequestTest, ACaseTwinGivesTheNewNameAConflictName) {
    // The storage of the test tells case apart: the probe says the name on
    // disk is a twin of other case.
    FuseCreateRequest::SetCaseTwinProbeForTesting([](const std::string&) { return true; });
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    std::vector<std::string> candidates;
    OnCore([&] {
        for (int32_t i = 0; i <= ConflictNames::kMaxCandidates; ++i)
            candidates.push_back(fc_->Conflicts().MakeName("Many.txt", i, true));
    });
    ASSERT_EQ(::mkdir(Disk("Report.txt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Disk("Many.txt").c_str(), 0755), 0);
    for (int32_t i = 0; i < ConflictNames::kMaxCandidates; ++i)
        ASSERT_EQ(::mkdir(Disk(candidates[static_cast<size_t>(i)]).c_str(), 0755), 0);
    fuse_file_info fi = {};
    fi.flags = O_WRONLY | O_CREAT;

    LineCapture lines(LOG_FILES);
    std::string conflict;
    OnCore([&] { conflict = fc_->Conflicts().MakeName("Report.txt", 0, true); });
    const std::vector<std::string> answers =
        Call(*v, [&](fuse_req_t r) { ops_.create(r, 1, "Report.txt", 0644, &fi); });
    ASSERT_NE(InoOf(answers), 0U) << testing::PrintToString(answers);
    EXPECT_TRUE(S_ISREG(DiskMode(Disk(conflict))));
    const Seen seen = InTree("Report.txt");
    EXPECT_TRUE(seen.found);
    EXPECT_TRUE(seen.tracked);
    EXPECT_EQ(seen.nameOnDisk, conflict);
    bool assigned = false;
    const std::string text = "assigned conflict name \"" + conflict + "\" for path \"" + Disk("Report.txt") + "\"";
    for (const std::string& line : lines.Take()) assigned = assigned || line.find(text) != std::string::npos;
    EXPECT_TRUE(assigned) << text;

    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.mkdir(r, 1, "Many.txt", 0755); }),
              std::vector<std::string>{kErr + std::to_string(EEXIST)});
    EXPECT_EQ(DiskMode(Disk(candidates.back())), 0U);
}

}  // namespace fuse_create_request_test
