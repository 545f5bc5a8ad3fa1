#pragma once
// The connection every OneDrive request of a listing is sent through, made
// for the tenant, site and drive a cloud path names. It takes a fresh copy
// of the stored record whenever its own needs refreshing, postpones
// requests while the token or the ids are not resolved, and hands a
// renewal's error on to the request.

#include <memory>
#include <optional>
#include <string>

#include "cloud/CloudConnection.h"
#include "cloud/od/requests/ODRequest.h"
#include "core/transfer/CloudCredentials.h"

using ODConnection = CloudConnection<ODRequest, ODCredentials>;
