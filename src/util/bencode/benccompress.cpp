#include "util/bencode/benccompress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "util/memory/Memory.h"
#include "util/memory/MemArena.h"
#include "util/process/UnexpectedErrors.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

constexpr size_t kStageSize = 1024;
constexpr size_t kWindowSize = 1024;
// Integers and length prefixes (at most 20 characters) are always seen whole.
constexpr size_t kTopUpLimit = 20;
// Our own status for text beyond kBencMaxInflatedSize; zlib's codes are small.
constexpr int kInflatedTooLarge = -100;
// A string is filled window by window; reserving its declared length up
// front would let a few bytes of input allocate gigabytes.
constexpr uint64_t kMaxStringReserve = uint64_t{1} << 20;

// Writes bencoded text through a 1 KiB staging area into a zlib compressor
// whose output grows by doubling, keeping `reserve` free bytes in front.
class DeflateWriter final : public BencSink {
public:
    DeflateWriter(uint64_t initialSize, uint64_t reserve) : reserve_(reserve) {
        std::memset(&zs_, 0, sizeof(zs_));
        status_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION);
        live_ = status_ == Z_OK;
        const uint64_t size = std::max<uint64_t>(initialSize, 1);  // growth doubles
        void* block = MemAlloc(reserve + size);
        if (block) {
            out_ = Memory::ArenaSpan(static_cast<uint8_t*>(block) + reserve, size,
                                     Memory::Arena::Ptr::Heap(block, reserve + size));
        } else if (status_ == Z_OK) {
            status_ = Z_MEM_ERROR;
        }
        wpos_ = out_.data;
        wroom_ = out_.length;
        pos_ = stage_;
        room_ = kStageSize;
    }
    ~DeflateWriter() {
        if (live_) deflateEnd(&zs_);
    }

    // Compresses what is staged and ends the stream.
    void Finish() {
        Compress(Z_FINISH, stage_, Staged());
        pos_ = stage_;
        room_ = kStageSize;
    }

    // The finished stream; an empty span when compression failed anywhere,
    // so a cut-off message is never mistaken for a whole one.
    Memory::ArenaSpan Take() {
        if (status_ != Z_STREAM_END) {
            out_.Reset();
            return Memory::ArenaSpan();
        }
        Memory::ArenaSpan span(std::move(out_));
        span.length = static_cast<uint64_t>(wpos_ - span.data);
        return span;
    }

protected:
    void Overflow(const void* data, size_t n) override {
        Compress(Z_NO_FLUSH, stage_, Staged());
        pos_ = stage_;
        room_ = kStageSize;
        if (n < kStageSize) {
            Put(data, n);
        } else {
            // Large pieces (long strings) go straight in; staging them would
            // only copy them once more.
            Compress(Z_NO_FLUSH, static_cast<const uint8_t*>(data), n);
        }
    }

private:
    size_t Staged() const { return static_cast<size_t>(pos_ - stage_); }

    bool Grow() {
        const uint64_t produced = static_cast<uint64_t>(wpos_ - out_.data);
        const uint64_t size = out_.length * 2;
        void* block = MemAlloc(reserve_ + size);
        if (!block) return false;
        uint8_t* data = static_cast<uint8_t*>(block) + reserve_;
        if (produced) std::memcpy(data, out_.data, produced);
        out_ = Memory::ArenaSpan(data, size, Memory::Arena::Ptr::Heap(block, reserve_ + size));
        wpos_ = data + produced;
        wroom_ = size - produced;
        return true;
    }

    // Pieces are below 2^31 bytes, so they fit zlib's 32-bit counts.
    void Compress(int mode, const uint8_t* in, size_t n) {
        zs_.next_in = const_cast<Bytef*>(in);
        zs_.avail_in = static_cast<uInt>(n);
        if (status_ != Z_OK) return;
        if (n == 0 && mode == Z_NO_FLUSH) return;
        for (;;) {
            if (wroom_ == 0 && !Grow()) {
                status_ = Z_MEM_ERROR;
                return;
            }
            const uInt room = static_cast<uInt>(std::min<uint64_t>(wroom_, UINT_MAX));
            const uInt inBefore = zs_.avail_in;
            zs_.next_out = wpos_;
            zs_.avail_out = room;
            const int r = deflate(&zs_, mode);
            const uint64_t produced = room - zs_.avail_out;
            if (r != Z_OK && r != Z_BUF_ERROR) {
                status_ = r;
                if (r == Z_STREAM_END) Advance(produced);
                return;
            }
            if (produced == 0 && zs_.avail_in == inBefore) {
                // There was room and input or a finish to do: no progress
                // means the stream is broken; never spin on it.
                status_ = Z_STREAM_ERROR;
                return;
            }
            Advance(produced);
            if (mode == Z_NO_FLUSH && zs_.avail_in == 0) return;
        }
    }

    void Advance(uint64_t n) {
        wpos_ += n;
        wroom_ -= n;
    }

    int status_;
    bool live_ = false;
    z_stream zs_;
    uint8_t stage_[kStageSize];
    uint64_t reserve_;
    Memory::ArenaSpan out_;
    uint8_t* wpos_ = nullptr;
    uint64_t wroom_ = 0;
};

}  // namespace

