#pragma once
// Interop helpers: Debian's openssl command run under `timeout` with its
// output in a file, and an encryption handler driven over a connected
// socket from the test thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/EncryptHandler.h"
#include "util/memory/ByteVector.h"

extern char** environ;

inline constexpr const char* kNetOpenSslTool = "/usr/bin/openssl";

// The openssl command under `timeout`, its output in a file; stopped at the end.
class NetOpenSslTool {
public:
    NetOpenSslTool(const std::vector<std::string>& args, bool feedStdin) {
        char name[] = "/tmp/openssl_tool_XXXXXX";
        const int fd = mkstemp(name);
        outPath_ = name;
        int in[2] = {-1, -1};
        if (feedStdin && pipe(in) != 0) in[0] = in[1] = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        if (in[0] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_addclose(&actions, in[1]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        std::vector<std::string> all = {"timeout", "30", kNetOpenSslTool};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        if (in[0] >= 0) close(in[0]);
        stdin_ = in[1];
    }
    ~NetOpenSslTool() {
        CloseStdin();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unlink(outPath_.c_str());
    }
    NetOpenSslTool(const NetOpenSslTool&) = delete;
    NetOpenSslTool& operator=(const NetOpenSslTool&) = delete;

    bool started() const { return pid_ > 0; }
    void Send(const std::string& text) {
        if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
    }
    void CloseStdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // Waits for the command to end; its exit status, -1 when it did not run.
    int Wait() {
        CloseStdin();
        if (pid_ <= 0) return -1;
        int status = 0;
        const pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const {
        std::ifstream file(outPath_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits (at most 20 s, a guard against hanging) until the output holds text.
    bool WaitForOutput(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string outPath_;
};

// A handler driven over a connected socket.
struct NetHandlerSide : EncryptHandlerReturnPipe {
    int fd = -1;
    std::unique_ptr<EncryptHandler> handler;
    ByteVector pending;
    std::string plain;
    bool done = false;
    int errors = 0;
    // Bytes taken from the socket at a time.
    size_t readSize = 16384;

    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    void DeliverDecrypted(uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    void EncryptHandlerError() override { ++errors; }

    // Installs the handler (or its replacement for this pipe) and starts it.
    void Install(std::unique_ptr<EncryptHandler> h) {
        std::unique_ptr<EncryptHandler> replacement = h->CreatePipeHandler(this);
        handler = replacement != nullptr ? std::move(replacement) : std::move(h);
        done = handler->Handshake(pending, this, true);
    }
    // Feeds what arrives until until() holds, the peer closes or it fails
    // (each wait at most 20 s, a guard against hanging).
    template <class F>
    void RunUntil(F until) {
        std::vector<uint8_t> buffer(readSize);
        while (!until() && errors == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            if (done) {
                handler->Decrypt(buffer.data(), static_cast<size_t>(n), this);
                continue;
            }
            pending.insert(pending.end(), buffer.data(), buffer.data() + n);
            done = handler->Handshake(pending, this, true);
            if (done && !pending.empty()) {
                handler->Decrypt(pending.data(), pending.size(), this);
                pending.clear();
            }
        }
    }
    ~NetHandlerSide() override {
        if (fd >= 0) close(fd);
    }
};
