// What the APIv1 listings cost the core thread on a folder of 100,000
// children, beside bencode-serialising the same entries alone in the same
// run (goal: each call within twice its baseline):
// - get_files of the folder: its handler under the core lock, as the core
//   thread runs it (the folder found, every child's file-entry dictionary,
//   the JSON text), against writing every child's bencoded record
//   (SyncFileEntry::WriteBencoded) into one list and serialising it;
// - get_folders of the folder: the handler when the method table has it,
//   else the folder dictionary it replies with (ApiValues::AddTransferDiff
//   and its JSON text); against serialising that dictionary, built once
//   outside the loop, in bencode.
// reply_bytes is the size of one reply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "BenchFolderCore.h"
#include "BenchQueryTree.h"
#include "api/ApiValues.h"
#include "api/SyncApi.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/NullTransfer.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace bench_api_listing {

constexpr size_t kChildren = 100000;
constexpr uint64_t kFolderId = 4711;

benchtree::QueryTree& Tree() {
    // One folder "d0000" holding the children.
    static benchtree::QueryTree tree("/srv/bench-api-listing", 1, kChildren);
    return tree;
}

// A folder of the core's folder list that the selector finds by its id.
class ListedFolder final : public NullTransfer {
public:
    uint64_t GetKey() const override { return kFolderId; }
};

// The running core with the in-memory folder in its folder list.
struct ListingCore {
    benchsupport::FolderScratch scratch{"bench_api_listing"};
    benchsupport::FolderCore core{scratch, 11};
    ListedFolder* folder = nullptr;

    ListingCore() {
        Tree();
        CoreLockGuard lock;
        folder = new ListedFolder;
        folder->controller = std::make_shared<benchtree::TreeController>(Tree());
        SyncManager::syncManager->AddLoadedFolder(folder);
    }
    ~ListingCore() {
        CoreLockGuard lock;
        // The core deletes it.
        SyncManager::syncManager->DeactivateTransfer(folder, false);
    }
};

BencodedDict ListingParams(const char* path) {
    BencodedDict params;
    params.InsertCString("id", std::to_string(kFolderId).c_str());
    if (path != nullptr) params.InsertCString("path", path);
    return params;
}

// The time of one call under the core lock: its handler alone.
double HandlerMs(const std::string& method, const BencodedDict& params, std::string& reply) {
    CoreLockGuard lock;
    reply.clear();
    const SyncApi::Handler& handler = SyncApi::MethodTable().at(method);
    const auto start = std::chrono::steady_clock::now();
    const SyncApi::Error code = handler(&params, reply);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != SyncApi::kOk) reply.clear();
    return ms;
}

// The same through the dispatcher, with its two log lines.
double DispatchMs(const std::string& method, const BencodedDict& params, std::string& reply) {
    CoreLockGuard lock;
    reply.clear();
    SyncApi::Error code = -1;
    const auto start = std::chrono::steady_clock::now();
    CoTask::EagerTask task = SyncApi::Dispatch(method, params, reply, code, CoUtil::Scheduler::GetDefault());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != SyncApi::kOk) reply.clear();
    return ms;
}

void ReportRatio(benchmark::State& state, double callMs, double baselineMs, size_t replyBytes) {
    const double n = static_cast<double>(state.iterations());
    state.counters["call_ms"] = callMs / n;
    state.counters["baseline_ms"] = baselineMs / n;
    state.counters["ratio"] = baselineMs > 0 ? callMs / baselineMs : 0;
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}

void BM_ApiGetFiles_AgainstBencode(benchmark::State& state) {
    ListingCore listing;
    const SyncFileEntry* folder = Tree().tree->Root().FindByPath("d0000");
    const ShareContext& ctx = *Tree().ctx;
    const BencodedDict params = ListingParams("d0000");
    std::string reply;
    size_t baselineBytes = 0;
    double callMs = 0;
    double dispatchMs = 0;
    double baselineMs = 0;
    for (auto _ : state) {
        callMs += HandlerMs("get_files", params, reply);
        dispatchMs += DispatchMs("get_files", params, reply);
        const auto start = std::chrono::steady_clock::now();
        {
            CoreLockGuard lock;
            BencodedList records;
            records.Reserve(kChildren);
            for (auto it = folder->GetChildrenArray()->begin(); it != FileEntryArray::end(); ++it)
                (*it)->WriteBencoded(records.AppendDict(), ctx);
            baselineBytes = records.SerializeToByteVector().size();
        }
        baselineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(reply.data());
    }
    if (reply.empty()) state.SkipWithError("get_files gave no reply");
    ReportRatio(state, callMs, baselineMs, reply.size());
    state.counters["entries"] = static_cast<double>(kChildren);
    state.counters["dispatch_ms"] = dispatchMs / static_cast<double>(state.iterations());
    state.counters["baseline_bytes"] = static_cast<double>(baselineBytes);
}
BENCHMARK(BM_ApiGetFiles_AgainstBencode)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ApiGetFolders_AgainstBencode(benchmark::State& state) {
    ListingCore listing;
    const bool dispatched = SyncApi::MethodTable().count("get_folders") != 0;
    const BencodedDict params = ListingParams(nullptr);
    BencodedDict built;
    {
        CoreLockGuard lock;
        ApiValues::AddTransferDiff(listing.folder, built);
    }
    std::string reply;
    double callMs = 0;
    double baselineMs = 0;
    for (auto _ : state) {
        if (dispatched) {
            callMs += HandlerMs("get_folders", params, reply);
        } else {
            CoreLockGuard lock;
            const auto start = std::chrono::steady_clock::now();
            BencodedDict out;
            ApiValues::AddTransferDiff(listing.folder, out);
            reply = BencToJson(out);
            callMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(built.SerializeToByteVector().size());
        baselineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (reply.empty()) state.SkipWithError("get_folders gave no reply");
    ReportRatio(state, callMs, baselineMs, reply.size());
    state.counters["through_method_table"] = dispatched ? 1 : 0;
}
BENCHMARK(BM_ApiGetFolders_AgainstBencode)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace bench_api_listing
