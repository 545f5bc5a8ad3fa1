#include "support/CloudServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/ServerProcess.h"

namespace testsupport {

namespace {

// Put before the detail of what was missing, so a failing test names the remedy first.
constexpr const char* kInstallHint =
    "the cloud test server is not installed: run scripts/install-deps.sh (make deps) from the project's folder";

// A file that is missing or cannot be opened reads as empty, so the log readers below return no
// lines for it. The whole file is read again on each call, as the servers keep adding to it.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The executable of that name on PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
    // The first match wins, as in a shell. Empty entries are skipped, so "/usr/bin::/bin" searches
    // two folders, and an unset PATH falls back to the usual ones.
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs a command to its end (30 s at most); whether it exited with 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& output) {
    const pid_t pid = SpawnGroup(argv, output);
    if (pid < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // waitpid gives 0 while the command still runs, so the loop looks again every 5 ms until it
    // ends or the time is up. The steady clock keeps a change of the system time from shortening
    // or stretching the limit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            StopProcess(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A command ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The words the control requests use for each kind. The switch has no default, so a compiler that
// warns about unhandled enumerators will point here when a kind is added; the return after it
// serves only values outside the enum.
const char* FaultAction(CloudFault::Kind kind) {
    switch (kind) {
        case CloudFault::Kind::Status: return "status";
        case CloudFault::Kind::Error200: return "error200";
        case CloudFault::Kind::Delay: return "delay";
        case CloudFault::Kind::Truncate: return "truncate";
        case CloudFault::Kind::Reply: return "reply";
    }
    return "status";
}

// A CA and a server certificate issued by it, in folder: ca.pem, server.pem
// and server.key. names: the certificate's subject names, 127.0.0.1 and
// localhost unless given. False with failure saying why.
bool MakeServerCertificates(const std::string& folder, std::string* caFile, std::string* failure,
                            const std::string& names = "IP:127.0.0.1,DNS:localhost",
                            const std::string& commonName = "127.0.0.1") {
    // Three openssl runs: a self-signed CA, a key with a signing request for the server, and the
    // certificate issued from that request by the CA. Clients need only *caFile to verify the
    // server.
    const std::string openssl = FindOnPath("openssl");
    if (openssl.empty()) {
        *failure = "the openssl command is not installed: run scripts/install-deps.sh (make deps)";
        return false;
    }
    *caFile = folder + "/ca.pem";
    const std::string caKey = folder + "/ca.key", key = folder + "/server.key", cert = folder + "/server.pem";
    const std::string request = folder + "/server.csr", ext = folder + "/server.ext";
    const std::string output = folder + "/openssl.out";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The subject names go in through this file because the signing step below
    // is not told to copy them from the request, and TLS clients match the host against them.
    std::ofstream(ext) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"
                          "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    // Shared by the CA's key and the server's. Without -nodes openssl would want a pass phrase for
    // the key, and no one is there to type it.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> makeCa = {openssl, "req", "-x509"};
    makeCa.insert(makeCa.end(), ec.begin(), ec.end());
    makeCa.insert(makeCa.end(), {"-days", "2", "-subj", "/CN=Cloud test CA", "-keyout", caKey, "-out", *caFile});
    std::vector<std::string> makeRequest = {openssl, "req"};
    makeRequest.insert(makeRequest.end(), ec.begin(), ec.end());
    makeRequest.insert(makeRequest.end(), {"-subj", "/CN=" + commonName, "-keyout", key, "-out", request});
    const std::vector<std::string> issue = {openssl, "x509", "-req", "-in", request, "-CA", *caFile, "-CAkey",
                                            caKey, "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert};
    // The order matters: the last run reads the files of the first two. The chain stops at the
    // first failure, and what openssl printed then goes into the failure text.
    if (RunToEnd(makeCa, output) && RunToEnd(makeRequest, output) && RunToEnd(issue, output)) return true;
    *failure = "making the cloud test server's certificates failed: " + ReadFile(output);
    return false;
}

}  // namespace

// A start that fails half-way, say with s3rver up and the front not, leaves no process behind. The
// constructor does not throw: failure_ keeps the reason, and the folder stays until the
// destructor.
CloudServer::CloudServer(Mode mode, bool serverLog) : mode_(mode), serverLog_(serverLog) {
    if (!Start()) Stop();
}

CloudServer::~CloudServer() {
    Stop();
    if (!folder_.empty()) {
        // The overload with an error code does not throw, which a destructor must not do. The
        // folder is empty only when it was never made, and then there is nothing to remove.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Goes from what is needed to what needs it: tools, folder, certificates, s3rver, front. The front
// comes last because its command line carries the port that s3rver was given. Each step that fails
// returns at once and leaves the cleaning up to the constructor.
bool CloudServer::Start() {
    const std::string script = QUORBEL_S3RVER_SCRIPT;
    const std::string node = FindOnPath("node");
    if (node.empty() || access(script.c_str(), R_OK) != 0) {
        failure_ = std::string(kInstallHint) + " (" + (node.empty() ? "no node on PATH" : "no " + script) + ")";
        return false;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "cloud_server_XXXXXX").string();
    // mkdtemp writes the final name over the X's in pattern, so folder_ is taken from it only
    // after success.
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the cloud test server";
        return false;
    }
    folder_ = pattern;
    const std::string data = folder_ + "/data";
    mkdir(data.c_str(), 0700);
    log_ = folder_ + "/front.log";
    // s3rver makes its version-2 continuation tokens with a cipher that
    // OpenSSL 3 keeps in its legacy provider: without it every truncated
    // version-2 listing answers 500.
    std::vector<std::string> server = {node, "--openssl-legacy-provider", script, "-d", data, "-a", "127.0.0.1",
                                       "-p", "0", "--configure-bucket", kBucket};
    // Without --silent s3rver writes a line for each answer into its output file, which
    // ServerRequestLines reads back.
    if (!serverLog_) server.push_back("--silent");
    // Here s3rver itself serves TLS, so the certificates must exist before it starts, and the
    // front is given the CA to verify it with.
    if (mode_ == Mode::Tls) {
        if (!MakeCertificates()) return false;
        server.insert(server.end(), {"--key", folder_ + "/server.key", "--cert", folder_ + "/server.pem"});
    }
    // Kept once the mode's options are in, so that RestartServer starts the server with the same
    // data folder, bucket and certificates.
    serverArgs_ = server;
    serverPid_ = Launch(server, folder_ + "/s3rver.out", "S3rver listening on 127.0.0.1:", &serverPort_);
    if (serverPid_ <= 0) return false;
    const bool gs = mode_ == Mode::Gs;
    // -B keeps Python from writing bytecode files beside the scripts.
    std::vector<std::string> front = {QUORBEL_PYTHON, "-B", QUORBEL_CLOUD_FRONT_SCRIPT, "--upstream-port",
                                      std::to_string(serverPort_), "--log", log_, "--key-id",
                                      gs ? kGsAccessId : kKeyId, "--secret", gs ? kGsSecret : kSecret};
    if (mode_ == Mode::Tls) front.insert(front.end(), {"--upstream-ca", caFile_});
    if (gs) {
        // In this mode the front holds the certificate and s3rver gets none. The wildcard covers
        // addresses with the bucket as a label before the host, as in bucket.host, which the plain
        // name would not match.
        const std::string host = kGsHost;
        if (!MakeServerCertificates(folder_, &caFile_, &failure_, "DNS:" + host + ",DNS:*." + host, host))
            return false;
        front.insert(front.end(), {"--gs-host", host, "--tls-cert", folder_ + "/server.pem", "--tls-key",
                                   folder_ + "/server.key"});
    }
    frontPid_ = Launch(front, folder_ + "/front.out", "Front listening on 127.0.0.1:", &frontPort_);
    return frontPid_ > 0;
}

// With the default names, loopback address and localhost, as the server is reached there. folder_
// has to exist already.
bool CloudServer::MakeCertificates() { return MakeServerCertificates(folder_, &caFile_, &failure_); }

// Starts a process and returns its pid once the banner has given the port; the result counts as
// running only when above 0. Both processes of this class go through here, so either one's trouble
// ends up in failure_.
pid_t CloudServer::Launch(const std::vector<std::string>& argv, const std::string& output, const std::string& banner,
                          uint16_t* port) {
    return LaunchListening(argv, output, banner, port, &failure_, kInstallHint);
}

void CloudServer::Stop() {
    // The front goes first, so it is never left passing requests to a server that is gone. The
    // pids are then reset, which makes Control answer 0 and lets RestartServer see that nothing
    // runs.
    StopProcess(frontPid_);
    StopProcess(serverPid_);
    frontPid_ = serverPid_ = -1;
}

// Leaves the front running: tests can see what a client gets while the storage behind it is down,
// and RestartServer can bring it back.
void CloudServer::StopServer() {
    StopProcess(serverPid_);
    serverPid_ = -1;
}

// The front was told s3rver's port when it started and is not restarted, so the server has to come
// back on exactly that port. One that is still running is left alone and counts as success.
bool CloudServer::RestartServer() {
    if (serverPid_ > 0) return true;
    // Never started (not installed): nothing to start again.
    if (serverArgs_.empty()) return false;
    // The copy keeps serverArgs_ as first used, with "-p", "0"; in the copy the 0 gives way to the
    // real port, for example "-p", "40123".
    std::vector<std::string> argv = serverArgs_;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-p") argv[i + 1] = std::to_string(serverPort_);
    // The banner of the first run must not pass for the new one's.
    const std::string output = folder_ + "/s3rver.out";
    std::ofstream(output, std::ios::trunc).close();
    uint16_t port = 0;
    serverPid_ = Launch(argv, output, "S3rver listening on 127.0.0.1:", &port);
    // On another port the front would never reach it, so it is stopped again; StopServer resets
    // the pid, and the result below becomes false.
    if (serverPid_ > 0 && port != serverPort_) {
        failure_ = "s3rver came back on port " + std::to_string(port) + " instead of " + std::to_string(serverPort_);
        StopServer();
    }
    return serverPid_ > 0;
}

// Sends a command to the front itself; the /__front/ prefix tells it from the storage requests it
// passes on. The result is the HTTP status, or 0 when there is no front to ask. Values inside
// target must already be encoded.
int CloudServer::Control(const std::string& target, std::string* body) {
    if (frontPid_ <= 0) return 0;
    return LoopbackPost(frontPort_, "/__front/" + target, body);
}

// The counter makes each name new within this server, whatever the hint: "My_Data" gives
// "t1-my-data" and, asked again, "t2-my-data". Returns an empty string when the bucket was not
// made, with the reason in failure_.
std::string CloudServer::NewBucket(const std::string& hint) {
    // Bucket names: 3 to 63 lower-case letters, digits and hyphens, a letter
    // or digit at both ends.
    std::string name = "t" + std::to_string(++buckets_) + "-";
    for (const char c : hint) {
        // isalnum and tolower are undefined for negative values, which a plain char can hold for
        // bytes above 127.
        const unsigned char u = static_cast<unsigned char>(c);
        name.push_back(std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '-');
    }
    // Cutting to 63 can leave a hyphen at the end, so the trimming comes after it. The loop stops
    // at the counter's digit at the latest, so the name never runs empty.
    name.resize(std::min<size_t>(name.size(), 63));
    while (name.back() == '-') name.pop_back();
    return MakeBucket(name) ? name : std::string();
}

// Asks the front rather than s3rver, and puts the status and the front's answer into failure_ when
// it refuses.
bool CloudServer::MakeBucket(const std::string& name) {
    std::string body;
    const int status = Control("bucket?name=" + QueryEncode(name), &body);
    if (status == 200) return true;
    failure_ = "the cloud test server did not make bucket " + name + ": " + std::to_string(status) + " " + body;
    return false;
}

// Turns the fault into one control request, such as
// "fault?action=status&count=2&status=503&ms=0&skip=1". The numbers are always sent, whether the
// kind uses them or not. False means that the front did not take the fault; failure_ is not
// touched.
bool CloudServer::AddFault(const CloudFault& fault) {
    std::string target = std::string("fault?action=") + FaultAction(fault.kind) + "&count=" +
                         std::to_string(fault.count) + "&status=" + std::to_string(fault.status) +
                         "&ms=" + std::to_string(fault.delayMs) + "&skip=" + std::to_string(fault.skip);
    // Text fields go along only when set, so an empty one is left out rather than sent as an empty
    // value. They are encoded because a "&" in one would otherwise begin a new parameter.
    if (!fault.method.empty()) target += "&method=" + QueryEncode(fault.method);
    if (!fault.match.empty()) target += "&match=" + QueryEncode(fault.match);
    if (!fault.code.empty()) target += "&code=" + QueryEncode(fault.code);
    if (!fault.body.empty()) target += "&body=" + QueryEncode(fault.body);
    return Control(target) == 200;
}

bool CloudServer::ClearFaults() { return Control("clear") == 200; }

std::vector<std::string> CloudServer::LogLines() const { return LogLinesSince(0); }

// mark is a number of lines, not of bytes. A test takes LogLines().size() before a step and passes
// it here to get just what the step added: with a mark of 3, the result starts at the fourth line.
// A mark past the end gives an empty list.
std::vector<std::string> CloudServer::LogLinesSince(size_t mark) const {
    std::vector<std::string> lines;
    std::stringstream text(ReadFile(log_));
    std::string line;
    for (size_t index = 0; std::getline(text, line); ++index) {
        if (index >= mark) lines.push_back(line);
    }
    return lines;
}

// What s3rver itself answered, as opposed to the front's log, which LogLines reads.
std::vector<std::string> CloudServer::ServerRequestLines() const {
    // s3rver's answer lines end in "<status> <time>ms <size>"; its other
    // lines (the banner, what a listing found) do not.
    static const std::regex kAnswer(R"( [1-5][0-9][0-9] [0-9.]+m?s [^ ]+$)");
    std::vector<std::string> lines;
    // With --silent there are no such lines to find. RestartServer empties the file, so the lines
    // cover only the time since the last start.
    if (!serverLog_ || folder_.empty()) return lines;
    std::stringstream text(ReadFile(folder_ + "/s3rver.out"));
    std::string line;
    while (std::getline(text, line))
        if (std::regex_search(line, kAnswer)) lines.push_back(line);
    return lines;
}

// Starts the server at once on any free port. As with CloudServer nothing is thrown, and a failure
// is left in failure_.
AzuriteServer::AzuriteServer(bool accessLog) : accessLog_(accessLog) {
    std::string pattern = (std::filesystem::temp_directory_path() / "azurite_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the Azure test server";
        return;
    }
    folder_ = pattern;
    Launch(0);
}

AzuriteServer::~AzuriteServer() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Port 0 means any free port, for the first start; a restart passes the port it had, and a server
// that then listens elsewhere is stopped and counts as failed.
bool AzuriteServer::Launch(uint16_t port) {
    const std::string script = QUORBEL_AZURITE_BLOB_SCRIPT;
    const std::string node = FindOnPath("node");
    if (node.empty() || access(script.c_str(), R_OK) != 0) {
        failure_ = std::string(kInstallHint) + " (" + (node.empty() ? "no node on PATH" : "no " + script) + ")";
        return false;
    }
    // The data lives in folder_, which lasts as long as this object, so each restart is pointed at
    // the same data.
    std::vector<std::string> argv = {node,         script, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port),
                                     "--location", folder_ + "/data", "--disableTelemetry"};
    if (!accessLog_) argv.push_back("--silent");
    // The banner of an earlier run must not pass for this one's.
    const std::string output = folder_ + "/azurite.out";
    std::ofstream(output, std::ios::trunc).close();
    uint16_t listening = 0;
    pid_ = LaunchListening(argv, output, "successfully listens on http://127.0.0.1:", &listening, &failure_,
                           kInstallHint);
    if (pid_ > 0 && port != 0 && listening != port) {
        failure_ = "azurite came back on port " + std::to_string(listening) + " instead of " + std::to_string(port);
        Stop();
    }
    // Set only after success: when a restart fails, port_ still holds the earlier port and the
    // next Restart asks for that one again.
    if (pid_ > 0) port_ = listening;
    return pid_ > 0;
}

// Only makes up a name; unlike NewBucket it does not create anything on the server. Azure allows
// no two hyphens in a row in a container name, so a run of other characters becomes a single one:
// "a__b" gives "t1-a-b", and "_x" gives "t1-x" because the prefix already ends in a hyphen.
std::string AzuriteServer::NewContainerName(const std::string& hint) {
    std::string name = "t" + std::to_string(++containers_) + "-";
    for (const char c : hint) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char next = std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '-';
        if (next == '-' && name.back() == '-') continue;
        name.push_back(next);
    }
    name.resize(std::min<size_t>(name.size(), 63));
    while (name.back() == '-') name.pop_back();
    return name;
}

// The folder and port_ stay, so that Restart can go on from them.
void AzuriteServer::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

std::vector<std::string> AzuriteServer::LogLines() const {
    std::vector<std::string> lines;
    // Without the access log the server runs with --silent and there is nothing to look for.
    if (!accessLog_) return lines;
    std::stringstream text(ReadFile(folder_ + "/azurite.out"));
    std::string line;
    while (std::getline(text, line)) {
        // Banner and requests share one output file; only request lines carry the protocol
        // version. Launch empties the file, so a restart drops the earlier lines.
        if (line.find(" HTTP/1.") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

bool AzuriteServer::Restart() {
    if (pid_ > 0) return true;
    return Launch(port_);
}

// Same course as AzuriteServer: folder, then a first start on any free port, with a failure left
// in failure_.
FauxqsServer::FauxqsServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fauxqs_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the fauxqs test server";
        return;
    }
    folder_ = pattern;
    Launch(0);
}

FauxqsServer::~FauxqsServer() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool FauxqsServer::Launch(uint16_t port) {
    const std::string app = QUORBEL_FAUXQS_APP;
    const std::string node = FindOnPath("node");
    if (node.empty() || access(app.c_str(), R_OK) != 0) {
        failure_ = std::string(kInstallHint) + " (" + (node.empty() ? "no node on PATH" : "no " + app) + ")";
        return false;
    }
    // The launcher takes its arguments by position: the app to load, the port, then the bucket.
    const std::vector<std::string> argv = {node, QUORBEL_FAUXQS_LAUNCHER, app, std::to_string(port), kBucket};
    // The banner of an earlier run must not pass for this one's.
    const std::string output = folder_ + "/fauxqs.out";
    std::ofstream(output, std::ios::trunc).close();
    uint16_t listening = 0;
    pid_ = LaunchListening(argv, output, "Fauxqs listening on 127.0.0.1:", &listening, &failure_, kInstallHint);
    if (pid_ > 0 && port != 0 && listening != port) {
        failure_ = "fauxqs came back on port " + std::to_string(listening) + " instead of " + std::to_string(port);
        Stop();
    }
    if (pid_ > 0) port_ = listening;
    return pid_ > 0;
}

void FauxqsServer::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

// Does nothing when the server is running; otherwise starts it on the port that its clients
// already know.
bool FauxqsServer::Restart() {
    if (pid_ > 0) return true;
    return Launch(port_);
}

std::vector<std::string> FauxqsServer::LogLines() const {
    std::vector<std::string> lines;
    // Without a folder the path below would point into the root folder.
    if (folder_.empty()) return lines;
    std::stringstream text(ReadFile(folder_ + "/fauxqs.out"));
    std::string line;
    // The log holds JSON objects, one a line. Matching this one message picks the arrival of a
    // request and skips the other lines.
    while (std::getline(text, line))
        if (line.find("\"msg\":\"incoming request\"") != std::string::npos) lines.push_back(line);
    return lines;
}

// The store folder must exist before the server is started on it. When the certificates cannot be
// made the server is not started at all, rather than started without TLS.
AzureFilesServer::AzureFilesServer(bool tls) {
    std::string pattern = (std::filesystem::temp_directory_path() / "af_double_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        failure_ = "cannot make a folder for the Azure Files test server";
        return;
    }
    folder_ = pattern;
    mkdir((folder_ + "/store").c_str(), 0700);
    if (tls && !MakeServerCertificates(folder_, &caFile_, &failure_)) return;
    Launch(0);
}

AzureFilesServer::~AzureFilesServer() {
    Stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool AzureFilesServer::Launch(uint16_t port) {
    const std::vector<std::string> argv = {QUORBEL_PYTHON, "-B", QUORBEL_AF_DOUBLE_SCRIPT, "--account", kAccount,
                                           "--key", kKey, "--store", folder_ + "/store", "--log",
                                           folder_ + "/requests.log", "--port", std::to_string(port)};
    std::vector<std::string> args = argv;
    // caFile_ doubles as the mark for TLS, so a restart serves the same certificate again and
    // clients that hold its CA can still connect.
    if (!caFile_.empty())
        args.insert(args.end(), {"--tls-cert", folder_ + "/server.pem", "--tls-key", folder_ + "/server.key"});
    // The banner of an earlier run must not pass for this one's.
    const std::string output = folder_ + "/af_double.out";
    std::ofstream(output, std::ios::trunc).close();
    uint16_t listening = 0;
    pid_ = LaunchListening(args, output, "Azure Files double listening on 127.0.0.1:", &listening, &failure_,
                           "python3 is not installed: run scripts/install-deps.sh (make deps)");
    if (pid_ > 0 && port != 0 && listening != port) {
        failure_ = "the Azure Files double came back on port " + std::to_string(listening) + " instead of " +
                   std::to_string(port);
        Stop();
    }
    if (pid_ > 0) port_ = listening;
    return pid_ > 0;
}

void AzureFilesServer::Stop() {
    StopProcess(pid_);
    pid_ = -1;
}

bool AzureFilesServer::Restart() {
    if (pid_ > 0) return true;
    return Launch(port_);
}

// There is no front here: the double takes these commands on the port that also serves the files,
// told apart by the /__af/ prefix. 0 means that no process runs.
int AzureFilesServer::Control(const std::string& target, std::string* body) {
    if (pid_ <= 0) return 0;
    return LoopbackPost(port_, "/__af/" + target, body);
}

// The common path of the methods that change a share's content: it builds the request, and on a
// refusal records which command failed on which path. rest must begin with "&" and be encoded
// already, as in "put?share=s&path=a&text=hi".
bool AzureFilesServer::Seed(const std::string& what, const std::string& share, const std::string& path,
                            const std::string& rest) {
    std::string body;
    const int status = Control(what + "?share=" + QueryEncode(share) + "&path=" + QueryEncode(path) + rest, &body);
    if (status == 200) return true;
    failure_ = "the Azure Files double's " + what + " of " + share + "/" + path + " answered " +
               std::to_string(status) + " " + body;
    return false;
}

// Names follow the same rules as in NewContainerName, but the share is also created here. An empty
// result means that the double refused, with its answer in failure_.
std::string AzureFilesServer::NewShare(const std::string& hint) {
    std::string name = "t" + std::to_string(++shares_) + "-";
    for (const char c : hint) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char next = std::isalnum(u) != 0 ? static_cast<char>(std::tolower(u)) : '-';
        if (next == '-' && name.back() == '-') continue;
        name.push_back(next);
    }
    name.resize(std::min<size_t>(name.size(), 63));
    while (name.back() == '-') name.pop_back();
    std::string body;
    const int status = Control("share?name=" + QueryEncode(name), &body);
    if (status == 200) return name;
    failure_ = "the Azure Files double did not make share " + name + ": " + std::to_string(status) + " " + body;
    return {};
}

bool AzureFilesServer::MakeFolders(const std::string& share, const std::string& path) {
    return Seed("mkdir", share, path, "");
}

bool AzureFilesServer::PutFile(const std::string& share, const std::string& path, const std::string& text) {
    return Seed("put", share, path, "&text=" + QueryEncode(text));
}

// Sends only the size and leaves the filling to the server, so a large file costs no more to ask
// for than a small one.
bool AzureFilesServer::PutZeros(const std::string& share, const std::string& path, uint64_t size) {
    return Seed("put", share, path, "&size=" + std::to_string(size));
}

bool AzureFilesServer::SetAttributes(const std::string& share, const std::string& path, const std::string& names) {
    return Seed("attrs", share, path, "&value=" + QueryEncode(names));
}

// False for every status but 200, with *bytes left as it was. A null bytes only asks whether the
// file can be read.
bool AzureFilesServer::Contents(const std::string& share, const std::string& path, std::string* bytes) {
    std::string body;
    const int status = Control("get?share=" + QueryEncode(share) + "&path=" + QueryEncode(path), &body);
    if (status != 200) return false;
    if (bytes != nullptr) *bytes = std::move(body);
    return true;
}

// An empty list can mean an empty share or a failed request; failure_ is not set here.
std::vector<std::string> AzureFilesServer::Tree(const std::string& share) {
    std::string body;
    std::vector<std::string> lines;
    if (Control("tree?share=" + QueryEncode(share), &body) != 200) return lines;
    std::stringstream text(body);
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Two kinds are turned down before anything is sent, Error200 and Truncate, and failure_ says so.
// The rest has the same form as the front's fault request, so a test can use one CloudFault with
// either server.
bool AzureFilesServer::AddFault(const CloudFault& fault) {
    if (fault.kind != CloudFault::Kind::Status && fault.kind != CloudFault::Kind::Delay &&
        fault.kind != CloudFault::Kind::Reply) {
        failure_ = "the Azure Files double takes status, delay and reply faults only";
        return false;
    }
    std::string target = std::string("fault?action=") + FaultAction(fault.kind) + "&count=" +
                         std::to_string(fault.count) + "&status=" + std::to_string(fault.status) +
                         "&ms=" + std::to_string(fault.delayMs) + "&skip=" + std::to_string(fault.skip);
    if (!fault.method.empty()) target += "&method=" + QueryEncode(fault.method);
    if (!fault.match.empty()) target += "&match=" + QueryEncode(fault.match);
    if (!fault.code.empty()) target += "&code=" + QueryEncode(fault.code);
    if (!fault.body.empty()) target += "&body=" + QueryEncode(fault.body);
    return Control(target) == 200;
}

bool AzureFilesServer::ClearFaults() { return Control("clear") == 200; }

std::vector<std::string> AzureFilesServer::LogLines() const { return LogLinesSince(0); }

// Counts in lines like CloudServer's method of this name, but reads the log that the double writes
// itself. Launch does not empty that file, only the one with the banner.
std::vector<std::string> AzureFilesServer::LogLinesSince(size_t mark) const {
    std::vector<std::string> lines;
    std::stringstream text(ReadFile(folder_ + "/requests.log"));
    std::string line;
    for (size_t index = 0; std::getline(text, line); ++index) {
        if (index >= mark) lines.push_back(line);
    }
    return lines;
}

}  // namespace testsupport
