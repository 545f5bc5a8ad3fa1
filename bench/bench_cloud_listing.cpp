// Cloud folder listings on the test doubles (tests/support), 10,000 entries
// a folder, every request of the double delayed by 20 ms as a remote service
// would answer.
// - Azure Files: the folder listing (16 names a page, then one wave of 16
//   property lookups in flight together) against the bare list requests of
//   the same pages alone, in the same iteration, alternating which goes
//   first. Goal: the listing within 2.5x of the bare pages (ratio_median,
//   the median of the iterations' ratios, <= goal_ratio). Request counts of
//   both are reported.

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
#include "support/CloudServer.h"
#include "transfer/CloudCredentials.h"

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

size_t AfListCount(const std::vector<std::string>& lines, const char* method) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(method); }));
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

    std::vector<double> ratios;
    double listingSeconds = 0, bareSeconds = 0;
    size_t listingLists = 0, listingHeads = 0, bareLists = 0, entries = 0;
    bool bareFirst = true;
    for (auto _ : state) {
        double bare = 0, listing = 0;
        const auto measureBare = [&] {
            const size_t mark = fixture.server.LogLines().size();
            const auto start = std::chrono::steady_clock::now();
            auto connection = std::make_shared<AfConnection>(CloudPathT<std::string>(path), transport);
            std::string marker;
            do {
                auto page = std::make_shared<AfListFilesRequest>("big", "", AfDirectoryEnumImpl::_queryEntriesCount,
                                                                 marker);
                connection->Request(page);
                if (page->response.IsError()) {
                    state.SkipWithError("a bare page failed");
                    return;
                }
                marker = page->response.nextMarker;
            } while (!marker.empty());
            bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            bareLists = AfListCount(fixture.server.LogLinesSince(mark), "GET ");
        };
        const auto measureListing = [&] {
            const size_t mark = fixture.server.LogLines().size();
            const auto start = std::chrono::steady_clock::now();
            AfDirectoryEnumImpl walk(path, transport);
            size_t seen = 0;
            for (; walk.IsValid() && !walk.GetError().HasError(); walk.Next(false)) ++seen;
            if (walk.GetError().HasError()) {
                state.SkipWithError("the listing failed");
                return;
            }
            listing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::vector<std::string> lines = fixture.server.LogLinesSince(mark);
            listingLists = AfListCount(lines, "GET ");
            listingHeads = AfListCount(lines, "HEAD ");
            entries = seen;
        };
        if (bareFirst) {
            measureBare();
            measureListing();
        } else {
            measureListing();
            measureBare();
        }
        bareFirst = !bareFirst;
        state.SetIterationTime(listing);
        listingSeconds += listing;
        bareSeconds += bare;
        ratios.push_back(bare > 0 ? listing / bare : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["listing_s"] = listingSeconds / static_cast<double>(state.iterations());
    state.counters["bare_s"] = bareSeconds / static_cast<double>(state.iterations());
    state.counters["listing_lists"] = static_cast<double>(listingLists);
    state.counters["listing_heads"] = static_cast<double>(listingHeads);
    state.counters["bare_lists"] = static_cast<double>(bareLists);
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = kAfListGoalRatio;
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_CloudListing_AzureFiles10000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
