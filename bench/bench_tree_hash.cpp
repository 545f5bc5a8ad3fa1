// What the tree hash costs: CalcTreeHash over a folder of 1,000,000 files
// (1,000 folders of 1,000, sign mode 0, every hash stale) against OpenSSL
// SHA-1 over the same bytes: one digest per message the calculation hashes
// (each entry's input, each folder's children hashes, each folder's tree
// hash input), and, for scale, one digest over all of them in a row.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Sha1.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"
#include "util/threads/CoTask.h"

namespace bench_tree_hash {

// Builds one synthetic tree in memory and times a full recalculation of its hashes against plain
// SHA-1 over the same input. The tree and the list of messages are each built once, on first use,
// and then shared by the benchmarks. The message list depends on a finished calculation, because
// the upper messages are made of hashes that the lower ones produced. Each timed recalculation
// therefore has to be preceded by marking the whole tree stale again.
constexpr size_t kFolders = 1000;
constexpr size_t kFilesPerFolder = 1000;
constexpr size_t kDigest = 20;

// Takes the bytes an entry hash is fed instead of hashing them.
class Recorder final : public BaseHash {
public:
    // Keeps a reference, so the string must outlive the recorder. Bytes are appended after
    // whatever the string already holds.
    explicit Recorder(std::string& out) : out_(out) {}
    using BaseHash::Final;
    using BaseHash::Update;
    BaseHash& Update(const uint8_t* data, size_t len) override {
        out_.append(reinterpret_cast<const char*>(data), len);
        return *this;
    }
    void Final(uint8_t*, size_t) override {}
    // Does nothing on purpose: earlier messages stay in the string, and the caller notes where
    // each one ends.
    BaseHash& Reset() override { return *this; }
    size_t DigestSize() const override { return kDigest; }

private:
    std::string& out_;
};

struct Folder {
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::unique_ptr<SyncFileEntryTree> tree;
    std::vector<SyncFileEntry*> folders;
    std::vector<SyncFileEntry*> files;

    Folder() {
        ByteVector secret;
        for (uint8_t i = 0; i < 20; ++i) secret.push_back(static_cast<uint8_t>(7 + 3 * i));
        ctx->SetKeyAndSettings(FolderKey::Create("A" + Base32Encode(secret), 1), nullptr);
        ctx->signFilesMode = 0;
        ctx->separator = '/';
        tree = std::make_unique<SyncFileEntryTree>(ctx, nullptr, '/');
        BaseAllocator& alloc = tree->GetAllocator();
        uint8_t hash[kDigest];
        for (size_t f = 0; f < kFolders; ++f) {
            // The entry is built in memory from the tree's own allocator, so the vectors below
            // only borrow these pointers and nothing here deletes them.
            auto* folder = new (alloc.Alloc(sizeof(SyncFileEntry)))
                SyncFileEntry(&tree->Root(), "folder" + std::to_string(f), alloc);
            folder->SetTypeRaw(FT_DIRECTORY);
            folder->SetStateRaw(SyncFileEntry::kCreated);
            tree->InsertEntry(&tree->Root(), folder);
            folders.push_back(folder);
            for (size_t i = 0; i < kFilesPerFolder; ++i) {
                auto* file = new (alloc.Alloc(sizeof(SyncFileEntry)))
                    SyncFileEntry(folder, "file-" + std::to_string(i) + ".dat", alloc);
                file->SetTypeRaw(FT_FILE);
                file->SetStateRaw(SyncFileEntry::kCreated);
                file->SetSizeRaw(1000 + i);
                // Gives each file its own time: folder 2, file 5 gets 1700002005. The largest,
                // 1700999999, still fits in 32 bits.
                file->SetTimeRaw(static_cast<uint32_t>(1700000000 + f * kFilesPerFolder + i));
                file->SetMTimeRaw(1700000000);
                file->SetTotalPiecesRaw(1);
                // The cast wraps modulo 256: file 0 of folder 0 gets bytes 1 to 20, while f = 999,
                // i = 999, b = 19 gives 2018, stored as 226.
                for (size_t b = 0; b < kDigest; ++b) hash[b] = static_cast<uint8_t>(f + i + b + 1);
                FileEntryExtra(file).Set(3, hash, kDigest, kDigest);
                tree->InsertEntry(folder, file);
                files.push_back(file);
            }
        }
    }

    // Has to run before each Calc that is to be measured in full; otherwise Calc starts from the
    // hashes the previous run left behind.
    void MarkAllStale() {
        for (SyncFileEntry* e : files) e->SetFlag(SyncFileEntry::needTreeHash, true);
        for (SyncFileEntry* e : folders) e->InvalidateTreeHash();
        for (SyncFileEntry* e : folders) e->MarkChildrenHashStale();
    }

