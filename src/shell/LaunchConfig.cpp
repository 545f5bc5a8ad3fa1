#include "shell/LaunchConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yajl/yajl_tree.h>

#include <cerrno>
#include <cstring>

namespace shell {

namespace {
constexpr off_t kMaxLaunchConfigSize = off_t{16} << 20;
}  // namespace

std::string FindLaunchConfigPath(int argc, const char* const* argv) {
    std::string path;
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--config") == 0 && argv[i + 1] != nullptr) path = argv[i + 1];
    }
    return path;
}

void LoadLaunchConfig(LaunchConfig& config, const std::string& path) {
    if (path.empty()) return;
    // Only a regular file of a sane size: a FIFO or a device named by
    // mistake must not hold up the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxLaunchConfigSize;
    if (read) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    if (!read) return;
    yajl_val root = yajl_tree_parse(text.c_str(), nullptr, 0);
    if (root == nullptr) return;
    const char* key[] = {"use_gui", nullptr};
    // yajl_tree_get answers the first matching member; a duplicate key keeps the first.
    if (YAJL_IS_OBJECT(root)) {
        if (yajl_val value = yajl_tree_get(root, key, yajl_t_any); value != nullptr && YAJL_IS_FALSE(value)) {
            config.use_gui = false;
        }
    }
    yajl_tree_free(root);
}

}  // namespace shell
