#pragma once
// Makes the agent's HTTP client trust one CA file, in place of the system's
// store, while the object lives: the certificates are still checked in
// full (chain and host name), against that CA only. AgentTrustingOnly does
// the same for an agent process.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <string>
#include <vector>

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

// The program and the arguments before the agent's own that start agent in
// a mount namespace of its own where the system's CA bundle, the first
// location the agent's HTTP client reads, is caFile: the agent trusts that
// CA alone and nothing else on the machine changes. Without root the
// namespace comes with a user namespace of its own.
inline std::string AgentTrustingOnly(const std::string& caFile, const std::string& agent,
                                     std::vector<std::string>* args) {
    *args = {"--mount", "--propagation", "private"};
    if (::geteuid() != 0) args->insert(args->begin(), {"--user", "--map-root-user"});
    args->insert(args->end(), {"/bin/sh", "-c",
                               "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && shift && exec \"$@\"",
                               "sh", caFile, agent});
    return "/usr/bin/unshare";
}

}  // namespace testsupport
