/*
 * Turns timing samples into text lines and writes them to a file from one background thread.
 * AddSample stamps a sample and queues it; the loop in Run wakes on a timeout or on a byte in a
 * pipe, takes the whole queue, formats it into a buffer and flushes that once it passes the
 * threshold. From time to time the file is renamed aside and a fresh one begun. The path is read
 * without a lock, so StartThread sets it before the thread exists.
 */
#include "fs/Profiler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "fs/util/osfile/FileMove.h"
#include "fs/util/Handle.h"
#include "util/string/strfmt.h"
#include "util/threads/PosixThread.h"
#include "util/threads/ThreadHelpers.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr size_t kFlushThreshold = 2 * 1024 * 1024;
// Room above the threshold for the line formatted last before a flush.
constexpr size_t kBufferSize = kFlushThreshold + 10240;
constexpr int kWaitMillis = 2000;
constexpr int64_t kRotationSeconds = 600;
constexpr char kOldSuffix[] = ".old";

bool ProfilingEnabled() { return g_coreSettings.profiler_enabled != 0; }

}  // namespace

// ---- ProfilerMessage ----

std::shared_ptr<ProfilerMessage> ProfilerMessage::Create(int32_t kind) {
    // The null travels through the sampler to AddSample, which ignores it, so samplers need no
    // check of their own before handing over.
    if (!ProfilingEnabled()) return nullptr;
    return std::make_shared<ProfilerMessage>(kind, GetMonotonicMicros());
}

std::shared_ptr<ProfilerMessage> ProfilerMessage::Create(int32_t kind, const void* bytes, size_t length) {
    std::shared_ptr<ProfilerMessage> sample = Create(kind);
    if (!sample) return sample;
    // malloc(0) may return null, which would look like a failed allocation; one byte keeps an
    // empty block distinct. When the allocation does fail, hasData stays 0 and the sample is
    // written with its numbers only.
    sample->data = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (sample->data) {
        if (length) std::memcpy(sample->data, bytes, length);
        sample->length = length;
        sample->hasData = 1;
    }
    return sample;
}

ProfilerMessage::~ProfilerMessage() { std::free(data); }

size_t ProfilerMessage::Format(char* buffer, size_t size) const {
    if (hasData == 0) return StrFormatBuf(buffer, size, "%Lu %Lu %Lu %d\r\n", start, end, value, kind);
    if (hasData != 1) return 0;
    const size_t prefix = StrFormatBuf(buffer, size, "%Lu %Lu %Lu %d ", start, end, value, kind);
    // The 2 is for the line end: a prefix of 30 with 100 data bytes needs 132. The copied bytes
    // get no terminator and may hold zeros, so callers must go by the returned length.
    if (prefix + length + 2 > size) return prefix;
    if (length) std::memcpy(buffer + prefix, data, length);
    buffer[prefix + length] = '\r';
    buffer[prefix + length + 1] = '\n';
    return prefix + length + 2;
}

// ---- Profiler ----

Profiler* Profiler::Get() {
    // Left on the heap for good, so a thread still sampling while the process exits never meets a
    // destroyed mutex.
    static Profiler* instance = new Profiler();
    return instance;
}

void Profiler::AddSample(std::shared_ptr<ProfilerMessage> sample, uint64_t value) {
    // Asked again because the setting may have been switched off since the sample was created.
    if (!sample || !ProfilingEnabled()) return;
    sample->value = value;
    sample->end = GetMonotonicMicros();
    Get()->Queue(std::move(sample));
}

Profiler::Profiler() : lastRotation_(CoreNow.load(std::memory_order_relaxed)) {
    int fds[2];
    // Non-blocking, so that the drain loop in Run ends when the pipe is empty. Should the pipe
    // fail, both ends stay -1: poll ignores a negative descriptor and Run lives on its timeout
    // alone.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

Profiler::~Profiler() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool Profiler::StartThread(PosixThread& thread, const std::string& filePath) {
    if (thread.IsRunning()) return true;
    filePath_ = filePath;
    // A stop request left from an earlier run would end the loop in Run at once, so it is cleared
    // before the start.
    ClearStop();
    return Start(thread);
}

void Profiler::Queue(std::shared_ptr<ProfilerMessage> sample) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(sample));
}

