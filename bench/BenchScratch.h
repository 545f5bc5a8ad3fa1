#pragma once
// Scratch folders for the database benchmarks: one per benchmark file, made
// on first use and emptied and removed at exit. Single-threaded use.

#include <dirent.h>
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
        if (dir_.empty()) return;
        // The benchmarks make plain files only.
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ::unlink((dir_ + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(dir_.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace benchsupport
