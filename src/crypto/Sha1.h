#pragma once

#include <memory>

#include "crypto/BaseHash.h"

// A new SHA-1 hash (20-byte digest). Cannot fail.
std::unique_ptr<BaseHash> Sha1Factory();
