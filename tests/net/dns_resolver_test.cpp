#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/DebugOptions.h"
#include "net/util/DnsResolver.h"
#include "support/ParsedAddress.h"
#include "support/TestFiles.h"
#include "util/net/SockAddr.h"

// Only numeric texts and "localhost" are looked up: no test reaches a name
// server.

namespace {

using testsupport::WaitUntil;

SockAddr DnsLiteral(const char* text, uint16_t port) {
    SockAddr out = testsupport::ParsedAddress(text);
    out.port = port;
    return out;
}

bool DnsIsLoopback(const SockAddr& a) {
    static const uint8_t kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.IsIPv4()) return (a.GetIPv4() >> 24) == 127;
    return std::memcmp(a.addr, kIPv6Loopback, 16) == 0;
}

TEST(DnsLookupTest, LocalhostAndNumericTextsResolveWithThePort) {
    DnsAddressSet localhost;
    ASSERT_EQ(LookupHost("localhost", 3838, &localhost), 0);
    ASSERT_FALSE(localhost.empty());
    bool seenIPv6 = false;
    for (const SockAddr& a : localhost) {
        EXPECT_TRUE(DnsIsLoopback(a));
        EXPECT_EQ(a.port, 3838);
        // IPv4 first in the set.
        if (a.IsIPv4()) {
            EXPECT_FALSE(seenIPv6);
        } else {
            seenIPv6 = true;
        }
    }

    struct Case {
        const char* host;
        uint16_t port;
    } cases[] = {{"127.0.0.1", 80}, {"::1", 443}, {"127.0.0.2", 0}};
    for (const Case& c : cases) {
        DnsAddressSet found;
        EXPECT_EQ(LookupHost(c.host, c.port, &found), 0) << c.host;
        // One entry, although the system lists it once per socket type.
        EXPECT_EQ(found, DnsAddressSet{DnsLiteral(c.host, c.port)}) << c.host;
    }

    // A numeric address with an unknown interface fails without a query.
    DnsAddressSet none;
    EXPECT_NE(LookupHost("fe80::1%no-such-if", 80, &none), 0);
    EXPECT_TRUE(none.empty());
}

// The debug options' loopback names answer without the system resolver
// (".test" is never delegated: a real lookup would fail).
TEST(DnsLookupTest, LoopbackNamesOfTheDebugOptionsGiveOnly127001) {
    CreateDebugOptions();
    DebugOptions* options = GetDebugOptions();
    options->SetLoopbackNames({"gs.test"});
    for (const char* host : {"gs.test", "bkt.gs.test", "BKT.GS.test"}) {
        DnsAddressSet found;
        EXPECT_EQ(LookupHost(host, 4443, &found), 0) << host;
        EXPECT_EQ(found, DnsAddressSet{DnsLiteral("127.0.0.1", 4443)}) << host;
    }
    options->SetLoopbackNames({});
    EXPECT_FALSE(options->IsLoopbackName("gs.test"));
}

TEST(DnsLookupTest, AddressesSortByFamilyThenBytesThenPort) {
    DnsAddressSet set{DnsLiteral("::1", 1), DnsLiteral("127.0.0.2", 1), DnsLiteral("127.0.0.1", 2),
                      DnsLiteral("127.0.0.1", 1), DnsLiteral("127.0.0.1", 1)};
    std::vector<SockAddr> order(set.begin(), set.end());
    std::vector<SockAddr> expected = {DnsLiteral("127.0.0.1", 1), DnsLiteral("127.0.0.1", 2),
                                      DnsLiteral("127.0.0.2", 1), DnsLiteral("::1", 1)};
    EXPECT_EQ(order, expected);
}

// A request whose lookup is a stub: it records its steps and may hold the
// worker until released.
class DnsStubRequest : public BaseDnsRequest {
public:
    struct Log {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = true;
        // Lookups on the worker, completions on the draining thread.
        std::vector<std::string> resolved;
        std::vector<std::string> completed;
        void Add(std::vector<std::string>& list, const std::string& name) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(name);
        }
        size_t CompletedCount() {
            std::lock_guard<std::mutex> lock(mutex);
            return completed.size();
        }
    };

    DnsStubRequest(std::string name, Log* log, bool gate = false) : name_(std::move(name)), log_(log), gate_(gate) {}
    void Resolve() override {
        if (cancelled.load()) return;
        if (gate_) {
            std::unique_lock<std::mutex> lock(log_->mutex);
            log_->cv.wait(lock, [&] { return log_->open; });
        }
        log_->Add(log_->resolved, name_);
    }
    void Complete() override {
        if (!cancelled.load()) log_->Add(log_->completed, name_);
    }

private:
    std::string name_;
    Log* log_;
    bool gate_;
};