std::vector<std::shared_ptr<ProfilerMessage>> Profiler::TakeQueue() {
    std::vector<std::shared_ptr<ProfilerMessage>> taken;
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The swap holds the lock for a few pointer moves only; samplers do not wait while the lines
    // are formatted.
    taken.swap(queue_);
    return taken;
}

void Profiler::Wake() {
    uint8_t expected = 0;
    // Only the call that turns the flag from 0 to 1 writes a byte; later ones return until Run
    // clears it, so repeated wakes do not fill the pipe.
    if (!signalled_.compare_exchange_strong(expected, 1)) return;
    if (wakeWrite_ >= 0) {
        ssize_t written;
        do written = ::write(wakeWrite_, "1", 1);
        while (written < 0 && errno == EINTR);
    }
}

intptr_t Profiler::Run() {
    // Samples must not slow down the disk work they measure.
    SetCurrentThreadIdleIoPriority();
    OpenOutput();
    while (!IsStopRequested()) {
        pollfd wake{wakeRead_, POLLIN, 0};
        ::poll(&wake, 1, kWaitMillis);
        char drain[16];
        while (wakeRead_ >= 0 && ::read(wakeRead_, drain, sizeof(drain)) > 0) {
        }
        // Cleared after the drain and before the queue is taken. A Wake that still sees 1 writes
        // no byte, but what was queued before it is picked up by WriteQueued just below. Cleared
        // before the drain, the flag could stay at 1 with its byte already eaten, and further
        // wakes would be lost until the timeout.
        signalled_.store(0);

        WriteQueued();
        const int64_t now = CoreNow.load(std::memory_order_relaxed);
        if (now - lastRotation_ > kRotationSeconds) {
            // The flush puts the samples so far into the old file. The stamp added after it stays
            // in the buffer across Rotate and becomes the first line of the new file.
            Flush();
            AppendTimeStamp();
            Rotate();
            lastRotation_ = now;
        }
    }
    // Samples handed over before the stop are not left behind.
    WriteQueued();
    Flush();
    return 0;
}

void Profiler::WriteQueued() {
    const std::vector<std::shared_ptr<ProfilerMessage>> taken = TakeQueue();
    for (const std::shared_ptr<ProfilerMessage>& sample : taken) {
        used_ += sample->Format(buffer_.get() + used_, kBufferSize - used_);
        // Checked after each line and not after the batch, because one taken queue can hold more
        // text than the buffer.
        if (used_ > kFlushThreshold) Flush();
    }
}

void Profiler::OpenOutput() {
    OpenFile();
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
    AppendTimeStamp();
}

void Profiler::OpenFile() {
    if (!file_) file_ = CreateLocalSyncHandle(filePath_, FT_FILE);
    // A file failing to open must not leave the previous run's open.
    file_->Close();
    // The file is made owner-only before it is opened for writing, so no
    // one else can hold it open while samples go in.
    ::unlink(filePath_.c_str());
    // This descriptor only creates the file with its mode; file_ then opens the existing one.
    // O_EXCL refuses a path that has come back since the unlink, and file_ then stays closed.
    const int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        file_->Open(OpenMode::ReadWriteExisting, false, O_NOFOLLOW);
    }
}

void Profiler::AppendTimeStamp() {
    const uint64_t now = static_cast<uint64_t>(CoreNow.load(std::memory_order_relaxed));
    used_ += StrFormatBuf(buffer_.get() + used_, kBufferSize - used_, "%Lu\r\n", now);
}

void Profiler::Flush() {
    if (!file_ || !file_->IsOpen()) return;
    file_->Write(buffer_.get(), static_cast<uint32_t>(used_));
    used_ = 0;
}

void Profiler::Rotate() {
    if (!file_ || !file_->IsOpen()) return;
    file_->Close();
    const std::string old = filePath_ + kOldSuffix;
    LocalFS::MoveFile(filePath_, old);
    OpenFile();
}
