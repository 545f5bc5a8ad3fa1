#include "util/process/Interceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "util/print/LogPrint.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/JsonSerializer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_exchangeLock;
// Read without the lock so that an inactive hook costs one load per event;
// written only under it.
std::atomic<int> g_readFd{-1};
int g_writeFd = -1;
int g_timeoutMs = Interceptor::kDefaultTimeoutMs;

void CloseBoth() {
    int fd = g_readFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    if (g_writeFd >= 0) ::close(g_writeFd);
    g_writeFd = -1;
}

// Milliseconds left until the deadline, 0 once it has passed.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Opens an existing FIFO without following a link and without blocking:
// a writer waits, up to the deadline, for the harness to open the reading end.
int OpenFifo(const std::string& path, int flags, Clock::time_point deadline, int* err) {
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0) {
        *err = errno;
        return -1;
    }
    if (!S_ISFIFO(before.st_mode) || before.st_uid != ::geteuid() || (before.st_mode & 077) != 0) {
        *err = EPERM;
        return -1;
    }
    int fd;
    for (;;) {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != ENXIO) {  // ENXIO: no reader on the other end yet
            *err = errno;
            return -1;
        }
        const int left = RemainingMs(deadline);
        if (left == 0) {
            *err = ETIMEDOUT;
            return -1;
        }
        ::poll(nullptr, 0, left < 10 ? left : 10);
    }
    // The entry may have been swapped between the check and the open.
    struct stat after;
    if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        !S_ISFIFO(after.st_mode) || after.st_uid != ::geteuid() || (after.st_mode & 077) != 0) {
        ::close(fd);
        *err = EPERM;
        return -1;
    }
    return fd;
}

// A harness that closed its reading end must not kill the process with
// SIGPIPE: the signal is held back for the write and a fresh one discarded.
ssize_t WriteQuietly(int fd, const void* data, size_t len) {
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, len);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
        const timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// 0, or the system error number (ETIMEDOUT when the harness stopped reading).
int WriteAll(int fd, const char* data, size_t len, Clock::time_point deadline) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = WriteQuietly(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
        if (n < 0 && errno == EINTR) continue;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r == 0) return ETIMEDOUT;
        if (r < 0 && errno != EINTR) return errno;
    }
    return 0;
}

enum class ReadResult { Ok, Failed, HungUp };

// Waits for the reply, then takes whatever the harness wrote in one burst.
ReadResult ReadReply(int fd, Clock::time_point deadline, ByteVector& bytes, int* err) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, RemainingMs(deadline))) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        *err = errno;
        return ReadResult::Failed;
    }
    if (r == 0) {
        *err = ETIMEDOUT;
        return ReadResult::Failed;
    }
    for (;;) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return ReadResult::HungUp;
        if (p.revents & POLLIN) {
            char chunk[64];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n == 0) return ReadResult::Ok;
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                *err = errno;
                return ReadResult::Failed;
            }
            if (n > 0) bytes.Append(chunk, static_cast<size_t>(n));
        }
        // A harness that never stops writing must not hold the exchange.
        if (RemainingMs(deadline) == 0) {
            *err = ETIMEDOUT;
            return ReadResult::Failed;
        }
        p.revents = 0;
        while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
        }
        if (r == 0) return ReadResult::Ok;
        if (r < 0) {
            *err = errno;
            return ReadResult::Failed;
        }
    }
}

BencodedDict Exchange(JsonSerializer& writer) {
    writer.EndObject();
    const ByteVector text = writer.TakeOutput();
    BencEntity reply;
    Interceptor::Send(reply, reinterpret_cast<const char*>(text.data()), text.size());
    BencodedDict out;
    if (reply.GetType() == BENC_DICT) static_cast<BencEntity&>(out) = std::move(reply);
    return out;
}

JsonSerializer Begin(uint32_t id) {
    JsonSerializer writer;
    writer.BeginObject().WriteString("id").WriteInt(id);
    return writer;
}

bool Inactive() { return g_readFd.load(std::memory_order_relaxed) == -1; }

}  // namespace

