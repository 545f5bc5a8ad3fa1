#pragma once
// Timing samples of hot paths, written as text lines to "profiler.dat" in the
// storage folder while the global setting profiler_enabled is on.
//
// Threads: samplers on any thread create a ProfilerMessage, fill it and hand
// it over with Profiler::AddSample; the sample is not touched after that.
// The queue is guarded by the profiler's queue mutex, held only to append or
// to take the whole queue. The profiler thread (Run) alone touches the
// buffer, the output file and the rotation time. The signalled flag is
// atomic. StartThread and Stop are called by the thread that owns the
// PosixThread (the core object). The file path is set before the thread
// starts and read only by it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/threads/AlertableThread.h"

class PosixThread;
class SyncHandle;

// Sampler kinds.
constexpr int32_t kProfilerKindFileRead = 6;
constexpr int32_t kProfilerKindFileWrite = 7;
constexpr int32_t kProfilerKindMessageThread = 16;

constexpr char kProfilerFileName[] = "profiler.dat";

// One sample: the time its creator started and handed it over (monotonic
// microseconds), a value of the sampler's choice, and optionally a block of
// bytes written out after the numbers.
class ProfilerMessage final {
public:
    // A sample starting now; null while profiling is off.
    static std::shared_ptr<ProfilerMessage> Create(int32_t kind);
    // The same carrying a copy of the bytes.
    static std::shared_ptr<ProfilerMessage> Create(int32_t kind, const void* bytes, size_t length);

    ProfilerMessage(int32_t kind, uint64_t start) : start(start), kind(kind) {}
    ProfilerMessage(const ProfilerMessage&) = delete;
    ProfilerMessage& operator=(const ProfilerMessage&) = delete;
    ~ProfilerMessage();

    // Writes the sample's line into buffer (at most size bytes, terminated
    // when size allows) and returns its length. A line with data that does
    // not fit whole gives only its numbers.
    size_t Format(char* buffer, size_t size) const;

    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t value = 0;
    int32_t kind = 0;
    int32_t hasData = 0;
    uint8_t* data = nullptr;  // malloc'd, owned
    size_t length = 0;
};

class Profiler final : public AlertableThread {
public:
    // The process-wide instance, made on first use and never destroyed.
    static Profiler* Get();
    // Sets the sample's value and end and queues it; nothing for a null
    // sample or while profiling is off. Never wakes the thread.
    static void AddSample(std::shared_ptr<ProfilerMessage> sample, uint64_t value);

    // Last rotation starts at CoreNow. The process uses Get; tests may run
    // an instance of their own.
    Profiler();
    ~Profiler();

    // Starts the thread writing to filePath unless it already runs; a new
    // start replaces the file. Stop (AlertableThread) ends it.
    bool StartThread(PosixThread& thread, const std::string& filePath);

    // Takes the queue at least every 2 s and on Wake, writes in blocks of
    // just over 2 MiB, and after 10 minutes moves the file to ".old" and
    // starts a new one. At a stop what was handed over before is written.
    intptr_t Run() override;
    void Wake() override;

    // Appends to the queue under the queue mutex.
    void Queue(std::shared_ptr<ProfilerMessage> sample);
    // Takes the whole queue, leaving it empty.
    std::vector<std::shared_ptr<ProfilerMessage>> TakeQueue();

private:
    // Opens the file and starts the buffer with a time-stamp line.
    void OpenOutput();
    // An existing file is replaced by a new empty one.
    void OpenFile();
    void AppendTimeStamp();
    // Takes the queue and formats it into the buffer, flushing past 2 MiB.
    void WriteQueued();
    void Flush();
    void Rotate();

    std::shared_ptr<SyncHandle> file_;
    std::string filePath_;
    std::mutex queueMutex_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<uint8_t> signalled_{0};
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    std::vector<std::shared_ptr<ProfilerMessage>> queue_;
    int64_t lastRotation_ = 0;
};
