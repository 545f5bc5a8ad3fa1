#include "util/bencode/BencRender.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace {

// Each rendering starts with this much room so most fit without regrowth.
constexpr size_t kInitialReserve = 4096;
// The largest JSON buffer a thread keeps between renderings.
constexpr size_t kMaxKeptJsonBuffer = 64 * 1024;
constexpr int kMaxIndent = 24;
const char kBlanks[kMaxIndent + 1] = "                        ";
// Tag and prefix scratch; longer names and paths are cut.
constexpr size_t kTagBufSize = 128;
constexpr size_t kPrefixBufSize = 64;

constexpr std::string_view kFolderSecretKeys[] = {"secret", "readonlysecret", "read_only", "read_write", "key"};
constexpr std::string_view kOtherSecretKeys[] = {"account",  "accessID",     "accessSecret",    "sasToken",    "folder",
                                                 "password", "client_token", "bootstrap_token", "clientSecret",
                                                 // the web UI's password digest and salt, the certificate with its key
                                                 "webui.hashword", "webui.salt", "selfcert"};
constexpr std::string_view kRawIdKeys[] = {"share", "peer", "tree_hash", "pieces_hash", "hash",
                                           "pk",    "p",    "sig",       "owner",       "have_pieces_hash"};
// Names the system gives its other secrets (tokens, client secrets, keys,
// passwords) contain one of these, in any case.
constexpr std::string_view kSecretFragments[] = {"secret", "token", "passw", "key", "credential"};

template <size_t N>
bool InSet(const std::string_view (&set)[N], std::string_view key) {
    for (std::string_view k : set)
        if (k == key) return true;
    return false;
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// The fragment each letter can start (their first letters differ), -1 for
// none, so that one pass over a key compares each place with one fragment:
// every received console message runs its keys through here.
constexpr std::array<int8_t, 256> kFragmentByFirst = [] {
    std::array<int8_t, 256> t{};
    for (int8_t& v : t) v = -1;
    for (size_t i = 0; i < std::size(kSecretFragments); ++i) {
        const auto c = static_cast<unsigned char>(kSecretFragments[i][0]);
        if (t[c] != -1) throw "two fragments start with the same letter";
        t[c] = static_cast<int8_t>(i);
        t[c - ('a' - 'A')] = static_cast<int8_t>(i);
    }
    return t;
}();

bool HasSecretFragment(std::string_view key) {
    const size_t n = key.size();
    for (size_t i = 0; i < n; ++i) {
        const int8_t f = kFragmentByFirst[static_cast<unsigned char>(key[i])];
        if (f < 0) continue;
        const std::string_view fragment = kSecretFragments[f];
        if (fragment.size() > n - i) continue;
        size_t j = 1;
        while (j < fragment.size() && LowerAscii(key[i + j]) == fragment[j]) ++j;
        if (j == fragment.size()) return true;
    }
    return false;
}

// Dictionary keys are compared as C strings. Scanned here: keys are a few
// bytes, where a strlen call cost more than the scan.
inline std::string_view KeyView(const std::string& key) {
    const char* p = key.data();
    const size_t size = key.size();
    size_t n = 0;
    while (n < size && p[n] != '\0') ++n;
    return std::string_view(p, n);
}

void AppendInt64(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(r.ptr - buf));
}

// Shortest text that reads back to the same bits, independent of the locale;
// always with a '.' or an exponent so it reads back as a double.
void AppendJsonDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    const size_t n = size_t(r.ptr - buf);
    out.append(buf, n);
    if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) out.append(".0", 2);
}

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    if (!s.empty()) JsonSerializer::AppendEscaped(out, s.data(), s.size());
    out.push_back('"');
}

constexpr std::array<bool, 256> kUrlSafeBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    t['-'] = t['.'] = t['/'] = t['~'] = t['_'] = true;
    return t;
}();

