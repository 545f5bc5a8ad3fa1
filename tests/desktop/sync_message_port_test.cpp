// The message channel over a real socket: the local half served on a loop
// thread of the test, the remote half and raw clients on the test thread,
// other users as children that switch to an unused uid.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/DesktopBus.h"
#include "desktop/SessionBus.h"
#include "desktop/SyncMessagePort.h"
#include "fs/LineCapture.h"
#include "support/OtherUid.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"

namespace sync_message_port_test {

// Longest wait for work on the loop thread and for a notification that must come. A passing run
// ends each such wait early, so only a hang spends it.
constexpr auto kStall = std::chrono::seconds(30);

struct Answer {
    // 99 is a value no test expects, so a callback that did not run shows up as a failed
    // comparison and not as a success.
    int32_t result = 99;
    std::optional<std::string> reply;
};

// Records each request and answers with the reply set for it.
class RecordingDelegate final : public SyncMessagePortDelegate {
public:
    explicit RecordingDelegate(std::optional<std::string> reply) : reply_(std::move(reply)) {}
    // Runs on the loop thread while the test thread may call Requests(), hence the lock. It stays
    // held while before_ runs, so before_ must not call Requests() on the same delegate: the mutex
    // is not recursive and the loop would lock up.
    std::optional<std::string> OnMessageReceive(int64_t id, const std::string& data) override {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.emplace_back(id, data);
        if (before_) before_();
        return reply_;
    }
    std::vector<std::pair<int64_t, std::string>> Requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    // Runs on the loop before each answer.
    void SetBefore(std::function<void()> fn) { before_ = std::move(fn); }

private:
    std::mutex mutex_;
    std::optional<std::string> reply_;
    std::function<void()> before_;
    std::vector<std::pair<int64_t, std::string>> requests_;
};

// The callback writes to a local through a reference, so this relies on SendToRemote calling back
// before it returns. The tests read the Answer at once and need no wait of their own.
Answer Send(SyncMessagePort& remote, int64_t id, const std::string& data) {
    Answer answer;
    remote.SendToRemote(id, data, [&](int32_t result, const std::optional<std::string>& reply) {
        answer.result = result;
        answer.reply = reply;
    });
    return answer;
}

// A client of the socket that writes frames as they are given.
int RawConnect(const std::string& path) {
    // SOCK_SEQPACKET keeps message boundaries: one send is one frame. That is why a frame carries
    // no length and why a frame that is too short or too long can be sent as such.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte early, so the path stays terminated; a
    // longer path would be cut, not written past the array.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The caller tells a refusal by the file permissions from other failures by errno, so
        // connect's value must still stand when this returns.
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A frame is the id as four bytes in host order, then the data. Frame(22, "") is 4 bytes long, and
// Frame(3, "[\"/tmp/x\"]") is 4 + 10 = 14. The id is 32 bits wide here, though the delegate
// receives it as 64.
std::string Frame(int32_t id, const std::string& data) {
    std::string frame(sizeof id, '\0');
    std::memcpy(frame.data(), &id, sizeof id);
    return frame + data;
}

// The next frame's bytes; none after the time-out or at the end.
std::optional<std::string> RawReceive(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // The largest regular frame is kMaxData + 4 bytes. The 4 bytes beyond that let a frame that is
    // slightly too long show its real size, since recv cuts off what does not fit.
    std::string buffer(SyncMessagePort::kMaxData + 8, '\0');
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means that the peer closed the connection, a negative value that the receive failed;
    // callers see both as no frame.
    if (got <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(got));
    return buffer;
}

class SyncMessagePortTest : public ::testing::Test {
protected:
    void SetUp() override { loop_ = std::thread([this] { bus_.Run(); }); }
    void TearDown() override {
        // The ports hang on the bus's event loop, so they are destroyed on its thread and before
        // Stop, while posted work still runs. The join must come last but cannot be left out:
        // destroying a joinable std::thread ends the process.
        OnLoop([this] { servers_.clear(); });
        bus_.Stop();
        loop_.join();
    }

    template <class F>
    void OnLoop(F fn) {
        // Callers pass lambdas that capture their locals by reference and use the results on the
        // next line, so they depend on the work being finished when this returns.
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }
    // A local half on the loop; it stays until the test ends or Drop.
    SyncMessagePort* Serve(const std::string& name, SyncMessagePortDelegate* delegate) {
        // The pointer handed back does not own the port; servers_ does, and it is touched on the
        // loop thread alone. Adding more servers leaves the pointer valid, as the vector moves the
        // unique_ptr and not the port. The delegate stays the caller's and must live as long as
        // requests can arrive.
        SyncMessagePort* made = nullptr;
        OnLoop([&] {
            servers_.push_back(std::make_unique<SyncMessagePort>(bus_.Event(), name));
            servers_.back()->SetDelegate(delegate);
            made = servers_.back().get();
        });
        return made;
    }
    void Drop(SyncMessagePort* server) {
        OnLoop([&] {
            for (auto it = servers_.begin(); it != servers_.end(); ++it)
                if (it->get() == server) {
                    // Erasing destroys the port here on the loop and invalidates the iterator, so
                    // the search ends at once. A pointer that is not in the list changes nothing.
                    servers_.erase(it);
                    return;
                }
        });
    }

    // Members go in reverse order, so the ports and the bus are gone before the runtime folder and
    // the log capture they may still use.
    LineCapture log_;
    testsupport::TempDir runtime_{"message-port-runtime-"};
    // Built from runtime_, so it has to be declared after it, and name_ after both. Nothing in the
    // fixture creates this folder; it appears when a local port is set up.
    std::string folder_ = runtime_.path() + "/" + SyncMessagePort::kFolderName;
    std::string name_ = folder_ + "/cfport_sync";
    DesktopBus bus_{false};
    std::thread loop_;
    std::vector<std::unique_ptr<SyncMessagePort>> servers_;
};

TEST(SyncMessagePortNameTest, TheNameIsTheRuntimeFolderTheAgentsFolderAndTheSuffix) {
    // Without an absolute runtime folder the result is the empty name, which both halves of the
    // port refuse in the tests below.
    const struct {
        const char* runtime;
        std::string name;
    } cases[] = {
        {"/run/user/1000", "/run/user/1000/orvanti-quorbel-agent/cfport_sync"},
        {nullptr, ""},
        {"", ""},
        {"relative/run", ""},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(SyncMessagePort::MakePortNameWithSuffix("cfport_sync"), c.name) << (c.runtime ? c.runtime : "unset");
    }
}

TEST_F(SyncMessagePortTest, RequestsAreAnsweredByTheDelegateInAnOwnerOnlyFolder) {
    RecordingDelegate pong("pong");
    SyncMessagePort* server = Serve(name_, &pong);
    ASSERT_TRUE(server->IsLocalPortValid());
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The mask drops the file type and keeps the set-id and sticky bits besides the permissions,
    // so the comparison is exact.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    SyncMessagePort remote(name_);
    const Answer answer = Send(remote, 7, "ping");
    EXPECT_EQ(answer.result, SyncMessagePort::kSuccess);
    EXPECT_EQ(answer.reply, std::optional<std::string>("pong"));
    EXPECT_EQ(pong.Requests(), (std::vector<std::pair<int64_t, std::string>>{{7, "ping"}}));

    // A delegate without reply data, and no delegate: success, no data.
    RecordingDelegate silent(std::nullopt);
    // The loop reads the delegate when a request arrives, so it is exchanged on that thread.
    OnLoop([&] { server->SetDelegate(&silent); });
    EXPECT_EQ(Send(remote, 8, "").reply, std::nullopt);
    // The missing data is the delegate's own answer: it was asked once.
    EXPECT_EQ(silent.Requests().size(), 1u);
    OnLoop([&] { server->SetDelegate(nullptr); });
    const Answer none = Send(remote, 9, "x");
    EXPECT_EQ(none.result, SyncMessagePort::kSuccess);
    EXPECT_EQ(none.reply, std::nullopt);

    // Closing the port takes its socket away.
    Drop(server);
    EXPECT_NE(::lstat(name_.c_str(), &st), 0);
}

TEST_F(SyncMessagePortTest, WithoutAListenerTheCallbackGetsMinusFiveAndNothingIsSent) {
    // No server is made in this test, so neither the socket nor its folder exists.
    SyncMessagePort remote(name_);
    const Answer answer = Send(remote, 1, "[]");
    EXPECT_EQ(answer.result, SyncMessagePort::kPortBecameInvalid);
    EXPECT_EQ(answer.reply, std::nullopt);
    EXPECT_TRUE(log_.Contains("Can't attach to remote port"));
    EXPECT_TRUE(log_.Contains(" Cancelled"));
    // A request that went out logs a result line, as the restart test shows; its absence here
    // stands for nothing having been sent.
    EXPECT_FALSE(log_.Contains(" Result:"));
    // No name at all.
    SyncMessagePort unnamed("");
    EXPECT_EQ(Send(unnamed, 1, "").result, SyncMessagePort::kPortBecameInvalid);
    EXPECT_TRUE(log_.Contains("Can't attach to remote port without a name"));
}

TEST_F(SyncMessagePortTest, ARestartedServerGetsTheRequestAgainAfterMinusThree) {
    RecordingDelegate first("first");
    SyncMessagePort* server = Serve(name_, &first);
    SyncMessagePort remote(name_);
    EXPECT_EQ(Send(remote, 11, "a").reply, std::optional<std::string>("first"));
    // The remote still holds its connection to the first server. The new server listens at the
    // same path, but the old connection is dead, so the next request first fails with -3 and then
    // goes out again on a new one.
    Drop(server);
    RecordingDelegate second("second");
    Serve(name_, &second);
    log_.Clear();

    const Answer answer = Send(remote, 11, "b");
    EXPECT_EQ(answer.result, SyncMessagePort::kSuccess);
    EXPECT_EQ(answer.reply, std::optional<std::string>("second"));
    // Sent twice by the remote, the request reaches the new server once.
    EXPECT_EQ(second.Requests(), (std::vector<std::pair<int64_t, std::string>>{{11, "b"}}));
    std::vector<std::string> steps;
    // Each line is searched for the steps in turn, so a line that holds two of them adds two
    // entries in the order of the list. The exact comparison below also shows that there was a
    // single retry.
    for (const std::string& line : log_.Take())
        for (const char* step : {" Result: -3", " Lost remote port connection, retry.", "(retry=0)", " Result: 0"})
            if (line.find(step) != std::string::npos) steps.push_back(step);
    EXPECT_EQ(steps, (std::vector<std::string>{" Result: -3", " Lost remote port connection, retry.", "(retry=0)",
                                               " Result: 0"}));

    // Gone for good: the resend finds nobody.
    OnLoop([this] { servers_.clear(); });
    EXPECT_EQ(Send(remote, 11, "c").result, SyncMessagePort::kPortBecameInvalid);
}

TEST_F(SyncMessagePortTest, ASecondServerOfTheNameFailsAndALeftOverSocketIsReplaced) {
    RecordingDelegate pong("pong");
    Serve(name_, &pong);
    log_.Clear();
    SyncMessagePort* second = Serve(name_, nullptr);
    EXPECT_FALSE(second->IsLocalPortValid());
    EXPECT_TRUE(log_.Contains("Can't setup local port"));
    SyncMessagePort remote(name_);
    // The failed second server must leave the socket of the first in place, or this request would
    // find nobody.
    EXPECT_EQ(Send(remote, 2, "").reply, std::optional<std::string>("pong"));

    // A socket file an ended process left behind.
    const std::string stale = folder_ + "/stale";
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // a file that nobody listens on. The folder is there because the first server made it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_TRUE(Serve(stale, &pong)->IsLocalPortValid());
    SyncMessagePort again(stale);
    EXPECT_EQ(Send(again, 2, "").reply, std::optional<std::string>("pong"));
    EXPECT_FALSE(Serve("", nullptr)->IsLocalPortValid());
    EXPECT_TRUE(log_.Contains("Can't setup local port without a name"));
}

TEST_F(SyncMessagePortTest, PeersOfAnotherUidAreRefusedAndTheLinkKeepsServing) {
    ASSERT_EQ(::geteuid(), 0u) << "switching to another uid needs root";
    RecordingDelegate pong("pong");
    Serve(name_, &pong);
    // The attempt runs in a child process, where a failed expectation would not reach this test,
    // so it reports its outcome as a number. 4 stands for a connect that failed for another reason
    // than the permissions.
    enum : int { kAnswered = 1, kRefusedAtTheFile = 2, kClosed = 3 };
    const auto attempt = [this] {
        const int fd = RawConnect(name_);
        if (fd < 0) return errno == EACCES ? int(kRefusedAtTheFile) : 4;
        const std::string frame = Frame(3, "[\"/tmp/x\"]");
        // The server may have closed the connection already. MSG_NOSIGNAL turns that into an error
        // return, where SIGPIPE would end the child before it could report.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            ::close(fd);
            return int(kClosed);
        }
        // The send can succeed before the server closes, so the refusal may show only here, as the
        // end of the connection.
        const std::optional<std::string> reply = RawReceive(fd, std::chrono::seconds(10));
        ::close(fd);
        return reply ? int(kAnswered) : int(kClosed);
    };
    // The folder keeps a plain other user out; one past the file
    // permissions meets the peer check.
    EXPECT_EQ(testsupport::RunAsOtherUid(false, attempt), kRefusedAtTheFile);
    EXPECT_EQ(testsupport::RunAsOtherUid(true, attempt), kClosed);
    EXPECT_TRUE(log_.Contains("Refused a connection of uid " + std::to_string(testsupport::kUnusedUid)));
    EXPECT_TRUE(pong.Requests().empty());
    SyncMessagePort remote(name_);
    EXPECT_EQ(Send(remote, 3, "[]").reply, std::optional<std::string>("pong"));
}

TEST_F(SyncMessagePortTest, FramesOutsideTheBoundsAreDroppedAndTheConnectionGoesOn) {
    RecordingDelegate pong("pong");
    Serve(name_, &pong);
    const int fd = RawConnect(name_);
    ASSERT_GE(fd, 0);
    // Room for the oversized frame on this side.
    const int room = 8 << 20;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    const std::string whole(SyncMessagePort::kMaxData, 'd');
    // kMaxData is 1048576 and counts the data without the id. The rows are a frame shorter than an
    // id, one of 2097156 bytes, one a single byte over the limit (4 + 1048577), then the two ends
    // of the allowed range. The accepted frames come last on the same connection and so prove that
    // it outlived the dropped ones.
    const struct {
        std::string frame;
        bool answered;
    } cases[] = {
        {std::string(2, 'x'), false},
        {Frame(20, std::string(2u << 20, 'z')), false},
        {Frame(21, whole + "e"), false},
        {Frame(22, ""), true},
        {Frame(23, whole), true},
    };
    for (const auto& c : cases) {
        // A frame of megabytes needs that much kernel memory at once: on a
        // machine short of it the send fails for a while (ENOBUFS).
        ssize_t sent = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A packet goes out whole or not at all, so a retry cannot send half a frame twice. Any
        // error but ENOBUFS leaves the loop at once for the assertion.
        while ((sent = ::send(fd, c.frame.data(), c.frame.size(), MSG_NOSIGNAL)) < 0 && errno == ENOBUFS &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(sent, static_cast<ssize_t>(c.frame.size())) << c.frame.size() << ": " << std::strerror(errno);
        // Silence can only be waited out, so a dropped frame costs the full 300 ms; an expected
        // reply gets much longer because it ends the wait itself.
        const std::optional<std::string> reply = RawReceive(fd, std::chrono::milliseconds(c.answered ? 10000 : 300));
        EXPECT_EQ(reply.has_value(), c.answered) << c.frame.size();
        if (reply) {
            // The reply carries kReplyFrame in place of the id of the request.
            EXPECT_EQ(*reply, Frame(SyncMessagePort::kReplyFrame, "pong"));
        } else {
            EXPECT_TRUE(log_.Saw("Dropped a frame of " + std::to_string(c.frame.size()) + " bytes")) << c.frame.size();
        }
    }
    ::close(fd);
    const std::vector<std::pair<int64_t, std::string>> seen = pong.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<int64_t, std::string>{22, ""}));
    EXPECT_EQ(seen[1].first, 23);
    // Comparing the length keeps a megabyte of text out of a failure message.
    EXPECT_EQ(seen[1].second.size(), SyncMessagePort::kMaxData);
}

