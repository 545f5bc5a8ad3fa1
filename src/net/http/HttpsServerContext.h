#pragma once
// The one TLS context every accepted HTTPS connection of the process is
// made from: certificate and key installed, the trusted CAs (for the client
// certificates the server asks for), the server's session cache. A
// connection then costs only its own TLS state, and the session cache
// serves more than one connection.
//
// The context is built for one pair of PEM files (both empty: the
// certificate generated once per process) and kept. It is built again only
// when another pair is asked for or a file of the pair changed on disk
// (device, inode, size or modification time); a change that does not load
// keeps the last good context of that pair, logged once.
//
// Threads: any. The kept context is guarded by one lock, held while it is
// built; a context handed out is shared and only read afterwards (the TLS
// library locks its session cache).

#include <string>

struct ssl_ctx_st;

// A reference to the server context for the pair, which the caller releases
// (SSL_CTX_free); null when the pair cannot serve: one path without the
// other, a file that does not load as PEM, a key that does not match its
// certificate (each logged), or the generated certificate failed.
ssl_ctx_st* AcquireHttpsServerContext(const std::string& certificateFile, const std::string& privateKeyFile);
