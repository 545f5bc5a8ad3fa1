/*
 * Plays a management console for tests: a TLS server on loopback that exchanges JSON messages,
 * each behind a four-byte length. One thread accepts, and each connection gets its own thread
 * running Serve, which writes what the test queued, reads frames, and answers them from the
 * scripted rules. Frames read or written go through Record into one log, and changed_ wakes the
 * waiting test thread. mutex_ guards the log, the rules, the counters and the connection list.
 * Stop ends the acceptor before the connection threads, and Restart relies on that before it swaps
 * the certificate.
 */
#include "support/TestConsole.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testsupport {

namespace {

// A stuck peer ends its connection instead of holding a console thread.
constexpr int kConsoleSocketTimeoutSeconds = 10;
// How often a connection thread looks at what the test queued for it.
constexpr int kConsolePollMs = 20;

// The certificate structure keeps its OpenSSL objects as void pointers; these two casts are the
// way back. Ownership stays with the structure, so callers must not free the result.
EVP_PKEY* KeyOf(const ConsoleCertificate& certificate) { return static_cast<EVP_PKEY*>(certificate.key.get()); }
X509* CertOf(const ConsoleCertificate& certificate) { return static_cast<X509*>(certificate.cert.get()); }

// Most significant byte first, the order Serve decodes: 300 becomes 00 00 01 2C.
std::string BigEndian32(size_t n) {
    return std::string{char((n >> 24) & 0xff), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// SSL_write takes an int length, so long texts go out in pieces of at most 1 MiB. False means the
// connection is no longer usable, possibly with part of the bytes already sent.
bool WriteAll(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
        const int n = SSL_write(ssl, bytes.data() + done, int(chunk));
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Picks the shortest UTF-8 form for the code point: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC,
// and U+1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// A strict reader of RFC 8259 text; depth is bounded by the tests' own frames.
class JsonReader {
public:
    // Keeps a reference to the text, which must outlive the reader; ParseJson does both in one
    // expression.
    explicit JsonReader(const std::string& text) : text_(text) {}

    std::optional<JsonValue> ReadAll() {
        JsonValue value;
        if (!Value(value)) return std::nullopt;
        SkipSpace();
        // Anything but white space after the first value makes the whole text invalid, so two
        // objects in one frame are refused.
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    void SkipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Moves on only when the whole word matches. Value depends on this, as it tries several words
    // at the same place before it falls back to a number.
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        if (text_.compare(at_, n, word) != 0) return false;
        at_ += n;
        return true;
    }
    // Needs exactly four hex digits, in either case. On failure the position may already have
    // moved, which does no harm because the failure ends the whole parse.
    bool Hex4(uint32_t& code) {
        if (at_ + 4 > text_.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') code |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= uint32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Expects the opening quote at the current position and leaves the position after the closing
    // one. Raw control characters, unknown escapes and a text that ends inside the string are
    // refused.
    bool String(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(code)) return false;
                    // A high surrogate is only half a character, so the low half must follow at
                    // once as a second escape. D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600.
                    if (code >= 0xD800 && code < 0xDC00) {
                        uint32_t low = 0;
                        if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // Checks the form but keeps the number as its source text, so no precision is lost here;
    // Integer converts it on demand. At least one digit is required in the integer part, after a
    // point, and after an exponent sign.
    bool Number(std::string& out) {
        const size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const size_t digits = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ == digits) return false;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            const size_t fraction = at_;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (at_ == fraction) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            const size_t exponent = at_;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (at_ == exponent) return false;
        }
        out = text_.substr(start, at_ - start);
        return true;
    }
    bool Value(JsonValue& value) {
        SkipSpace();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = JsonValue::Kind::kObject;
            SkipSpace();
            // The empty object is settled before the loop, because inside it a key is required.
            // That is also why a comma directly before the closing brace is refused.
            if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
            for (;;) {
                SkipSpace();
                std::string key;
                if (!String(key)) return false;
                SkipSpace();
                if (at_ >= text_.size() || text_[at_++] != ':') return false;
                JsonValue member;
                if (!Value(member)) return false;
                // Members keep their order, and a repeated key is stored again instead of
                // replacing the first.
                value.members.emplace_back(std::move(key), std::move(member));
                SkipSpace();
                if (at_ >= text_.size()) return false;
                if (text_[at_] == '}') return ++at_, true;
                if (text_[at_++] != ',') return false;
            }
        }
        if (c == '[') {
            ++at_;
            value.kind = JsonValue::Kind::kArray;
            SkipSpace();
            if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
            for (;;) {
                JsonValue item;
                // After a comma another value must follow; a closing bracket there falls through
                // to Number, which finds no digit and fails.
                if (!Value(item)) return false;
                value.items.push_back(std::move(item));
                SkipSpace();
                if (at_ >= text_.size()) return false;
                if (text_[at_] == ']') return ++at_, true;
                if (text_[at_++] != ',') return false;
            }
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::kString;
            return String(value.text);
        }
        if (Literal("true")) {
            value.kind = JsonValue::Kind::kBool;
            value.boolean = true;
            return true;
        }
        if (Literal("false")) {
            value.kind = JsonValue::Kind::kBool;
            return true;
        }
        // Nothing is set for null: the value stays as it was constructed.
        if (Literal("null")) return true;
        // Every other first character ends up here, and Number refuses it unless it begins a
        // number.
        value.kind = JsonValue::Kind::kNumber;
        return Number(value.text);
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

// ---- JSON

const JsonValue* JsonValue::Find(const std::string& key) const {
    // Asking a value that is not an object gives null, so the readers below need no check of their
    // own. With repeated keys the first one wins.
    if (kind != Kind::kObject) return nullptr;
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

// A missing key, a value of another kind and an empty string all give the same empty result; use
// Find to tell them apart.
std::string JsonValue::String(const std::string& key) const {
    const JsonValue* value = Find(key);
    return value != nullptr && value->kind == Kind::kString ? value->text : "";
}

std::optional<int64_t> JsonValue::Integer(const std::string& key) const {
    const JsonValue* value = Find(key);
    if (value == nullptr || value->kind != Kind::kNumber) return std::nullopt;
    // Judged by spelling, not by value: 1000 is accepted, while 1e3 and 1000.0 are not.
    if (value->text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return std::stoll(value->text);
}

std::optional<JsonValue> ParseJson(const std::string& text) { return JsonReader(text).ReadAll(); }

// ---- Certificates

std::vector<uint8_t> ConsoleCertificate::Fingerprint() const {
    // Room for the longest digest OpenSSL can make, cut down below to the 32 bytes of SHA-256.
    // Without a certificate the result is empty.
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (cert == nullptr || X509_digest(CertOf(*this), EVP_sha256(), digest.data(), &length) != 1) return {};
    digest.resize(length);
    return digest;
}

std::string ConsoleCertificate::FingerprintHex() const {
    std::string hex;
    char two[3];
    for (const uint8_t byte : Fingerprint()) {
        // Two digits for each byte, leading zero kept, so 0x0a becomes 0a and the whole text has
        // 64 characters.
        std::snprintf(two, sizeof(two), "%02x", byte);
        hex += two;
    }
    return hex;
}

// Makes a self-signed P-256 certificate for 127.0.0.1. The key and certificate are held by shared
// pointers with OpenSSL's own free functions, so copies of the result share them. When the key or
// the signature fails, cert is left null, which Listen checks.
ConsoleCertificate MakeConsoleCertificate() {
    ConsoleCertificate made;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return made;
    made.key = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    X509* cert = X509_new();
    made.cert = std::shared_ptr<void>(cert, [](void* p) { X509_free(static_cast<X509*>(p)); });
    uint8_t serial[8];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit cleared the serial is below 2^63, so its DER form needs no extra leading
    // zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Valid from an hour ago, so a slightly different clock does not make it look not yet valid;
    // it ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    // This points into the certificate itself: the entry added below changes the subject directly,
    // and name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    // Clients that check the address they dialled look for it in this extension, as an IP entry.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    if (san != nullptr) {
        X509_add_ext(cert, san, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    if (X509_sign(cert, key, EVP_sha256()) == 0) made.cert.reset();
    return made;
}

// ---- The console

struct TestConsole::Connection {
    // Closed by the thread that runs Serve, at its end.
    int fd = -1;
    int number = 0;
    // Atomic because Serve reads it in its loop condition without holding mutex_.
    std::atomic<bool> closing{false};
    bool established = false;  // under mutex_
    bool ended = false;        // under mutex_
    std::vector<std::pair<bool, std::string>> outbox;  // (framed here, bytes); under mutex_
};

std::string TestConsole::Frame::Type() const {
    // Parsed afresh on each call. A payload that is not JSON, or has no text member "m", has the
    // empty type.
    const std::optional<JsonValue> value = ParseJson(payload);
    return value ? value->String("m") : "";
}

TestConsole::TestConsole() {
    // A peer that goes away mid-write must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    certificate_ = MakeConsoleCertificate();
    Listen();
}

TestConsole::~TestConsole() { Stop(); }

// Sets up the TLS context, the socket and the accept thread. Must run with no acceptor or
// connection threads left, since it replaces what they use.
bool TestConsole::Listen() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return false;
    ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (certificate_.cert == nullptr || SSL_CTX_use_certificate(ctx, CertOf(certificate_)) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, KeyOf(certificate_)) != 1)
        return false;

    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once a bind has succeeded, port_ holds the real port, so Restart comes back on the same one
    // and clients can reconnect without being told.
    address.sin_port = htons(port_);
    socklen_t length = sizeof(address);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_);
        // Marks that nothing is listening, so that Stop neither shuts down nor closes the
        // descriptor again.
        listen_ = -1;
        return false;
    }
    // Read back from the socket, because a bind to port 0 lets the system choose.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void TestConsole::AcceptLoop() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that left before being accepted is no reason to
            // stop. Other errors end the thread, among them the one that Stop causes by shutting
            // the socket down.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const timeval timeout{kConsoleSocketTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbers start at 1 and go on across Restart, because connections_ keeps ended
        // connections too.
        connection->number = int(connections_.size()) + 1;
        connections_.push_back(connection);
        // Started under the same lock as the entry in connections_, so DropConnections sees either
        // both or neither. The thread shares ownership of the connection.
        servers_.emplace_back([this, connection] { Serve(connection); });
    }
}

void TestConsole::Serve(std::shared_ptr<Connection> connection) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(ssl, connection->fd);
    const bool handshake = SSL_accept(ssl) == 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each accepted socket counts once, as a connection or as a failed handshake. A client
        // that rejects the certificate can thus be told from one that never came.
        if (handshake) {
            connection->established = true;
            ++accepted_;
        } else {
            connection->ended = true;
            ++failedHandshakes_;
        }
    }
    changed_.notify_all();

    std::string input;
    char buffer[1 << 16];
    while (handshake && !connection->closing) {
        std::vector<std::pair<bool, std::string>> outbox;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken out under the lock and written without it, so a slow peer does not block the
            // test thread in Send.
            outbox.swap(connection->outbox);
        }
        bool written = true;
        for (auto& [framed, bytes] : outbox) {
            // Queued JSON gets its length prefix here, while raw bytes go out untouched. The log
            // receives the bytes as queued, without the prefix, and only after the write
            // succeeded.
            written = WriteAll(ssl, framed ? Framed(bytes) : bytes);
            if (!written) break;
            Record(connection->number, false, std::move(bytes));
        }
        if (!written) break;

        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait
        // although input is there. It is asked only when nothing is pending.
        if (SSL_pending(ssl) == 0) {
            pollfd readable{connection->fd, POLLIN, 0};
            // A timeout goes back to the top, where the outbox and closing are looked at again;
            // this bounds the delay of a queued message on an idle connection.
            if (::poll(&readable, 1, kConsolePollMs) <= 0) continue;
        }
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) break;
        input.append(buffer, size_t(n));
        bool answered = true;
        // One read may bring several frames or only part of one. Complete frames are handled in
        // order and the rest stays in input: with length 300, nothing happens until 304 bytes are
        // there.
        while (input.size() >= 4) {
            const size_t length = (size_t(uint8_t(input[0])) << 24) | (size_t(uint8_t(input[1])) << 16) |
                                  (size_t(uint8_t(input[2])) << 8) | size_t(uint8_t(input[3]));
            if (input.size() < 4 + length) break;
            std::string payload = input.substr(4, length);
            input.erase(0, 4 + length);
            // Worked out before the payload is moved into the log. A test woken by the recorded
            // frame therefore finds the rule's count already lowered, and the log shows the
            // message before its answers.
            std::vector<std::string> answers = Answers(payload);
            Record(connection->number, true, std::move(payload));
            for (std::string& answer : answers) {
                answered = WriteAll(ssl, Framed(answer));
                if (!answered) break;
                Record(connection->number, false, std::move(answer));
            }
            if (!answered) break;
        }
        if (!answered) break;
    }
    // SSL_set_fd does not pass ownership of the descriptor, so it is closed separately below.
    SSL_free(ssl);
    ::shutdown(connection->fd, SHUT_RDWR);
    ::close(connection->fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection->ended = true;
    }
    changed_.notify_all();
}

