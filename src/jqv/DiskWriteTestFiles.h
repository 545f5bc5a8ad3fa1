#pragma once
// The files and folders of the disk write speed test: one dated folder per
// test below the folder the console names, holding "test<I>-file<N>.tmp"
// files, and the helpers that find folders left by earlier runs, tell their
// age from their names and format the report's numbers and times. Nothing
// here creates or deletes a folder: the check job creates the test folder,
// the deletion job removes it.
//
// Threads: a TestFolder and its TestFolders are shared by every write job of
// a test; NextFile and PickFolder run on any of their threads at once (the
// counters are atomics, a file's number is the one its own call reserved,
// the exhausted flag only ever goes from false to true). The direct-I/O
// choice is set by the check job before any write job exists. A TestFile is
// opened, written and closed by one job at a time. The process-wide folder
// counter is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/util/Handle.h"

// The parameters of one disk write test, copied into every job and folder.
struct DiskWriteTestParams {
    int32_t threadCount = 1;
    // As requested (the parameter line); writeBlockSize is what is written.
    uint64_t blockSize = 4096;
    uint64_t writeBlockSize = 4096;
    uint64_t fileSize = 2097152;
    int32_t fileCount = 1;
    // Resolved and absolute; the dated folder is made below it.
    std::string path;
    // Not "buffered": the system's cache is kept out of the writes.
    bool noCache = true;
    // The write jobs change the block's bytes before every block.
    bool varyBuffer = true;
    int32_t reserved1 = 1;
    int32_t reserved2 = 1;
    uint64_t maxTestBytes = 10737418240ull;
    uint64_t maxTestTime = 180;
    uint8_t reservedFlag = 0;
};

// Name of every test folder before its stamp and counter.
inline constexpr char kTestFolderBaseName[] = "orvanti-disk-write-speed-test-tmp";

// One test file: its path, target size, open handle and write offset.
class TestFile {
public:
    // direct: opened with O_DIRECT (the caller checked that block, file size
    // and buffer suit the device); noCache without direct drops the file's
    // pages and flushes its data when the file is finished (Sync).
    TestFile(std::string path, uint64_t size, bool noCache, bool direct = false);
    virtual ~TestFile();
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;

    // Created empty (an existing file is replaced); the held handle when the
    // file is open already; empty on failure.
    std::shared_ptr<SyncHandle> Open();
    // Writes at the file's own offset and advances it by what the handle
    // wrote; 0 on failure and when the file is not open.
    uint32_t Write(const void* buffer, uint32_t length);
    // Unbuffered without O_DIRECT: the file's data to the device and its
    // pages out of the cache. True when nothing had to be done.
    bool Sync();
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    std::string GetPath() const { return path_; }
    uint64_t GetSize() const { return size_; }
    uint64_t GetOffset() const { return offset_; }
    // The handle's state after the last write.
    const IOResult& GetIOResult() const { return io_; }

private:
    std::string path_;
    uint64_t size_;
    bool noCache_;
    bool direct_;
    std::shared_ptr<SyncHandle> handle_;
    IOResult io_;
    uint64_t offset_ = 0;
};

// One dated test folder that hands out its files up to the file count.
class TestFolder {
public:
    TestFolder(int32_t index, const DiskWriteTestParams& params);

    // A new file, or empty once the count has been given out.
    std::shared_ptr<TestFile> NextFile();
    std::string GetPath() const { return path_; }
    bool IsExhausted() const { return exhausted_.load(std::memory_order_acquire); }
    const DiskWriteTestParams& GetParams() const { return params_; }
    // Folders of earlier tests below the base path (this year and 3 before).
    int FindOldTestFolders(std::set<std::string>& found) const;
    // Set by the check job: the files are opened with O_DIRECT, and the
    // block buffer needs this alignment.
    void SetDirectIo(bool direct, uint64_t alignment) {
        directIoAlignment_.store(alignment, std::memory_order_relaxed);
        directIo_.store(direct, std::memory_order_release);
    }
    bool UsesDirectIo() const { return directIo_.load(std::memory_order_acquire); }
    uint64_t GetDirectIoAlignment() const { return directIoAlignment_.load(std::memory_order_relaxed); }

private:
    int32_t index_;
    DiskWriteTestParams params_;
    std::atomic<uint64_t> handedOut_{0};
    std::atomic<bool> exhausted_{false};
    std::atomic<bool> directIo_{false};
    std::atomic<uint64_t> directIoAlignment_{0};
    std::string path_;
};

// The folders of one test and a cyclic choice of one that still has files.
class TestFolders {
public:
    virtual ~TestFolders() = default;
    void Add(std::shared_ptr<TestFolder> folder) { folders_.push_back(std::move(folder)); }
    // The folder chosen last while it has files, else the next that has.
    std::shared_ptr<TestFolder> PickFolder();
    void FindOldTestFolders(std::set<std::string>& found) const;

private:
    std::vector<std::shared_ptr<TestFolder>> folders_;
    std::atomic<uint64_t> cursor_{0};
};

// The test's folders for its jobs; set once on the core thread before the
// first job is queued.
class TestFileManager {
public:
    virtual ~TestFileManager() = default;
    void SetFolders(std::shared_ptr<TestFolders> folders) { folders_ = std::move(folders); }
    std::shared_ptr<TestFolders> GetFolders() const { return folders_; }

private:
    std::shared_ptr<TestFolders> folders_;
};

// Test folders directly below basePath whose names carry a stamp of this
// year or one of `earlierYears` before: 0, or -1 when the base is no folder
// or cannot be listed (what was found so far stays in the set).
int FindTestFolders(const std::string& basePath, const std::string& baseName, int earlierYears,
                    std::set<std::string>& found);
// Seconds from the stamp in the folder's name to now; 0 without a stamp. A
// stamp that does not parse counts as the epoch.
int64_t TestFolderAge(const std::string& path);
// The first "YYYYMMDD-HHMMSS" in the name, or empty.
std::string ExtractTestFolderTimestamp(const std::string& name);
// Microseconds since the epoch of a local "YYYYMMDD-HHMMSS"; 0 when it does
// not parse.
int64_t ParseTestFolderTimestamp(const std::string& text);
// Now as local "YYYYMMDD-HHMMSS" and as local "YYYY-MM-DD HH:MM:SS".
std::string TestFolderTimestamp();
std::string LocalTimeText();
// Digits before the first "." grouped by commas in threes.
std::string GroupThousands(const std::string& number);
// Fixed notation with `decimals` decimals, integer digits grouped.
std::string FormatFixedGrouped(double value, int decimals);
// dir joined with name by one "/".
std::string JoinTestPath(const std::string& dir, const std::string& name);
