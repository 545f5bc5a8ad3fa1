#pragma once
// What the mounted tests of the on-demand volume share: whether this
// machine can mount a volume at all (the tests skip with the reason when it
// cannot), the mount table read without touching a mount, and an agent
// governed by the test console whose folders are on demand.
//
// Threads: the test thread only.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ConsolePolicyAgent.h"
#include "e2e/TwoAgents.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {

inline constexpr std::chrono::seconds kVolumeStep{30};

// Why no volume can be mounted here; empty when one can. Root mounts
// directly (a probe mount without a server shows it may); others need the
// setuid helper.
inline std::string MountUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
    if (::geteuid() != 0) {
        ::close(fd);
        struct stat helper {};
        if (::stat("/usr/bin/fusermount3", &helper) != 0 || (helper.st_mode & S_ISUID) == 0 || helper.st_uid != 0)
            return "not root and no setuid fusermount3";
        return "";
    }
    testsupport::TempDir dir("fuse-probe-");
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    std::string reason;
    if (::mount("probe", dir.path().c_str(), "fuse.probe", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        reason = std::string("mounting is not permitted here: ") + std::strerror(errno);
    else
        ::umount2(dir.path().c_str(), MNT_DETACH);
    ::close(fd);
    return reason;
}

// Standard output of a command line (the test's own fixed texts only).
inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// "TYPE OPTIONS" of the mount at path as findmnt shows it; empty when none.
inline std::string Findmnt(const std::string& path) {
    return Shell("findmnt -n -o FSTYPE,OPTIONS --mountpoint " + Quoted(path));
}

inline bool IsOurMount(const std::string& path) { return Findmnt(path).rfind("fuse.orvantifs ", 0) == 0; }

// Whether the mount table lists something at path, read directly: no tool
// that may look at a mount without a server.
inline bool MountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == path) return true;
    }
    return false;
}

// Detaches whatever is mounted at path until nothing is (bounded).
inline void DetachAll(const std::string& path) {
    for (int i = 0; i < 20 && MountedAt(path); ++i) ::umount2(path.c_str(), MNT_DETACH);
}

// The minor device numbers of the volumes mounted at path: each names its
// kernel connection.
inline std::vector<std::string> ConnectionsAt(const std::string& path) {
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == path && device.rfind("0:", 0) == 0)
            found.push_back(device.substr(2));
    }
    return found;
}

// Ends the kernel connections: a request the server read and never
// answers otherwise holds its caller, and a caller inside the server keeps
// even a killed server from ending. The control file system is mounted for
// this only when it is not.
inline void AbortConnections(const std::vector<std::string>& connections) {
    if (connections.empty()) return;
    const std::string control = "/sys/fs/fuse/connections";
    const bool mountedHere = !MountedAt(control) && ::mount("fusectl", control.c_str(), "fusectl", 0, nullptr) == 0;
    for (const std::string& connection : connections) std::ofstream(control + "/" + connection + "/abort") << "1";
    if (mountedHere) ::umount2(control.c_str(), MNT_DETACH);
}

// The agent of the test console with on-demand folders; skipped where no
// volume can be mounted, and no mount of its folders outlives a test.
class FuseAgentTest : public ConsolePolicyAgentTest {
protected:
    void SetUp() override {
        const std::string reason = MountUnusable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ConsolePolicyAgentTest::SetUp();
    }
    void TearDown() override {
        // Never leave a mount behind, whatever the test did.
        std::vector<std::string> connections;
        for (const std::string& point : mountPoints_) {
            for (const std::string& connection : ConnectionsAt(point)) connections.push_back(connection);
            DetachAll(point);
        }
        // An agent stuck in a request to its own volume ends only once the
        // connection is gone.
        if (agent_ && agent_->Process() != nullptr && agent_->Process()->Signal(SIGKILL)) {
            (void)agent_->Process()->WaitExit(std::chrono::seconds(10));
            if (agent_->Process()->Running()) AbortConnections(connections);
        }
        if (agent_) ConsolePolicyAgentTest::TearDown();
    }

    // An on-demand job whose volume is mounted at point; extra: more members.
    std::string OnDemandJob(int64_t jid, const std::string& secret, const std::string& point, const std::string& name,
                            const std::string& extra = "") {
        mountPoints_.push_back(point);
        return SyncJob(jid, secret, point, name, ",\"system_native_placeholders\":1,\"preferences\":{}" + extra);
    }
    // The storage folder the agent keeps for the volume at point.
    static std::string CacheOf(const std::string& point) {
        const size_t slash = point.rfind('/');
        return point.substr(0, slash) + "/." + point.substr(slash + 1) + ".cache";
    }
    bool WaitMounted(const std::string& point) {
        return PollUntil([&] { return IsOurMount(point); }, kVolumeStep);
    }
    bool WaitUnmounted(const std::string& point, std::chrono::seconds limit = kVolumeStep) {
        return PollUntil([&] { return Findmnt(point).empty(); }, limit);
    }
    // A status report from the agent names the error code.
    bool WaitErrorReported(const std::string& code) {
        return console_->WaitUntil(
            [&](const std::vector<testsupport::TestConsole::Frame>& frames) {
                for (const testsupport::TestConsole::Frame& frame : frames)
                    if (frame.incoming && frame.payload.find("\"" + code + "\"") != std::string::npos) return true;
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kVolumeStep));
    }
    // Starts the agent connected and hands it the folders policy; the
    // folders' setting makes them on demand, settings: more of them;
    // globals: more members of the agent's configuration, each with a
    // trailing comma.
    void StartWith(const std::vector<std::string>& jobs, const std::string& settings = "",
                   const std::string& globals = "") {
        console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
        const size_t from = FrameCount();
        ASSERT_TRUE(StartAgent("", {}, globals));
        // A restarted agent may take a while to be let in again. One that
        // saved a policy before it was killed waits for the next policy, not
        // for an approval: the policy goes once it says hello.
        ASSERT_TRUE(WaitHello(from, std::chrono::duration_cast<std::chrono::milliseconds>(kStepDeadline)))
            << Context();
        std::string items;
        for (const std::string& job : jobs) items += (items.empty() ? "" : ",") + job;
        // A new id each start: one the agent saved already is not applied again.
        const int64_t id = startPolicyId_;
        startPolicyId_ += 10;
        console_->Send(testsupport::TestConsole::Policy(
            id, "\"advanced_settings\":{\"system_native_placeholders\":true" + settings + "},\"folders\":{\"items\":[" +
                    items + "]}"));
        ASSERT_TRUE(WaitApplied(id)) << Context();
    }

    std::vector<std::string> mountPoints_;
    int64_t startPolicyId_ = 2;
};

}  // namespace e2e
