/*
 * Builds the server's replies and turns them into the bytes to send. Each constructor sets a
 * status, a reason and the same default headers, and those given content then add its type and the
 * body. Setters can change the reply until Serialize writes the status line, headers and body into
 * one buffer. The redirect and the invalid-request reply put client text into their output, so
 * each checks that text first and has a fallback when it does not pass.
 */
#include "net/http/ServerResponse.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "net/http/ServerHost.h"
#include "net/http/ServerRequest.h"
#include "util/bencode/bencoding.h"
#include "util/memory/Memory.h"

namespace {

constexpr size_t kServerResponseMaxCallback = 64;
constexpr const char* kServerResponseCacheControl = "no-cache, no-store, must-revalidate";

bool ServerResponseCallbackHead(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

// Digits and dots are allowed after the first character, so "app.cb1" passes while "1cb" and
// "cb(1)" do not.
bool ServerResponseCallbackTail(char c) { return ServerResponseCallbackHead(c) || (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

namespace HttpServer {

// Status 0 reads as 200. Null means the status has no phrase here, and callers then keep the
// reason they have.
const char* ServerReasonPhrase(int status) {
    switch (status) {
        case 0:
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return nullptr;
    }
}

// The size test comes before front(), which needs at least one character.
bool IsSafeScriptCallback(std::string_view name) {
    if (name.empty() || name.size() > kServerResponseMaxCallback || !ServerResponseCallbackHead(name.front()))
        return false;
    for (char c : name.substr(1))
        if (!ServerResponseCallbackTail(c)) return false;
    return true;
}

// ---- Any thread: building

Response::Response(int s) : status(s) {
    const char* phrase = ServerReasonPhrase(s);
    if (phrase != nullptr) reason = phrase;
    SetDefaultHeaders();
}

Response::Response(int s, const char* text) : status(s) {
    if (text != nullptr) reason = text;
    SetDefaultHeaders();
}

Response::Response(int s, const std::string& text) : status(s), reason(text) { SetDefaultHeaders(); }

// A null text gives an empty body, and a null content type an empty header value.
Response::Response(const char* text, const char* contentType) : Response(200) {
    SetBodyText(text != nullptr ? std::string_view(text) : std::string_view(), contentType);
}

Response::Response(const std::string& text, const char* contentType) : Response(200) {
    SetBodyText(text, contentType);
}

Response::Response(ByteVector&& bytes, const char* contentType) : Response(200) {
    SetHeader("Content-Type", contentType != nullptr ? contentType : "");
    SetBody(std::move(bytes), CONTENT_TYPE_NONE);
}

Response::Response(ByteVector&& bytes, const std::string& contentType) : Response(std::move(bytes), contentType.c_str()) {}

void Response::SetDefaultHeaders() {
    SetHeader("Cache-Control", kServerResponseCacheControl);
    SetHeader("Connection", "keep-alive");
    SetHeader("Content-Length", "0");
}

void Response::SetBodyText(std::string_view text, const char* contentType) {
    SetHeader("Content-Type", contentType != nullptr ? contentType : "");
    // An empty text allocates nothing and leaves the reply without a body, so the Content-Length
    // of 0 from the default headers stands.
    if (text.empty()) return;
    // The text is copied, so the caller's string may go away before the reply is sent. The block
    // is handed to the body together with its size as a heap pointer and is not freed here.
    void* block = MemAlloc(text.size());
    std::memcpy(block, text.data(), text.size());
    SetBody(Memory::ArenaSpan(static_cast<uint8_t*>(block), text.size(), Memory::Arena::Ptr::Heap(block, text.size())),
            CONTENT_TYPE_NONE);
}

// A given text wins over the standard phrase. With neither, only the number changes and the
// earlier reason stays.
void Response::SetStatus(int s, const char* text) {
    status = s;
    if (text != nullptr) {
        reason = text;
        return;
    }
    const char* phrase = ServerReasonPhrase(s);
    if (phrase != nullptr) reason = phrase;
}

void Response::AddLogAttachment() {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local structure, not one shared by the process, so replies can be built
    // on several threads at once.
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    char name[96];
    // The process id is padded to eight digits: 4242 gives "_00004242.log" after the time stamp.
    std::snprintf(name, sizeof(name), "QuenshardeSync%s_%08d.log", stamp, int(::getpid()));
    SetHeader("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
}

ByteVector Response::Serialize() const {
    const std::string code = std::to_string(status);
    // Counts exactly what is appended below, so the buffer need not grow: 9 for "HTTP/1.1 ", the
    // code, a space, the reason, its CR LF and the CR LF that closes the head. For "200 OK"
    // without headers or body that is 19 bytes. Each header adds 4 for its colon, space and CR LF;
    // anything new written below must be counted here too.
    size_t size = 9 + code.size() + 1 + reason.size() + 2 + 2 + body.length;
    for (const HttpHeaderMap::Field& field : headers) size += field.name.size() + 2 + field.value.size() + 2;
    ByteVector out;
    out.reserve(size);
    auto append = [&out](std::string_view text) { out.Append(reinterpret_cast<const uint8_t*>(text.data()), text.size()); };
    append("HTTP/1.1 ");
    append(code);
    append(" ");
    append(reason);
    append("\r\n");
    for (const HttpHeaderMap::Field& field : headers) {
        append(field.name);
        append(": ");
        append(field.value);
        append("\r\n");
    }
    append("\r\n");
    if (body.length != 0) out.Append(body.data, size_t(body.length));
    return out;
}

Response Response::MakeRedirect(const Request& request, std::string_view path, std::string_view listenHostPort) {
    Response redirect(301);
    redirect.RemoveCacheControl();
    const std::string* host = request.headers.Find("Host");
    std::string location = "https://";
    // The client's Host, port included, is used only when it names this machine. Otherwise the
    // listen address stands in, so a forged header cannot send the browser to another site.
    if (host != nullptr && HostNamesThisServer(*host))
        location += *host;
    else
        location += listenHostPort;
    // The path is joined directly to the host, so the caller must pass it with its leading slash.
    location += path;
    redirect.SetHeader("Location", location);
    redirect.SetHeader("Connection", "close");
    return redirect;
}

Response Response::InvalidRequestReply(const BencodedDict& params) {
    const BencEntity* callback = params.Get("callback");
    // A callback of "app.cb" is answered with status 200 and the script app.cb('invalid request').
    // One that is missing, not a string or not a plain name gets the 400 below.
    if (callback != nullptr && callback->GetType() == BENC_STRING && IsSafeScriptCallback(callback->GetString())) {
        // Only a plain name is echoed: anything else would run the client's
        // text as script on this origin.
        Response call(callback->GetString() + "('invalid request')", "application/javascript");
        // Keeps the browser from guessing another type for a body that carries client text.
        call.SetHeader("X-Content-Type-Options", "nosniff");
        call.RemoveCacheControl();
        return call;
    }
    Response refusal(400, "Invalid request");
    refusal.RemoveCacheControl();
    return refusal;
}

}  // namespace HttpServer
