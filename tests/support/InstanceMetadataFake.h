#pragma once
// The instance metadata service of the cloud tests: a Python
// standard-library fake (tests/support/imds_fake/imds.py) on 127.0.0.1,
// started with the object in its own process group and folder and stopped
// with it. The test scripts its replies (statuses, the role name, the
// credentials document) and reads one line per metadata request it got.
//
// Threads: any one at a time.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class InstanceMetadataFake {
public:
    // Starts the fake; Running() tells whether it listens.
    InstanceMetadataFake();
    ~InstanceMetadataFake();
    InstanceMetadataFake(const InstanceMetadataFake&) = delete;
    InstanceMetadataFake& operator=(const InstanceMetadataFake&) = delete;

    bool Running() const { return pid_ > 0; }
    const std::string& Failure() const { return failure_; }
    uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Script keys and values (see imds.py); false when the fake refused them.
    bool Set(const std::vector<std::pair<std::string, std::string>>& script);
    // The default script and an empty request log.
    bool Clear();
    // "PUT /latest/api/token ttl=300", "GET <path> token=ok", ... in order.
    std::vector<std::string> Requests();
    // SIGTERM, SIGKILL after 5 s.
    void Stop();

private:
    std::string folder_;
    std::string failure_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
