/*
 * Turns the three bucket operations into signed HTTP requests and stores each reply as a typed
 * response. A build call picks the method, HEAD, PUT or DELETE, and hands over to
 * BuildSignedRequest; creation also sends an XML body made from the region. There is no paging:
 * OnResponse replaces the whole response and returns true, which ends the exchange even when the
 * reply is an error.
 */
#include "cloud/s3/requests/S3BucketRequests.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <memory>

#include "net/http/HttpIncomingMessage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kS3DocumentNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

HttpRequest S3HeadBucketRequest::BuildHttpRequest(const S3Credentials& credentials) {
    return BuildSignedRequest(HTTP_HEAD, credentials);
}

bool S3HeadBucketRequest::OnResponse(HttpServerResponse& reply) {
    S3HeadBucketResponse parsed(reply);
    parsed.server = reply.GetHeader("Server");
    response = std::move(parsed);
    return true;
}

std::string S3CreateBucketRequest::ConfigurationDocument(const std::string& region) {
    // An empty text here makes BuildHttpRequest send a PUT with a body of zero bytes.
    if (region == kS3GlobalRegion) return std::string();
    // On the heap: the pool inside is larger than a stack frame should be.
    auto owned = std::make_unique<rapidxml::xml_document<char>>();
    rapidxml::xml_document<char>& document = *owned;
    rapidxml::xml_node<char>* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    declaration->append_attribute(document.allocate_attribute("encoding", "UTF-8"));
    document.append_node(declaration);
    rapidxml::xml_node<char>* root = document.allocate_node(rapidxml::node_element, "CreateBucketConfiguration");
    root->append_attribute(document.allocate_attribute("xmlns", kS3DocumentNamespace));
    // rapidxml nodes keep pointers, not copies, so the region is copied into the document's pool,
    // while the literals can be used as they are. The 0 lets rapidxml measure the element name
    // itself.
    root->append_node(document.allocate_node(rapidxml::node_element, "LocationConstraint",
                                             document.allocate_string(region.c_str(), region.size()), 0,
                                             region.size()));
    document.append_node(root);
    std::string text;
    rapidxml::print(std::back_inserter(text), document);
    return text;
}

HttpRequest S3CreateBucketRequest::BuildHttpRequest(const S3Credentials& credentials) {
    // Without a bucket name the request would no longer address a bucket, so this is checked
    // before anything is signed.
    if (credentials.bucket.empty())
        ReportAssertFailure(QS_ASSERT_SOURCE("cloud/s3/requests/S3CreateBucketRequest"), __LINE__, kAssertCode);
    const std::string body = ConfigurationDocument(credentials.region);
    return BuildSignedRequest(HTTP_PUT, reinterpret_cast<const uint8_t*>(body.data()), body.size(), credentials);
}

bool S3CreateBucketRequest::OnResponse(HttpServerResponse& reply) {
    response = S3CreateBucketResponse(reply);
    return true;
}

HttpRequest S3DeleteBucketRequest::BuildHttpRequest(const S3Credentials& credentials) {
    if (credentials.bucket.empty())
        ReportAssertFailure(QS_ASSERT_SOURCE("cloud/s3/requests/S3DeleteBucketRequest"), __LINE__, kAssertCode);
    return BuildSignedRequest(HTTP_DELETE, credentials);
}

bool S3DeleteBucketRequest::OnResponse(HttpServerResponse& reply) {
    response = S3DeleteBucketResponse(reply);
    return true;
}
