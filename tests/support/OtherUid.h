#pragma once
// A child process of another user: it switches to a uid and gid no account
// of the machine uses, then runs the test's function. With keepFileAccess it
// keeps the right to pass file permissions (CAP_DAC_OVERRIDE), as a process
// of another user that was given access to a file would have it; what it
// then meets is the check of the peer itself. Only root can switch.
//
// Threads: the test thread; the child runs only what the function does
// (plain system calls, no test assertions).

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testsupport {

// A uid and gid outside every range Debian hands out.
inline constexpr uid_t kUnusedUid = 64977;

// The child's exit code: the function's result, kSwitchFailed when the
// switch failed, -1 when no child could be made.
inline constexpr int kSwitchFailed = 126;

inline int RunAsOtherUid(bool keepFileAccess, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (keepFileAccess && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ::_exit(kSwitchFailed);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 ||
            ::setresuid(kUnusedUid, kUnusedUid, kUnusedUid) != 0 || ::geteuid() != kUnusedUid)
            ::_exit(kSwitchFailed);
        if (keepFileAccess) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(kSwitchFailed);
        }
        ::_exit(fn());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
