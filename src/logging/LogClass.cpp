/*
 * Collects log lines from many threads and writes them to a file or standard error on one writer
 * thread. A line is built in the calling thread's arena, shared into a ring of recent lines and
 * queued in the producers' buffer; the writer swaps the two buffers and writes the full one while
 * producers fill the other. Locks are taken in the order lifecycleMutex_, bufferMutex_,
 * fileMutex_, with oldFilesMutex_ and errorMutex_ innermost. Start makes the writer, SetTarget
 * chooses the output, and Stop drains the queue and joins the writer. A forked child has no
 * writer, so it takes no part in queue or rotation and writes its lines directly.
 */
#include "logging/LogClass.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "util/time/CachedClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/ThreadLineArena.h"
#include "logging/LogSettings.h"
#include "logging/OldLogFiles.h"
#include "util/memory/Memory.h"
#include "util/posix/PosixFiles.h"
#include "util/posix/Timestamp.h"
#include "util/string/strfmt.h"

// WriteLogStamp fills the bytes reserved in front of a line, so a longer prefix would run into the
// text and a shorter one would leave a gap.
static_assert(kLogStampSize == kLogTimePrefixSize, "the line stamp is the log time prefix");

namespace {

constexpr uint64_t kMebibyte = 1048576;
// In the unit of CachedSteadyClock; ReportError compares the time since its last report with it.
constexpr int64_t kErrorReportInterval = 30;
constexpr mode_t kLogFileMode = 0600;

// Raised in the child after every fork: each log object compares it with the
// value it was made with, so a child never mistakes itself for the parent.
std::atomic<uint32_t> g_forkGeneration{0};
std::atomic<bool> g_echoToStdout{false};

void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The variable exists for its initializer, which registers the fork handler during static
// initialization. The handler does one atomic add, as little else is allowed in the child of a
// threaded process.
const bool g_atforkRegistered = [] {
    pthread_atfork(nullptr, nullptr, &OnForkChild);
    return true;
}();

// Asks uname once and keeps the text; it stays empty when uname fails.
const std::string& PlatformDescription() {
    static const std::string text = [] {
        utsname info{};
        if (uname(&info) != 0) return std::string();
        return StrFormat("%s %s %s %s", info.sysname, info.release, info.version, info.machine);
    }();
    return text;
}

// File names live for the whole process so that GetLogFileName's text stays
// valid while the name changes; there are only ever a few of them.
const char* InternFileName(const std::string& name) {
    static std::mutex mutex;
    // The set is never freed and its nodes never move, so a returned pointer stays valid through
    // later inserts and process exit. A repeated name gives the same pointer.
    static auto* names = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(mutex);
    return names->insert(name).first->c_str();
}

// 0 stands for no output and 2 is borrowed from the process. Other values are log files this
// object opened, which it may close, rotate and give a header.
bool IsFileDescriptor(int fd) { return fd != 0 && fd != STDERR_FILENO; }

// Uses lstat, so a symbolic link whose target is gone still counts as existing.
bool PathExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Writes the line and its newline with one system call.
ssize_t WriteLineTo(int fd, const Memory::ArenaSpan& line) {
    iovec parts[2] = {{line.data, static_cast<size_t>(line.length)}, {const_cast<char*>("\n"), 1}};
    ssize_t n;
    do {
        n = writev(fd, parts, 2);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The whole line and its newline, a short write completed: 0 or errno.
int WriteLongLine(int fd, const Memory::ArenaSpan& line) {
    const size_t size = static_cast<size_t>(line.length) + 1;
    const ssize_t n = WriteLineTo(fd, line);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == size) return 0;
    if (static_cast<size_t>(n) < line.length) {
        const int err = WriteAll(fd, line.data + n, static_cast<size_t>(line.length) - static_cast<size_t>(n));
        if (err != 0) return err;
    }
    return WriteAll(fd, "\n", 1);
}

// A second holder of a ring line: a shared reference for arena lines, a
// heap copy for anything else. Empty when no memory is left for a copy.
Memory::ArenaSpan ShareLine(const Memory::ArenaSpan& line) {
    // An arena line is shared by reference, so its bytes must not change once it is in the ring.
    // The heap copy gets its own NUL, because readers pass lines on as C strings.
    if (line.owner.tag() == Memory::Arena::Ptr::kArenaRef) {
        return Memory::ArenaSpan(line.data, line.length, line.owner.Share());
    }
    auto* copy = static_cast<uint8_t*>(MemAlloc(line.length + 1));
    if (copy == nullptr) return Memory::ArenaSpan();
    if (line.length != 0) std::memcpy(copy, line.data, line.length);
    copy[line.length] = 0;
    return Memory::ArenaSpan(copy, line.length, Memory::Arena::Ptr::Heap(copy, line.length + 1));
}

// A fatal error inside the log's own locked sections: the usual assertion
// would log and flush through the very locks held here.
[[noreturn]] void FailInsideLog(int line) {
    // Formats on the stack and uses plain write, so it needs neither the log nor its locks.
    char text[96];
    int n = std::snprintf(text, sizeof text, "assert failed sync/logging/LogClass:%d\n", line);
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
        (void)ignored;
    }
    std::abort();
}

// Tries a lock for a short while; a crash handler must never wait forever.
bool TryLockBriefly(std::mutex& mutex) {
    // 200 tries with a pause of 1,000,000 ns, one millisecond, after each failure: it gives up
    // after about 0.2 seconds, or later when the sleeps overrun.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (mutex.try_lock()) return true;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

void WriteLogStamp(char* out) { FormatLogTimePrefix(Timestamp::Now(), out); }

void SetLogEchoToStdout(bool on) { g_echoToStdout.store(on, std::memory_order_relaxed); }

bool IsLogEchoToStdout() { return g_echoToStdout.load(std::memory_order_relaxed); }

// Starts no thread and opens nothing: until Start sets the two buffer sides, lines go to the ring
// alone. The name text begins as an interned empty string, so it is never null.
LogClass::LogClass()
    : forkGeneration_(g_forkGeneration.load(std::memory_order_relaxed)),
      bufferA_(std::make_unique<LineBuffer>()),
      bufferB_(std::make_unique<LineBuffer>()),
      writeChunk_(std::make_unique<char[]>(kLogWriteChunkSize)),
      ring_(std::make_unique<Memory::ArenaSpan[]>(kLogRecentLines)),
      fileNameText_(InternFileName(std::string())) {}

LogClass::~LogClass() {
    if (InForkedChild()) {
        // The threads these handles name exist only in the parent.
        (void)writer_.release();
        (void)new std::shared_ptr<OldLogFiles>(std::move(oldFiles_));
        return;
    }
    // Must come before fileMutex_ is taken: the writer needs that lock for its last flush, and
    // Stop waits for the writer.
    Stop();
    std::lock_guard<std::mutex> lock(fileMutex_);
    CloseFile();
}

// True after a fork in whichever process did not make this object: made at generation 0, it sees 1
// in the child. The public operations ask this before they touch locks or threads.
bool LogClass::InForkedChild() const {
    return g_forkGeneration.load(std::memory_order_relaxed) != forkGeneration_;
}

uint32_t LogClass::GetMaxOldLogs() const { return LogSettings::GetMaxCompressedLogs(); }

uint32_t LogClass::GetOldLogTtlDays() const { return LogSettings::GetLogTtl(); }

uint64_t LogClass::GetMaxLogSizeMB() const { return LogSettings::GetLogSize(); }

std::string LogClass::GetFileName() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return fileName_;
}

// Directory, file name and the cached clock's seconds: "/logs", "a.log" and 1500 give
// "/logs/a.log.1500.zip".
std::string LogClass::GetArchivePath() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    auto seconds = static_cast<uint64_t>(CachedWallClock.load(std::memory_order_relaxed));
    return directory_ + "/" + fileName_ + "." + std::to_string(seconds) + ".zip";
}

