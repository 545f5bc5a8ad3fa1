#pragma once
// The connection every S3 handle, lookup and listing sends its requests
// through, made for the storage key a cloud path names.

#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/s3/S3Request.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPath.h"

using S3Connection = CloudConnection<S3Request, S3Credentials>;

// With the agent's transport unless one is given (tests give their own
// pool and clock); the agent's is read now, not when the owner was made:
// the network may have restarted since.
inline std::shared_ptr<S3Connection> MakeS3Connection(const CloudPathT<std::string>& path,
                                                      const std::optional<CloudTransport>& transport) {
    return std::make_shared<S3Connection>(path, transport ? *transport : CloudTransport::Agent());
}
