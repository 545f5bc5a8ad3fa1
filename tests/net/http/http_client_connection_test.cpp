// The HTTP client connection against a server the test runs on 127.0.0.1.
#include "net/http/HttpClientConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "net/http/HttpClientTestSupport.h"
#include "support/HttpTestServer.h"

using ConnState = HttpClientConnection::ConnState;

class HttpClientConnectionTest : public HttpClientNetTest {};

// The comparison covers header order and spelling as well as values, and a URL without a path must
// be requested as "/".
TEST_F(HttpClientConnectionTest, TheRequestHeadIsWrittenByteForByte) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok("hi"); });
    const std::string port = std::to_string(server.port());
    const struct {
        const char* name;
        bool keepAlive;
        std::string url;
        std::string head;
    } rows[] = {
        {"no path, close", false, "http://127.0.0.1:" + port,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nConnection: close\r\nUser-Agent: Orvanti Quorbel Agent\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"path and query, keep-alive", true, "http://127.0.0.1:" + port + "/a/b?x=1&y",
         "GET /a/b?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nConnection: keep-alive\r\nUser-Agent: Orvanti Quorbel Agent\r\nAccept-Encoding: gzip\r\n\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The server keeps its requests across both rows, so the new one is counted from here.
        const size_t before = server.Received().size();
        std::shared_ptr<HttpClientConnection> connection = NewConnection(r.keepAlive);
        const HttpClientOutcome outcome = Exchange(connection, HttpRequest(HTTP_GET, r.url));
        EXPECT_EQ(outcome.error, 0u) << outcome.errorText;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "hi");
        const auto received = server.Received();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().head, r.head);
        EXPECT_EQ(outcome.state, r.keepAlive ? ConnState::Connected : ConnState::Closed);
    }
}

TEST_F(HttpClientConnectionTest, ABodyOverOneMebibyteArrivesWhole) {
    HttpTestServer server([](const HttpTestServer::Request& request) {
        return HttpTestServer::Ok(std::to_string(request.body.size()));
    });
    // 1048576 is exactly 2^20, so the two sizes lie on either side of the one-mebibyte mark.
    for (size_t size : {size_t(1048576), size_t(1048577)}) {
        SCOPED_TRACE(size);
        std::string body(size, 'a');
        // Marks every 4099th byte with a letter from 'b' to 'x': offset 0 gets 'b', 4099 gets 'g'
        // (4099 % 23 is 5), 8198 gets 'l'. A block that is lost, repeated or swapped then shows up
        // in the comparison, which a body of plain 'a' would hide.
        for (size_t i = 0; i < size; i += 4099) body[i] = static_cast<char>('b' + i % 23);
        HttpRequest request(HTTP_PUT, server.Url("/up"));
        request.SetBody(ByteVector(body.begin(), body.end()), CONTENT_TYPE_OCTET_STREAM);
        const HttpClientOutcome outcome = Exchange(NewConnection(false), std::move(request));
        EXPECT_EQ(outcome.body, std::to_string(size)) << outcome.errorText;
        ASSERT_FALSE(server.Received().empty());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a megabyte
        // each.
        EXPECT_TRUE(server.Received().back().body == body);
    }
}

// Whether a connection stays open after a reply.
TEST_F(HttpClientConnectionTest, ConnectionCloseRules) {
    const struct {
        const char* name;
        bool keepAlive;
        const char* header;  // the server's Connection header, null for none
        ConnState state;
    } rows[] = {
        {"keep-alive, no header", true, nullptr, ConnState::Connected},
        {"keep-alive, close", true, "close", ConnState::Closed},
        {"keep-alive, keep-alive", true, "keep-alive", ConnState::Connected},
        {"close asked, server keeps", false, "keep-alive", ConnState::Closed},
        {"close asked, no header", false, nullptr, ConnState::Closed},
    };
    // Each row has a server of its own, so the connection and request counts below start at zero.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HttpTestServer server([&](const HttpTestServer::Request&) {
            return HttpTestServer::Ok("x", r.header ? std::string("Connection: ") + r.header + "\r\n" : "");
        });
        std::shared_ptr<HttpClientConnection> connection = NewConnection(r.keepAlive);
        HttpClientOutcome outcome = Exchange(connection, HttpRequest(HTTP_GET, server.Url()));
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.state, r.state);
        // Only rows left open go on. One connection with two requests proves that the second
        // exchange reused the socket and did not reconnect.
        if (r.state != ConnState::Connected) continue;
        // The open connection carries the next request.
        outcome = Exchange(connection, HttpRequest(HTTP_GET, server.Url("/again")));
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_EQ(server.requests(), 2u);
    }
}

