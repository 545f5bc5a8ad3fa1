// TLS-PSK throughput on loopback, beside its baselines in the same run:
// - pipe: plaintext queued into an encryption pipe over a TCP socket pipe on
//   one pool, decrypted by the accepting chain on another pool;
// - bare TLS: the same cipher (TLS 1.2, DHE-PSK-AES128-GCM-SHA256) with
//   OpenSSL's own socket BIOs, blocking SSL_write/SSL_read over a TCP pair;
// - bare TCP: blocking send/recv of the same bytes;
// - handshakes: full TLS-PSK handshakes per second between two handlers in
//   memory.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/EncryptHandlerPipe.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "net/TlsPskHandler.h"
#include "support/TestFolderKey.h"
#include "util/time/CachedClock.h"

namespace {

// Moves 256 MiB per iteration through three stacks and ends each iteration when the receiver has
// taken all of it, not when the sender has handed it over. The pipe variant learns this by polling
// atomic counters that a reader on top of each chain updates, while the bare variants join a
// reading thread. Connections and handshakes are finished before the copy loops start, so they
// stay out of the throughput. Pipes have to be gone from both pools before the counters leave
// scope and the pools stop. The handshake benchmark uses no sockets or threads and carries the
// bytes between two handlers by hand.
constexpr uint64_t kPskBenchTotal = uint64_t(256) << 20;
// The total must stay a multiple of this: 268435456 / 65536 gives 4096 whole pieces per iteration.
constexpr size_t kPskBenchPiece = 65536;
// Bounds what is queued but not yet decrypted, 64 pieces, so the writer cannot pile up the whole
// 256 MiB in memory.
constexpr uint64_t kPskBenchInFlight = uint64_t(4) << 20;
constexpr const char* kPskBenchCipher = "DHE-PSK-AES128-GCM-SHA256";

// Tests the condition before the first sleep, so one that already holds costs no pause. There is
// no timeout: the condition itself has to cover failure where that can happen.
template <class Done>
void PskBenchWait(Done done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::shared_ptr<TransferSettings> PskBenchSettings() {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    // Pins the pipes to the cipher that the bare TLS side also uses, so both sides do the same
    // cryptographic work.
    settings->Set<std::string>(tsid::tunnel_ciphers, kPskBenchCipher);
    return settings;
}

// One instance per end, written by the reader through a raw pointer and polled by the benchmark
// thread, hence the atomics. The flags are set and never cleared.
struct PskBenchCounter {
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
};

// Counts what arrives.
class PskBenchReader : public DataPipe {
public:
    PskBenchReader(ConnectionPool* pool, PskBenchCounter* counter) : DataPipe(pool), counter_(counter) {}
    // Takes everything offered: the span is moved to its own end, so the caller gets back an empty
    // one.
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        // Relaxed is enough because the number itself is all that is read; no other data is
        // published through it.
        counter_->bytes.fetch_add(data->size(), std::memory_order_relaxed);
        *data = data->subspan(data->size());
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == kConnected) counter_->connected.store(true);
        // Matches kError and every state numbered after it.
        if (state >= kError) counter_->failed.store(true);
        return DataPipe::DataPipeOnState(from, state, error);
    }

private:
    PskBenchCounter* counter_;
};

// Builds the accepting chain from the bottom up: socket, encryption, counting reader.
class PskBenchListener : public TcpListenSocketPipe {
public:
    PskBenchListener(ConnectionPool* pool, std::shared_ptr<TransferSettings> settings, PskBenchCounter* counter)
        : TcpListenSocketPipe(pool, SockAddr::FromIPv4(0x7F000001, 0), true, false),
          settings_(std::move(settings)),
          counter_(counter) {}
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        // No handler is passed here, unlike on the connecting side, which makes its own for a
        // known key and peer.
        auto* enc = new EncryptHandlerPipe(owner(), settings_, nullptr);
        enc->SetNextPipe(pipe.release());
        auto* reader = new PskBenchReader(owner(), counter_);
        reader->BindWithNext(enc);
        accepted = DataPipe::MakeShared(reader);
        // Comes last, when the chain is linked and held by accepted.
        reader->StackInitialized();
    }
    // Keeps the accepted chain alive until the benchmark resets it; a second connection would
    // replace the first.
    std::shared_ptr<DataPipe> accepted;

private:
    std::shared_ptr<TransferSettings> settings_;
    PskBenchCounter* counter_;
};

