// On-demand folders of a real agent mounted through the kernel: the mount
// and its options, the mount points it refuses, what is left of a mount
// after a kill, an unmount from outside and a stop, the attributes of a
// file the agent holds only in its tree, all seen with ordinary tools, and a
// console restart held back by programs with files of the volume open.
// Skipped, with the reason, where this machine cannot mount a volume.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SyncSecret.h"
#include "volume/FuseDriver.h"
#include "e2e/ConsolePolicyAgent.h"
#include "e2e/FuseE2e.h"
#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// A live volume of our type that another process would serve: its root is
// a directory, everything else is refused.
class ForeignVolume {
public:
    explicit ForeignVolume(const std::string& point) : point_(point) {
        if (!FuseDriver::Load()) return;
        driver_ = FuseDriver::Get();
        fuse_lowlevel_ops ops = {};
        ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
            struct stat st {};
            st.st_ino = ino;
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            FuseDriver::Get()->reply_attr(req, &st, 1.0);
        };
        struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
        for (const char* arg : {"foreign", "-ofsname=orvantifs", "-osubtype=orvantifs"})
            driver_->opt_add_arg(&args, arg);
        session_ = driver_->session_new(&args, &ops, sizeof ops, nullptr);
        driver_->opt_free_args(&args);
        if (session_ == nullptr || driver_->session_mount(session_, point.c_str()) != 0) return;
        mounted_ = true;
        loop_ = std::thread([this] { driver_->session_loop(session_); });
    }
    ~ForeignVolume() {
        if (mounted_) {
            driver_->session_exit(session_);
            // The loop's read ends with the connection; the session lets go
            // of its device and mount point only once the loop is over.
            DetachAll(point_);
            loop_.join();
            driver_->session_unmount(session_);
            DetachAll(point_);
        }
        if (session_ != nullptr) driver_->session_destroy(session_);
    }
    bool Mounted() const { return mounted_; }

private:
    const std::string point_;
    const FuseDriverTable* driver_ = nullptr;
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;
};

using FuseVolumeE2ETest = FuseAgentTest;

TEST_F(FuseVolumeE2ETest, FoldersMountWithTheirAccessAndAStopLeavesNoMount) {
    const std::string rw = Dir("rw");
    const std::string ro = Dir("ro");
    const std::string roSecret = CreateSyncSecret(NewSecret())->GetReadOnlyFullStringPlain();
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), rw, "rw"), OnDemandJob(2, roSecret, ro, "ro")}));
    ASSERT_TRUE(WaitMounted(rw)) << Findmnt(rw) << Context();
    ASSERT_TRUE(WaitMounted(ro)) << Findmnt(ro) << Context();
    const std::string rwOptions = Findmnt(rw);
    const std::string roOptions = Findmnt(ro);
    EXPECT_EQ(rwOptions.find(" ro,"), std::string::npos) << rwOptions;
    EXPECT_NE(roOptions.find(" ro,"), std::string::npos) << roOptions;
    // The storage folders exist beside the mount points; the roots list.
    EXPECT_TRUE(std::filesystem::is_directory(CacheOf(rw)));
    EXPECT_EQ(Shell("stat -c %F " + Quoted(rw)), "directory");

    const std::optional<int> code = testsupport::StopAgent(*agent_->Process(), SIGTERM, std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << agent_->Process()->Ending() << Context();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(Findmnt(rw).empty()) << Findmnt(rw);
    EXPECT_TRUE(Findmnt(ro).empty()) << Findmnt(ro);
}

TEST_F(FuseVolumeE2ETest, ANonEmptyMountPointIsRefusedAndKeepsItsFiles) {
    const std::string point = Dir("busy");
    ASSERT_TRUE(PutFile(point + "/keep.txt", "the user's own"));
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), point, "busy")}));
    ASSERT_TRUE(WaitErrorReported("SE_FUSE_MOUNT_NOT_EMPTY")) << Context();
    EXPECT_TRUE(Findmnt(point).empty()) << Findmnt(point);
    EXPECT_EQ(testsupport::ReadFile(point + "/keep.txt"), "the user's own");
}

TEST_F(FuseVolumeE2ETest, AForeignLiveMountIsReportedAlreadyMounted) {
    const std::string point = Dir("taken");
    std::filesystem::create_directories(point);
    mountPoints_.push_back(point);
    ForeignVolume foreign(point);
    ASSERT_TRUE(foreign.Mounted());
    ASSERT_TRUE(IsOurMount(point)) << Findmnt(point);
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), point, "taken")}));
    EXPECT_TRUE(WaitErrorReported("SE_FUSE_ALREADY_MOUNTED")) << Context();
    EXPECT_TRUE(WaitLog("orvantifs already mounted")) << Context();
}

