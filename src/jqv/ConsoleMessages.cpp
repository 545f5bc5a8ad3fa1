#include "jqv/ConsoleMessages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kConsoleMessagesSource = QS_ASSERT_SOURCE("jqv/ConsoleMessages");
constexpr int kAssertLineDuplicateId = 1;

constexpr uint32_t kConsoleLogInfo = LOG_INFO | LOG_MC;
constexpr uint32_t kConsoleLogWarning = LOG_WARNING | LOG_MC;

constexpr char kMaskedValue[] = "\"***\"";

// Heap blocks with the pipes' header room in front of the text.
Memory::ArenaSpan ConsoleHeapBlock(uint64_t n) {
    const uint64_t total = MaskingJsonWriter::kHeaderRoom + n;
    void* block = MemAlloc(total);
    if (!block) return Memory::ArenaSpan();
    return Memory::ArenaSpan(static_cast<uint8_t*>(block) + MaskingJsonWriter::kHeaderRoom, n,
                             Memory::Arena::Ptr::Heap(block, total));
}

ArenaWriteBuffer::AllocFn ConsoleAllocOrHeap(ArenaWriteBuffer::AllocFn alloc) {
    if (alloc) return alloc;
    return [](uint64_t n) { return ConsoleHeapBlock(n); };
}

const BencEntity* FollowRefs(const BencEntity* v) {
    while (v && v->GetType() == BENC_REF) v = v->GetRef();
    return v;
}

bool IsContainer(const BencEntity& v) {
    const BencEntity* t = FollowRefs(&v);
    return t && (t->GetType() == BENC_DICT || t->GetType() == BENC_LIST);
}

