#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/TestFiles.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"
#include "util/posix/ReplaceFile.h"

namespace {

using namespace testsupport;

// One system call of ReplaceFile, by kind and by its count within the kind.
enum class Call { kOpen, kWrite, kFsync, kRename };

struct Fault {
    Call call;
    int nth;  // 1-based
};

Fault g_fault{Call::kOpen, 0};
int g_seen[4];

bool Fails(Call call) { return g_fault.call == call && ++g_seen[static_cast<int>(call)] == g_fault.nth; }

int FaultyOpen(const char* path, int flags, mode_t mode) {
    if (Fails(Call::kOpen)) return errno = EIO, -1;
    return DefaultReplaceFileCalls().open(path, flags, mode);
}
ssize_t FaultyWrite(int fd, const void* data, size_t length) {
    if (Fails(Call::kWrite)) {
        // Half the bytes reach the file first, as a full disk would leave them.
        DefaultReplaceFileCalls().write(fd, data, length / 2);
        return errno = ENOSPC, -1;
    }
    return DefaultReplaceFileCalls().write(fd, data, length);
}
int FaultyFsync(int fd) {
    if (Fails(Call::kFsync)) return errno = EIO, -1;
    return DefaultReplaceFileCalls().fsync(fd);
}
int FaultyRename(const char* from, const char* to) {
    if (Fails(Call::kRename)) return errno = EIO, -1;
    return DefaultReplaceFileCalls().rename(from, to);
}
const ReplaceFileCalls kFaulty = {&FaultyOpen, &FaultyWrite, &FaultyFsync, &FaultyRename};

struct Step {
    const char* name;
    Fault fault;
    // The save fails after the new contents took the name (or the ".new"
    // companion the loader prefers).
    bool newLoads;
};

std::ostream& operator<<(std::ostream& out, const Step& step) { return out << step.name; }

class ReplaceFileFaultTest : public ::testing::TestWithParam<Step> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        for (int& n : g_seen) n = 0;
    }
    void TearDown() override { SetReplaceFileCalls(nullptr); }

    void Inject() {
        g_fault = GetParam().fault;
        SetReplaceFileCalls(&kFaulty);
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        if (DIR* d = ::opendir(dir_.path().c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.insert(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    TempDir dir_{"replace_file_test."};
};

// Each step of a state-file save failing in turn: the save reports it and the
// loader still finds a complete file, the old one or the new one.
TEST_P(ReplaceFileFaultTest, StateFileStillLoads) {
    const std::string path = dir_ / "sync.dat";
    const std::string before = "d5:valuei1ee";
    const std::string after = "d5:valuei2e4:more300:" + std::string(300, 'x') + "e";
    ASSERT_TRUE(SaveBencodedFile(path, before.data(), before.size()));

    Inject();
    EXPECT_FALSE(SaveBencodedFile(path, after.data(), after.size()));
    SetReplaceFileCalls(nullptr);

    BencodedDict loaded;
    const int status = LoadBencodedFile(path, loaded);
    ASSERT_TRUE(status == kGuardedLoaded || status == kGuardedLoadedBackup) << status;
    EXPECT_EQ(loaded.GetInt("value"), GetParam().newLoads ? 2 : 1);

    // The next save goes through and leaves the new file in place.
    ASSERT_TRUE(SaveBencodedFile(path, after.data(), after.size()));
    EXPECT_EQ(LoadBencodedFile(path, loaded), kGuardedLoaded);
    EXPECT_EQ(loaded.GetInt("value"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ReplaceFileFaultTest,
    ::testing::Values(Step{"OpenTemporary", {Call::kOpen, 1}, false}, Step{"Write", {Call::kWrite, 1}, false},
                      Step{"SyncFile", {Call::kFsync, 1}, false}, Step{"MoveCurrentAside", {Call::kRename, 1}, false},
                      Step{"MoveNewIntoPlace", {Call::kRename, 2}, true}, Step{"OpenFolder", {Call::kOpen, 2}, true},
                      Step{"SyncFolder", {Call::kFsync, 2}, true}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// The same for a plain replacement with a unique temporary name (made by
// mkostemp, no old file kept): the path holds one whole version and no
// temporary file is left behind, whichever step fails.
TEST(ReplaceFilePlain, EachFailingStepLeavesOneWholeVersion) {
    const Step steps[] = {{"Write", {Call::kWrite, 1}, false},
                          {"SyncFile", {Call::kFsync, 1}, false},
                          {"MoveNewIntoPlace", {Call::kRename, 1}, false},
                          {"OpenFolder", {Call::kOpen, 1}, true},
                          {"SyncFolder", {Call::kFsync, 2}, true}};
    const std::string text(100000, 'n');
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        TempDir dir{"replace_file_test."};
        ASSERT_FALSE(dir.path().empty());
        const std::string path = dir / "debug.txt";
        ASSERT_EQ(ReplaceFile(path, "old text", 8), 0);
        for (int& n : g_seen) n = 0;
        g_fault = step.fault;
        SetReplaceFileCalls(&kFaulty);
        const int err = ReplaceFile(path, text.data(), text.size());
        SetReplaceFileCalls(nullptr);
        EXPECT_NE(err, 0);
        const std::string now = ReadFile(path);
        EXPECT_TRUE(now == (step.newLoads ? text : std::string("old text"))) << now.size() << " bytes";
        std::set<std::string> names;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.insert(e->d_name);
            ::closedir(d);
        }
        EXPECT_EQ(names, std::set<std::string>{"debug.txt"});
    }
}

TEST(ReplaceFileTest, ReplacesOwnerOnlyAndKeepsTheOldFileWhenAsked) {
    TempDir dir("replace_file_test.");
    const std::string path = dir / "item";
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    ::chmod(path.c_str(), 0644);
    ReplaceFileOptions options;
    options.keepOldAs = path + ".old";
    ASSERT_EQ(ReplaceFile(path, "new", 3, options), 0);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ReadFile(path + ".old"), "");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A check that refuses leaves the current file and no temporary one.
    options.verify = [](const std::string&) { return false; };
    EXPECT_EQ(ReplaceFile(path, "newer", 5, options), EIO);
    EXPECT_EQ(ReadFile(path), "new");
}

}  // namespace
