// B's folder on a small tmpfs of its own that A's files do not fit: B holds
// its downloads back and shows the folder's not-enough-free-space error
// through its local API; once the volume has room (the next measure), the
// held files arrive byte for byte without a restart and the error clears.
// A download cut by a real ENOSPC resumes with room for its rest only. A
// write's ENOSPC that the last measure's room does not explain is measured
// again at once, not at the interval's next measure.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "support/ToolRun.h"

namespace e2e {
namespace {

constexpr const char* kFullDiskUser = "admin";
constexpr const char* kFullDiskPassword = "full-disk-pw";
// SE_FS_NOT_ENOUGH_FREE_SPACE, the folder error of a volume without room.
constexpr int64_t kNotEnoughFreeSpace = 1000000000102;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FreeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

// The bytes a file takes on its volume (a partial download may be sparse).
uint64_t AllocatedBytes(const std::string& path) { return uint64_t(testsupport::Lstat(path).st_blocks) * 512; }

class FullDiskTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        volume_ = root_ / "volume";
        ASSERT_EQ(::mkdir(volume_.c_str(), 0755), 0);
        folderB_ = volume_ + "/B";
        testsupport::HeldLoopbackPort api;
        apiPort_ = api.port();
        ASSERT_NE(apiPort_, 0);
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
        if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    }

    // inodes: how many the volume holds, 0 for the tmpfs default.
    ::testing::AssertionResult Mount(uint64_t size, bool remount, uint64_t inodes = 0) {
        ::testing::AssertionResult mounted = testsupport::MountTmpfs(volume_, size, remount, false, inodes);
        mounted_ = mounted_ || mounted;
        return mounted;
    }

    // B with its local API on and its free space measured every interval
    // seconds; extraB: more global members of B.
    void ConfigureWithApi(const std::string& extraB = "", int interval = 2) {
        const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                                 {b_->Storage(), kFullDiskUser, kFullDiskPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        ConfigureBoth(false, "",
                      extraB + "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) +
                          ",\n  \"agent_resources_update_interval\": " + std::to_string(interval) + ",\n  ");
    }
    void StartWithApi() {
        StartBoth();
        ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); })) << LogTails();
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(b_->Storage() + "/client_api.token").size() == 26u; }))
            << LogTails();
    }

    // The error codes of B's folder as its get_folders lists them.
    std::vector<int64_t> FolderErrorsOfB() {
        return b_->FolderErrorCodes(apiPort_, kFullDiskUser, kFullDiskPassword, root_.path());
    }
    bool BShowsNoSpace() {
        for (const int64_t code : FolderErrorsOfB())
            if (code == kNotEnoughFreeSpace) return true;
        return false;
    }

    std::string volume_;
    bool mounted_ = false;
    uint16_t apiPort_ = 0;
};

TEST_F(FullDiskTest, DownloadsHeldBackForSpaceResumeWhenTheVolumeGrows) {
    ASSERT_TRUE(Mount(16 * kMiB, false));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(PutFile(InA("set/part-" + std::to_string(i) + ".bin"), RandomBytes(3 * kMiB, 10 + i)));
    ASSERT_NO_FATAL_FAILURE(ConfigureWithApi());
    ASSERT_NO_FATAL_FAILURE(StartWithApi());

    ASSERT_TRUE(PollUntil([&] { return BShowsNoSpace(); })) << LogTails();
    EXPECT_NE(CompareTrees(ReadTree(folderA_, false), ReadTree(folderB_, false), false), "");

    ASSERT_TRUE(Mount(64 * kMiB, true));
    testsupport::AgentProcess* running = b_->Process();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_TRUE(PollUntil([&] { return !BShowsNoSpace(); })) << LogTails();
    EXPECT_EQ(b_->Process(), running);
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->Running());
    StopBoth(SIGTERM);
}

TEST_F(FullDiskTest, ADownloadCutByAFullVolumeResumesWithRoomForItsRestOnly) {
    constexpr uint64_t kSize = 32 * kMiB;
    ASSERT_TRUE(Mount(48 * kMiB, false));
    const std::string bytes = RandomBytes(kSize, 7);
    ASSERT_TRUE(PutFile(InA("big.bin"), bytes));
    // B downloads at 4 MB/s (loopback is a local peer, which the limit
    // spares unless asked).
    ASSERT_NO_FATAL_FAILURE(ConfigureWithApi("\"download_limit\": 4096,\n  \"rate_limit_local_peers\": true,\n  "));
    ASSERT_NO_FATAL_FAILURE(StartWithApi());

    // The partial file lies in the service folder under a hashed name.
    const std::string service = folderB_ + "/.sync";
    std::string partial;
    ASSERT_TRUE(PollUntil([&] {
        for (const std::string& name : PartialFiles(service))
            if (AllocatedBytes(service + "/" + name) >= 8 * kMiB) partial = service + "/" + name;
        return !partial.empty();
    })) << LogTails();

    // A pauses while another program takes the rest of the volume, outside
    // the folder; B's next write after A goes on finds no room.
    ASSERT_TRUE(a_->Process()->Signal(SIGSTOP));
    const std::string filler = volume_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'f');
    uint64_t filled = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) filled += uint64_t(n);
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_TRUE(a_->Process()->Signal(SIGCONT));

    ASSERT_TRUE(PollUntil([&] { return BShowsNoSpace(); })) << LogTails();
    // The partial download is kept; room for its rest and a little more,
    // but not for the whole file again.
    ASSERT_TRUE(testsupport::Exists(partial)) << LogTails();
    const uint64_t held = AllocatedBytes(partial);
    const uint64_t room = kSize - held + 4 * kMiB;
    ASSERT_LT(room, kSize) << "partial file of " << held << " bytes";
    const uint64_t free = FreeBytes(volume_);
    ASSERT_LT(free, room);
    ASSERT_EQ(::ftruncate(fd, off_t(filled - (room - free))), 0);
    ::close(fd);

    testsupport::AgentProcess* running = b_->Process();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InB("big.bin")), bytes);
    EXPECT_TRUE(PollUntil([&] { return !BShowsNoSpace(); })) << LogTails();
    EXPECT_EQ(b_->Process(), running);
    StopBoth(SIGTERM);
}

// A write that finds no room while the last measure saw some (there, the
// volume's inodes are all taken; in use, the write was queued before the room
// came back): the error it raises ends at the next measure that finds room,
// and the interval's is an hour away here.
TEST_F(FullDiskTest, AWriteOutOfRoomIsMeasuredAgainAtOnce) {
    ASSERT_TRUE(Mount(64 * kMiB, false, 256));
    ASSERT_TRUE(PutFile(InA("first.bin"), RandomBytes(kMiB, 3)));
    ASSERT_NO_FATAL_FAILURE(ConfigureWithApi("", 3600));
    ASSERT_NO_FATAL_FAILURE(StartWithApi());
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    const std::string inodes = volume_ + "/inodes";
    ASSERT_TRUE(testsupport::FillInodes(inodes)) << std::strerror(errno);
    ASSERT_TRUE(PutFile(InA("second.bin"), RandomBytes(2 * kMiB, 4)));
    ASSERT_TRUE(PollUntil([&] { return BShowsNoSpace(); })) << LogTails();
    std::filesystem::remove_all(inodes);

    testsupport::AgentProcess* running = b_->Process();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InB("second.bin")), testsupport::ReadFile(InA("second.bin")));
    EXPECT_TRUE(PollUntil([&] { return !BShowsNoSpace(); })) << LogTails();
    EXPECT_EQ(b_->Process(), running);
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
