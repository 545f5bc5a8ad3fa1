// Ordinary tools at work in an agent's mounted on-demand folder, with a
// second agent on loopback holding files: listing, reading with the
// download it waits for, a program kept from downloading, files, folders,
// FIFOs, links, removal and renames reaching the peer, locks, statfs and
// attributes, and no folder added on, inside or around the volume. Each
// tool runs as a process of its own; its errors are read from what it
// prints (the text of the errno it got). Skipped, with the reason, where
// this machine cannot mount a volume.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/CloudFolderText.h"
#include "e2e/FuseE2e.h"
#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace e2e {
namespace {

constexpr const char* kApiUser = "admin";
constexpr const char* kApiPassword = "volume-pw";

std::string ToolPath(const std::string& name) { return "/usr/bin/" + name; }

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The tool ended with an error and printed the text of err.
::testing::AssertionResult FailedWith(const testsupport::ToolRun& run, int err) {
    if (!run.exit.has_value()) return ::testing::AssertionFailure() << "did not end: " << run.output;
    if (*run.exit == 0) return ::testing::AssertionFailure() << "succeeded: " << run.output;
    if (run.output.find(std::strerror(err)) == std::string::npos)
        return ::testing::AssertionFailure() << "not \"" << std::strerror(err) << "\": " << run.output;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Succeeded(const testsupport::ToolRun& run) {
    if (run.exit == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << (run.exit ? std::to_string(*run.exit) : "none") << ": "
                                         << run.output;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class FuseToolsE2ETest : public FuseAgentTest {
protected:
    void TearDown() override {
        if (peer_ && peer_->Process() != nullptr) (void)peer_->Stop(SIGKILL);
        FuseAgentTest::TearDown();
    }

    // A's on-demand folder mounted at point_; with a peer, B holds the
    // same folder and the two have merged their trees once. globals: more
    // members of A's configuration.
    void StartVolume(bool withPeer, const std::string& globals = "", const std::string& point = "") {
        point_ = point.empty() ? Dir("od") : point;
        secret_ = NewSecret();
        testsupport::HeldLoopbackPort held;
        ASSERT_NE(held.port(), 0);
        const uint16_t peerPort = held.port();
        held.Release();
        ASSERT_NO_FATAL_FAILURE(StartWith({OnDemandJob(1, secret_, point_, "od")}, "", globals));
        ASSERT_TRUE(WaitMounted(point_)) << Findmnt(point_) << Context();
        if (!withPeer) return;
        peer_ = std::make_unique<Agent>("peer", root_ / "peer");
        peerDir_ = Dir("peer-folder");
        std::filesystem::create_directories(peerDir_);
        peer_->Configure(peerPort, port_, {{peerDir_, secret_}});
        ASSERT_TRUE(peer_->Start());
        ASSERT_TRUE(
            PollUntil([&] { return peer_->Log().find("State sync finished") != std::string::npos; }, kStepDeadline))
            << PeerTail();
    }

    // The last lines of B's log, for failures.
    std::string PeerTail() const {
        if (!peer_) return "";
        const std::string log = peer_->Log();
        size_t at = log.size();
        for (int lines = 0; lines < 40 && at != std::string::npos && at > 0; ++lines) at = log.rfind('\n', at - 1);
        return "\npeer:\n" + (at == std::string::npos ? log : log.substr(at + 1));
    }

    std::string InVolume(const std::string& relative) const { return point_ + "/" + relative; }
    std::string InStorage(const std::string& relative) const { return CacheOf(point_) + "/" + relative; }
    std::string InPeer(const std::string& relative) const { return peerDir_ + "/" + relative; }

    // The volume shows the name (a file of B's once the agents have
    // exchanged their trees, a local one once A has seen it).
    ::testing::AssertionResult WaitShown(const std::string& relative) {
        if (PollUntil([&] { return Exists(InVolume(relative)); }, kStepDeadline)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << relative << " is not shown in the volume\n"
                                             << Context() << PeerTail();
    }
    // B holds the bytes at relative.
    ::testing::AssertionResult WaitAtPeer(const std::string& relative, const std::string& bytes) {
        if (PollUntil([&] { return IsFile(InPeer(relative)) && testsupport::ReadFile(InPeer(relative)) == bytes; },
                      kStepDeadline))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << relative << " did not reach the peer\n" << Context() << PeerTail();
    }
    ::testing::AssertionResult WaitGoneAtPeer(const std::string& relative) {
        if (PollUntil([&] { return !Exists(InPeer(relative)); }, kStepDeadline))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << relative << " is still at the peer\n" << Context() << PeerTail();
    }
    // A file of B's, shown in A's volume and not on A's disk.
    void PeerHolds(const std::string& relative, const std::string& bytes) {
        ASSERT_TRUE(PutFile(InPeer(relative), bytes));
        ASSERT_TRUE(WaitShown(relative));
        // B may have announced the file while it was still being written:
        // the whole of it is what a reader asks for.
        ASSERT_TRUE(PollUntil(
            [&] {
                struct stat st {};
                return ::stat(InVolume(relative).c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == bytes.size();
            },
            kStepDeadline))
            << relative << " is not shown whole in the volume\n" << Context() << PeerTail();
        ASSERT_FALSE(Exists(InStorage(relative)));
    }
    // A file on A's disk, shown in the volume.
    void StorageHolds(const std::string& relative, const std::string& bytes) {
        ASSERT_TRUE(PutFile(InStorage(relative), bytes));
        ASSERT_TRUE(WaitShown(relative));
    }

    testsupport::ToolRun Tool(const std::string& name, const std::vector<std::string>& args) {
        return testsupport::RunTool(ToolPath(name), root_.path(), args);
    }

    std::string point_;
    std::string secret_;
    std::string peerDir_;
    std::unique_ptr<Agent> peer_;
};

TEST_F(FuseToolsE2ETest, TheRootListsTreeOnlyNamesThenLocalNamesInByteOrderWithoutItsSyncFolder) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_TRUE(std::filesystem::is_directory(InStorage(".sync")));
    for (const char* name : {"zeta.txt", "Alpha.txt", "beta.txt", ".hidden", "sub/.sync/kept"})
        ASSERT_NO_FATAL_FAILURE(StorageHolds(name, name));
    for (const char* name : {"peer-b.bin", "peer-a.bin"}) ASSERT_NO_FATAL_FAILURE(PeerHolds(name, name));

    // -f: the order the volume gives, dot names included.
    const testsupport::ToolRun root = Tool("ls", {"-f", "-1", point_});
    ASSERT_TRUE(Succeeded(root));
    const std::vector<std::string> names = SplitLines(root.output);
    ASSERT_EQ(names.size(), 9u) << root.output;
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    // The tree-only names, in the tree's order.
    EXPECT_EQ((std::set<std::string>{names[2], names[3]}), (std::set<std::string>{"peer-a.bin", "peer-b.bin"}))
        << root.output;
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{".hidden", "Alpha.txt", "beta.txt", "sub", "zeta.txt"}))
        << root.output;
    // Below the root, ".sync" is a name like any other.
    const testsupport::ToolRun sub = Tool("ls", {"-f", "-1", InVolume("sub")});
    ASSERT_TRUE(Succeeded(sub));
    EXPECT_EQ(SplitLines(sub.output), (std::vector<std::string>{".", "..", ".sync"}));
    EXPECT_FALSE(Exists(InStorage("peer-a.bin")));
}

TEST_F(FuseToolsE2ETest, ReadingAFileOnlyThePeerHoldsWaitsForItsDownloadAndGivesThePeersBytes) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 105);
    ASSERT_NO_FATAL_FAILURE(PeerHolds("big.bin", bytes));

    const testsupport::ToolRun read = Tool("cat", {InVolume("big.bin")});
    ASSERT_EQ(read.exit, 0) << read.output.substr(0, 200) << Context();
    EXPECT_EQ(read.output.size(), bytes.size());
    EXPECT_EQ(Sha256Hex(read.output), Sha256Hex(bytes));
    EXPECT_EQ(Sha256Hex(testsupport::ReadFile(InStorage("big.bin"))), Sha256Hex(bytes));
}

TEST_F(FuseToolsE2ETest, AProgramOnTheDownloadBlockListGetsEaccesAndNothingIsDownloaded) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("blocked.bin", RandomBytes(64 * 1024, 7)));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("allowed.bin", "read by cat"));
    // cat under a name the default list holds.
    const std::string blocked = Dir("tools/updatedb");
    std::filesystem::create_directories(Dir("tools"));
    std::filesystem::copy_file(ToolPath("cat"), blocked);
    std::filesystem::permissions(blocked, std::filesystem::perms::owner_all);

    const testsupport::ToolRun refused = testsupport::RunTool(blocked, root_.path(), {InVolume("blocked.bin")});
    EXPECT_TRUE(FailedWith(refused, EACCES));
    // Once another program's download has come, none of the blocked one
    // has started.
    const testsupport::ToolRun allowed = Tool("cat", {InVolume("allowed.bin")});
    EXPECT_TRUE(Succeeded(allowed));
    EXPECT_EQ(allowed.output, "read by cat");
    EXPECT_FALSE(Exists(InStorage("blocked.bin")));
    EXPECT_TRUE(PartialFiles(CacheOf(point_)).empty());
}

