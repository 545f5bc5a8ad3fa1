#pragma once
// Text renderings of whole value trees (JSON, XML, key=value text), the choice
// among them by requested content type, and the masking of secrets before a
// tree reaches a log.
//
// Every rendering always succeeds; a value a rendering has no form for writes
// nothing there, except in JSON, where it is null so the text always parses.
// Thread safety: the functions work on the caller's tree on the calling
// thread; the masked-key sets are constant and shared without locking.

#include <cstdint>
#include <string>
#include <string_view>

class BencEntity;
class BencodedDict;

class BencodedEmitterBase {
public:
    explicit BencodedEmitterBase(std::string* out) : out_(out) {}
    // Two blanks per level, at most 24.
    void EmitIndent(int depth);

protected:
    std::string* out_;
};

// Appends renderings to the text it was given.
class BencodedEmitter : public BencodedEmitterBase {
public:
    using BencodedEmitterBase::BencodedEmitterBase;
    void EmitJson(const BencEntity& value);
    void EmitXml(const BencEntity& value, const char* name, int depth);
    void EmitText(const BencEntity& value, const char* prefix);
};

// JSON with no white space; references are followed. Empty values, nulls,
// spans and non-finite doubles are null; doubles keep their exact value and
// always read back as doubles.
std::string BencToJson(const BencEntity& value);
// The same text in the calling thread's buffer, valid until the thread's
// next JSON rendering: for a caller that copies it elsewhere anyway.
std::string_view BencToJsonView(const BencEntity& value);
// One element per value, named rootName at the top; names and string content
// are percent-escaped.
std::string BencToXml(const BencEntity& value, const char* rootName);
// "path=value\r\n" lines; a scalar at the top is written bare.
std::string BencToText(const BencEntity& value);
// JSON of a masked copy (secrets hidden, raw identifiers in hex); the value
// itself is not changed. What log lines show.
std::string BencToSafeJson(const BencEntity& value);

// Picks the rendering by requested content type (case-sensitive prefix):
// "text/xml", "text/ascii", else JSON ("application/jsonrequest" also sets the
// reply's type). *replyContentType is set for the first three and otherwise
// left as the caller had it (it may be null). A JSONP callback name wraps the
// JSON as name(json);
void BencSerializeForContentType(std::string& out, const BencEntity& value, const char* contentType,
                                 const char* rootName, std::string* replyContentType, const char* callback);

// The JSON text's object; an empty dictionary when it does not parse or is
// not an object.
BencodedDict BencodedDictFromJson(const std::string& text);

// Masks secrets in every dictionary of the tree, in place; returns the value.
BencEntity& RemoveSensitiveInfo(BencEntity& value);
// The same, and rewrites known raw identifiers as upper-case hex text.
BencEntity& RemoveSensitiveInfoAndConvertKnownKeysToHex(BencEntity& value);
// Names whose values must not reach a log: the folder-secret and other-secret
// names, and any name containing "secret", "token", "passw", "key" or
// "credential" in any case. Compared as a C string (up to a NUL).
bool IsSensitiveKey(std::string_view key);
bool IsSensitiveKey(const char* key);