void BM_TlsPskPipeCopy(benchmark::State& state) {
    CachedSteadyClock.store(2'000'000'000);
    auto settings = PskBenchSettings();
    auto clientKey = testsupport::TestFolderKey(31, testsupport::CountingPeer(1));
    auto serverKey = testsupport::TestFolderKey(31, testsupport::CountingPeer(40));
    clientKey->allowOlderKex = serverKey->allowOlderKex = true;
    // The accepting side is given serverKey through nothing but this registration, which is
    // declared before the pools and so outlives them.
    SyncDiscoveryRegistration share(serverKey);
    TCPSocketManager server{1};
    TCPSocketManager client{2};
    server.StartThreads();
    client.StartThreads();
    {
        // Declared ahead of the pipes that point to them: in counts at the server, out at the
        // client.
        PskBenchCounter in, out;
        auto* l = new PskBenchListener(&server, settings, &in);
        std::shared_ptr<DataPipe> listener = DataPipe::MakeShared(l);
        l->PostStackInitialized();
        // The peer named here is the one serverKey was made with.
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, testsupport::CountingPeer(40), TCP, false,
                                                    EncryptHandler::kClient);
        // The listener asked for port 0, so the port the system picked has to be read back.
        auto* pipe = new TcpSocketPipe(&client, ConfigAddress(SockAddr::FromIPv4(0x7F000001, l->GetBoundAddress().port)),
                                       Quota::Links{}, true);
        auto* enc = new EncryptHandlerPipe(&client, settings, std::move(handler));
        enc->BindWithNext(pipe);
        auto* reader = new PskBenchReader(&client, &out);
        reader->BindWithNext(enc);
        std::shared_ptr<DataPipe> top = DataPipe::MakeShared(reader);
        // Queued to the client pool instead of being called from the benchmark thread; top already
        // holds the reader the lambda points to.
        client.QueueNT([reader] { reader->StackInitialized(); });
        // Both ends must report, since one can be connected before the other has finished its
        // part.
        PskBenchWait([&] { return (out.connected.load() && in.connected.load()) || out.failed.load(); });
        if (out.failed.load()) state.SkipWithError("handshake failed");
        uint64_t sent = 0;
        for (auto _ : state) {
            // Neither sent nor in.bytes starts over between iterations, so targets are cumulative:
            // 268435456 for the first, 536870912 for the second.
            const uint64_t target = sent + kPskBenchTotal;
            while (sent < target) {
                // With 4 MiB outstanding the writer waits; once a single byte has been delivered
                // it may queue another 65536, so the peak stays below 4 MiB plus one piece.
                PskBenchWait([&] { return sent - in.bytes.load(std::memory_order_relaxed) < kPskBenchInFlight; });
                // Each piece needs a new buffer because QueueWrite takes over the span.
                Memory::ArenaSpan span = client.AllocOutgoing(kPskBenchPiece);
                std::memset(span.data, 0x5A, kPskBenchPiece);
                top->QueueWrite(std::move(span));
                sent += kPskBenchPiece;
            }
            PskBenchWait([&] { return in.bytes.load() >= target || in.failed.load(); });
        }
        state.SetBytesProcessed(static_cast<int64_t>(sent));
        top.reset();
        l->accepted.reset();
        listener.reset();
        // The readers write to the counters above, so this scope may not end while a pipe is left
        // in either pool.
        PskBenchWait([&] { return server.pipeCount() == 0 && client.pipeCount() == 0; });
    }
    server.Stop();
    client.Stop();
}
// Four iterations make 1 GiB per run. Real time is used because much of the work happens on pool
// threads, which the calling thread's CPU time would miss.
BENCHMARK(BM_TlsPskPipeCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A connected loopback TCP pair.
void PskBenchPair(int fds[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    // The address was bound with port 0; this fills in the real port for the connect below.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection before accept is called, so one thread can do
    // both ends.
    connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fds[1] = accept(listener, nullptr, nullptr);
    close(listener);
}

// Returns the key length, where 0 means no key and fails the handshake. The identity is ignored;
// the 32 bytes must equal those of the client callback.
unsigned PskBenchServerKey(SSL*, const char*, unsigned char* psk, unsigned max) {
    if (max < 32) return 0;
    std::memset(psk, 0x33, 32);
    return 32;
}

unsigned PskBenchClientKey(SSL*, const char*, char* id, unsigned maxId, unsigned char* psk, unsigned max) {
    // The identity takes two bytes, the letter and its terminating zero.
    if (maxId < 2 || max < 32) return 0;
    id[0] = 'x';
    id[1] = '\0';
    std::memset(psk, 0x33, 32);
    return 32;
}

SSL* PskBenchSsl(bool server, int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // Both bounds are needed: the cipher list does not govern TLS 1.3, which would otherwise be
    // negotiated with a suite of its own.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // A DHE cipher needs Diffie-Hellman parameters at the server; this lets OpenSSL choose them.
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_cipher_list(ctx, kPskBenchCipher);
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the connection keeps its reference
    // The socket BIO made here does not close the descriptor, so the caller closes it after
    // SSL_free.
    SSL_set_fd(ssl, fd);
    if (server) {
        SSL_set_psk_server_callback(ssl, PskBenchServerKey);
    } else {
        SSL_set_psk_client_callback(ssl, PskBenchClientKey);
    }
    return ssl;
}

void BM_BareTlsPskCopy(benchmark::State& state) {
    int fds[2];
    PskBenchPair(fds);
    SSL* client = PskBenchSsl(false, fds[0]);
    SSL* server = PskBenchSsl(true, fds[1]);
    // Accept and connect each block on the other's messages, so one of them needs its own thread.
    std::thread accepting([&] { SSL_accept(server); });
    const bool connected = SSL_connect(client) == 1;
    accepting.join();
    if (!connected) state.SkipWithError("handshake failed");
    std::vector<uint8_t> piece(kPskBenchPiece, 0x5A);
    uint64_t total = 0;
    for (auto _ : state) {
        // Reading has to run beside the writing: with one thread the writer would block for good
        // once the socket buffers were full.
        std::thread reading([&] {
            std::vector<uint8_t> buffer(kPskBenchPiece);
            for (uint64_t got = 0; got < kPskBenchTotal;) {
                // A TLS record carries at most 16384 bytes, so a 65536 byte piece arrives over
                // several reads and progress is counted in bytes.
                const int n = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                got += static_cast<uint64_t>(n);
            }
        });
        for (uint64_t at = 0; at < kPskBenchTotal; at += kPskBenchPiece)
            SSL_write(client, piece.data(), static_cast<int>(piece.size()));
        reading.join();
        total += kPskBenchTotal;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    SSL_free(client);
    SSL_free(server);
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_BareTlsPskCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_BareTcpCopy(benchmark::State& state) {
    int fds[2];
    PskBenchPair(fds);
    std::vector<uint8_t> piece(kPskBenchPiece, 0x5A);
    uint64_t total = 0;
    for (auto _ : state) {
        std::thread reading([&] {
            std::vector<uint8_t> buffer(kPskBenchPiece);
            for (uint64_t got = 0; got < kPskBenchTotal;) {
                const ssize_t n = recv(fds[1], buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                got += static_cast<uint64_t>(n);
            }
        });
        for (uint64_t at = 0; at < kPskBenchTotal;) {
            const ssize_t n = send(fds[0], piece.data(), piece.size(), 0);
            if (n <= 0) break;
            // send may accept less than a piece, so its result is added rather than the piece
            // size.
            at += static_cast<uint64_t>(n);
        }
        reading.join();
        total += kPskBenchTotal;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_BareTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Collects what a handler wants to send so that the loop can pass it to the other handler.
// Decrypted data is dropped, as the benchmark stops at the handshake.
struct PskBenchReturn : EncryptHandlerReturnPipe {
    std::string wire;
    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        wire.append(reinterpret_cast<const char*>(data), length);
        return true;
    }
    void DeliverDecrypted(uint8_t*, size_t) override {}
    void EncryptHandlerError() override {}
};

void BM_TlsPskHandshakes(benchmark::State& state) {
    CachedSteadyClock.store(2'000'000'000);
    auto settings = PskBenchSettings();
    auto clientKey = testsupport::TestFolderKey(33, testsupport::CountingPeer(1));
    auto serverKey = testsupport::TestFolderKey(33, testsupport::CountingPeer(40));
    clientKey->allowOlderKex = serverKey->allowOlderKex = true;
    SyncDiscoveryRegistration share(serverKey);
    int64_t completed = 0;
    for (auto _ : state) {
        auto c0 = std::make_unique<PSKEncryptHandler>(settings, clientKey, testsupport::CountingPeer(40));
        c0->SetRole(EncryptHandler::kClient);
        // Gets neither key nor peer, so the server has to find them from what the client sends and
        // the registered share.
        auto s0 = std::make_unique<PSKEncryptHandler>(settings);
        s0->SetRole(EncryptHandler::kServer);
        PskBenchReturn cr, sr;
        auto c = c0->CreatePipeHandler(&cr);
        auto s = s0->CreatePipeHandler(&sr);
        ByteVector cp, sp;
        // The input is still empty: this call makes the client write its first message into
        // cr.wire.
        bool cd = c->Handshake(cp, &cr, true), sd = false;
        // A full TLS 1.2 handshake needs two rounds: the server answers the hello and the client
        // sends its key exchange, then each end finishes. The limit of 10 ends a handshake that
        // makes no progress.
        for (int i = 0; i < 10 && !(cd && sd); ++i) {
            // Appended rather than assigned, so input that Handshake may have left in sp stays in
            // front of the new bytes.
            sp.insert(sp.end(), cr.wire.begin(), cr.wire.end());
            cr.wire.clear();
            if (!sd) sd = s->Handshake(sp, &sr, true);
            cp.insert(cp.end(), sr.wire.begin(), sr.wire.end());
            sr.wire.clear();
            if (!cd) cd = c->Handshake(cp, &cr, true);
        }
        // Adds 1 when both ends finished, so a single failed handshake leaves completed below the
        // iteration count checked after the loop.
        completed += cd && sd ? 1 : 0;
    }
    if (completed != static_cast<int64_t>(state.iterations())) state.SkipWithError("a handshake failed");
    state.SetItemsProcessed(completed);
}
BENCHMARK(BM_TlsPskHandshakes)->Unit(benchmark::kMicrosecond);

}  // namespace
