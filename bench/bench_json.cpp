// Throughput of JSON reading (text to tree), tree rendering and the streaming
// writer on a ~4 MB message-like document: a list of file records with
// strings that need escaping, integers, booleans and doubles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr int kRecords = 20000;

void WriteRecord(JsonSerializer& w, int i) {
    char name[96];
    std::snprintf(name, sizeof name, "projects/sub%03d/report \"%06d\"\t.txt", i % 97, i);
    JsonSerializer::ObjectScope rec(w);
    w.WriteString("name").WriteString(name);
    w.WriteString("size").WriteInt64(1234567LL * (i + 1));
    w.WriteString("mtime").WriteUInt64(1650000000ULL + uint64_t(i) * 17);
    w.WriteString("deleted").WriteBool(i % 11 == 0);
    w.WriteString("owner").WriteString("peer-A7F3 \xc3\xa9t\xc3\xa9");
    JsonSerializer::ArrayScope pieces(w, "pieces");
    for (int k = 0; k < 4; ++k) w.WriteInt(uint32_t(i * 31 + k));
}

const std::string& DocumentText() {
    static const std::string text = [] {
        JsonSerializer w;
        {
            JsonSerializer::ObjectScope root(w);
            w.WriteString("version").WriteInt(3);
            JsonSerializer::ArrayScope files(w, "files");
            for (int i = 0; i < kRecords; ++i) WriteRecord(w, i);
        }
        const ByteVector& out = w.Output();
        std::string s(out.begin(), out.end());
        // A few doubles, which the writer has no form for.
        s.insert(1, "\"ratios\":[0.5,1.25e-3,3.141592653589793,-2.0],");
        return s;
    }();
    return text;
}

const BencEntity& DocumentTree() {
    static const BencEntity tree = BencJson::FromJson(DocumentText());
    return tree;
}

void BM_JsonParse(benchmark::State& state) {
    const std::string& text = DocumentText();
    for (auto _ : state) {
        std::optional<BencJson::Parser> parser;
        const bool ok = BencJson::ParseText(parser, text.data(), int64_t(text.size()));
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("parse failed");
        state.PauseTiming();  // releasing the tree is not parsing
        parser.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonRender(benchmark::State& state) {
    const BencEntity& tree = DocumentTree();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = BencToJson(tree);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JsonRender)->Unit(benchmark::kMillisecond);

void BM_JsonSafeRender(benchmark::State& state) {
    const BencEntity& tree = DocumentTree();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = BencToSafeJson(tree);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JsonSafeRender)->Unit(benchmark::kMillisecond);

void BM_JsonStreamWrite(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        JsonSerializer w;
        {
            JsonSerializer::ArrayScope files(w);
            for (int i = 0; i < kRecords; ++i) WriteRecord(w, i);
        }
        bytes = w.Output().size();
        benchmark::DoNotOptimize(w.Output().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JsonStreamWrite)->Unit(benchmark::kMillisecond);

}  // namespace