void LogClass::EchoLine(const char* line) {
    if (g_echoToStdout.load(std::memory_order_relaxed)) PrintToStdout("%s\n", line);
}

// ---------------------------------------------------------------------------
// Producing lines

Memory::ArenaSpan LogClass::BeginLine() {
    Memory::ArenaSpan area = ThreadLineArena::ForThread(true)->Allocate(kLogLineAreaSize);
    if (area.empty()) return area;
    area.data += kLogStampSize;
    area.length = kLogLineAreaSize - kLogStampSize;
    return area;
}

// Finishes a line written in place. The span must come unmoved from BeginLine, and length must be
// below span.length, because the NUL needs one byte too.
void LogClass::CommitLine(Memory::ArenaSpan&& span, size_t length) {
    uint8_t* piece = span.owner.get();
    if (span.empty() || span.data < piece + kLogStampSize || length >= span.length) {
        AssertFailed(QS_ASSERT_SOURCE("logging/LogClass"), __LINE__, kAssertCode);
    }
    uint8_t* line = span.data - kLogStampSize;
    // Measured from the start of the piece, stamp room included, since GiveBack deals in whole
    // pieces.
    const uint64_t pieceSize = static_cast<uint64_t>(span.data + span.length - piece);
    WriteLogStamp(reinterpret_cast<char*>(line));
    line[kLogStampSize + length] = 0;
    if (ThreadLineArena* arena = ThreadLineArena::ForThread(false)) {
        // Keeps the stamp, the text and its NUL; the rest may go back to the block. A 5-byte text
        // keeps the stamp size plus 6. Without an arena the line simply holds on to its whole
        // piece.
        arena->GiveBack(piece, pieceSize, static_cast<uint64_t>(line - piece) + kLogStampSize + length + 1);
    }
    span.data = line;
    span.length = kLogStampSize + length;
    AppendLine(std::move(span));
}