TEST_F(FuseToolsE2ETest, FilesAndFoldersMadeThroughTheVolumeAreTrackedAndReachThePeer) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    const std::string bytes = RandomBytes(200 * 1024, 11);
    ASSERT_TRUE(PutFile(Dir("outside/new.bin"), bytes));

    EXPECT_TRUE(Succeeded(Tool("cp", {Dir("outside/new.bin"), InVolume("new.bin")})));
    EXPECT_TRUE(Succeeded(Tool("mkdir", {InVolume("made")})));
    EXPECT_TRUE(Succeeded(Tool("cp", {Dir("outside/new.bin"), InVolume("made/inner.bin")})));
    EXPECT_EQ(testsupport::ReadFile(InStorage("new.bin")), bytes);
    EXPECT_TRUE(std::filesystem::is_directory(InStorage("made")));
    EXPECT_TRUE(WaitAtPeer("new.bin", bytes));
    EXPECT_TRUE(WaitAtPeer("made/inner.bin", bytes));
}

TEST_F(FuseToolsE2ETest, AHardLinkMadeThroughTheVolumeSharesItsNumberAndReachesThePeer) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("first.txt", "linked bytes"));
    // Read once: on disk and tracked.
    ASSERT_EQ(Tool("cat", {InVolume("first.txt")}).output, "linked bytes");

    EXPECT_TRUE(Succeeded(Tool("ln", {InVolume("first.txt"), InVolume("second.txt")})));
    const testsupport::ToolRun first = Tool("stat", {"-c", "%i %h", InVolume("first.txt")});
    const testsupport::ToolRun second = Tool("stat", {"-c", "%i %h", InVolume("second.txt")});
    EXPECT_EQ(Trimmed(first.output), Trimmed(second.output));
    EXPECT_EQ(Trimmed(second.output).substr(Trimmed(second.output).find(' ') + 1), "2") << second.output;
    EXPECT_TRUE(WaitAtPeer("second.txt", "linked bytes"));
}

