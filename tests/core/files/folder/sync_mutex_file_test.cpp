/*
 * Tests the id files that tie a folder to its share: one for each agent, named ID plus a suffix,
 * and a shared one named ID, both in the service folder. The fixture creates the object over a
 * temporary folder, either new with Make or from a stored dictionary with Load. The tests then
 * change or delete the files directly and read the verdict from Check and GetState. The fixture
 * holds the core lock and sets the clock by hand, so the check interval is stepped over without
 * waiting.
 */
#include "core/files/folder/SyncMutexFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "events/PeerID.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/MutexFileRecord.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kShare = "0123456789abcdefghij";  // 20 bytes

// Least significant byte first, whatever the byte order of the machine: 4 becomes the byte 04
// followed by seven zero bytes.
std::string LE64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The text has to be a dictionary, because the cast to BencodedDict is not checked. A decoding
// failure is recorded, but does not stop the caller.
BencodedDict Parse(const std::string& text) {
    BencEntity e;
    EXPECT_TRUE(Bencoding::DecodeAll(text.data(), text.size(), e));
    return static_cast<BencodedDict&>(e);
}

// Serialize writes key and value pairs only, so the enclosing d and e are added here. The result
// can be passed to Load.
std::string Saved(const SyncMutexFile& m) {
    BencodeWriter w;
    w.WriteRaw("d");
    m.Serialize(w);
    w.WriteRaw("e");
    const ByteVector b = w.TakeBytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A handle whose opening fails with a set error number.
class RefusingHandle : public FileHandle {
public:
    RefusingHandle(std::string path, int err) : FileHandle(std::move(path)), err_(err) {}
    bool Open(OpenMode, bool, int, int, bool) override {
        // The error number is set before returning, since it is what the caller can turn into a
        // folder error.
        SetError(err_, nullptr);
        return false;
    }

private:
    int err_;
};

// A local folder whose drive-test files cannot be created.
class DriveTestBridge : public FSBridgeImpl {
public:
    DriveTestBridge(const std::string& root, int err, bool cloud = false)
        : FSBridgeImpl(root, FSBridgeParams()), err_(err), cloud_(cloud) {}
    bool IsCloud() const override { return cloud_; }
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        // Counts every open, refused or not, so an unchanged count proves that no file was
        // touched. It is mutable because OpenHandle is const.
        ++opened;
        // Only the drive-test names are refused. The id files go through the real bridge, so an
        // object can be set up without error and then fail in CheckDrive alone.
        if (err_ != 0 && path.find("drive_test_") != std::string::npos)
            return std::make_shared<RefusingHandle>(path, err_);
        return FSBridgeImpl::OpenHandle(path, type);
    }
    mutable int opened = 0;

private:
    int err_;
    bool cloud_;
};

class SyncMutexFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(service_.c_str(), 0755), 0);
        root_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root_);
        settings_ = TransferSettings::CreateChild(*root_);
        // The clock is global to the process; TearDown puts the old value back for the tests that
        // follow.
        savedNow_ = CoreNow.load();
        CoreNow = 1000000;
    }
    void TearDown() override { CoreNow = savedNow_; }

    // An instance of 0 adds no bytes to the files. The suffix is fixed and has to match agent_.
    // With initialCheck the files are verified during construction, so GetState already has a
    // meaning when this returns.
    std::shared_ptr<SyncMutexFile> Make(uint64_t instance, std::optional<uint64_t> cver, bool initialCheck = true,
                                        std::shared_ptr<FSBridgeImplBase> bridge = nullptr) {
        if (!bridge) bridge = bridge_;
        return std::make_shared<SyncMutexFile>(settings_, dir_.path(), service_, bridge,
                                               ByteVector(kShare.data(), kShare.size()), instance, false,
                                               std::weak_ptr<ErrorHandler>(), ".1A2B", cver, initialCheck, false);
    }
    // The suffix .00FF is only a fallback for stored data without one; it differs from the one in
    // Make so that a test can tell which was used.
    std::shared_ptr<SyncMutexFile> Load(const std::string& stored) {
        return std::make_shared<SyncMutexFile>(settings_, dir_.path(), service_, bridge_,
                                               ByteVector(kShare.data(), kShare.size()), Parse(stored), ".00FF",
                                               std::weak_ptr<ErrorHandler>(), false);
    }

    // Held as the core thread holds it; the reports go to no handler.
    CoreLockGuard coreLock_;
    // Members are initialised in the order of declaration: the paths and the bridge below are
    // built from dir_, so it has to stay above them.
    TempDir dir_{"mutexfile_"};
    const std::string service_ = dir_ / ".sync";
    const std::string shared_ = service_ + "/ID";
    const std::string agent_ = service_ + "/ID.1A2B";
    std::shared_ptr<FSBridgeImplBase> bridge_ = std::make_shared<FSBridgeImpl>(dir_.path(), FSBridgeParams());
    std::shared_ptr<TransferSettings> root_;
    std::shared_ptr<TransferSettings> settings_;
    int64_t savedNow_ = 0;
};

