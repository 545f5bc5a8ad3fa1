// Two agents as real processes: the permission bits of A's files and
// folders arrive on B as they are, a private file is never readable by
// others on B, not even while its download is still a partial file, a
// private folder is never listable by them, and a change of mode on A after
// the sync reaches B.
// With two and three agents, a change of mode alone of a file every peer
// holds reaches every peer as that, heard of before its owner hashed it or
// after, and one made while its agent was stopped too: the file keeps its
// bytes and inode there, no copy of it goes to the archive.

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

// Downloads of 2 MB/s: the large file stays a partial file for seconds.
constexpr const char* kSlowDownloads = "\"download_limit\": 2048,\n  \"rate_limit_local_peers\": true,\n  ";

mode_t Mode(const std::string& path) { return testsupport::Lstat(path).st_mode & 07777; }

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// The modes every partial download below root (".sync" included) showed
// while the test polled, by inode: a rename into place keeps the inode, so
// each partial is known by the file it became.
std::map<ino_t, mode_t> g_partialModes;

int NotePartial(const char* path, const struct stat* st, int type, struct FTW*) {
    const std::string name = path;
    if (type == FTW_F && name.size() > 6 && name.compare(name.size() - 6, 6, ".!sync") == 0)
        g_partialModes[st->st_ino] |= st->st_mode & 0777;
    return 0;
}

