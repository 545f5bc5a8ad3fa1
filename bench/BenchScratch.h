#pragma once
// Scratch folders for the benchmarks that keep their own: one per benchmark
// file, made on first use and removed whole at exit. Single-threaded use.

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace benchsupport {

// A database file with its journal files.
inline void RemoveDb(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

class ScratchFolder {
public:
    explicit ScratchFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~ScratchFolder() {
        if (!dir_.empty()) ::nftw(dir_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return dir_; }

private:
    static int RemoveOne(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }
    std::string dir_;
};

}  // namespace benchsupport
