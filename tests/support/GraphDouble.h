#pragma once
// The identity platform's token endpoint and Microsoft Graph of the
// OneDrive tests: a Python standard-library double
// (tests/support/graph_double/graph_double.py) on 127.0.0.1, started with
// the object in its own process group and folder and stopped with it. It
// keeps drive items with their content, upload sessions, download
// addresses and copy monitors. The test configures tenants, sites, drives,
// folders and items, scripts faults and copy monitors, reads one line per
// request the double got and looks into the stored items.
//
// Threads: any one at a time.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class GraphDouble {
public:
    // Starts the double; Running() tells whether it listens.
    GraphDouble();
    ~GraphDouble();
    GraphDouble(const GraphDouble&) = delete;
    GraphDouble& operator=(const GraphDouble&) = delete;

    bool Running() const { return pid_ > 0; }
    const std::string& Failure() const { return failure_; }
    uint16_t Port() const { return port_; }
    // "127.0.0.1:port": the identity endpoint override.
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // The Graph endpoint of a record: "127.0.0.1:port/v1.0".
    std::string GraphEndpoint() const { return Endpoint() + "/v1.0"; }

    // A JSON object merged into the configuration (see graph_double.py).
    bool Configure(const std::string& json);
    // A JSON fault: {"match": ..., "status": ..., "count": ..., "after": ..., "retry_after": ...,
    // "body": ..., "headers": {...}, "cut": ..., "delay": ...} (see graph_double.py).
    bool Fault(const std::string& json);
    // Every token issued so far answers 401 from now on.
    bool MakeTokensStale();
    // Every download address handed out so far answers 401 from now on.
    bool ExpireDownloads();
    // Every upload session open so far is gone (404).
    bool ForgetSessions();
    // The start configuration and an empty request log.
    bool Clear();
    // "POST /t/oauth2/v2.0/token 200 client_id=c", "GET <target> 200", ... in order.
    std::vector<std::string> Requests();
    // The stored bytes of a file of a drive; false when it is missing or a folder.
    bool Item(const std::string& drive, const std::string& path, std::string* content);
    // The items of a drive in path order: "<path>/" for a folder,
    // "<path> <size> <sha-256 hex>" for a file.
    std::vector<std::string> Items(const std::string& drive);
    // The open upload sessions: "<drive>:<path> <next byte> <total or ->".
    std::vector<std::string> Sessions();
    // SIGTERM, SIGKILL after 5 s.
    void Stop();

private:
    bool Control(const std::string& path, const std::string& json);
    std::vector<std::string> Lines(const std::string& path, const std::string& json);

    std::string folder_;
    std::string failure_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