TEST_F(FuseToolsE2ETest, AFifoMadeThroughTheVolumeGetsNoEntry) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    EXPECT_TRUE(Succeeded(Tool("mkfifo", {InVolume("pipe")})));
    EXPECT_EQ(Trimmed(Tool("stat", {"-c", "%F", InVolume("pipe")}).output), "fifo");
    struct stat st {};
    EXPECT_TRUE(::lstat(InStorage("pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // A file made after it reaches the peer; the FIFO never does.
    ASSERT_TRUE(PutFile(Dir("outside/after.txt"), "after the fifo"));
    EXPECT_TRUE(Succeeded(Tool("cp", {Dir("outside/after.txt"), InVolume("after.txt")})));
    EXPECT_TRUE(WaitAtPeer("after.txt", "after the fifo"));
    EXPECT_FALSE(Exists(InPeer("pipe")));
}

TEST_F(FuseToolsE2ETest, RmdirOfAFolderWhoseTrackedChildIsNotOnDiskIsNotEmpty) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("keep/child.bin", "the peer's child"));

    EXPECT_TRUE(FailedWith(Tool("rmdir", {InVolume("keep")}), ENOTEMPTY));
    EXPECT_TRUE(Exists(InVolume("keep/child.bin")));
    EXPECT_EQ(testsupport::ReadFile(InPeer("keep/child.bin")), "the peer's child");
}

