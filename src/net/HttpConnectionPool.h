#pragma once
// The process-wide pool of HTTP client connections, made by the torrent
// session over the core settings. This build has no HTTP client: the pool
// holds no connections and says so once in the log.
//
// Threads: made, stopped and destroyed on the core thread.

#include <memory>

class TransferSettings;

class HttpConnectionPool {
public:
    explicit HttpConnectionPool(std::shared_ptr<TransferSettings> settings);
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // Closes its connections and waits until they are closed.
    void Stop();

private:
    std::shared_ptr<TransferSettings> settings_;
};
