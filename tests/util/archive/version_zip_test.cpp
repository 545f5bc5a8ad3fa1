/*
 * Checks version parsing, printing and ordering, then the ZIP writers and reader against real
 * files. The parameterized suites feed value tables through one test body. The ZIP tests share a
 * fixture holding a temporary directory and drained log output. A typical one writes an archive
 * with ZipBuffer or ZipFile, opens it through ZipReader and compares the returned bytes, the
 * status field and the "ZIP: " log lines. The corruption tests load a good archive into memory and
 * flip bytes before opening it, so their offsets depend on the layout that the writer produces.
 */
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "support/TestFiles.h"
#include "util/memory/ByteVector.h"
#include "util/memory/DataSource.h"
#include "util/process/Version.h"
#include "util/archive/ZipArchive.h"

namespace {

// ------------------------------------------------------------ versions

struct ParseCase {
    const char* text;
    Version expected;
    const char* four;
    const char* two;
};

class VersionParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParseTest, ParsesAndPrints) {
    // The extra std::string conversion picks the text constructor explicitly. Fields are compared
    // one by one so that a failure names the field, and the two ToString calls then check printing
    // with all parts and with a shortened count.
    const Version v(std::string(GetParam().text));
    EXPECT_EQ(v.major, GetParam().expected.major);
    EXPECT_EQ(v.minor, GetParam().expected.minor);
    EXPECT_EQ(v.build, GetParam().expected.build);
    EXPECT_EQ(v.revision, GetParam().expected.revision);
    EXPECT_EQ(v.ToString(4), GetParam().four);
    EXPECT_EQ(v.ToString(2), GetParam().two);
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionParseTest,
                         ::testing::Values(ParseCase{"1.2", Version(1, 2, 0, 0), "1.2.0.0", "1.2"},
                                           ParseCase{"4.1.1.2449", Version(4, 1, 1, 2449), "4.1.1.2449", "4.1"},
                                           ParseCase{"1.2.3.4.5", Version(1, 2, 3, 4), "1.2.3.4", "1.2"},
                                           ParseCase{"7", Version(7, 0, 0, 0), "7.0.0.0", "7.0"},
                                           ParseCase{"", Version(), "0.0.0.0", "0.0"},
                                           ParseCase{"beta", Version(), "0.0.0.0", "0.0"},
                                           ParseCase{"3.x.5", Version(3, 0, 0, 0), "3.0.0.0", "3.0"},
                                           ParseCase{"-1.0", Version(-1, 0, 0, 0), "-1.0.0.0", "-1.0"}));

TEST(VersionTest, ParseClearsEarlierFields) {
    // Nonzero starting fields are what give this test its force: a Parse that wrote only the
    // fields it found would print 2.5.9.9.
    Version v(9, 9, 9, 9);
    v.Parse("2.5");
    EXPECT_EQ(v.ToString(), "2.5.0.0");
}

TEST(VersionTest, PartCounts) {
    const Version v(4, 10, 3, 12);
    EXPECT_EQ(v.ToString(1), "4");
    EXPECT_EQ(v.ToString(3), "4.10.3");
    // Part counts outside 1 to 4 give an empty string rather than being clamped to the nearest
    // valid count.
    EXPECT_EQ(v.ToString(5), "");
    EXPECT_EQ(v.ToString(0), "");
    EXPECT_EQ(v.ToString(-1), "");
}

struct OrderCase {
    Version low;
    Version high;
};

class VersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrderTest, StrictlyOrdered) {
    const Version& a = GetParam().low;
    const Version& b = GetParam().high;
    // Both operators are tried in both directions, and a value is compared with itself, so an
    // ordering that behaves like "less or equal" fails here too.
    EXPECT_TRUE(a < b) << a.ToString() << " < " << b.ToString();
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a == a);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionOrderTest,
    ::testing::Values(OrderCase{Version(4, 1, 1, 2449), Version(4, 1, 2, 0)},
                      // Numeric, not textual.
                      OrderCase{Version(4, 9, 9, 9), Version(4, 10, 0, 0)},
                      OrderCase{Version(1, 0, 0, 0), Version(1, 0, 0, 1)},
                      // Fields compare as unsigned: -1 beats every non-negative value.
                      OrderCase{Version(0x7fffffff, 0, 0, 0), Version(-1, 0, 0, 0)},
                      OrderCase{Version(2, 0, 0, 0x7fffffff), Version(2, 0, 0, -1)},
                      OrderCase{Version(), Version(0, 0, 0, 1)}));

