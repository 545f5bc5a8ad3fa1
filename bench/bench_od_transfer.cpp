// OneDrive transfers on the Graph double (tests/support) on loopback.
// - Upload: 256 MiB through ODFileHandle (open, upload session, ranges of
//   10 MiB in order, flush) beside the same range PUTs sent by the bare HTTP
//   client to a session of their own, in the same iteration, alternating
//   which goes first. Goal: the handle at 0.8 of the bare rate or better
//   (ratio_median >= goal_ratio).
// - Read: the same file read through the handle in 4 MiB reads beside bare
//   ranged GETs of the download address. Goal 0.8 likewise; GETs per MiB
//   of the handle reported (the address is resolved once).
// - Listing: 50,000 children at 5,000 a page through the folder listing;
//   items per second reported. No goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchCloudUpload.h"
#include "cloud/CloudStorage.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/ODFileHandle.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "support/GraphDouble.h"
#include "core/transfer/CloudCredentials.h"

namespace {

constexpr uint64_t kOdXferMiB = 1024 * 1024;
// 268,435,456 bytes. In parts of 10 MiB that is 25 full parts and a last one of 6 MiB, so the
// upload loops must allow for a shorter final part.
constexpr uint64_t kOdXferTotal = 256 * kOdXferMiB;
// 32 x 327,680 bytes: within the bridge's 5 MiB .. 60 MiB.
constexpr uint64_t kOdXferPart = 10485760;
// Divides the total evenly into 64 reads. Both read loops demand a full-size answer at every
// offset, so a size that leaves a remainder would make the last read count as failed.
constexpr uint32_t kOdXferRead = 4 * kOdXferMiB;
constexpr double kOdXferGoalRatio = 0.8;
constexpr int kOdXferListEntries = 50000;
// A character array, so it is wrapped in std::string before a file name is appended. Its tenant,
// site and drive have to match the record that Store saves.
constexpr char kOdXferRoot[] = "cloud://od/t1/Site/Drive";

struct OdXferFixture {
    // Configures the double with one folder of generated children for the listing, then fills the
    // upload source. If the double is not running, both are skipped and the source stays empty,
    // which is why the benchmarks check "ready" first.
    OdXferFixture() {
        if (!graph.Running()) return;
        ready = graph.Configure(R"({"clients":{"t1":{"id":"bench","secret":"bench-secret"}},)"
                                R"("folders":{"drive-1:list":{"children":[],"generate":)" +
                                std::to_string(kOdXferListEntries) + "}}}") &&
                SetODIdentityEndpointForTesting(graph.Endpoint());
        source.resize(kOdXferTotal);
        // A fixed seed gives the same bytes in each process. The top byte of the state is used
        // because the low bits of such a generator repeat after short periods.
        uint32_t x = 12345;
        for (char& c : source) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
    }
    ~OdXferFixture() { SetODIdentityEndpointForTesting(""); }
    // Gets a token for the double's client and saves the finished record in the process-wide cloud
    // storage, where connections and handles look it up by path. If the token request fails,
    // nothing is saved.
    bool Store(HttpConnectionPool& pool) const {
        ODCredentials record;
        record.tenant = "t1";
        record.authType = CloudAuthType::kClientSecret;
        record.clientId = "bench";
        record.clientSecret = Secrets::String("bench-secret");
        record.endpoint = graph.GraphEndpoint();
        record.proto = "http";
        record.rootName = "Site";
        record.driveName = "Drive";
        ODGetAccessTokenRequest token;
        // Built from the fields set above, so they must come first. The reply is fed to the
        // request by hand, since no connection can be used before a record is stored.
        token.OnResponse(*pool.SendRequest(token.BuildHttpRequest(record)));
        if (token.response.IsError()) return false;
        record.accessToken = token.response.accessToken;
        // An hour ahead of the core clock, for the token here and for the ids below, so neither
        // runs out during a benchmark.
        record.expiration = CoreWallNow.load() + 3600;
        record.siteId = "site-1";
        record.driveId = "drive-1";
        record.idsExpiration = CoreWallNow.load() + 3600;
        CloudStorage::Instance().Store<ODCredentials>().Set(record, true);
        return true;
    }
    testsupport::GraphDouble graph;
    std::string source;
    bool ready = false;
};

// One fixture serves all three benchmarks. It is built on the first call, so the double is started
// and the 256 MiB source generated once in the process.
OdXferFixture& OdXfer() {
    static OdXferFixture fixture;
    return fixture;
}

// Counts log lines with the given prefix from index "from" on. With a mark of 3 and 5 lines, only
// the lines at 3 and 4 are looked at.
size_t OdXferCount(const std::vector<std::string>& lines, size_t from, const char* prefix) {
    size_t count = 0;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) ++count;
    return count;
}

double OdXferSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The double ready and a token of it stored for the bench's pool; else the
// bench is skipped with the reason.
bool OdXferStarted(benchmark::State& state, OdXferFixture& fixture, benchsupport::CloudUploadNet& net) {
    // On false the state already carries the reason, so the caller has only to return. The record
    // is stored anew for each benchmark, as each one ends by loading an empty dictionary into the
    // storage.
    if (!fixture.ready) {
        state.SkipWithError(("the Graph double is not ready: " + fixture.graph.Failure()).c_str());
        return false;
    }
    if (!fixture.Store(*net.pool)) {
        state.SkipWithError("no token from the Graph double");
        return false;
    }
    return true;
}

void BM_OdTransfer_Upload256MiB(benchmark::State& state) {
    OdXferFixture& fixture = OdXfer();
    benchsupport::CloudUploadNet net;
    if (!OdXferStarted(state, fixture, net)) return;
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string& source = fixture.source;
    // The first closure is the bare run, the second the run through the handle. Each returns its
    // own seconds, processor time, request count and success.
    benchsupport::CloudUploadCompare(
        state, kOdXferTotal, kOdXferGoalRatio,
        [&] {
            benchsupport::CloudUploadRun run;
            ODConnection connection(CloudPathT<std::string>(std::string(kOdXferRoot) + "/bare.bin"), transport);
            // The session is created before the clock starts, so the bare figure covers the PUTs
            // alone. The handle's run below times its opening, session, flush and close too, and
            // has to make up for them to reach the goal.
            auto session = std::make_shared<ODCreateUploadSessionRequest>("bare.bin");
            connection.Request(session);
            if (session->response.IsError()) {
                run.ok = false;
                return run;
            }
            const std::string url = session->response.uploadUrl;
            const double cpu = benchsupport::CloudUploadCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            // Stops at the first refused part, as run.ok is part of the condition.
            for (uint64_t offset = 0; offset < kOdXferTotal && run.ok; offset += kOdXferPart) {
                // For the last part, at offset 262,144,000, this gives the remaining 6,291,456
                // bytes.
                const uint64_t count = std::min(kOdXferPart, kOdXferTotal - offset);
                HttpRequest put(HTTP_PUT, url);
                put.SetBody(ByteVector(source.data() + offset, count), CONTENT_TYPE_OCTET_STREAM);
                // The end of the range is inclusive, hence the -1: the first part is "bytes
                // 0-10485759/268435456".
                put.SetHeader("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                   std::to_string(offset + count - 1) + "/" +
                                                   std::to_string(kOdXferTotal));
                const auto reply = net.pool->SendRequest(std::move(put));
                // An upload session answers 202 while it expects more ranges and 200 or 201 once
                // the file is complete. The loop accepts any of them for any part.
                run.ok = reply->status == 202 || reply->status == 200 || reply->status == 201;
                ++run.requests;
            }
            run.seconds = OdXferSince(start);
            run.cpu = benchsupport::CloudUploadCpuSeconds() - cpu;
            return run;
        },
        [&] {
            benchsupport::CloudUploadRun run;
            const double cpu = benchsupport::CloudUploadCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            ODFileHandle handle(std::string(kOdXferRoot) + "/handle.bin", transport);
            UploadPartParams parts;
            // The same part size as the bare PUTs, so both sides cut the file alike.
            parts.partSize = kOdXferPart;
            // The upload is begun only if the open succeeded; a failure of either leaves run.ok
            // false and the loop below does not start.
            run.ok = handle.Open(OpenMode::Overwrite) && handle.BeginUpload(kOdXferTotal, &parts, false, nullptr);
            for (uint64_t offset = 0; offset < kOdXferTotal && run.ok; offset += kOdXferPart) {
                const uint32_t count = static_cast<uint32_t>(std::min(kOdXferPart, kOdXferTotal - offset));
                // A short write counts as a failure and ends the loop. The counter below counts
                // calls to WriteAt, not the HTTP requests the handle sends for them.
                run.ok = handle.WriteAt(source.data() + offset, count, offset) == count;
                ++run.requests;
            }
            // Flush is called only after all parts were written, and its result decides whether
            // the upload succeeded. Close follows in either case, and both are inside the timed
            // span.
            run.ok = run.ok && handle.Flush();
            handle.Close();
            run.seconds = OdXferSince(start);
            run.cpu = benchsupport::CloudUploadCpuSeconds() - cpu;
            return run;
        });
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_OdTransfer_Upload256MiB)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

