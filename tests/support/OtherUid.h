#pragma once
// A thread of another user: it switches to a uid and gid no account of the
// machine uses, then runs the test's function. With keepFileAccess it keeps
// the right to pass file permissions (CAP_DAC_OVERRIDE), as a program of
// another user that was given access to a file would have it; what it then
// meets is the check of the peer itself. Only root can switch.
//
// A thread, not a forked child: the child of a fork of a test with running
// threads can find a lock (the allocator's, the log's) held for good by a
// thread it does not have. The credentials are switched with the raw system
// calls, which change the calling thread's alone (the C library's wrappers
// would change every thread's); they go with the thread.
//
// Threads: a new one for the function, joined before the call returns.

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace testsupport {

// A uid and gid outside every range Debian hands out.
inline constexpr uid_t kUnusedUid = 64977;

// The function's result (0 to 255), or kSwitchFailed when the switch failed.
inline constexpr int kSwitchFailed = 126;

inline int RunAsOtherUid(bool keepFileAccess, const std::function<int()>& fn) {
    int result = kSwitchFailed;
    std::thread other([&] {
        if (keepFileAccess && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, kUnusedUid, kUnusedUid, kUnusedUid) != 0 ||
            ::syscall(SYS_setresuid, kUnusedUid, kUnusedUid, kUnusedUid) != 0 ||
            static_cast<uid_t>(::syscall(SYS_geteuid)) != kUnusedUid)
            return;
        if (keepFileAccess) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
            if (::syscall(SYS_capset, &header, data) != 0) return;
        }
        result = fn() & 0xFF;
    });
    other.join();
    return result;
}

}  // namespace testsupport