// Copies text into a new arena piece behind a stamp. The text may lie inside span, or elsewhere
// with span unused or empty. The line is dropped when the thread's arena is torn down or has no
// memory.
void LogClass::AppendText(Memory::ArenaSpan&& span, const char* text, size_t length) {
    ThreadLineArena* arena = ThreadLineArena::ForThreadUnlessTornDown();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* piece = span.owner.get();
    // When the text lies in span, the span has to outlive the copy, so it is released after the
    // memmove. Otherwise it is returned first.
    const bool inside = !span.empty() && bytes >= piece && bytes < span.data + span.length;
    if (!span.empty() && !inside) {
        // Rewind the block when this was its last piece, so the copy reuses it.
        if (arena != nullptr) arena->GiveBack(piece, static_cast<uint64_t>(span.data + span.length - piece), 0);
        span.Reset();
    }
    if (arena == nullptr) return;
    Memory::ArenaSpan line = arena->Allocate(length + kLogStampSize + 1);
    if (line.empty()) return;  // no memory: the line is dropped
    if (length != 0) std::memmove(line.data + kLogStampSize, text, length);
    line.data[kLogStampSize + length] = 0;
    WriteLogStamp(line.chars());
    line.length = kLogStampSize + length;
    span.Reset();
    AppendLine(std::move(line));
}

void LogClass::WriteFormatted(const char* fmt, va_list ap) {
    if (IsStopping()) return;
    // The line's own arena memory; released on every way out (a %O argument
    // may throw), which gives it back to the thread's block.
    Memory::ArenaSpan area = BeginLine();
    char* buffer = area.empty() ? nullptr : area.chars();
    size_t capacity = area.empty() ? 0 : static_cast<size_t>(area.length);
    size_t length = 0;
    // Returns buffer itself when the line fitted, or else a malloc'd text that is copied and freed
    // below. Null means no line, and area gives its memory back on return.
    char* text = StrFormatBufOrAllocV(buffer, capacity, fmt, &length, ap);
    if (text == nullptr) return;
    if (buffer != nullptr && text == buffer) {
        CommitLine(std::move(area), length);
    } else {
        AppendText(std::move(area), text, length);
        std::free(text);
    }
}

void LogClass::WriteLine(const char* text) {
    // Null text is logged as an empty line that still has its stamp.
    AppendText(Memory::ArenaSpan(), text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

void LogClass::WriteLine(const std::string& text) { AppendText(Memory::ArenaSpan(), text.data(), text.size()); }

// Adds a line as the newest; the caller holds bufferMutex_. With four slots, head 1 and count 4,
// slot 1 is the oldest: its line moves to dropped, the new one takes its place and head becomes 2.
// With head 0 and count 2 the line goes to slot 2. An empty span, left by a failed share, is
// skipped.
void LogClass::PushRing(Memory::ArenaSpan&& shared, Memory::ArenaSpan& dropped) {
    if (shared.empty()) return;
    if (ringCount_ == kLogRecentLines) {
        dropped = std::move(ring_[ringHead_]);
        ring_[ringHead_] = std::move(shared);
        ringHead_ = (ringHead_ + 1) % kLogRecentLines;
    } else {
        ring_[(ringHead_ + ringCount_) % kLogRecentLines] = std::move(shared);
        ++ringCount_;
    }
    // Stops at the ring size, because older unread lines have been overwritten by then.
    if (unread_ < kLogRecentLines) ++unread_;
}

// Puts the line in the ring, then in the producers' buffer. When that buffer is full the thread
// waits for room, so lines are held up and not lost while the writer runs.
void LogClass::AppendLine(Memory::ArenaSpan&& line) {
    if (InForkedChild()) {
        WriteInChild(line);
        return;
    }
    Memory::ArenaSpan taken(std::move(line));
    // Sharing and the release of the ring line this one replaces happen
    // outside the lock (declared before it, so released after it).
    Memory::ArenaSpan shared = ShareLine(taken);
    Memory::ArenaSpan dropped;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(bufferMutex_);
        PushRing(std::move(shared), dropped);
        // Checks everything anew after each wait: the writer may have swapped the sides, another
        // producer may have filled the new one, or a stop may have set it to null.
        for (;;) {
            if (producerSide_ == nullptr) return;  // not started or already stopped: ring only
            if (producerSide_->count < kLogBufferLines) break;
            // The writer cannot wait for itself to make room.
            if (std::this_thread::get_id() == writerId_.load(std::memory_order_relaxed)) return;
            // Counted under the lock, so the writer can skip notify_all when nobody waits.
            ++roomWaiters_;
            room_.wait(lock);
            --roomWaiters_;
        }
        LineBuffer& buffer = *producerSide_;
        buffer.lines[buffer.count++] = std::move(taken);
        // The first line wakes a sleeping writer; a full batch ends its wait early.
        wake = buffer.count == 1 || buffer.count == kLogWakeBatchLines;
    }
    // Outside the lock, so that the woken writer does not wait for it.
    if (wake) wake_.notify_one();
}

void LogClass::WriteInChild(Memory::ArenaSpan& line) {
    // No lock may be taken here: a parent thread may have held it at fork.
    int fd = descriptor_.load(std::memory_order_acquire);
    // Uses the descriptor inherited at the fork. A failed or short write is left as it is, and the
    // size count does not change.
    if (fd != 0) WriteLineTo(fd, line);
    EchoLine(line.chars());
    line.Reset();
}

size_t LogClass::GetProducerWaiters() const {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return roomWaiters_;
}

// ---------------------------------------------------------------------------
// Writer

void LogClass::WriterMain() {
    std::unique_lock<std::mutex> lock(bufferMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_.load(std::memory_order_relaxed) || producerSide_->count != 0; });
        wake_.wait_for(lock, std::chrono::milliseconds(kLogBatchWaitMillis), [this] {
            return stopping_.load(std::memory_order_relaxed) || producerSide_->count >= kLogWakeBatchLines;
        });
        // The writer's side was emptied by the previous WriteBuffer, so producers get an empty
        // buffer and waiting ones can go on.
        std::swap(writerSide_, producerSide_);
        if (roomWaiters_ != 0) room_.notify_all();
        LineBuffer* full = writerSide_;
        // Taken before bufferMutex_ is released. In a gap between the two, Flush could swap the
        // sides, and full would then be the buffer that producers are filling.
        fileMutex_.lock();
        lock.unlock();
        WriteBuffer(*full, false);
        fileMutex_.unlock();
        lock.lock();
        if (stopping_.load(std::memory_order_relaxed)) break;
    }
    {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        // Writes the lines queued during the last write. bufferMutex_ stays held until the sides
        // are null, so no line can be queued behind this flush and be left there.
        FlushLocked(false);
    }
    writerSide_ = nullptr;
    producerSide_ = nullptr;
    writerRunning_ = false;
    // Cleared because the system may give the same id to a later thread, which AppendLine and Stop
    // would take for the writer.
    writerId_.store(std::thread::id(), std::memory_order_relaxed);
    // Producers still waiting wake, find no buffer and return; their lines are in the ring
    // already.
    room_.notify_all();
}

