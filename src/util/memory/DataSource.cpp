#include "util/memory/DataSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/posix/PosixFiles.h"

bool FileData::SizeOf(int fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

FileData::FileData(const std::string& path) {
    // Non-blocking so that a named pipe at the path cannot hang the open;
    // such a path is refused below anyway.
    int fd = PosixFs::OpenFile(path.c_str(), PosixFs::kOpenRead, false, O_NONBLOCK | O_NOCTTY);
    uint64_t size = 0;
    if (fd < 0 || !SizeOf(fd, &size) || size > bytes_.max_size()) {
        PosixFs::CloseFd(fd);
        status_ = kCannotRead;
        return;
    }
    if (size > 0) {
        // The vector's allocator does not report failure itself.
        void* probe = MemAlloc(size);
        if (probe == nullptr) {
            PosixFs::CloseFd(fd);
            status_ = kCannotRead;
            return;
        }
        MemFree(probe);
        bytes_.resize(size);
        size_t got = 0;
        const int64_t start = 0;
        if (!PosixFs::ReadAt(fd, bytes_.data(), bytes_.size(), &got, &start)) {
            bytes_.clear();
            bytes_.shrink_to_fit();
            status_ = kCannotRead;
        } else if (got < bytes_.size()) {
            bytes_.resize(got);  // the file shrank while being read
        }
    }
    PosixFs::CloseFd(fd);
}

FileData::FileData(ByteVector&& bytes) : bytes_(std::move(bytes)) {
    if (bytes_.empty()) status_ = kEmptyVector;
}