// The lock is released before the notification, so a woken waiter can take it at once.
void TestConsole::Record(int connection, bool incoming, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(Frame{std::chrono::steady_clock::now(), connection, incoming, std::move(payload)});
    }
    changed_.notify_all();
}

std::vector<std::string> TestConsole::Answers(const std::string& payload) {
    const std::optional<JsonValue> value = ParseJson(payload);
    const std::string type = value ? value->String("m") : "";
    std::lock_guard<std::mutex> lock(mutex_);
    // The first rule of the right type with uses left decides. A positive count goes down by one,
    // zero is spent, and a negative count never runs out: with a rule of 2 followed by one of -1,
    // the first two messages take the first rule and later ones the second.
    for (Rule& rule : rules_) {
        if (rule.type != type || rule.times == 0) continue;
        if (rule.times > 0) --rule.times;
        // The callback runs with mutex_ held, so it must not call console methods that lock it,
        // such as Send or Frames.
        if (rule.answer) return value ? rule.answer(*value) : std::vector<std::string>{};
        return rule.frames;
    }
    return {};
}

void TestConsole::Stop() {
    if (listen_ >= 0) {
        ::shutdown(listen_, SHUT_RDWR);
        // The acceptor is joined before the descriptor is closed, because it uses it until it
        // returns, and before DropConnections, so no new connection can appear afterwards.
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listen_);
        listen_ = -1;
    }
    DropConnections();
}

