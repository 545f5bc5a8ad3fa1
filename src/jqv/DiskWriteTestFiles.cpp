/*
 * Hands out, opens and writes the test's files, and finds and dates test folders by their names. A
 * writer takes a folder from PickFolder and a file from NextFile, then calls Open, Write until the
 * size is reached, Sync and Close. Folders are shared between threads without a lock: an atomic
 * counter reserves each file number. The stamp that TestFolderTimestamp puts into a folder name is
 * read back by FindTestFolders and TestFolderAge, so its format and the two regular expressions
 * must change together.
 */
#include "jqv/DiskWriteTestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>

#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kTestFilesLog = 2;
// Folders of the current year and this many before count as old tests'.
constexpr int kTestFilesOldFolderYears = 3;

// Keeps the names of two folders apart when they are made by this process within the same second.
std::atomic<int32_t> g_testFolderCounter{1};

std::string TestFilesFormatLocalNow(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return std::string();
    char text[64];
    // strftime gives 0 when the text does not fit, which leaves an empty string; the longest
    // format used here needs 19 characters.
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace

std::string JoinTestPath(const std::string& dir, const std::string& name) {
    // An empty dir adds no slash, as that would turn a relative name into one below the root.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---------------------------------------------------------------- TestFile

TestFile::TestFile(std::string path, uint64_t size, bool noCache, bool direct)
    : path_(std::move(path)), size_(size), noCache_(noCache), direct_(direct) {}

TestFile::~TestFile() { Close(); }

std::shared_ptr<SyncHandle> TestFile::Open() {
    if (handle_) {
        LogPrintMasked(kTestFilesLog, "DISK_WRITE_SPEED: TestFile::open() - file is already open: %s", path_.c_str());
        return handle_;
    }
    handle_ = CreateLocalSyncHandle(path_, FT_FILE);
    if (handle_ && handle_->Open(OpenMode::Overwrite, noCache_, direct_ ? O_DIRECT : 0)) return handle_;
    // A handle that failed to open is dropped, so that IsOpen stays false and a later Open tries
    // afresh.
    handle_.reset();
    return nullptr;
}

uint32_t TestFile::Write(const void* buffer, uint32_t length) {
    if (!handle_) return 0;
    const uint32_t written = handle_->WriteAt(buffer, length, offset_, &io_);
    // A short write moves the offset by what reached the file, not by what was asked.
    offset_ += io_.count;
    return written;
}

bool TestFile::Sync() {
    // Direct writes bypass the page cache and buffered tests want it, so only the case in between
    // has work to do.
    if (!handle_ || !noCache_ || direct_) return true;
    const int fd = static_cast<int>(handle_->GetDescriptor());
    int rc;
    do {
        // The data must reach the device before the advice below, since POSIX_FADV_DONTNEED does
        // not drop dirty pages. A call interrupted by a signal is repeated.
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept in io_, where the writer looks for the reason after a failed block.
        io_.system_error = errno;
        return false;
    }
    // Linux has no per-descriptor cache switch: the written pages go now.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

void TestFile::Close() {
    if (!handle_) return;
    // Closed explicitly, because Open gave out shared copies of the handle and dropping this one
    // need not be the last release.
    handle_->Close();
    handle_.reset();
}

// ---------------------------------------------------------------- TestFolder

TestFolder::TestFolder(int32_t index, const DiskWriteTestParams& params) : index_(index), params_(params) {
    const int32_t number = g_testFolderCounter.fetch_add(1, std::memory_order_relaxed);
    path_ = JoinTestPath(params_.path, std::string(kTestFolderBaseName) + "-" + TestFolderTimestamp() + "-" +
                                           std::to_string(number));
}

std::shared_ptr<TestFile> TestFolder::NextFile() {
    // Widened with its sign: a negative count would set no limit (the
    // action refuses one).
    const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(params_.fileCount));
    // This early test spares the counter once the files are gone, but it reserves nothing: several
    // threads can pass it together.
    if (handedOut_.load(std::memory_order_acquire) >= count) {
        exhausted_.store(true, std::memory_order_release);
        return nullptr;
    }
    const uint64_t n = handedOut_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n > count) {
        // With a count of 5 and 4 given out, two threads may reserve 5 and 6; the second gives its
        // number back and gets no file. Only a step past the count is undone, so no number is
        // given out twice.
        handedOut_.fetch_sub(1, std::memory_order_acq_rel);
        exhausted_.store(true, std::memory_order_release);
        return nullptr;
    }
    const std::string name = "test" + std::to_string(index_) + "-file" + std::to_string(n) + ".tmp";
    return std::make_shared<TestFile>(JoinTestPath(path_, name), params_.fileSize, params_.noCache, UsesDirectIo());
}

int TestFolder::FindOldTestFolders(std::set<std::string>& found) const {
    return FindTestFolders(params_.path, kTestFolderBaseName, kTestFilesOldFolderYears, found);
}

// ---------------------------------------------------------------- TestFolders

std::shared_ptr<TestFolder> TestFolders::PickFolder() {
    const size_t count = folders_.size();
    if (count == 0) return nullptr;
    size_t position = static_cast<size_t>(cursor_.load(std::memory_order_acquire));
    // Starts at the last choice and wraps once: with three folders and the cursor at 2, the order
    // is 2, 0, 1. A folder counts as exhausted only after a NextFile call has failed, so the one
    // returned may still turn out empty and callers must try again.
    for (size_t tried = 0; tried < count; ++tried, ++position) {
        if (position >= count) position = 0;
        const std::shared_ptr<TestFolder>& folder = folders_[position];
        if (folder && !folder->IsExhausted()) {
            cursor_.exchange(position, std::memory_order_acq_rel);
            return folder;
        }
    }
    return nullptr;
}

void TestFolders::FindOldTestFolders(std::set<std::string>& found) const {
    // Cleared once here, because each folder's search only adds. Folders with the same base path
    // find the same entries, which the set keeps once.
    found.clear();
    for (const std::shared_ptr<TestFolder>& folder : folders_)
        if (folder) folder->FindOldTestFolders(found);
}

// ---------------------------------------------------------------- helpers

int FindTestFolders(const std::string& basePath, const std::string& baseName, int earlierYears,
                    std::set<std::string>& found) {
    struct stat st;
    if (::stat(basePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogPrintMasked(kTestFilesLog, "TEST_FOLDER: Error: Invalid base directory: %s", basePath.c_str());
        return -1;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const int year = local.tm_year + 1900 - 2000;
    std::string years;
    // In 2025 with three earlier years this gives "25|24|23|22", which the pattern puts behind a
    // literal "20". baseName goes into the pattern unescaped and must hold no special characters
    // of regular expressions.
    for (int i = 0; i <= earlierYears; ++i) years += (i == 0 ? "" : "|") + std::to_string(year - i);
    const std::regex pattern("^" + baseName + "-20(" + years +
                             ")[0-1][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-5][0-9]-[0-9]{1,10}$");
    SyncDirectoryEnum listing = SyncDirectoryEnum::Create(basePath, 0);
    for (; listing; listing.Next()) {
        const ErrorInfo& error = listing.GetError();
        if (error.HasError()) {
            LogPrintMasked(kTestFilesLog, "TEST_FOLDER: Error: %S", error.GetText().c_str());
            return -1;
        }
        const std::string name = listing.GetName();
        const std::string path = JoinTestPath(basePath, name);
        // Following links, as a folder the console could open.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (std::regex_match(name, pattern)) found.insert(path);
    }
    return 0;
}

std::string ExtractTestFolderTimestamp(const std::string& name) {
    // Accepts the years 2020 to 2099. The digit classes are loose, so a month 19 passes here and
    // is left for the parser to reject.
    static const std::regex kStamp("20[2-9][0-9][0-1][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-5][0-9]");
    std::smatch match;
    return std::regex_search(name, match, kStamp) ? match.str(0) : std::string();
}

int64_t ParseTestFolderTimestamp(const std::string& text) {
    std::tm parts{};
    // Daylight saving is taken as off for every stamp, so TestFolderAge compares wall clock
    // readings.
    parts.tm_isdst = 0;
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y%m%d-%H%M%S");
    if (in.fail()) return 0;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return 0;
    return static_cast<int64_t>(seconds) * 1000000;
}

int64_t TestFolderAge(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return 0;
    const std::string stamp = ExtractTestFolderTimestamp(name);
    if (stamp.empty()) return 0;
    // Both stamps take the same way through the parser: 20250101-120130 against 20250101-120000
    // gives 90 seconds.
    return (ParseTestFolderTimestamp(TestFolderTimestamp()) - ParseTestFolderTimestamp(stamp)) / 1000000;
}

std::string TestFolderTimestamp() { return TestFilesFormatLocalNow("%Y%m%d-%H%M%S"); }

std::string LocalTimeText() { return TestFilesFormatLocalNow("%Y-%m-%d %H:%M:%S"); }

std::string GroupThousands(const std::string& number) {
    const size_t point = std::min(number.find('.'), number.size());
    std::string out;
    // The leading group takes what is left over from threes: "1234567.5" has 7 digits before the
    // point, so groups of 1, 3 and 3 give "1,234,567.5".
    size_t group = point % 3 == 0 ? 3 : point % 3;
    for (size_t i = 0; i < point;) {
        if (i != 0) out += ',';
        out.append(number, i, group);
        i += group;
        group = 3;
    }
    out.append(number, point, std::string::npos);
    return out;
}

std::string FormatFixedGrouped(double value, int decimals) {
    std::ostringstream out;
    // Rounding comes before grouping, so a carry is grouped too: 999.999 with two decimals becomes
    // "1,000.00".
    out << std::fixed << std::setprecision(decimals) << value;
    return GroupThousands(out.str());
}
