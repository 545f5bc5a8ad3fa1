/*
 * Installs a fixed 32-byte key with its digest on construction and an empty key on destruction,
 * without restoring an earlier one, so holders must not overlap.
 */
#pragma once
// A known master key for the process while a test holds it.

#include "crypto/AppSecrets.h"
#include "crypto/Hashes.h"
#include "util/memory/ByteVector.h"

class CloudMasterKey {
public:
    CloudMasterKey() : key_(32) {
        // The cast wraps modulo 256: bytes run 3, 14, 25 and end at 88.
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 11 + 3);
        ByteVector digest(Sha2::kDigestSize);
        Sha2().Update(key_.data(), key_.size()).Final(digest.data(), digest.size());
        installed_ = GetAppSecrets().InstallKey(key_, digest);
    }
    ~CloudMasterKey() { GetAppSecrets().InstallKey(ByteVector(), ByteVector()); }
    CloudMasterKey(const CloudMasterKey&) = delete;
    CloudMasterKey& operator=(const CloudMasterKey&) = delete;
    bool installed() const { return installed_; }

private:
    ByteVector key_;
    bool installed_ = false;
};
