#pragma once
// The XML document of a successful S3 reply, for the requests that read
// one. A 2xx reply is not yet a success: copies and completions may answer
// 200 and fail later with an error document in the body, and a body may
// end early. What lacks the element a request reads is turned into an
// error value, with the provider's code when the body names one.
//
// Threads: a value of the thread that handles the reply.

#include <string_view>

#include "cloud/CloudXml.h"

class CloudResponse;
class HttpServerResponse;

class S3ReplyDocument {
public:
    // Parses the reply's body; Root is the top element when its local name
    // is `root` (or `alternative`, when given), else null.
    S3ReplyDocument(const HttpServerResponse& reply, std::string_view root, std::string_view alternative = {});
    S3ReplyDocument(const S3ReplyDocument&) = delete;
    S3ReplyDocument& operator=(const S3ReplyDocument&) = delete;

    const CloudXmlNode* Root() const { return root_; }
    // Whether the body was well-formed XML.
    bool Parsed() const { return parsed_; }

    // Makes the response an error (SE_FS_CLOUD_ERROR, the reply's status
    // kept): an error document gives its Code and Message, anything else a
    // message that names what is missing.
    void Fail(CloudResponse& response, std::string_view missing) const;

private:
    CloudXmlDocument document_;
    bool parsed_ = false;
    const CloudXmlNode* root_ = nullptr;
};
