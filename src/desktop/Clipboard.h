#pragma once
// The desktop clipboard through its command-line tools: wl-copy under
// Wayland (WAYLAND_DISPLAY), else xclip for X11 (DISPLAY). The text goes on
// the tool's standard input, never in its arguments: a folder key must not
// show in the process list. Both tools leave a process of their own behind
// that serves the clipboard; the one started here ends once it has read the
// text.
//
// Threads: any; nothing is shared. The call blocks until the started tool
// has ended.

#include <string>
#include <vector>

namespace Clipboard {

// The argument vector of the tool for this session (its path found on
// PATH); empty when there is no display or the tool is not installed.
std::vector<std::string> ToolArguments();
// True when the tool took the text (it ended with status 0).
bool CopyText(const std::string& text);

}  // namespace Clipboard
