// The record of rows applied on disk and not yet saved: what a process left
// is read back whole up to a torn or damaged record, a save that wrote a
// newer row of a path makes its record go from the file, and a record is
// put back only where the disk shows its step done. A file that cannot be
// opened, rewritten or cut back loses none of the records it holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fs/storage/AppliedJournal.h"
#include "support/FailingReads.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"

namespace applied_journal_test {

using Expect = AppliedJournal::Expect;

ByteVector Row(const std::string& text) { return ByteVector(text.begin(), text.end()); }

Expect Absent(const std::string& diskPath) {
    Expect expect;
    expect.diskPath = diskPath;
    return expect;
}

std::vector<std::string> Paths(const std::vector<AppliedJournal::Record>& records) {
    std::vector<std::string> paths;
    for (const AppliedJournal::Record& record : records) paths.push_back(record.path);
    return paths;
}

off_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

constexpr uint32_t kAuditArch = testsupport::kSeccompAuditArch;

// What the kernel refuses a child: opening an existing file for writing (as
// a process out of descriptors is refused), cutting a file (as a full
// copy-on-write volume refuses to free the blocks of a torn record), and
// reading (as a failing disk does).
enum Refused : unsigned { kOpenExisting = 1, kCut = 2, kRead = 4 };

// Runs steps in a child process whose kernel refuses what is named; whether
// the steps held. The file system is the real one: the test reads what the
// child left.
::testing::AssertionResult InChildRefusing(unsigned refused, const std::function<bool()>& steps) {
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (child == 0) {
        std::vector<sock_filter> program = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        if (refused & kOpenExisting) {
            const std::vector<sock_filter> open = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_ACCMODE, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
            };
            program.insert(program.end(), open.begin(), open.end());
        }
        // The call numbered nr fails with EIO.
        const auto refuse = [&program](uint32_t nr) {
            const std::vector<sock_filter> call = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            };
            program.insert(program.end(), call.begin(), call.end());
        };
        if (refused & kCut) refuse(__NR_ftruncate);
        if (refused & kRead) refuse(__NR_read);
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
            ::_exit(2);
        ::_exit(steps() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
    if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) return ::testing::AssertionFailure() << "the child could not set its refusals";
    if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "a step in the child did not hold";
    return ::testing::AssertionSuccess();
}

class AppliedJournalTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_{"applied-journal-"};
    std::string path_ = dir_.path() + "/folder.files2.db-applied";
};

TEST_F(AppliedJournalTest, ARecordOfALocalChangeComesBackAsSeen) {
    Expect seen;
    seen.kind = Expect::kSeen;
    {
        AppliedJournal journal(path_);
        ASSERT_TRUE(journal.Append("local.txt", seen, Row("indexed row")));
    }
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"local.txt"}));
    EXPECT_EQ(records[0].expect.kind, Expect::kSeen);
    EXPECT_EQ(records[0].row, Row("indexed row"));
}

TEST_F(AppliedJournalTest, RecordsComeBackWholeInOrderUpToATornOrDamagedOne) {
    Expect file;
    file.kind = Expect::kFile;
    file.size = 1ull << 40;
    file.mtime = -5;
    file.diskPath = "/root/a/b.txt";
    {
        AppliedJournal journal(path_);
        ASSERT_TRUE(journal.Append("a/b.txt", file, Row("row of b")));
        ASSERT_TRUE(journal.Append("gone", Absent("/root/gone"), Row("")));
        ASSERT_TRUE(journal.Append("a/b.txt", file, Row("newer row of b")));
    }
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"a/b.txt", "gone", "a/b.txt"}));
    EXPECT_EQ(records[0].row, Row("row of b"));
    EXPECT_EQ(records[1].row, Row(""));
    EXPECT_EQ(records[2].row, Row("newer row of b"));
    EXPECT_EQ(records[0].expect.kind, Expect::kFile);
    EXPECT_EQ(records[0].expect.size, file.size);
    EXPECT_EQ(records[0].expect.mtime, file.mtime);
    EXPECT_EQ(records[0].expect.diskPath, file.diskPath);
    EXPECT_EQ(records[1].expect.kind, Expect::kAbsent);

    const off_t whole = FileSize(path_);
    // A process killed in the middle of a write: the last record is cut.
    ASSERT_EQ(::truncate(path_.c_str(), whole - 3), 0);
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"a/b.txt", "gone"}));
    // A changed byte in the second record ends the records before it.
    std::string bytes = testsupport::ReadFile(path_);
    bytes[bytes.find("gone") + 1] ^= 0x20;
    ASSERT_TRUE(testsupport::WriteFile(path_, bytes));
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"a/b.txt"}));
    EXPECT_TRUE(AppliedJournal::ReadAll(dir_.path() + "/none").empty());
}

