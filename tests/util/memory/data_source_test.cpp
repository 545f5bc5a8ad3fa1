/*
 * Checks how the data holders load, report and give up their bytes: FileData from a path or a
 * moved ByteVector, MemoryData over bytes the caller keeps. The file tests build a source in a
 * temporary directory, load it, then compare error, size and data pointer. The expected error is 0
 * after a good load, 1 for an empty ByteVector and 2 for a missing or non-regular source. SizeOf
 * is tried by itself on open descriptors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/memory/DataSource.h"

namespace {

// The fixed seed makes mt19937 give the same bytes on each run; the cast keeps the low 8 bits of
// each draw.
ByteVector RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    ByteVector out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// A failed ASSERT returns from this helper only, not from the test that called it. A short write
// counts as a failure, since there is no loop to write the rest.
void WriteBytes(const std::string& path, const ByteVector& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(FileDataTest, LoadsWholeFileExactly) {
    testsupport::TempDir dir{"data_source_test."};
    // Larger than one read's worth on most systems, with no repeating pattern.
    const ByteVector content = RandomBytes(3 * 1024 * 1024 + 17, 1);
    WriteBytes(dir / "blob", content);
    std::shared_ptr<DataContainer> data = std::make_shared<FileData>(dir / "blob");
    EXPECT_EQ(data->GetError(), 0);
    ASSERT_EQ(data->GetSize(), content.size());
    ASSERT_NE(data->GetData(), nullptr);
    EXPECT_EQ(ByteVector(data->GetData(), data->GetSize()), content);
}

TEST(FileDataTest, ClearDropsContent) {
    testsupport::TempDir dir{"data_source_test."};
    WriteBytes(dir / "f", ByteVector(std::string("abc")));
    FileData data(dir / "f");
    ASSERT_EQ(data.GetSize(), 3u);
    data.Clear();
    EXPECT_EQ(data.GetSize(), 0u);
    EXPECT_EQ(data.GetData(), nullptr);
    EXPECT_EQ(data.GetError(), 0);
}

struct UnreadableCase {
    const char* name;
    void (*make)(const std::string& path);
    // The expected GetError value. An empty file gives 0 although its data pointer is null, so
    // null data alone does not mean an error.
    int32_t status;
};

class FileDataSourceKindTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(FileDataSourceKindTest, StatusSizeAndData) {
    testsupport::TempDir dir{"data_source_test."};
    const std::string path = dir / "x";
    GetParam().make(path);
    // A pipe without a writer must not hang the load.
    FileData data(path);
    EXPECT_EQ(data.GetError(), GetParam().status);
    EXPECT_EQ(data.GetSize(), 0u);
    EXPECT_EQ(data.GetData(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FileDataSourceKindTest,
    ::testing::Values(UnreadableCase{"missing", [](const std::string&) {}, 2},
                      UnreadableCase{"empty", [](const std::string& p) { WriteBytes(p, ByteVector()); }, 0},
                      UnreadableCase{"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, 2},
                      UnreadableCase{"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileDataTest, SizeOfSparseFileBeyondFourGiBIsNotWrapped) {
    testsupport::TempDir dir{"data_source_test."};
    const std::string path = dir / "sparse";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t big = (uint64_t(1) << 32) + 5;  // 5 modulo 2^32
    // The file is extended without writing data and then merely measured, so a sparse file system
    // needs neither 4 GiB of disk nor of memory.
    if (::ftruncate(fd, static_cast<off_t>(big)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "file system refuses a sparse file of this size";
    }
    uint64_t size = 0;
    EXPECT_TRUE(FileData::SizeOf(fd, &size));
    EXPECT_EQ(size, big);
    ::close(fd);
}

TEST(FileDataTest, SizeOfRefusesNonRegularDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 7 is a marker: a refused descriptor must leave the output untouched.
    uint64_t size = 7;
    EXPECT_FALSE(FileData::SizeOf(fds[0], &size));
    EXPECT_EQ(size, 7u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(FileDataTest, FromByteVector) {
    // The braces matter: with parentheses this line would declare a function.
    FileData empty{ByteVector()};
    EXPECT_EQ(empty.GetError(), 1);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(empty.GetData(), nullptr);

    ByteVector bytes(std::string("payload"));
    // Noted before the move, because bytes gives up its storage there.
    const uint8_t* storage = bytes.data();
    FileData full{std::move(bytes)};
    EXPECT_EQ(full.GetError(), 0);
    EXPECT_EQ(full.GetSize(), 7u);
    EXPECT_EQ(full.GetData(), storage);  // taken over, not copied
}

TEST(MemoryDataTest, BorrowsTheCallersBytes) {
    const char text[] = "borrowed";
    MemoryData data(text, 8);
    EXPECT_EQ(data.GetError(), 0);
    EXPECT_EQ(data.GetSize(), 8u);
    EXPECT_EQ(data.GetData(), reinterpret_cast<const uint8_t*>(text));
    // Clear leaves borrowed bytes in place: the size stays 8, where FileData would drop to 0.
    data.Clear();
    EXPECT_EQ(data.GetSize(), 8u);

    MemoryData none(text, 0);
    EXPECT_EQ(none.GetData(), nullptr);
    EXPECT_EQ(none.GetError(), 0);
}

}  // namespace
