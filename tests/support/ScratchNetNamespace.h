#pragma once
// A network namespace a test makes for itself: uniquely named, holding a
// veth pair whose end "en0" is up, removed again by the destructor however
// the test ends. Commands run with `ip -n` under a time bound; code under
// test runs inside on a thread that joined the namespace with setns.
//
// Threads: one test thread owns the object; RunInside starts and joins its
// own thread.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

class ScratchNetNamespace {
public:
    ScratchNetNamespace() {
        static std::atomic<int> counter{0};
        name_ = "qtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    ~ScratchNetNamespace() {
        if (created_) Run("timeout 10 ip netns del " + name_);
    }
    ScratchNetNamespace(const ScratchNetNamespace&) = delete;
    ScratchNetNamespace& operator=(const ScratchNetNamespace&) = delete;

    // False, with the reason, when no namespace can be made here.
    bool Create(std::string* why) {
        if (::geteuid() != 0) {
            *why = "network namespaces need root";
            return false;
        }
        if (!Run("timeout 10 ip netns add " + name_)) {
            *why = "ip netns add failed";
            return false;
        }
        created_ = true;
        // No IPv6 link-local addresses: their late arrival would be a change of its own.
        if (!Ip("link add en0 type veth peer name vpeer0") || !Ip("link set en0 addrgenmode none") ||
            !Ip("link set vpeer0 addrgenmode none") || !Ip("link set vpeer0 up") || !Ip("link set en0 up")) {
            *why = "no veth pair in the namespace";
            return false;
        }
        return true;
    }

    // `ip -n <name> <arguments>`, bounded; true on exit status 0.
    bool Ip(const std::string& arguments) { return Run("timeout 10 ip -n " + name_ + " " + arguments); }

    // Runs fn on a thread inside the namespace; false when it could not join.
    bool RunInside(const std::function<void()>& fn) {
        bool joined = false;
        std::thread inside([&] {
            const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (joined) fn();
        });
        inside.join();
        return joined;
    }

    const std::string& Name() const { return name_; }

private:
    static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string name_;
    bool created_ = false;
};
