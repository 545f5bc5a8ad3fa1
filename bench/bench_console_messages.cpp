// The console message layer on its two heavy messages, each beside its
// baseline in the same run:
// - writing a 2 MiB status-like dictionary with MaskingJsonWriter (text and
//   masked log copy) against JsonSerializer walking the same tree. Goal: at
//   least 0.8 of the baseline's rate.
// - reading and routing a 4 MiB policy frame (strict parse into the message,
//   its type and route, the masked text the receive log shows) against the
//   bare strict BencJson::Parser parse of the same bytes. Goal: at most 1.3
//   times the baseline's time.
// Releasing the trees is left out of every timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "jqv/ConsoleMessages.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

// The two limits are measured differently: this one is compared with the bencoded size and is
// passed by up to one batch of transfers, while kPolicyBytes is compared with the JSON text
// itself, which stops short of it.
constexpr size_t kStatusBytes = 2 * 1024 * 1024;
constexpr size_t kPolicyBytes = 4 * 1024 * 1024;

// The bencoded size stands for the JSON size while the tree grows.
size_t ByteSizeOf(const BencEntity& v) { return v.SerializeToByteVector().size(); }

// Transfers with their peers and counters, as the full status report lists
// them; a name now and then needs escaping.
const BencodedDict& BenchConsoleStatus() {
    // Built once, on the first call. Both status benchmarks fetch it before their loops, so
    // building is never timed and both writers walk the same tree.
    static const BencodedDict status = [] {
        BencodedDict d;
        d.InsertCString("m", "status");
        d.InsertInt64("ts", 1700000000);
        d.InsertCString("client_token", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST");
        d.InsertCString("peer", "PEERID7F3A9C2B1D4E5F60718293A4B5C6D7E8");
        BencodedList& transfers = d.InsertList("transfers");
        // The check serialises the whole tree, so it runs once per 64 transfers instead of once
        // for each. Both loops advance i: the first batch uses 0 to 63, the second starts at 65,
        // so the ids have gaps but never repeat.
        for (int i = 0; ByteSizeOf(d) < kStatusBytes; ++i) {
            for (int k = 0; k < 64; ++k, ++i) {
                BencodedDict& t = transfers.AppendDict();
                char name[96];
                // Both formats take the same single int, so the choice between them needs no
                // second call. For i = 17 the name is Team "17", a tab and share, which JSON must
                // escape; for i = 18 it is projects/team018/share, which needs no quote or tab
                // escapes.
                std::snprintf(name, sizeof name, i % 17 == 0 ? "Team \"%d\"\tshare" : "projects/team%03d/share", i);
                t.InsertCString("name", name);
                t.InsertCString("path", ("/srv/data/projects/team" + std::to_string(i) + "/shared folder").c_str());
                t.InsertInt64("id", 100000 + i);
                t.InsertInt("state", i % 6);
                t.InsertBool("paused", i % 9 == 0);
                // The LL suffix makes the product 64-bit. The factor runs from 1 to 13, so the
                // largest size is 16049382570, which does not fit in 32 bits.
                t.InsertInt64("size", 1234567890LL * (i % 13 + 1));
                t.InsertInt64("files", 1000 + i * 7);
                t.InsertInt64("up", i * 1024LL);
                t.InsertInt64("down", i * 4096LL);
                BencodedList& peers = t.InsertList("peers");
                for (int p = 0; p < 3; ++p) {
                    BencodedDict& peer = peers.AppendDict();
                    peer.InsertCString("id", "P7F3A9C2B1D4E5F60718293A4B5C6D7E8");
                    // The bytes are UTF-8 for a word with two accented letters. A hex escape takes
                    // in every hex digit after it, so a letter from a to f placed right behind one
                    // would change the byte; the t here ends it.
                    peer.InsertCString("name", "workstation \xc3\xa9t\xc3\xa9");
                    peer.InsertBool("direct", p != 2);
                    peer.InsertInt64("rtt", 12 + p);
                }
            }
        }
        return d;
    }();
    return status;
}

// JsonSerializer over a tree, as any writer without masking would do it.
void BenchConsoleSerialize(JsonSerializer& w, const BencEntity& v) {
    switch (v.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            w.WriteInt64(v.GetInt64(0));
            break;
        case BENC_BOOL:
            w.WriteBool(v.GetBool(false));
            break;
        case BENC_STRING:
        case BENC_BYTES: {
            // The length is passed along with the pointer, so the text need not end in a zero
            // byte. Byte strings are written just like text, with no encoding step of their own.
            const std::string_view s = v.GetStringView();
            w.WriteString(s.data(), s.size());
            break;
        }
        case BENC_LIST: {
            w.BeginArray();
            const auto& list = static_cast<const BencodedList&>(v);
            for (size_t i = 0; i < list.GetCount(); ++i) BenchConsoleSerialize(w, *list.At(i));
            w.EndArray();
            break;
        }
        case BENC_DICT:
            w.BeginObject();
            for (const auto& [key, value] : v.GetDictMap()) {
                // Keys go through the same call as string values; a key must be followed at once
                // by its value, or the pairs would shift.
                w.WriteString(key.data(), key.size());
                BenchConsoleSerialize(w, value);
            }
            w.EndObject();
            break;
        default:
            break;
    }
}

void BM_ConsoleStatus_JsonSerializer(benchmark::State& state) {
    const BencodedDict& status = BenchConsoleStatus();
    size_t bytes = 0;
    for (auto _ : state) {
        // A new serializer for each iteration: output never piles up across rounds, and growing
        // its buffer is part of the measured time.
        JsonSerializer w;
        BenchConsoleSerialize(w, status);
        bytes = w.Output().size();
        benchmark::DoNotOptimize(w.Output().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_ConsoleStatus_JsonSerializer)->Unit(benchmark::kMillisecond);

// The rate counts only the plain text, although each round also produces the masked copy. That
// keeps it comparable with the baseline's rate, and json_bytes in both results shows whether the
// two outputs have the same length.
void BM_ConsoleStatus_MaskingJsonWriter(benchmark::State& state) {
    const BencodedDict& status = BenchConsoleStatus();
    size_t bytes = 0;
    for (auto _ : state) {
        MaskingJsonWriter writer;
        writer.Write(status);
        // The masked copy is read before TakeText takes the plain text out of the writer.
        benchmark::DoNotOptimize(writer.MaskedCopy().data());
        Memory::ArenaSpan text = writer.TakeText();
        bytes = text.length;
        benchmark::DoNotOptimize(text.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_ConsoleStatus_MaskingJsonWriter)->Unit(benchmark::kMillisecond);

// A policy of folders with secrets and paths, settings and key tokens.
const std::string& BenchConsolePolicyText() {
    static const std::string text = [] {
        JsonSerializer w;
        {
            JsonSerializer::ObjectScope root(w);
            w.WriteString("m").WriteString("policy");
            w.WriteString("id").WriteInt64(4711);
            {
                JsonSerializer::ArrayScope tokens(w, "key_tokens");
                for (int i = 0; i < 16; ++i) {
                    JsonSerializer::ObjectScope t(w);
                    w.WriteString("k").WriteString("key" + std::to_string(i));
                    w.WriteString("v").WriteString("TOKENVALUE0123456789" + std::to_string(i));
                }
            }
            {
                JsonSerializer::ObjectScope settings(w, "settings");
                for (int i = 0; i < 200; ++i) w.WriteString("setting_" + std::to_string(i)).WriteInt64(i * 3);
            }
            JsonSerializer::ArrayScope jobs(w, "jobs");
            // The size is tested before each job, so the last one may start just under the limit.
            // The 1024 bytes held back leave room for that job, a few hundred bytes long, and for
            // the closing brackets.
            for (int i = 0; w.Output().size() < kPolicyBytes - 1024; ++i) {
                JsonSerializer::ObjectScope job(w);
                w.WriteString("id").WriteInt64(9000 + i);
                w.WriteString("type").WriteString("sync");
                w.WriteString("name").WriteString("Job \"" + std::to_string(i) + "\"\tprojects");
                w.WriteString("enabled").WriteBool(i % 5 != 0);
                JsonSerializer::ArrayScope folders(w, "folders");
                for (int f = 0; f < 4; ++f) {
                    JsonSerializer::ObjectScope folder(w);
                    w.WriteString("path").WriteString("/srv/data/team" + std::to_string(i) + "/f" + std::to_string(f));
                    w.WriteString("secret").WriteString("AFOLDERSECRETXXXXXXXXXXXXXXXXXXXXX");
                    w.WriteString("priority").WriteInt64(f);
                    w.WriteString("readonly").WriteBool(f == 3);
                }
            }
        }
        const ByteVector& out = w.Output();
        // Copied out because the serializer is local and its buffer ends with this function.
        return std::string(out.begin(), out.end());
    }();
    return text;
}

void BM_ConsolePolicy_BareStrictParse(benchmark::State& state) {
    const std::string& text = BenchConsolePolicyText();
    for (auto _ : state) {
        // Held in an optional so that the parsed tree can be destroyed at a chosen point, inside
        // the pause below, and not at the end of the scope, where the clock runs again.
        std::optional<BencJson::Parser> parser;
        const bool ok = BencJson::ParseText(parser, text.data(), int64_t(text.size()), BencJson::RejectNull);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("parse failed");
        state.PauseTiming();
        parser.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ConsolePolicy_BareStrictParse)->Unit(benchmark::kMillisecond);

void BM_ConsolePolicy_ParseAndRoute(benchmark::State& state) {
    const std::string& text = BenchConsolePolicyText();
    for (auto _ : state) {
        std::optional<ConsoleIncoming> in;
        in.emplace(ParseConsoleMessage(text.data(), text.size()));
        if (in->kind != ConsoleMessageKind::kPolicy) state.SkipWithError("not routed as a policy");
        // Masks the message that was just parsed, so this step walks the tree and not the input
        // text. The string is freed at the end of the iteration, after the clock resumes, so its
        // release is timed; only the message's is not.
        const std::string logged =
            MaskingJsonWriter::MaskedJson(in->message, &MaskingJsonWriter::ReceivedMessageKeys, text.size());
        benchmark::DoNotOptimize(logged.data());
        state.PauseTiming();
        in.reset();
        state.ResumeTiming();
    }
    // Counts input bytes, as the baseline does, so the rates compare directly: 1.3 times the
    // baseline's time is about 0.77 of its rate.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ConsolePolicy_ParseAndRoute)->Unit(benchmark::kMillisecond);

}  // namespace
