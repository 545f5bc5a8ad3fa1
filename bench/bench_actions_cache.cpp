// The remote-function response cache's work on the core thread, at 10,000
// entries: a lookup that hits, and a store of a reply already held (it
// replaces it), against an unordered map with a list kept in LRU order doing
// the same on the same keys and replies. The database variant is measured
// without a disk service, so its jobs are made and dropped: what the core
// thread pays; the in-memory variant keeps and decodes the values itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BenchScratch.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace bench_actions_cache {

constexpr size_t kCacheEntries = 10000;

struct Requests {
    std::vector<QuorbelCpu::RequestId> ids;
    std::vector<BencodedDict> replies;
    Requests() {
        for (size_t i = 0; i < kCacheEntries; ++i) {
            ids.emplace_back(BencodedDictFromJson(R"({"job":"run-)" + std::to_string(i % 10) + R"(","n":)" +
                                                  std::to_string(i) + "}"));
            BencodedDict reply;
            reply.Insert("reqId", ids.back().Id());
            reply.InsertStringChecked("value", "result of request " + std::to_string(i));
            replies.push_back(std::move(reply));
        }
    }
};

const Requests& SharedRequests() {
    static const Requests requests;
    return requests;
}

// Takes the delivered replies and drops them.
class CacheSink final : public QuorbelCpu::ITaskCallback {
public:
    void OnRequestComplete(const std::shared_ptr<QuorbelCpu::AbstractRequest>&, BencodedDict&& reply) override {
        benchmark::DoNotOptimize(reply);
    }
    void RemoveRequest(const std::shared_ptr<QuorbelCpu::AbstractRequest>&) override {}
    SyncFolder* GetOrCreateSyncFolder(const std::string&, const std::string&,
                                      const std::function<void(BencodedDict&)>&) override {
        return nullptr;
    }
    BaseTransfer* FindSyncFolder(const std::string&) override { return nullptr; }
    void RemoveFolder(SyncFolder*) override {}
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override {}
};

// The baseline: key text -> position in a list kept least recently used first.
class LruMap {
public:
    void Store(const std::string& key, const BencEntity& reply) {
        ByteVector bytes = reply.SerializeToByteVector();
        const auto found = byKey_.find(key);
        if (found != byKey_.end()) {
            order_.erase(found->second);
            byKey_.erase(found);
        }
        order_.emplace_back(key, std::move(bytes));
        byKey_.emplace(key, std::prev(order_.end()));
    }
    const ByteVector* Lookup(const std::string& key) {
        const auto found = byKey_.find(key);
        if (found == byKey_.end()) return nullptr;
        order_.splice(order_.end(), order_, found->second);
        return &found->second->second;
    }

private:
    std::list<std::pair<std::string, ByteVector>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, ByteVector>>::iterator> byKey_;
};

std::shared_ptr<QuorbelCpu::CacheBase> FilledCache(bool database) {
    const Requests& requests = SharedRequests();
    std::shared_ptr<QuorbelCpu::CacheBase> cache;
    if (database) {
        QuorbelCpu::CacheConfig config;
        static const benchsupport::ScratchFolder scratch("qcpu_cache");
        config.path = scratch.Path() + "/qcpuCache.db";
        benchsupport::RemoveDb(config.path);
        config.limit = uint64_t{1} << 40;
        cache = std::make_shared<QuorbelCpu::DbResponseCache>(config);
    } else {
        cache = std::make_shared<QuorbelCpu::InMemoryResponseCache>(uint64_t{1} << 40);
    }
    for (size_t i = 0; i < kCacheEntries; ++i) cache->Store(requests.ids[i], requests.replies[i]);
    return cache;
}

// Arg 0: the database variant; 1: the in-memory one.
void BM_QcpuCacheLookup(benchmark::State& state) {
    const Requests& requests = SharedRequests();
    const std::shared_ptr<QuorbelCpu::CacheBase> cache = FilledCache(state.range(0) == 0);
    auto sink = std::make_shared<CacheSink>();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache->TryComplete(requests.ids[i], sink));
        i = (i * 7919 + 1) % kCacheEntries;
    }
}
BENCHMARK(BM_QcpuCacheLookup)->Arg(0)->Arg(1);

void BM_LruMapLookup(benchmark::State& state) {
    const Requests& requests = SharedRequests();
    LruMap map;
    for (size_t i = 0; i < kCacheEntries; ++i) map.Store(requests.ids[i].Key(), requests.replies[i]);
    size_t i = 0;
    for (auto _ : state) {
        // The cache hands over a copy of the reply; so does the baseline.
        const ByteVector* found = map.Lookup(requests.ids[i].Key());
        ByteVector copy = *found;
        benchmark::DoNotOptimize(copy);
        i = (i * 7919 + 1) % kCacheEntries;
    }
}
BENCHMARK(BM_LruMapLookup);

void BM_QcpuCacheStore(benchmark::State& state) {
    const Requests& requests = SharedRequests();
    const std::shared_ptr<QuorbelCpu::CacheBase> cache = FilledCache(state.range(0) == 0);
    size_t i = 0;
    for (auto _ : state) {
        cache->Store(requests.ids[i], requests.replies[i]);
        i = (i * 7919 + 1) % kCacheEntries;
    }
}
BENCHMARK(BM_QcpuCacheStore)->Arg(0)->Arg(1);

void BM_LruMapStore(benchmark::State& state) {
    const Requests& requests = SharedRequests();
    LruMap map;
    for (size_t i = 0; i < kCacheEntries; ++i) map.Store(requests.ids[i].Key(), requests.replies[i]);
    size_t i = 0;
    for (auto _ : state) {
        map.Store(requests.ids[i].Key(), requests.replies[i]);
        i = (i * 7919 + 1) % kCacheEntries;
    }
}
BENCHMARK(BM_LruMapStore);

}  // namespace bench_actions_cache