TEST(SyncMutexFileSuffix, LastTwoPeerIdBytes) {
    const std::vector<std::pair<std::pair<uint8_t, uint8_t>, std::string>> rows = {
        {{0x1A, 0x2B}, ".1A2B"}, {{0x00, 0x0F}, ".000F"}, {{0xFF, 0xFF}, ".FFFF"}};
    for (const auto& [bytes, suffix] : rows) {
        PeerID peer;
        // The filler would show up as 77 in a suffix taken from the wrong bytes.
        peer.bytes.fill(0x77);
        peer.bytes[18] = bytes.first;
        peer.bytes[19] = bytes.second;
        EXPECT_EQ(SyncMutexFile::MakeSuffix(peer), suffix);
    }
}

TEST_F(SyncMutexFileTest, SetUpWritesTheAgentFileThenTheSharedOne) {
    const uint64_t inst = 0x1122334455667788ull;
    auto m = Make(inst, 4);
    EXPECT_EQ(m->GetState(), 0u);
    EXPECT_EQ(ReadFile(agent_), kShare + LE64(inst));
    // Construction writes the agent file only. The shared file appears with the first Check whose
    // last argument allows creating it.
    EXPECT_FALSE(testsupport::Exists(shared_));
    EXPECT_TRUE(m->Check(4, true, true));
    // The shared file is the agent's content plus the version: 20 + 8 + 8 = 36 bytes.
    EXPECT_EQ(ReadFile(shared_), kShare + LE64(inst) + LE64(4));
    // A follower may not create the shared file.
    ASSERT_EQ(::unlink(shared_.c_str()), 0);
    EXPECT_TRUE(m->Check(4, true, false));
    EXPECT_FALSE(testsupport::Exists(shared_));
}

TEST_F(SyncMutexFileTest, TheFirstErrorSticksUntilAClearCheck) {
    auto m = Make(0, std::nullopt);
    ASSERT_TRUE(m->Check(0, true, true));
    ASSERT_EQ(::unlink(agent_.c_str()), 0);
    EXPECT_FALSE(m->Check(0, true, true));
    EXPECT_EQ(m->GetState(), SE_SYNC_ID_DELETED);
    // Foreign content would by itself be reported as wrong ownership, as a test below shows. The
    // earlier error is still kept, so the state names the first cause.
    ASSERT_TRUE(WriteFile(agent_, "another folder's id"));
    EXPECT_FALSE(m->Check(0, true, true));
    EXPECT_EQ(m->GetState(), SE_SYNC_ID_DELETED);
    // Only 12 of the 20 id bytes are written and the check passes: a file cut short is accepted if
    // what it holds agrees with the id.
    ASSERT_TRUE(WriteFile(agent_, kShare.substr(0, 12)));
    EXPECT_TRUE(m->Check(0, true, true));
    EXPECT_EQ(m->GetState(), 0u);
}

TEST_F(SyncMutexFileTest, UnforcedChecksKeepTheInterval) {
    auto m = Make(0, std::nullopt);
    ASSERT_TRUE(m->Check(0, true, true));
    ASSERT_EQ(::unlink(agent_.c_str()), 0);
    // The comparison is strict. At 15 past the last check the old answer is returned although the
    // file is gone; at 16 the files are read again.
    CoreNow += 15;  // not more than the interval
    EXPECT_TRUE(m->Check(0, false, true));
    CoreNow += 1;
    EXPECT_FALSE(m->Check(0, false, true));
    EXPECT_EQ(m->GetState(), SE_SYNC_ID_DELETED);
}

TEST_F(SyncMutexFileTest, AFailedFirstVerificationIsReported) {
    ASSERT_TRUE(WriteFile(agent_, "another folder id"));
    auto m = Make(0, std::nullopt);
    EXPECT_EQ(m->GetState(), SE_FS_INVALID_FOLDER_OWNERSHIP);
    // A file with a foreign id is reported and left as it is, never overwritten with this folder's
    // id.
    EXPECT_EQ(ReadFile(agent_), "another folder id");
}

TEST_F(SyncMutexFileTest, MissingFolder) {
    // Make is tied to the existing temporary folder, so this test builds the object itself over a
    // path that was never created.
    auto lost = std::make_shared<FSBridgeImpl>(dir_ / "gone", FSBridgeParams());
    auto m = std::make_shared<SyncMutexFile>(settings_, dir_ / "gone", dir_ / "gone/.sync", lost,
                                             ByteVector(kShare.data(), kShare.size()), 0, false,
                                             std::weak_ptr<ErrorHandler>(), ".1A2B", std::nullopt, true, false);
    EXPECT_EQ(m->GetState(), SE_FS_NO_FOLDER);
}