bool TestConsole::Restart(const ConsoleCertificate& certificate) {
    Stop();
    // Changed only after Stop has joined the threads. The log, the rules and the counters live on
    // across a restart.
    certificate_ = certificate;
    return Listen();
}

void TestConsole::DropConnections() {
    std::vector<std::thread> servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& connection : connections_) {
            if (connection->ended) continue;
            // The flag ends the loop in Serve, and the shutdown wakes a thread that is waiting in
            // poll or in a read.
            connection->closing = true;
            ::shutdown(connection->fd, SHUT_RDWR);
        }
        servers.swap(servers_);
    }
    // Joined without the lock, since each thread needs mutex_ to finish and would otherwise wait
    // forever.
    for (std::thread& server : servers) server.join();
}

// Rules are tried in the order they were added, so a later rule for the same type takes effect
// only when the earlier ones are spent. Each text in frames is one payload; Serve adds the length.
void TestConsole::OnMessage(const std::string& type, std::vector<std::string> frames, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{type, std::move(frames), times, {}});
}

void TestConsole::OnMessage(const std::string& type, Answer answer, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{type, {}, times, std::move(answer)});
}

void TestConsole::ClearScript() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// Only queues the text for the newest connection that is up; that connection's thread writes it.
// With no such connection the message is dropped, so wait for one first.
void TestConsole::Send(const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if (!(*it)->established || (*it)->ended) continue;
        (*it)->outbox.emplace_back(true, json);
        return;
    }
}

