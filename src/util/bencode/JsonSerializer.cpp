#include "util/bencode/JsonSerializer.h"

#include <yajl/yajl_parse.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>
#include <utility>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

const char* const kJsonSerializerSource = QS_ASSERT_SOURCE("util/JsonSerializer");
constexpr int kAssertLineReopen = 353;

// YAJL's own wording for numbers out of range.
const char kIntegerOverflow[] = "integer overflow";
const char kDoubleOverflow[] = "numeric (floating point) overflow";
const char kTooDeep[] = "maximum nesting depth exceeded";

// Only reached for numbers from_chars calls out of range, to tell an
// overflow from an underflow to zero or a subnormal.
locale_t JsonCLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// 0: copied as is; 'u': \u00XX; else the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

// True when one of the eight bytes is escaped: below 0x20, '"' or '\\'.
// Exact for "any", as the byte tricks are (not for which).
inline bool WordNeedsEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t control = (w - kOnes * 0x20) & ~w;
    const uint64_t zeroes = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    return ((control | zeroes) & kHigh) != 0;
}

inline void AppendRaw(ByteVector& out, const char* data, size_t len) { out.Append(data, len); }
inline void AppendRaw(std::string& out, const char* data, size_t len) { out.append(data, len); }

template <class Out>
void AppendEscapedImpl(Out& out, const char* data, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* end = p + len;
    while (p < end) {
        const uint8_t* run = p;
        while (p < end && !kEscapes[*p]) ++p;
        if (p != run) AppendRaw(out, reinterpret_cast<const char*>(run), size_t(p - run));
        if (p == end) break;
        const char e = kEscapes[*p];
        char buf[6] = {'\\', e, '0', '0', 0, 0};
        if (e == 'u') {
            buf[4] = kHex[*p >> 4];
            buf[5] = kHex[*p & 15];
            AppendRaw(out, buf, 6);
        } else {
            AppendRaw(out, buf, 2);
        }
        ++p;
    }
}

}  // namespace

// ---------------------------------------------------------------- reader

namespace BencJson {

struct ParserEvents {
    static Parser& P(void* ctx) { return *static_cast<Parser*>(ctx); }

    static int Stop(Parser& p, const char* why) {
        if (p.error_.empty()) p.error_ = why;
        return 0;
    }

    // The first value given for a key wins, as with every dictionary insert.
    static void Add(Parser& p, BencEntity&& v) {
        BuildMode& f = p.frames_[p.depth_];
        if (f.isDict)
            f.dict->Emplace(f.pendingKey.c_str(), std::move(v));
        else
            f.list->Append(std::move(v));
    }

    // A repeated boolean or floating-point member replaces the stored value.
    static void Replace(Parser& p, BencEntity&& v) {
        BuildMode& f = p.frames_[p.depth_];
        if (f.isDict)
            f.dict->Set(f.pendingKey.c_str(), std::move(v));
        else
            f.list->Append(std::move(v));
    }

    static int OnNull(void* ctx) {
        Parser& p = P(ctx);
        if (p.options_ & RejectNull) {
            const BuildMode& f = p.frames_[p.depth_];
            p.error_ = StrFormat("null value for '%s'", f.isDict ? f.pendingKey.c_str() : "");
            return 0;
        }
        Add(p, BencEntity());
        return 1;
    }

    static int OnBool(void* ctx, int value) {
        BencEntity v;
        v.SetBool(value != 0);
        Replace(P(ctx), std::move(v));
        return 1;
    }

