#pragma once
// The connection every Azure Files listing, lookup and handle sends its
// requests through, made for the account and share a cloud path names (its
// storage key "account/share"). Each owner makes its own; nothing but the
// registry's credentials is shared between them.

#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/af/AfRequest.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPath.h"

using AfConnection = CloudConnection<AfRequest, AfCredentials>;

// With the agent's transport unless one is given (tests give their own pool
// and clock); the agent's is read now, not when the owner was made: the
// network may have restarted since.
inline std::shared_ptr<AfConnection> MakeAfConnection(const CloudPathT<std::string>& path,
                                                      const std::optional<CloudTransport>& transport) {
    return std::make_shared<AfConnection>(path, transport ? *transport : CloudTransport::Agent());
}
