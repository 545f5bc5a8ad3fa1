#pragma once
// The test servers as processes (s3rver, the cloud front, the instance
// metadata fake): started in a process group of their own that dies with
// the test process, their listening port read from their output, stopped
// by pid, and told what to do through plain HTTP control requests on
// loopback.
//
// Threads: any; no shared state.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// fork and exec with stdin from /dev/null and stdout and stderr appended to
// output; the child leads a process group of its own (no signal of the
// test's terminal reaches it) and dies with the test process. The pid, or -1.
pid_t SpawnGroup(const std::vector<std::string>& argv, const std::string& output);
// SIGTERM, then SIGKILL when it has not ended within 5 s; nothing for pid <= 0.
void StopProcess(pid_t pid);
// Spawns argv and waits (10 s at most) for the output line that starts with
// banner, whose rest is the port. The pid, or -1 with *failure saying why
// (hint: what to do when the program is missing).
pid_t LaunchListening(const std::vector<std::string>& argv, const std::string& output, const std::string& banner,
                      uint16_t* port, std::string* failure, const std::string& hint);
// "POST target" to 127.0.0.1:port with an empty body; its HTTP status, 0
// when no reply came (10 s at most). body: the reply's body.
int LoopbackPost(uint16_t port, const std::string& target, std::string* body = nullptr);
// Every byte but letters, digits and "-_.~" as %XX.
std::string QueryEncode(const std::string& text);

}  // namespace testsupport
