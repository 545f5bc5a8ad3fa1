#include "util/bencode/bencstream.h"


#include <algorithm>
#include <charconv>
#include <climits>
#include <new>

#include "util/print/LogPrint.h"
#include "util/codec/Sha1Digest.h"
#include "util/bencode/BencodedFile.h"
#include "util/memory/Memory.h"
#include "util/net/SockAddr.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

// "<len>:" into buf; returns its length.
inline size_t FormatLength(char (&buf)[24], uint64_t len) {
    char* end = std::to_chars(buf, buf + 21, len).ptr;
    *end++ = ':';
    return static_cast<size_t>(end - buf);
}

template <class T>
inline size_t FormatInt(char* buf, size_t cap, T value) {
    buf[0] = 'i';
    char* end = std::to_chars(buf + 1, buf + cap - 1, value).ptr;
    *end++ = 'e';
    return static_cast<size_t>(end - buf);
}

}  // namespace

// ---------------------------------------------------------------- emitter

bool Bencoding::SerializeTo(BencSink& sink, const BencEntity& v) {
    switch (v.tag_) {
        case BENC_INT:
        case BENC_BIGINT:
        case BENC_BOOL:
            sink.PutInt(v.u_.num);
            return true;
        case BENC_STRING:
        case BENC_BYTES: {
            if (!IsWritable(v)) return false;
            const std::string_view text = TextOf(v);
            sink.PutString(text.data(), text.size());
            return true;
        }
        case BENC_LIST: {
            bool ok = true;
            sink.PutChar('l');
            const BencEntity* items = v.u_.list.items;
            for (uint64_t i = 0, n = v.u_.list.count; i < n; ++i) ok &= SerializeTo(sink, items[i]);
            sink.PutChar('e');
            return ok;
        }
        case BENC_DICT: {
            bool ok = true;
            sink.PutChar('d');
            if (v.u_.dict) {
                for (const auto& entry : *v.u_.dict) {
                    const BencEntity& value = entry.second;
                    // A key without a value would make the whole message
                    // undecodable: such entries go whole.
                    if (!IsWritable(value)) {
                        SerializeTo(sink, value);  // reports an empty value
                        ok = false;
                        continue;
                    }
                    if (entry.first.size() > UINT32_MAX) {
                        ok = false;
                        continue;
                    }
                    sink.PutString(entry.first.data(), entry.first.size());
                    // Scalars in place; only containers recurse.
                    switch (value.tag_) {
                        case BENC_INT:
                        case BENC_BIGINT:
                        case BENC_BOOL:
                            sink.PutInt(value.u_.num);
                            break;
                        case BENC_STRING:
                        case BENC_BYTES: {
                            const std::string_view text = TextOf(value);
                            sink.PutString(text.data(), text.size());
                            break;
                        }
                        default:
                            ok &= SerializeTo(sink, value);
                            break;
                    }
                }
            }
            sink.PutChar('e');
            return ok;
        }
        case BENC_EMPTY:
            ReportAssertFailure(QS_ASSERT_SOURCE("util/bencserial"), 147, kAssertCode);
            return false;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- BencodeWriter

BencodeWriter::BencodeWriter() { bytes_.reserve(kInitialCapacity); }

bool BencodeWriter::Append(const void* data, size_t n) {
    if (n > INT32_MAX) return false;
    const size_t need = bytes_.size() + n;
    if (need > bytes_.capacity()) {
        // Doubling keeps appends amortised; reserve() allocates exactly this.
        const size_t cap = std::min<size_t>(std::max(bytes_.capacity() * 2, need), size_t{INT64_MAX});
        bytes_.reserve(cap);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return true;
}

bool BencodeWriter::WriteRaw(const char* text) { return !text || Append(text, std::strlen(text)); }

bool BencodeWriter::WriteCString(const char* text) { return WriteString(text, text ? std::strlen(text) : 0); }

bool BencodeWriter::WriteString(const void* data, uint32_t len) {
    // Refused whole, so a too-long string never leaves a dangling prefix.
    if (len > INT32_MAX) return false;
    char buf[24];
    Append(buf, FormatLength(buf, len));
    return Append(data, len);
}

bool BencodeWriter::WriteByteVector(const ByteVector& bytes) {
    if (bytes.size() > INT32_MAX) return false;
    return WriteString(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool BencodeWriter::WriteCompactAddress(const SockAddr& addr) {
    uint8_t compact[SockAddr::kMaxCompactSize];
    const size_t n = addr.ToCompact(compact, true);
    return WriteString(compact, static_cast<uint32_t>(n));
}

void BencodeWriter::WriteInt(int32_t value) {
    char buf[16];
    Append(buf, FormatInt(buf, sizeof(buf), value));
}

void BencodeWriter::WriteInt64(int64_t value) {
    char buf[64];
    Append(buf, FormatInt(buf, sizeof(buf), value));
}

void BencodeWriter::WriteUInt(uint32_t value) {
    char buf[16];
    Append(buf, FormatInt(buf, sizeof(buf), value));
}

bool BencodeWriter::WriteEntity(const BencEntity& value) {
    ByteVector encoded;
    encoded.reserve(4096);
    const bool ok = Bencoding::Serialize(encoded, value);
    return Append(encoded.data(), encoded.size()) && ok;
}

bool BencodeWriter::SaveToFile(const std::string& path) const {
    return SaveBencodedFile(path, bytes_.data(), bytes_.size());
}

ByteVector BencodeWriter::TakeBytes() {
    ByteVector out(std::move(bytes_));
    bytes_ = ByteVector();
    return out;
}

ByteVector BencodeWriter::GetSha1() const {
    ByteVector digest(kSha1DigestSize);
    if (!Sha1Digest(bytes_.data(), bytes_.size(), digest.data()))
        AssertFailed(QS_ASSERT_SOURCE("util/bencstream"), __LINE__, kAssertCode);
    return digest;
}

// ---------------------------------------------------------------- arena writers

ArenaWriteBuffer::ArenaWriteBuffer(uint64_t initialSize, AllocFn alloc) : alloc_(std::move(alloc)) {
    if (!alloc_) throw std::bad_function_call();
    block_ = alloc_(initialSize);
    if (block_.length < initialSize) throw std::bad_alloc();
    pos_ = block_.data;
    room_ = block_.length;
}

ArenaWriteBuffer::~ArenaWriteBuffer() { block_.Reset(); }

void ArenaWriteBuffer::Overflow(const void* data, size_t n) {
    const uint64_t written = Written();
    // The size repeated doubling reaches, asked for in one call.
    uint64_t want = std::max<uint64_t>(block_.length * 2, 1);
    while (want - written < n) want *= 2;
    Memory::ArenaSpan next = alloc_(want);  // an empty callback throws here
    if (next.length < want || !next.data) throw std::bad_alloc();
    if (written) std::memcpy(next.data, block_.data, written);
    block_ = std::move(next);
    pos_ = block_.data + written;
    room_ = block_.length - written;
    std::memcpy(pos_, data, n);
    pos_ += n;
    room_ -= n;
}

Memory::ArenaSpan ArenaWriteBuffer::TakeBlock() {
    const uint64_t written = Written();
    Memory::ArenaSpan out(std::move(block_));
    out.length = written;
    pos_ = nullptr;
    room_ = 0;
    return out;
}

bool ArenaBencWriter::Write(const BencEntity& value) { return Bencoding::SerializeTo(*buffer_, value); }

Memory::ArenaSpan Bencoding::SerializeReserved(const BencEntity& value, uint64_t initialSize, uint64_t reserve) {
    // Room for the pipe layers' headers in front of every block, so they can
    // prepend them without copying the body.
    const uint64_t front = reserve + 40;
    ArenaWriteBuffer buffer(initialSize, [front](uint64_t n) {
        const uint64_t total = front + n;
        void* block = MemAlloc(total);
        if (!block) return Memory::ArenaSpan();
        return Memory::ArenaSpan(static_cast<uint8_t*>(block) + front, n, Memory::Arena::Ptr::Heap(block, total));
    });
    ArenaBencWriter(&buffer).Write(value);
    return buffer.TakeBlock();
}
