#pragma once
// A private session bus for desktop tests, and services on it written in the
// test: dbus-daemon --session --nofork --print-address runs for the fixture's
// lifetime. A service owns a well-known name on a connection of its own,
// served on a thread of its own; it records every method call to its path and
// answers with what the test's handler appends.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

// Runs fn on the loop that serves bus and waits for it; a loop that does not
// get to it within stall fails the test.
template <class Bus, class F>
void RunOnBusLoop(Bus& bus, F fn, std::chrono::seconds stall) {
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    bus.Post([&task] { task(); });
    ASSERT_EQ(done.wait_for(stall), std::future_status::ready) << "loop stalled";
}

class PrivateSessionBus {
public:
    // Fails the test when the daemon cannot be started.
    PrivateSessionBus() {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const std::string fdText = std::to_string(fds[1]);
        std::string printArg = "--print-address=" + fdText;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", printArg.c_str(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // Ends with the test process, however that ends, and keeps none
            // of its output streams (a runner waits for those to close).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            close(fds[0]);
            execvp("dbus-daemon", const_cast<char**>(argv));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "fork for dbus-daemon failed";
            return;
        }
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(fds[0]);
        if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address (Debian package dbus-daemon)";
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& Address() const { return address_; }

    // A client connection of the test's own; null after a failure.
    sd_bus* Connect() const {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return nullptr;
        if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return nullptr;
        }
        return bus;
    }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Whether a connection owns name on the bus (asked through bus).
inline bool NameHasOwner(sd_bus* bus, const std::string& name) {
    int has = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           nullptr, &reply, "s", name.c_str()) < 0)
        return false;
    sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return has != 0;
}

class FakeService {
public:
    struct Call {
        std::string member;
        std::string signature;
        std::vector<std::string> strings;  // every string argument, arrays flattened, in order
        std::vector<int64_t> numbers;      // every integer argument, in order
    };
    // Appends the reply's arguments; a negative answer replies with an error.
    using Handler = std::function<int(const Call& call, sd_bus_message* reply)>;

    FakeService(const PrivateSessionBus& bus, std::string name, std::string path, Handler handler)
        : name_(std::move(name)), path_(std::move(path)), handler_(std::move(handler)) {
        bus_ = bus.Connect();
        if (!bus_) {
            ADD_FAILURE() << "no connection for " << name_;
            return;
        }
        EXPECT_GE(sd_bus_add_object(bus_, nullptr, path_.c_str(), &FakeService::OnMessage, this), 0);
        EXPECT_GE(sd_bus_request_name(bus_, name_.c_str(), 0), 0) << name_;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Runs fn with the service's connection on its thread and waits for it
    // (a signal emitted there has left when this returns).
    void RunOnService(std::function<void(sd_bus*)> fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = ++queued_;
        work_.push_back(std::move(fn));
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_ >= ticket; })) << "stalled";
    }
    // A signal of the service's path; the interface is the service's name
    // unless given.
    void Emit(const char* member, std::function<int(sd_bus_message*)> append, std::string interface = {}) {
        const std::string path = path_;
        if (interface.empty()) interface = name_;
        RunOnService([=](sd_bus* bus) {
            sd_bus_message* m = nullptr;
            ASSERT_GE(sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member), 0);
            ASSERT_GE(append(m), 0);
            ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
            sd_bus_message_unref(m);
            sd_bus_flush(bus);
        });
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Waits until count calls arrived; false after a stall.
    bool WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
    }

private:
    static void ReadArguments(sd_bus_message* m, Call& call) {
        for (;;) {
            char type = 0;
            const char* contents = nullptr;
            if (sd_bus_message_peek_type(m, &type, &contents) <= 0) {
                if (sd_bus_message_at_end(m, 0) > 0 && sd_bus_message_exit_container(m) >= 0) continue;
                return;
            }
            switch (type) {
                case 's': case 'o': case 'g': {
                    const char* s = nullptr;
                    sd_bus_message_read_basic(m, type, &s);
                    call.strings.emplace_back(s ? s : "");
                    break;
                }
                case 'u': { uint32_t v = 0; sd_bus_message_read_basic(m, type, &v); call.numbers.push_back(v); break; }
                case 'i': { int32_t v = 0; sd_bus_message_read_basic(m, type, &v); call.numbers.push_back(v); break; }
                case 'a': case 'v': case 'r': case 'e':
                    if (sd_bus_message_enter_container(m, type, contents) < 0) return;
                    break;
                default:
                    if (sd_bus_message_skip(m, nullptr) < 0) return;
            }
        }
    }

    static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<FakeService*>(userdata);
        uint8_t type = 0;
        sd_bus_message_get_type(m, &type);
        if (type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
        Call call;
        call.member = sd_bus_message_get_member(m) ?: "";
        call.signature = sd_bus_message_get_signature(m, 1) ?: "";
        ReadArguments(m, call);
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        const int r = self->handler_ ? self->handler_(call, reply) : 0;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->calls_.push_back(call);
        }
        self->cv_.notify_all();
        if (r < 0) {
            sd_bus_message_unref(reply);
            return sd_bus_reply_method_errorf(m, "org.test.Failed", "refused");
        }
        sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return 1;
    }

    void Serve() {
        while (!stop_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            std::vector<std::function<void(sd_bus*)>> work;
            uint64_t upTo = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                work.swap(work_);
                upTo = queued_;
            }
            for (auto& fn : work) fn(bus_);
            if (!work.empty()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_ = upTo;
                }
                cv_.notify_all();
            }
            sd_bus_wait(bus_, 20 * 1000);
        }
    }

    std::string name_;
    std::string path_;
    Handler handler_;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::vector<std::function<void(sd_bus*)>> work_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
};
