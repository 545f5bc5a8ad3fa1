#pragma once
// Makes the agent's HTTP client trust one CA file, in place of the system's
// store, while the object lives: the certificates are still checked in
// full (chain and host name), against that CA only.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "net/TrustedCA.h"

namespace testsupport {

class ScopedTrustedCA {
public:
    explicit ScopedTrustedCA(const std::string& caFile) : store_(X509_STORE_new()) {
        loaded_ = store_ != nullptr && X509_STORE_load_file(store_, caFile.c_str()) == 1;
        X509_STORE* store = loaded_ ? store_ : nullptr;
        previous_ = SetTrustedCALoader([store](SSL_CTX* ctx) {
            if (store != nullptr) SSL_CTX_set1_cert_store(ctx, store);
        });
    }
    ~ScopedTrustedCA() {
        SetTrustedCALoader(previous_);
        X509_STORE_free(store_);
    }
    ScopedTrustedCA(const ScopedTrustedCA&) = delete;
    ScopedTrustedCA& operator=(const ScopedTrustedCA&) = delete;

    bool loaded() const { return loaded_; }

private:
    X509_STORE* store_;
    bool loaded_ = false;
    TrustedCALoader previous_;
};

}  // namespace testsupport