TEST_F(FuseVolumeE2ETest, AFileHeldOnlyByAPeerShowsPlaceholderAttributesUntilItIsRead) {
    const std::string point = Dir("od");
    const std::string secret = NewSecret();
    testsupport::HeldLoopbackPort held;
    ASSERT_NE(held.port(), 0);
    const uint16_t peerPort = held.port();
    held.Release();
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, secret, point, "od")}));
    ASSERT_TRUE(WaitMounted(point)) << Context();
    // The peer's file comes after the two have merged their trees once.
    Agent peer("peer", root_ / "peer");
    const std::string peerDir = Dir("peer-folder");
    std::filesystem::create_directories(peerDir);
    peer.Configure(peerPort, port_, {{peerDir, secret}});
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(PollUntil([&] { return peer.Log().find("State sync finished") != std::string::npos; }, kVolumeStep))
        << peer.Log();
    ASSERT_TRUE(PutFile(peerDir + "/one.bin", "x"));

    const std::string file = point + "/one.bin";
    // The agents' own pace (a state notice, a merge) under a loaded machine.
    ASSERT_TRUE(PollUntil([&] { return !Shell("stat -c %s " + Quoted(file)).empty(); }, kStepDeadline))
        << Context() << peer.Log();
    // size, 512-byte blocks, preferred I/O size, raw mode, owner, links
    const std::string expected = "1 2048 1048576 81a4 " + std::to_string(::getuid()) + " " +
                                 std::to_string(::getgid()) + " 1";
    EXPECT_EQ(Shell("stat -c '%s %b %o %f %u %g %h' " + Quoted(file)), expected);
    EXPECT_NE(Shell("ls -l " + Quoted(file)).find(" 1 "), std::string::npos);
    // Nothing of it came here, until a program reads it.
    EXPECT_FALSE(std::filesystem::exists(CacheOf(point) + "/one.bin"));
    EXPECT_EQ(Shell("ls " + Quoted(point)), "one.bin");
    EXPECT_EQ(Shell("cat " + Quoted(file)), "x") << Context();
    EXPECT_EQ(testsupport::ReadFile(CacheOf(point) + "/one.bin"), "x");
    (void)peer.Stop(SIGKILL);
}

TEST_F(FuseVolumeE2ETest, ALinkPlantedInTheStorageFolderIsNotFollowedByChmodOrTruncate) {
    const std::string point = Dir("l");
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), point, "l")}));
    ASSERT_TRUE(WaitMounted(point)) << Context();
    const std::string storage = CacheOf(point);
    ASSERT_TRUE(PutFile(storage + "/d/f", "inside"));
    const std::string outside = Dir("outside");
    ASSERT_TRUE(PutFile(outside + "/f", "outside, keep me"));
    ASSERT_EQ(::chmod((outside + "/f").c_str(), 0600), 0);
    // Known to the volume as a folder and a file.
    ASSERT_TRUE(PollUntil([&] { return Shell("stat -c %s " + Quoted(point + "/d/f")) == "6"; }, kVolumeStep))
        << Context();
    // From inside the folder, which then becomes a link to somewhere else:
    // the kernel asks for "f" below the folder it holds, and every path the
    // volume resolves below the storage folder must refuse the link.
    const std::string script = "cd " + Quoted(point + "/d") + " && rm -r " + Quoted(storage + "/d") + " && ln -s " +
                               Quoted(outside) + " " + Quoted(storage + "/d") +
                               " && { chmod 0666 f; truncate -s 0 f; echo done; }";
    EXPECT_EQ(Shell("sh -c " + Quoted(script)), "done");
    EXPECT_TRUE(std::filesystem::is_symlink(storage + "/d"));
    struct stat st {};
    ASSERT_EQ(::stat((outside + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadFile(outside + "/f"), "outside, keep me");
}

TEST_F(FuseVolumeE2ETest, NoFolderGoesOnInsideOrAroundAMountedVolume) {
    const std::string point = Dir("outer/v");
    std::filesystem::create_directories(Dir("outer"));
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), point, "v")}));
    ASSERT_TRUE(WaitMounted(point)) << Context();
    // Inside the volume, and around it.
    console_->Send(testsupport::TestConsole::Policy(
        3, "\"advanced_settings\":{\"system_native_placeholders\":true},\"folders\":{\"items\":[" +
               OnDemandJob(1, NewSecret(), point, "v") + "," + SyncJob(2, NewSecret(), point + "/in", "in") + "," +
               SyncJob(3, NewSecret(), Dir("outer"), "around") + "]}"));
    ASSERT_TRUE(WaitApplied(3)) << Context();
    EXPECT_TRUE(WaitErrorReported("SE_FUSE_RESTRICTED_AREA")) << Context();
    EXPECT_EQ(Count(Log(), "has fuse conflict"), 2u) << Context();
    EXPECT_FALSE(std::filesystem::exists(CacheOf(point) + "/in"));
    EXPECT_FALSE(std::filesystem::exists(Dir("outer/.sync")));
}

TEST_F(FuseVolumeE2ETest, AKilledAgentsMountGoesAndAnOutsideUnmountIsMountedAgain) {
    const std::string point = Dir("k");
    const std::string secret = NewSecret();
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, secret, point, "k")}));
    ASSERT_TRUE(WaitMounted(point)) << Context();

    // Unmounted from outside (busy while the agent is still looking at it):
    // mounted again at a following tick.
    ASSERT_TRUE(PollUntil([&] { return Shell("umount " + Quoted(point) + " && echo ok") == "ok"; }, kVolumeStep));
    ASSERT_TRUE(PollUntil([&] { return IsOurMount(point); }, kVolumeStep)) << Context();

    // auto_unmount: the kernel side goes with the process.
    ASSERT_TRUE(agent_->Process()->Signal(SIGKILL));
    ASSERT_TRUE(WaitUnmounted(point, kVolumeStep)) << Findmnt(point);
}

