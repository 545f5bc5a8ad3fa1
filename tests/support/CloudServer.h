#pragma once
// The S3-compatible server of the cloud tests: s3rver (Node.js, installed by
// scripts/install-deps.sh into tests/cloud-servers) on 127.0.0.1 with a
// bucket "photos", behind a front (tests/support/cloud_front) that checks
// each request's Signature Version 4 signature, answers the multipart
// requests s3rver lacks, checks Complete as S3 does, injects the faults a
// test asks for and logs each request. Both run in their own process
// groups and folder and are stopped with the object.
//
// In TLS mode the clients talk to s3rver itself over TLS, with a server
// certificate of a CA made for the server (CaFile()); ScopedTrustedCA
// (CloudServerTrust.h) makes the agent's HTTP client trust that CA. The
// front is then only the test's way to make buckets.
//
// In Google Storage mode the front speaks that service's XML interface with
// HMAC keys (kGsAccessId, kGsSecret; region "nowhere-1") over TLS, with a
// certificate for gs.test and *.gs.test of a CA made for it (CaFile()); the
// clients reach it as Endpoint() "gs.test:<port>", a bucket as its
// subdomain. The name reaches 127.0.0.1 through ScopedLoopbackNames
// (CloudServerTrust.h) in the test's process and through "loopback_names"
// of debug.txt in an agent's. The log's targets are path style there:
// "/<bucket>/<key>?...".
//
// Threads: any one at a time.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What the front does to the next requests that match.
struct CloudFault {
    enum class Kind {
        Status,    // answers status with an Error body, the server never sees it
        Error200,  // answers 200 with an Error body, the server never sees it
        Delay,     // waits delayMs, then goes on as usual
        Truncate,  // sends half the reply's body under its full length, then closes
        Reply,     // answers status with body, the server never sees it
    };
    CloudFault() = default;
    // The common fields in order; skip and body keep their defaults.
    CloudFault(Kind kind_, std::string method_, std::string match_, int count_ = 1, int status_ = 503,
               std::string code_ = std::string(), int delayMs_ = 0)
        : kind(kind_),
          method(std::move(method_)),
          match(std::move(match_)),
          count(count_),
          status(status_),
          code(std::move(code_)),
          delayMs(delayMs_) {}

    Kind kind = Kind::Status;
    std::string method;  // empty: any
    std::string match;   // a part of the request's target; empty: any
    int count = 1;       // -1: every request
    int status = 503;
    std::string code;  // the Error's Code; empty: SlowDown for 503, else InternalError
    int delayMs = 0;
    std::string body;  // Reply: an XML document
    int skip = 0;      // matching requests that pass untouched first
};

class CloudServer {
public:
    enum class Mode { Front, Tls, Gs };
    static constexpr const char* kKeyId = "S3RVER";
    static constexpr const char* kSecret = "S3RVER";
    static constexpr const char* kBucket = "photos";
    // Google Storage mode.
    static constexpr const char* kGsHost = "gs.test";
    static constexpr const char* kGsAccessId = "GOOG1ETESTHMACACCESSID0000000000000000000000000000000000";
    static constexpr const char* kGsSecret = "gs+test/HMAC+secret+of+the+front+0123456";
    static constexpr const char* kGsProject = "p1";

    // Starts s3rver and the front; Running() tells whether both did.
    // serverLog: s3rver logs each request it answers (ServerRequestLines),
    // which in TLS mode are the clients' own; without it, it runs silent.
    explicit CloudServer(Mode mode = Mode::Front, bool serverLog = false);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    bool Running() const { return serverPid_ > 0 && frontPid_ > 0; }
    // Why it did not start, with what to run to install it.
    const std::string& Failure() const { return failure_; }
    Mode mode() const { return mode_; }
    // Where the clients connect: the front, or s3rver itself in TLS mode.
    uint16_t Port() const { return mode_ == Mode::Tls ? serverPort_ : frontPort_; }
    std::string Endpoint() const {
        return std::string(mode_ == Mode::Gs ? kGsHost : "127.0.0.1") + ":" + std::to_string(Port());
    }
    uint16_t ServerPort() const { return serverPort_; }
    uint16_t FrontPort() const { return frontPort_; }
    // TLS and Google Storage modes: the CA that issued the server's (the
    // front's) certificate (PEM).
    const std::string& CaFile() const { return caFile_; }

