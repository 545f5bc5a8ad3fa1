/*
 * Checks the life of socket pipes: how they start, in which order a stack is torn down, and how a
 * stream carried by another connection handles errors. The fixture's pool has no thread of its own
 * here; tests turn it by hand with RunOnce, so it is known when a delayed close takes effect. The
 * test pipes append to one shared log, and the order of its entries is what most tests compare.
 * States appear in that log as numbers.
 */
#include "net/SocketPipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestPipes.h"
#include "errors/SyncErrors.h"
#include "net/DataPipeInfo.h"

namespace {

// A socket pipe without a descriptor that logs its poll calls and deletion.
class SocketPipeTestSocket final : public SocketDataPipe {
public:
    SocketPipeTestSocket(ConnectionPool* pool, std::vector<std::string>* log)
        : SocketDataPipe(pool, SockAddr(), TCP, true), log_(log) {}
    ~SocketPipeTestSocket() override { log_->push_back("socket deleted"); }
    void OnPollEvents() override {}
    void SetPollEntry(pollfd* entry) override {
        entry_ = entry;
        // poll ignores an entry with a negative descriptor, so the pool can keep this pipe in its
        // set although no socket exists.
        entry_->fd = -1;
    }
    void ClearPollEntry() override {
        log_->push_back("socket leaves the poll");
        entry_ = nullptr;
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        // Logged before the base class acts, and only when the state moves up; a repeated or lower
        // state leaves no entry. The parameter hides the method of the same name, hence this->.
        if (this->state() < state) log_->push_back("socket state " + std::to_string(state));
        return SocketDataPipe::DataPipeOnState(from, state, error);
    }
    bool polled() const { return entry_ != nullptr; }

private:
    // Not owned. The destructor still writes to it, so the log must outlive the pipe.
    std::vector<std::string>* log_;
    pollfd* entry_ = nullptr;
};

// A stream carried by another connection; the carrier records what it is told.
class SocketPipeTestCarrier final : public NetTestPipe {
public:
    SocketPipeTestCarrier(ConnectionPool* pool, std::vector<std::string>* log) : NetTestPipe(pool, "carrier"), log_(log) {}
    // A null sender means the carrier's own state and goes to the base class. A call from the
    // stream is only recorded, so the stream stays attached until the test lets it go.
    void SetState(DataPipe* from, State state, const DataPipeError& error) override {
        if (from == nullptr) return NetTestPipe::SetState(from, state, error);
        log_->push_back("carrier closes stream in state " + std::to_string(from->state()) + " code " +
                        std::to_string(error.code()));
    }
    void ForgetStream() { CutUpper(); }

private:
    std::vector<std::string>* log_;
};

class SocketPipeTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Closing finishes on later turns of the pool, so it gets up to 100 of them. A pipe still
        // counted afterwards was never deleted and fails the test.
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
        EXPECT_EQ(pool.pipeCount(), 0);
    }
    // The last argument is the second at which the pool's time starts; the clock check below
    // expects the same 100.
    ConnectionPool pool{"test", 1, false, 100};
    std::vector<std::string> log;
};

TEST_F(SocketPipeTest, TerminalPipesStartTheirClockAndAnInfo) {
    const SockAddr remote = SockAddr::Parse("192.0.2.7:4000");
    struct Case {
        // Selects the constructor: pool alone, pool with true, pool with false, or the full one
        // with a remote address. The first three differ only in the encryption mode they must
        // report: c, d and e.
        int form;
        char mode;
        TRANSPORT transport;
        bool remoteSet;
    } cases[] = {
        {1, 'c', UNKNOWN, false},
        {2, 'd', UNKNOWN, false},
        {3, 'e', UNKNOWN, false},
        {4, 'd', TCP, true},
    };
    for (const Case& c : cases) {
        TerminalDataPipe* pipe = c.form == 1   ? new TerminalDataPipe(&pool)
                                 : c.form == 2 ? new TerminalDataPipe(&pool, true)
                                 : c.form == 3 ? new TerminalDataPipe(&pool, false)
                                               : new TerminalDataPipe(&pool, remote, TCP, true);
        SCOPED_TRACE(c.form);
        EXPECT_EQ(pipe->state(), DataPipe::kInitial);
        EXPECT_EQ(pipe->encryptionMode(), c.mode);
        EXPECT_EQ(pipe->transport(), c.transport);
        EXPECT_TRUE(pipe->clock.active);
        EXPECT_EQ(pipe->clock.second, 100);
        ASSERT_TRUE(pipe->info());
        // No constructor sets a local address; the remote one is present only where it was passed
        // in.
        EXPECT_FALSE(pipe->info()->local().has_value());
        EXPECT_EQ(pipe->info()->remote().has_value(), c.remoteSet);
        if (c.remoteSet) {
            EXPECT_EQ(pipe->info()->remote().GetOrEmpty(), remote);
        }
        pipe->Close();
    }
}

