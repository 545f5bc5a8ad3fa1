#pragma once
// The agent's end of the line to one window host process (its program and
// messages: gui/linux/WindowHostProtocol.h). Start runs the program with the
// other end of a socket pair and waits for its hello; from then on a thread
// of the object reads the line and hands every message to onMessage. When
// the line ends (the host exited, crashed or closed it), the thread reaps the
// process and calls onGone once; Send then fails.
//
// Threads: Start, the destructor and the accessors on any thread; Send on
// any thread (sends are serialised by sendLock_). onMessage and onGone run
// on the reader thread, which must not wait for anything the caller of the
// destructor holds.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class BencodedDict;

class WindowHostProcess {
public:
    struct Handlers {
        std::function<void(BencodedDict message)> onMessage;
        std::function<void()> onGone;
    };

    // How long a host that was told to go may take before it is killed.
    static constexpr std::chrono::seconds kExitGrace{5};

    // Runs program (argv[0] is its path) and waits up to helloWait for its
    // hello. Null, with the reason logged, when it could not start, ended or
    // said something else first, or stayed silent.
    static std::unique_ptr<WindowHostProcess> Start(const std::string& program, Handlers handlers,
                                                    std::chrono::milliseconds helloWait);
    // Closes the line, waits for the reader and for the process (killed after
    // kExitGrace).
    ~WindowHostProcess();
    WindowHostProcess(const WindowHostProcess&) = delete;
    WindowHostProcess& operator=(const WindowHostProcess&) = delete;

    // False once the line has ended.
    bool Send(const BencodedDict& message);
    bool Alive() const { return alive_.load(std::memory_order_acquire); }
    pid_t Pid() const { return pid_; }
    // What the host's hello said.
    int32_t TitleBarHeight() const { return titleBarHeight_; }

private:
    WindowHostProcess(int fd, pid_t pid, int32_t titleBarHeight, Handlers handlers);
    void ReadLine();
    // Waits for the process to end, killing it after kExitGrace; once.
    void Reap();

    const int fd_;
    const pid_t pid_;
    const int32_t titleBarHeight_;
    const Handlers handlers_;
    std::atomic<bool> alive_{true};
    std::mutex sendLock_;
    std::once_flag reaped_;
    std::thread reader_;
};