TEST_F(FuseToolsE2ETest, AFolderRenamedIntoItsOwnSubfolderIsRefusedAndNothingMoves) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("outer/inner/f.txt", "stays"));

    // mv names rename's EINVAL this way.
    const testsupport::ToolRun moved = Tool("mv", {InVolume("outer"), InVolume("outer/inner/")});
    EXPECT_NE(moved.exit, 0);
    EXPECT_NE(moved.output.find("to a subdirectory of itself"), std::string::npos) << moved.output;
    EXPECT_TRUE(Exists(InVolume("outer/inner/f.txt")));
    EXPECT_FALSE(Exists(InVolume("outer/inner/outer")));
    EXPECT_FALSE(Exists(InStorage("outer/inner/outer")));
    EXPECT_EQ(testsupport::ReadFile(InPeer("outer/inner/f.txt")), "stays");
    EXPECT_FALSE(Exists(InPeer("outer/inner/outer")));
}

TEST_F(FuseToolsE2ETest, UnlinkingAndRenamingAPlaceholderReachThePeer) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(true));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("gone.bin", "removed at A"));
    ASSERT_NO_FATAL_FAILURE(PeerHolds("old.bin", "renamed at A"));

    EXPECT_TRUE(Succeeded(Tool("rm", {InVolume("gone.bin")})));
    EXPECT_TRUE(Succeeded(Tool("mv", {InVolume("old.bin"), InVolume("new.bin")})));
    EXPECT_FALSE(Exists(InVolume("gone.bin")));
    EXPECT_FALSE(Exists(InVolume("old.bin")));
    EXPECT_TRUE(Exists(InVolume("new.bin")));
    EXPECT_TRUE(WaitGoneAtPeer("gone.bin"));
    // Only B holds the bytes: it takes new.bin from its own archived old.bin.
    EXPECT_TRUE(WaitAtPeer("new.bin", "renamed at A"));
    EXPECT_TRUE(WaitGoneAtPeer("old.bin"));
    // The moved placeholder still reads, from B.
    EXPECT_EQ(Tool("cat", {InVolume("new.bin")}).output, "renamed at A") << Context() << PeerTail();
}

TEST_F(FuseToolsE2ETest, ALockHeldThroughOneOpenFileFailsAnotherNonBlockingAttempt) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(false));
    ASSERT_NO_FATAL_FAILURE(StorageHolds("locked.txt", "lock me"));
    const std::string file = InVolume("locked.txt");
    // flock -n ends with 75 when the lock is held elsewhere.
    auto attempt = [&] { return Tool("flock", {"-n", "-E", "75", file, "true"}).exit; };

    auto holder = std::make_unique<testsupport::AgentProcess>(ToolPath("flock"), root_.path(),
                                                              std::vector<std::string>{"-x", file, "sleep", "120"});
    EXPECT_TRUE(PollUntil([&] { return attempt() == 75; }, kStepDeadline)) << holder->Output() << Context();
    // Its descriptor closed with it: the lock is free again.
    ASSERT_TRUE(holder->Signal(SIGKILL));
    holder.reset();
    EXPECT_TRUE(PollUntil([&] { return attempt() == 0; }, kStepDeadline)) << Context();
}

TEST_F(FuseToolsE2ETest, TheVolumesStatfsIsTheStorageFolders) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(false));
    // Block sizes, totals and free counts, and the longest name. The free
    // counts move with every other writer on this machine's disk, between
    // the two readings too: they must agree to within 1 % of the totals,
    // the rest exactly.
    const std::vector<std::string> format{"-f", "-c", "%S %s %b %f %a %c %d %l"};
    std::string volume, storage;
    auto read = [&](const std::string& path) {
        std::vector<std::string> args = format;
        args.push_back(path);
        return Trimmed(Tool("stat", args).output);
    };
    auto numbers = [](const std::string& text) {
        std::vector<unsigned long long> values;
        std::istringstream in(text);
        for (unsigned long long v = 0; in >> v;) values.push_back(v);
        return values;
    };
    auto close = [](unsigned long long a, unsigned long long b, unsigned long long total) {
        return (a > b ? a - b : b - a) <= total / 100;
    };
    EXPECT_TRUE(PollUntil(
        [&] {
            volume = read(point_);
            storage = read(CacheOf(point_));
            const std::vector<unsigned long long> v = numbers(volume), s = numbers(storage);
            if (v.size() != 8 || s.size() != 8) return false;
            for (const size_t exact : {0, 1, 2, 5, 7})
                if (v[exact] != s[exact]) return false;
            return close(v[3], s[3], s[2]) && close(v[4], s[4], s[2]) && close(v[6], s[6], s[5]);
        },
        kStepDeadline))
        << "volume: " << volume << "\nstorage folder: " << storage;
}