// A resolver whose default queue this test's thread drains.
class DnsResolverTest : public ::testing::Test {
protected:
    DnsResolverTest() {
        queue_ = static_cast<int32_t>(resolver_.RegisterQueue([this] { woken_ = true; }));
        resolver_.SetDefaultQueue(queue_, [this] { return blocked_.load(); });
    }
    ~DnsResolverTest() override { Drain(); }

    // Completes what has arrived, on this thread.
    void Drain() { resolver_.ProcessQueue(static_cast<uint32_t>(queue_)); }
    template <class Pred>
    bool DrainUntil(Pred pred) {
        return WaitUntil([&] {
            Drain();
            return pred();
        });
    }

    std::atomic<bool> woken_{false};
    std::atomic<bool> blocked_{false};
    // Destroyed first: its worker stops before what the worker may touch.
    DnsResolver resolver_;
    int32_t queue_ = -1;
};

TEST_F(DnsResolverTest, RequestsCompleteOnTheDrainingThread) {
    EXPECT_EQ(resolver_.GetDefaultQueue(), queue_);
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> calls{0};
    auto single = std::make_shared<DnsRequest>("127.0.0.1", 8080, [&](DnsRequest* r) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        EXPECT_EQ(r->error, 0);
        EXPECT_EQ(r->addresses, DnsAddressSet{DnsLiteral("127.0.0.1", 8080)});
        ++calls;
    });
    auto batch = std::make_shared<BatchDnsRequest>(
        std::vector<std::string>{"::1", "127.0.0.1", "::1", "fe80::1%no-such-if"}, [&](BatchDnsRequest* r) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            // The failed host has an empty set and gave the batch its error.
            EXPECT_NE(r->error, 0);
            EXPECT_EQ(r->results.size(), 3u);
            EXPECT_EQ(r->results["::1"], DnsAddressSet{DnsLiteral("::1", 0)});
            EXPECT_EQ(r->results["127.0.0.1"], DnsAddressSet{DnsLiteral("127.0.0.1", 0)});
            EXPECT_TRUE(r->results["fe80::1%no-such-if"].empty());
            EXPECT_TRUE(r->addresses.empty());
            ++calls;
        });
    resolver_.Resolve(single);
    resolver_.Resolve(batch, queue_);
    EXPECT_TRUE(DrainUntil([&] { return calls.load() == 2; }));
    EXPECT_TRUE(woken_.load());
}

TEST_F(DnsResolverTest, RequestsRunInQueueOrderAndCancelledOnesAreSkipped) {
    DnsStubRequest::Log log;
    log.open = false;
    bool singleCalled = false;
    std::vector<std::string> batchSeen;
    auto gate = std::make_shared<DnsStubRequest>("gate", &log, true);
    auto single = std::make_shared<DnsRequest>("127.0.0.1", 1, [&](DnsRequest*) { singleCalled = true; });
    auto batch = std::make_shared<BatchDnsRequest>(std::vector<std::string>{"127.0.0.1", "::1"},
                                                   [&](BatchDnsRequest* r) {
                                                       log.Add(log.completed, "batch");
                                                       EXPECT_TRUE(r->results.empty());
                                                   });
    auto first = std::make_shared<DnsStubRequest>("first", &log);
    auto second = std::make_shared<DnsStubRequest>("second", &log);
    auto dropped = std::make_shared<DnsStubRequest>("dropped", &log);
    // The gate holds the worker while the rest is queued and some cancelled.
    for (const std::shared_ptr<BaseDnsRequest>& r : std::vector<std::shared_ptr<BaseDnsRequest>>{
             gate, single, batch, first, dropped, second})
        resolver_.Resolve(r);
    single->cancelled = true;
    batch->cancelled = true;
    dropped->cancelled = true;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.open = true;
    }
    log.cv.notify_all();
    EXPECT_TRUE(DrainUntil([&] { return log.CompletedCount() == 4; }));
    EXPECT_EQ(log.resolved, (std::vector<std::string>{"gate", "first", "second"}));
    EXPECT_EQ(log.completed, (std::vector<std::string>{"gate", "batch", "first", "second"}));
    EXPECT_FALSE(singleCalled);
    EXPECT_TRUE(single->addresses.empty());
    EXPECT_EQ(single->duration, 0u);
    // The job kept the request alive; the resolver holds none of it now.
    EXPECT_EQ(single.use_count(), 1);
}

TEST_F(DnsResolverTest, WhileTheOwnerIsBlockedTheCallbackRunsOnTheWorker) {
    const std::thread::id self = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread::id where;
    blocked_ = true;
    auto request = std::make_shared<DnsRequest>("::1", 53, [&](DnsRequest* r) {
        EXPECT_EQ(r->addresses, DnsAddressSet{DnsLiteral("::1", 53)});
        std::lock_guard<std::mutex> lock(mutex);
        where = std::this_thread::get_id();
        done = true;
        cv.notify_all();
    });
    resolver_.Resolve(request);
    // Nobody drains the queue: the callback comes anyway.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    EXPECT_NE(where, self);
}

}  // namespace