TEST(VersionTest, FromPackedNumberIgnoresSecondByte) {
    // Read from the top byte down, 0x04017f02 holds 04, 01, 7f and 02. They become major 4, minor
    // 1, an ignored byte and build 2, while revision stays 0. The nonzero 7f makes a leak into
    // another field visible.
    const Version v(uint32_t(0x04017f02));
    EXPECT_EQ(v, Version(4, 1, 2, 0));
}

TEST(VersionTest, AppVersionIsSet) {
    const Version app = GetAppVersion();
    EXPECT_TRUE(app > Version());
    // Printing and parsing again must lose nothing, so text made by ToString can be compared as a
    // version later.
    EXPECT_EQ(Version(app.ToString()), app);
    // Plain numbers, as the fatal-exit banner prints them.
    EXPECT_TRUE(std::regex_match(app.ToString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << app.ToString();
}

TEST(VersionTest, SourceRevisionIsACommitIdFromTheBuild) {
    const std::string revision = GetSourceRevision();
    EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{40}"))) << revision;
#ifdef QUORBEL_TEST_IN_GIT_CHECKOUT
    // Forty zeros would pass the pattern above, so a checkout build must also show that a real
    // commit id was filled in.
    EXPECT_NE(revision, std::string(40, '0'));
#endif
}

// ------------------------------------------------------------ ZIP

std::vector<std::string> TakeZipLines() {
    std::vector<std::string> lines;
    ReadNewLogLines(
        [](void* ctx, const char* line) {
            const char* at = line ? std::strstr(line, "ZIP: ") : nullptr;
            if (!at) return;
            std::string text(at);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        },
        &lines);
    return lines;
}

ByteVector BytesOf(const std::string& s) { return ByteVector(s); }

// Half random, half repetitive: exercises both stored-like and well-compressed runs.
ByteVector Payload(size_t n) {
    // A fixed seed makes calls with the same n return the same bytes, so a failure can be
    // repeated. The second half cycles through 'a' to 'g': for n = 5000, index 2500 gives 2500 % 7
    // = 1, which is 'b'.
    std::mt19937 gen(7);
    ByteVector out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i < n / 2 ? static_cast<uint8_t>(gen()) : static_cast<uint8_t>('a' + i % 7);
    return out;
}

std::shared_ptr<DataContainer> Load(const std::string& path) { return std::make_shared<FileData>(path); }

// Several entries in one archive, which the writers under test never make.
void WriteMultiEntryArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Splits PATH at colons and looks for an executable file in the non-empty parts. An unset PATH is
// treated as empty, so the result is false.
bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Returns the command's output and stores the raw wait status, where 0 means a normal exit with
// code 0. If the pipe cannot be opened, status is left untouched, so callers should start it at a
// failing value such as -1.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    *status = ::pclose(pipe);
    return out;
}

class ZipTest : public ::testing::Test {
protected:
    // The debug options must be created before their mask is set. The final TakeZipLines call
    // discards lines left by earlier tests, so that later exact comparisons see only this test's
    // output.
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0x80000000u);
        TakeZipLines();
    }
    testsupport::TempDir dir_{"version_zip_test."};
};

TEST_F(ZipTest, BufferWrittenAndReadBack) {
    const ByteVector content = Payload(300000);
    const std::string archive = dir_ / "ui.zip";
    ASSERT_TRUE(ZipBuffer(content, "index.html", archive));

    ZipReader reader;
    reader.Open(Load(archive));
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(reader.names, std::vector<std::string>{"index.html"});
    // Lookup ignores letter case and one leading slash, so these four spellings must all reach the
    // single entry.
    for (const char* path : {"index.html", "/index.html", "INDEX.HTML", "/Index.Html"}) {
        ByteVector out;
        EXPECT_TRUE(reader.ReadFile(path, out)) << path;
        EXPECT_EQ(reader.status, 0);
        EXPECT_TRUE(out == content) << path;
    }
    // Successful writes and reads must log nothing under the "ZIP: " marker.
    EXPECT_TRUE(TakeZipLines().empty());
}

