// JSON text -> tree -> JSON text -> tree must give the same tree and text;
// the streaming writer must write exactly what the tree rendering writes; the
// other renderings and the masked rendering must not fault.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Replays a parsed tree through the writer; doubles and nulls, which the
// writer has no calls for, go in as raw values.
void Replay(JsonSerializer& w, const BencEntity& v) {
    switch (v.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            w.WriteInt64(v.GetInt64(0));
            break;
        case BENC_BOOL:
            w.WriteBool(v.GetBool(false));
            break;
        case BENC_STRING: {
            const std::string& s = v.GetString();
            w.WriteString(s.data(), s.size());
            break;
        }
        case BENC_LIST: {
            const auto& l = static_cast<const BencodedList&>(v);
            w.BeginArray();
            for (size_t i = 0; i < l.GetCount(); ++i) Replay(w, *l.At(i));
            w.EndArray();
            break;
        }
        case BENC_DICT:
            w.BeginObject();
            for (const auto& [key, item] : v.GetDictMap()) {
                w.WriteString(key.c_str());
                Replay(w, item);
            }
            w.EndObject();
            break;
        default: {
            const ByteVector raw(BencToJson(v));
            w.WriteRawValue(&raw);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::optional<BencJson::Parser> parser;
    const bool ok = BencJson::ParseText(parser, text, int64_t(size));

    // Fed in two pieces, the outcome is the same.
    BencJson::Parser split;
    const size_t cut = size ? data[0] % (size + 1) : 0;
    bool splitOk = split.Feed(text, int64_t(cut));
    splitOk = split.Feed(text + cut, int64_t(size - cut)) && splitOk;
    splitOk = split.Finish() && splitOk;
    Check(splitOk == ok);

    if (!ok) {
        Check(parser->Root().GetCount() == 0 && !parser->Error().empty());
        return 0;
    }
    Check(parser->Root().GetCount() == 1);
    const BencEntity& value = *parser->Root().At(0);
    Check(split.Root().At(0)->Equals(value));

    const std::string json = BencToJson(value);
    const BencEntity back = BencJson::FromJson(json);
    Check(back.Equals(value));
    Check(BencToJson(back) == json);

    // Inside an array, since the writer writes no scalar at the top level.
    JsonSerializer w;
    w.BeginArray();
    Replay(w, value);
    w.EndArray();
    const ByteVector& written = w.Output();
    Check(std::string(written.begin(), written.end()) == "[" + json + "]");

    const std::string safe = BencToSafeJson(value);
    Check(BencJson::FromJson(safe).GetType() == value.GetType());
    (void)BencToXml(value, "root");
    (void)BencToText(value);
    return 0;
}
