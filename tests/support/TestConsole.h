#pragma once
// A management console for tests of the agent as a process: a TLS server
// (1.2 or later) on 127.0.0.1 and a port of the system's choice, with a P-256
// certificate made when it starts. It speaks the console framing (a
// four-byte big-endian length, then one JSON object), records every frame in
// both directions with the time it passed, and answers by a script: a rule
// names an incoming message type and the frames to send back.
//
// It can be restarted on the same port with another certificate (or the
// first one again), so a test can change what the agent sees of its console.
//
// Threads: one thread accepts; each connection has a thread of its own that
// reads, runs the script and writes what the test queued for it (an SSL
// object is touched by its connection's thread only). The test thread
// constructs, scripts, asks and destroys; mutex_ guards everything the
// threads share, and changed_ tells waiters of every new frame or connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A parsed JSON value, read independently of the agent's own reader so the
// tests check its text, not its parser.
struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in the order written

    bool IsObject() const { return kind == Kind::kObject; }
    // The member named key, or null when absent (or not an object).
    const JsonValue* Find(const std::string& key) const;
    // A member's string, or "" when absent or not a string.
    std::string String(const std::string& key) const;
    // A member's integer, or nullopt when absent or not an integer.
    std::optional<int64_t> Integer(const std::string& key) const;
};

// The JSON value of text, or nullopt when text is not one complete JSON value.
std::optional<JsonValue> ParseJson(const std::string& text);

// A key pair and its self-signed certificate.
struct ConsoleCertificate {
    std::shared_ptr<void> key;   // EVP_PKEY
    std::shared_ptr<void> cert;  // X509
    // SHA-256 of the DER certificate.
    std::vector<uint8_t> Fingerprint() const;
    std::string FingerprintHex() const;  // lower case
};

// A new P-256 key and a certificate for 127.0.0.1 signed with it.
ConsoleCertificate MakeConsoleCertificate();

class TestConsole {
public:
    struct Frame {
        std::chrono::steady_clock::time_point at;
        int connection = 0;    // 1 for the first accepted connection
        bool incoming = true;  // false: sent by the console
        std::string payload;   // the bytes after the length
        std::string Type() const;  // "m", "" when not an object
    };

    // Starts listening with a fresh certificate.
    TestConsole();
    ~TestConsole();
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    // 0 when the console could not start.
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    const ConsoleCertificate& Certificate() const { return certificate_; }

    // Closes every connection and the listening socket.
    void Stop();
    // Listens again on the same port with certificate; true when listening.
    bool Restart(const ConsoleCertificate& certificate);

    // Script: each incoming frame of message type type is answered by
    // frames (JSON texts, framed here); times < 0 for every such frame. The
    // first rule of the type with answers left applies.
    void OnMessage(const std::string& type, std::vector<std::string> frames, int times = -1);
    // The same, with the answers made from each incoming message (its
    // parsed payload). answer runs on the connection's thread under the
    // console's lock, so it must not call back into the console.
    using Answer = std::function<std::vector<std::string>(const JsonValue& message)>;
    void OnMessage(const std::string& type, Answer answer, int times = -1);
    void ClearScript();

    // Queues frames for the newest open connection: JSON framed here, or raw
    // bytes written as they are (a frame of any length and contents).
    void Send(const std::string& json);
    void SendRaw(std::string bytes);
    // Closes the open connections (the listening socket stays).
    void DropConnections();

    // Every frame so far, in order.
    std::vector<Frame> Frames() const;
    std::vector<Frame> Received() const;
    // TLS connections accepted, and handshakes that failed.
    int Connections() const;
    int FailedHandshakes() const;
    // Whether a connection is open now.
    bool Connected() const;

    // Waits until pred holds for the recorded frames; the matching state
    // is read under the lock, so pred must not call back into the console.
    bool WaitUntil(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds limit);
    // The first incoming frame of type after frame index from, waiting up to limit.
    std::optional<Frame> WaitFor(const std::string& type, std::chrono::milliseconds limit, size_t from = 0);
    // Waits until counter() holds (counter is read under the lock).
    bool WaitConnections(int atLeast, std::chrono::milliseconds limit);
    bool WaitFailedHandshakes(int atLeast, std::chrono::milliseconds limit);

    // Frame bodies the console sends.
    static std::string Framed(const std::string& payload);
    // {"m":"status","subsystem":"auth","status":status} with extra members
    // (JSON text without braces, e.g. "\"message\":\"wait\"").
    static std::string AuthStatus(const std::string& status, const std::string& extra = "");
    // {"m":"policy","id":id} with extra members.
    static std::string Policy(int64_t id, const std::string& extra = "");
    static std::string Confirm(const std::string& id);

private:
    struct Connection;
    struct Rule {
        std::string type;
        std::vector<std::string> frames;
        int times = -1;
        Answer answer;
    };

    bool Listen();
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> connection);
    void Record(int connection, bool incoming, std::string payload);
    // Frames the script answers payload with.
    std::vector<std::string> Answers(const std::string& payload);

    ConsoleCertificate certificate_;
    uint16_t port_ = 0;
    int listen_ = -1;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<Rule> rules_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> servers_;
    int accepted_ = 0;
    int failedHandshakes_ = 0;
    std::shared_ptr<void> ctx_;  // SSL_CTX
};

}  // namespace testsupport