TEST_F(SyncMessagePortTest, NotificationsReachEveryClientAlsoWhileOneWaitsForItsReply) {
    RecordingDelegate pong("pong");
    SyncMessagePort* server = Serve(name_, &pong);
    SyncMessagePort one(name_);
    SyncMessagePort two(name_);
    EXPECT_EQ(Send(one, 1, "").result, SyncMessagePort::kSuccess);
    EXPECT_EQ(Send(two, 1, "").result, SyncMessagePort::kSuccess);
    // Both clients have been answered by now, so both are connected and the count needs no
    // waiting.
    OnLoop([&] {
        EXPECT_EQ(server->ClientCount(), 2u);
        server->Broadcast("hello");
    });
    EXPECT_EQ(one.ReceiveNotification(kStall), std::optional<std::string>("hello"));
    EXPECT_EQ(two.ReceiveNotification(kStall), std::optional<std::string>("hello"));
    EXPECT_EQ(two.ReceiveNotification(std::chrono::milliseconds(100)), std::nullopt);

    // Sent before the reply: kept for the client, the reply still answers.
    pong.SetBefore([&] { server->Broadcast("early"); });
    EXPECT_EQ(Send(one, 2, "").reply, std::optional<std::string>("pong"));
    // With no time to wait, this passes only if Send already took the notification in and set it
    // aside.
    EXPECT_EQ(one.ReceiveNotification(std::chrono::milliseconds(0)), std::optional<std::string>("early"));
}

