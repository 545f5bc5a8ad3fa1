/*
 * Exercises the profiler from the making of a sample to the text in its file. Samples from
 * ProfilerMessage::Create or from file handles land in the queue of the shared Profiler::Get(),
 * where TakeQueue hands them to the test. The file tests build samples by hand instead, queue them
 * on a Profiler of their own and run its thread between StartThread and Stop. The enable setting,
 * the CoreNow clock and the shared queue are process-wide, so the fixture restores the first two
 * and empties the third around each test. Setting CoreNow by hand makes time stamps and file
 * rotation predictable.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/GlobalSettingsValues.h"
#include "fs/Profiler.h"
#include "fs/util/Handle.h"
#include "fs/util/FileInfo.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "util/time/CoreClock.h"

namespace {

using ProfilerSamples = std::vector<std::shared_ptr<ProfilerMessage>>;

// Splits at CR LF; a text without a final CR LF keeps its last part.
std::vector<std::string> ProfilerLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Builds a sample without ProfilerMessage::Create, which gives null while profiling is off. The
// times are fixed by the caller, so the formatted line is known in advance.
std::shared_ptr<ProfilerMessage> ProfilerSample(uint64_t start, uint64_t end, uint64_t value, int32_t kind) {
    auto sample = std::make_shared<ProfilerMessage>(kind, start);
    sample->end = end;
    sample->value = value;
    return sample;
}

// Masks out the file type bits, so the result compares with a plain 0600. Lstat looks at the path
// itself, so a link there would show its own mode.
mode_t ProfilerFileMode(const std::string& path) { return testsupport::Lstat(path).st_mode & 0777; }

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedEnabled_ = g_coreSettings.profiler_enabled;
        savedNow_ = CoreNow.load();
        // Drops samples that earlier code left in the shared queue; they would otherwise be
        // counted by the test.
        Profiler::Get()->TakeQueue();
    }
    void TearDown() override {
        g_coreSettings.profiler_enabled = savedEnabled_;
        CoreNow = savedNow_;
        Profiler::Get()->TakeQueue();
    }

    static void Enable(bool on) { g_coreSettings.profiler_enabled = on ? 1 : 0; }
    std::string Path() const { return dir_ / kProfilerFileName; }
    std::string OldPath() const { return Path() + ".old"; }

    testsupport::TempDir dir_{"profiler-"};
    uint8_t savedEnabled_ = 0;
    int64_t savedNow_ = 0;
};

TEST_F(ProfilerTest, WithProfilingOffNoSampleIsMadeOrQueued) {
    Enable(false);
    EXPECT_EQ(ProfilerMessage::Create(16), nullptr);
    EXPECT_EQ(ProfilerMessage::Create(16, "abc", 3), nullptr);
    // This sample was built by hand and does exist, so AddSample itself has to refuse it.
    Profiler::AddSample(ProfilerSample(1, 2, 3, 16), 9);
    EXPECT_TRUE(Profiler::Get()->TakeQueue().empty());

    // A sample made while on and handed over after profiling stopped is dropped.
    Enable(true);
    std::shared_ptr<ProfilerMessage> late = ProfilerMessage::Create(16);
    ASSERT_NE(late, nullptr);
    Enable(false);
    Profiler::AddSample(late, 1);
    EXPECT_TRUE(Profiler::Get()->TakeQueue().empty());
}

TEST_F(ProfilerTest, AHandedOverSampleCarriesItsTimesValueAndData) {
    Enable(true);
    std::shared_ptr<ProfilerMessage> plain = ProfilerMessage::Create(16);
    std::shared_ptr<ProfilerMessage> withData = ProfilerMessage::Create(12, "peer", 4);
    ASSERT_TRUE(plain && withData);
    Profiler::AddSample(plain, 0);
    // A null sample, which is what Create returns while profiling is off, is skipped: three calls
    // leave two entries.
    Profiler::AddSample(nullptr, 5);
    Profiler::AddSample(withData, 77);
    const ProfilerSamples queued = Profiler::Get()->TakeQueue();
    ASSERT_EQ(queued.size(), 2u);
    // The queue holds the same object, not a copy, so the times can be read through plain
    // afterwards.
    EXPECT_EQ(queued[0], plain);
    EXPECT_GE(plain->end, plain->start);
    EXPECT_EQ(plain->hasData, 0);
    EXPECT_EQ(queued[1]->value, 77u);
    EXPECT_EQ(queued[1]->kind, 12);
    EXPECT_EQ(queued[1]->hasData, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(queued[1]->data), queued[1]->length), "peer");
}

TEST_F(ProfilerTest, FormatWritesOneLineAndCutsWhatDoesNotFit) {
    std::shared_ptr<ProfilerMessage> plain = ProfilerSample(12, 345, 6789, 16);
    std::shared_ptr<ProfilerMessage> withData = ProfilerSample(1, 2, 3, 14);
    withData->data = static_cast<uint8_t*>(std::malloc(4));
    // The zero byte in the middle means that the length has to decide how much is copied; a string
    // copy would stop after "ab".
    std::memcpy(withData->data, "ab\0c", 4);
    withData->length = 4;
    withData->hasData = 1;
    struct Row {
        std::shared_ptr<ProfilerMessage> sample;
        size_t size;
        std::string expected;
    };
    // The plain line takes 16 bytes; a buffer of 10 gets 9 characters and the terminator. With
    // data the line is 9 bytes of numbers, 4 of data and 2 for CR LF, 15 in all. A buffer of 15
    // takes it whole with no room for a terminator, and one of 14 gets the 9 bytes of numbers.
    const Row rows[] = {
        {plain, 64, "12 345 6789 16\r\n"},
        {plain, 10, "12 345 67"},  // cut, terminated
        {plain, 0, ""},
        {withData, 64, std::string("1 2 3 14 ab\0c\r\n", 15)},
        {withData, 15, std::string("1 2 3 14 ab\0c\r\n", 15)},
        // The data does not fit whole: the numbers only.
        {withData, 14, "1 2 3 14 "},
    };
    for (const Row& row : rows) {
        char buffer[64];
        // The filler shows that a zero found at buffer[n] was put there by Format.
        std::memset(buffer, 'x', sizeof buffer);
        const size_t n = row.sample->Format(buffer, row.size);
        EXPECT_EQ(std::string(buffer, n), row.expected) << row.size;
        // Size 0 leaves no room for a terminator, and a line with data may fill the buffer to its
        // last byte, so just the plain rows with room are checked.
        if (row.size > n && row.sample->hasData == 0) {
            EXPECT_EQ(buffer[n], '\0');
        }
    }
    // A hasData other than 0 and 1 yields no output, not even the numbers.
    withData->hasData = 2;
    char buffer[64];
    EXPECT_EQ(withData->Format(buffer, sizeof buffer), 0u);
}

TEST_F(ProfilerTest, LocalFileReadsAndWritesAreSampledWithTheirByteCounts) {
    Enable(true);
    std::shared_ptr<SyncHandle> file = CreateLocalSyncHandle(dir_ / "data", FT_FILE);
    ASSERT_TRUE(file->Open(OpenMode::Overwrite));
    EXPECT_EQ(file->WriteAt("hello", 5, 0), 5u);
    char buffer[8];
    EXPECT_EQ(file->ReadAt(buffer, 3, 1), 3u);
    EXPECT_EQ(file->Write("!", 1), 1u);
    const ProfilerSamples queued = Profiler::Get()->TakeQueue();
    std::vector<std::pair<int32_t, uint64_t>> seen;
    for (const auto& sample : queued) seen.emplace_back(sample->kind, sample->value);
    // Kind 7 marks the writes and 6 the read, in call order, with the bytes moved as the value.
    // Opening the file adds no sample.
    EXPECT_THAT(seen, ::testing::ElementsAre(std::pair<int32_t, uint64_t>{7, 5}, std::pair<int32_t, uint64_t>{6, 3},
                                             std::pair<int32_t, uint64_t>{7, 1}));
}

TEST_F(ProfilerTest, JustOverTwoMebibytesIsWrittenInOneBlockAndTheBufferStartsAgain) {
    // The profiler's own writes are file writes and sampled too: they show
    // the blocks it wrote.
    Enable(true);
    CoreNow = 5000;
    Profiler profiler;
    // Every line is 36 bytes; after the 6-byte time stamp the 58,255th
    // line takes the buffer past 2 MiB.
    constexpr size_t kLines = 60000;
    // After 58,254 lines the buffer holds 6 + 58254 * 36 = 2,097,150 bytes, two short of 2 MiB.
    // One more line goes in, and the block is written at 2,097,186 bytes.
    constexpr uint64_t kFirstBlock = 6 + 58255 * 36;
    for (size_t i = 0; i < kLines; ++i) profiler.Queue(ProfilerSample(1000000000, 2000000000, 3000000000, 7));
    PosixThread thread;
    ASSERT_TRUE(profiler.StartThread(thread, Path()));
    // The file is read right after this call, so Stop has to write what is still buffered before
    // it returns.
    profiler.Stop(thread);

    std::vector<uint64_t> blocks;
    // The limit of 1000 bytes leaves out small writes; the second block is still 1745 * 36 =
    // 62,820 bytes.
    for (const auto& sample : Profiler::Get()->TakeQueue())
        if (sample->kind == kProfilerKindFileWrite && sample->value > 1000) blocks.push_back(sample->value);
    EXPECT_THAT(blocks, ::testing::ElementsAre(kFirstBlock, (kLines - 58255) * 36));
    const std::string text = testsupport::ReadFile(Path());
    EXPECT_EQ(text.size(), 6 + kLines * 36);
    const std::vector<std::string> lines = ProfilerLines(text);
    ASSERT_EQ(lines.size(), kLines + 1);
    EXPECT_EQ(lines[0], "5000");
    // Index 0 is the time stamp, so this is the last line of the first block.
    EXPECT_EQ(lines[58255], "1000000000 2000000000 3000000000 7");
    EXPECT_EQ(lines[kLines], "1000000000 2000000000 3000000000 7");
}

TEST_F(ProfilerTest, AfterTenMinutesTheFileMovesToOldAndANewOneStartsWithATimeStamp) {
    Enable(false);
    CoreNow = 5000;
    // A previous generation readable by others is replaced.
    ASSERT_TRUE(testsupport::WriteFile(OldPath(), "older run", 0644));
    Profiler profiler;
    for (uint64_t i = 1; i <= 3; ++i) profiler.Queue(ProfilerSample(i, i + 1, i * 10, 16));
    PosixThread thread;
    ASSERT_TRUE(profiler.StartThread(thread, Path()));
    // Without this wait the clock could move before the thread has opened its first file, leaving
    // nothing old enough to rotate.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(Path()); }));
    // 601 seconds after the start, just past the ten minutes. Wake then makes the thread look at
    // the clock without waiting longer.
    CoreNow = 5601;
    profiler.Wake();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFile(OldPath()) != "older run"; }));
    profiler.Stop(thread);

    const std::vector<std::string> old = ProfilerLines(testsupport::ReadFile(OldPath()));
    ASSERT_EQ(old.size(), 4u);
    // 5000, or 5601 when the clock moved before the thread read it.
    EXPECT_THAT(old[0], ::testing::MatchesRegex("5000|5601"));
    EXPECT_THAT(std::vector<std::string>(old.begin() + 1, old.end()),
                ::testing::ElementsAre("1 2 10 16", "2 3 20 16", "3 4 30 16"));
    EXPECT_EQ(testsupport::ReadFile(Path()), "5601\r\n");
    EXPECT_EQ(ProfilerFileMode(Path()), 0600u);
    EXPECT_EQ(ProfilerFileMode(OldPath()), 0600u);

    // A start after a stop makes a new file; the old generation stays.
    profiler.Queue(ProfilerSample(7, 8, 9, 16));
    CoreNow = 5700;
    ASSERT_TRUE(profiler.StartThread(thread, Path()));
    profiler.Stop(thread);
    EXPECT_EQ(testsupport::ReadFile(Path()), "5700\r\n7 8 9 16\r\n");
    EXPECT_EQ(ProfilerLines(testsupport::ReadFile(OldPath())).size(), 4u);
}

TEST_F(ProfilerTest, AFileThatCannotBeOpenedTakesNothingDownAndGetsNothingOfTheLastRun) {
    CoreNow = 5000;
    Profiler profiler;
    PosixThread thread;
    ASSERT_TRUE(profiler.StartThread(thread, Path()));
    profiler.Stop(thread);
    ASSERT_EQ(testsupport::ReadFile(Path()), "5000\r\n");

    profiler.Queue(ProfilerSample(1, 2, 3, 16));
    // StartThread succeeds although the folder is missing; a file that cannot be opened is not
    // reported through its result.
    ASSERT_TRUE(profiler.StartThread(thread, dir_ / "missing/profiler.dat"));
    profiler.Stop(thread);
    EXPECT_FALSE(testsupport::Exists(dir_ / "missing"));
    // The sample is taken off the queue although no file received it, so it cannot turn up in a
    // later run.
    EXPECT_TRUE(profiler.TakeQueue().empty());
    // The previous run's file is not written through a handle left open.
    EXPECT_EQ(testsupport::ReadFile(Path()), "5000\r\n");
}

}  // namespace
