#pragma once
// One fetch of instance-role credentials from the cloud's instance metadata
// service, version 2: a session token, the role's name, the role's secrets,
// each a blocking request on the worker that runs the job. The provider
// (S3CredentialsProvider) queues it and takes the result.
//
// Threads: Perform on a disk-I/O worker; Complete on the thread serving the
// job's completion queue (the core thread), or on the worker right after
// Perform when the provider wrapped the job. The endpoint override is read
// under its own mutex.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "fs/Worker.h"
#include "core/transfer/CloudCredentials.h"

class HttpConnectionPool;

// The cloud's fixed link-local address of the metadata service: plain
// HTTP, default port.
inline constexpr char kInstanceMetadataHost[] = "169.254.169.254";

// Points the metadata requests at another host:port. Tests set a fake on
// this machine before any instance-role record exists; an endpoint that is
// not a loopback one is refused (false, nothing changed). Empty restores
// the link-local address.
bool SetInstanceMetadataEndpointForTesting(const std::string& endpoint);

// Where the metadata requests go: the process's HTTP pool for cloud traffic
// (null while the network is stopped), read when a job runs.
using HttpPoolSource = std::function<HttpConnectionPool*()>;
HttpPoolSource CloudHttpPoolSource();

// One fetch: token, role name, role credentials, each a blocking request;
// every failing step logs its "S3_CREDS:" line and leaves the record
// without session token. The callback gets the record exactly once: from
// Complete, or from the destructor when the job is dropped unrun.
class S3CredentialsJob final : public Worker::Job {
public:
    using Callback = std::function<void(S3Credentials&&)>;

    // Seconds the metadata service may take to accept the connection and to
    // answer: it is on the machine's own link, or not there at all.
    static constexpr int kTimeoutSeconds = 3;
    // Role names the service gives: letters, digits and these, 1 to 128 bytes.
    static constexpr char kRoleNameMarks[] = "+=,.@_-";
    static constexpr size_t kMaxRoleName = 128;

    S3CredentialsJob(Callback callback, HttpPoolSource pool);
    ~S3CredentialsJob() override;

    bool Perform() override;
    bool Complete() override;
    const char* GetName() override { return "S3CredentialsJob"; }

    // The role name of the reply: its first line, when every byte is a
    // letter, a digit or one of kRoleNameMarks and it has 1 to kMaxRoleName
    // bytes; empty otherwise.
    static std::string RoleNameOf(std::string_view reply);

private:
    void Deliver();

    Callback callback_;
    HttpPoolSource pool_;
    S3Credentials credentials_;
};