TEST_F(ZipTest, ReadsFromBorrowedMemory) {
    const std::string archive = dir_ / "m.zip";
    ASSERT_TRUE(ZipBuffer(BytesOf("in memory"), "m.txt", archive));
    // MemoryData is given a raw pointer into this object. Declaring it before the reader means it
    // is destroyed after the reader, so the pointer stays valid throughout.
    const FileData bytes(archive);
    ZipReader reader;
    reader.Open(std::make_shared<MemoryData>(bytes.GetData(), bytes.GetSize()));
    ByteVector out;
    ASSERT_TRUE(reader.ReadFile("m.txt", out));
    EXPECT_EQ(out, BytesOf("in memory"));
}

TEST_F(ZipTest, StockUnzipListsAndVerifiesArchive) {
    if (!OnPath("unzip")) GTEST_SKIP() << "unzip is not installed";
    const std::string archive = dir_ / "report.zip";
    ASSERT_TRUE(ZipBuffer(Payload(100000), "sync.log", archive));
    int status = -1;
    // The single quotes keep the shell from splitting the path, and 2>&1 brings error text into
    // the listing shown on failure. The listing must contain 100000, the uncompressed size.
    const std::string listing = RunCommand("unzip -l '" + archive + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("100000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sync.log"), std::string::npos) << listing;
    const std::string test = RunCommand("unzip -t '" + archive + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << test;
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
}

TEST_F(ZipTest, ZipFileNamesEntryAfterBaseNameAndIsOwnerOnly) {
    const ByteVector content = Payload(5000);
    const std::string source = dir_ / "sync.log.1700000000";
    {
        FILE* f = std::fopen(source.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    const std::string archive = dir_ / "old.zip";
    // Replaces whatever was there before.
    ASSERT_TRUE(ZipBuffer(BytesOf("stale"), "stale.txt", archive));
    ASSERT_TRUE(ZipFile(source, archive));
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // Only the owner may read or write the archive, and this must hold even though a file already
    // existed at that path.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ZipReader reader;
    reader.Open(Load(archive));
    EXPECT_EQ(reader.names, std::vector<std::string>{"sync.log.1700000000"});
    ByteVector out;
    ASSERT_TRUE(reader.ReadFile("sync.log.1700000000", out));
    EXPECT_EQ(out, content);
}

// Covers a missing path, a directory and a symbolic link. The link points to a regular file that
// does exist, so the refusal is about the link itself and not about a dangling target.
TEST_F(ZipTest, ZipFileRefusesMissingAndNonRegularSources) {
    const std::string archive = dir_ / "a.zip";
    EXPECT_FALSE(ZipFile(dir_ / "missing", archive));
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
    EXPECT_FALSE(ZipFile(dir_ / "folder", archive));
    ASSERT_TRUE(ZipBuffer(BytesOf("x"), "x", dir_ / "target"));
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
    EXPECT_FALSE(ZipFile(dir_ / "link", archive));
    // One archive path is shared by the refused calls, so this single check shows that none of
    // them left a file behind.
    EXPECT_NE(::access(archive.c_str(), F_OK), 0);
}

TEST_F(ZipTest, WriteErrorsAreReported) {
    EXPECT_FALSE(ZipBuffer(BytesOf("x"), "x", dir_ / "no-such-folder/a.zip"));
    struct stat st;
    // The skip comes after the check for a missing folder, so that part still runs on systems
    // without the device.
    if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
    // Every write there fails with ENOSPC; the device itself must survive.
    EXPECT_FALSE(ZipBuffer(Payload(200000), "big", "/dev/full"));
    // A writer that removes its incomplete output after an error could delete the device node when
    // run with enough rights, so its type is checked again afterwards.
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(ZipTest, ZeroLengthEntryReadsEmpty) {
    const std::string archive = dir_ / "empty.zip";
    ASSERT_TRUE(ZipBuffer(ByteVector(), "empty.txt", archive));
    ZipReader reader;
    reader.Open(Load(archive));
    // The buffer starts non-empty to show that ReadFile clears it. A true result with status 0 is
    // what separates an empty entry from a failed read, which also leaves the buffer empty.
    ByteVector out = BytesOf("leftover");
    EXPECT_TRUE(reader.ReadFile("empty.txt", out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(reader.status, 0);
}

TEST_F(ZipTest, FirstCaseInsensitiveMatchWinsAndLongNamesKeptWhole) {
    // This name has 1504 characters, so a reader using a smaller fixed name buffer would cut it
    // and fail both the list check and the lookup below.
    const std::string longName = std::string(1500, 'n') + ".txt";
    const std::string archive = dir_ / "multi.zip";
    WriteMultiEntryArchive(archive, {{"a.txt", "A"}, {"Dir/Index.html", "first"}, {"dir/INDEX.HTML", "second"},
                                     {longName, "long"}});
    ZipReader reader;
    reader.Open(Load(archive));
    EXPECT_EQ(reader.names, (std::vector<std::string>{"a.txt", "Dir/Index.html", "dir/INDEX.HTML", longName}));
    ByteVector out;
    // This path matches the second and third entries when case is ignored. The earlier one in the
    // archive must be returned, even though neither spelling is exact.
    ASSERT_TRUE(reader.ReadFile("/dir/index.html", out));
    EXPECT_EQ(out, BytesOf("first"));
    ASSERT_TRUE(reader.ReadFile(longName, out));
    EXPECT_EQ(out, BytesOf("long"));
    ASSERT_TRUE(reader.ReadFile("A.TXT", out));
    EXPECT_EQ(out, BytesOf("A"));
}

TEST_F(ZipTest, MissingEntry) {
    const std::string archive = dir_ / "a.zip";
    ASSERT_TRUE(ZipBuffer(BytesOf("x"), "a.txt", archive));
    ZipReader reader;
    reader.Open(Load(archive));
    ByteVector out;
    EXPECT_FALSE(reader.ReadFile("b.txt", out));
    EXPECT_EQ(reader.status, 1);
    // -100 is minizip's UNZ_END_OF_LIST_OF_FILE: the search went through the directory without a
    // match.
    EXPECT_EQ(TakeZipLines(), std::vector<std::string>{"ZIP: Can't locate [b.txt] in zip, error -100."});
}

TEST_F(ZipTest, NotAnArchive) {
    const std::string bytes = "this is not a zip archive";
    ZipReader reader;
    reader.Open(std::make_shared<MemoryData>(bytes.data(), bytes.size()));
    EXPECT_EQ(reader.status, 4);
    EXPECT_TRUE(reader.names.empty());
    ByteVector out;
    EXPECT_FALSE(reader.ReadFile("a.txt", out));
    // The failed read replaces the status 4 left by Open, so callers that need the reason for a
    // failed open must look at it before reading.
    EXPECT_EQ(reader.status, 1);
    const std::vector<std::string> lines = TakeZipLines();
    // Only the first line is compared, because the ReadFile call after the failed Open may log
    // lines of its own.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ZIP: Can't get zip's global info.");
}

TEST_F(ZipTest, BrokenContainerStatusIsPassedOn) {
    ZipReader reader;
    reader.Open(std::make_shared<FileData>(dir_ / "missing.zip"));
    EXPECT_EQ(reader.status, 2);
    EXPECT_EQ(TakeZipLines(), std::vector<std::string>{"ZIP: Data is broken. Error is 2"});
    // The same reader is opened again, so the status 2 of the first container must be replaced by
    // that of the new one.
    reader.Open(std::make_shared<FileData>(ByteVector()));
    EXPECT_EQ(reader.status, 1);
}

// Offsets of an archive of one entry as the writers lay it out.
size_t CentralDirectoryAt(const ByteVector& zip) {
    for (size_t i = 0; i + 4 <= zip.size(); ++i) {
        if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2) return i;
    }
    return 0;
}

// The name becomes the test's suffix, so it must be unique and use only characters that are valid
// in a test name. The function is a plain pointer, so the lambdas stored here cannot capture
// anything.
struct CorruptionCase {
    const char* name;
    void (*corrupt)(ByteVector& zip);
};

class ZipCorruptionTest : public ZipTest, public ::testing::WithParamInterface<CorruptionCase> {};

TEST_P(ZipCorruptionTest, DamagedEntryIsRejected) {
    const ByteVector content = Payload(20000);
    const std::string archive = dir_ / "c.zip";
    ASSERT_TRUE(ZipBuffer(content, "c.bin", archive));
    FileData file(archive);
    ByteVector zip(file.GetData(), file.GetSize());
    // Without this check, a result of 0 would make the CRC case below flip a byte of the local
    // header instead of the directory.
    ASSERT_GT(CentralDirectoryAt(zip), 0u);
    GetParam().corrupt(zip);

    ZipReader reader;
    reader.Open(std::make_shared<MemoryData>(zip.data(), zip.size()));
    // The archive must still open: the damage concerns one entry's data or CRC, and it is detected
    // only when that entry is read.
    ASSERT_EQ(reader.status, 0);
    ByteVector out = BytesOf("leftover");
    EXPECT_FALSE(reader.ReadFile("c.bin", out));
    EXPECT_EQ(reader.status, 2);
    EXPECT_TRUE(out.empty());
    const std::vector<std::string> lines = TakeZipLines();
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because a CRC error is also logged when the entry is closed,
    // before this message.
    EXPECT_EQ(lines.back(), "ZIP: Read [c.bin] from zip is empty.");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ZipCorruptionTest,
    ::testing::Values(
        // The same wrong CRC in both headers: only the check of the data finds it.
        CorruptionCase{"crc",
                       [](ByteVector& zip) {
                           // The CRC starts at offset 14 in a local header and at offset 16 in a
                           // central directory record. Flipping the same bits in both keeps the
                           // two copies equal.
                           zip[14] ^= 0x5a;
                           zip[CentralDirectoryAt(zip) + 16] ^= 0x5a;
                       }},
        CorruptionCase{"data",
                       [](ByteVector& zip) {
                           // The data follows the 30-byte fixed header, the name and the extra
                           // field, whose little-endian lengths are at 26 and 28. With the
                           // five-character name "c.bin" and no extra field it starts at 35. Going
                           // 5000 bytes further stays inside the data, since the random first
                           // 10000 bytes of the payload hardly compress.
                           const size_t dataAt = 30 + (zip[26] | zip[27] << 8) + (zip[28] | zip[29] << 8);
                           zip[dataAt + 5000] ^= 0xff;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipTest, CrcMismatchIsLoggedAtClose) {
    const std::string archive = dir_ / "c.zip";
    ASSERT_TRUE(ZipBuffer(BytesOf("checked content"), "c.txt", archive));
    FileData file(archive);
    ByteVector zip(file.GetData(), file.GetSize());
    zip[14] ^= 1;
    zip[CentralDirectoryAt(zip) + 16] ^= 1;
    ZipReader reader;
    reader.Open(std::make_shared<MemoryData>(zip.data(), zip.size()));
    ByteVector out;
    EXPECT_FALSE(reader.ReadFile("c.txt", out));
    // -105 is minizip's UNZ_CRCERROR. It appears on closing the entry because the checksum is
    // complete only after all the data has been read, so the close message comes first.
    EXPECT_EQ(TakeZipLines(), (std::vector<std::string>{"ZIP: Can't close [c.txt] in zip, error -105.",
                                                        "ZIP: Read [c.txt] from zip is empty."}));
}

TEST_F(ZipTest, ConcurrentReadsOfOneArchive) {
    const std::string archive = dir_ / "shared.zip";
    WriteMultiEntryArchive(archive, {{"a.js", std::string(50000, 'a')}, {"b.css", std::string(70000, 'b')}});
    ZipReader reader;
    reader.Open(Load(archive));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // starting. The reader and the counter are shared on purpose.
        threads.emplace_back([&reader, &wrong, t] {
            for (int i = 0; i < 50; ++i) {
                // Threads with even and odd t request different entries on the same pass: at i =
                // 0, thread 0 reads a.js while thread 1 reads b.css. Reads that share a position
                // in the archive would return the wrong size or letter.
                const bool a = (i + t) % 2 == 0;
                ByteVector out;
                // The size is tested before out[0], so an empty buffer is not indexed.
                if (!reader.ReadFile(a ? "a.js" : "b.css", out) || out.size() != (a ? 50000u : 70000u) ||
                    out[0] != (a ? 'a' : 'b')) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
