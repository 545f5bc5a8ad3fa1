#pragma once
// How APIv1 handlers read their parameters: presence, texts and flags.
//
// Threads: any (they only read the dictionary).

#include <cstdlib>
#include <string>

#include "util/bencode/bencoding.h"

namespace SyncApi {

inline bool Has(const BencodedDict& params, const char* key) { return params.Get(key) != nullptr; }
inline bool Has(const BencodedDict* params, const char* key) { return params->Get(key) != nullptr; }

// The parameter's text; empty when it is absent or no text.
inline const std::string& Text(const BencodedDict& params, const char* key) { return params.GetString(key); }
inline const std::string& Text(const BencodedDict* params, const char* key) { return params->GetString(key); }

// A flag: the text read with atoi, non-zero true; absent false.
inline bool Flag(const BencodedDict* params, const char* key) {
    return Has(params, key) && atoi(Text(params, key).c_str()) != 0;
}

}  // namespace SyncApi
