// Cloud folder listings on the test doubles (tests/support), 10,000 entries
// a folder, every request of the double delayed by 20 ms as a remote service
// would answer. Each listing runs against the bare list requests of the
// same pages alone, in the same iteration, alternating which goes first;
// ratio_median (the median of the iterations' ratios) must stay within
// goal_ratio. Request counts of both are reported.
// - Azure Files: 16 names a page, then one wave of 16 property lookups in
//   flight together. Goal 2.5x.
// - OneDrive: 5000 children a page, each an entry without a further
//   request. Goal 1.2x.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchCloudUpload.h"
#include "cloud/CloudStorage.h"
#include "cloud/af/AfDirectoryEnumImpl.h"
#include "cloud/af/requests/AfListRequests.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "support/CloudServer.h"
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"

namespace {

constexpr int kAfListEntries = 10000;
constexpr int kAfListLatencyMs = 20;
constexpr double kAfListGoalRatio = 2.5;

// The double, its share and folder made once for the process.
struct AfListFixture {
    AfListFixture() {
        if (!server.Running()) return;
        share = server.NewShare("listing");
        if (share.empty() || !server.MakeFolders(share, "big")) return;
        for (int i = 0; i < kAfListEntries; ++i)
            if (!server.PutFile(share, "big/entry-" + std::to_string(100000 + i), "x")) return;
        testsupport::CloudFault latency(testsupport::CloudFault::Kind::Delay, "", "", -1, 200, "", kAfListLatencyMs);
        ready = server.AddFault(latency);
    }
    AfCredentials Credentials() const {
        AfCredentials c;
        c.account = testsupport::AzureFilesServer::kAccount;
        c.container = share;
        c.endpoint = server.Endpoint();
        c.proto = "http";
        c.authType = CloudAuthType::kAccountKey;
        c.key = Secrets::String(testsupport::AzureFilesServer::kKey);
        return c;
    }
    testsupport::AzureFilesServer server;
    std::string share;
    bool ready = false;
};

constexpr int kOdListEntries = 10000;
constexpr int kOdListLatencyMs = 20;
constexpr double kOdListGoalRatio = 1.2;

// The double with its tenant and a folder of generated children, once a process.
struct OdListFixture {
    OdListFixture() {
        if (!graph.Running()) return;
        ready = graph.Configure(R"({"clients":{"t1":{"id":"bench","secret":"bench-secret"}},)"
                                R"("folders":{"drive-1:big":{"children":[],"generate":)" +
                                std::to_string(kOdListEntries) + R"(}},"latency_ms":)" +
                                std::to_string(kOdListLatencyMs) + "}") &&
                SetODIdentityEndpointForTesting(graph.Endpoint());
    }
    ~OdListFixture() { SetODIdentityEndpointForTesting(""); }
    // A record with a token of the double and resolved ids.
    bool Credentials(HttpConnectionPool& pool, ODCredentials* record) const {
        record->tenant = "t1";
        record->authType = CloudAuthType::kClientSecret;
        record->clientId = "bench";
        record->clientSecret = Secrets::String("bench-secret");
        record->endpoint = graph.GraphEndpoint();
        record->proto = "http";
        record->rootName = "Site";
        record->driveName = "Drive";
        ODGetAccessTokenRequest token;
        token.OnResponse(*pool.SendRequest(token.BuildHttpRequest(*record)));
        if (token.response.IsError()) return false;
        record->accessToken = token.response.accessToken;
        record->expiration = CoreWallNow.load() + 3600;
        record->siteId = "site-1";
        record->driveId = "drive-1";
        record->idsExpiration = CoreWallNow.load() + 3600;
        return true;
    }
    testsupport::GraphDouble graph;
    bool ready = false;
};

size_t AfListCount(const std::vector<std::string>& lines, const char* method) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(method); }));
}

size_t OdListCount(const std::vector<std::string>& lines, size_t from) {
    size_t count = 0;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].starts_with("GET ") && lines[i].find("/children?") != std::string::npos) ++count;
    return count;
}

