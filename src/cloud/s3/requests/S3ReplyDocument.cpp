/*
 * Parses a reply's body and exposes its top element only when it has an expected name. Callers
 * test Root and, on null or a missing child, call Fail, which tells apart the service's own error
 * document, XML of another kind and a body that is not XML.
 */
#include "cloud/s3/requests/S3ReplyDocument.h"

#include <string>

#include "cloud/CloudResponse.h"
#include "net/http/HttpIncomingMessage.h"

S3ReplyDocument::S3ReplyDocument(const HttpServerResponse& reply, std::string_view root,
                                 std::string_view alternative) {
    parsed_ = document_.Parse(std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()));
    if (!parsed_ || !document_.Root()) return;
    const std::string_view name = CloudXmlLocalName(document_.Root());
    // root_ points into document_, so it must not outlive this object.
    if (name == root || (!alternative.empty() && name == alternative)) root_ = document_.Root();
}

void S3ReplyDocument::Fail(CloudResponse& response, std::string_view missing) const {
    response.error.code = SE_FS_CLOUD_ERROR;
    const CloudXmlNode* top = parsed_ ? document_.Root() : nullptr;
    if (top && CloudXmlLocalName(top) == "Error") {
        CloudXmlChildText(top, "Code", &response.providerError);
        if (!CloudXmlChildText(top, "Message", &response.error.message) || response.error.message.empty())
            response.error.message = "The service reported an error in a successful reply";
        return;
    }
    response.error.message = parsed_ ? "Reply without " + std::string(missing) : "Reply is not well-formed XML";
}
