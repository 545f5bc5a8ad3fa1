#include "util/bencode/bencserial.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>

#include "util/print/LogPrint.h"
#include "util/bencode/BencodedFile.h"
#include "util/memory/ByteVector.h"
#include "util/process/UnexpectedErrors.h"
#include "util/bencode/bencoding.h"

namespace {

inline size_t DigitCount(uint64_t v) {
    size_t n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

inline size_t SignedDigitCount(int64_t v) {
    return v < 0 ? 1 + DigitCount(0 - static_cast<uint64_t>(v)) : DigitCount(static_cast<uint64_t>(v));
}

// Optional '-' then digits (already checked by the caller), within the signed
// 64-bit range.
inline bool ParseSigned(const uint8_t* p, const uint8_t* end, int64_t* out) {
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t acc = 0;
    for (; p < end; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (acc > (limit - d) / 10) return false;
        acc = acc * 10 + d;
    }
    *out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- writer

struct Bencoding::Writer {
    ByteVector& out;
    uint8_t* cur;
    uint8_t* lim;
    bool ok = true;

    // Sized up front: growing the vector while writing would copy it again
    // and again. The slack covers Ensure()'s worst-case requests.
    Writer(ByteVector& o, size_t expected) : out(o) {
        const size_t used = o.size();
        o.resize(used + expected + 32);
        cur = o.data() + used;
        lim = o.data() + o.size();
    }

    void Finish() { out.resize(static_cast<size_t>(cur - out.data())); }

    void Ensure(size_t n) {
        if (static_cast<size_t>(lim - cur) >= n) return;
        const size_t pos = static_cast<size_t>(cur - out.data());
        out.resize(std::max(out.size() * 2, pos + n + 64));
        cur = out.data() + pos;
        lim = out.data() + out.size();
    }


    // The exact number of bytes Value() writes.
    static size_t Size(const BencEntity& v) {
        switch (v.tag_) {
            case BENC_INT:
            case BENC_BIGINT:
            case BENC_BOOL:
                return 2 + SignedDigitCount(v.u_.num);
            case BENC_STRING:
            case BENC_BYTES: {
                if (!IsWritable(v)) return 0;
                const size_t n = TextOf(v).size();
                return DigitCount(n) + 1 + n;
            }
            case BENC_LIST: {
                size_t n = 2;
                const BencEntity* items = v.u_.list.items;
                for (uint64_t i = 0, count = v.u_.list.count; i < count; ++i) n += Size(items[i]);
                return n;
            }
            case BENC_DICT: {
                size_t n = 2;
                if (v.u_.dict) {
                    for (const auto& entry : *v.u_.dict) {
                        if (!IsWritable(entry.second) || entry.first.size() > UINT32_MAX) continue;
                        n += DigitCount(entry.first.size()) + 1 + entry.first.size() + Size(entry.second);
                    }
                }
                return n;
            }
            default:
                return 0;
        }
    }

    // Digits straight into the room Ensure() made for them.
    template <class T>
    uint8_t* Decimal(uint8_t* p, T v) {
        return reinterpret_cast<uint8_t*>(
            std::to_chars(reinterpret_cast<char*>(p), reinterpret_cast<char*>(lim), v).ptr);
    }

    void Bytes(std::string_view s) {
        Ensure(s.size() + 12);
        cur = Decimal(cur, s.size());
        *cur++ = ':';
        if (!s.empty()) std::memcpy(cur, s.data(), s.size());
        cur += s.size();
    }

    void Value(const BencEntity& v) {
        switch (v.tag_) {
            case BENC_INT:
            case BENC_BIGINT:
            case BENC_BOOL:
                Ensure(22);
                *cur++ = 'i';
                cur = Decimal(cur, v.u_.num);
                *cur++ = 'e';
                return;
            case BENC_STRING:
            case BENC_BYTES:
                if (!IsWritable(v)) break;
                Bytes(TextOf(v));
                return;
            case BENC_LIST: {
                Ensure(1);
                *cur++ = 'l';
                const BencEntity* items = v.u_.list.items;
                for (uint64_t i = 0, n = v.u_.list.count; i < n; ++i) Value(items[i]);
                Ensure(1);
                *cur++ = 'e';
                return;
            }
            case BENC_DICT:
                Ensure(1);
                *cur++ = 'd';
                if (v.u_.dict) {
                    for (const auto& entry : *v.u_.dict) {
                        // An entry whose value cannot be written goes whole, key
                        // included; Value() reports it and writes nothing.
                        if (!IsWritable(entry.second)) {
                            Value(entry.second);
                            continue;
                        }
                        if (entry.first.size() > UINT32_MAX) {
                            ok = false;
                            continue;
                        }
                        Bytes(entry.first);
                        Value(entry.second);
                    }
                }
                Ensure(1);
                *cur++ = 'e';
                return;
            case BENC_EMPTY:
                ReportAssertFailure(QS_ASSERT_SOURCE("util/bencserial"), 147, kAssertCode);
                break;
            default:
                break;
        }
        ok = false;
    }
};

bool Bencoding::Serialize(ByteVector& out, const BencEntity& value) {
    Writer w(out, Writer::Size(value));
    w.Value(value);
    w.Finish();
    return w.ok;
}

ByteVector BencEntity::SerializeToByteVector() const {
    ByteVector out;
    out.reserve(4096);
    Bencoding::Serialize(out, *this);
    return out;
}

// ---------------------------------------------------------------- decoders

const uint8_t* Bencoding::ParseInt(const uint8_t* s, const uint8_t* end, int64_t& value) {
    const uint8_t* q = s;
    if (q < end && *q == '-') ++q;
    const uint8_t* digits = q;
    while (q < end && static_cast<unsigned>(*q - '0') <= 9) ++q;
    if (q == digits) return nullptr;
    int64_t v = 0;
    if (q < end && *q == ':' && q - s >= 14) {
        // Thirteen characters of number directly followed by a string.
        ParseSigned(s, s + 13, &v);
        q = s + 13;
    } else {
        if (!ParseSigned(s, q, &v)) return nullptr;
        if (q < end && *q == 'e') ++q;
    }
    value = v;
    return q;
}

const uint8_t* Bencoding::ParseLength(const uint8_t* q, const uint8_t* end, uint64_t& len) {
    uint64_t n = 0;
    for (; q < end; ++q) {
        const unsigned d = static_cast<unsigned>(*q - '0');
        if (d > 9) break;
        n = n * 10 + d;
        if (n > UINT32_MAX) return nullptr;
    }
    if (q == end || *q != ':') return nullptr;
    len = n;
    return q + 1;
}

template <bool kView>
struct Bencoding::Decoder {
    const uint8_t* p;
    const uint8_t* end;
    int depth = 0;

    // Length-prefixed bytes; the length must be below 2^32.
    bool ReadString(const uint8_t*& data, uint64_t& len) {
        uint64_t n;
        const uint8_t* q = ParseLength(p, end, n);
        if (!q || static_cast<uint64_t>(end - q) < n) return false;
        data = q;
        len = n;
        p = q + n;
        return true;
    }

    bool Int(BencEntity& out) {
        int64_t v;
        const uint8_t* q = ParseInt(p + 1, end, v);
        if (!q) return false;
        p = q;
        out.u_.num = v;
        out.tag_ = BENC_BIGINT;
        return true;
    }

    bool List(BencEntity& out) {
        ++p;
        if (++depth > kBencMaxDepth) return false;
        out.u_.list = BencEntity::ListRep{nullptr, 0, 0};
        out.tag_ = BENC_LIST;
        auto& list = static_cast<BencodedList&>(out);
        for (;;) {
            if (p == end) return false;
            if (*p == 'e') {
                ++p;
                break;
            }
            if (!Value(list.AppendSlot())) return false;
        }
        --depth;
        return true;
    }

    bool Dict(BencEntity& out) {
        ++p;
        if (++depth > kBencMaxDepth) return false;
        if (p == end) return false;
        out.u_.dict = nullptr;
        out.tag_ = BENC_DICT;
        BencDictMap* map = nullptr;
        for (;;) {
            if (p == end) return false;
            if (*p == 'e') {
                ++p;
                break;
            }
            const uint8_t* key;
            uint64_t keyLen;
            if (!ReadString(key, keyLen)) return false;
            if (p == end) return false;
            if (!map) map = out.u_.dict = new BencDictMap;
            const size_t before = map->size();
            // Keys usually arrive in order, so the end is the right hint.
            auto it = map->try_emplace(map->end(), std::string(reinterpret_cast<const char*>(key), keyLen));
            if (map->size() != before) {
                if (!Value(it->second)) return false;
            } else {
                // The first value for a key wins.
                BencEntity dropped;
                if (!Value(dropped)) return false;
            }
        }
        --depth;
        return true;
    }

    // Decodes into a fresh value; p < end.
    bool Value(BencEntity& out) {
        switch (*p) {
            case 'i':
                return Int(out);
            case 'l':
                return List(out);
            case 'd':
                return Dict(out);
            default: {
                const uint8_t* data;
                uint64_t len;
                if (!ReadString(data, len)) return false;
                if constexpr (kView) {
                    out.u_.bytes = BencEntity::BytesRep{data, len};
                    out.tag_ = BENC_BYTES;
                } else {
                    out.u_.str = len ? new std::string(reinterpret_cast<const char*>(data), len) : nullptr;
                    out.tag_ = BENC_STRING;
                }
                return true;
            }
        }
    }
};

template <bool kView>
const uint8_t* Bencoding::Run(const uint8_t* first, const uint8_t* end, BencEntity& out) {
    if (first >= end) return end;
    Decoder<kView> d{first, end};
    BencEntity result;
    if (!d.Value(result)) {
        result.Clear();
        UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
        out.Clear();
        return nullptr;
    }
    out = std::move(result);
    return d.p;
}

const uint8_t* Bencoding::Decode(const uint8_t* first, BencEntity& out, const uint8_t* end) {
    return Run<false>(first, end, out);
}

const uint8_t* Bencoding::DecodeView(const uint8_t* first, const uint8_t* end, BencEntity& out) {
    return Run<true>(first, end, out);
}

const uint8_t* Bencoding::DecodeByteVector(const ByteVector& bytes, BencEntity& out) {
    return Decode(bytes.data(), out, bytes.data() + bytes.size());
}

bool Bencoding::DecodeAll(const void* data, size_t len, BencEntity& out) {
    if (len == 0) return true;
    const auto* p = static_cast<const uint8_t*>(data);
    return Decode(p, out, p + len) == p + len;
}

BencodedDict::BencodedDict(const ByteVector& bytes) : BencodedDict() { Bencoding::DecodeByteVector(bytes, *this); }

int BencodedDict::LoadFile(const std::string& path) {
    *this = BencodedDict();
    return LoadBencodedFile(path, *this);
}
