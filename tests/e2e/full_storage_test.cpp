// Three agents; C's storage folder (its databases and their logs, the
// applied-changes journal, its state files and log) and its synced folder
// share one small tmpfs. The volume fills while A's and B's users add and
// change files, so that C's commits fail for want of room; C's user then
// deletes, renames and changes files. C must show the failure and neither
// spin nor grow while full; killed while full or while writing, it starts
// again once the volume has room; left running, it takes up at once what
// its user and its peers did meanwhile once the volume has room, with its
// periodic scans off too, and with no change of its own to tell its peers.
// Every folder then holds the same bytes and modes, C's deletions stay
// deleted everywhere, no partial file is left and C runs with its database
// in place. C keeps the default retry of failed disk steps (five minutes),
// beyond every wait here. A second test puts only C's synced folder on the
// volume: what C failed to place while full is placed once it has room, and
// a failed placement is never taken for a removal. A third gives that volume
// room for some of a peer's files and not all: the placing of the others
// runs out of room, and goes again as soon as the room is back. Another
// has C's user add files once the volume is full, before any save failed:
// the peers must not learn of files whose rows no save stored, and after a
// kill of all three every folder holds the user's bytes.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/AgentRing.h"
#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/LoopbackConnect.h"
#include "support/ProcStatus.h"
#include "support/Tmpfs.h"
#include "support/ToolRun.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"