    // Numbers are converted here rather than by YAJL: its conversion follows
    // the process locale and rejects the most negative 64-bit integer.
    static int OnNumber(void* ctx, const char* text, size_t len) {
        Parser& p = P(ctx);
        const char* end = text + len;
        BencEntity v;
        if (!std::memchr(text, '.', len) && !std::memchr(text, 'e', len) && !std::memchr(text, 'E', len)) {
            int64_t n = 0;
            const auto r = std::from_chars(text, end, n);
            if (r.ec != std::errc() || r.ptr != end) return Stop(p, kIntegerOverflow);
            v.SetInt64(n);
            Add(p, std::move(v));
            return 1;
        }
        double d = 0;
        const auto r = std::from_chars(text, end, d);
        if (r.ec == std::errc::result_out_of_range) {
            const std::string copy(text, len);
            const locale_t c = JsonCLocale();
            d = c ? strtod_l(copy.c_str(), nullptr, c) : std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return Stop(p, kDoubleOverflow);
        } else if (r.ec != std::errc() || r.ptr != end) {
            return Stop(p, kDoubleOverflow);
        }
        v.SetDouble(d);
        Replace(p, std::move(v));
        return 1;
    }

    static int OnString(void* ctx, const unsigned char* text, size_t len) {
        BencEntity v;
        v.SetString(text ? reinterpret_cast<const char*>(text) : "", int64_t(len));
        Add(P(ctx), std::move(v));
        return 1;
    }

    static int OnKey(void* ctx, const unsigned char* text, size_t len) {
        Parser& p = P(ctx);
        if (text)
            p.frames_[p.depth_].pendingKey.assign(reinterpret_cast<const char*>(text), len);
        else
            p.frames_[p.depth_].pendingKey.clear();
        return 1;
    }

    // A repeated object or array member fills the container already stored
    // under the key; a stored value of another kind is replaced.
    static int OnStart(Parser& p, bool isDict) {
        if (p.depth_ >= kMaxDepth) return Stop(p, kTooDeep);
        const BencType kind = isDict ? BENC_DICT : BENC_LIST;
        BuildMode& f = p.frames_[p.depth_];
        BencEntity* stored;
        if (f.isDict) {
            const char* key = f.pendingKey.c_str();
            stored = f.dict->Get(key);
            if (!stored)
                stored = f.dict->Emplace(key, isDict ? BencEntity(BencodedDict()) : BencEntity(BencodedList())).first;
            else if (stored->GetType() != kind)
                *stored = isDict ? BencEntity(BencodedDict()) : BencEntity(BencodedList());
        } else {
            stored = &f.list->Append(isDict ? BencEntity(BencodedDict()) : BencEntity(BencodedList()));
        }
        // Frames above the top are kept for their key buffers.
        if (++p.depth_ == p.frames_.size()) p.frames_.emplace_back();
        BuildMode& n = p.frames_[p.depth_];
        n.isDict = isDict;
        n.pendingKey.clear();
        n.dict = isDict ? static_cast<BencodedDict*>(stored) : nullptr;
        n.list = isDict ? nullptr : static_cast<BencodedList*>(stored);
        return 1;
    }

    static int OnStartMap(void* ctx) { return OnStart(P(ctx), true); }
    static int OnStartArray(void* ctx) { return OnStart(P(ctx), false); }
    static int OnEnd(void* ctx) {
        Parser& p = P(ctx);
        if (p.depth_) --p.depth_;
        return 1;
    }