// Whether the value has a JSON form; entries without one are left out
// whole, so the text always parses.
bool HasJsonForm(const BencEntity* v) {
    if (!v) return false;
    switch (v->GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
        case BENC_BOOL:
        case BENC_STRING:
        case BENC_BYTES:
        case BENC_LIST:
        case BENC_DICT:
        case BENC_NULL:
        case BENC_DOUBLE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- writer

// Where the emitter writes: a run of bytes it fills in place and asks its
// owner to grow (the writer's arena block, or the text of MaskedJson).
struct MaskingJsonOut {
    // Escaped strings are written in slices so that a long one never asks
    // for six times its length at once.
    static constexpr size_t kEscapeSlice = 64 * 1024;

    uint8_t* begin = nullptr;
    uint8_t* pos = nullptr;
    uint8_t* end = nullptr;
    void* owner = nullptr;
    void (*grow)(MaskingJsonOut& out, size_t need) = nullptr;

    void Reserve(size_t n) {
        if (size_t(end - pos) < n) grow(*this, n);
    }
    void Put(const char* data, size_t n) {
        Reserve(n);
        std::memcpy(pos, data, n);
        pos += n;
    }
    void Char(char c) {
        if (pos == end) grow(*this, 1);
        *pos++ = uint8_t(c);
    }
    void Escaped(const char* data, size_t n) {
        while (n != 0) {
            const size_t slice = std::min(n, kEscapeSlice);
            Reserve(JsonSerializer::kEscapedMax * slice);
            pos = JsonSerializer::WriteEscaped(pos, data, slice);
            data += slice;
            n -= slice;
        }
    }
    uint64_t Offset() const { return uint64_t(pos - begin); }

    // The writer's block as the output.
    static void GrowWriter(MaskingJsonOut& out, size_t need) {
        auto* writer = static_cast<MaskingJsonWriter*>(out.owner);
        writer->pos_ = out.pos;
        writer->GrowWire(need);
        out.Attach(writer);
    }
    void Attach(MaskingJsonWriter* writer) {
        owner = writer;
        grow = &GrowWriter;
        begin = writer->block_.data;
        pos = writer->pos_;
        end = writer->block_.data + writer->block_.length;
    }

    // A text as the output: grown to twice its size, cut to length at the end.
    static void GrowText(MaskingJsonOut& out, size_t need) {
        auto* text = static_cast<std::string*>(out.owner);
        const size_t written = out.Offset();
        text->resize(std::max(text->size() * 2, written + need));
        out.begin = reinterpret_cast<uint8_t*>(text->data());
        out.pos = out.begin + written;
        out.end = out.begin + text->size();
    }
};

// The filter's answers for the keys seen last: a message repeats a few keys
// many times over.
class MaskingKeyMemo {
public:
    explicit MaskingKeyMemo(MaskingJsonWriter::KeyFilter filter) : filter_(filter) {}

    MaskingJsonWriter::KeyRule Rule(const std::string& key, bool container) {
        const size_t n = key.size();
        const size_t at = n == 0 ? 0 : (n * 7 + uint8_t(key[0]) * 3 + uint8_t(key[n - 1])) & (kSlots - 1);
        Slot& slot = slots_[at];
        if (!slot.known[container] || slot.key != key) {
            if (slot.key != key) {
                slot.key = key;
                slot.known[0] = slot.known[1] = false;
            }
            slot.rule[container] = filter_(std::string_view(key), container);
            slot.known[container] = true;
        }
        return slot.rule[container];
    }

private:
    static constexpr size_t kSlots = 64;
    struct Slot {
        std::string key;
        MaskingJsonWriter::KeyRule rule[2] = {};
        bool known[2] = {false, false};
    };
    MaskingJsonWriter::KeyFilter filter_;
    std::array<Slot, kSlots> slots_;
};

template <class Out, bool kLogOnly>
struct MaskingJsonEmit {
    Out& out;
    MaskingJsonWriter* writer;  // wire mode: the owner of the masked copy
    MaskingKeyMemo filter;
    int tokenDepth = 0;    // > 0: below "key_tokens", where "v" is masked
    bool masking = false;  // inside a masked value: no key is asked about

    void Quoted(const char* data, size_t n) {
        out.Char('"');
        out.Escaped(data, n);
        out.Char('"');
    }

    void Int(int64_t n) {
        out.Reserve(24);
        out.pos = reinterpret_cast<uint8_t*>(
            std::to_chars(reinterpret_cast<char*>(out.pos), reinterpret_cast<char*>(out.pos) + 24, n).ptr);
    }

    void Double(double d) {
        if (!std::isfinite(d)) {
            out.Put("null", 4);
            return;
        }
        char buf[40];
        const auto r = std::to_chars(buf, buf + sizeof buf, d);
        const size_t n = size_t(r.ptr - buf);
        out.Put(buf, n);
        // Read back as a double, not an integer.
        if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) out.Put(".0", 2);
    }

    void List(const BencodedList& list) {
        out.Char('[');
        bool first = true;
        const size_t n = list.GetCount();
        for (size_t i = 0; i < n; ++i) {
            const BencEntity* item = FollowRefs(list.At(i));
            if (!HasJsonForm(item)) continue;
            if (!first) out.Char(',');
            first = false;
            Value(*item);
        }
        out.Char(']');
    }

    MaskingJsonWriter::KeyRule RuleFor(const std::string& key, const BencEntity& value) {
        if (masking) return MaskingJsonWriter::KeyRule::kPlain;
        if (tokenDepth > 0 && key.size() == 1 && key[0] == 'v') return MaskingJsonWriter::KeyRule::kMask;
        return filter.Rule(key, IsContainer(value));
    }

    void Dict(const BencEntity& dict) {
        out.Char('{');
        bool first = true;
        const BencDictMap& map = dict.GetDictMap();
        for (auto it = map.begin(), last = map.end(); it != last;) {
            const std::string& key = it->first;
            const BencEntity& entry = it->second;
            // A large message's entries lie all over the heap: the next one's
            // value is fetched while this one is written.
            if (++it != last) __builtin_prefetch(&it->second);
            const BencEntity* value = FollowRefs(&entry);
            if (!HasJsonForm(value)) continue;
            if (!first) out.Char(',');
            first = false;
            const uint64_t keyOffset = kLogOnly ? 0 : out.Offset();
            const MaskingJsonWriter::KeyRule rule = RuleFor(key, *value);
            Quoted(key.data(), key.size());
            out.Char(':');
            if (rule == MaskingJsonWriter::KeyRule::kMask) {
                if constexpr (kLogOnly) {
                    out.Put(kMaskedValue, sizeof kMaskedValue - 1);
                } else {
                    writer->pos_ = out.pos;
                    writer->BeginMasked(keyOffset, key);
                    masking = true;
                    Value(*value);
                    masking = false;
                    writer->EndMasked(out.Offset());
                }
            } else if (rule == MaskingJsonWriter::KeyRule::kMaskTokenValues) {
                ++tokenDepth;
                Value(*value);
                --tokenDepth;
            } else {
                Value(*value);
            }
        }
        out.Char('}');
    }

    void Value(const BencEntity& value) {
        const BencEntity* v = FollowRefs(&value);
        if (!v) return;
        switch (v->GetType()) {
            case BENC_INT:
            case BENC_BIGINT:
                Int(v->GetInt64(0));
                break;
            case BENC_BOOL:
                if (v->GetBool(false))
                    out.Put("true", 4);
                else
                    out.Put("false", 5);
                break;
            case BENC_STRING:
            case BENC_BYTES: {
                const std::string_view s = v->GetStringView();
                Quoted(s.data(), s.size());
                break;
            }
            case BENC_LIST:
                List(static_cast<const BencodedList&>(*v));
                break;
            case BENC_DICT:
                Dict(*v);
                break;
            case BENC_NULL:
                out.Put("null", 4);
                break;
            case BENC_DOUBLE:
                Double(v->GetDouble(0));
                break;
            default:
                break;
        }
    }
};

MaskingJsonWriter::KeyRule MaskingJsonWriter::SentMessageKeys(std::string_view key, bool) {
    return key == "client_token" || key == "bootstrap_token" ? KeyRule::kMask : KeyRule::kPlain;
}

MaskingJsonWriter::KeyRule MaskingJsonWriter::ReceivedMessageKeys(std::string_view key, bool container) {
    if (key == "key_tokens") return container ? KeyRule::kMaskTokenValues : KeyRule::kMask;
    if (container) return KeyRule::kPlain;
    return IsSensitiveKey(key) ? KeyRule::kMask : KeyRule::kPlain;
}

MaskingJsonWriter::MaskingJsonWriter(KeyFilter filter, ArenaWriteBuffer::AllocFn alloc)
    : filter_(filter ? filter : &SentMessageKeys), alloc_(ConsoleAllocOrHeap(std::move(alloc))) {
    block_ = alloc_(kFirstChunk);
    if (block_.empty() || block_.length < kFirstChunk) throw std::bad_alloc();
    pos_ = block_.data;
}

MaskingJsonWriter::~MaskingJsonWriter() = default;

void MaskingJsonWriter::GrowWire(uint64_t need) {
    const uint64_t written = Written();
    Memory::ArenaSpan next = alloc_(std::max<uint64_t>(block_.length * 2, written + need));
    if (next.empty() || next.length < written + need) throw std::bad_alloc();
    if (written) std::memcpy(next.data, block_.data, written);
    block_ = std::move(next);
    pos_ = block_.data + written;
}

void MaskingJsonWriter::Write(const BencEntity& value) {
    if (!block_.data) return;  // the text was taken
    MaskingJsonOut out;
    out.Attach(this);
    MaskingJsonEmit<MaskingJsonOut, false> emit{out, this, MaskingKeyMemo(filter_)};
    emit.Value(value);
    pos_ = out.pos;
}

void MaskingJsonWriter::BeginMasked(uint64_t keyOffset, std::string_view key) {
    maskedStarted_ = true;
    const char* wire = reinterpret_cast<const char*>(block_.data);
    masked_.append(wire + copiedUpTo_, keyOffset - copiedUpTo_);
    masked_.push_back('"');
    JsonSerializer::AppendEscaped(masked_, key.data(), key.size());
    masked_.append("\":", 2);
    masked_.append(kMaskedValue, sizeof kMaskedValue - 1);
}

void MaskingJsonWriter::EndMasked(uint64_t resumeOffset) { copiedUpTo_ = resumeOffset; }

const std::string& MaskingJsonWriter::MaskedCopy() {
    if (maskedStarted_ && block_.data) {
        const uint64_t written = Written();
        const char* wire = reinterpret_cast<const char*>(block_.data);
        masked_.append(wire + copiedUpTo_, written - copiedUpTo_);
        copiedUpTo_ = written;
    }
    return masked_;
}

Memory::ArenaSpan MaskingJsonWriter::TakeText() {
    MaskedCopy();
    if (!block_.data) return {};
    const uint64_t written = Written();
    Memory::ArenaSpan out(std::move(block_));
    out.length = written;
    pos_ = nullptr;
    copiedUpTo_ = 0;
    return out;
}

std::string MaskingJsonWriter::MaskedJson(const BencEntity& value, KeyFilter filter, size_t sizeHint) {
    std::string text(std::max<size_t>(kFirstChunk, sizeHint), '\0');
    MaskingJsonOut out;
    out.owner = &text;
    out.grow = &MaskingJsonOut::GrowText;
    out.begin = out.pos = reinterpret_cast<uint8_t*>(text.data());
    out.end = out.begin + text.size();
    MaskingJsonEmit<MaskingJsonOut, true> emit{out, nullptr, MaskingKeyMemo(filter ? filter : &ReceivedMessageKeys)};
    emit.Value(value);
    text.resize(out.Offset());
    return text;
}

// ---------------------------------------------------------------- gate

bool ConsoleSendAllowed(ManagedClientState state, bool pendingApproval, std::string_view type) {
    switch (state) {
        case ManagedClientState::CONNECTED:
            return true;
        case ManagedClientState::PENDING_APPROVAL:
            return type == "ping" || type == "id";
        case ManagedClientState::CONNECTING:
            return type == "id" || (pendingApproval && type == "ping");
        default:
            return false;
    }
}

// ---------------------------------------------------------------- incoming

ConsoleMessageKind ClassifyConsoleMessage(std::string_view type) {
    struct Route {
        std::string_view type;
        ConsoleMessageKind kind;
    };
    static constexpr Route kRoutes[] = {
        {"policy", ConsoleMessageKind::kPolicy},
        {"action", ConsoleMessageKind::kAction},
        {"action_cancel", ConsoleMessageKind::kActionCancel},
        {"status", ConsoleMessageKind::kStatus},
        {"event", ConsoleMessageKind::kEvent},
        {"ping", ConsoleMessageKind::kPing},
        {"confirm", ConsoleMessageKind::kConfirm},
        {"quorbelCpu", ConsoleMessageKind::kQuorbelCpu},
    };
    for (const Route& r : kRoutes)
        if (r.type == type) return r.kind;
    return ConsoleMessageKind::kUnsupported;
}

ConsoleIncoming ParseConsoleMessage(const void* data, size_t len) {
    ConsoleIncoming out;
    std::optional<BencJson::Parser> parser;
    const bool parsed = BencJson::ParseText(parser, len ? static_cast<const char*>(data) : nullptr, int64_t(len),
                                            BencJson::RejectNull | BencJson::KeepPartial);
    BencodedList& root = parser->Root();
    BencEntity* value = root.GetCount() ? root.At(0) : nullptr;
    if (!parsed) {
        out.status = ConsoleIncoming::Status::kNotJson;
        out.reason = parser->Error();
        // What was read before the fault tells a broken "policy".
        if (value && value->GetType() == BENC_DICT) {
            const BencEntity* m = static_cast<const BencodedDict*>(value)->Get("m");
            if (m && m->GetType() == BENC_STRING) out.type = m->StringRef();
            out.partialJson = MaskingJsonWriter::MaskedJson(*value, &MaskingJsonWriter::ReceivedMessageKeys, len);
        }
        return out;
    }
    if (value->GetType() != BENC_DICT) {
        out.status = ConsoleIncoming::Status::kInvalid;
        out.reason = value->GetType() == BENC_LIST ? "an array, not an object" : "not an object";
        return out;
    }
    static_cast<BencEntity&>(out.message) = std::move(*value);
    const BencEntity* m = out.message.Get("m");
    if (!m || m->GetType() != BENC_STRING || m->StringRef().empty()) {
        out.status = ConsoleIncoming::Status::kInvalid;
        out.reason = "no message type";
        out.message = BencodedDict();
        return out;
    }
    out.status = ConsoleIncoming::Status::kMessage;
    out.type = m->StringRef();
    out.kind = ClassifyConsoleMessage(out.type);
    return out;
}

// ---------------------------------------------------------------- frames

namespace ConsoleFrame {

Written WriteMessage(BencodedDict&& message, int64_t ts, std::string_view confirmId, ArenaWriteBuffer::AllocFn alloc) {
    BencEntity stamp;
    stamp.SetInt64(ts);
    message.Set("ts", std::move(stamp));
    if (!confirmId.empty()) message.InsertStringChecked("confirmId", confirmId);
    MaskingJsonWriter writer(&MaskingJsonWriter::SentMessageKeys, std::move(alloc));
    writer.Write(message);
    Written out;
    if (writer.HasMaskedCopy()) out.maskedCopy = writer.MaskedCopy();
    out.text = writer.TakeText();
    return out;
}

Memory::ArenaSpan AppendEnvelope(ByteVector&& json, int64_t ts, std::string_view confirmId,
                                 ArenaWriteBuffer::AllocFn alloc) {
    if (json.size() < 2 || json[0] != '{' || json.back() != '}') return {};
    JsonSerializer w(std::move(json));
    w.Reopen();
    w.WriteString("ts", 2).WriteUInt64(uint64_t(ts));
    if (!confirmId.empty()) w.WriteString("confirmId", 9).WriteString(confirmId.data(), confirmId.size());
    w.EndObject();
    const ByteVector& text = w.Output();
    Memory::ArenaSpan span = ConsoleAllocOrHeap(std::move(alloc))(text.size());
    if (span.empty() || span.length < text.size()) return {};
    std::memcpy(span.data, text.data(), text.size());
    span.length = text.size();
    return span;
}

}  // namespace ConsoleFrame

// ---------------------------------------------------------------- confirmations

ConsoleConfirmations::ConsoleConfirmations(const void* owner, uint64_t seed) : owner_(owner), counter_(seed) {}

ConsoleConfirmations::~ConsoleConfirmations() = default;

std::string ConsoleConfirmations::NextId() {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, counter_++);
    return std::string(buf, size_t(r.ptr - buf));
}