TEST_F(TwoAgentsTest, PermissionBitsArriveAsTheyAreAndPrivateFilesStayPrivate) {
    struct Case {
        const char* name;
        mode_t mode;
        size_t size;
    };
    // Small files go whole, the large one in pieces through a partial file.
    const std::vector<Case> cases = {
        {"private.txt", 0600, 300},     {"none.txt", 0000, 300},   {"group.txt", 0640, 300},
        {"owner-run.sh", 0700, 300},    {"run.sh", 0755, 300},     {"plain.txt", 0644, 300},
        {"to-private.txt", 0644, 300},  {"empty-private", 0600, 0},  {"private-large.bin", 0600, 12u << 20},
        {"empty-to-private", 0644, 0},
    };
    uint32_t seed = 3;
    for (const Case& c : cases) {
        const std::string content = RandomBytes(c.size, seed++);
        if (c.size > (1u << 20)) ASSERT_TRUE(PutLargeRandomFile(root_ / c.name, InA(c.name), c.size));
        else ASSERT_TRUE(PutFile(InA(c.name), content));
        ASSERT_EQ(::chmod(InA(c.name).c_str(), c.mode), 0) << c.name;
    }
    ConfigureBoth(false, "", kSlowDownloads);
    StartBoth();
    ASSERT_TRUE(PollUntil([&] {
        ::nftw(folderB_.c_str(), NotePartial, 16, FTW_PHYS);
        return testsupport::Exists(InB("private-large.bin"));
    })) << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    // No partial allowed more than the file it became, the owner's reading
    // and writing aside; one that became no file is held to 0600.
    std::map<ino_t, std::string> became;
    for (const Case& c : cases) became[testsupport::Lstat(InB(c.name)).st_ino] = c.name;
    bool largeSeen = false;
    for (const auto& [inode, seen] : g_partialModes) {
        const auto it = became.find(inode);
        const std::string name = it != became.end() ? it->second : "a partial that became no file";
        const mode_t allowed = (it != became.end() ? Mode(InB(name)) : 0) | 0600;
        largeSeen = largeSeen || name == "private-large.bin";
        EXPECT_EQ(Octal(seen & ~allowed), "0000") << name << ": its partial file was " << Octal(seen);
    }
    EXPECT_TRUE(largeSeen) << "the large file never showed as a partial file";

    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.name))), Octal(c.mode)) << c.name;
        EXPECT_EQ(Octal(Mode(InB(c.name))), Octal(c.mode)) << c.name;
    }

    // A change of mode alone, after the sync.
    ASSERT_EQ(::chmod(InA("to-private.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(InA("run.sh").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(InA("empty-to-private").c_str(), 0600), 0);
    EXPECT_TRUE(PollUntil([&] {
        return Mode(InB("to-private.txt")) == 0600 && Mode(InB("run.sh")) == 0700 &&
               Mode(InB("empty-to-private")) == 0600;
    })) << Octal(Mode(InB("to-private.txt"))) << " " << Octal(Mode(InB("run.sh"))) << " "
        << Octal(Mode(InB("empty-to-private"))) << "\n"
        << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    EXPECT_EQ(Octal(Mode(InA("to-private.txt"))), "0600");
    StopBoth(SIGTERM);
    // Neither side took the other's mode for a change of its own.
    for (const Case& c : cases) EXPECT_EQ(Octal(Mode(InB(c.name))), Octal(Mode(InA(c.name)))) << c.name;
    EXPECT_EQ(Octal(Mode(InA("run.sh"))), "0700");
}

// Folders under each ACL mode: the bits of a folder arrive as they are,
// except that the receiver keeps its owner's rwx so that the files inside
// can still be written, renamed and removed there.
class FolderModesTest : public TwoAgentsTest, public ::testing::WithParamInterface<int> {};

TEST_P(FolderModesTest, FoldersKeepTheirOwnPermissionBitsOnEveryPeer) {
    struct Case {
        const char* folder;
        mode_t mode;
        mode_t arrives;  // on B
        mode_t later;    // chmod after the sync; 0: left as it is
        bool laterOnB;   // that chmod is B's, not A's
    };
    const std::vector<Case> cases = {
        {"private", 0700, 0700, 0, false},      {"private/inner", 0750, 0750, 0, false},
        {"group", 0750, 0750, 0, false},        {"open", 0755, 0755, 0, false},
        {"read-only", 0500, 0700, 0, false},    {"to-private", 0755, 0755, 0700, false},
        {"to-open", 0700, 0700, 0755, false},   {"to-group", 0700, 0700, 0770, false},
        {"private-on-b", 0755, 0755, 0700, true},
    };
    // Deepest first: a folder's own mode is set after what lies in it.
    for (const Case& c : cases) ASSERT_TRUE(PutFile(InA(std::string(c.folder) + "/file.txt"), c.folder)) << c.folder;
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
        ASSERT_EQ(::chmod(InA(std::string(it->folder) + "/file.txt").c_str(), 0600), 0);
        ASSERT_EQ(::chmod(InA(it->folder).c_str(), it->mode), 0) << it->folder;
    }
    const std::string settings = R"(, "settings": {"posix_fs_acl_mode": )" + std::to_string(GetParam()) + "}";
    a_->folderMembers += settings;
    b_->folderMembers += settings;
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.folder))), Octal(c.mode)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(c.folder))), Octal(c.arrives)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(std::string(c.folder) + "/file.txt"))), "0600") << c.folder;
    }

    // A change of mode alone, after the sync, on either side; then a new
    // file in the read-only folder.
    for (const Case& c : cases) {
        if (c.later != 0) {
            ASSERT_EQ(::chmod((c.laterOnB ? InB(c.folder) : InA(c.folder)).c_str(), c.later), 0) << c.folder;
        }
    }
    ASSERT_EQ(::chmod(InA("read-only").c_str(), 0700), 0);
    ASSERT_TRUE(PutFile(InA("read-only/later.txt"), "later"));
    ASSERT_EQ(::chmod(InA("read-only").c_str(), 0500), 0);
    EXPECT_TRUE(PollUntil([&] {
        for (const Case& c : cases) {
            if (c.later != 0 && Mode(c.laterOnB ? InA(c.folder) : InB(c.folder)) != c.later) return false;
        }
        return testsupport::Exists(InB("read-only/later.txt"));
    })) << LogTails();
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    StopBoth(SIGTERM);
    // Neither side took the other's mode for a change of its own: A keeps
    // its read-only folder.
    for (const Case& c : cases) {
        EXPECT_EQ(Octal(Mode(InA(c.folder))), Octal(c.later != 0 ? c.later : c.mode)) << c.folder;
        EXPECT_EQ(Octal(Mode(InB(c.folder))), Octal(c.later != 0 ? c.later : c.arrives)) << c.folder;
    }
    // Only root could empty a folder of mode 0500 when the fixture ends.
    ::chmod(InA("read-only").c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(AclModes, FolderModesTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "AclMode" + std::to_string(info.param); });

