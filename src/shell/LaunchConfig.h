#pragma once
// The launch configuration: the one thing the program entry reads itself
// from the file given with --config, before the core exists. The core's own
// configuration reader reads the same file again in full.

#include <string>

namespace shell {

struct LaunchConfig {
    // Only the JSON literal false turns it off.
    bool use_gui = true;
};

// The path after the last "--config" among argv[0 .. argc-2]; a final
// "--config" with nothing after it is ignored. Empty when there is none.
std::string FindLaunchConfigPath(int argc, const char* const* argv);

// Fills config from the JSON file at path; an empty path, anything but a
// regular file of at most 16 MiB, a file that can't be read or text that
// doesn't parse changes nothing.
void LoadLaunchConfig(LaunchConfig& config, const std::string& path);

}  // namespace shell
