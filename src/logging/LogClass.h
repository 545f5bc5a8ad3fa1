#pragma once
// The back end of all logging. Producers on any thread format a line into
// their own line arena, stamp it and queue it in one of two line buffers
// under a short lock; one writer thread, woken by the first line, waits a
// moment for a batch, swaps the buffers and appends the full one to the log
// file ("sync.log" in the storage folder, or standard error before that
// folder is known), many whole lines per write. The newest 512 lines stay in memory for the
// web interface. Past the configured size the file is rotated and handed to
// OldLogFiles for compression. Failures of the writer's own file operations
// reach one callback, at most once per 30 seconds.
//
// Lock order: buffer mutex, file mutex, old-files mutex, the old-files
// object's mutex; the error mutex is innermost. After fork the child never
// takes a mutex: its own lines are written straight to the descriptor and the
// parent's queued lines stay the parent's.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/memory/MemArena.h"

class OldLogFiles;

enum LogOutputMode : int {
    kLogOutputNone = 0,
    kLogOutputStderr = 1,
    kLogOutputFile = 2,
};

// Where the log goes: mode, and for a file its directory and name. An empty
// directory keeps the current one.
struct LogOutputSpec {
    int mode = kLogOutputNone;
    std::string directory;
    std::string fileName;
};

// Bytes of "[YYYY-MM-DD hh:mm:ss.mmm] " in front of every line.
constexpr size_t kLogStampSize = 26;
// Line memory taken for formatting: the stamp room plus the text room.
constexpr size_t kLogLineAreaSize = 1024;
constexpr size_t kLogRecentLines = 512;
constexpr size_t kLogBufferLines = 10000;
// A woken writer waits this long for a batch of this many lines before it
// writes, so a busy producer pays one wake-up per batch, not per line. A
// steady stream of lines reaches the batch size only past 400,000 lines a
// second: below that the writer's own time-out ends the wait and producers
// wake it only after it went idle.
constexpr size_t kLogWakeBatchLines = 2048;
constexpr int kLogBatchWaitMillis = 5;
// The writer hands lines to the file in writes of at most this many bytes.
constexpr size_t kLogWriteChunkSize = 65536;
constexpr const char* kLogFileName = "sync.log";

// Writes the 26-byte local-time stamp (no NUL); all "?" when the time cannot
// be converted.
void WriteLogStamp(char* out);

// Set by start-up when the "debug" option was given: every line the writer
// takes out of a buffer is also printed to standard output.
void SetLogEchoToStdout(bool on);
bool IsLogEchoToStdout();

class LogClass {
public:
    // Called with each ring line as a NUL-terminated text, then once with null.
    // Returning false stops the hand-out; that line counts as handed out.
    using LineCallback = bool (*)(void* ctx, const char* line);
    using ErrorCallback = std::function<void(int code, const std::string& message)>;
    using OldFileCallback = std::function<bool(int64_t time, const std::string& path)>;

    // Raised inside the old-files operations; never leaves the log writer.
    struct FileError {
        int code;  // errno or the ZIP library's code
        std::string message;
    };

    LogClass();
    virtual ~LogClass();
    LogClass(const LogClass&) = delete;
    LogClass& operator=(const LogClass&) = delete;

    // The settings max_compressed_logs, log_ttl and log_size, read on every call.
    virtual uint32_t GetMaxOldLogs() const;
    virtual uint32_t GetOldLogTtlDays() const;
    virtual uint64_t GetMaxLogSizeMB() const;
    // The current file name (not the path).
    virtual std::string GetFileName() const;
    // Directory/name.<cached wall-clock seconds>.zip
    virtual std::string GetArchivePath() const;
    // Prints the line to standard output when echo is on.
    virtual void EchoLine(const char* line);

    // Producing lines, any thread. BeginLine lends kLogLineAreaSize bytes of
    // the calling thread's line arena: the span covers the text room behind
    // the stamp room. An empty span means no memory; the caller then formats
    // elsewhere and uses AppendText (which drops the line when memory stays
    // short).
    Memory::ArenaSpan BeginLine();
    // Stamps the text formatted in place (length < span.length) and queues it,
    // giving the unused rest back to the arena.
    void CommitLine(Memory::ArenaSpan&& span, size_t length);
    // Queues a copy of a text that did not fit; the span (possibly empty) is
    // given back first. The text may lie inside the span.
    void AppendText(Memory::ArenaSpan&& span, const char* text, size_t length);
    // The print functions' path: formats into the calling thread's line
    // arena when the line fits there, else onto the heap and copies it.
    // Nothing once the log is stopping.
    void WriteFormatted(const char* fmt, va_list ap);
    void WriteLine(const char* text);
    void WriteLine(const std::string& text);
    // Keeps the line in the ring and queues it for the writer. Waits while
    // both buffers are full. Lines must be arena references.
    void AppendLine(Memory::ArenaSpan&& line);

