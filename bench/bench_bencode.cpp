// Throughput of the bencoding decoders and writer on a ~10 MB state-file-like
// document: folders holding many file entries with string and integer fields.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

BencodedDict BuildDocument() {
    BencodedDict doc;
    doc.InsertInt("version", 3);
    BencodedList& folders = doc.InsertList("folders");
    char name[96];
    uint8_t hash[20];
    for (int f = 0; f < 40; ++f) {
        BencodedDict& folder = folders.AppendDict();
        std::snprintf(name, sizeof name, "/Users/someone/Documents/Folder %02d", f);
        folder.InsertCString("path", name);
        folder.InsertInt64("added", 1600000000LL + f);
        BencodedList& files = folder.InsertList("files");
        for (int i = 0; i < 2000; ++i) {
            BencodedDict& e = files.AppendDict();
            std::snprintf(name, sizeof name, "projects/sub%03d/report_%06d.txt", i % 97, i);
            e.InsertCString("name", name);
            e.InsertInt64("size", 1234567LL * (i + 1));
            e.InsertInt64("mtime", 1650000000LL + i * 17);
            e.InsertInt("mode", 0644);
            e.InsertBool("deleted", i % 11 == 0);
            for (int k = 0; k < 20; ++k) hash[k] = static_cast<uint8_t>(i * 31 + k * 7 + f);
            e.InsertString("hash", reinterpret_cast<const char*>(hash), 20);
            e.InsertCString("owner", "peer-A7F3");
        }
    }
    return doc;
}

const BencodedDict& Document() {
    static const BencodedDict doc = BuildDocument();
    return doc;
}

const ByteVector& DocumentBytes() {
    static const ByteVector bytes = Document().SerializeToByteVector();
    return bytes;
}

void BM_BencDecode(benchmark::State& state) {
    const ByteVector& bytes = DocumentBytes();
    for (auto _ : state) {
        BencEntity out;
        benchmark::DoNotOptimize(Bencoding::Decode(bytes.data(), out, bytes.data() + bytes.size()));
        state.PauseTiming();  // the tree's release is not decoding
        out.Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_BencDecodeView(benchmark::State& state) {
    const ByteVector& bytes = DocumentBytes();
    for (auto _ : state) {
        BencEntity out;
        benchmark::DoNotOptimize(Bencoding::DecodeView(bytes.data(), bytes.data() + bytes.size(), out));
        state.PauseTiming();
        out.Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_BencSerialize(benchmark::State& state) {
    const BencodedDict& doc = Document();
    size_t size = 0;
    for (auto _ : state) {
        ByteVector out = doc.SerializeToByteVector();
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_BencDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencDecodeView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