TEST_F(AppliedJournalTest, ARowSavedAfterARecordEndsItAndTheFileKeepsOnlyWhatIsStillNeeded) {
    AppliedJournal journal(path_);
    ASSERT_TRUE(journal.Append("one", Absent("/r/one"), Row("1")));
    const uint64_t takenBetween = journal.Mark();
    ASSERT_TRUE(journal.Append("two", Absent("/r/two"), Row("2")));
    // A row of "two" taken before its record covers nothing.
    journal.Cover("two", takenBetween);
    journal.Cover("one", takenBetween);
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 1u);
    // Left in the file, the covered record would be put back at the next
    // start over the row that covered it.
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"two"}));

    journal.Cover("two", journal.Mark());
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_EQ(FileSize(path_), 0);

    // A held record (a step still running) is covered by no row until it is
    // renewed as its state reaches the tree, then by a row taken after that.
    ASSERT_TRUE(journal.Append("placed", Absent("/r/placed"), Row("p"), true));
    journal.Cover("placed", journal.Mark());
    EXPECT_EQ(journal.Pending(), 1u);
    const uint64_t beforeRenew = journal.Mark();
    journal.Renew("placed");
    journal.Cover("placed", beforeRenew);
    EXPECT_EQ(journal.Pending(), 1u);
    journal.Cover("placed", journal.Mark());
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_EQ(FileSize(path_), 0);

    // Many covered records and one still needed: the file is cut back to it.
    const std::string big(4096, 'x');
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(journal.Append("many/" + std::to_string(i), Absent("/r"), Row(big)));
    ASSERT_TRUE(journal.Append("kept", Absent("/r/kept"), Row("kept row")));
    const uint64_t mark = journal.Mark();
    for (int i = 0; i < 300; ++i) journal.Cover("many/" + std::to_string(i), mark);
    journal.Settle();
    std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(records[0].row, Row("kept row"));
    // Appending goes on after the rewrite.
    ASSERT_TRUE(journal.Append("after", Absent("/r/after"), Row("a")));
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"kept", "after"}));
    journal.Clear();
    EXPECT_EQ(FileSize(path_), 0);
}

// A step tells at its end whether a save took rows while it ran: one of its
// entry may then be what the files table holds, covered or not yet.
TEST_F(AppliedJournalTest, RowsTakenSinceARecordAreToldUntilANewerRecord) {
    AppliedJournal journal(path_);
    ASSERT_TRUE(journal.Append("step", Absent("/r/step"), Row("before")));
    EXPECT_FALSE(journal.RowsTakenSince("step"));
    const uint64_t taken = journal.Mark();
    EXPECT_TRUE(journal.RowsTakenSince("step")) << "taken, its save not yet committed";
    journal.Cover("step", taken);
    EXPECT_TRUE(journal.RowsTakenSince("step")) << "covered";
    EXPECT_TRUE(journal.RowsTakenSince("never recorded"));

    Expect seen;
    seen.kind = Expect::kSeen;
    ASSERT_TRUE(journal.Append("step", seen, Row("done")));
    EXPECT_FALSE(journal.RowsTakenSince("step"));
    // The save that took its row before the newer record commits now: the
    // newer record stays.
    journal.Cover("step", taken);
    journal.Settle();
    EXPECT_EQ(journal.Pending(), 1u);
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().row, Row("done"));
    // A held record waits for its renewal, whatever is taken meanwhile.
    ASSERT_TRUE(journal.Append("held", Absent("/r/held"), Row("h"), true));
    journal.Mark();
    EXPECT_FALSE(journal.RowsTakenSince("held"));
}