    // Starts the writer with the directory; false when it already runs.
    bool Start(const std::string& directory);
    // Writes out both buffers, then opens the target. False when the file
    // cannot be opened; the previous output then stays.
    bool SetTarget(const LogOutputSpec& spec);
    void Close();
    // Writes out both buffers now.
    void Flush();
    // The crash-time flush: like Flush, but gives up (false) when the locks
    // stay busy for a moment, so a crash inside the log cannot hang. Never
    // rotates or echoes.
    bool FlushIfFree();
    // Moves the file to an archive and opens a fresh one; without noWait
    // waits until the archive was made. Returns the archive's time.
    int64_t Rotate(bool noWait);
    // Ends the writer after everything was written, then the old-files thread.
    void Stop();
    // Standard output and error follow the log file from now on.
    void RedirectStdio();
    // Takes effect at the next new file.
    void AddHeaderItem(const std::string& key, const std::string& value);
    std::map<std::string, std::string> CopyHeaderItems() const;

    void ReadNewLines(LineCallback callback, void* ctx);
    void ReadAllLines(LineCallback callback, void* ctx);
    void ClearRecentLines();
    uint64_t GetRecentLineCount() const;

    void InitOldLogFiles();
    void ForEachOldLogFile(const OldFileCallback& callback);
    // The old-files object, made (from a scan of the directory) when missing;
    // null while no directory is known.
    std::shared_ptr<OldLogFiles> GetOldLogFiles();

    void SetFileErrorCallback(ErrorCallback callback);
    // Recorded and passed to the callback when more than 30 steady seconds
    // passed since the last recorded report; dropped otherwise.
    void ReportError(int code, const std::string& text);
    // The text followed by strerror(errno), errno as code.
    void ReportErrno(const std::string& text);
    // Deletes a file; one that is gone counts as removed.
    bool RemoveFile(const std::string& path);
    std::string GetFullPath(const std::string& name) const;

    bool IsStopping() const { return stopping_.load(std::memory_order_acquire); }
    bool HasOutput() const { return descriptor_.load(std::memory_order_acquire) != 0; }
    // The output is the process's standard error (2), as before a log file opens.
    bool WritesToStderr() const { return descriptor_.load(std::memory_order_acquire) == 2; }
    bool HasDirectory() const { return hasDirectory_.load(std::memory_order_acquire); }
    // Stable text of the current file name, readable without a lock.
    const char* FileNameField() const { return fileNameText_.load(std::memory_order_acquire); }
    uint64_t GetFileSize() const { return fileSize_.load(std::memory_order_acquire); }
    // Producers now waiting for room in the buffers.
    size_t GetProducerWaiters() const;

private:
    struct LineBuffer {
        Memory::ArenaSpan lines[kLogBufferLines];
        uint64_t count = 0;
    };

    bool InForkedChild() const;
    void WriterMain();
    void WriteBuffer(LineBuffer& buffer, bool crashSafe);
    void FlushLocked(bool crashSafe);
    bool OpenTarget(const LogOutputSpec& spec, bool reportFailure = false);
    void CloseFile();
    int64_t RotateLocked(bool noWait);
    void WriteHeader(int fd);
    void SetFileName(const std::string& name);
    // Stores a shared copy in the ring; the line it replaces goes to dropped.
    void PushRing(Memory::ArenaSpan&& shared, Memory::ArenaSpan& dropped);
    void WriteInChild(Memory::ArenaSpan& line);
    std::shared_ptr<OldLogFiles> GetOldLogFilesFor(const std::string& directory, const std::string& name);
    void StopOldLogFiles();

    std::mutex oldFilesMutex_;
    std::shared_ptr<OldLogFiles> oldFiles_;

    std::mutex lifecycleMutex_;  // serialises Start and Stop
    mutable std::mutex bufferMutex_;
    std::unique_ptr<std::thread> writer_;
    std::atomic<std::thread::id> writerId_{};
    std::condition_variable wake_;
    std::condition_variable room_;
    size_t roomWaiters_ = 0;
    std::atomic<bool> stopping_{false};
    bool writerRunning_ = false;
    const uint32_t forkGeneration_;
    bool redirectStdio_ = false;
    std::unique_ptr<LineBuffer> bufferA_;
    std::unique_ptr<LineBuffer> bufferB_;
    std::unique_ptr<char[]> writeChunk_;  // the writer's, under the file mutex
    LineBuffer* writerSide_ = nullptr;
    LineBuffer* producerSide_ = nullptr;
    std::unique_ptr<Memory::ArenaSpan[]> ring_;
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    size_t unread_ = 0;

    std::string fileName_;
    std::atomic<const char*> fileNameText_;
    std::string directory_;
    std::atomic<bool> hasDirectory_{false};
    std::atomic<int> descriptor_{0};
    std::atomic<uint64_t> fileSize_{0};
    mutable std::mutex fileMutex_;
    std::map<std::string, std::string> headerItems_;

    std::mutex errorMutex_;
    ErrorCallback errorCallback_;
    int pendingErrorCode_ = 0;
    std::string pendingErrorText_;
    int64_t lastErrorReport_ = 0;
    bool errorReported_ = false;
};

// The one log object of the process. It is never destroyed (lines logged by
// other objects' destructors at exit still have somewhere to go); an exit
// handler stops it, which writes every queued line.
LogClass& GetGlobalLog();
