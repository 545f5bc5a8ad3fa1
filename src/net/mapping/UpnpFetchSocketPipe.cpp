#include "net/mapping/UpnpFetchSocketPipe.h"

#include <utility>

#include "net/ConnectionPool.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

bool ServiceThreadConfig::Post(std::function<void()> fn) {
    ConnectionPool* pool = pool_();
    if (pool == nullptr || pool->stopped()) return false;
    pool->QueueNT(std::move(fn));
    return true;
}

bool ServiceThreadConfig::IsRunning() {
    ConnectionPool* pool = pool_();
    return pool != nullptr && !pool->stopped();
}

void ServiceThreadConfig::AddTimer(std::shared_ptr<ThreadTimer>) {
    ReportAssertFailure(QS_ASSERT_SOURCE("net/mapping/upnp2"), 63, kAssertCode);
}

bool ServiceThreadConfig::IsCurrentThread() {
    ConnectionPool* pool = pool_();
    return pool != nullptr && pool->IsNetworkThread();
}

std::shared_ptr<HttpClientConnection> UpnpFetchSocketPipe::Send(ConnectionPool* pool, ServiceThreadConfig* config,
                                                                const UpnpRequest& request,
                                                                std::function<void(UpnpResponse&&)> done) {
    HttpRequest http(request.post ? HTTP_POST : HTTP_GET, request.url);
    if (request.post) {
        ByteVector body(request.body);
        http.SetBody(std::move(body), CONTENT_TYPE_OCTET_STREAM);
    }
    // After the body: header names match in any case, so the SOAP content
    // type replaces the one the body set.
    for (const auto& [name, value] : request.headers) http.SetHeader(name, value);
    std::shared_ptr<HttpClientConnection> connection =
        HttpClientConnection::MakeShared(new UpnpFetchSocketPipe(pool, config));
    connection->SendRequest(std::move(http), [done = std::move(done)](HttpClientConnection& c) {
        const std::shared_ptr<HttpServerResponse> reply = c.TakeResult();
        UpnpResponse response;
        response.transportError = reply->errorCode != 0;
        response.status = reply->status;
        response.statusText = reply->errorCode != 0 ? reply->errorText : reply->statusText;
        response.body = reply->GetBodyAsString();
        done(std::move(response));
    });
    return connection;
}