// The core thread renews a placed file's record while disk threads append
// others and a save's thread settles the file: a write the disk holds up
// must not hold up the renewal or a mark. The write goes to a FIFO nobody
// reads, and a record larger than the pipe stops it until the test drains it.
TEST_F(AppliedJournalTest, RenewalsAndMarksDoNotWaitForAWriteToTheFile) {
    struct Case {
        const char* name;
        // The file the write that stops goes to.
        std::string fifo;
        // Before the write: the journal as the write finds it.
        std::function<void(AppliedJournal&, size_t large)> before;
        std::function<bool(AppliedJournal&, size_t large)> write;
    };
    const std::vector<Case> cases = {
        {"an append", path_,
         [](AppliedJournal& journal, size_t) { ASSERT_TRUE(journal.Append("placed", Absent("/r/placed"), Row("p"))); },
         [](AppliedJournal& journal, size_t large) {
             return journal.Append("large", Absent("/r/large"), ByteVector(large, 'x'));
         }},
        {"the rewrite of a settle", path_ + ".new",
         [](AppliedJournal& journal, size_t large) {
             ASSERT_TRUE(journal.Append("large", Absent("/r/large"), ByteVector(large, 'x')));
             ASSERT_TRUE(journal.Append("placed", Absent("/r/placed"), Row("p")));
             ASSERT_TRUE(journal.Append("saved", Absent("/r/saved"), Row("s")));
             journal.Cover("saved", journal.Mark());
         },
         [](AppliedJournal& journal, size_t) {
             journal.Settle();
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0) << std::strerror(errno);
        const int reader = ::open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        const size_t large = size_t(capacity) * 2;
        AppliedJournal journal(path_);
        c.before(journal, large);
        std::future<bool> stuck = std::async(std::launch::async, [&] { return c.write(journal, large); });
        // Past what fits: the write cannot end.
        int queued = 0;
        while (::ioctl(reader, FIONREAD, &queued) == 0 && queued < capacity / 2 &&
               stuck.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        ASSERT_GE(queued, capacity / 2);

        std::future<bool> renewed = std::async(std::launch::async, [&] {
            journal.Renew("placed");
            const uint64_t mark = journal.Mark();
            return journal.RowsTakenSince("placed") && mark != 0;
        });
        EXPECT_EQ(renewed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the renewal waited for the write";

        std::vector<char> buffer(large * 2);
        while (stuck.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            while (::read(reader, buffer.data(), buffer.size()) > 0) {
            }
        }
        EXPECT_TRUE(stuck.get());
        EXPECT_TRUE(renewed.get());
        EXPECT_EQ(journal.Pending(), 2u);
        ::close(reader);
    }
}

TEST_F(AppliedJournalTest, AnExpectationHoldsOnlyForWhatTheDiskShows) {
    const std::string file = dir_.path() + "/placed.txt";
    const std::string folder = dir_.path() + "/made";
    ASSERT_TRUE(testsupport::WriteFile(file, "12345"));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto make = [](Expect::Kind kind, const std::string& path, uint64_t size, int64_t mtime) {
        Expect expect;
        expect.kind = kind;
        expect.diskPath = path;
        expect.size = size;
        expect.mtime = mtime;
        return expect;
    };
    const int64_t mtime = st.st_mtim.tv_sec;
    const struct {
        const char* what;
        Expect expect;
        bool holds;
    } cases[] = {
        {"the placed file", make(Expect::kFile, file, 5, mtime), true},
        {"another size", make(Expect::kFile, file, 4, mtime), false},
        {"another time", make(Expect::kFile, file, 5, mtime - 1), false},
        {"a folder where a file is expected", make(Expect::kFile, folder, 5, mtime), false},
        {"no file where one is expected", make(Expect::kFile, dir_.path() + "/none", 5, mtime), false},
        {"the folder", make(Expect::kFolder, folder, 0, 0), true},
        {"a file where a folder is expected", make(Expect::kFolder, file, 0, 0), false},
        {"removed", make(Expect::kAbsent, dir_.path() + "/none", 0, 0), true},
        {"still there", make(Expect::kAbsent, file, 0, 0), false},
        {"below a file", make(Expect::kAbsent, file + "/x", 0, 0), false},
        // A local change: what was indexed stands, the scan tells the rest.
        {"seen, the file still there", make(Expect::kSeen, file, 0, 0), true},
        {"seen, nothing there now", make(Expect::kSeen, dir_.path() + "/none", 0, 0), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expect.HoldsNow(), c.holds) << c.what;
}

// Rows the files table refused at the start, kept in the file the last run
// left: a file that cannot be opened then keeps them as it stands, one gone
// from under the journal is written again, and the first record the run can
// write follows them.
TEST_F(AppliedJournalTest, RecordsKeptFromTheLastRunOutliveAFileThatCannotBeOpenedAtTheStart) {
    const std::string volume = dir_.path() + "/volume";
    ASSERT_TRUE(std::filesystem::create_directory(volume));
    constexpr uint64_t kVolumeBytes = 1u << 20;
    ASSERT_TRUE(testsupport::MountTmpfs(volume, kVolumeBytes, false));
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    const struct {
        const char* what;
        std::function<bool(const std::string&)> spoil;
        std::function<bool()> mend;
        bool opensAtOnce;
    } cases[] = {
        {"a read-only volume",
         [&](const std::string&) { return bool(testsupport::MountTmpfs(volume, kVolumeBytes, true, true)); },
         [&] { return bool(testsupport::MountTmpfs(volume, kVolumeBytes, true)); }, false},
        {"the file removed", [](const std::string& path) { return ::unlink(path.c_str()) == 0; }, [] { return true; },
         true},
    };
    Expect seen;
    seen.kind = Expect::kSeen;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = volume + "/" + std::to_string(++n) + ".files2.db-applied";
        {
            AppliedJournal last(path);
            ASSERT_TRUE(last.Append("removed while full", Absent(volume + "/gone"), Row("removal")));
            ASSERT_TRUE(last.Append("indexed while full", seen, Row("change")));
        }
        const std::vector<AppliedJournal::Record> refused = AppliedJournal::ReadAll(path);
        ASSERT_EQ(refused.size(), 2u);

        AppliedJournal journal(path);
        ASSERT_TRUE(c.spoil(path));
        EXPECT_EQ(journal.Resume(refused), c.opensAtOnce);
        EXPECT_EQ(journal.Pending(), 2u);
        EXPECT_FALSE(journal.RowsTakenSince("removed while full"));
        ASSERT_TRUE(c.mend());
        ASSERT_TRUE(journal.Append("after", Absent(volume + "/after"), Row("a")));
        EXPECT_EQ(Paths(AppliedJournal::ReadAll(path)),
                  (std::vector<std::string>{"removed while full", "indexed while full", "after"}));
        // A save that stores them lets them go.
        const uint64_t mark = journal.Mark();
        for (const AppliedJournal::Record& record : refused) journal.Cover(record.path, mark);
        journal.Cover("after", mark);
        journal.Settle();
        EXPECT_EQ(FileSize(path), 0);
    }
}

TEST_F(AppliedJournalTest, ARewriteInAProcessThatCannotOpenAFileAgainKeepsTheRecordsItWrote) {
    if (kAuditArch == 0) GTEST_SKIP() << "no system call filter for this machine";
    ASSERT_TRUE(InChildRefusing(kOpenExisting, [&] {
        AppliedJournal journal(path_);
        const std::string big(4096, 'x');
        for (int i = 0; i < 300; ++i)
            if (!journal.Append("many/" + std::to_string(i), Absent("/r"), Row(big))) return false;
        if (!journal.Append("kept", Absent("/r/kept"), Row("kept row"))) return false;
        const uint64_t mark = journal.Mark();
        for (int i = 0; i < 300; ++i) journal.Cover("many/" + std::to_string(i), mark);
        journal.Settle();
        return journal.Append("after", Absent("/r/after"), Row("a"));
    }));
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(Paths(records), (std::vector<std::string>{"kept", "after"}));
    EXPECT_EQ(records[0].row, Row("kept row"));
}

// A record cut short by a full volume, and the cut that would take the torn
// bytes back refused: the records before it stay, and nothing is appended
// behind the torn one, where a restart could not read it.
TEST_F(AppliedJournalTest, ATornRecordThatCannotBeCutLeavesTheRecordsBeforeIt) {
    if (kAuditArch == 0) GTEST_SKIP() << "no system call filter for this machine";
    const std::string volume = dir_.path() + "/volume";
    ASSERT_TRUE(std::filesystem::create_directory(volume));
    ASSERT_TRUE(testsupport::MountTmpfs(volume, 64u << 10, false));
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    const std::string path = volume + "/folder.files2.db-applied";
    const std::string filler = volume + "/filler";
    ASSERT_TRUE(InChildRefusing(kCut, [&] {
        AppliedJournal journal(path);
        if (!journal.Append("kept", Absent(volume + "/kept"), Row("kept row"))) return false;
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        if (journal.Append("while full", Absent(volume + "/full"), Row(std::string(16u << 10, 'r')))) return false;
        ::unlink(filler.c_str());
        journal.Append("after", Absent(volume + "/after"), Row("a"));
        return true;
    }));
    const std::vector<AppliedJournal::Record> records = AppliedJournal::ReadAll(path);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].path, "kept");
}

// The file the last run left cannot be read back when the run keeps it: it
// is not cut back to the part that was read.
TEST_F(AppliedJournalTest, AKeptFileThatCannotBeReadIsNotCutBack) {
    if (kAuditArch == 0) GTEST_SKIP() << "no system call filter for this machine";
    {
        AppliedJournal last(path_);
        ASSERT_TRUE(last.Append("removed while full", Absent("/r/gone"), Row("removal")));
    }
    const std::vector<AppliedJournal::Record> refused = AppliedJournal::ReadAll(path_);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_TRUE(InChildRefusing(kRead, [&] {
        AppliedJournal journal(path_);
        journal.Resume(refused);
        journal.Append("after", Absent("/r/after"), Row("a"));
        return true;
    }));
    EXPECT_EQ(Paths(AppliedJournal::ReadAll(path_)), (std::vector<std::string>{"removed while full"}));
}

}  // namespace applied_journal_test