// Lines are copied into the write chunk and the chunk goes out with one
// write, so a line is never split across calls (a line longer than the chunk
// goes out alone). Every line taken out of the buffer is in the file when
// this returns: batching saves system calls, it keeps nothing back.
void LogClass::WriteBuffer(LineBuffer& buffer, bool crashSafe) {
    int fd = descriptor_.load(std::memory_order_relaxed);
    char* const chunk = writeChunk_.get();
    size_t staged = 0;
    uint64_t firstUnechoed = 0;
    const bool rotates = !crashSafe && !directory_.empty();
    // Writes the chunk, counts its bytes (also when lost, so that rotation is
    // still tried at the limit) and echoes the lines in it.
    auto writeOut = [&](uint64_t end) {
        if (staged != 0) {
            const int err = WriteAll(fd, chunk, staged);
            if (err != 0 && !crashSafe) {
                ReportError(err, std::string("Failed writing to log file, ") + std::strerror(err));
            }
            fileSize_.fetch_add(staged, std::memory_order_acq_rel);
            staged = 0;
        }
        if (!crashSafe) {
            for (; firstUnechoed < end; ++firstUnechoed) EchoLine(buffer.lines[firstUnechoed].chars());
        }
        firstUnechoed = end;
    };
    for (uint64_t i = 0; i < buffer.count; ++i) {
        const Memory::ArenaSpan& line = buffer.lines[i];
        // Without an output the line skips the file, but it is still echoed and released after the
        // loop.
        if (fd == 0) continue;
        const size_t size = static_cast<size_t>(line.length) + 1;
        // The newline counts: with 10 bytes left in the chunk, a line of 10 needs 11, so the chunk
        // goes out first. A line longer than the whole chunk also lands here, which keeps the
        // earlier lines in front of it.
        if (size > kLogWriteChunkSize - staged) writeOut(i);
        if (size <= kLogWriteChunkSize) {
            std::memcpy(chunk + staged, line.data, line.length);
            chunk[staged + line.length] = '\n';
            staged += size;
        } else {
            const int err = WriteLongLine(fd, line);
            if (err != 0 && !crashSafe) {
                ReportError(err, std::string("Failed writing to log file, ") + std::strerror(err));
            }
            fileSize_.fetch_add(size, std::memory_order_acq_rel);
        }
        if (rotates) {
            const uint64_t limitMB = GetMaxLogSizeMB();
            // Checked after the line is staged, so the line that crosses the limit stays in the
            // old file. A limit of 2 is 2097152 bytes; 0 turns rotation off. The limit is read for
            // each line, so a changed setting takes effect in the middle of a buffer.
            if (limitMB != 0 && fileSize_.load(std::memory_order_relaxed) + staged > limitMB * kMebibyte &&
                IsFileDescriptor(fd)) {
                // The staged lines, this one included, must be written before RotateLocked closes
                // their file.
                writeOut(i + 1);
                // Does not wait for the archive, so the writer can go on with the next file.
                RotateLocked(true);
                // The old number is closed now. If the file could not be opened again this is 0,
                // and the remaining lines skip the file.
                fd = descriptor_.load(std::memory_order_relaxed);
            }
        }
    }
    if (fd != 0) writeOut(buffer.count);
    if (!crashSafe) {
        for (; firstUnechoed < buffer.count; ++firstUnechoed) EchoLine(buffer.lines[firstUnechoed].chars());
    }
    // The queue's hold on the lines ends here; the ring has its own. A count of 0 makes the buffer
    // ready for the next swap.
    Memory::ReleaseSpansBatched(buffer.lines, buffer.count);
    buffer.count = 0;
}

