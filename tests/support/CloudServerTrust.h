#pragma once
// Makes the agent's HTTP client trust one CA file, in place of the system's
// store, while the object lives: the certificates are still checked in
// full (chain and host name), against that CA only. AgentTrustingOnly does
// the same for an agent process. ScopedLoopbackNames makes a test's server
// names (gs.test) resolve to 127.0.0.1.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/DebugOptions.h"
#include "net/TrustedCA.h"
#include "net/util/DnsResolver.h"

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

// Makes the names (and every name below them) resolve to 127.0.0.1 in this
// process while the object lives, through the debug options' loopback
// names, as "loopback_names" of debug.txt does in an agent process. The
// resolver() hands the answers over on its own worker: a test's core link
// lends it to the network (GetDnsResolver), which has no core thread to
// complete on.
class ScopedLoopbackNames {
public:
    explicit ScopedLoopbackNames(std::vector<std::string> names) {
        CreateDebugOptions();
        GetDebugOptions()->SetLoopbackNames(std::move(names));
        // Answers are delivered on the worker, as while a core thread
        // blocks; the queue only takes the emptied jobs back.
        queue_ = resolver_->RegisterQueue([] {});
        resolver_->SetDefaultQueue(static_cast<int32_t>(queue_), [] { return true; });
    }
    ~ScopedLoopbackNames() {
        GetDebugOptions()->SetLoopbackNames({});
        resolver_->ProcessQueue(queue_);
        resolver_->UnregisterQueue(queue_);
    }
    ScopedLoopbackNames(const ScopedLoopbackNames&) = delete;
    ScopedLoopbackNames& operator=(const ScopedLoopbackNames&) = delete;

    const std::shared_ptr<DnsResolver>& resolver() const { return resolver_; }

private:
    std::shared_ptr<DnsResolver> resolver_ = std::make_shared<DnsResolver>();
    uint32_t queue_ = 0;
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
