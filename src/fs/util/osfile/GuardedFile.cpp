#include "fs/util/osfile/GuardedFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fs/posix/LocalFS.h"
#include "util/memory/ByteVector.h"
#include "util/threads/ThreadHelpers.h"
#include "util/bencode/bencoding.h"

namespace LocalFS {

namespace {

struct AsyncWrite {
    std::string path;
    ByteVector data;
};

void* RunAsyncWrite(void* arg) {
    auto* job = static_cast<AsyncWrite*>(arg);
    SafeWriteFile(job->path.c_str(), job->data.data(), job->data.size());
    delete job;
    return nullptr;
}

}  // namespace

int WriteGuarded(int fd, const void* data, size_t length) { return WriteGuardedBytes(fd, data, length); }

// After an in-place write the file is the newest copy: a ".new" left by an
// interrupted rotation would otherwise be loaded in its place.
bool DropStaleNew(const char* path) {
    const std::string stale = std::string(path) + ".new";
    return ::unlink(stale.c_str()) == 0 || errno == ENOENT;
}

bool WriteGuardedFile(const char* path, const void* data, size_t length) {
    return path && WriteGuardedFileBytes(path, data, length, false) && DropStaleNew(path);
}

bool RewriteGuardedFile(const char* path, const void* data, size_t length) {
    return path && WriteGuardedFileBytes(path, data, length, true) && DropStaleNew(path);
}

bool RewriteGuardedValue(const char* path, const BencEntity& value) {
    const ByteVector bytes = value.SerializeToByteVector();
    return RewriteGuardedFile(path, bytes.data(), bytes.size());
}

bool SafeWriteFile(const char* path, const void* data, size_t length) {
    return path && SaveBencodedFile(path, data, length);
}

void SafeWriteFileAsync(const char* path, const void* data, size_t length) {
    if (!path) return;
    auto* job = new AsyncWrite{path, ByteVector(static_cast<const uint8_t*>(data), length)};
    // Without a thread the data is still written, on the caller's thread.
    if (StartDetachedThread(RunAsyncWrite, job) != 0) RunAsyncWrite(job);
}

char* ReadGuardedFile(const char* path, size_t* size, int* error, size_t limit) {
    *error = 0;
    char* contents = ReadWholeFile(path, size, limit);
    if (!contents) return nullptr;
    size_t n = *size;
    if (StripFileGuard(reinterpret_cast<uint8_t*>(contents), &n)) {
        contents[n] = '\0';
        *size = n;
        return contents;
    }
    *error = 2;
    *size = 0;
    std::free(contents);
    return nullptr;
}

int VerifyGuardedFile(const char* path) { return path ? LoadGuardedDictFile(path, nullptr) : kGuardedMissing; }

int LoadGuardedFile(const char* path, BencodedDict* dict) {
    return path ? LoadGuardedDictFile(path, dict) : kGuardedMissing;
}

int LoadGuardedFileWithBackup(const char* path, BencodedDict* dict) {
    if (!path) {
        *dict = BencodedDict();
        return kGuardedMissing;
    }
    return LoadGuardedDictWithBackup(path, *dict);
}

}  // namespace LocalFS