// Decodes one value from the text a zlib stream inflates to, through a 1 KiB
// window, with the token rules of the flat decoders.
struct Bencoding::InflateDecoder {
    int status;
    bool live = false;
    bool ended = false;  // no more text will come
    z_stream zs;
    const uint8_t* in;   // input not yet handed to zlib
    size_t inLeft;
    uint64_t inflated = 0;
    int depth = 0;
    uint8_t* cur;
    uint64_t left = 0;
    uint8_t window[kWindowSize];

    InflateDecoder(const void* data, size_t len) : in(static_cast<const uint8_t*>(data)), inLeft(len) {
        std::memset(&zs, 0, sizeof(zs));
        status = inflateInit(&zs);
        live = status == Z_OK;
        cur = window;
    }
    ~InflateDecoder() {
        if (live) inflateEnd(&zs);
    }
    InflateDecoder(const InflateDecoder&) = delete;
    InflateDecoder& operator=(const InflateDecoder&) = delete;

    void Feed() {
        if (zs.avail_in != 0 || inLeft == 0) return;
        const size_t n = std::min<size_t>(inLeft, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
        in += n;
        inLeft -= n;
    }

    // The window becomes its first `keep` bytes (already text) plus what
    // inflate adds behind them.
    void Fill(size_t keep) {
        cur = window;
        left = keep;
        if (status != Z_OK) {
            ended = true;
            return;
        }
        zs.next_out = window + keep;
        zs.avail_out = static_cast<uInt>(kWindowSize - keep);
        int r;
        do {
            Feed();
            r = inflate(&zs, Z_FINISH);
        } while ((r == Z_OK || r == Z_BUF_ERROR) && zs.avail_out != 0 && zs.avail_in == 0 && inLeft != 0);
        uint64_t produced = kWindowSize - keep - zs.avail_out;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            status = r;
            if (r != Z_STREAM_END) produced = 0;
        }
        inflated += produced;
        if (inflated > kBencMaxInflatedSize) {
            status = kInflatedTooLarge;
            produced = 0;
        }
        // The text is over once the stream ended or failed, or once all the
        // input went in and inflate still left room: a window that reaches
        // the end of the text must say so, or a token ending with it looks cut.
        const bool inputDone = zs.avail_in == 0 && inLeft == 0 && zs.avail_out != 0;
        if (produced == 0 || status != Z_OK || inputDone) ended = true;
        left = keep + produced;
    }

    // True when a byte of text is under the cursor.
    bool More() {
        if (left == 0 && !ended) Fill(0);
        return left != 0;
    }

    void TopUp() {
        if (left > kTopUpLimit || ended) return;
        std::memmove(window, cur, left);
        Fill(left);
    }

    void Skip(uint64_t n) {
        cur += n;
        left -= n;
    }

