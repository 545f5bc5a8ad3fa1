/*
 * Turns the bytes of one HTTP request into a method, path, parameters, credentials and form
 * arguments. ParseStartLine takes the request line and then lets the header lines be read; OnHead
 * parses the query and the credentials and runs the head check while the body is still to come.
 * After delivery, GetParam reads the stored parameters, and ParseBody decodes the body anew on
 * each call into a dictionary of the caller. A refusal ends in Fail, which may destroy the
 * request, so no member may be touched after it.
 */
#include "net/http/ServerRequest.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include "crypto/Secrets.h"
#include "util/bencode/BencTree.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr const char* kServerRequestSource = QS_ASSERT_SOURCE("net/http/ServerRequest");
constexpr std::string_view kServerRequestDisposition = "content-disposition:";
constexpr std::string_view kServerRequestBoundary = "boundary=";
constexpr std::string_view kServerRequestName = "name=";

bool ServerRequestIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view ServerRequestTrimLeft(std::string_view text) {
    while (!text.empty() && ServerRequestIsBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view ServerRequestTrimRight(std::string_view text) {
    while (!text.empty() && ServerRequestIsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The size is compared first, so a text shorter than the prefix never matches.
bool ServerRequestStartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && HttpHeaderNameEquals(text.substr(0, prefix.size()), prefix);
}

// A name given more than once collects its values in a list.
void ServerRequestAddField(BencodedDict& arguments, const std::string& name, std::string_view value) {
    BencEntity text;
    text.SetStringMove(std::string(value));
    BencEntity* existing = arguments.Get(name);
    if (existing == nullptr) {
        arguments.Emplace(name, std::move(text));
    } else if (existing->GetType() == BENC_LIST) {
        static_cast<BencodedList*>(existing)->Append(std::move(text));
    } else {
        // The old value is moved into the list before its slot is overwritten, which keeps the
        // order of arrival: a=1 followed by a=2 gives the list 1, 2. A value the caller already
        // had under that name is kept as the first element in the same way.
        BencodedList values;
        values.Append(std::move(*existing));
        values.Append(std::move(text));
        *existing = std::move(values);
    }
}

// The name of a "content-disposition:" line, or nothing; the last "name="
// given wins.
std::optional<std::string> ServerRequestFieldName(std::string_view line) {
    // A line that ends right after the colon has no room for a name and is turned away here too.
    if (line.size() <= kServerRequestDisposition.size() ||
        !ServerRequestStartsWithNoCase(line, kServerRequestDisposition))
        return std::nullopt;
    std::optional<std::string> name;
    std::string_view rest = line.substr(kServerRequestDisposition.size());
    // A text of n characters splits into at most n + 1 pieces, so this limit never leaves two
    // pieces joined.
    for (std::string_view piece : SplitToViews(rest, ';', rest.size() + 1)) {
        piece = ServerRequestTrimLeft(piece);
        // The match is made at the start of the piece, so "filename=" is not taken for "name=".
        if (piece.substr(0, kServerRequestName.size()) != kServerRequestName) continue;
        std::string_view value = piece.substr(kServerRequestName.size());
        // The size test keeps a lone quote from being counted as both the opening and the closing
        // one.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        name = std::string(value);
    }
    return name;
}

// One part between two delimiters, leading blanks already removed.
void ServerRequestParsePart(std::string_view part, BencodedDict& arguments) {
    std::optional<std::string> name;
    size_t at = 0;
    while (at < part.size()) {
        size_t lf = part.find('\n', at);
        const size_t end = lf == std::string_view::npos ? part.size() : lf;
        // Trimming drops the CR as well, so a line holding only CR LF is seen as empty below.
        const std::string_view line = ServerRequestTrimRight(part.substr(at, end - at));
        const size_t next = lf == std::string_view::npos ? part.size() : lf + 1;
        if (!name) {
            name = ServerRequestFieldName(line);
        } else if (line.empty()) {
            // Nothing after the empty line means no value, and no field is added. A field
            // submitted empty still has the CR LF and dashes of the next delimiter here, and is
            // added as an empty string.
            if (lf == std::string_view::npos || next >= part.size()) return;
            std::string_view value = part.substr(next);
            // The CR LF and the dashes before the next delimiter belong to
            // the delimiter, not to the value.
            if (value.ends_with("\r\n--"))
                value.remove_suffix(4);
            else if (value.ends_with("\n--"))
                value.remove_suffix(3);
            ServerRequestAddField(arguments, *name, value);
            return;
        }
        at = next;
    }
}

}  // namespace

namespace HttpServer {

// ---- Network thread: reading

Request::Request(Completion onComplete, ConnectionPool* pool) : HttpIncomingMessage(std::move(onComplete), pool) {}

// The password is wiped here because it stays in memory as plain text for the whole life of the
// request.
Request::~Request() { Secrets::WipeString(password); }

void Request::RefuseRequestLine(int status, const char* text) {
    recordedStatus = status;
    // The completion runs inside and may destroy the request.
    Fail(text);
}

bool Request::ParseStartLine(std::span<uint8_t>& data) {
    // False lets the reader go on to the header lines with the same data, which is also the answer
    // on each call after the request line was read.
    if (requestLineRead_) return false;
    std::string_view line;
    LineResult got = TakeLine(data, &line, kMaxHttpHeaderBlock);
    if (got == LineResult::kNone) return true;
    // One leading empty line is forgiven, so the recursion goes one level deep at most. A second
    // one falls through with no words and is refused with 400.
    if (got == LineResult::kReady && line.empty() && !skippedEmptyLine_) {
        // A client may end a body with an extra CRLF; the next request
        // follows it.
        skippedEmptyLine_ = true;
        DoneWithLine();
        return ParseStartLine(data);
    }
    // Set before any refusal, so that HasRequestLine is already true when the completion runs.
    requestLineRead_ = true;
    if (got == LineResult::kTooLong) {
        // The line is finished with before the refusal, since the request may be gone when
        // RefuseRequestLine returns. The other refusals below keep the same order.
        DoneWithLine();
        RefuseRequestLine(400, "Bad Request");
        return true;
    }
    // Method, path and the rest of the line as the version: a fourth word
    // makes the version longer than eight bytes.
    std::string_view words[3];
    size_t count = 0;
    const size_t first = line.find(' ');
    if (!line.empty()) {
        words[0] = line.substr(0, first);
        count = 1;
    }
    if (first != std::string_view::npos) {
        const size_t second = line.find(' ', first + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from
        // position 4.
        words[1] = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
        if (second == std::string_view::npos) {
            if (!words[1].empty()) count = 2;
        } else {
            words[2] = line.substr(second + 1);
            count = words[2].empty() ? 2 : 3;
        }
    }
    if (count != 3) {
        DoneWithLine();
        RefuseRequestLine(400, "Bad Request");
        return true;
    }
    method = HttpMethodFromText(words[0]);
    if (method == HTTP_INVALID) {
        DoneWithLine();
        RefuseRequestLine(405, "Method Not Allowed");
        return true;
    }
    // Two spaces after the method make the second word empty while the count still reaches three,
    // so this case needs its own test.
    if (words[1].empty()) {
        DoneWithLine();
        RefuseRequestLine(400, "Bad Request");
        return true;
    }
    // The words are views of the line just taken: the path is copied and the version compared
    // before DoneWithLine, and no view is read after it.
    path.assign(words[1]);
    const std::string_view version = words[2];
    // A count of three means the version is not empty, so back() is valid. The digit is stored
    // before the version is checked and has meaning only when the version is known.
    minorVersion = version.back() - '0';
    const bool known = version == "HTTP/1.1" || version == "HTTP/1.0";
    DoneWithLine();
    if (!known) {
        RefuseRequestLine(505, "HTTP Version Not Supported");
        return true;
    }
    // The header lines follow in the same call.
    return false;
}

bool Request::OnHead() {
    // The query and the credentials come first because the head check may decide by them. Without
    // a check every head is accepted.
    ParseQuery();
    ParseCredentials();
    if (!headCheck_ || headCheck_(*this)) return true;
    // The completion runs inside and may destroy the request.
    Fail("HTTP request refused at its head");
    return false;
}

void Request::ParseQuery() {
    const size_t mark = path.find('?');
    if (mark == std::string::npos) return;
    BencodedDict parsed;
    // The text is passed from the '?' on, and path itself keeps its query. A path without '?'
    // leaves params empty.
    BencTree::FromUrlQuery(parsed, path.data() + mark, path.size() - mark, true);
    BencEntity* found = parsed.Get("");
    if (found != nullptr && found->GetType() == BENC_DICT) params = std::move(*static_cast<BencodedDict*>(found));
}

void Request::ParseCredentials() {
    const std::string* authorization = headers.Find("Authorization");
    if (authorization != nullptr) ParseBasicCredentials(*authorization, &user, &password);
}

// ---- Any thread holding the request: parameters and body forms

std::string Request::GetParam(std::string_view name, size_t index) const {
    const BencEntity* value = params.Get(std::string(name));
    if (value == nullptr) return std::string();
    if (value->GetType() == BENC_STRING) {
        // A name given once answers only index 0; a higher index is reported as an assertion
        // failure and reads as empty, as it does past the end of a list.
        if (index == 0) return value->GetString();
        ReportAssertFailure(kServerRequestSource, 1, kAssertCode);
        return std::string();
    }
    if (value->GetType() != BENC_LIST) return std::string();
    const auto& list = static_cast<const BencodedList&>(*value);
    if (index >= list.GetCount()) {
        ReportAssertFailure(kServerRequestSource, 2, kAssertCode);
        return std::string();
    }
    const BencEntity* element = list.At(index);
    return element->GetType() == BENC_STRING ? element->GetString() : std::string();
}

bool Request::ParseBody(BencodedDict& arguments) const {
    const std::string& type = GetHeader("content-type");
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (type == "application/json") {
        // The parser holds the tree that value points into, so it must live until the dictionary
        // has been copied out.
        std::optional<BencJson::Parser> parser;
        if (!BencJson::ParseText(parser, text.data(), int64_t(text.size()))) return false;
        // Valid JSON whose root is not an object still succeeds, but clears the arguments.
        const BencEntity* value = parser->Root().At(0);
        if (value != nullptr && value->GetType() == BENC_DICT)
            arguments = *static_cast<const BencodedDict*>(value);
        else
            arguments = BencodedDict();
        return true;
    }
    if (type == "application/x-www-form-urlencoded") {
        BencodedDict parsed;
        BencTree::FromUrlQuery(parsed, text.data(), text.size(), true);
        BencEntity* found = parsed.Get("");
        if (found != nullptr && found->GetType() == BENC_DICT)
            arguments = std::move(*static_cast<BencodedDict*>(found));
        else
            arguments = BencodedDict();
        return true;
    }
    // Compared by prefix because the boundary parameter follows the type. Unlike the two forms
    // above, the fields are added to what arguments already holds.
    if (type.starts_with("multipart/form-data")) ParseMultipartForm(type, text, arguments);
    return true;
}

bool ParseBasicCredentials(std::string_view authorization, std::string* user, std::string* password) {
    constexpr std::string_view kScheme = "Basic";
    // Both are cleared before the first return, so a refused value cannot leave earlier
    // credentials behind.
    user->clear();
    password->clear();
    if (!ServerRequestStartsWithNoCase(authorization, kScheme)) return false;
    std::string_view rest = authorization.substr(kScheme.size());
    // "Basicx" names another scheme.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return false;
    rest = ServerRequestTrimRight(ServerRequestTrimLeft(rest));
    ByteVector decoded = Base64Decode(std::string(rest));
    std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
    // The text ends at the first NUL byte; without one, find gives npos and all of it is kept.
    text = text.substr(0, text.find('\0'));
    const size_t colon = text.find(':');
    // "admin:a:b" gives the user "admin" and the password "a:b". Without a colon the whole text is
    // the user and the password stays empty.
    user->assign(text.substr(0, colon));
    if (colon != std::string_view::npos) password->assign(text.substr(colon + 1));
    // The decoded bytes hold the password in clear, so they are wiped once both strings are
    // copied. After this only the length of text may be used, not its characters.
    if (!decoded.empty()) OPENSSL_cleanse(decoded.data(), decoded.size());
    return !text.empty();
}

void ParseMultipartForm(std::string_view contentType, std::string_view body, BencodedDict& arguments) {
    std::string_view boundary;
    for (std::string_view piece : SplitToViews(contentType, ';', contentType.size() + 1)) {
        piece = ServerRequestTrimLeft(piece);
        if (piece.starts_with(kServerRequestBoundary)) {
            boundary = piece.substr(kServerRequestBoundary.size());
            break;
        }
    }
    // An empty boundary would be found at every position without moving forward, and the loop
    // below would not end.
    if (boundary.empty()) return;
    size_t at = 0;
    // A delimiter at the very end leaves at equal to the size, which substr still accepts and
    // turns into an empty part.
    while (at <= body.size()) {
        size_t next = body.find(boundary, at);
        const size_t end = next == std::string_view::npos ? body.size() : next;
        // The text before the first delimiter and the dashes after the last one pass through here
        // as parts too; having no name, they add nothing.
        ServerRequestParsePart(ServerRequestTrimLeft(body.substr(at, end - at)), arguments);
        if (next == std::string_view::npos) break;
        at = next + boundary.size();
    }
}

}  // namespace HttpServer