// The caller holds bufferMutex_ and fileMutex_. The writer's side goes first because its lines are
// older; after the swap the producers' lines follow, and both buffers end up empty. Does nothing
// while no writer is set up.
void LogClass::FlushLocked(bool crashSafe) {
    if (writerSide_ == nullptr || producerSide_ == nullptr) return;
    WriteBuffer(*writerSide_, crashSafe);
    std::swap(writerSide_, producerSide_);
    WriteBuffer(*writerSide_, crashSafe);
    if (roomWaiters_ != 0 && !crashSafe) room_.notify_all();
}

// ---------------------------------------------------------------------------
// Targets and life cycle

bool LogClass::Start(const std::string& directory) {
    if (InForkedChild()) return false;
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    std::lock_guard<std::mutex> lock(bufferMutex_);
    if (writerRunning_) return false;
    // A writer that ended on its own (stopped from its own thread) is joined here.
    if (writer_ && writer_->joinable()) writer_->join();
    {
        std::lock_guard<std::mutex> fileLock(fileMutex_);
        directory_ = directory;
        hasDirectory_.store(!directory.empty(), std::memory_order_release);
        headerItems_["version"] = StrFormat("%d.%d.%d.%d", QUORBEL_VERSION_MAJOR, QUORBEL_VERSION_MINOR,
                                            QUORBEL_VERSION_PATCH, QUORBEL_VERSION_BUILD);
        headerItems_["platform"] = PlatformDescription();
    }
    writerSide_ = bufferA_.get();
    producerSide_ = bufferB_.get();
    stopping_.store(false, std::memory_order_release);
    writerRunning_ = true;
    // The new thread first waits for bufferMutex_, held until Start returns, so writerId_ is set
    // before the writer does any work.
    writer_ = std::make_unique<std::thread>(&LogClass::WriterMain, this);
    writerId_.store(writer_->get_id(), std::memory_order_relaxed);
    return true;
}