    static constexpr yajl_callbacks kCallbacks = {
        &OnNull, &OnBool, nullptr, nullptr, &OnNumber, &OnString, &OnStartMap, &OnKey, &OnEnd, &OnStartArray, &OnEnd,
    };
};

Parser::Parser(uint32_t options) : options_(options) {
    frames_.reserve(16);
    frames_.emplace_back();
    frames_[0].list = &root_;
    handle_ = yajl_alloc(&ParserEvents::kCallbacks, nullptr, this);
}

Parser::~Parser() {
    if (handle_) yajl_free(handle_);
}

void Parser::Fail() {
    failed_ = true;
    depth_ = 0;
    if (!(options_ & KeepPartial)) root_.Clear();
}

bool Parser::Feed(const char* text, int64_t len) {
    if (failed_) return false;
    if (!handle_) {
        if (error_.empty()) error_ = "out of memory";
        Fail();
        return false;
    }
    yajl_status status;
    if (!text) {
        status = yajl_complete_parse(handle_);
    } else {
        const size_t n = len < 0 ? std::strlen(text) : size_t(len);
        status = yajl_parse(handle_, reinterpret_cast<const unsigned char*>(text), n);
    }
    if (status == yajl_status_ok) return true;
    if (status == yajl_status_error && error_.empty()) {
        unsigned char* desc = yajl_get_error(handle_, 0, nullptr, 0);
        if (desc) {
            error_ = reinterpret_cast<const char*>(desc);
            yajl_free_error(handle_, desc);
            while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
        }
        if (error_.empty()) error_ = "parse error";
    }
    Fail();
    return false;
}

bool ParseText(std::optional<Parser>& storage, const char* text, int64_t len, uint32_t options) {
    Parser& p = storage.emplace(options);
    if (text && !p.Feed(text, len)) return false;
    return p.Finish();
}

BencEntity FromJson(std::string_view text) {
    std::optional<Parser> parser;
    if (!ParseText(parser, text.data(), int64_t(text.size())) || !parser->Root().GetCount()) return BencEntity();
    return std::move(*parser->Root().At(0));
}

BencodedList FromJsonList(const std::string& text) {
    BencEntity v = FromJson(text);
    BencodedList out;
    if (v.GetType() == BENC_LIST) static_cast<BencEntity&>(out) = std::move(v);
    return out;
}

}  // namespace BencJson

// ---------------------------------------------------------------- writer

JsonSerializer::JsonSerializer() {
    states_.reserve(16);
    states_.push_back(Top);
}

JsonSerializer::JsonSerializer(ByteVector&& output) : out_(std::move(output)) {
    states_.reserve(16);
    states_.push_back(Top);
}

void JsonSerializer::AppendEscaped(ByteVector& out, const char* data, size_t len) {
    AppendEscapedImpl(out, data, len);
}

void JsonSerializer::AppendEscaped(std::string& out, const char* data, size_t len) {
    AppendEscapedImpl(out, data, len);
}

namespace {

// A text of 4 to 16 bytes with nothing to escape, copied in two overlapping
// pieces without a loop; false, with nothing written, for any other.
inline bool WriteShortPlain(uint8_t*& dst, const uint8_t* p, size_t len) {
    if (len >= 8 && len <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + len - 8, 8);
        if (WordNeedsEscape(head) || WordNeedsEscape(tail)) return false;
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + len - 8, &tail, 8);
    } else if (len >= 4 && len < 8) {
        uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + len - 4, 4);
        if (WordNeedsEscape(uint64_t(head) | uint64_t(tail) << 32)) return false;
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + len - 4, &tail, 4);
    } else {
        return false;
    }
    dst += len;
    return true;
}

template <bool kStopAtNul>
uint8_t* WriteEscapedText(uint8_t* dst, const char* data, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    // Most texts (keys, names, numbers as text) are this short.
    if (WriteShortPlain(dst, p, len)) return dst;
    const uint8_t* end = p + len;
    while (p < end) {
        // Eight bytes at a time while none needs escaping, then byte by
        // byte; no copy call per run, which cost short texts more than
        // their bytes.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (WordNeedsEscape(w)) break;
            std::memcpy(dst, &w, 8);
            p += 8;
            dst += 8;
        }
        const uint8_t* stop = end - p >= 8 ? p + 8 : end;
        while (p < stop && !kEscapes[*p]) *dst++ = *p++;
        if (p == stop) continue;
        if (kStopAtNul && *p == 0) break;
        const char e = kEscapes[*p];
        *dst++ = '\\';
        *dst++ = uint8_t(e);
        if (e == 'u') {
            *dst++ = '0';
            *dst++ = '0';
            *dst++ = uint8_t(kHex[*p >> 4]);
            *dst++ = uint8_t(kHex[*p & 15]);
        }
        ++p;
    }
    return dst;
}

}  // namespace

