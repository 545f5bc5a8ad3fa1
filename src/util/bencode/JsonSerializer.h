#pragma once
// JSON in and out. BencJson reads JSON text into a BencEntity tree, driven by
// YAJL's event parser; JsonSerializer writes JSON text field by field into a
// ByteVector without building a tree.
//
// Thread safety: no shared state; one instance is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"

struct yajl_handle_t;

namespace BencJson {

// Objects and arrays nested deeper than this fail to parse, so that hostile
// input cannot exhaust the stack of whoever walks or frees the tree.
constexpr size_t kMaxDepth = 1000;

enum Options : uint32_t {
    // A JSON null fails the parse instead of becoming an empty value.
    RejectNull = 1,
    // A failure leaves in Root() what was read before it, its open
    // containers holding the members that were complete, so the caller can
    // tell what the broken document was.
    KeepPartial = 2,
};

// One container being filled; the frame stack holds pointers into the tree.
struct BuildMode {
    bool isDict = false;
    std::string pendingKey;  // key of the next member (dictionary frames)
    BencodedDict* dict = nullptr;
    BencodedList* list = nullptr;
};

// Builds the tree straight from the parse events. Not reusable across
// documents; not movable (frames point into the root).
class Parser {
public:
    explicit Parser(uint32_t options = 0);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Passes one chunk; a length of -1 means NUL-terminated, a null text ends
    // the document (as Finish). True while the document is well formed so far.
    // After any failure the root is empty (no partial tree is left behind)
    // unless the parser was made with KeepPartial.
    bool Feed(const char* text, int64_t len);
    // Ends the document: a value still open, or none at all, is an error.
    bool Finish() { return Feed(nullptr, 0); }

    // Every top-level value; after a successful Finish element 0 is the
    // document's value. Before Finish it may hold containers still open.
    BencodedList& Root() { return root_; }
    const BencodedList& Root() const { return root_; }
    // Reason of the first failure; empty while there is none.
    const std::string& Error() const { return error_; }

private:
    friend struct ParserEvents;
    void Fail();

    yajl_handle_t* handle_ = nullptr;
    std::vector<BuildMode> frames_;
    size_t depth_ = 0;  // frames in use above the bottom one
    BencodedList root_;
    uint32_t options_ = 0;
    std::string error_;
    bool failed_ = false;
};

// Constructs a parser in storage, feeds the whole text and finishes; returns
// whether the document was complete and well formed. The caller then reads
// storage->Root().
bool ParseText(std::optional<Parser>& storage, const char* text, int64_t len, uint32_t options = 0);

// The document's value; an empty value when the text is not one complete,
// well-formed JSON document.
BencEntity FromJson(std::string_view text);
// FromJson's result when it is a list, else an empty list.
BencodedList FromJsonList(const std::string& text);

}  // namespace BencJson

// Streaming writer. Misuse writes nothing rather than broken text: a value
// where a key is due, a string at the top level, an end with nothing open.
class JsonSerializer {
public:
    enum State : uint32_t {
        Top = 0,
        ObjectFirst = 1,
        ObjectNext = 2,
        ArrayFirst = 3,
        ArrayNext = 4,
        MemberValue = 5,
    };

    JsonSerializer();
    // Continues output written earlier; see Reopen.
    explicit JsonSerializer(ByteVector&& output);

    JsonSerializer& BeginObject() { return BeginContainer('{', ObjectFirst); }
    JsonSerializer& EndObject() { return EndContainer('}'); }
    JsonSerializer& BeginArray() { return BeginContainer('[', ArrayFirst); }
    JsonSerializer& EndArray() { return EndContainer(']'); }
    JsonSerializer& WriteString(const char* data, size_t len);
    JsonSerializer& WriteString(const char* text);
    JsonSerializer& WriteString(const std::string& text) { return WriteString(text.data(), text.size()); }
    JsonSerializer& WriteSignedInt(int32_t value) { return WriteInt64(value); }
    JsonSerializer& WriteInt(uint32_t value) { return WriteUInt64(value); }
    JsonSerializer& WriteInt64(int64_t value);
    JsonSerializer& WriteUInt64(uint64_t value);
    JsonSerializer& WriteBool(bool value);
    // Ready-made JSON text becomes the value unchanged; null writes nothing.
    JsonSerializer& WriteRawValue(const ByteVector* json);
    // Opens the finished object or array at the end of a non-empty output
    // again for more members. Output that does not start with '{' or '[' is a
    // programming error and stops the process.
    JsonSerializer& Reopen();

    const ByteVector& Output() const { return out_; }
    ByteVector TakeOutput() { return std::move(out_); }
    State CurrentState() const { return states_.back(); }

    // JSON string body: '"', '\\' and bytes below 0x20 escaped, every other
    // byte copied as it is (no UTF-8 check).
    static void AppendEscaped(ByteVector& out, const char* data, size_t len);
    static void AppendEscaped(std::string& out, const char* data, size_t len);
    // The same body written straight into dst, which must have room for
    // kEscapedMax * len bytes (every byte as \u00XX); returns its end.
    static constexpr size_t kEscapedMax = 6;
    static uint8_t* WriteEscaped(uint8_t* dst, const char* data, size_t len);
    // The same for a dictionary key, which ends at its first NUL, as keys
    // compare.
    static uint8_t* WriteEscapedKey(uint8_t* dst, const char* data, size_t len);
    // The number of bytes WriteEscaped writes for data.
    static size_t EscapedSize(const char* data, size_t len);

    class ObjectScope {
    public:
        explicit ObjectScope(JsonSerializer& writer) : writer_(writer) { writer_.BeginObject(); }
        ObjectScope(JsonSerializer& writer, const char* key, size_t len) : writer_(writer) {
            writer_.WriteString(key, len).BeginObject();
        }
        ObjectScope(JsonSerializer& writer, const char* key) : writer_(writer) { writer_.WriteString(key).BeginObject(); }
        ~ObjectScope() { writer_.EndObject(); }
        ObjectScope(const ObjectScope&) = delete;
        ObjectScope& operator=(const ObjectScope&) = delete;

    private:
        JsonSerializer& writer_;
    };

    class ArrayScope {
    public:
        explicit ArrayScope(JsonSerializer& writer) : writer_(writer) { writer_.BeginArray(); }
        ArrayScope(JsonSerializer& writer, const char* key, size_t len) : writer_(writer) {
            writer_.WriteString(key, len).BeginArray();
        }
        ArrayScope(JsonSerializer& writer, const char* key) : writer_(writer) { writer_.WriteString(key).BeginArray(); }
        ~ArrayScope() { writer_.EndArray(); }
        ArrayScope(const ArrayScope&) = delete;
        ArrayScope& operator=(const ArrayScope&) = delete;

    private:
        JsonSerializer& writer_;
    };

private:
    JsonSerializer& BeginContainer(char open, State pushed);
    JsonSerializer& EndContainer(char close);
    void WriteValueText(const char* text, size_t len);
    void Advance();

    ByteVector out_;
    std::vector<State> states_;
};