namespace e2e {
namespace {

constexpr uint64_t kStorageMiB = 1024 * 1024;
constexpr int kStorageAgents = 3;
constexpr int kFullAgent = 2;  // C
constexpr std::chrono::seconds kStorageSpread{90};
constexpr const char* kStorageUser = "admin";
constexpr const char* kStoragePassword = "full-storage-pw";
// SE_FS_NOT_ENOUGH_FREE_SPACE and SE_FS_DATABASE_ERROR.
constexpr int64_t kStorageNoSpace = 1000000000102;
constexpr int64_t kStorageDbError = 1000000000110;
// How long C runs full while it is watched; the bounds over that time: a
// quarter of one core, and a resident set that grows by less than this.
constexpr std::chrono::seconds kFullWatch{20};
constexpr double kFullCpuShare = 0.25;
constexpr int64_t kFullRssGrowthKiB = 32 * 1024;
// How long C, started on the full volume, runs there before it gets room:
// its peers find it in that time.
constexpr std::chrono::seconds kStartedFullHold{8};
// Started full, C's folder must take its peers' changes within seconds of
// the room's return, not at a save interval or a retry timer.
constexpr std::chrono::seconds kStartedFullRoomBack{20};

// User and system CPU time of a process in clock ticks; -1 when it is gone.
int64_t ProcessCpuTicks(pid_t pid) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoll(field);
    return ticks;
}

uint64_t VolumeFreeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

mode_t StorageMode(const std::string& path) { return testsupport::Lstat(path).st_mode & 07777; }

struct FullStorageCase {
    const char* name;
    // Where C is killed: while it runs full, or while its downloads and
    // commits take the room it got back; or not at all.
    enum Kill { kWhileFull, kWhileWriting, kNever } kill;
    enum Room { kGrow, kFree } room;
    // C's periodic scans (folder_rescan_interval 0 turns them off).
    bool rescans = true;
    // C's user deletes, renames and changes files while it is full.
    bool userOfC = true;
    // Killed while full, C starts again on the volume still full, and its
    // peers meet it there; the room comes back only then.
    bool startsFull = false;
    // From the room's return to every folder equal and C's folder clear;
    // 0: each of those waits as long as it usually may.
    std::chrono::seconds roomBack{0};
    // C saves at its default intervals: a save refused for want of room
    // goes again at the next of them unless the room's return sends it.
    bool ownSaveIntervals = false;
};

std::ostream& operator<<(std::ostream& out, const FullStorageCase& c) { return out << c.name; }

// The volume, the three agents and their ports; what fills the volume and
// gives its room back.
class FullStorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        volume_ = root_ / "volume";
        ASSERT_EQ(::mkdir(volume_.c_str(), 0755), 0);
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i <= kStorageAgents; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
        }
        for (int i = 0; i < kStorageAgents; ++i) ports_.push_back(held[size_t(i)]->port());
        apiPort_ = held.back()->port();
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr) agent->Stop(SIGKILL);
        if (filler_ >= 0) ::close(filler_);
        if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    }

    ::testing::AssertionResult Mount(uint64_t size, bool remount) {
        ::testing::AssertionResult mounted = testsupport::MountTmpfs(volume_, size, remount);
        mounted_ = mounted_ || mounted;
        return mounted;
    }

    // A and B in the test's folder; C's folder on the volume, with its home
    // and storage there too unless folderOnly; C's local API on. Every agent
    // knows the others, and saves its folder every five seconds unless it is
    // C with ownSaveIntervals; each tells its peers of its state every two
    // seconds unless ownNoticeIntervals.
    void MakeAgents(bool rescans, bool folderOnly, bool ownSaveIntervals = false, bool ownNoticeIntervals = false) {
        for (int i = 0; i < kStorageAgents; ++i) {
            const std::string name(1, char('A' + i));
            const std::string base = i == kFullAgent ? volume_ : root_.path();
            const std::string homeBase = i == kFullAgent && !folderOnly ? volume_ : root_.path();
            folders_.push_back(base + "/" + name);
            agents_.push_back(std::make_unique<Agent>("full-storage-" + name, homeBase + "/home-" + name));
        }
        const testsupport::ToolRun writer =
            testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                 {agents_[kFullAgent]->Storage(), kStorageUser, kStoragePassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        for (int i = 0; i < kStorageAgents; ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < kStorageAgents; ++j)
                if (j != i) others.push_back(ports_[size_t(j)]);
            std::string extra = ownNoticeIntervals ? "" : "\"state_notify_interval\": 2,\n  ";
            if (i != kFullAgent || !ownSaveIntervals) extra += "\"db_save_interval\": 5,\n  ";
            if (i == kFullAgent) {
                extra += "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) +
                         ",\n  \"agent_resources_update_interval\": " + std::to_string(readingInterval_) + ",\n  ";
                if (!rescans) extra += "\"folder_rescan_interval\": 0,\n  ";
            }
            agents_[size_t(i)]->Configure(ports_[size_t(i)], others, {{folders_[size_t(i)], secret_}}, extra);
        }
    }
    // Starts C, or waits for the start of a C launched already, and for its
    // local API.
    ::testing::AssertionResult StartC(bool launched = false) {
        Agent& c = *agents_[kFullAgent];
        if (::testing::AssertionResult started = launched ? c.WaitStarted() : c.Start(); !started) return started;
        if (!PollUntil([&] {
                return testsupport::ConnectsToLoopback(apiPort_) &&
                       testsupport::ReadFile(c.Storage() + "/client_api.token").size() == 26u;
            }))
            return ::testing::AssertionFailure() << "C's local API did not answer\n" << LogTails();
        return ::testing::AssertionSuccess();
    }
    // A, B and C started, every folder alike.
    ::testing::AssertionResult StartAllSynced() {
        for (int i = 0; i < kStorageAgents; ++i) {
            ::testing::AssertionResult started = i == kFullAgent ? StartC() : agents_[size_t(i)]->Start();
            if (!started) return started;
        }
        return AllEqual(kStorageSpread);
    }
    // C starts on the full volume and runs there while its peers connect.
    // Its log goes outside the volume, so that its start can be read.
    ::testing::AssertionResult LaunchCOnFullVolume() {
        Agent& c = *agents_[kFullAgent];
        const std::string log = c.Storage() + "/sync.log";
        const std::string outside = root_ / "C-sync.log";
        if (!testsupport::WriteFile(outside, testsupport::ReadFile(log)) || ::unlink(log.c_str()) != 0 ||
            ::symlink(outside.c_str(), log.c_str()) != 0)
            return ::testing::AssertionFailure() << "C's log: " << std::strerror(errno);
        if (::testing::AssertionResult full = FillVolume(); !full) return full;
        c.Launch();
        if (!PollUntil([&] { return c.LogSinceStart().find("] IPv6 is ") != std::string::npos; }))
            return ::testing::AssertionFailure() << "C did not start on the full volume\n" << LogTails();
        std::this_thread::sleep_for(kStartedFullHold);
        if (!c.Process()->Running()) return ::testing::AssertionFailure() << "C ended\n" << LogTails();
        return ::testing::AssertionSuccess();
    }
    // Whether C's folder shows one of the codes.
    bool CShows(std::initializer_list<int64_t> wanted) {
        for (const int64_t code : agents_[kFullAgent]->FolderErrorCodes(apiPort_, kStorageUser, kStoragePassword,
                                                                        root_.path()))
            for (const int64_t one : wanted)
                if (code == one) return true;
        return false;
    }

    std::string In(int agent, const std::string& relative) const { return folders_[size_t(agent)] + "/" + relative; }

    // A program outside the folders takes every free byte of the volume.
    ::testing::AssertionResult FillVolume() {
        if (filler_ < 0) filler_ = ::open((volume_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (filler_ < 0) return ::testing::AssertionFailure() << "filler: " << std::strerror(errno);
        if (!testsupport::FillToTheLastByte(filler_))
            return ::testing::AssertionFailure() << "filler: " << std::strerror(errno);
        return ::testing::AssertionSuccess();
    }
    // Gives bytes of the filler back; all of it when bytes is 0.
    void Unfill(uint64_t bytes) {
        struct stat st {};
        ::fstat(filler_, &st);
        const off_t keep = bytes != 0 && st.st_size > off_t(bytes) ? st.st_size - off_t(bytes) : 0;
        ASSERT_EQ(::ftruncate(filler_, keep), 0);
    }

    // Every folder holds the tree of A, bytes included, no partial file.
    ::testing::AssertionResult AllEqual(std::chrono::seconds limit) {
        std::string difference;
        const bool equal = PollUntil(
            [&] {
                for (const bool withContents : {false, true}) {
                    const Tree a = ReadTree(folders_[0], withContents);
                    for (int i = 1; i < kStorageAgents; ++i) {
                        difference = CompareTrees(a, ReadTree(folders_[size_t(i)], withContents), false);
                        if (withContents && difference.empty() && !PartialFiles(folders_[size_t(i)]).empty())
                            difference = "a partial file";
                        if (!difference.empty()) {
                            difference = std::string(1, char('A' + i)) + ": " + difference;
                            return false;
                        }
                    }
                }
                return true;
            },
            limit);
        if (equal) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << difference << "\n" << LogTails();
    }

    std::string LogTails() const {
        std::string text;
        for (const std::unique_ptr<Agent>& agent : agents_)
            text += "--- " + agent->Name() + "\n" + Tail(agent->Log(), 30) + "\n";
        return text;
    }

    testsupport::TempDir root_{"full-storage-"};
    std::string volume_;
    bool mounted_ = false;
    int filler_ = -1;
    std::vector<uint16_t> ports_;
    uint16_t apiPort_ = 0;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::string secret_;
    // Seconds between C's measurements of its drives, unless something
    // asks for one sooner.
    int readingInterval_ = 2;
};

class FullStorageTest : public FullStorageFixture, public ::testing::WithParamInterface<FullStorageCase> {};

TEST_P(FullStorageTest, NothingIsLostOrBroughtBackOnceTheVolumeHasRoomAgain) {
    const FullStorageCase& c = GetParam();
    ASSERT_TRUE(Mount(48 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(c.rescans, false, c.ownSaveIntervals));
    uint32_t seed = 3;
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(PutFile(In(0, "set/f" + std::to_string(i) + ".bin"), RandomBytes(20000 + 4099 * i, seed++)));
    ASSERT_EQ(::chmod(In(0, "set/f1.bin").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(In(0, "set/f2.bin").c_str(), 0755), 0);
    ASSERT_TRUE(StartAllSynced());

    // Full, while A's and B's users add and change files: C cannot take
    // their bytes, and the rows of hundreds of new entries do not fit.
    ASSERT_TRUE(FillVolume());
    ASSERT_TRUE(PutFile(In(0, "from-a/new.bin"), RandomBytes(3 * kStorageMiB, seed++)));
    ASSERT_TRUE(PutFile(In(1, "set/f7.bin"), RandomBytes(50000, seed++)));
    ASSERT_TRUE(PutFile(In(0, "set/f8.bin"), RandomBytes(60000, seed++)));
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(PutFile(In(i % 2, "meta/n" + std::to_string(i) + ".txt"), RandomBytes(900 + i, seed++)));
    ASSERT_TRUE(PollUntil([&] { return CShows({kStorageDbError}); })) << LogTails();

    // C's user on the full volume: deletions, a rename, a change in place
    // (its pages are there already).
    const std::string changedByC = RandomBytes(20000 + 4099 * 6, 900);
    if (c.userOfC) {
        ASSERT_EQ(::unlink(In(kFullAgent, "set/f3.bin").c_str()), 0);
        ASSERT_EQ(::unlink(In(kFullAgent, "set/f4.bin").c_str()), 0);
        ASSERT_EQ(::rename(In(kFullAgent, "set/f5.bin").c_str(), In(kFullAgent, "set/f5-renamed.bin").c_str()), 0);
        const int fd = ::open(In(kFullAgent, "set/f6.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, changedByC.data(), changedByC.size(), 0), ssize_t(changedByC.size()));
        ::close(fd);
    }
    // A's and B's users go on while C is full: C can take in neither
    // change, and is told of them only now.
    ASSERT_TRUE(PutFile(In(0, "late/from-a.txt"), RandomBytes(5000, seed++)));
    ASSERT_TRUE(PutFile(In(1, "set/f9.bin"), RandomBytes(7000, seed++)));
    // What the deletions and C's own clean-up gave back is taken again.
    ASSERT_TRUE(FillVolume());

    // Full for a while: C shows it, and neither spins nor grows.
    const pid_t pid = agents_[kFullAgent]->Process()->pid();
    const int64_t ticksBefore = ProcessCpuTicks(pid);
    const int64_t rssBefore = testsupport::ProcessRssKiB(pid);
    std::this_thread::sleep_for(kFullWatch);
    const int64_t ticks = ProcessCpuTicks(pid) - ticksBefore;
    EXPECT_LT(double(ticks), kFullCpuShare * double(::sysconf(_SC_CLK_TCK) * kFullWatch.count()));
    EXPECT_LT(testsupport::ProcessRssKiB(pid) - rssBefore, kFullRssGrowthKiB);
    EXPECT_TRUE(CShows({kStorageDbError, kStorageNoSpace})) << LogTails();

    if (c.kill == FullStorageCase::kWhileWriting) {
        // Room for either large file but not for both, and C killed while
        // its downloads and commits take it.
        ASSERT_TRUE(PutFile(In(1, "from-b/second.bin"), RandomBytes(3 * kStorageMiB, seed++)));
        ASSERT_NO_FATAL_FAILURE(Unfill(5 * kStorageMiB));
        const uint64_t room = VolumeFreeBytes(volume_);
        ASSERT_TRUE(PollSoon([&] { return VolumeFreeBytes(volume_) + kStorageMiB < room; })) << LogTails();
    }
    const bool restarted = c.kill != FullStorageCase::kNever;
    if (restarted) {
        ASSERT_TRUE(agents_[kFullAgent]->Stop(SIGKILL));
    }
    if (c.startsFull) {
        ASSERT_TRUE(LaunchCOnFullVolume());
    }
    if (c.room == FullStorageCase::kGrow) {
        ASSERT_TRUE(Mount(128 * kStorageMiB, true));
    } else {
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
    }
    const auto roomBackAt = std::chrono::steady_clock::now();
    if (restarted) {
        ASSERT_TRUE(StartC(c.startsFull));
    }

    const auto roomBackLeft = [&](std::chrono::seconds usual) {
        if (c.roomBack == std::chrono::seconds(0)) return usual;
        const auto left = c.roomBack - (std::chrono::steady_clock::now() - roomBackAt);
        return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
    };
    EXPECT_TRUE(AllEqual(roomBackLeft(kStorageSpread)));
    EXPECT_TRUE(PollUntil([&] { return !CShows({kStorageDbError, kStorageNoSpace}); }, roomBackLeft(kStepDeadline)))
        << LogTails();
    // Later still, the deletions have not come back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int i = 0; i < kStorageAgents; ++i) {
        const std::string who(1, char('A' + i));
        if (c.userOfC) {
            for (const char* gone : {"set/f3.bin", "set/f4.bin", "set/f5.bin"})
                EXPECT_FALSE(testsupport::Exists(In(i, gone))) << who << ": " << gone;
            EXPECT_TRUE(testsupport::Exists(In(i, "set/f5-renamed.bin"))) << who;
            EXPECT_TRUE(testsupport::ReadFile(In(i, "set/f6.bin")) == changedByC) << who << ": set/f6.bin";
        }
        EXPECT_TRUE(testsupport::ReadFile(In(i, "from-a/new.bin")).size() == 3 * kStorageMiB) << who;
        EXPECT_EQ(StorageMode(In(i, "set/f1.bin")), 0600u) << who;
        EXPECT_EQ(StorageMode(In(i, "set/f2.bin")), 0755u) << who;
    }
    EXPECT_TRUE(AllEqual(kStorageSpread));
    // The database was only refused writes: it stays in place.
    for (const std::string& name : testsupport::ListDir(agents_[kFullAgent]->Storage()))
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    ASSERT_NE(agents_[kFullAgent]->Process(), nullptr);
    EXPECT_TRUE(agents_[kFullAgent]->Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullStorageTest,
    ::testing::Values(FullStorageCase{"KilledWhileFullThenTheVolumeGrows", FullStorageCase::kWhileFull,
                                      FullStorageCase::kGrow},
                      // Its peers meet C while its folder cannot start, and
                      // what C could not store goes again once it can.
                      FullStorageCase{"StartedWhileFullThenSpaceIsFreed", FullStorageCase::kWhileFull,
                                      FullStorageCase::kFree, true, true, true, kStartedFullRoomBack},
                      // The refused save waits for no save interval: the
                      // room's return sends it.
                      FullStorageCase{"StartedWhileFullSavingAtItsOwnPace", FullStorageCase::kWhileFull,
                                      FullStorageCase::kFree, true, true, true, kStartedFullRoomBack, true},
                      FullStorageCase{"KilledWhileWritingThenSpaceIsFreed", FullStorageCase::kWhileWriting,
                                      FullStorageCase::kFree},
                      // What its user did while full was taken by no check:
                      // no restart finds it, C must come back to it itself.
                      FullStorageCase{"LeftRunningWhileSpaceIsFreed", FullStorageCase::kNever,
                                      FullStorageCase::kFree},
                      // No periodic scan comes to find it.
                      FullStorageCase{"LeftRunningWithRescansOff", FullStorageCase::kNever, FullStorageCase::kFree,
                                      false},
                      // Nothing of C's own makes it sync with its peers, whose
                      // changes it could not take while full.
                      FullStorageCase{"LeftRunningWithNoChangeOfItsOwn", FullStorageCase::kNever,
                                      FullStorageCase::kFree, true, false}),
    [](const ::testing::TestParamInfo<FullStorageCase>& info) { return std::string(info.param.name); });

// Only C's synced folder on the volume: its storage keeps room, so its
// database never blocks the folder. What C could not place while full must
// be placed soon after the room comes back, C left running, though its retry
// of failed disk steps waits five minutes.
struct FullFolderCase {
    const char* name;
    FullStorageCase::Room room;
};

std::ostream& operator<<(std::ostream& out, const FullFolderCase& c) { return out << c.name; }

// Long enough for C to try, and fail, what came while it was full.
constexpr std::chrono::seconds kFolderFullHold{10};
// Well within the five minutes of C's retry.
constexpr std::chrono::seconds kFolderRoomBack{90};

class FullStorageFolderTest : public FullStorageFixture, public ::testing::WithParamInterface<FullFolderCase> {};

TEST_P(FullStorageFolderTest, WhatFailedWhileFullIsPlacedOnceThereIsRoom) {
    ASSERT_TRUE(Mount(16 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(true, true));
    uint32_t seed = 7;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(PutFile(In(0, "set/f" + std::to_string(i) + ".bin"), RandomBytes(20000 + 4099 * i, seed++)));
    ASSERT_TRUE(StartAllSynced());

    // Full, while A's user adds files (in a new folder, an empty one, a link
    // too long to live in its inode, which takes a page of the volume) and
    // edits others (new bytes, grown, cut short).
    ASSERT_TRUE(FillVolume());
    const std::string longName(160, 'n');
    ASSERT_TRUE(PutFile(In(0, "new/" + longName), RandomBytes(2000, seed++)));
    ASSERT_EQ(::symlink(("../new/" + longName).c_str(), In(0, "set/to-long-name").c_str()), 0);
    ASSERT_TRUE(PutFile(In(0, "new/deeper/b.bin"), RandomBytes(300000, seed++)));
    ASSERT_TRUE(PutFile(In(0, "new/empty.txt"), ""));
    ASSERT_TRUE(PutFile(In(0, "set/f1.bin"), RandomBytes(20000 + 4099, seed++)));
    ASSERT_TRUE(PutFile(In(0, "set/f2.bin"), testsupport::ReadFile(In(0, "set/f2.bin")) + RandomBytes(50000, seed++)));
    ASSERT_TRUE(PutFile(In(0, "set/f3.bin"), testsupport::ReadFile(In(0, "set/f3.bin")).substr(0, 1000)));
    ASSERT_TRUE(PollUntil([&] { return CShows({kStorageNoSpace}); })) << LogTails();
    std::this_thread::sleep_for(kFolderFullHold);
    EXPECT_FALSE(testsupport::Exists(In(kFullAgent, "set/to-long-name")));
    EXPECT_TRUE(CompareTrees(ReadTree(folders_[0], true), ReadTree(folders_[1], true), false).empty());

    if (GetParam().room == FullStorageCase::kGrow) {
        ASSERT_TRUE(Mount(64 * kStorageMiB, true));
    } else {
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
    }
    EXPECT_TRUE(AllEqual(kFolderRoomBack));
    // A failed placement is no removal by C's user: the link stays on every side.
    for (int i = 0; i < kStorageAgents; ++i)
        EXPECT_TRUE(S_ISLNK(testsupport::Lstat(In(i, "set/to-long-name")).st_mode)) << char('A' + i);
    EXPECT_TRUE(PollUntil([&] { return !CShows({kStorageNoSpace}); })) << LogTails();
    ASSERT_NE(agents_[kFullAgent]->Process(), nullptr);
    EXPECT_TRUE(agents_[kFullAgent]->Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// The room given back either way, for the rows with only C's folder on the volume.
const auto kFolderRoomWays = ::testing::Values(FullFolderCase{"SpaceIsFreed", FullStorageCase::kFree},
                                               FullFolderCase{"TheVolumeGrows", FullStorageCase::kGrow});
std::string FolderCaseName(const ::testing::TestParamInfo<FullFolderCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, FullStorageFolderTest, kFolderRoomWays, FolderCaseName);

// Only C's synced folder on the volume, with room for each of a peer's new
// files but not for all of them: C takes them all at once, and the placing
// of the last ones runs out of room as it writes. That is the folder's want
// of room, not a broken file: C shows it, and places them soon after the
// room comes back, long before its reset of failed downloads (a minute and
// more).

// Room for two of the files, each small enough to be sent whole.
constexpr uint64_t kPlacingLeft = 64 * 1024;
constexpr int kPlacingFiles = 4;
constexpr size_t kPlacingSize = 30000;
// Well under C's reset of failed downloads.
constexpr std::chrono::seconds kPlacingRoomBack{25};

class FullStoragePlacingTest : public FullStorageFixture, public ::testing::WithParamInterface<FullFolderCase> {};

TEST_P(FullStoragePlacingTest, APlacingThatRanOutOfRoomIsDoneSoonAfterTheRoomIsBack) {
    ASSERT_TRUE(Mount(16 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(true, true));
    uint32_t seed = 11;
    ASSERT_TRUE(PutFile(In(0, "set/f0.bin"), RandomBytes(20000, seed++)));
    ASSERT_TRUE(StartAllSynced());

    ASSERT_TRUE(FillVolume());
    ASSERT_NO_FATAL_FAILURE(Unfill(kPlacingLeft));
    const std::string staging = root_ / "staging";
    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    for (int i = 0; i < kPlacingFiles; ++i)
        ASSERT_TRUE(PutFile(staging + "/m" + std::to_string(i) + ".bin", RandomBytes(kPlacingSize, seed++)));
    // All at once: one folder moved in.
    ASSERT_EQ(::rename(staging.c_str(), In(0, "more").c_str()), 0);
    ASSERT_TRUE(PollUntil([&] { return CShows({kStorageNoSpace}); })) << LogTails();
    std::this_thread::sleep_for(kFolderFullHold);
    EXPECT_FALSE(CompareTrees(ReadTree(folders_[0], true), ReadTree(folders_[kFullAgent], true), false).empty())
        << "the volume had room for all of them";

    if (GetParam().room == FullStorageCase::kGrow) {
        ASSERT_TRUE(Mount(64 * kStorageMiB, true));
    } else {
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
    }
    EXPECT_TRUE(AllEqual(kPlacingRoomBack));
    EXPECT_TRUE(PollUntil([&] { return !CShows({kStorageNoSpace}); })) << LogTails();
    ASSERT_NE(agents_[kFullAgent]->Process(), nullptr);
    EXPECT_TRUE(agents_[kFullAgent]->Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Cases, FullStoragePlacingTest, kFolderRoomWays, FolderCaseName);

// C measures its drives at the default pace, once a minute. Its download of
// a peer's new file finds no room on the volume and is held until a
// measurement finds room; the one the failure asks for comes while the
// volume is still full. Freed later, with nothing of C's asking for a
// measurement then, the volume must still be found roomy within seconds: the
// held file comes well before the next measurement of the minute.
struct LongReadingsCase {
    const char* name;
    // Only C's synced folder on the volume, or its storage there too.
    bool folderOnly;
    // Bytes the filler leaves: with the storage there, room for C's saves
    // (so that neither a refused database write nor a failed state save
    // comes into it) but not for the file.
    uint64_t left;
};

std::ostream& operator<<(std::ostream& out, const LongReadingsCase& c) { return out << c.name; }

constexpr int kLongReadingInterval = 60;
constexpr size_t kLongReadingsFile = 2 * kStorageMiB;
// Far below the minute, far above a few seconds' wait for room.
constexpr std::chrono::seconds kLongReadingsRoomBack{20};

class FullStorageLongReadingsTest : public FullStorageFixture,
                                    public ::testing::WithParamInterface<LongReadingsCase> {};

TEST_P(FullStorageLongReadingsTest, AHeldDownloadGoesWithinSecondsOfTheRoomsReturn) {
    readingInterval_ = kLongReadingInterval;
    ASSERT_TRUE(Mount(16 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(true, GetParam().folderOnly));
    uint32_t seed = 21;
    ASSERT_TRUE(PutFile(In(0, "set/f0.bin"), RandomBytes(20000, seed++)));
    ASSERT_TRUE(StartAllSynced());

    ASSERT_TRUE(FillVolume());
    if (GetParam().left != 0) {
        ASSERT_NO_FATAL_FAILURE(Unfill(GetParam().left));
    }
    ASSERT_TRUE(PutFile(In(0, "set/held.bin"), RandomBytes(kLongReadingsFile, seed++)));
    ASSERT_TRUE(PollUntil([&] { return CShows({kStorageNoSpace}); })) << LogTails();
    std::this_thread::sleep_for(kFolderFullHold);
    EXPECT_FALSE(testsupport::Exists(In(kFullAgent, "set/held.bin")));

    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    EXPECT_TRUE(AllEqual(kLongReadingsRoomBack));
    EXPECT_TRUE(PollUntil([&] { return !CShows({kStorageNoSpace}); }, kLongReadingsRoomBack)) << LogTails();
    ASSERT_NE(agents_[kFullAgent]->Process(), nullptr);
    EXPECT_TRUE(agents_[kFullAgent]->Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Cases, FullStorageLongReadingsTest,
                         ::testing::Values(LongReadingsCase{"FolderOnlyOnTheVolume", true, 0},
                                           LongReadingsCase{"StorageOnTheVolumeToo", false, kStorageMiB}),
                         [](const ::testing::TestParamInfo<LongReadingsCase>& info) {
                             return std::string(info.param.name);
                         });

// C started on its full volume cannot write its settings file there. The
// file it has must stay whole, and once the volume has room C must write it
// and end its settings error by itself: nothing changes a setting to make it
// save, and the low-space warning of so small a volume never ends.
constexpr char kSettingsErrorShown[] = "activated error - code: 1000000000029";
constexpr char kSettingsErrorEnded[] = "removed error - code: 1000000000029";

class FullStorageStartTest : public FullStorageFixture {
protected:
    // The three agents hold one file, C's storage on a 16 MiB volume; C is
    // stopped.
    void SyncedThenCStopped(uint32_t seed) {
        ASSERT_TRUE(Mount(16 * kStorageMiB, false));
        ASSERT_NO_FATAL_FAILURE(MakeAgents(true, false));
        ASSERT_TRUE(PutFile(In(0, "set/a.bin"), RandomBytes(20000, seed)));
        for (const std::unique_ptr<Agent>& agent : agents_) agent->Launch();
        for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->WaitStarted());
        ASSERT_TRUE(StartC(true));
        ASSERT_TRUE(AllEqual(kStorageSpread));
        ASSERT_TRUE(agents_[kFullAgent]->Stop(SIGTERM));
    }
};

TEST_F(FullStorageStartTest, SettingsStayWholeAndTheirErrorEndsOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(SyncedThenCStopped(11));
    Agent& c = *agents_[kFullAgent];
    const std::string settings = c.Storage() + "/settings.dat";
    BencodedDict before;
    ASSERT_EQ(LoadGuardedDictFile(settings, &before), kGuardedLoaded);

    ASSERT_TRUE(LaunchCOnFullVolume());
    ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(kSettingsErrorShown) != std::string::npos; }))
        << LogTails();
    BencodedDict whileFull;
    ASSERT_EQ(LoadGuardedDictFile(settings, &whileFull), kGuardedLoaded);
    for (const auto& [key, value] : before.GetDictMap())
        EXPECT_NE(whileFull.Get(key.c_str()), nullptr) << key;

    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    ASSERT_TRUE(StartC(true));
    EXPECT_TRUE(PollUntil([&] { return c.LogSinceStart().find(kSettingsErrorEnded) != std::string::npos; }))
        << LogTails();
    BencodedDict after;
    EXPECT_EQ(LoadGuardedDictFile(settings, &after), kGuardedLoaded);
    for (const auto& [key, value] : before.GetDictMap()) EXPECT_NE(after.Get(key.c_str()), nullptr) << key;
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// C's state file has a damaged copy and C starts on its full volume: the
// copy cannot be written again there. Once the volume has room C must write
// it while it runs, so that a later damage of the file itself, in place as a
// failing medium leaves it, still leaves a state C starts from.
constexpr std::chrono::seconds kCopyRewritten{60};

TEST_F(FullStorageStartTest, ADamagedStateCopyIsWrittenAgainOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(SyncedThenCStopped(12));
    Agent& c = *agents_[kFullAgent];
    const std::string state = c.Storage() + "/sync.dat";
    ASSERT_EQ(LoadGuardedDictFile(state + ".old", nullptr), kGuardedLoaded);
    ASSERT_EQ(::truncate((state + ".old").c_str(), 100), 0);

    ASSERT_TRUE(LaunchCOnFullVolume());
    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    EXPECT_TRUE(PollUntil([&] { return LoadGuardedDictFile(state + ".old", nullptr) == kGuardedLoaded; },
                          kCopyRewritten))
        << LogTails();

    ASSERT_TRUE(c.Stop(SIGKILL));
    {
        const int fd = ::open(state.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string junk(16, '\x5a');
        const ssize_t wrote = ::pwrite(fd, junk.data(), junk.size(), testsupport::Lstat(state).st_size / 2);
        ::close(fd);
        ASSERT_EQ(wrote, ssize_t(junk.size()));
    }
    ASSERT_NE(LoadGuardedDictFile(state, nullptr), kGuardedLoaded);
    ASSERT_TRUE(StartC());
    EXPECT_TRUE(c.Process()->Running()) << LogTails();
    ASSERT_TRUE(PutFile(In(0, "set/b.bin"), RandomBytes(30000, 13)));
    EXPECT_TRUE(AllEqual(kStorageSpread));
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// Only C's synced folder on the volume, full before C first starts: C cannot
// write the folder's identifying file, so the folder cannot run and C closes
// every request of its peers unanswered. B, which has pieces to tell C of,
// must not ask again as fast as the link carries the question; once there
// is room C's folder runs and takes everything.
constexpr std::chrono::seconds kIdBlockedHold{20};
constexpr char kIdFileFailed[] = "Failed to create identifying .sync/ID file";
constexpr char kIncomingRequest[] = "recognized incoming PeerMessageConnection";
// C's two peers' state syncs and availability requests are each paced by a
// task of a second or more.
constexpr size_t kIdBlockedRequestsPerSecond = 10;

class FullStorageIdTest : public FullStorageFixture {};

TEST_F(FullStorageIdTest, NoPeerAsksAFolderThatCannotRunWithoutPause) {
    ASSERT_TRUE(Mount(16 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(true, true));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(PutFile(In(0, "set/f" + std::to_string(i) + ".bin"), RandomBytes(20000 + 4099 * i, 40 + i)));
    ASSERT_TRUE(FillVolume());
    for (const std::unique_ptr<Agent>& agent : agents_) agent->Launch();
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->WaitStarted());
    Agent& c = *agents_[kFullAgent];
    ASSERT_TRUE(PollUntil([&] { return c.LogSinceStart().find(kIdFileFailed) != std::string::npos; })) << LogTails();

    const size_t before = LinesWith(c.LogSinceStart(), kIncomingRequest).size();
    std::this_thread::sleep_for(kIdBlockedHold);
    const size_t during = LinesWith(c.LogSinceStart(), kIncomingRequest).size() - before;
    EXPECT_LT(during, kIdBlockedRequestsPerSecond * size_t(kIdBlockedHold.count())) << LogTails();

    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    EXPECT_TRUE(AllEqual(kStorageSpread));
    EXPECT_TRUE(c.Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// A folder of an accented name, synced on the three agents, that C's user
// renames into the other Unicode form of its name (A's user too, in a row)
// while A's user adds and changes files in it, and C's volume is full: C
// killed first and started on the full volume, or left running, its watcher
// holding the rename back (a custom delay), so that A's files reach C before
// C knows the folder's new spelling. The room comes back a few seconds
// later. Every agent must end with the folder's files byte for byte under
// one folder of that name, spelled on each disk as its user left it, well
// before C's retry of failed disk steps (five minutes), and C's local API
// must list no name clash for it.
struct RespelledCase {
    const char* name;
    // C is killed before its user renames the folder, else it runs.
    bool killed;
    // A's user renames the folder on A's disk too.
    bool onA;
    // Only C's synced folder is on the volume, else its storage too.
    bool folderOnly;
};

std::ostream& operator<<(std::ostream& out, const RespelledCase& c) { return out << c.name; }

const std::string kRespelledComposed = "caf\xc3\xa9", kRespelledDecomposed = "cafe\xcc\x81";
// C's watcher holds the renamed folder back this long (seconds): A's files
// come first.
constexpr char kRespelledHeldBack[] = "{\"caf*\": 45}";
// From the room's return to every folder alike: well within C's retry.
constexpr std::chrono::seconds kRespelledRoomBack{90};
// What C does after the last file arrives comes in steps: the folders must
// hold for this long.
constexpr std::chrono::seconds kRespelledSteady{5};
// The folder warning of a name taken by the other form of it.
constexpr const char* kRespelledNameTaken = "\"warning_type\":35";

class FullStorageRespelledTest : public FullStorageFixture, public ::testing::WithParamInterface<RespelledCase> {
protected:
    using Layout = FolderContent;

    // Every folder holds layout, the folder spelled on each disk as
    // spellings says, for kRespelledSteady.
    ::testing::AssertionResult AllHold(const Layout& layout, const std::vector<std::string>& spellings) {
        std::string difference;
        std::chrono::steady_clock::time_point since{};
        const bool held = PollUntil(
            [&] {
                if (!Holds(layout, spellings, difference)) {
                    since = {};
                    return false;
                }
                const auto now = std::chrono::steady_clock::now();
                if (since == std::chrono::steady_clock::time_point{}) since = now;
                return now - since >= kRespelledSteady;
            },
            kRespelledRoomBack);
        if (held) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << difference << LogTails();
    }

    // C's folders as its local API lists them, warnings included.
    std::string FoldersOfC() const {
        return agents_[kFullAgent]->FoldersListing(apiPort_, kStorageUser, kStoragePassword, root_.path());
    }

private:
    bool Holds(const Layout& layout, const std::vector<std::string>& spellings, std::string& difference) const {
        for (int i = 0; i < kStorageAgents; ++i) {
            Layout expected;
            for (const auto& [path, bytes] : layout)
                expected[spellings[size_t(i)] + path.substr(kRespelledComposed.size())] = bytes;
            const Layout found = FolderContentOf(folders_[size_t(i)]);
            if (found != expected || !PartialFiles(folders_[size_t(i)]).empty()) {
                difference = std::string(1, char('A' + i)) + " holds\n" + DescribeContent(found) + "expected\n" +
                             DescribeContent(expected);
                return false;
            }
        }
        return true;
    }
};

TEST_P(FullStorageRespelledTest, AFolderRespelledWhileTheVolumeIsFullKeepsEveryFile) {
    const RespelledCase& c = GetParam();
    ASSERT_TRUE(Mount(16 * kStorageMiB, false));
    ASSERT_NO_FATAL_FAILURE(MakeAgents(true, c.folderOnly));
    Agent& agentC = *agents_[kFullAgent];
    if (!c.killed) {
        ASSERT_TRUE(PutFile(agentC.Storage() + "/FileDelayConfig", kRespelledHeldBack));
    }
    // Names composed; each disk's spelling replaces the first component.
    Layout layout{{kRespelledComposed, "/"}, {kRespelledComposed + "/sub", "/"}};
    uint32_t seed = 31;
    for (int i = 0; i < 4; ++i)
        layout[kRespelledComposed + "/f" + std::to_string(i) + ".bin"] = RandomBytes(20000 + 4099 * i, seed++);
    layout[kRespelledComposed + "/sub/g.bin"] = RandomBytes(9000, seed++);
    for (const auto& [path, bytes] : layout)
        if (bytes != "/") {
            ASSERT_TRUE(PutFile(In(0, path), bytes));
        }
    ASSERT_TRUE(StartAllSynced());

    if (c.killed) {
        ASSERT_TRUE(agentC.Stop(SIGKILL));
    } else {
        ASSERT_TRUE(FillVolume());
    }
    std::vector<std::string> spellings(kStorageAgents, kRespelledComposed);
    for (const int agent : {0, kFullAgent}) {
        if (agent == 0 && !c.onA) continue;
        ASSERT_EQ(::rename(In(agent, kRespelledComposed).c_str(), In(agent, kRespelledDecomposed).c_str()), 0);
        spellings[size_t(agent)] = kRespelledDecomposed;
    }
    // A's user adds a file to the folder and changes one; once B holds
    // both, so does A's index.
    const std::string added = RandomBytes(30000, seed++), changed = RandomBytes(25000, seed++);
    layout[kRespelledComposed + "/added.bin"] = added;
    layout[kRespelledComposed + "/f1.bin"] = changed;
    ASSERT_TRUE(PutFile(In(0, spellings[0] + "/added.bin"), added));
    ASSERT_TRUE(PutFile(In(0, spellings[0] + "/f1.bin"), changed));
    ASSERT_TRUE(PollUntil([&] {
        return testsupport::ReadFile(In(1, kRespelledComposed + "/added.bin")) == added &&
               testsupport::ReadFile(In(1, kRespelledComposed + "/f1.bin")) == changed;
    })) << LogTails();

    if (!c.killed) {
        std::this_thread::sleep_for(kFolderFullHold);
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
    } else if (c.folderOnly) {
        ASSERT_TRUE(FillVolume());
        ASSERT_TRUE(StartC());
        std::this_thread::sleep_for(kFolderFullHold);
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
    } else {
        ASSERT_TRUE(LaunchCOnFullVolume());
        ASSERT_NO_FATAL_FAILURE(Unfill(0));
        ASSERT_TRUE(StartC(true));
    }
    // A file A's user writes once the room is back: when it is on C, C has
    // been told of what came before it.
    const std::string after = RandomBytes(12000, seed++);
    ASSERT_TRUE(PutFile(In(0, spellings[0] + "/after.bin"), after));
    layout[kRespelledComposed + "/after.bin"] = after;
    EXPECT_TRUE(AllHold(layout, spellings));
    // C's user's own folder is no clash once it is one folder again.
    const std::string folders = FoldersOfC();
    EXPECT_NE(folders.find("\"warnings\":"), std::string::npos) << "C's local API: " << folders;
    EXPECT_EQ(folders.find(kRespelledNameTaken), std::string::npos) << folders;
    ASSERT_NE(agentC.Process(), nullptr);
    EXPECT_TRUE(agentC.Process()->Running());
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullStorageRespelledTest,
    ::testing::Values(RespelledCase{"KilledFolderOnly", true, false, true},
                      RespelledCase{"KilledRespelledOnATooFolderOnly", true, true, true},
                      RespelledCase{"KilledStorageToo", true, false, false},
                      RespelledCase{"RunningFolderOnly", false, false, true},
                      RespelledCase{"RunningStorageToo", false, false, false}),
    [](const ::testing::TestParamInfo<RespelledCase>& info) { return std::string(info.param.name); });


// Long enough for C to index its user's files and for its peers to ask.
constexpr std::chrono::seconds kUnstoredHold{10};
// From the room's return to every peer holding C's files: a save, the
// folder's return and a merge, far below the periodic state sync.
constexpr std::chrono::seconds kUnstoredRoomBack{30};

// C's user adds files while C's volume is full: their rows fit neither the
// applied-changes journal nor the database. Its peers must not learn of them
// while no save stored them, else a kill costs C the versions it announced:
// restarted, it indexes them again as new, older versions and wants back
// from its peers what it forgot, which they cannot serve. All three are
// killed; once the volume has room every folder holds the user's bytes. Left
// running instead, with no periodic scan and the agents' own notice
// intervals, C tells its peers once a save stored the rows: they get the
// files within seconds of the room's return, not at the periodic state sync.
class FullStorageAnnounceTest : public FullStorageFixture {
protected:
    // The files C's user writes while C stands still and the volume fills
    // after him; C shows the database's error and no peer gets any of them
    // while it lasts.
    void WriteWhileFull(bool rescans, bool ownNoticeIntervals) {
        constexpr int kFiles = 24;
        ASSERT_TRUE(Mount(48 * kStorageMiB, false));
        ASSERT_NO_FATAL_FAILURE(MakeAgents(rescans, false, false, ownNoticeIntervals));
        Agent& c = *agents_[kFullAgent];
        // C's log outside the volume, so that what C did while full can be read.
        const std::string outside = root_ / "C-sync.log";
        ASSERT_TRUE(testsupport::WriteFile(outside, ""));
        ASSERT_EQ(::symlink(outside.c_str(), (c.Storage() + "/sync.log").c_str()), 0);
        uint32_t seed = 21;
        ASSERT_TRUE(PutFile(In(0, "set/f0.bin"), RandomBytes(20000, seed++)));
        ASSERT_TRUE(StartAllSynced());
        // The saves of the start done (every five seconds): the user's change is
        // the first thing to meet the full volume.
        std::this_thread::sleep_for(std::chrono::seconds(7));

        ASSERT_TRUE(c.Process()->Signal(SIGSTOP));
        for (int i = 0; i < kFiles; ++i) {
            written_.emplace_back("from-c/n" + std::to_string(i) + ".bin", RandomBytes(3000 + 977 * i, seed++));
            ASSERT_TRUE(PutFile(In(kFullAgent, written_.back().first), written_.back().second));
        }
        ASSERT_TRUE(FillVolume());
        ASSERT_TRUE(c.Process()->Signal(SIGCONT));
        const auto anyHeldByAPeer = [&] {
            for (int i = 0; i < kStorageAgents; ++i)
                if (i != kFullAgent) {
                    for (const auto& [path, bytes] : written_)
                        if (testsupport::Exists(In(i, path))) return true;
                }
            return false;
        };
        ASSERT_TRUE(PollUntil([&] { return CShows({kStorageDbError}); })) << LogTails();
        EXPECT_FALSE(PollUntil(anyHeldByAPeer, kUnstoredHold)) << LogTails();
    }
    bool HeldBy(int agent) const {
        for (const auto& [path, bytes] : written_)
            if (testsupport::ReadFile(In(agent, path)) != bytes) return false;
        return true;
    }

    std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(FullStorageAnnounceTest, AChangeNoSaveStoredIsNotAnnouncedAndSurvivesAKill) {
    ASSERT_NO_FATAL_FAILURE(WriteWhileFull(true, false));
    Agent& c = *agents_[kFullAgent];
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->Stop(SIGKILL));

    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    for (int i = 0; i < kStorageAgents; ++i) ASSERT_TRUE(i == kFullAgent ? StartC() : agents_[size_t(i)]->Start());
    EXPECT_TRUE(AllEqual(kStorageSpread));
    for (int i = 0; i < kStorageAgents; ++i) EXPECT_TRUE(HeldBy(i)) << char('A' + i);
    // No version C's peers hold is one C forgot.
    EXPECT_TRUE(LinesWith(c.LogSinceStart(), "was updated, current state").empty()) << LogTails();
    for (int i = 0; i < kStorageAgents; ++i) EXPECT_TRUE(ArchivedContents(folders_[size_t(i)]).empty()) << char('A' + i);
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

TEST_F(FullStorageAnnounceTest, AChangeNoSaveStoredGoesToEveryPeerOnceTheVolumeHasRoom) {
    ASSERT_NO_FATAL_FAILURE(WriteWhileFull(false, true));
    ASSERT_NO_FATAL_FAILURE(Unfill(0));
    EXPECT_TRUE(AllEqual(kUnstoredRoomBack));
    for (int i = 0; i < kStorageAgents; ++i) EXPECT_TRUE(HeldBy(i)) << char('A' + i);
    for (int i = 0; i < kStorageAgents; ++i) EXPECT_TRUE(ArchivedContents(folders_[size_t(i)]).empty()) << char('A' + i);
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