// The formatter's %U escaping, without its length limit.
void AppendUrlEscaped(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        const uint8_t* run = p;
        while (p < end && kUrlSafeBytes[*p]) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        if (p == end) break;
        const char esc[3] = {'%', kHex[*p >> 4], kHex[*p & 15]};
        out.append(esc, 3);
        ++p;
    }
}


// A folder secret's first letter tells its access kind; only that is kept.
const char* MaskedFolderSecret(const BencEntity& value) {
    const BencType t = value.GetType();
    if (t != BENC_STRING && t != BENC_BYTES) return "***";
    const std::string_view s = value.GetStringView();
    if (s.empty() || !s.data()) return "***";
    switch (s[0]) {
        case 'A':
        case 'G':
            return "RW***";
        case 'B':
        case 'H':
            return "RO***";
        default:
            return "***";
    }
}

void SetText(BencEntity* value, const char* text) { value->SetString(text, int64_t(std::strlen(text))); }

void RemoveAtaTokens(BencEntity* list) {
    list->VisitDictEntries([](const std::string& key, BencEntity* value) {
        if (KeyView(key) == "v") SetText(value, "***");
        return true;
    });
}

// True when the entry was handled (masked, or a container left to the walk).
bool MaskSensitiveEntry(const std::string& key, BencEntity* value) {
    const BencType t = value->GetType();
    const std::string_view k = KeyView(key);
    if (t == BENC_DICT) return true;
    if (t == BENC_LIST) {
        if (k == "key_tokens") RemoveAtaTokens(value);
        return true;
    }
    if (InSet(kFolderSecretKeys, k)) {
        SetText(value, MaskedFolderSecret(*value));
        return true;
    }
    if (InSet(kOtherSecretKeys, k) || HasSecretFragment(k)) {
        SetText(value, "***");
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- emitter

void BencodedEmitterBase::EmitIndent(int depth) {
    if (depth <= 0) return;
    const int n = depth * 2 < kMaxIndent ? depth * 2 : kMaxIndent;
    out_->append(kBlanks + (kMaxIndent - n), size_t(n));
}

namespace {

// JSON is written through a buffer on the stack and appended in one piece:
// a small reply (the page's polls, an API call's answer) cost more in the
// text's out-of-line character appends than in its values.
class JsonStage {
public:
    explicit JsonStage(std::string& out) : out_(out) {}
    ~JsonStage() { Flush(); }
    JsonStage(const JsonStage&) = delete;
    JsonStage& operator=(const JsonStage&) = delete;

    void Flush() {
        if (n_ != 0) out_.append(buf_, n_);
        n_ = 0;
    }
    void Put(char c) {
        if (n_ == kSize) Flush();
        buf_[n_++] = c;
    }
    void Put(const char* data, size_t len) {
        if (len > kSize - n_) {
            Flush();
            if (len > kSize) {
                out_.append(data, len);
                return;
            }
        }
        std::memcpy(buf_ + n_, data, len);
        n_ += len;
    }
    void PutInt(int64_t v) {
        Reserve(24);
        n_ = size_t(std::to_chars(buf_ + n_, buf_ + kSize, v).ptr - buf_);
    }
    void PutString(std::string_view s) {
        if (s.size() <= kMaxStaged) {
            Reserve(s.size() * JsonSerializer::kEscapedMax + 2);
            buf_[n_++] = '"';
            char* end = reinterpret_cast<char*>(
                JsonSerializer::WriteEscaped(reinterpret_cast<uint8_t*>(buf_ + n_), s.data(), s.size()));
            n_ = size_t(end - buf_);
            buf_[n_++] = '"';
            return;
        }
        Flush();
        AppendJsonString(out_, s);
    }
    void PutDouble(double d) {
        Flush();
        AppendJsonDouble(out_, d);
    }

private:
    static constexpr size_t kSize = 1024;
    // Longer texts are escaped straight into the output.
    static constexpr size_t kMaxStaged = (kSize - 2) / JsonSerializer::kEscapedMax;

    void Reserve(size_t len) {
        if (len > kSize - n_) Flush();
    }

    std::string& out_;
    size_t n_ = 0;
    char buf_[kSize];
};

void EmitJsonStaged(JsonStage& out, const BencEntity& value) {
    const BencEntity* v = &value;
    while (v && v->GetType() == BENC_REF) v = v->GetRef();
    if (!v) {
        out.Put("null", 4);
        return;
    }
    switch (v->GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            out.PutInt(v->GetInt64(0));
            break;
        case BENC_BOOL:
            if (v->GetBool(false))
                out.Put("true", 4);
            else
                out.Put("false", 5);
            break;
        case BENC_STRING:
        case BENC_BYTES:
            out.PutString(v->GetStringView());
            break;
        case BENC_LIST: {
            const auto& list = static_cast<const BencodedList&>(*v);
            const size_t n = list.GetCount();
            out.Put('[');
            for (size_t i = 0; i < n; ++i) {
                if (i) out.Put(',');
                EmitJsonStaged(out, *list.At(i));
            }
            out.Put(']');
            break;
        }
        case BENC_DICT: {
            out.Put('{');
            bool first = true;
            for (const auto& [key, item] : v->GetDictMap()) {
                if (!first) out.Put(',');
                first = false;
                out.PutString(KeyView(key));
                out.Put(':');
                EmitJsonStaged(out, item);
            }
            out.Put('}');
            break;
        }
        case BENC_DOUBLE:
            out.PutDouble(v->GetDouble(0));
            break;
        default:
            // Empty values (a JSON null read back), nulls and spans.
            out.Put("null", 4);
            break;
    }
}

// A dictionary of scalars that fits the buffer (an API call's reply, a
// page's poll) is written in one pass and appended in one piece, without
// the stage's checks per character and a call per member; the text is the
// general walk's.
constexpr size_t kFlatMaxBytes = 1024;

char* PutFlatJsonString(char* p, std::string_view s) {
    *p++ = '"';
    p = reinterpret_cast<char*>(JsonSerializer::WriteEscaped(reinterpret_cast<uint8_t*>(p), s.data(), s.size()));
    *p++ = '"';
    return p;
}

char* PutFlatJsonKey(char* p, const std::string& key) {
    *p++ = '"';
    p = reinterpret_cast<char*>(JsonSerializer::WriteEscapedKey(reinterpret_cast<uint8_t*>(p), key.data(), key.size()));
    *p++ = '"';
    return p;
}

char* PutFlatJsonWord(char* p, std::string_view word) {
    std::memcpy(p, word.data(), word.size());
    return p + word.size();
}

// False, with nothing written, when the value is not such a dictionary.
bool EmitFlatJsonDict(std::string& out, const BencEntity& value) {
    if (value.GetType() != BENC_DICT) return false;
    const BencDictMap& map = value.GetDictMap();
    char buf[kFlatMaxBytes];
    char* p = buf;
    char* const end = buf + kFlatMaxBytes;
    *p++ = '{';
    for (auto entry = map.begin(); entry != map.end(); ++entry) {
        const BencEntity& item = entry->second;
        const BencType type = item.GetType();
        std::string_view text;
        // The most the value's text takes.
        size_t room;
        switch (type) {
            case BENC_INT:
            case BENC_BIGINT:
                room = 20;  // "-9223372036854775808"
                break;
            case BENC_BOOL:
                room = 5;
                break;
            case BENC_STRING:
            case BENC_BYTES:
                text = item.GetStringView();
                room = 2 + JsonSerializer::kEscapedMax * text.size();
                break;
            case BENC_LIST:
            case BENC_DICT:
            case BENC_REF:
            case BENC_DOUBLE:
                return false;
            default:
                room = 4;  // null
                break;
        }
        // With the comma, the key's quotes, the colon and the closing brace.
        room += 5 + JsonSerializer::kEscapedMax * entry->first.size();
        if (room > size_t(end - p)) return false;
        if (entry != map.begin()) *p++ = ',';
        p = PutFlatJsonKey(p, entry->first);
        *p++ = ':';
        switch (type) {
            case BENC_INT:
            case BENC_BIGINT:
                p = std::to_chars(p, end, item.GetInt64(0)).ptr;
                break;
            case BENC_BOOL:
                p = PutFlatJsonWord(p, item.GetBool(false) ? "true" : "false");
                break;
            case BENC_STRING:
            case BENC_BYTES:
                p = PutFlatJsonString(p, text);
                break;
            default:
                p = PutFlatJsonWord(p, "null");
                break;
        }
    }
    *p++ = '}';
    out.append(buf, size_t(p - buf));
    return true;
}

}  // namespace

void BencodedEmitter::EmitJson(const BencEntity& value) {
    if (EmitFlatJsonDict(*out_, value)) return;
    JsonStage stage(*out_);
    EmitJsonStaged(stage, value);
}

void BencodedEmitter::EmitXml(const BencEntity& value, const char* name, int depth) {
    std::string& out = *out_;
    char tag[kTagBufSize];
    EmitIndent(depth);
    out.append(tag, StrFormatBuf(tag, sizeof tag, "<%U>", name));
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            AppendInt64(out, value.GetInt64(0));
            break;
        case BENC_STRING:
            AppendUrlEscaped(out, value.GetStringView());
            break;
        case BENC_LIST: {
            const auto& list = static_cast<const BencodedList&>(value);
            const size_t n = list.GetCount();
            out.append("\r\n", 2);
            for (size_t i = 0; i < n; ++i) EmitXml(*list.At(i), "item", depth + 1);
            EmitIndent(depth);
            break;
        }
        case BENC_DICT:
            out.append("\r\n", 2);
            for (const auto& [key, item] : value.GetDictMap()) EmitXml(item, key.c_str(), depth + 1);
            EmitIndent(depth);
            break;
        default:
            break;  // no XML form
    }
    out.append(tag, StrFormatBuf(tag, sizeof tag, "</%U>\r\n", name));
}

void BencodedEmitter::EmitText(const BencEntity& value, const char* prefix) {
    std::string& out = *out_;
    char path[kPrefixBufSize];
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            AppendInt64(out, value.GetInt64(0));
            break;
        case BENC_BOOL:
            if (value.GetBool(false))
                out.append("true", 4);
            else
                out.append("false", 5);
            break;
        case BENC_STRING:
        case BENC_BYTES: {
            const std::string_view s = value.GetStringView();
            if (!s.empty()) out.append(s.data(), s.size());
            break;
        }
        case BENC_LIST: {
            const auto& list = static_cast<const BencodedList&>(value);
            const size_t n = list.GetCount();
            for (size_t i = 0; i < n; ++i) {
                const BencEntity& item = *list.At(i);
                const BencType t = item.GetType();
                if (t == BENC_LIST || t == BENC_DICT) {
                    StrFormatBuf(path, sizeof path, "%s%u.", prefix, unsigned(i));
                    EmitText(item, path);
                } else {
                    out.append(path, StrFormatBuf(path, sizeof path, "%s%u=", prefix, unsigned(i)));
                    EmitText(item, "");
                    out.append("\r\n", 2);
                }
            }
            break;
        }
        case BENC_DICT:
            for (const auto& [key, item] : value.GetDictMap()) {
                const BencType t = item.GetType();
                if (t == BENC_LIST || t == BENC_DICT) {
                    StrFormatBuf(path, sizeof path, "%s%s.", prefix, key.c_str());
                    EmitText(item, path);
                } else {
                    out.append(path, StrFormatBuf(path, sizeof path, "%s%s=", prefix, key.c_str()));
                    EmitText(item, "");
                    out.append("\r\n", 2);
                }
            }
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- renderings

namespace {

// Renderings are made in the thread's buffer, which keeps its room: a fresh
// block of kInitialReserve per call cost small replies (the page's polls)
// more than their rendering. A buffer grown past kMaxKeptJsonBuffer goes at
// the next rendering.
std::string& RenderJsonInThreadBuffer(const BencEntity& value) {
    thread_local std::string scratch;
    if (scratch.capacity() > kMaxKeptJsonBuffer) std::string().swap(scratch);
    scratch.clear();
    if (scratch.capacity() < kInitialReserve) scratch.reserve(kInitialReserve);
    BencodedEmitter(&scratch).EmitJson(value);
    return scratch;
}

}  // namespace

std::string BencToJson(const BencEntity& value) {
    std::string& scratch = RenderJsonInThreadBuffer(value);
    // A text too long to keep a buffer for leaves with the buffer itself.
    if (scratch.size() > kMaxKeptJsonBuffer) return std::exchange(scratch, std::string());
    return std::string(scratch);
}

std::string_view BencToJsonView(const BencEntity& value) { return RenderJsonInThreadBuffer(value); }

std::string BencToXml(const BencEntity& value, const char* rootName) {
    std::string out;
    out.reserve(kInitialReserve);
    BencodedEmitter(&out).EmitXml(value, rootName, 0);
    return out;
}

std::string BencToText(const BencEntity& value) {
    std::string out;
    out.reserve(kInitialReserve);
    BencodedEmitter(&out).EmitText(value, "");
    return out;
}

std::string BencToSafeJson(const BencEntity& value) {
    BencEntity copy(value);
    RemoveSensitiveInfoAndConvertKnownKeysToHex(copy);
    return BencToJson(copy);
}

void BencSerializeForContentType(std::string& out, const BencEntity& value, const char* contentType,
                                 const char* rootName, std::string* replyContentType, const char* callback) {
    auto startsWith = [contentType](const char* prefix) {
        return contentType && std::strncmp(contentType, prefix, std::strlen(prefix)) == 0;
    };
    out.clear();
    out.reserve(kInitialReserve);
    BencodedEmitter emitter(&out);
    if (startsWith("text/xml")) {
        if (replyContentType) *replyContentType = "text/xml; charset=UTF-8";
        emitter.EmitXml(value, rootName, 0);
        return;
    }
    if (startsWith("text/ascii")) {
        if (replyContentType) *replyContentType = "text/ascii; charset=UTF-8";
        emitter.EmitText(value, "");
        return;
    }
    if (startsWith("application/jsonrequest") && replyContentType) *replyContentType = "application/jsonrequest";
    if (callback) {
        out.append(callback);
        out.push_back('(');
        emitter.EmitJson(value);
        out.append(");", 2);
    } else {
        emitter.EmitJson(value);
    }
}

BencodedDict BencodedDictFromJson(const std::string& text) {
    BencEntity v = BencJson::FromJson(text);
    BencodedDict out;
    if (v.GetType() == BENC_DICT) static_cast<BencEntity&>(out) = std::move(v);
    return out;
}

// ---------------------------------------------------------------- masking

bool IsSensitiveKey(std::string_view key) {
    key = key.substr(0, key.find('\0'));
    return InSet(kFolderSecretKeys, key) || InSet(kOtherSecretKeys, key) || HasSecretFragment(key);
}

bool IsSensitiveKey(const char* key) { return key && IsSensitiveKey(std::string_view(key)); }

BencEntity& RemoveSensitiveInfo(BencEntity& value) {
    value.VisitDictEntries([](const std::string& key, BencEntity* item) {
        MaskSensitiveEntry(key, item);
        return true;
    });
    return value;
}

BencEntity& RemoveSensitiveInfoAndConvertKnownKeysToHex(BencEntity& value) {
    value.VisitDictEntries([](const std::string& key, BencEntity* item) {
        if (!MaskSensitiveEntry(key, item) && InSet(kRawIdKeys, KeyView(key))) {
            const BencType t = item->GetType();
            std::string hex;
            if (t == BENC_STRING || t == BENC_BYTES) {
                const std::string_view bytes = item->GetStringView();
                if (!bytes.empty()) hex = HexEncode(bytes.data(), bytes.size());
            }
            item->SetStringMove(std::move(hex));
        }
        return true;
    });
    return value;
}
