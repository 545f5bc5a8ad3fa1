#pragma once
// Interop helpers: Debian's openssl command run under `timeout` with its
// output in a file, test certificates and an s_server made with it, and an
// encryption handler driven over a connected socket from the test thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/EncryptHandler.h"
#include "util/memory/ByteVector.h"

extern char** environ;

inline constexpr const char* kNetOpenSslTool = "/usr/bin/openssl";

// The openssl command under `timeout`, its output in a file; stopped at the end.
class NetOpenSslTool {
public:
    NetOpenSslTool(const std::vector<std::string>& args, bool feedStdin) {
        char name[] = "/tmp/openssl_tool_XXXXXX";
        const int fd = mkstemp(name);
        outPath_ = name;
        int in[2] = {-1, -1};
        if (feedStdin && pipe(in) != 0) in[0] = in[1] = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        if (in[0] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_addclose(&actions, in[1]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        std::vector<std::string> all = {"timeout", "30", kNetOpenSslTool};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        if (in[0] >= 0) close(in[0]);
        stdin_ = in[1];
    }
    ~NetOpenSslTool() {
        CloseStdin();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unlink(outPath_.c_str());
    }
    NetOpenSslTool(const NetOpenSslTool&) = delete;
    NetOpenSslTool& operator=(const NetOpenSslTool&) = delete;

    bool started() const { return pid_ > 0; }
    void Send(const std::string& text) {
        if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
    }
    void CloseStdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // Waits for the command to end; its exit status, -1 when it did not run.
    int Wait() {
        CloseStdin();
        if (pid_ <= 0) return -1;
        int status = 0;
        const pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const {
        std::ifstream file(outPath_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits (at most 20 s, a guard against hanging) until the output holds text.
    bool WaitForOutput(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string outPath_;
};

// A handler driven over a connected socket.
struct NetHandlerSide : EncryptHandlerReturnPipe {
    int fd = -1;
    std::unique_ptr<EncryptHandler> handler;
    ByteVector pending;
    std::string plain;
    bool done = false;
    int errors = 0;
    // Bytes taken from the socket at a time.
    size_t readSize = 16384;

    bool WriteEncrypted(const uint8_t* data, size_t length) override {
        return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    void DeliverDecrypted(uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    void EncryptHandlerError() override { ++errors; }

    // Installs the handler (or its replacement for this pipe) and starts it.
    void Install(std::unique_ptr<EncryptHandler> h) {
        std::unique_ptr<EncryptHandler> replacement = h->CreatePipeHandler(this);
        handler = replacement != nullptr ? std::move(replacement) : std::move(h);
        done = handler->Handshake(pending, this, true);
    }
    // Feeds what arrives until until() holds, the peer closes or it fails
    // (each wait at most 20 s, a guard against hanging).
    template <class F>
    void RunUntil(F until) {
        std::vector<uint8_t> buffer(readSize);
        while (!until() && errors == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            if (done) {
                handler->Decrypt(buffer.data(), static_cast<size_t>(n), this);
                continue;
            }
            pending.insert(pending.end(), buffer.data(), buffer.data() + n);
            done = handler->Handshake(pending, this, true);
            if (done && !pending.empty()) {
                handler->Decrypt(pending.data(), pending.size(), this);
                pending.clear();
            }
        }
    }
    ~NetHandlerSide() override {
        if (fd >= 0) close(fd);
    }
};

// SHA-256 of a PEM certificate's DER form, by the library directly.
inline ByteVector NetTestFingerprint(const std::string& pemPath) {
    ByteVector out;
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (file == nullptr) return out;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return out;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) out.Assign(digest, length);
    X509_free(cert);
    return out;
}

// Certificates made once with the openssl command: a self-signed server
// certificate, and a test CA with a server certificate it issued (names
// "localhost" and 127.0.0.1).
struct NetTestCertificates {
    std::string dir;
    std::string selfCert, selfKey, caCert, issuedCert, issuedKey;
    ByteVector selfPin, caPin, issuedPin;
    std::string failure;

    bool Run(const std::vector<std::string>& args) {
        NetOpenSslTool tool(args, false);
        if (tool.Wait() == 0) return true;
        failure = tool.Output();
        return false;
    }
    bool Make() {
        char name[] = "/tmp/net_test_certificates_XXXXXX";
        if (mkdtemp(name) == nullptr) return false;
        dir = name;
        selfCert = dir + "/self.pem";
        selfKey = dir + "/self.key";
        caCert = dir + "/ca.pem";
        issuedCert = dir + "/issued.pem";
        issuedKey = dir + "/issued.key";
        const std::string caKey = dir + "/ca.key", request = dir + "/issued.csr", ext = dir + "/ext.cnf";
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const bool made =
            Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost", "-keyout", selfKey, "-out", selfCert}) &&
            Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
                 caKey, "-out", caCert}) &&
            Run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", issuedKey, "-out",
                 request}) &&
            Run({"x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", issuedCert});
        selfPin = NetTestFingerprint(selfCert);
        caPin = NetTestFingerprint(caCert);
        issuedPin = NetTestFingerprint(issuedCert);
        return made && selfPin.size() == 32 && caPin.size() == 32 && issuedPin.size() == 32;
    }
    ~NetTestCertificates() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// A suite whose tests share one set of those certificates; each test fails
// when the openssl command is missing.
template <class Base>
class NetCertificatesTest : public Base {
protected:
    static void SetUpTestSuite() {
        if (access(kNetOpenSslTool, X_OK) != 0) return;
        certs = new NetTestCertificates;
        if (!certs->Make()) {
            failure = "making the test certificates failed: " + certs->failure;
            delete certs;
            certs = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(access(kNetOpenSslTool, X_OK), 0) << "the openssl command is not installed (Debian's openssl)";
        ASSERT_NE(certs, nullptr) << failure;
        Base::SetUp();
    }

    static inline NetTestCertificates* certs = nullptr;
    static inline std::string failure;
};

// An s_server on 127.0.0.1 with one of the certificates; the port it took.
inline std::unique_ptr<NetOpenSslTool> NetOpenSslServer(const std::string& cert, const std::string& key,
                                                        const std::vector<std::string>& extra, int* port) {
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-naccept", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto tool = std::make_unique<NetOpenSslTool>(args, true);  // s_server stops at the end of its input
    *port = 0;
    if (!tool->WaitForOutput("ACCEPT 127.0.0.1:")) return tool;
    const std::string banner = tool->Output();
    *port = std::stoi(banner.substr(banner.find("ACCEPT 127.0.0.1:") + 17));
    return tool;
}

// A socket connected to the port of 127.0.0.1; -1 when that failed.
inline int NetLoopbackConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