    // A new bucket whose name starts with the hint made fit for a bucket
    // name; empty (with Failure() saying why) when the server refused it.
    std::string NewBucket(const std::string& hint);
    // The bucket of exactly that name; false (with Failure() saying why)
    // when the server refused it.
    bool MakeBucket(const std::string& name);
    bool AddFault(const CloudFault& fault);
    bool ClearFaults();
    // The front's log: one line "<method> <target> <status>" per request
    // it answered, in order.
    std::vector<std::string> LogLines() const;
    // The lines after the first `mark` ones (mark: an earlier LogLines().size()).
    std::vector<std::string> LogLinesSince(size_t mark) const;
    // With serverLog: s3rver's line of each request it answered since it
    // last started (its status and duration in the line); else none.
    std::vector<std::string> ServerRequestLines() const;
    // Stops both processes (SIGTERM, SIGKILL after 5 s); clients then find
    // nothing listening.
    void Stop();
    // Stops s3rver alone: the front stays and answers 502 for it.
    void StopServer();
    // Starts s3rver again on its port with the data it kept; false (with
    // Failure() saying why) when it did not listen again.
    bool RestartServer();

private:
    bool Start();
    bool MakeCertificates();
    // Spawns argv in its own process group with its output in the file;
    // waits (10 s at most) for the line that starts with banner, whose rest
    // is the port. The pid, or -1 (failure_ says why).
    pid_t Launch(const std::vector<std::string>& argv, const std::string& output, const std::string& banner,
                 uint16_t* port);
    // A control request to the front; its HTTP status, 0 when none came.
    int Control(const std::string& target, std::string* body = nullptr);

    Mode mode_;
    bool serverLog_ = false;
    std::string folder_;
    std::string caFile_;
    std::string log_;
    std::string failure_;
    std::vector<std::string> serverArgs_;
    pid_t serverPid_ = -1;
    pid_t frontPid_ = -1;
    uint16_t serverPort_ = 0;
    uint16_t frontPort_ = 0;
    unsigned buckets_ = 0;
};

// The Azure Blob emulator of the cloud tests: azurite's blob service
// (Node.js, installed by scripts/install-deps.sh into tests/cloud-servers)
// on 127.0.0.1 with a port of its choosing, its data in a folder of its
// own, in its own process group; stopped with the object. It checks Shared
// Key itself (a wrong key answers 403) for the emulator's one account.
// Containers are made by the tests with the agent's own request.
//
// Threads: any one at a time.
class AzuriteServer {
public:
    static constexpr const char* kAccount = "devstoreaccount1";
    // The emulator's published account key.
    static constexpr const char* kKey =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

    // accessLog: azurite writes its access log, one line per request with
    // its status (LogLines); without it, it runs silent.
    explicit AzuriteServer(bool accessLog = false);
    ~AzuriteServer();
    AzuriteServer(const AzuriteServer&) = delete;
    AzuriteServer& operator=(const AzuriteServer&) = delete;

    bool Running() const { return pid_ > 0; }
    // Why it did not start (or come back), with what to run to install it.
    const std::string& Failure() const { return failure_; }
    uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // A container name not given before: "t<n>-" and the hint, made fit
    // (3 to 63 lower-case letters, digits and single hyphens).
    std::string NewContainerName(const std::string& hint);
    // SIGTERM, SIGKILL after 5 s; clients then find nothing listening.
    void Stop();
    // Starts it again on its port with the data it kept; false (with
    // Failure() saying why) when it did not listen again.
    bool Restart();
    // The running process's access log, one line per request answered:
    // '127.0.0.1 - - [date] "<method> <target> HTTP/1.1" <status> <length>';
    // empty without accessLog.
    std::vector<std::string> LogLines() const;

private:
    bool Launch(uint16_t port);

    bool accessLog_ = false;
    std::string folder_;
    std::string failure_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    unsigned containers_ = 0;
};

// A second S3-compatible server of the cloud tests: the S3 service of
// fauxqs (Node.js, installed by scripts/install-deps.sh into
// tests/cloud-servers, started through tests/support/fauxqs/fauxqs_s3.mjs)
// on 127.0.0.1 in plain HTTP with a port of its choosing and the bucket
// kBucket, in its own process group; stopped with the object. Unlike
// s3rver it aborts multipart uploads. It keeps its objects in memory and
// takes any credentials.
//
// Threads: any one at a time.
class FauxqsServer {
public:
    static constexpr const char* kBucket = "photos";

    FauxqsServer();
    ~FauxqsServer();
    FauxqsServer(const FauxqsServer&) = delete;
    FauxqsServer& operator=(const FauxqsServer&) = delete;

