/*
 * Turns the reply of a failed exchange into an ErrorInfo with the provider's own code and message.
 * The status rule runs first, a transport error then overrides its code, and only a reply that
 * failed in either way has its body read, as XML before JSON. Without a usable body the status
 * line or the transport text serves as the message.
 */
#include "cloud/CloudResponse.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "cloud/CloudXml.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

// 403 and 404 set only system_error and leave code alone; 503 sets code, and 204 sets nothing but
// http_status.
void ApplyCloudStatus(ErrorInfo& error, int status) {
    if (status == 404) error.system_error = ENOENT;
    else if (status == 403) error.system_error = EACCES;
    else if (status < 200 || status > 299) error.code = SE_FS_CLOUD_ERROR;
    error.http_status = status;
}

// False when the body is XML without an "Error" root: no JSON reading follows.
bool ReadCloudXmlError(const std::string& body, CloudResponse& response) {
    CloudXmlDocument document;
    // A body that does not parse as XML returns true, which sends the caller on to the JSON
    // reading.
    if (!document.Parse(body)) return true;
    const CloudXmlNode* root = document.Root();
    if (!root || CloudXmlLocalName(root) != "Error") return false;
    CloudXmlChildText(root, "Code", &response.providerError);
    CloudXmlChildText(root, "Message", &response.error.message);
    return true;
}

// The member's text when it is a non-empty string.
const std::string* CloudJsonText(const BencodedDict& object, const char* key) {
    const BencEntity* value = object.Get(key);
    if (!value || value->GetType() != BENC_STRING || value->GetString().empty()) return nullptr;
    return &value->GetString();
}

void ReadCloudJsonError(const std::string& body, CloudResponse& response) {
    const BencEntity parsed = BencJson::FromJson(body);
    if (parsed.GetType() != BENC_DICT) return;
    const auto& object = static_cast<const BencodedDict&>(parsed);
    const BencEntity* nested = object.Get("error");
    // The nested form {"error": {"code": ..., "message": ...}} is tried first; otherwise "error"
    // itself is the code, with "error_description" as its message.
    if (nested && nested->GetType() == BENC_DICT) {
        const auto& error = static_cast<const BencodedDict&>(*nested);
        if (const std::string* code = CloudJsonText(error, "code")) response.providerError = *code;
        if (const std::string* message = CloudJsonText(error, "message")) response.error.message = *message;
        return;
    }
    if (const std::string* code = CloudJsonText(object, "error")) response.providerError = *code;
    if (const std::string* message = CloudJsonText(object, "error_description")) response.error.message = *message;
}

// A provider's text as one bounded log field: line breaks and other
// controls become blanks, so no text can forge a line of its own.
std::string CloudLogField(std::string_view text) {
    std::string out(text.substr(0, kCloudLogTextLimit));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // A text of 300 bytes becomes its first 256 bytes plus the dots.
    if (text.size() > kCloudLogTextLimit) out += "...";
    return out;
}

}  // namespace

CloudResponse::CloudResponse(const HttpServerResponse& reply) {
    const int status = reply.status;
    ApplyCloudStatus(error, status);
    const uint64_t transport = reply.errorCode;
    // Comes after the status rule so that a 200 whose transfer broke still counts as an error.
    if (transport != 0) error.code = transport;
    if (transport == 0 && status >= 200 && status <= 299) return;

    const std::string body = reply.GetBodyAsString();
    if (!body.empty() && transport != SE_HTTP_CLIENT_INCOMPLETE_BODY) {
        if (ReadCloudXmlError(body, *this)) ReadCloudJsonError(body, *this);
    } else {
        error.message = !reply.statusText.empty() ? reply.statusText : reply.errorText;
    }
    // A 404 is left out of the log but stays in error for the caller.
    if (status != 404 && error.HasError()) {
        // Only this copy is shortened; the caller keeps the full message.
        ErrorInfo logged = error;
        logged.message = CloudLogField(error.message);
        LogPrintAlways("CloudResponse error: %s, %s", logged.ToString().c_str(),
                       CloudLogField(providerError).c_str());
    }
}

ErrorInfo CloudErrorFromStatus(int status) {
    ErrorInfo error;
    ApplyCloudStatus(error, status);
    return error;
}
