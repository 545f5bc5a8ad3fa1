#include "shell/LaunchConfig.h"

#include <yajl/yajl_tree.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace shell {

std::string FindLaunchConfigPath(int argc, const char* const* argv) {
    std::string path;
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--config") == 0 && argv[i + 1] != nullptr) path = argv[i + 1];
    }
    return path;
}

void LoadLaunchConfig(LaunchConfig& config, const std::string& path) {
    if (path.empty()) return;
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return;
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
