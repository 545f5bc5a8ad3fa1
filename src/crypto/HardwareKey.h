#pragma once
// A key bound to the machine: SHA-256 of the machine identity and a fixed salt.

#include <cstddef>

#include "crypto/Secrets.h"

// The first `length` (at most 32) bytes of the key. Without a machine identity
// the key is random and *machineBound is set false.
Secrets::Blob GetHWIDKey(size_t length, bool* machineBound = nullptr);

// The same, reading the identity from the given files, first readable one wins.
Secrets::Blob GetHWIDKeyFrom(size_t length, const char* const* paths, size_t pathCount,
                             bool* machineBound);