TEST_F(SyncMutexFileTest, StoredForms) {
    auto m = Make(0, 9);
    ASSERT_TRUE(m->Check(9, true, true));
    const std::string saved = Saved(*m);
    // The id has 28 bytes: 20 of the share and 8 of the version 9, with nothing for the instance
    // 0. The keys stand in the order in which they are written, not sorted.
    EXPECT_EQ(saved, "d6:jmutexd2:wri1e3:ovri0e2:id28:" + kShare + LE64(9) + "4:cveri9ee" +
                         "6:pmutexd2:wri1e3:ovri0ee6:suffix5:.1A2Be");
    auto again = Load(saved);
    EXPECT_EQ(again->GetState(), 0u);
    EXPECT_EQ(again->GetSuffix(), ".1A2B");
    EXPECT_EQ(Saved(*again), saved);

    // No records at all: only the storage location is checked.
    auto none = Load("d6:jmutexde6:pmutexde6:suffix5:.1A2Be");
    EXPECT_FALSE(none->IsEnabled());
    EXPECT_EQ(none->GetSharedRecord(), nullptr);
    // With no records there is no id file to compare, so the check passes as long as the folder is
    // there.
    EXPECT_TRUE(none->Check(0, true, true));
    EXPECT_EQ(Saved(*none), "d6:jmutexde6:pmutexde6:suffix5:.1A2Be");
}

TEST_F(SyncMutexFileTest, OlderStoredForm) {
    ::unlink(shared_.c_str());
    auto m = Load("d22:mutex_file_initializedi1ee");
    EXPECT_EQ(m->GetState(), 0u);
    EXPECT_EQ(m->GetSuffix(), ".00FF");
    ASSERT_NE(m->GetSharedRecord(), nullptr);
    EXPECT_EQ(m->GetSharedRecord()->GetId(), kShare);
    // The old flag alone marks the shared record as written. Loading writes the agent file under
    // the fallback suffix, but does not recreate the missing shared file.
    EXPECT_TRUE(m->GetSharedRecord()->IsWritten());
    EXPECT_EQ(ReadFile(service_ + "/ID.00FF"), kShare);
    EXPECT_FALSE(testsupport::Exists(shared_));
}

TEST_F(SyncMutexFileTest, DriveTest) {
    auto m = Make(0, std::nullopt);
    EXPECT_TRUE(m->CheckDrive());
    // The drive test removes its own file again, so only the agent file is left.
    EXPECT_EQ(ListDir(service_), (std::set<std::string>{"ID.1A2B"}));

    struct Row {
        int err;
        SYNC_ERROR code;
    };
    // A full disk and an exhausted quota share one code, while an I/O error is reported as a
    // missing folder.
    for (const Row& row : {Row{EIO, SE_FS_NO_FOLDER}, Row{ENOSPC, SE_FS_NOT_ENOUGH_FREE_SPACE},
                           Row{EDQUOT, SE_FS_NOT_ENOUGH_FREE_SPACE}}) {
        SCOPED_TRACE(row.err);
        auto bridge = std::make_shared<DriveTestBridge>(dir_.path(), row.err);
        auto f = Make(0, std::nullopt, true, bridge);
        ASSERT_EQ(f->GetState(), 0u);
        EXPECT_FALSE(f->CheckDrive());
        EXPECT_EQ(f->GetState(), row.code);
    }

    // Not applicable: nothing is touched.
    auto cloud = std::make_shared<DriveTestBridge>(dir_.path(), EIO, true);
    // The initial check is off, so that construction opens nothing of its own. The bridge would
    // refuse a drive test with EIO, so a true result means that none was run.
    auto c = Make(0, std::nullopt, false, cloud);
    const int before = cloud->opened;
    EXPECT_TRUE(c->CheckDrive());
    // Changed only after the cloud case has run, since the objects share settings_ and the cloud
    // case must pass because of IsCloud() and not because of this setting.
    settings_->Set<bool>(tsid::enable_drive_test_check, false);
    auto off = std::make_shared<DriveTestBridge>(dir_.path(), EIO);
    auto o = Make(0, std::nullopt, false, off);
    EXPECT_TRUE(o->CheckDrive());
    EXPECT_EQ(cloud->opened, before);
    EXPECT_EQ(off->opened, 0);
}

TEST_F(SyncMutexFileTest, RemoveFiles) {
    auto m = Make(0, 3);
    ASSERT_TRUE(m->Check(3, true, true));
    ASSERT_TRUE(testsupport::Exists(shared_));
    m->RemoveFiles();
    // Removing its own files is not taken for a deleted id: the state stays clear.
    EXPECT_EQ(m->GetState(), 0u);
    EXPECT_EQ(ListDir(service_), std::set<std::string>());
}

}  // namespace