    bool Int(BencEntity& out) {
        Skip(1);
        TopUp();
        const uint8_t* end = cur + left;
        int64_t v;
        const uint8_t* q = ParseInt(cur, end, v);
        if (!q) return false;
        // A number running into the window's end may go on beyond it; only
        // absurdly zero-padded ones can, and they are refused.
        if (q == end && !ended && end[-1] != 'e') return false;
        Skip(static_cast<uint64_t>(q - cur));
        out.u_.num = v;
        out.tag_ = BENC_BIGINT;
        return true;
    }

    bool Text(std::string& s) {
        TopUp();
        uint64_t len;
        const uint8_t* q = ParseLength(cur, cur + left, len);
        if (!q || len > kBencMaxInflatedSize) return false;
        Skip(static_cast<uint64_t>(q - cur));
        s.reserve(std::min(len, kMaxStringReserve));
        while (len) {
            if (!More()) return false;
            const uint64_t take = std::min(left, len);
            s.append(reinterpret_cast<const char*>(cur), take);
            Skip(take);
            len -= take;
        }
        return true;
    }

    bool List(BencEntity& out) {
        Skip(1);
        if (++depth > kBencMaxDepth) return false;
        out.u_.list = BencEntity::ListRep{nullptr, 0, 0};
        out.tag_ = BENC_LIST;
        auto& list = static_cast<BencodedList&>(out);
        for (;;) {
            if (!More()) return false;
            if (*cur == 'e') {
                Skip(1);
                break;
            }
            if (!Value(list.AppendSlot())) return false;
        }
        --depth;
        return true;
    }

    bool Dict(BencEntity& out) {
        Skip(1);
        if (++depth > kBencMaxDepth) return false;
        out.u_.dict = nullptr;
        out.tag_ = BENC_DICT;
        BencDictMap* map = nullptr;
        for (;;) {
            if (!More()) return false;
            if (*cur == 'e') {
                Skip(1);
                break;
            }
            std::string key;
            if (!Text(key)) return false;
            if (!More()) return false;
            if (!map) map = out.u_.dict = new BencDictMap;
            const size_t before = map->size();
            auto it = map->try_emplace(map->end(), std::move(key));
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

    // Decodes into a fresh value; a byte of text is under the cursor.
    bool Value(BencEntity& out) {
        switch (*cur) {
            case 'i':
                return Int(out);
            case 'l':
                return List(out);
            case 'd':
                return Dict(out);
            default: {
                std::string s;
                if (!Text(s)) return false;
                out.u_.str = s.empty() ? nullptr : new std::string(std::move(s));
                out.tag_ = BENC_STRING;
                return true;
            }
        }
    }
};

Memory::ArenaSpan Bencoding::SerializeCompressed(const BencEntity& value, uint64_t initialSize, uint64_t reserve) {
    DeflateWriter writer(initialSize, reserve);
    SerializeTo(writer, value);
    writer.Finish();
    return writer.Take();
}

BencEntity Bencoding::DecodeCompressed(const void* data, size_t len) {
    InflateDecoder decoder(data, len);
    BencEntity result;
    // Text that ends before a value starts (not a zlib stream, or an empty
    // one) decodes to nothing without being a failure.
    if (!decoder.More()) return result;
    if (!decoder.Value(result)) {
        result.Clear();
        UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
    }
    return result;
}

BencodedDict Bencoding::DecodeDict(const void* data, size_t len, bool* ok) {
    BencodedDict result;
    if (len == 0) {
        if (ok) *ok = true;
        return result;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    BencEntity value;
    // DecodeView reports its own failures; a value of another kind is ours.
    if (DecodeView(p, p + len, value)) {
        if (value.tag_ == BENC_DICT) {
            static_cast<BencEntity&>(result) = std::move(value);
            if (ok) *ok = true;
            return result;
        }
        UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
    }
    if (ok) *ok = false;
    return result;
}

BencEntity Bencoding::DecodeViewValue(const void* data, size_t len) {
    BencEntity value;
    if (len == 0) return value;
    const auto* p = static_cast<const uint8_t*>(data);
    DecodeView(p, p + len, value);
    return value;
}