// Like Send but without a length prefix, which lets a test send broken or partial frames.
void TestConsole::SendRaw(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if (!(*it)->established || (*it)->ended) continue;
        (*it)->outbox.emplace_back(false, std::move(bytes));
        return;
    }
}

std::vector<TestConsole::Frame> TestConsole::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<TestConsole::Frame> TestConsole::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Frame> received;
    for (const Frame& frame : frames_)
        if (frame.incoming) received.push_back(frame);
    return received;
}

// Counts completed handshakes since construction, including connections that have ended; Connected
// tells whether one is up now.
int TestConsole::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int TestConsole::FailedHandshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedHandshakes_;
}

bool TestConsole::Connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_)
        if (connection->established && !connection->ended) return true;
    return false;
}

// Returns what pred says at the end, so a condition met just at the limit still counts. pred runs
// with mutex_ held and must use the list it is given, not Frames or Received.
bool TestConsole::WaitUntil(const std::function<bool(const std::vector<Frame>&)>& pred,
                            std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(frames_); });
}

std::optional<TestConsole::Frame> TestConsole::WaitFor(const std::string& type, std::chrono::milliseconds limit,
                                                       size_t from) {
    std::optional<Frame> found;
    WaitUntil(
        [&](const std::vector<Frame>& frames) {
            // from is an index into the full log, which holds both directions, so take it from the
            // size of Frames and not of Received.
            for (size_t i = from; i < frames.size(); ++i) {
                if (frames[i].incoming && frames[i].Type() == type) {
                    // Copied while the lock is held, since the log may grow and move its elements
                    // later.
                    found = frames[i];
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// atLeast is a running total: to wait for a reconnect, pass the earlier count plus one.
bool TestConsole::WaitConnections(int atLeast, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= atLeast; });
}

bool TestConsole::WaitFailedHandshakes(int atLeast, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return failedHandshakes_ >= atLeast; });
}

// The length covers the payload alone, not its own four bytes.
std::string TestConsole::Framed(const std::string& payload) { return BigEndian32(payload.size()) + payload; }

// extra is ready-made JSON members without a leading comma; the comma is added only when there are
// some. Nothing is escaped, so status must not contain quotes or backslashes.
std::string TestConsole::AuthStatus(const std::string& status, const std::string& extra) {
    return "{\"m\":\"status\",\"subsystem\":\"auth\",\"status\":\"" + status + "\"" + (extra.empty() ? "" : ",") +
           extra + "}";
}

// Policy(7, "\"x\":1") gives {"m":"policy","id":7,"x":1}, and an empty extra leaves just the two
// members.
std::string TestConsole::Policy(int64_t id, const std::string& extra) {
    return "{\"m\":\"policy\",\"id\":" + std::to_string(id) + (extra.empty() ? "" : ",") + extra + "}";
}

// The id is sent as a JSON string here, unlike the number in Policy, and is inserted as it is.
std::string TestConsole::Confirm(const std::string& id) { return "{\"m\":\"confirm\",\"id\":\"" + id + "\"}"; }

}  // namespace testsupport
