/*
 * Examines, creates or deletes the bucket named by the credentials, each with one signed request
 * that has an empty path and no body. Every reply, an error too, completes the exchange, so
 * callers must check the response for failure.
 */
#include "cloud/gs/requests/GSBucketRequests.h"

#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/print/LogPrint.h"

HttpRequest GSHeadBucketRequest::BuildHttpRequest(const GSCredentials& credentials) {
    return MakeSignedRequest(HTTP_HEAD, credentials);
}

bool GSHeadBucketRequest::OnResponse(HttpServerResponse& reply) {
    GSHeadBucketResponse parsed(reply);
    parsed.server = reply.GetHeader("Server");
    // Replaces the response as a whole, so nothing from an earlier attempt remains and no Reset is
    // needed.
    response = std::move(parsed);
    return true;
}

HttpRequest GSCreateBucketRequest::BuildHttpRequest(const GSCredentials& credentials) {
    // Without a bucket name the URL would address the service itself.
    if (credentials.bucket.empty())
        ReportAssertFailure(QS_ASSERT_SOURCE("cloud/gs/requests/GSCreateBucketRequest"), __LINE__, kAssertCode);
    return MakeSignedRequest(HTTP_PUT, credentials);
}

bool GSCreateBucketRequest::OnResponse(HttpServerResponse& reply) {
    response = GSCreateBucketResponse(reply);
    return true;
}

HttpRequest GSDeleteBucketRequest::BuildHttpRequest(const GSCredentials& credentials) {
    if (credentials.bucket.empty())
        ReportAssertFailure(QS_ASSERT_SOURCE("cloud/gs/requests/GSDeleteBucketRequest"), __LINE__, kAssertCode);
    return MakeSignedRequest(HTTP_DELETE, credentials);
}

bool GSDeleteBucketRequest::OnResponse(HttpServerResponse& reply) {
    response = GSDeleteBucketResponse(reply);
    return true;
}