    void Calc() {
        CoUtil::Scheduler scheduler{0, 8191};
        CoTask::EagerTask run = tree->CalcTreeHash(scheduler);
        // Keeps resuming the coroutine until it reports that nothing is left to resume; the empty
        // body is the whole drive loop.
        while (run.ResumeInnermost()) {
        }
    }
};

Folder& TheFolder() {
    // Held through a pointer that is never deleted, so the million entries are not torn down at
    // exit.
    static Folder* folder = new Folder();
    return *folder;
}

// Every message the calculation digests, one after another, and where each
// ends.
struct Messages {
    std::string bytes;
    // Exclusive end offsets into bytes: message i runs from ends[i - 1], or 0 for the first, up to
    // ends[i]. With 1,003 messages per folder and one for the root there are 1,003,001.
    std::vector<size_t> ends;
};

const Messages& TheMessages() {
    static Messages* messages = [] {
        auto* m = new Messages();
        Folder& f = TheFolder();
        f.MarkAllStale();
        // The entry, children and tree hashes read below are results of this run, so it comes
        // before any of them is collected.
        f.Calc();
        Recorder recorder(m->bytes);
        std::string rootChildren;
        for (SyncFileEntry* folder : f.folders) {
            folder->FeedEntryHash(recorder, *f.ctx);
            m->ends.push_back(m->bytes.size());
            std::string children;
            for (FileEntryArray::Iterator it = folder->GetChildrenArray()->begin(); !it.IsEnd(); ++it) {
                (*it)->FeedEntryHash(recorder, *f.ctx);
                m->ends.push_back(m->bytes.size());
                const ByteVector h = (*it)->GetEntryHash();
                // Gathered apart because the files' own messages are still being appended to
                // m->bytes; writing the hashes there directly would split the folder's children
                // message into pieces.
                children.append(reinterpret_cast<const char*>(h.data()), h.size());
            }
            m->bytes += children;
            m->ends.push_back(m->bytes.size());
            const ByteVector own = folder->GetEntryHash();
            const ByteVector header = folder->GetChildrenHash();
            // The folder's tree hash input is its own entry hash followed by its children hash,
            // recorded as one message with a single end.
            m->bytes.append(reinterpret_cast<const char*>(own.data()), own.size());
            m->bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
            m->ends.push_back(m->bytes.size());
            const ByteVector tree = folder->GetTreeHash(*f.ctx);
            rootChildren.append(reinterpret_cast<const char*>(tree.data()), tree.size());
        }
        // The root adds only this message, the folders' tree hashes in order; no entry input is
        // recorded for it.
        m->bytes += rootChildren;
        m->ends.push_back(m->bytes.size());
        return m;
    }();
    return *messages;
}

void BM_CalcTreeHash(benchmark::State& state) {
    Folder& f = TheFolder();
    // Fetched before the loop, so the first-use build and its extra calculation stay out of the
    // measured time.
    const Messages& m = TheMessages();
    for (auto _ : state) {
        state.PauseTiming();
        f.MarkAllStale();
        state.ResumeTiming();
        f.Calc();
        benchmark::DoNotOptimize(f.tree->GetTreeHash(false).data());
    }
    // Counts the recorded message bytes, not the files' sizes, so the throughput compares directly
    // with both baselines.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes.size()));
    state.counters["digests"] = static_cast<double>(m.ends.size());
}

void BM_Sha1PerMessageBaseline(benchmark::State& state) {
    const Messages& m = TheMessages();
    const EVP_MD* md = Sha1Md();
    unsigned char out[kDigest];
    for (auto _ : state) {
        size_t begin = 0;
        for (size_t end : m.ends) {
            // A one-shot digest per message, so the setup and padding of each short message are
            // part of this baseline's cost.
            EVP_Digest(m.bytes.data() + begin, end - begin, out, nullptr, md, nullptr);
            begin = end;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes.size()));
}

void BM_Sha1OneDigestBaseline(benchmark::State& state) {
    const Messages& m = TheMessages();
    const EVP_MD* md = Sha1Md();
    unsigned char out[kDigest];
    for (auto _ : state) {
        // Same bytes without the message bounds: the gap to the per-message baseline shows what
        // starting and finishing the many small digests costs.
        EVP_Digest(m.bytes.data(), m.bytes.size(), out, nullptr, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes.size()));
}

BENCHMARK(BM_CalcTreeHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1PerMessageBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1OneDigestBaseline)->Unit(benchmark::kMillisecond);

}  // namespace bench_tree_hash
