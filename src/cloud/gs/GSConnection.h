#pragma once
// The connection every Google Storage listing, lookup and handle sends its
// requests through, made for the project and bucket a cloud path names.
// Each owner makes its own; nothing but the registry's credentials is
// shared between them.

#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/gs/GSRequest.h"
#include "transfer/CloudCredentials.h"
#include "util/path/CloudPath.h"

using GSConnection = CloudConnection<GSRequest, GSCredentials>;

// With the agent's transport unless one is given (tests give their own pool
// and clock); the agent's is read now, not when the owner was made: the
// network may have restarted since.
inline std::shared_ptr<GSConnection> MakeGSConnection(const CloudPathT<std::string>& path,
                                                      const std::optional<CloudTransport>& transport) {
    return std::make_shared<GSConnection>(path, transport ? *transport : CloudTransport::Agent());
}