TEST_F(SyncMessagePortTest, AReplyTooLateIsMinusTwoAndDoesNotAnswerTheNextRequest) {
    RecordingDelegate pong("late");
    SyncMessagePort* server = Serve(name_, &pong);
    // Sleeping in the hook holds up the whole loop for one second longer than the remote waits.
    pong.SetBefore([] { std::this_thread::sleep_for(SyncMessagePort::kReceiveTimeoutSeconds + std::chrono::seconds(1)); });
    SyncMessagePort remote(name_);
    const Answer late = Send(remote, 5, "");
    EXPECT_EQ(late.result, SyncMessagePort::kReceiveTimeout);
    EXPECT_EQ(late.reply, std::nullopt);
    RecordingDelegate onTime("on time");
    // Queued behind the sleeping handler, this returns once the late answer has been given. A
    // "late" that still arrives must not be taken for the answer to request 6.
    OnLoop([&] { server->SetDelegate(&onTime); });
    EXPECT_EQ(Send(remote, 6, "").reply, std::optional<std::string>("on time"));
}

TEST_F(SyncMessagePortTest, AReplyLargerThanAFrameIsDroppedAndTheConnectionGoesOn) {
    RecordingDelegate whole(std::string(SyncMessagePort::kMaxData, 'r'));
    SyncMessagePort* server = Serve(name_, &whole);
    SyncMessagePort remote(name_);
    const Answer full = Send(remote, 22, "");
    EXPECT_EQ(full.result, SyncMessagePort::kSuccess);
    EXPECT_EQ(full.reply.value_or("").size(), SyncMessagePort::kMaxData);

    RecordingDelegate over(std::string(SyncMessagePort::kMaxData + 1, 'r'));
    OnLoop([&] { server->SetDelegate(&over); });
    // Nothing goes back for a dropped reply, so the remote waits out its time and reports the same
    // code as for a late one.
    EXPECT_EQ(Send(remote, 22, "").result, SyncMessagePort::kReceiveTimeout);
    // The number is kMaxData + 1: this line counts the reply's data without the id, while the line
    // for a dropped request counts the whole frame.
    EXPECT_TRUE(log_.Contains("A reply of 1048577 bytes is more than a frame holds: dropped"));
    OnLoop([&] { server->SetDelegate(&whole); });
    EXPECT_EQ(Send(remote, 22, "").result, SyncMessagePort::kSuccess);
}

}  // namespace sync_message_port_test