// Stores the file once, then times reading it both ways in each iteration. The two sides fill the
// same buffer.
void BM_OdTransfer_Read256MiB(benchmark::State& state) {
    OdXferFixture& fixture = OdXfer();
    benchsupport::CloudUploadNet net;
    if (!OdXferStarted(state, fixture, net)) return;
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    const std::string path = std::string(kOdXferRoot) + "/read.bin";
    {
        // Written in a block of its own and outside the timing loop, so the writer is gone before
        // the first read and its upload is not measured.
        ODFileHandle writer(path, transport);
        UploadPartParams parts;
        parts.partSize = kOdXferPart;
        bool ok = writer.Open(OpenMode::Overwrite) && writer.BeginUpload(kOdXferTotal, &parts, false, nullptr);
        for (uint64_t offset = 0; offset < kOdXferTotal && ok; offset += kOdXferPart) {
            const uint32_t count = static_cast<uint32_t>(std::min(kOdXferPart, kOdXferTotal - offset));
            ok = writer.WriteAt(fixture.source.data() + offset, count, offset) == count;
        }
        if (!ok || !writer.Flush()) {
            state.SkipWithError("the file to read could not be stored");
            return;
        }
    }
    std::vector<char> buffer(kOdXferRead);
    std::vector<double> ratios;
    double handleSeconds = 0, bareSeconds = 0;
    size_t handleGets = 0;
    bool bareFirst = true;
    // Returns the seconds taken and reports success through "ok"; the time means nothing when "ok"
    // is false. The download address is fetched before the clock starts, so only the GETs are
    // timed.
    const auto bare = [&](bool* ok) {
        ODConnection connection{CloudPathT<std::string>(path), transport};
        auto location = std::make_shared<ODGetDriveItemLocationRequest>("read.bin");
        connection.Request(location);
        *ok = !location->response.IsError();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < kOdXferTotal && *ok; offset += kOdXferRead) {
            HttpRequest get(HTTP_GET, location->response.downloadUrl);
            // Both ends are inclusive: the first read asks for bytes 0 to 4,194,303, the last for
            // 264,241,152 to 268,435,455.
            get.SetRange(static_cast<int64_t>(offset), static_cast<int64_t>(offset + kOdXferRead - 1));
            // Only a 206 with exactly the requested length passes. A 200 would mean the range was
            // ignored and the whole file sent.
            const auto reply = net.pool->SendRequest(std::move(get));
            *ok = reply->status == 206 && reply->body.size() == kOdXferRead;
            // Copies the body into the caller's buffer, so the bare side also pays for delivering
            // the data where ReadAt has to put it.
            if (*ok) std::memcpy(buffer.data(), reply->body.data(), kOdXferRead);
        }
        return OdXferSince(start);
    };
    const auto handled = [&](bool* ok) {
        // The log is read before the clock starts and again after the time is taken, so fetching
        // it costs the handle nothing.
        const size_t mark = fixture.graph.Requests().size();
        const auto start = std::chrono::steady_clock::now();
        // Unlike the bare side, the handle's opening and closing are timed along with its reads.
        ODFileHandle handle(path, transport);
        *ok = handle.Open(OpenMode::Read);
        for (uint64_t offset = 0; offset < kOdXferTotal && *ok; offset += kOdXferRead)
            *ok = handle.ReadAt(buffer.data(), kOdXferRead, offset) == kOdXferRead;
        handle.Close();
        const double seconds = OdXferSince(start);
        handleGets = OdXferCount(fixture.graph.Requests(), mark, "GET ");
        return seconds;
    };
    for (auto _ : state) {
        bool okBare = true, okHandle = true;
        double b = 0, h = 0;
        if (bareFirst) {
            b = bare(&okBare);
            h = handled(&okHandle);
        } else {
            h = handled(&okHandle);
            b = bare(&okBare);
        }
        bareFirst = !bareFirst;
        // Checked before anything is added up, so the sums and ratios hold only iterations in
        // which both sides succeeded.
        if (!okBare || !okHandle) {
            state.SkipWithError(!okBare ? "a bare read failed" : "a read through the handle failed");
            break;
        }
        state.SetIterationTime(h);
        handleSeconds += h;
        bareSeconds += b;
        // Bare time over handle time, which equals the handle's rate over the bare rate since both
        // read the same amount. Higher is better: 0.8 s bare against 1.0 s through the handle
        // gives 0.8, just the goal.
        ratios.push_back(b / h);
    }
    std::sort(ratios.begin(), ratios.end());
    // Decimal megabytes for the MBps counters: four iterations make about 1073.7. The GET counter
    // below uses MiB instead.
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(kOdXferTotal) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOdXferTotal));
    state.counters["handle_MBps"] = megabytes / handleSeconds;
    state.counters["bare_MBps"] = megabytes / bareSeconds;
    // Taken from the last iteration only. One GET for each 4 MiB read would give 64 / 256 = 0.25;
    // a further request for the address raises it to about 0.254.
    state.counters["gets_per_MiB"] = static_cast<double>(handleGets) / static_cast<double>(kOdXferTotal / kOdXferMiB);
    // With four ratios, index 2 is the upper of the two middle values, not their mean.
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = kOdXferGoalRatio;
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_OdTransfer_Read256MiB)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(4);