TEST_F(FuseVolumeE2ETest, AStaleMountOfAKilledAgentIsReusedAtTheNextStart) {
    const std::string point = Dir("s");
    const std::string secret = NewSecret();
    // Without auto_unmount the mount outlives the process.
    const std::string options = ",\"fs_fuse_mount_options\":\"-ofsname=orvantifs -odefault_permissions -oallow_other\"";
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, secret, point, "s")}, options));
    ASSERT_TRUE(WaitMounted(point)) << Context();
    EXPECT_EQ(Findmnt(point).find("auto_unmount"), std::string::npos);
    ASSERT_TRUE(agent_->Process()->Signal(SIGKILL));
    ASSERT_TRUE(agent_->Process()->WaitExit(std::chrono::seconds(10)) || !agent_->Process()->Running());
    ASSERT_TRUE(IsOurMount(point)) << "the stale mount should be left: " << Findmnt(point);

    // The same folder again: it finds the mount its predecessor left.
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, secret, point, "s")}, options));
    ASSERT_TRUE(WaitLog("looks like the mounted folder was left from the last time")) << Context();
    ASSERT_TRUE(WaitLog("mounted fuse at " + point)) << Context();
    EXPECT_TRUE(IsOurMount(point));
    EXPECT_EQ(Shell("stat -c %F " + Quoted(point)), "directory") << Context();
}


// A program that keeps a file open: a child that opens it and becomes
// "sleep"; gone with the object.
class RestartFileHolder {
public:
    explicit RestartFileHolder(const std::string& path) : path_(path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(1);
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(1);
        }
    }
    ~RestartFileHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RestartFileHolder(const RestartFileHolder&) = delete;
    RestartFileHolder& operator=(const RestartFileHolder&) = delete;
    // It runs as "sleep" with the file open.
    bool Holds() const {
        if (pid_ <= 0 || Shell("cat /proc/" + std::to_string(pid_) + "/comm") != "sleep") return false;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error) == path_) return true;
        return false;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// A restart asked while programs hold files of a mounted volume is refused,
// naming them; forced, the agent restarts all the same.
TEST_F(FuseVolumeE2ETest, ARestartWaitsForProgramsHoldingFilesOfTheVolumeUnlessForced) {
    const std::string point = Dir("held");
    ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, NewSecret(), point, "held")}));
    ASSERT_TRUE(WaitMounted(point)) << Findmnt(point) << Context();
    const std::string held = point + "/held.txt";
    ASSERT_TRUE(testsupport::WriteFile(held, "kept open by a program")) << Context();
    const size_t starts = Count(agent_->Log(), "] IPv6 is ");

    int tokens = 0;
    const auto ask = [&](const std::string& fields) {
        const std::string token = "restart-" + std::to_string(++tokens);
        const size_t from = FrameCount();
        console_->Send(R"({"m":"action","action":"restart","token":")" + token + "\"" + fields + "}");
        return WaitReply("action", token, from);
    };
    const struct {
        size_t holders;
        std::string names;
        const char* verb;
        const char* apps;
    } rows[] = {{1, "'sleep'", "is", "app"}, {2, "'sleep', 'sleep'", "are", "apps"}};
    std::vector<std::unique_ptr<RestartFileHolder>> holders;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.holders);
        while (holders.size() < row.holders) holders.push_back(std::make_unique<RestartFileHolder>(held));
        ASSERT_TRUE(PollUntil([&] {
            for (const auto& holder : holders)
                if (!holder->Holds()) return false;
            return true;
        }));
        const std::optional<testsupport::JsonValue> refused = ask("");
        ASSERT_TRUE(refused.has_value()) << Context();
        EXPECT_EQ(refused->Find("info"), nullptr);
        EXPECT_EQ(refused->String("error_code"), "SE_FUSE_APPS_PREVENT_UNMOUNT");
        EXPECT_EQ(refused->String("error"), row.names + " on the Agent machine " + row.verb +
                                                " preventing the Agent shutdown. The local user needs to close the " +
                                                row.apps +
                                                " manually for the Agent, or select to forcibly shutdown the Agent.");
    }
    EXPECT_EQ(Count(agent_->Log(), "] IPv6 is "), starts) << "the agent restarted under the programs";
    EXPECT_TRUE(IsOurMount(point));

    const std::optional<testsupport::JsonValue> forced = ask(R"(,"force":true)");
    ASSERT_TRUE(forced.has_value()) << Context();
    EXPECT_EQ(forced->String("info"), "Ok");
    EXPECT_EQ(forced->Find("error"), nullptr);
    EXPECT_TRUE(PollUntil([&] { return Count(agent_->Log(), "] IPv6 is ") > starts; }, kVolumeStep)) << Context();
}

}  // namespace
}  // namespace e2e