TEST_F(SocketPipeTest, ClosingFromTheTopDeletesTheUpperPipesBeforeTheSocketLeavesThePoll) {
    auto* socket = new SocketPipeTestSocket(&pool, &log);
    auto* middle = new NetTestPipe(&pool, "middle", &log);
    auto* top = new NetTestPipe(&pool, "top", &log);
    // The stack is built from the socket upwards. Initialising it from the top must reach the
    // bottom, which the polled check shows.
    middle->BindWithNext(socket);
    top->BindWithNext(middle);
    top->StackInitialized();
    EXPECT_TRUE(socket->polled());
    // A null sender marks the state as the socket's own rather than one passed on by a pipe below.
    socket->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    log.clear();

    top->Close();
    // Close on the top pipe reaches the socket within the call, but only as Closing.
    EXPECT_EQ(socket->state(), DataPipe::kClosing);
    EXPECT_TRUE(log.empty()) << "Closed comes on a later turn";
    pool.RunOnce();
    // State 5 is Closed. Each upper pipe is told and then deleted before the one above it hears
    // anything; the socket leaves the poll only after both are gone and is deleted last.
    EXPECT_EQ(log, (std::vector<std::string>{"middle state 5 code 0", "middle deleted", "top state 5 code 0",
                                             "top deleted", "socket leaves the poll", "socket state 5",
                                             "socket deleted"}));
}

TEST_F(SocketPipeTest, ASocketInErrorStillCloses) {
    auto* socket = new SocketPipeTestSocket(&pool, &log);
    socket->StackInitialized();
    // The error comes first, so the close has to work from the error state and not only from a
    // healthy one.
    socket->RaiseError(DataPipeError(SE_NET_TCP_ERROR));
    socket->Close();
    pool.RunOnce();
    EXPECT_EQ(log.back(), "socket deleted");
}

TEST_F(SocketPipeTest, SetAddressesFillsTheInfoOnce) {
    auto* socket = new SocketPipeTestSocket(&pool, &log);
    const SockAddr local = SockAddr::Parse("127.0.0.1:1000");
    const SockAddr remote = SockAddr::Parse("127.0.0.2:2000");
    socket->SetAddresses(local, remote);
    // A second call changes nothing: the info keeps the first pair.
    socket->SetAddresses(SockAddr::Parse("127.0.0.3:3000"), SockAddr::Parse("127.0.0.4:4000"));
    EXPECT_EQ(socket->info()->local().GetOrEmpty(), local);
    EXPECT_EQ(socket->info()->remote().GetOrEmpty(), remote);
    socket->Close();
}

TEST_F(SocketPipeTest, CarriedStreamSplitsAnErrorIntoACloseBelowAndAnErrorAbove) {
    auto* carrier = new SocketPipeTestCarrier(&pool, &log);
    auto* stream = new VirtualSocketDataPipe(&pool, true);
    auto* consumer = new NetTestPipe(&pool, "consumer", &log);
    stream->SetNextPipe(carrier);
    consumer->BindWithNext(stream);
    stream->DataPipeOnState(carrier, DataPipe::kConnected, DataPipeError());
    log.clear();

    const DataPipeError failure(SE_NET_TCP_ERROR);
    EXPECT_EQ(stream->DataPipeOnState(carrier, DataPipe::kError, failure), DataPipe::kConnected);
    // State 1 is Connected and 3 is Error. The carrier is told while the stream still counts as
    // connected, and only then does the consumer hear of the error.
    EXPECT_EQ(log, (std::vector<std::string>{"carrier closes stream in state 1 code " +
                                                 std::to_string(SE_NET_TCP_ERROR),
                                             "consumer state 3 code " + std::to_string(SE_NET_TCP_ERROR)}));
    log.clear();
    // In error already: the carrier is told again, the consumer not.
    stream->DataPipeOnState(carrier, DataPipe::kError, failure);
    EXPECT_EQ(log, (std::vector<std::string>{"carrier closes stream in state 3 code " +
                                             std::to_string(SE_NET_TCP_ERROR)}));
    log.clear();

    // Closing from above tells the carrier twice: before and after Closing.
    consumer->Close();
    // Close brings no error of its own, so the code seen by the carrier is still that of the
    // earlier failure.
    const std::string code = " code " + std::to_string(SE_NET_TCP_ERROR);
    EXPECT_EQ(log, (std::vector<std::string>{"carrier closes stream in state 3" + code,
                                             "carrier closes stream in state 4" + code}));
    // The carrier ends the stream; then the carrier itself goes.
    carrier->ForgetStream();
    // The link is now cut from both sides, so the stream can end by itself with a null sender and
    // the carrier can be closed separately.
    stream->DetachNext();
    stream->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
    carrier->Close();
}

TEST(SocketPipeDeathTest, ProgrammingErrorsStop) {
    // In this style the child process runs the test binary anew instead of continuing from a fork,
    // which matters once threads have been started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A socket pipe is the bottom of its stack, so initialising one that has another pipe below it
    // must stop the process. Pool, log and pipes are created inside the statement and so exist
    // only in the child.
    EXPECT_DEATH(
        {
            ConnectionPool pool("test", 1, false, 0);
            std::vector<std::string> log;
            auto* socket = new SocketPipeTestSocket(&pool, &log);
            auto* below = new NetTestSink(&pool, "below");
            socket->SetNextPipe(below);
            socket->StackInitialized();
        },
        "");
    // Close has already moved the socket to Closing; setting that state a second time must stop
    // the process.
    EXPECT_DEATH(
        {
            ConnectionPool pool("test", 1, false, 0);
            std::vector<std::string> log;
            auto* socket = new SocketPipeTestSocket(&pool, &log);
            socket->Close();
            socket->SetState(nullptr, DataPipe::kClosing, DataPipeError());
        },
        "");
}

}  // namespace