TEST_F(FuseToolsE2ETest, AUserAttributeSetThroughTheVolumeIsReadBack) {
    ASSERT_NO_FATAL_FAILURE(StartVolume(false));
    ASSERT_NO_FATAL_FAILURE(StorageHolds("noted.txt", "with a note"));

    EXPECT_TRUE(Succeeded(Tool("setfattr", {"-n", "user.note", "-v", "set through the volume", InVolume("noted.txt")})));
    const testsupport::ToolRun read = Tool("getfattr", {"--absolute-names", "--only-values", "-n", "user.note", InVolume("noted.txt")});
    EXPECT_EQ(read.exit, 0) << read.output;
    EXPECT_EQ(read.output, "set through the volume");
}

TEST_F(FuseToolsE2ETest, NoFolderIsAddedInsideOnOrAroundTheMountPointThroughTheLocalApi) {
    testsupport::HeldLoopbackPort apiPort;
    ASSERT_NE(apiPort.port(), 0);
    const uint16_t api = apiPort.port();
    apiPort.Release();
    std::filesystem::create_directories(agent_->Storage());
    const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                             {agent_->Storage(), kApiUser, kApiPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    const std::string data = Dir("data");
    std::filesystem::create_directories(data);
    const std::string globals = "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(api) +
                                ",\n  \"directory_root\": " + JsonString(root_.path()) + ",\n  ";
    ASSERT_NO_FATAL_FAILURE(StartVolume(false, globals, data + "/od"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(api); })) << Context();
    const std::string tokenFile = agent_->Storage() + "/client_api.token";
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(tokenFile).size() == 26u; })) << Context();

    auto call = [&](const std::string& method, const std::vector<std::string>& query) {
        std::vector<std::string> args{"-s",
                                      "-i",
                                      "--max-time",
                                      "30",
                                      "-G",
                                      "-u",
                                      std::string(kApiUser) + ":" + kApiPassword,
                                      "--data-urlencode",
                                      "method=" + method,
                                      "--data-urlencode",
                                      "token=" + testsupport::ReadFile(tokenFile)};
        for (const std::string& item : query) args.insert(args.end(), {"--data-urlencode", item});
        args.push_back("http://127.0.0.1:" + std::to_string(api) + "/api");
        return testsupport::ParseCurlReply(Tool("curl", args).output);
    };
    const struct {
        const char* what;
        std::string dir;
    } refused[] = {{"around", data}, {"equal", point_}, {"inside", point_ + "/in"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const testsupport::CurlReply reply = call("add_folder", {"dir=" + r.dir});
        // No answer at all when the agent looks at the path through its own
        // volume on the thread that would answer the look.
        ASSERT_EQ(reply.status, 200) << "no reply within 30 s: " << reply.raw << Context();
        const BencEntity body = BencJson::FromJson(reply.body);
        ASSERT_EQ(body.GetType(), BENC_DICT) << reply.body;
        const BencodedDict& dict = static_cast<const BencodedDict&>(body);
        EXPECT_NE(dict.GetInt64("error", 0), 0) << reply.body;
        EXPECT_NE(dict.GetString("message").find("Conflicting job: od"), std::string::npos) << reply.body;
    }
    // Only the on-demand folder, and nothing of the refused ones on disk.
    const testsupport::CurlReply listed = call("get_folders", {});
    const BencEntity folders = BencJson::FromJson(listed.body);
    ASSERT_EQ(folders.GetType(), BENC_LIST) << listed.body;
    EXPECT_EQ(static_cast<const BencodedList&>(folders).GetCount(), 1u) << listed.body;
    EXPECT_FALSE(Exists(InStorage("in")));
    EXPECT_FALSE(Exists(data + "/.sync"));
}

}  // namespace
}  // namespace e2e