bool LogClass::SetTarget(const LogOutputSpec& spec) {
    if (InForkedChild()) return false;
    std::lock_guard<std::mutex> lock(bufferMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    // Queued lines belong to the output that was current when they were logged, so they go there
    // before the switch.
    FlushLocked(false);
    return OpenTarget(spec);
}

// Keeps two forms: fileName_ for code under fileMutex_, and an interned pointer that can be read
// without a lock.
void LogClass::SetFileName(const std::string& name) {
    fileName_ = name;
    fileNameText_.store(InternFileName(name), std::memory_order_release);
}

// Opens the new output before it closes the old one, so a failed open leaves the old descriptor in
// use. The caller holds fileMutex_.
bool LogClass::OpenTarget(const LogOutputSpec& spec, bool reportFailure) {
    int fd = 0;
    switch (spec.mode) {
        case kLogOutputNone:
            SetFileName(std::string());
            break;
        case kLogOutputStderr:
            fd = STDERR_FILENO;
            break;
        case kLogOutputFile: {
            if (!spec.directory.empty()) {
                // The archive manager was made for the old directory; the next request scans the
                // new one.
                StopOldLogFiles();
                directory_ = spec.directory;
                hasDirectory_.store(true, std::memory_order_release);
            } else if (directory_.empty()) {
                FailInsideLog(__LINE__);
            }
            // Archives belong to the log they came from.
            if (spec.fileName != fileName_) StopOldLogFiles();
            SetFileName(spec.fileName);
            const std::string path = directory_ + "/" + fileName_;
            // O_APPEND puts each write at the current end of the file, also when redirected stdio
            // or a forked child writes to it. O_CLOEXEC keeps this descriptor out of programs
            // started later.
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
            if (fd < 0) {
                // A failed first open is told by the return value alone. It is also reported when
                // an output was already open or the caller asks for it, as rotation does.
                if (reportFailure || descriptor_.load(std::memory_order_relaxed) != 0) {
                    ReportErrno(StrFormat("Can't open log file '%s': ", path.c_str()));
                }
                return false;
            }
            // An existing file is continued, so its present size counts toward the rotation limit.
            off_t end = lseek(fd, 0, SEEK_END);
            fileSize_.store(end > 0 ? static_cast<uint64_t>(end) : 0, std::memory_order_release);
            // The log shows what the agent does: owner only, whatever the umask
            // or the mode an older file had.
            fchmod(fd, kLogFileMode);
            break;
        }
        default:
            return false;
    }
    CloseFile();
    descriptor_.store(fd, std::memory_order_release);
    if (IsFileDescriptor(fd)) {
        if (redirectStdio_) {
            // Repeated for each new file, since 1 and 2 would otherwise still point at the one
            // before. The copies made by dup2 stay open across exec.
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // A file that already has content keeps the header it began with.
        if (fileSize_.load(std::memory_order_relaxed) == 0) WriteHeader(fd);
    }
    return true;
}

// Writes a UTF-8 byte order mark and then one "key: value" line per item. The map sorts by key, so
// "platform" comes before "version".
void LogClass::WriteHeader(int fd) {
    std::string header = "\xEF\xBB\xBF";
    for (const auto& [key, value] : headerItems_) {
        header += key;
        header += ": ";
        header += value;
        header += '\n';
    }
    ssize_t n;
    do {
        n = write(fd, header.data(), header.size());
    } while (n < 0 && errno == EINTR);
}

void LogClass::CloseFile() {
    int fd = descriptor_.load(std::memory_order_relaxed);
    // Standard error is merely let go of, not closed, because the process still uses it.
    if (IsFileDescriptor(fd) && close(fd) != 0) {
        ReportErrno(StrFormat("Failed closing log file, descriptor %d: ", fd));
    }
    descriptor_.store(0, std::memory_order_release);
}

// Does not flush: lines still queued skip the file unless a new output is opened before the writer
// gets to them.
void LogClass::Close() {
    if (InForkedChild()) return;
    std::lock_guard<std::mutex> lock(fileMutex_);
    CloseFile();
}

void LogClass::Flush() {
    if (InForkedChild()) return;
    std::lock_guard<std::mutex> lock(bufferMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    FlushLocked(false);
}

bool LogClass::FlushIfFree() {
    if (InForkedChild()) return false;
    if (!TryLockBriefly(bufferMutex_)) return false;
    // Same lock order as elsewhere. If the second lock stays busy the first is given back, so a
    // failed try leaves nothing locked and nothing written.
    if (!TryLockBriefly(fileMutex_)) {
        bufferMutex_.unlock();
        return false;
    }
    FlushLocked(true);
    fileMutex_.unlock();
    bufferMutex_.unlock();
    return true;
}

int64_t LogClass::Rotate(bool noWait) {
    if (InForkedChild()) return CachedWallClock.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(bufferMutex_);
    std::lock_guard<std::mutex> fileLock(fileMutex_);
    return RotateLocked(noWait);
}

int64_t LogClass::RotateLocked(bool noWait) {
    int64_t time = CachedWallClock.load(std::memory_order_relaxed);
    // Standard error, a closed log or a log without name or directory has nothing to archive; the
    // caller gets the current time.
    if (!IsFileDescriptor(descriptor_.load(std::memory_order_relaxed)) || fileName_.empty() || directory_.empty()) {
        return time;  // no log file to rotate
    }
    // Closed before Add, so that this object no longer writes to the file it hands over.
    CloseFile();
    // Passes the names along because fileMutex_ is already held; GetOldLogFiles would lock it a
    // second time and block forever.
    if (std::shared_ptr<OldLogFiles> files = GetOldLogFilesFor(directory_, fileName_)) {
        time = files->Add(fileName_);
        // Rotate holds bufferMutex_ during this wait, so lines from other threads wait as well.
        if (!noWait) {
            uint32_t counter = files->GetRequestCounter();
            files->StartThread();
            files->WaitForPass(counter);
        }
    }
    // The directory is left empty, which makes OpenTarget keep the present one and, as the name is
    // unchanged, the archive manager too.
    LogOutputSpec reopen;
    reopen.mode = kLogOutputFile;
    reopen.fileName = fileName_;
    // descriptor_ is 0 at this point, so a failure would go unreported without the true.
    OpenTarget(reopen, true);
    return time;
}

// May be called again or before Start: with no joinable writer there is nothing to wait for. From
// another thread it returns once the queued lines were handled and the writer has ended.
void LogClass::Stop() {
    if (InForkedChild()) {
        // The queued lines are the parent's: its writer writes them. Written
        // here too, they would appear twice in the file.
        stopping_.store(true, std::memory_order_release);
        return;
    }
    if (std::this_thread::get_id() == writerId_.load(std::memory_order_relaxed)) {
        // A fatal error on the writer thread: it cannot join itself.
        std::lock_guard<std::mutex> lock(bufferMutex_);
        stopping_.store(true, std::memory_order_release);
        wake_.notify_one();
        return;
    }
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        // Set under bufferMutex_, so the change cannot fall between the writer's check of its
        // condition and its sleep, where the wake-up would be lost.
        stopping_.store(true, std::memory_order_release);
        wake_.notify_one();
    }
    // Joined without bufferMutex_, which the writer needs to finish; lifecycleMutex_ keeps Start
    // from making a new writer meanwhile.
    if (writer_ && writer_->joinable()) writer_->join();
    // Comes after the join, because the writer's last flush may rotate and make the archive
    // manager anew.
    StopOldLogFiles();
}

void LogClass::RedirectStdio() {
    std::lock_guard<std::mutex> lock(fileMutex_);
    // Remembered for OpenTarget: with no file open yet, the redirection takes place when one is.
    redirectStdio_ = true;
    int fd = descriptor_.load(std::memory_order_relaxed);
    if (IsFileDescriptor(fd)) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
}

void LogClass::AddHeaderItem(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    // Replaces an earlier value of the same key. Files that already have their header do not
    // change.
    headerItems_[key] = value;
}

std::map<std::string, std::string> LogClass::CopyHeaderItems() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return headerItems_;
}

// ---------------------------------------------------------------------------
// Recent lines

void LogClass::ReadNewLines(LineCallback callback, void* ctx) {
    // Each call has its own snapshot, so overlapping readers never share one.
    std::vector<Memory::ArenaSpan> snapshot;
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        size_t count = std::min(unread_, ringCount_);
        snapshot.reserve(count);
        // The unread lines are the newest in the ring: with 5 lines and 2 unread, i runs over 3
        // and 4.
        for (size_t i = ringCount_ - count; i < ringCount_; ++i) {
            snapshot.push_back(ShareLine(ring_[(ringHead_ + i) % kLogRecentLines]));
        }
        unread_ -= count;
    }
    size_t taken = 0;
    while (taken < snapshot.size()) {
        const Memory::ArenaSpan& line = snapshot[taken++];
        // An empty span comes from a share that found no memory; the reader gets an empty line in
        // its place.
        if (!callback(ctx, line.empty() ? "" : line.chars())) break;
    }
    callback(ctx, nullptr);
    const size_t left = snapshot.size() - taken;
    // Gives up the shared lines before the lock is taken, to keep that work out of it.
    snapshot.clear();
    if (left != 0) {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        // Unread lines are counted back from the newest, so adding works with lines that came in
        // meanwhile: 3 left over and 1 new make 4. The line on which the callback stopped counts
        // as read.
        unread_ = std::min(std::min(kLogRecentLines, ringCount_), unread_ + left);
    }
}

