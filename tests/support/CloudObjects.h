#pragma once
// Objects put into a bucket of the S3 test server (CloudServer.h) by the
// agent's own requests, many in flight at once, and the credentials that
// reach the server.
//
// Threads: the caller's; the puts run on the transport's HTTP pool.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "support/CloudServer.h"
#include "core/transfer/CloudCredentials.h"

namespace testsupport {

inline S3Credentials CloudServerCredentials(const CloudServer& server, const std::string& bucket) {
    S3Credentials c;
    c.bucket = bucket;
    c.region = "us-east-1";
    c.endpoint = server.Endpoint();
    c.proto = "http";
    c.authType = CloudAuthType::kAccessKey;
    c.accessId = Secrets::String(CloudServer::kKeyId);
    c.accessSecret = Secrets::String(CloudServer::kSecret);
    return c;
}

struct CloudObject {
    std::string key;
    std::string content;
    S3Metadata metadata;
};

// False (with a test failure) when one was refused.
inline bool PutCloudObjects(const S3Credentials& credentials, const std::vector<CloudObject>& objects,
                            const CloudTransport& transport = CloudTransport::Agent()) {
    constexpr size_t kInFlight = 32;
    auto connection = std::make_shared<CloudConnection<S3Request, S3Credentials>>(credentials, transport);
    std::deque<std::future<std::shared_ptr<S3PutObjectRequest>>> pending;
    bool ok = true;
    auto settle = [&] {
        const std::shared_ptr<S3PutObjectRequest> put = pending.front().get();
        pending.pop_front();
        EXPECT_FALSE(put->response.IsError()) << put->GetKey() << ": " << put->response.error.ToString();
        ok = ok && !put->response.IsError();
    };
    for (const CloudObject& object : objects) {
        if (pending.size() == kInFlight) settle();
        pending.push_back(connection->RequestAsync(std::make_shared<S3PutObjectRequest>(
            object.key, ByteVector(object.content.data(), object.content.size()), object.metadata)));
    }
    while (!pending.empty()) settle();
    return ok;
}

inline bool PutCloudObjects(const S3Credentials& credentials, const std::vector<std::string>& keys,
                            const CloudTransport& transport = CloudTransport::Agent()) {
    std::vector<CloudObject> objects;
    for (const std::string& key : keys) objects.push_back({key, key.back() == '/' ? "" : "x", {}});
    return PutCloudObjects(credentials, objects, transport);
}

}  // namespace testsupport