void ConsoleConfirmations::Register(const std::string& id, int64_t now, OnConfirmed onConfirmed, OnFailed onFailed) {
    if (!onConfirmed && !onFailed) return;
    if (id.empty()) {
        // Nothing went out, so nothing can be confirmed.
        if (onFailed) onFailed();
        return;
    }
    auto found = pending_.find(id);
    if (found != pending_.end()) {
        LogPrint(kConsoleLogWarning, "JQV[%p]: Found duplication of message id %s", owner_, id.c_str());
        ReportAssertFailure(kConsoleMessagesSource, kAssertLineDuplicateId, kAssertCode);
        OnFailed failed = std::move(found->second.onFailed);
        pending_.erase(found);
        if (failed) failed();
    }
    Pending& entry = pending_[id];
    entry.deadline = now + kTimeoutSeconds;
    entry.onConfirmed = std::move(onConfirmed);
    entry.onFailed = std::move(onFailed);
}

ConsoleConfirmations::ConfirmResult ConsoleConfirmations::Confirm(const BencodedDict& confirm) {
    const std::string& id = confirm.GetString("id");
    if (id.empty()) {
        LogPrint(kConsoleLogWarning, "JQV[%p]: Got invalid delivery confirmation message", owner_);
        return ConfirmResult::kInvalid;
    }
    LogPrint(kConsoleLogInfo, "JQV[%p]: Got delivery confirmation message for msgId=%s", owner_, id.c_str());
    auto found = pending_.find(id);
    if (found == pending_.end()) {
        LogPrint(kConsoleLogWarning, "JQV[%p]: Delivery confirmation handler not found", owner_);
        return ConfirmResult::kNoHandler;
    }
    OnConfirmed confirmed = std::move(found->second.onConfirmed);
    pending_.erase(found);
    if (confirmed) {
        const BencEntity* data = confirm.Get("data");
        confirmed(data && data->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(data) : nullptr);
    }
    return ConfirmResult::kConfirmed;
}

void ConsoleConfirmations::Expire(int64_t now) {
    std::vector<OnFailed> failed;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
            if (it->second.onFailed) failed.push_back(std::move(it->second.onFailed));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (OnFailed& f : failed) f();
}

void ConsoleConfirmations::FailAll() {
    std::map<std::string, Pending> all;
    all.swap(pending_);
    for (auto& [id, entry] : all)
        if (entry.onFailed) entry.onFailed();
}