TEST_F(HttpClientConnectionTest, ForceCloseInsideTheCompletionEndsIt) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok("x"); });
    std::shared_ptr<HttpClientConnection> connection = NewConnection(true);
    // Exchange runs this function before it records the connection state, so outcome.state already
    // shows the effect of ForceClose.
    const HttpClientOutcome outcome = Exchange(connection, HttpRequest(HTTP_GET, server.Url()), false,
                                               [](HttpClientConnection& c) { c.ForceClose(); });
    EXPECT_EQ(outcome.state, ConnState::Closed);
    // The error that ForceClose raised reaches the thread and calls nothing.
    OnThread([] {});
    ConnState state = ConnState::New;
    // The state is read on the message thread, where the completions run, and OnThread waits, so
    // the captured local stays valid.
    OnThread([&] { state = connection->connectionState(); });
    EXPECT_EQ(state, ConnState::Closed);
    EXPECT_EQ(outcome.calls, 1);
    // Let go, the socket closes.
    connection.reset();
    // The socket closes on another thread after the last reference here is gone, so the test polls
    // for up to 30 seconds.
    for (int i = 0; i < 3000 && server.closed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.closed(), 1u);
}

TEST_F(HttpClientConnectionTest, NoTrafficForTheTimeoutEndsTheExchange) {
    // Lowered before the connection is made. The server accepts the request and stays silent, so
    // the timeout has to end the exchange before Exchange's own 30-second guard reports a missing
    // answer.
    settings->Set<int>(tsid::net_http_timeout, 1);
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Reply reply;
        reply.silent = true;
        return reply;
    });
    const HttpClientOutcome outcome = Exchange(NewConnection(true), HttpRequest(HTTP_GET, server.Url()));
    EXPECT_EQ(outcome.error, uint64_t(SE_NET_TIMEOUT)) << outcome.errorText;
    // A timeout leaves the connection Failed, while the refused replies in the next test leave it
    // Closed.
    EXPECT_EQ(outcome.state, ConnState::Failed);
}

// Replies the parser refuses: a clear error, and the client stops reading.
TEST_F(HttpClientConnectionTest, BadServersGetAClearErrorWithinBoundedMemory) {
    // The length in the last row, 2147483648, is 2^31, one more than a signed 32-bit integer
    // holds. It must be refused from the header, since only three body bytes follow.
    const struct {
        const char* name;
        std::string first;
        bool endless;  // header lines follow without end
        uint64_t error;
    } rows[] = {
        {"garbage", "\x01\x02 garbage garbage\r\n\r\n", false, uint64_t(SE_HTTP_CLIENT_ERROR)},
        {"endless header", "HTTP/1.1 200 OK\r\n", true, uint64_t(SE_HTTP_CLIENT_ERROR)},
        {"2 GiB length", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nabc", false,
         uint64_t(SE_HTTP_CLIENT_ERROR)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HttpTestServer server([&](const HttpTestServer::Request&) {
            HttpTestServer::Reply reply;
            reply.bytes = r.first;
            // The finite replies end with the server closing; the endless one stays open so that
            // the client has to end it.
            reply.close = !r.endless;
            if (r.endless) {
                reply.stream = [](std::string& more) {
                    // Builds one header line of exactly 4096 bytes: "X-A:" at 0 to 3, 4090 filler
                    // bytes, and the line break at 4094 and 4095. No empty line is ever sent, so
                    // the head never finishes.
                    more.assign(4096, 'h');
                    more.replace(0, 4, "X-A:");
                    more.replace(4094, 2, "\r\n");
                    return true;
                };
            } else {
                reply.silent = false;
            }
            return reply;
        });
        std::shared_ptr<HttpClientConnection> connection = NewConnection(true);
        const HttpClientOutcome outcome = Exchange(connection, HttpRequest(HTTP_GET, server.Url()));
        EXPECT_EQ(outcome.error, r.error) << outcome.errorText;
        EXPECT_EQ(outcome.state, ConnState::Closed);
        // Drops the test's reference so that the connection can go; the wait below depends on it.
        connection.reset();
        // The endless server is cut off once the client lets go.
        for (int i = 0; i < 3000 && server.closed() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.closed(), 1u);
        if (r.endless) {
            // The limit is 64 MiB, or 67108864 bytes. It leaves room for what the socket buffers
            // take in after the client stops reading, yet a client that kept on reading would pass
            // it.
            EXPECT_LT(server.bytesSent(), uint64_t(64) << 20);
        }
    }
}

TEST_F(HttpClientConnectionTest, ABodyWithoutLengthRunsUntilTheServerCloses) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Reply reply;
        // With neither Content-Length nor chunked encoding, the close is the only mark of the
        // body's end.
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, until the end";
        reply.close = true;
        return reply;
    });
    const HttpClientOutcome outcome = Exchange(NewConnection(true), HttpRequest(HTTP_GET, server.Url()));
    EXPECT_EQ(outcome.error, 0u) << outcome.errorText;
    EXPECT_EQ(outcome.body, "hello, until the end");
    // Keep-alive was asked for, but a body that ends with the stream leaves no connection to
    // reuse, and that close is not an error.
    EXPECT_EQ(outcome.state, ConnState::Closed);
}