// Like ReadNewLines, but over the whole ring and without changing what counts as unread.
void LogClass::ReadAllLines(LineCallback callback, void* ctx) {
    std::vector<Memory::ArenaSpan> snapshot;
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        snapshot.reserve(ringCount_);
        for (size_t i = 0; i < ringCount_; ++i) {
            snapshot.push_back(ShareLine(ring_[(ringHead_ + i) % kLogRecentLines]));
        }
    }
    for (const Memory::ArenaSpan& line : snapshot) {
        if (!callback(ctx, line.empty() ? "" : line.chars())) break;
    }
    callback(ctx, nullptr);
}

// Also clears the unread count. Lines waiting for the writer have their own reference and are
// still written.
void LogClass::ClearRecentLines() {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    for (size_t i = 0; i < kLogRecentLines; ++i) ring_[i].Reset();
    ringHead_ = 0;
    ringCount_ = 0;
    unread_ = 0;
}

uint64_t LogClass::GetRecentLineCount() const {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return ringCount_;
}

// ---------------------------------------------------------------------------
// Old files

std::shared_ptr<OldLogFiles> LogClass::GetOldLogFilesFor(const std::string& directory, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(oldFilesMutex_);
        if (oldFiles_) return oldFiles_;
    }
    if (directory.empty()) return nullptr;
    // Scans the directory without the lock. Two threads may both scan; the check below keeps the
    // first manager and drops the second list.
    std::vector<OldLogFiles::Entry> entries = OldLogFiles::Scan(directory, name.empty() ? kLogFileName : name);
    std::lock_guard<std::mutex> lock(oldFilesMutex_);
    if (!oldFiles_) oldFiles_ = std::make_shared<OldLogFiles>(std::move(entries), directory, this);
    return oldFiles_;
}

std::shared_ptr<OldLogFiles> LogClass::GetOldLogFiles() {
    std::string directory;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        directory = directory_;
        name = fileName_;
    }
    return GetOldLogFilesFor(directory, name);
}

void LogClass::StopOldLogFiles() {
    std::shared_ptr<OldLogFiles> files;
    {
        std::lock_guard<std::mutex> lock(oldFilesMutex_);
        // Taken out under the lock but stopped outside it, so other callers do not wait for Stop.
        // A later request scans again and makes a new manager.
        files = std::move(oldFiles_);
    }
    if (files) files->Stop();
}

