#include "net/TrustedCA.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/RsaKey.h"
#include "util/SyncPlatformApi.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"

namespace {

struct TrustedCALocation {
    const char* path;
    bool folder;
};

// Tried in this order; the first one present ends the search.
constexpr TrustedCALocation kTrustedCADefaults[] = {
    {"/etc/ssl/certs/ca-certificates.crt", false}, {"/etc/pki/tls/certs/ca-bundle.crt", false},
    {"/usr/share/ssl/certs/ca-bundle.crt", false}, {"/usr/local/share/certs/ca-root.crt", false},
    {"/etc/ssl/cert.pem", false},                  {"/etc/ssl/certs/", true},
};

struct TrustedCAState {
    std::mutex lock;
    TrustedCALoader loader;
    // Keyed by the resolved path ("" for the default search); a null store:
    // the default search found nothing, which is kept too.
    std::map<std::string, X509_STORE*> stores;
};

// Never destroyed: contexts made by threads still running at exit share its stores.
TrustedCAState& TrustedCAShared() {
    static TrustedCAState* const state = new TrustedCAState;
    return *state;
}

// Reads one location into a new store; null when the library refused it.
X509_STORE* TrustedCARead(const std::string& path, bool folder) {
    ERR_clear_error();
    X509_STORE* store = X509_STORE_new();
    const bool loaded = store != nullptr && (folder ? X509_STORE_load_path(store, path.c_str())
                                                    : X509_STORE_load_file(store, path.c_str())) == 1;
    if (loaded) {
        LogPrint(LOG_TLS, "OpenSSL: Loaded X509 trusted CA from \"%s\"", path.c_str());
        return store;
    }
    const unsigned long code = ERR_peek_error();
    const char* reason = ERR_reason_error_string(code);
    LogPrint(LOG_TLS, "Failed to load verify locations for %s: %d %s", path.c_str(),
             static_cast<int>(ERR_GET_REASON(code)), reason != nullptr ? reason : "");
    ERR_clear_error();
    X509_STORE_free(store);
    return nullptr;
}

X509_STORE* TrustedCASearchDefaults() {
    for (const TrustedCALocation& location : kTrustedCADefaults) {
        struct stat st {};
        if (stat(location.path, &st) != 0) continue;
        if (location.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        return TrustedCARead(location.path, location.folder);
    }
    LogPrint(LOG_TLS, "OpenSSL: can't find suitable trusted CA location");
    return nullptr;
}

std::string TrustedCAResolve(const std::string& given) {
    if (given.empty() || IsAbsolutePath(given.c_str())) return given;
    const std::string storage = PlatformApi::GetStorageFolder();
    return JoinPath(storage.data(), storage.size(), given);
}

// Null (logged) when the path names neither a file nor a folder or the
// library refused it.
X509_STORE* TrustedCAReadPath(const std::string& path) {
    struct stat st {};
    const int found = stat(path.c_str(), &st) == 0 ? 0 : errno;
    if (found != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        LogPrint(LOG_TLS, "Failed to load verify locations for %s: %s", path.c_str(),
                 found != 0 ? PlatformApi::ErrnoToString(found).c_str() : "not a file or a folder");
        return nullptr;
    }
    return TrustedCARead(path, S_ISDIR(st.st_mode));
}

}  // namespace

void LoadTrustedCA(SSL_CTX* ctx, const std::string& path) {
    if (ctx == nullptr) return;
    InitOpenSSLOnce();
    TrustedCAState& shared = TrustedCAShared();
    std::unique_lock<std::mutex> hold(shared.lock);
    if (shared.loader) {
        // Called without the lock: a loader may load a location itself.
        TrustedCALoader loader = shared.loader;
        hold.unlock();
        loader(ctx);
        return;
    }
    const std::string location = TrustedCAResolve(path);
    X509_STORE* store = nullptr;
    auto known = shared.stores.find(location);
    if (known != shared.stores.end()) {
        store = known->second;
    } else if (location.empty()) {
        store = TrustedCASearchDefaults();
        shared.stores.emplace(location, store);
    } else {
        store = TrustedCAReadPath(location);
        if (store != nullptr) shared.stores.emplace(location, store);
    }
    if (store != nullptr) SSL_CTX_set1_cert_store(ctx, store);
}

TrustedCALoader SetTrustedCALoader(TrustedCALoader loader) {
    TrustedCAState& shared = TrustedCAShared();
    std::lock_guard<std::mutex> hold(shared.lock);
    std::swap(shared.loader, loader);
    return loader;
}