uint8_t* JsonSerializer::WriteEscaped(uint8_t* dst, const char* data, size_t len) {
    return WriteEscapedText<false>(dst, data, len);
}

uint8_t* JsonSerializer::WriteEscapedKey(uint8_t* dst, const char* data, size_t len) {
    return WriteEscapedText<true>(dst, data, len);
}

size_t JsonSerializer::EscapedSize(const char* data, size_t len) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t size = len;
    for (size_t i = 0; i < len; ++i) {
        const char e = kEscapes[p[i]];
        if (e != 0) size += e == 'u' ? 5 : 1;
    }
    return size;
}

void JsonSerializer::Advance() {
    State& s = states_.back();
    if (s == ObjectFirst)
        s = ObjectNext;
    else if (s == ArrayFirst)
        s = ArrayNext;
}

void JsonSerializer::WriteValueText(const char* text, size_t len) {
    switch (states_.back()) {
        case MemberValue:
            out_.Append(text, len);
            states_.pop_back();
            Advance();
            break;
        case ArrayNext:
            out_.push_back(',');
            out_.Append(text, len);
            break;
        case ArrayFirst:
            out_.Append(text, len);
            states_.back() = ArrayNext;
            break;
        default:
            break;  // no value is due here
    }
}

JsonSerializer& JsonSerializer::WriteString(const char* data, size_t len) {
    const State s = states_.back();
    if (s == Top) return *this;
    if (s == ObjectNext || s == ArrayNext) out_.push_back(',');
    out_.push_back('"');
    AppendEscapedImpl(out_, data, data ? len : 0);
    out_.push_back('"');
    switch (s) {
        case ObjectFirst:
        case ObjectNext:
            out_.push_back(':');
            states_.push_back(MemberValue);
            break;
        case ArrayFirst:
            states_.back() = ArrayNext;
            break;
        case MemberValue:
            states_.pop_back();
            Advance();
            break;
        default:
            break;
    }
    return *this;
}

JsonSerializer& JsonSerializer::WriteString(const char* text) {
    return WriteString(text, text ? std::strlen(text) : 0);
}

JsonSerializer& JsonSerializer::WriteInt64(int64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    WriteValueText(buf, size_t(r.ptr - buf));
    return *this;
}

JsonSerializer& JsonSerializer::WriteUInt64(uint64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    WriteValueText(buf, size_t(r.ptr - buf));
    return *this;
}

JsonSerializer& JsonSerializer::WriteBool(bool value) {
    if (value)
        WriteValueText("true", 4);
    else
        WriteValueText("false", 5);
    return *this;
}

JsonSerializer& JsonSerializer::WriteRawValue(const ByteVector* json) {
    if (json) WriteValueText(reinterpret_cast<const char*>(json->data()), json->size());
    return *this;
}

JsonSerializer& JsonSerializer::BeginContainer(char open, State pushed) {
    const State s = states_.back();
    if (s == MemberValue) {
        states_.pop_back();
        Advance();
    } else if (s == ArrayNext) {
        out_.push_back(',');
    }
    out_.push_back(static_cast<uint8_t>(open));
    states_.push_back(pushed);
    return *this;
}

JsonSerializer& JsonSerializer::EndContainer(char close) {
    if (states_.size() < 2) return *this;  // nothing open: never pop below Top
    out_.push_back(static_cast<uint8_t>(close));
    states_.pop_back();
    Advance();
    return *this;
}

JsonSerializer& JsonSerializer::Reopen() {
    const uint8_t first = out_.empty() ? 0 : out_[0];
    if (first != '{' && first != '[') AssertFailed(kJsonSerializerSource, kAssertLineReopen, kAssertCode);
    const bool wasEmpty = out_.size() == 2;
    out_.pop_back();
    if (first == '{')
        states_.push_back(wasEmpty ? ObjectFirst : ObjectNext);
    else
        states_.push_back(wasEmpty ? ArrayFirst : ArrayNext);
    return *this;
}
