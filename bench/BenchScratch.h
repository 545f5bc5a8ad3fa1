#pragma once
// Scratch folders for the benchmarks that keep their own: one per benchmark
// file, made on first use and removed whole at exit. Single-threaded use.

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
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

// A tree of `folders` folders holding `filesPerFolder` one-byte files each,
// the shape the scan benchmarks walk.
class ScanTree : public ScratchFolder {
public:
    ScanTree(const char* prefix, int folders, int filesPerFolder) : ScratchFolder(prefix) {
        if (Path().empty()) return;
        char name[64];
        for (int d = 0; d < folders; ++d) {
            std::snprintf(name, sizeof name, "/folder-%03d", d);
            const std::string folder = Path() + name;
            ::mkdir(folder.c_str(), 0755);
            for (int f = 0; f < filesPerFolder; ++f) {
                std::snprintf(name, sizeof name, "/file-%04d.dat", f);
                const int fd = ::open((folder + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd >= 0) {
                    (void)!::write(fd, "x", 1);
                    ::close(fd);
                }
            }
        }
    }
    const std::string& Root() const { return Path(); }
};

}  // namespace benchsupport