void LogClass::InitOldLogFiles() { GetOldLogFiles(); }

void LogClass::ForEachOldLogFile(const OldFileCallback& callback) {
    // The local shared pointer keeps the manager alive for the whole walk, even if StopOldLogFiles
    // lets go of it meanwhile.
    if (std::shared_ptr<OldLogFiles> files = GetOldLogFiles()) files->ForEach(callback);
}

// ---------------------------------------------------------------------------
// Errors

void LogClass::ReportError(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    const int64_t now = CachedSteadyClock.load(std::memory_order_relaxed);
    // After a report at 100, one at 130 is dropped and one at 131 goes through. The first is never
    // held back.
    if (errorReported_ && now - lastErrorReport_ <= kErrorReportInterval) return;
    errorReported_ = true;
    lastErrorReport_ = now;
    pendingErrorCode_ = code;
    pendingErrorText_ = text;
    // Runs under errorMutex_, and for write failures under fileMutex_ too, so the callback must
    // not set a new callback or call log functions that take these locks.
    if (errorCallback_) errorCallback_(code, text);
}

void LogClass::ReportErrno(const std::string& text) {
    // Read first, before the string work below can change it.
    const int err = errno;
    ReportError(err, text + std::strerror(err));
}

void LogClass::SetFileErrorCallback(ErrorCallback callback) {
    int code = 0;
    std::string text;
    bool takenOut = false;
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        // Only where no callback was set before is the pending error taken out; replacing a
        // callback leaves it alone.
        if (!errorCallback_) {
            takenOut = true;
            code = pendingErrorCode_;
            text = std::move(pendingErrorText_);
            pendingErrorCode_ = 0;
            pendingErrorText_.clear();
        }
        errorCallback_ = std::move(callback);
    }
    // Outside the block above, because ReportError locks errorMutex_ itself.
    if (takenOut && (code != 0 || !text.empty())) ReportError(code, text);
}

// A file that is already gone counts as removed, for instance when something else deleted it
// first.
bool LogClass::RemoveFile(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    const int err = errno;
    if (!PathExists(path)) return true;
    // The lstat in PathExists has overwritten errno, and ReportErrno reads it.
    errno = err;
    ReportErrno(StrFormat("Failed removing log file %s: ", path.c_str()));
    return false;
}

std::string LogClass::GetFullPath(const std::string& name) const {
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        directory = directory_;
    }
    // Checked after fileMutex_ is released, since a failed assertion logs and flushes, which needs
    // the log's locks.
    if (directory.empty()) AssertFailed(QS_ASSERT_SOURCE("logging/LogClass"), __LINE__, kAssertCode);
    return directory + "/" + name;
}

// ---------------------------------------------------------------------------

namespace {

LogClass* g_globalLog = nullptr;

// Makes the writer finish the queue at normal exit. In a forked child Stop just sets its flag, so
// the parent's lines are not written twice.
void StopGlobalLogAtExit() {
    if (g_globalLog != nullptr) g_globalLog->Stop();
}

}  // namespace

LogClass& GetGlobalLog() {
    static LogClass* const instance = [] {
        // Never deleted, so code that runs late in process exit can still call the log. The static
        // initializer runs once, even with several threads arriving together.
        auto* log = new LogClass();
        g_globalLog = log;
        std::atexit(&StopGlobalLogAtExit);
        return log;
    }();
    return *instance;
}

namespace {

// The print functions write into the global log, with the masks of the
// debug options.
class GlobalLogSink final : public LogLineSink {
public:
    bool LogMask(uint32_t* mask) const override {
        const DebugOptions* options = GetDebugOptions();
        // Without debug options the mask is left untouched, and false tells the caller so.
        if (options == nullptr) return false;
        *mask = options->GetLogMask();
        return true;
    }
    bool FeaturesMask(uint32_t* mask) const override {
        const DebugOptions* options = GetDebugOptions();
        if (options == nullptr) return false;
        *mask = options->GetFeaturesMask();
        return true;
    }
    void WriteFormatted(const char* fmt, va_list ap) override { GetGlobalLog().WriteFormatted(fmt, ap); }
    bool HasOutput() const override { return GetGlobalLog().HasOutput(); }
    // Goes further than writing the buffers: it ends the writer, and stopping_ stays set until the
    // next Start.
    void Flush() override { GetGlobalLog().Stop(); }
};

// Defined above the flag that installs it, because objects in one source file are initialized in
// the order of their definitions.
GlobalLogSink g_globalLogSink;

// Installed before main, in every program that links the global log, so that
// lines printed before the log starts are kept as before.
[[maybe_unused]] const bool g_globalLogSinkInstalled = (SetLogLineSink(&g_globalLogSink), true);

}  // namespace
