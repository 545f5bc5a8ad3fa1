#pragma once
// The connection every Azure Blob listing, lookup and handle sends its
// requests through, made for the account and container a cloud path names
// (its storage key "account/container"). Each owner makes its own; nothing
// but the registry's credentials is shared between them.

#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/azure/AzRequest.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPath.h"

using AzConnection = CloudConnection<AzRequest, AzCredentials>;

// With the agent's transport unless one is given (tests give their own pool
// and clock); the agent's is read now, not when the owner was made: the
// network may have restarted since.
inline std::shared_ptr<AzConnection> MakeAzConnection(const CloudPathT<std::string>& path,
                                                      const std::optional<CloudTransport>& transport) {
    return std::make_shared<AzConnection>(path, transport ? *transport : CloudTransport::Agent());
}