    bool Running() const { return pid_ > 0; }
    // Why it did not start (or come back), with what to run to install it.
    const std::string& Failure() const { return failure_; }
    uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // SIGTERM, SIGKILL after 5 s; clients then find nothing listening.
    void Stop();
    // Starts it again on its port with an empty bucket; false (with
    // Failure() saying why) when it did not listen again.
    bool Restart();
    // The running process's log line of each request it received, in order
    // (JSON: "req":{"method","url",...}).
    std::vector<std::string> LogLines() const;

private:
    bool Launch(uint16_t port);

    std::string folder_;
    std::string failure_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The Azure Files server of the cloud tests: a double (Python standard
// library, tests/support/af_double) of the service version 2019-07-07 on
// 127.0.0.1 with a port of its choosing, its store in a folder of its own,
// in its own process group; stopped with the object. It recomputes every
// Shared Key signature (a wrong one answers 403) for its one account, and
// takes faults like the cloud front (CloudFault kinds Status, Delay and
// Reply, whose body is then sent as it stands).
// Besides the service, it is seeded and read through control requests that
// need no signature. With tls, a client that opens with a TLS handshake is
// served over TLS with a certificate of a CA made for the server (CaFile());
// the control requests stay in the clear on the same port.
//
// Threads: any one at a time.
class AzureFilesServer {
public:
    static constexpr const char* kAccount = "afacct";
    static constexpr const char* kKey =
        "YWZhY2N0IGtleSBvZiB0aGUgQXp1cmUgRmlsZXMgZG91YmxlLCBzaXh0eS1mb3VyIGJ5dGVzIGxvbmchISEhIQ==";

    explicit AzureFilesServer(bool tls = false);
    ~AzureFilesServer();
    AzureFilesServer(const AzureFilesServer&) = delete;
    AzureFilesServer& operator=(const AzureFilesServer&) = delete;

    bool Running() const { return pid_ > 0; }
    // Why it did not start (or come back), or why a control request failed.
    const std::string& Failure() const { return failure_; }
    uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // With tls: the CA that issued the server's certificate (PEM); else empty.
    const std::string& CaFile() const { return caFile_; }

    // A new share whose name starts with "t<n>-" and the hint made fit (3 to
    // 63 lower-case letters, digits and single hyphens); empty (with
    // Failure() saying why) when it was not made.
    std::string NewShare(const std::string& hint);
    // Paths inside the share, "/"-separated. The folder and those above it.
    bool MakeFolders(const std::string& share, const std::string& path);
    // A file with these bytes (text), or of size zero bytes; its folder must exist.
    bool PutFile(const std::string& share, const std::string& path, const std::string& text);
    bool PutZeros(const std::string& share, const std::string& path, uint64_t size);
    // Attribute names as the service writes them: "ReadOnly", "Hidden | System", "None".
    bool SetAttributes(const std::string& share, const std::string& path, const std::string& names);
    // The file's bytes; false when there is no such file.
    bool Contents(const std::string& share, const std::string& path, std::string* bytes);
    // Every item of the share, sorted: "d <path>" or "f <path> <size>".
    std::vector<std::string> Tree(const std::string& share);

    bool AddFault(const CloudFault& fault);
    bool ClearFaults();
    // One line per request answered, in order:
    // "<method> <target> <status>[ range=<Range>][ size=<x-ms-content-length>]";
    // status 0 for a connection closed by a fault.
    std::vector<std::string> LogLines() const;
    std::vector<std::string> LogLinesSince(size_t mark) const;
    // SIGTERM (it saves its store), SIGKILL after 5 s.
    void Stop();
    // Starts it again on its port with the store it saved; false (with
    // Failure() saying why) when it did not listen again.
    bool Restart();

private:
    bool Launch(uint16_t port);
    // A control request; its HTTP status, 0 when none came.
    int Control(const std::string& target, std::string* body = nullptr);
    bool Seed(const std::string& what, const std::string& share, const std::string& path, const std::string& rest);

    std::string folder_;
    std::string caFile_;
    std::string failure_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    unsigned shares_ = 0;
};

// A suite whose tests share one server, each with a bucket of its own
// (bucket); a test fails when the server did not start.
template <CloudServer::Mode M = CloudServer::Mode::Front>
class CloudServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new CloudServer(M); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server != nullptr && server->Running()) << server->Failure();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        bucket = server->NewBucket(info != nullptr ? info->name() : "test");
        ASSERT_FALSE(bucket.empty()) << server->Failure();
    }
    void TearDown() override {
        if (server != nullptr && server->Running()) server->ClearFaults();
    }

    static inline CloudServer* server = nullptr;
    std::string bucket;
};

}  // namespace testsupport