// A request on an ended connection is answered with why it ended.
TEST_F(HttpClientConnectionTest, ARequestOnAnEndedConnectionGetsTheError) {
    HttpTestServer server([](const HttpTestServer::Request&) { return HttpTestServer::Ok("x"); });
    // Closed after a reply without keep-alive; failed on a refused connect.
    std::shared_ptr<HttpClientConnection> closed = NewConnection(false);
    // This is the one request the server is to see in the whole test.
    EXPECT_EQ(Exchange(closed, HttpRequest(HTTP_GET, server.Url())).state, ConnState::Closed);
    uint16_t refusedPort = 0;
    {
        // Borrows a free port and gives it up at the end of the block, so that nothing listens
        // there when the next connection tries it.
        HttpTestServer gone([](const HttpTestServer::Request&) { return HttpTestServer::Ok(""); });
        refusedPort = gone.port();
    }
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusedPort) + "/";
    std::shared_ptr<HttpClientConnection> failed = NewConnection(true);
    const HttpClientOutcome first = Exchange(failed, HttpRequest(HTTP_GET, refusedUrl));
    ASSERT_EQ(first.state, ConnState::Failed);
    // The code is kept as the expected value for the failed rows, which must repeat the original
    // error whatever it was.
    ASSERT_NE(first.error, 0u);

    // Both ways of sending are tried on both ended connections. The closed one had no error of its
    // own and reports SE_CONNECTION_EOF.
    const struct {
        const char* name;
        std::shared_ptr<HttpClientConnection> connection;
        bool whenConnected;
        uint64_t error;
        ConnState state;
    } rows[] = {
        {"closed, when connected", closed, true, uint64_t(SE_CONNECTION_EOF), ConnState::Closed},
        {"closed, send", closed, false, uint64_t(SE_CONNECTION_EOF), ConnState::Closed},
        {"failed, when connected", failed, true, first.error, ConnState::Failed},
        {"failed, send", failed, false, first.error, ConnState::Failed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The URL points at the live server, so a connection that quietly reconnected would get a
        // 200 and raise the request count checked at the end.
        const HttpClientOutcome outcome = Exchange(r.connection, HttpRequest(HTTP_GET, server.Url()), r.whenConnected);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, r.error) << outcome.errorText;
        EXPECT_EQ(outcome.state, r.state);
    }
    EXPECT_EQ(server.requests(), 1u);
}

// The one-shot path makes its connection on the core thread and waits there.
TEST_F(HttpClientConnectionTest, OneShotConnectionsAreMadeOnTheCoreThread) {
    // The default is shared by the whole process and is put back at the end, because both
    // configurations set here are destroyed after the test.
    DataPipeMessageThreadConfig* previous = DataPipeMessageThreadConfig::GetDefault();
    DataPipeMessageThreadConfig::SetDefault(delivery.get());
    // Atomic because the factory writes it on the message thread and the test reads it on its own.
    std::atomic<bool> onCore{false};
    std::shared_ptr<HttpClientConnection> made = HttpClientConnection::MakeConnectionInt([&](ConnectionPool* pool) {
        onCore = delivery->IsCurrentThread();
        return HttpClientConnection::MakeShared(new HttpClientConnection(pool, false));
    });
    EXPECT_NE(made, nullptr);
    EXPECT_TRUE(onCore.load());
    // Released here because TearDown waits for the users of delivery to drop to zero.
    made.reset();

    // A core thread that takes no more tasks gives no connection.
    HttpMsgThreadConfig stopped{std::weak_ptr<WorkCompleter>()};
    // Stopped before it becomes the default, so the factory can neither run nor be waited for: the
    // call has to return null instead of hanging.
    stopped.thread().Stop();
    DataPipeMessageThreadConfig::SetDefault(&stopped);
    bool ran = false;
    EXPECT_EQ(HttpClientConnection::MakeConnectionInt([&](ConnectionPool*) {
                  ran = true;
                  return std::shared_ptr<HttpClientConnection>();
              }),
              nullptr);
    EXPECT_FALSE(ran);
    // Must come before the end of the scope, where stopped is destroyed and the default would be
    // left dangling.
    DataPipeMessageThreadConfig::SetDefault(previous);
}