bool Interceptor::Open(const std::string& name, const std::string& storageFolder, int timeoutMs) {
    if (name.empty()) return false;
    std::lock_guard<std::mutex> guard(g_exchangeLock);
    CloseBoth();
    g_timeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_timeoutMs);

    int err = 0;
    int writeFd = -1;
    int readFd = -1;
    // The pipes must stay inside the storage folder.
    if (storageFolder.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        err = EINVAL;
    } else {
        const std::string base = storageFolder + "/" + name;
        writeFd = OpenFifo(base + "-a2t", O_WRONLY, deadline, &err);
        if (writeFd >= 0) readFd = OpenFifo(base + "-t2a", O_RDONLY, deadline, &err);
    }
    if (writeFd < 0 || readFd < 0) {
        LogPrint(LOG_FILES, "INTERCEPTOR: Failed to open pipe (%d)", err);
        if (writeFd >= 0) ::close(writeFd);
        return false;
    }
    g_writeFd = writeFd;
    g_readFd.store(readFd);
    return true;
}

void Interceptor::Send(BencEntity& reply, const char* text, size_t len) {
    reply = BencodedDict();
    std::lock_guard<std::mutex> guard(g_exchangeLock);
    const int readFd = g_readFd.load();
    if (readFd == -1) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_timeoutMs);

    int err = WriteAll(g_writeFd, text, len, deadline);
    if (err == 0) err = WriteAll(g_writeFd, "\n", 1, deadline);
    if (err != 0) {
        LogPrint(LOG_FILES, "INTERCEPTOR: Failed to write to pipe (%d)", err);
        CloseBoth();
        return;
    }

    ByteVector bytes;
    switch (ReadReply(readFd, deadline, bytes, &err)) {
        case ReadResult::HungUp:
            return;
        case ReadResult::Failed:
            LogPrint(LOG_FILES, "INTERCEPTOR: Error reading data from pipe (%d)", err);
            // An answer that arrives later would be read as the reply to the
            // next message: the exchange is out of step for good.
            if (err == ETIMEDOUT) CloseBoth();
            return;
        case ReadResult::Ok:
            break;
    }

    BencJson::Parser parser;
    if (!parser.Feed(bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data()),
                     static_cast<int64_t>(bytes.size()))) {
        LogPrint(LOG_FILES, "INTERCEPTOR: cannot parse response: %B", &bytes);
        return;
    }
    BencodedList& root = parser.Root();
    if (root.GetCount() > 0 && root.At(0)->GetType() == BENC_DICT) reply = std::move(*root.At(0));
    LogPrint(LOG_FILES, "INTERCEPTOR: got response: %s", BencToJson(reply).c_str());
}

BencodedDict Interceptor::Notify(uint32_t id) {
    if (Inactive()) return BencodedDict();
    JsonSerializer writer = Begin(id);
    return Exchange(writer);
}

BencodedDict Interceptor::Notify(uint32_t id, const char* key, uint64_t value) {
    if (Inactive()) return BencodedDict();
    JsonSerializer writer = Begin(id);
    writer.WriteString(key).WriteUInt64(value);
    return Exchange(writer);
}

BencodedDict Interceptor::Notify(uint32_t id, const char* key, const std::string& value) {
    if (Inactive()) return BencodedDict();
    JsonSerializer writer = Begin(id);
    writer.WriteString(key).WriteString(value);
    return Exchange(writer);
}

BencodedDict Interceptor::Notify(uint32_t id, const char* key, const std::string& value, const char* key2,
                                 bool value2) {
    if (Inactive()) return BencodedDict();
    JsonSerializer writer = Begin(id);
    writer.WriteString(key).WriteString(value).WriteString(key2).WriteBool(value2);
    return Exchange(writer);
}

BencodedDict Interceptor::Notify(uint32_t id, const char* key, const std::string& value, const char* key2,
                                 const std::string& value2) {
    if (Inactive()) return BencodedDict();
    JsonSerializer writer = Begin(id);
    writer.WriteString(key).WriteString(value).WriteString(key2).WriteString(value2);
    return Exchange(writer);
}