// Agents on loopback, each knowing every other; A's user changes modes.
// The last agent either runs meanwhile or is stopped until the changes are
// hashed (hashing at once, not when a peer asks for the bytes), and then
// hears only of their hashed versions.
struct ModeAloneRun {
    int peers;
    bool lastStopped;
};

void PrintTo(const ModeAloneRun& run, std::ostream* out) {
    *out << run.peers << " agents" << (run.lastStopped ? ", the last one stopped" : "");
}

class ModeAloneTest : public ::testing::TestWithParam<ModeAloneRun> {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < Peers(); ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name(1, char('A' + i));
            folders_.push_back(root_ / name);
            agents_.push_back(std::make_unique<Agent>("mode-alone-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        const std::string secret = RandomSecret(random);
        for (int i = 0; i < Peers(); ++i) {
            std::vector<uint16_t> others;
            for (int j = 0; j < Peers(); ++j)
                if (j != i) others.push_back(ports_[j]);
            agents_[i]->Configure(ports_[i], others, {{folders_[i], secret}},
                                  GetParam().lastStopped ? "\"lazy_indexing\": false,\n  " : "");
        }
    }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    int Peers() const { return GetParam().peers; }
    std::string In(int agent, const std::string& relative) const { return folders_[agent] + "/" + relative; }
    std::string LogTails() const {
        std::string out;
        for (const std::unique_ptr<Agent>& agent : agents_)
            out += "---- " + agent->Name() + "\n" + Tail(agent->LogSinceStart(), 60);
        return out;
    }

    testsupport::TempDir root_{"mode-alone-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_P(ModeAloneTest, AChangeOfModeAloneReachesEveryPeerWithoutANewCopy) {
    struct Case {
        const char* name;
        mode_t before;
        mode_t after;
        size_t size;
        int changedBy;  // the agent whose user changes the mode; A made every file
    };
    const std::vector<Case> cases = {
        {"to-read-only.txt", 0644, 0444, 2834, 0},
        {"to-private.txt", 0644, 0600, 2834, 0},
        {"to-run.sh", 0600, 0755, 2834, 0},
        {"to-private-pieces.bin", 0644, 0600, 3u << 20, 0},
        {"to-read-only-by-b.txt", 0644, 0444, 2834, 1},
    };
    std::map<std::string, std::string> contents;
    uint32_t seed = 11;
    for (const Case& c : cases) {
        contents[c.name] = RandomBytes(c.size, seed++);
        ASSERT_TRUE(PutFile(In(0, c.name), contents[c.name]));
        ASSERT_EQ(::chmod(In(0, c.name).c_str(), c.before), 0) << c.name;
    }
    for (const std::unique_ptr<Agent>& agent : agents_) agent->Launch();
    for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->WaitStarted());
    // Every agent but the one whose user changes the file.
    const auto everyPeer = [&](const std::function<bool(int, const Case&)>& holds) {
        for (int i = 0; i < Peers(); ++i)
            for (const Case& c : cases)
                if (i != c.changedBy && !holds(i, c)) return false;
        return true;
    };
    ASSERT_TRUE(PollUntil([&] {
        return everyPeer([&](int i, const Case& c) {
            return testsupport::ReadFile(In(i, c.name)) == contents[c.name] && Mode(In(i, c.name)) == c.before &&
                   PartialFiles(folders_[i]).empty();
        });
    })) << LogTails();
    // The placed files' versions, hashes and all, are saved and merged
    // between the peers before the change.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::map<std::pair<int, std::string>, ino_t> inodes;
    std::vector<size_t> logAt;
    for (int i = 0; i < Peers(); ++i) {
        logAt.push_back(agents_[i]->Log().size());
        for (const Case& c : cases) inodes[{i, c.name}] = testsupport::Lstat(In(i, c.name)).st_ino;
    }

    const int last = Peers() - 1;
    const bool lastStopped = GetParam().lastStopped;
    if (lastStopped) {
        ASSERT_TRUE(agents_[last]->Stop(SIGTERM));
    }
    const auto running = [&](int i) { return !lastStopped || i != last; };
    for (const Case& c : cases) ASSERT_EQ(::chmod(In(c.changedBy, c.name).c_str(), c.after), 0) << c.name;
    const auto tookEveryMode = [&](bool all) {
        return everyPeer([&](int i, const Case& c) {
            return (!all && (!running(i) || !running(c.changedBy))) || Mode(In(i, c.name)) == c.after;
        });
    };
    EXPECT_TRUE(PollUntil([&] { return tookEveryMode(false); }, std::chrono::seconds(20 * kSanitizerSlowdown)))
        << LogTails();
    if (lastStopped) {
        // Each change is hashed where it was made before the last agent
        // starts again.
        EXPECT_TRUE(PollUntil([&] {
            for (const Case& c : cases) {
                if (!running(c.changedBy)) continue;
                const std::string log = agents_[c.changedBy]->Log().substr(logAt[c.changedBy]);
                bool hashed = false;
                for (const std::string& line : LinesWith(log, "new entry: \"" + In(c.changedBy, c.name) + "\" state:")) {
                    const size_t at = line.rfind(" hash:");
                    hashed = hashed || (at != std::string::npos && std::isxdigit(static_cast<unsigned char>(line[at + 6])));
                }
                if (!hashed) return false;
            }
            return true;
        })) << LogTails();
        ASSERT_TRUE(agents_[last]->Start());
        EXPECT_TRUE(PollUntil([&] { return tookEveryMode(true); }, std::chrono::seconds(20 * kSanitizerSlowdown)))
            << LogTails();
    }
    // Settled: no peer takes its old mode back or keeps merging over it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<size_t> settledAt;
    for (int i = 0; i < Peers(); ++i) settledAt.push_back(agents_[i]->Log().size());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int i = 0; i < Peers(); ++i) {
        const std::string who(1, char('A' + i));
        const std::string log = agents_[i]->Log();
        const std::string since = logAt[i] <= log.size() ? log.substr(logAt[i]) : log;
        const std::string settled = log.substr(settledAt[i]);
        const std::set<std::string> archived = ArchivedContents(folders_[i]);
        for (const Case& c : cases) {
            EXPECT_EQ(Octal(Mode(In(i, c.name))), Octal(c.after)) << who << " " << c.name;
            EXPECT_EQ(testsupport::ReadFile(In(i, c.name)), contents[c.name]) << who << " " << c.name;
            EXPECT_EQ(testsupport::Lstat(In(i, c.name)).st_ino, (inodes[{i, c.name}]))
                << who << " " << c.name << ": placed again";
            EXPECT_EQ(archived.count(contents[c.name]), 0u) << who << " " << c.name << ": archived";
            for (const std::string& line : LinesWith(since, "moving old version of file"))
                EXPECT_EQ(line.find(c.name), std::string::npos) << who << ": " << line;
            for (const std::string& line : LinesWith(settled, "than remote"))
                EXPECT_EQ(line.find(c.name), std::string::npos) << who << " still merging: " << line;
        }
    }
    // One tree on every agent: the last tree hash each computed is the same,
    // or every later merge between them goes over every file.
    std::string hashes;
    EXPECT_TRUE(PollUntil([&] {
        std::set<std::string> seen;
        hashes.clear();
        for (int i = 0; i < Peers(); ++i) {
            const std::vector<std::string> lines = LinesWith(agents_[i]->Log(), "end calculating tree hash - ");
            const std::string hash = lines.empty() ? std::string() : lines.back().substr(lines.back().rfind(' ') + 1);
            hashes += std::string(1, char('A' + i)) + ":" + hash + " ";
            seen.insert(hash);
        }
        return seen.size() == 1 && !seen.begin()->empty();
    })) << hashes;
}

INSTANTIATE_TEST_SUITE_P(Peers, ModeAloneTest,
                         ::testing::Values(ModeAloneRun{2, false}, ModeAloneRun{3, false}, ModeAloneRun{2, true},
                                           ModeAloneRun{3, true}),
                         [](const ::testing::TestParamInfo<ModeAloneRun>& info) {
                             return std::to_string(info.param.peers) + "Agents" +
                                    (info.param.lastStopped ? "LastStopped" : "");
                         });

}  // namespace
}  // namespace e2e