// Walks the generated folder from start to end in each iteration. The entries are only counted, so
// the rate is that of fetching and parsing pages and stepping through them.
void BM_OdTransfer_List50000(benchmark::State& state) {
    OdXferFixture& fixture = OdXfer();
    benchsupport::CloudUploadNet net;
    if (!OdXferStarted(state, fixture, net)) return;
    const CloudTransport transport{net.pool.get(), &CloudClock::Real()};
    double seconds = 0;
    uint64_t items = 0;
    size_t pages = 0;
    for (auto _ : state) {
        const size_t mark = fixture.graph.Requests().size();
        const auto start = std::chrono::steady_clock::now();
        ODDirectoryEnumImpl walk(std::string(kOdXferRoot) + "/list", transport);
        uint64_t n = 0;
        for (; walk.IsValid() && !walk.GetError().HasError(); walk.Next(false)) ++n;
        const double s = OdXferSince(start);
        // The count is compared as well as the error, so a walk that ends early without reporting
        // an error still fails the benchmark.
        if (walk.GetError().HasError() || n != kOdXferListEntries) {
            state.SkipWithError("the listing failed");
            break;
        }
        state.SetIterationTime(s);
        seconds += s;
        items += n;
        // Overwritten in each iteration, so the counter shows the last walk's GETs: 10 if 50,000
        // children come at 5,000 a page and nothing else is fetched.
        pages = OdXferCount(fixture.graph.Requests(), mark, "GET ");
    }
    // Total items over total seconds, not a mean of the iterations' rates. It stays 0 if the first
    // walk already failed and no time was added.
    state.counters["items_per_s"] = seconds > 0 ? static_cast<double>(items) / seconds : 0;
    state.counters["pages"] = static_cast<double>(pages);
    CloudStorage::Instance().Load(BencodedDict());
}
BENCHMARK(BM_OdTransfer_List50000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
