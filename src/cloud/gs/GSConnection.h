#pragma once
// The connection every Google Storage listing, lookup and handle sends its
// requests through, made for the bucket a cloud path names (its storage
// key). Each owner makes its own; nothing but the registry's credentials is
// shared between them. No retry rule of its own: a 429 is one more
// repeatable failure.

#include "cloud/CloudConnection.h"
#include "cloud/gs/GSRequest.h"
#include "core/transfer/CloudCredentials.h"

using GSConnection = CloudConnection<GSRequest, GSCredentials>;
