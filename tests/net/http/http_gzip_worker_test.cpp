/*
 * Checks where gzip response bodies are inflated: small ones directly while the bytes are fed,
 * larger ones on the core's worker pool, with the answer delivered later. The test puts its own
 * core link with a single worker in place and feeds the responses on a network thread, where they
 * are also checked and destroyed. Promises carry each step back to the test thread, which keeps
 * the shared locals alive meanwhile. A last part stops the workers first and expects an error
 * answer instead of silence.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "errors/SyncErrors.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"
#include "net/QuietCoreLink.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "support/Deadline.h"
#include "support/HttpMessageFeed.h"
#include "support/ZipBytes.h"

namespace {

// The core's link with its shared worker pool: one worker, so results come
// back in the order the bodies went out.
class GzipWorkerLink : public QuietCoreLink {
public:
    // workers is declared below, but its initializer has run before this body does.
    GzipWorkerLink() { workers->SetDefaultCompletionQueue(int32_t(workers->RegisterQueue([] {}))); }
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("gzip test", 1, false);
    std::shared_ptr<WorkerPool> GetWorkerPool() override { return workers; }
};

// A response whose gzip body is exactly `size` bytes on the wire.
std::string GzipResponseOfSize(size_t size, std::string* plain) {
    constexpr size_t kStoredOverhead = 23;  // gzip header, one stored block header, trailer
    plain->clear();
    // For 51200 this makes 51177 plain bytes. The size must be at least 23, or the unsigned
    // subtraction wraps, and the plain text must fit one stored block, at most 65535 bytes.
    for (size_t i = 0; plain->size() < size - kStoredOverhead; ++i) plain->push_back(char('a' + i % 23));
    std::string gz = testsupport::GzipStored(*plain);
    EXPECT_EQ(gz.size(), size);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz;
}

// What one response did. A second delivery would make set_value throw, so the promise also guards
// against answering twice.
struct GzipWorkerRun {
    std::unique_ptr<HttpServerResponse> response;
    std::promise<void> delivered;
    int deliveries = 0;
    bool deliveredInFeed = false;
};

}  // namespace

TEST(HttpIncomingMessageTest, LargeGzipBodiesInflateOnAWorker) {
    GzipWorkerLink link;
    // The link is global to the process, so the previous one is kept and put back at the end.
    NetCoreLink* previous = Net::GetCoreLink();
    Net::SetCoreLink(&link);
    ConnectionPool pool("http gzip", 1, false, 0);
    pool.StartNetworkThread([&] { pool.RunLoop(); });
    HttpRequest request(HTTP_GET, "http://example.test/");

    struct Case {
        size_t size;
        bool detach;  // the connection starts closing before the result is back
        bool inFeed;
    };
    // 51199 and 51200 lie on either side of the size from which a worker does the job. The
    // detached case goes before the last one, so the last delivery shows that its result has come
    // and gone.
    const Case cases[] = {{51199, false, true}, {51200, true, false}, {51200, false, false}};
    GzipWorkerRun runs[3];
    std::string plain[3];
    for (int i = 0; i < 3; ++i) {
        std::string bytes = GzipResponseOfSize(cases[i].size, &plain[i]);
        std::promise<void> fed;
        // bytes and i are copied into the task; the rest is held by reference, which is valid
        // because the test waits for fed.
        pool.QueueNT([&, i, bytes] {
            GzipWorkerRun& run = runs[i];
            run.response = std::make_unique<HttpServerResponse>(
                request, nullptr,
                [&run](HttpIncomingMessage*) {
                    ++run.deliveries;
                    run.delivered.set_value();
                },
                &pool);
            HttpMessageFeed feed(run.response.get());
            feed.Feed(bytes);
            // Read in the same task right after feeding, so it is true only if Feed itself
            // delivered the answer.
            run.deliveredInFeed = run.deliveries == 1;
            if (cases[i].detach) run.response->DetachUnzip();
            fed.set_value();
        });
        fed.get_future().get();
        EXPECT_EQ(runs[i].deliveredInFeed, cases[i].inFeed) << cases[i].size;
    }
    // One worker and one queue: once the last result is in, the detached one's came before it.
    auto last = runs[2].delivered.get_future();
    ASSERT_EQ(last.wait_for(kDeadline), std::future_status::ready);
    std::promise<void> checked;
    pool.QueueNT([&] {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // The detached response is still alive here, so its 0 means the result was dropped,
            // not that nobody was left to receive it.
            EXPECT_EQ(runs[i].deliveries, cases[i].detach ? 0 : 1);
            if (!cases[i].detach) {
                EXPECT_EQ(runs[i].response->errorCode, 0u);
                EXPECT_EQ(runs[i].response->GetBodyAsString(), plain[i]);
            }
            // Destroyed on the network thread, where the response was created and fed.
            runs[i].response.reset();
        }
        checked.set_value();
    });
    checked.get_future().get();

    // A pool that stopped refuses the job; the message still gets its answer.
    link.workers->Stop();
    std::string unused;
    std::string bytes = GzipResponseOfSize(51200, &unused);
    GzipWorkerRun refused;
    pool.QueueNT([&] {
        refused.response = std::make_unique<HttpServerResponse>(
            request, nullptr,
            [&refused](HttpIncomingMessage*) {
                ++refused.deliveries;
                refused.delivered.set_value();
            },
            &pool);
        HttpMessageFeed(refused.response.get()).Feed(bytes);
    });
    ASSERT_EQ(refused.delivered.get_future().wait_for(kDeadline), std::future_status::ready);
    std::promise<void> refusedChecked;
    pool.QueueNT([&] {
        EXPECT_EQ(refused.deliveries, 1);
        // The refused job reaches the caller as an error with exactly one delivery, so a request
        // does not hang when the workers stop first.
        EXPECT_EQ(refused.response->errorCode, uint64_t(SE_SHUTTING_DOWN));
        refused.response.reset();
        refusedChecked.set_value();
    });
    refusedChecked.get_future().get();
    // The network thread ends before the link is replaced and the locals its tasks used go away.
    EXPECT_TRUE(pool.Stop());
    Net::SetCoreLink(previous);
}
