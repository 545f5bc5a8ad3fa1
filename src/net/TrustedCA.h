#pragma once
// The trusted certificate authorities of every TLS context the agent makes
// (HTTPS connections, the console connection). Each location is read into a
// certificate store once per process; later contexts share that store, so a
// connection never searches or parses the CA bundle again.
//
// Threads: any. The stores and the loader are guarded by one lock, held
// while a location is read; a shared store is only read afterwards (the TLS
// library locks its own lookups).

#include <functional>
#include <string>

struct ssl_ctx_st;

// Fills the context's trusted CAs. An empty path searches the system's
// default locations and takes the first one present; a relative path is
// joined to the storage folder; a file is read as a CA bundle, a folder as a
// hashed CA folder. The outcome is only logged: a context that got no store
// trusts no CA. A location the library refused is tried again next time.
void LoadTrustedCA(ssl_ctx_st* ctx, const std::string& path);

// A loader that replaces LoadTrustedCA for every context (tests trust their
// own CA this way). Exchanges it for the given one (empty: none) and returns
// the previous one. Nothing in the agent installs one.
using TrustedCALoader = std::function<void(ssl_ctx_st* ctx)>;
TrustedCALoader SetTrustedCALoader(TrustedCALoader loader);