// One side of an iteration: its time and what the double saw of it.
struct ListingRun {
    double seconds = 0;
    size_t lists = 0;
    size_t heads = 0;
    size_t entries = 0;
    bool ok = true;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pages of a bare request until the provider gives no next marker.
template <class Connection, class MakePage, class NextOf>
ListingRun BarePages(Connection& connection, MakePage makePage, NextOf nextOf) {
    ListingRun run;
    const auto start = std::chrono::steady_clock::now();
    std::string marker;
    do {
        auto page = makePage(marker);
        connection->Request(page);
        if (page->response.IsError()) {
            run.ok = false;
            return run;
        }
        marker = nextOf(page->response);
    } while (!marker.empty());
    run.seconds = SecondsSince(start);
    return run;
}

// Every entry of the folder through the provider's enumeration.
template <class Enum>
ListingRun WholeListing(Enum& walk, std::chrono::steady_clock::time_point start) {
    ListingRun run;
    for (; walk.IsValid() && !walk.GetError().HasError(); walk.Next(false)) ++run.entries;
    run.ok = !walk.GetError().HasError();
    run.seconds = SecondsSince(start);
    return run;
}

// The benchmark's loop: listing and bare pages in alternating order, and
// the counters of both.
template <class Bare, class Listing>
void ListingCompare(benchmark::State& state, double goalRatio, bool countHeads, Bare&& bare, Listing&& listing) {
    std::vector<double> ratios;
    double listingSeconds = 0, bareSeconds = 0;
    ListingRun lastListing, lastBare;
    bool bareFirst = true;
    for (auto _ : state) {
        ListingRun b, l;
        if (bareFirst) {
            b = bare();
            l = listing();
        } else {
            l = listing();
            b = bare();
        }
        bareFirst = !bareFirst;
        if (!b.ok || !l.ok) {
            state.SkipWithError(!b.ok ? "a bare page failed" : "the listing failed");
            break;
        }
        state.SetIterationTime(l.seconds);
        listingSeconds += l.seconds;
        bareSeconds += b.seconds;
        ratios.push_back(b.seconds > 0 ? l.seconds / b.seconds : 0);
        lastListing = l;
        lastBare = b;
    }
    std::sort(ratios.begin(), ratios.end());
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["entries"] = static_cast<double>(lastListing.entries);
    state.counters["listing_s"] = listingSeconds / iterations;
    state.counters["bare_s"] = bareSeconds / iterations;
    state.counters["listing_lists"] = static_cast<double>(lastListing.lists);
    if (countHeads) state.counters["listing_heads"] = static_cast<double>(lastListing.heads);
    state.counters["bare_lists"] = static_cast<double>(lastBare.lists);
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = goalRatio;
}

void BM_CloudListing_AzureFiles10000(benchmark::State& state) {
    static AfListFixture fixture;
    if (!fixture.ready) {
        state.SkipWithError(("the Azure Files double is not ready: " + fixture.server.Failure()).c_str());
        return;
    }
    benchsupport::CloudUploadNet net;
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    CloudStorage::Instance().Store<AfCredentials>().Set(fixture.Credentials(), true);
    const std::string path =
        std::string("cloud://af/") + testsupport::AzureFilesServer::kAccount + "/" + fixture.share + "/big";
    ListingCompare(
        state, kAfListGoalRatio, true,
        [&] {
            const size_t mark = fixture.server.LogLines().size();
            auto connection = std::make_shared<AfConnection>(CloudPathT<std::string>(path), transport);
            ListingRun run = BarePages(
                connection,
                [](const std::string& marker) {
                    return std::make_shared<AfListFilesRequest>("big", "", AfDirectoryEnumImpl::_queryEntriesCount,
                                                                marker);
                },
                [](const auto& response) { return response.nextMarker; });
            run.lists = AfListCount(fixture.server.LogLinesSince(mark), "GET ");
            return run;
        },
        [&] {
            const size_t mark = fixture.server.LogLines().size();
            const auto start = std::chrono::steady_clock::now();
            AfDirectoryEnumImpl walk(path, transport);
            ListingRun run = WholeListing(walk, start);
            const std::vector<std::string> lines = fixture.server.LogLinesSince(mark);
            run.lists = AfListCount(lines, "GET ");
            run.heads = AfListCount(lines, "HEAD ");
            return run;
        });
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_CloudListing_AzureFiles10000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_CloudListing_OneDrive10000(benchmark::State& state) {
    static OdListFixture fixture;
    if (!fixture.ready) {
        state.SkipWithError(("the Graph double is not ready: " + fixture.graph.Failure()).c_str());
        return;
    }
    benchsupport::CloudUploadNet net;
    ODCredentials record;
    if (!fixture.Credentials(*net.pool, &record)) {
        state.SkipWithError("no token from the Graph double");
        return;
    }
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
    const std::string path = "cloud://od/t1/Site/Drive/big";
    ListingCompare(
        state, kOdListGoalRatio, false,
        [&] {
            const size_t mark = fixture.graph.Requests().size();
            auto connection = std::make_shared<ODConnection>(CloudPathT<std::string>(path), transport);
            ListingRun run = BarePages(
                connection,
                [](const std::string& skip) {
                    return std::make_shared<ODListDriveItemsRequest>("big", ODDirectoryEnumImpl::_queryEntriesCount,
                                                                     skip);
                },
                [](const auto& response) { return response.nextSkipToken; });
            run.lists = OdListCount(fixture.graph.Requests(), mark);
            return run;
        },
        [&] {
            const size_t mark = fixture.graph.Requests().size();
            const auto start = std::chrono::steady_clock::now();
            ODDirectoryEnumImpl walk(path, transport);
            ListingRun run = WholeListing(walk, start);
            run.lists = OdListCount(fixture.graph.Requests(), mark);
            return run;
        });
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_CloudListing_OneDrive10000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
