// Two agents as real processes: a large file that is mostly holes on A
// takes on B about the room its data takes, not its size, and arrives byte
// for byte; files whose bytes are all written, random or runs of zeros,
// arrive byte for byte too.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Writes each (offset, bytes) into a file of size made with a hole first.
bool PutSparseFile(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : data)
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == ssize_t(bytes.size());
    return ::close(fd) == 0 && ok;
}

// The first offset where two files differ, "" when they hold the same bytes.
std::string FirstDifference(const std::string& a, const std::string& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::string result = fa < 0 || fb < 0 ? "not readable" : "";
    std::vector<char> ba(kMiB), bb(kMiB);
    for (uint64_t at = 0; result.empty(); at += kMiB) {
        const ssize_t na = ::pread(fa, ba.data(), ba.size(), static_cast<off_t>(at));
        const ssize_t nb = ::pread(fb, bb.data(), bb.size(), static_cast<off_t>(at));
        if (na != nb || na < 0 || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            result = "differs in the MiB at " + std::to_string(at);
        else if (na == 0)
            break;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return result;
}

uint64_t Allocated(const std::string& path) { return uint64_t(testsupport::Lstat(path).st_blocks) * 512; }

TEST_F(TwoAgentsTest, ASparseFileTakesOnlyTheRoomOfItsDataAndEveryFileArrivesWhole) {
    const uint64_t size = 256 * kMiB;
    // Data at the start, in the middle, at an offset inside a piece, and at
    // the end, so that no trailing hole makes the size.
    const std::vector<std::pair<uint64_t, std::string>> data = {
        {0, RandomBytes(kMiB, 1)},
        {100 * kMiB, RandomBytes(kMiB, 2)},
        {200 * kMiB + 12345, RandomBytes(kMiB, 3)},
        {size - kMiB, RandomBytes(kMiB, 4)},
    };
    const uint64_t dataBytes = 4 * kMiB;
    ASSERT_TRUE(::mkdir(folderA_.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_TRUE(PutSparseFile(InA("sparse.img"), size, data));
    if (Allocated(InA("sparse.img")) > 2 * dataBytes) GTEST_SKIP() << "the test folder's file system keeps no holes";
    ASSERT_TRUE(PutLargeRandomFile(root_ / "random.staging", InA("random.bin"), 24 * kMiB));
    // Zeros written as data: they arrive as zeros, however B keeps them.
    ASSERT_TRUE(PutFile(InA("zero-run.bin"), RandomBytes(kMiB, 5) + std::string(8 * kMiB, '\0') + RandomBytes(kMiB, 6)));

    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false, std::chrono::seconds(120))) << LogTails();
    for (const char* name : {"sparse.img", "random.bin", "zero-run.bin"})
        EXPECT_EQ(FirstDifference(InA(name), InB(name)), "") << name;
    EXPECT_EQ(uint64_t(testsupport::Lstat(InB("sparse.img")).st_size), size);
    // The data, rounded to the pieces it falls in, and a little more.
    EXPECT_LE(Allocated(InB("sparse.img")), dataBytes + 4 * kMiB)
        << "B took " << Allocated(InB("sparse.img")) / kMiB << " MiB for " << dataBytes / kMiB << " MiB of data";
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
