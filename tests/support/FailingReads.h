#pragma once
// Reads the kernel fails for a test: the preads of one file, made by the
// threads a test's steps start, past a given offset, as a failing volume
// fails them. The kernel hands each pread over to the test's thread
// (seccomp's user notification), which fails it or lets it run.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

// The architecture a seccomp filter checks its calls against.
#if defined(__x86_64__)
constexpr uint32_t kSeccompAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kSeccompAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kSeccompAuditArch = 0;
#endif

// Runs steps on a thread of its own. Every pread of the file at path that
// reaches past limit bytes, made by a thread the steps start, fails with the
// errno failure; the steps' own thread reads the whole file. How many preads
// failed, or -1 when the kernel would not hand them over.
inline int64_t RunWithFailingReads(const std::string& path, uint64_t limit, int failure,
                                   const std::function<void()>& steps) {
    std::atomic<int> listener{-2};
    std::atomic<pid_t> stepsThread{0};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
        stepsThread = static_cast<pid_t>(::syscall(SYS_gettid));
        // Both hold for this thread and the ones it starts only.
        const int fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                           ? -1
                           : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                        SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
        listener = fd;
        if (fd < 0) return;
        steps();
        done = true;
    });
    while (listener == -2) std::this_thread::yield();
    const int fd = listener;
    if (fd < 0) {
        runner.join();
        return -1;
    }
    int64_t failed = 0;
    seccomp_notif request;
    seccomp_notif_resp response;
    while (true) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 50);
        if (ready == 0 && done) break;
        if (ready <= 0 || (wait.revents & POLLIN) == 0) {
            if (wait.revents & (POLLHUP | POLLERR)) break;
            continue;
        }
        std::memset(&request, 0, sizeof request);
        if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        const auto readFd = static_cast<int>(request.data.args[0]);
        const uint64_t end = request.data.args[3] + request.data.args[2];
        std::error_code error;
        const bool fails = static_cast<pid_t>(request.pid) != stepsThread && end > limit &&
                           std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(readFd), error) == path;
        std::memset(&response, 0, sizeof response);
        response.id = request.id;
        if (fails) {
            response.error = -failure;
            ++failed;
        } else {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    runner.join();
    ::close(fd);
    return failed;
}

}  // namespace testsupport
