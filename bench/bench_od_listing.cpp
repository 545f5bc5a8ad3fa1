// The OneDrive folder listing on the Graph double (tests/support), 10,000
// children a folder, every Graph request delayed by 20 ms as the remote
// service would answer: the listing (5000 children a page, each an entry
// without a further request) against the bare children requests of the same
// pages alone, in the same iteration, alternating which goes first. Goal:
// the listing within 1.2x of the bare pages (ratio_median, the median of the
// iterations' ratios, <= goal_ratio). Request counts of both are reported.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchCloudUpload.h"
#include "cloud/CloudStorage.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/ODRequests.h"
#include "support/GraphDouble.h"
#include "transfer/CloudCredentials.h"

namespace {

// At 5000 children a page this takes two requests, so the delay alone puts a floor of about 2 x 20
// = 40 ms under either side.
constexpr int kOdListEntries = 10000;
constexpr int kOdListLatencyMs = 20;
constexpr double kOdListGoalRatio = 1.2;

// The double with its tenant and a folder of generated children, once a process.
struct OdListFixture {
    // Stays not ready if the double is not running, refuses the configuration, or the identity
    // endpoint cannot be set; the && leaves the endpoint alone when the configuration failed.
    OdListFixture() {
        if (!graph.Running()) return;
        // The adjacent raw literals are joined into one before the first +, so the text grows as a
        // single JSON document with the entry count and the delay spliced in.
        ready = graph.Configure(R"({"clients":{"t1":{"id":"bench","secret":"bench-secret"}},)"
                                R"("folders":{"drive-1:big":{"children":[],"generate":)" +
                                std::to_string(kOdListEntries) + R"(}},"latency_ms":)" +
                                std::to_string(kOdListLatencyMs) + "}") &&
                SetODIdentityEndpointForTesting(graph.Endpoint());
    }
    ~OdListFixture() { SetODIdentityEndpointForTesting(""); }
    // A record with a token of the double and resolved ids.
    bool Credentials(HttpConnectionPool& pool, ODCredentials* record) const {
        // The token request is built from this record, so the tenant, client and endpoint must be
        // filled in before it is sent.
        record->tenant = "t1";
        record->authType = CloudAuthType::kClientSecret;
        record->clientId = "bench";
        record->clientSecret = Secrets::String("bench-secret");
        record->endpoint = graph.GraphEndpoint();
        record->proto = "http";
        record->rootName = "Site";
        record->driveName = "Drive";
        ODGetAccessTokenRequest token;
        // Sent straight through the pool and parsed by hand, without a connection. On an error the
        // record is left half filled and false is returned.
        token.OnResponse(*pool.SendRequest(token.BuildHttpRequest(*record)));
        if (token.response.IsError()) return false;
        record->accessToken = token.response.accessToken;
        // The token and the ids below are dated an hour ahead of the core clock, far beyond the
        // length of the run.
        record->expiration = CoreWallNow.load() + 3600;
        record->siteId = "site-1";
        record->driveId = "drive-1";
        record->idsExpiration = CoreWallNow.load() + 3600;
        return true;
    }
    testsupport::GraphDouble graph;
    bool ready = false;
};

// Counts the children requests logged at index "from" or later. The caller takes the log's length
// before its work as the mark, so requests of earlier measurements are left out, as are those for
// tokens or for single items.
size_t OdListCount(const std::vector<std::string>& lines, size_t from) {
    size_t count = 0;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].starts_with("GET ") && lines[i].find("/children?") != std::string::npos) ++count;
    return count;
}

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
    // Holds a bare pointer to the pool that "net" owns, so "net" has to outlive each connection
    // and walk made with it.
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    // Stored before either side runs, because both find their credentials by path. The tenant,
    // site and drive in the path below must match the record's names.
    CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
    const std::string path = "cloud://od/t1/Site/Drive/big";

    std::vector<double> ratios;
    double listingSeconds = 0, bareSeconds = 0;
    size_t listingLists = 0, bareLists = 0, entries = 0;
    bool bareFirst = true;
    for (auto _ : state) {
        double bare = 0, listing = 0;
        // Both closures write their results into the iteration's variables by reference. When one
        // fails it returns early and its time stays 0.
        const auto measureBare = [&] {
            const size_t mark = fixture.graph.Requests().size();
            const auto start = std::chrono::steady_clock::now();
            auto connection = std::make_shared<ODConnection>(CloudPathT<std::string>(path), transport);
            std::string skip;
            // The first request carries an empty skip token; each reply names the token of the
            // next page, and a reply without one ends the loop. Creating the connection is part of
            // the timed span, as creating the walk is for the listing.
            do {
                auto page = std::make_shared<ODListDriveItemsRequest>("big", ODDirectoryEnumImpl::_queryEntriesCount,
                                                                      skip);
                connection->Request(page);
                if (page->response.IsError()) {
                    state.SkipWithError("a bare page failed");
                    return;
                }
                skip = page->response.nextSkipToken;
            } while (!skip.empty());
            bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            bareLists = OdListCount(fixture.graph.Requests(), mark);
        };
        const auto measureListing = [&] {
            const size_t mark = fixture.graph.Requests().size();
            const auto start = std::chrono::steady_clock::now();
            ODDirectoryEnumImpl walk(path, transport);
            size_t seen = 0;
            // The walk stops at the end of the folder or on an error, so the error has to be
            // checked afterwards to tell a complete listing from a broken one.
            for (; walk.IsValid() && !walk.GetError().HasError(); walk.Next(false)) ++seen;
            if (walk.GetError().HasError()) {
                state.SkipWithError("the listing failed");
                return;
            }
            listing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            listingLists = OdListCount(fixture.graph.Requests(), mark);
            entries = seen;
        };
        // With five iterations the bare pages go first in the first, third and fifth, and the
        // listing in the other two.
        if (bareFirst) {
            measureBare();
            measureListing();
        } else {
            measureListing();
            measureBare();
        }
        bareFirst = !bareFirst;
        // Only the listing's time becomes the benchmark's result; the bare time appears in the
        // counters alone.
        state.SetIterationTime(listing);
        listingSeconds += listing;
        bareSeconds += bare;
        // Listing time over bare time, so lower is better: 48 ms against 40 ms gives 1.2, exactly
        // the goal. A bare time of 0 yields 0 instead of a division by zero.
        ratios.push_back(bare > 0 ? listing / bare : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["listing_s"] = listingSeconds / static_cast<double>(state.iterations());
    state.counters["bare_s"] = bareSeconds / static_cast<double>(state.iterations());
    // The request counts and the entry count are those of the last iteration, while the seconds
    // above are averages over all iterations.
    state.counters["listing_lists"] = static_cast<double>(listingLists);
    state.counters["bare_lists"] = static_cast<double>(bareLists);
    // The ratios are sorted by now; with five of them index 2 is the middle one.
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = kOdListGoalRatio;
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_CloudListing_OneDrive10000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
