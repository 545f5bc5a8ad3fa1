#include "jqv/ConsoleMessages.h"

#include <algorithm>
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

struct ConsoleStringOut {
    std::string& s;
    void Put(const char* data, size_t n) { s.append(data, n); }
    void Escaped(const char* data, size_t n) { JsonSerializer::AppendEscaped(s, data, n); }
    uint64_t Offset() const { return s.size(); }
};

struct ConsoleSinkOut {
    ArenaWriteBuffer& b;
    void Put(const char* data, size_t n) { b.Append(data, n); }
    void Escaped(const char* data, size_t n) { JsonSerializer::AppendEscaped(b, data, n); }
    uint64_t Offset() const { return b.Written(); }
};

}  // namespace

// ---------------------------------------------------------------- writer

template <class Out, bool kLogOnly>
struct MaskingJsonEmit {
    Out out;
    MaskingJsonWriter* writer;  // wire mode: the owner of the masked copy
    MaskingJsonWriter::KeyFilter filter;
    int tokenDepth = 0;    // > 0: below "key_tokens", where "v" is masked
    bool masking = false;  // inside a masked value: no key is asked about

    void Quoted(const char* data, size_t n) {
        out.Put("\"", 1);
        if (n) out.Escaped(data, n);
        out.Put("\"", 1);
    }

    void Int(int64_t n) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out.Put(buf, size_t(r.ptr - buf));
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
        out.Put("[", 1);
        bool first = true;
        const size_t n = list.GetCount();
        for (size_t i = 0; i < n; ++i) {
            const BencEntity* item = FollowRefs(list.At(i));
            if (!HasJsonForm(item)) continue;
            if (!first) out.Put(",", 1);
            first = false;
            Value(*item);
        }
        out.Put("]", 1);
    }

    MaskingJsonWriter::KeyRule RuleFor(const std::string& key, const BencEntity& value) const {
        if (masking) return MaskingJsonWriter::KeyRule::kPlain;
        if (tokenDepth > 0 && key.size() == 1 && key[0] == 'v') return MaskingJsonWriter::KeyRule::kMask;
        return filter(std::string_view(key), value);
    }

    void Dict(const BencEntity& dict) {
        out.Put("{", 1);
        bool first = true;
        for (const auto& [key, entry] : dict.GetDictMap()) {
            const BencEntity* value = FollowRefs(&entry);
            if (!HasJsonForm(value)) continue;
            const uint64_t keyOffset = kLogOnly ? 0 : out.Offset() + (first ? 0 : 1);
            if (!first) out.Put(",", 1);
            first = false;
            const MaskingJsonWriter::KeyRule rule = RuleFor(key, *value);
            if (rule == MaskingJsonWriter::KeyRule::kMask) {
                Quoted(key.data(), key.size());
                out.Put(":", 1);
                if constexpr (kLogOnly) {
                    out.Put(kMaskedValue, sizeof kMaskedValue - 1);
                } else {
                    writer->BeginMasked(keyOffset, key);
                    masking = true;
                    Value(*value);
                    masking = false;
                    writer->EndMasked(out.Offset());
                }
                continue;
            }
            Quoted(key.data(), key.size());
            out.Put(":", 1);
            if (rule == MaskingJsonWriter::KeyRule::kMaskTokenValues) {
                ++tokenDepth;
                Value(*value);
                --tokenDepth;
            } else {
                Value(*value);
            }
        }
        out.Put("}", 1);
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

MaskingJsonWriter::KeyRule MaskingJsonWriter::SentMessageKeys(std::string_view key, const BencEntity&) {
    return key == "client_token" || key == "bootstrap_token" ? KeyRule::kMask : KeyRule::kPlain;
}

MaskingJsonWriter::KeyRule MaskingJsonWriter::ReceivedMessageKeys(std::string_view key, const BencEntity& value) {
    const bool container = IsContainer(value);
    if (key == "key_tokens") return container ? KeyRule::kMaskTokenValues : KeyRule::kMask;
    if (container) return KeyRule::kPlain;
    return IsSensitiveKey(key) ? KeyRule::kMask : KeyRule::kPlain;
}

MaskingJsonWriter::MaskingJsonWriter(KeyFilter filter, ArenaWriteBuffer::AllocFn alloc)
    : filter_(filter ? filter : &SentMessageKeys), out_(kFirstChunk, ConsoleAllocOrHeap(std::move(alloc))) {}

MaskingJsonWriter::~MaskingJsonWriter() = default;

void MaskingJsonWriter::Write(const BencEntity& value) {
    MaskingJsonEmit<ConsoleSinkOut, false> emit{ConsoleSinkOut{out_}, this, filter_};
    emit.Value(value);
}

void MaskingJsonWriter::BeginMasked(uint64_t keyOffset, std::string_view key) {
    maskedStarted_ = true;
    const char* wire = reinterpret_cast<const char*>(out_.Block().data);
    masked_.append(wire + copiedUpTo_, keyOffset - copiedUpTo_);
    masked_.push_back('"');
    JsonSerializer::AppendEscaped(masked_, key.data(), key.size());
    masked_.append("\":", 2);
    masked_.append(kMaskedValue, sizeof kMaskedValue - 1);
}

void MaskingJsonWriter::EndMasked(uint64_t resumeOffset) { copiedUpTo_ = resumeOffset; }

const std::string& MaskingJsonWriter::MaskedCopy() {
    if (maskedStarted_) {
        const uint64_t written = out_.Written();
        const char* wire = reinterpret_cast<const char*>(out_.Block().data);
        masked_.append(wire + copiedUpTo_, written - copiedUpTo_);
        copiedUpTo_ = written;
    }
    return masked_;
}

Memory::ArenaSpan MaskingJsonWriter::TakeText() {
    MaskedCopy();
    copiedUpTo_ = 0;
    return out_.TakeBlock();
}

std::string MaskingJsonWriter::MaskedJson(const BencEntity& value, KeyFilter filter) {
    std::string text;
    text.reserve(kFirstChunk);
    MaskingJsonEmit<ConsoleStringOut, true> emit{ConsoleStringOut{text}, nullptr,
                                                  filter ? filter : &ReceivedMessageKeys};
    emit.Value(value);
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
            out.partialJson = MaskingJsonWriter::MaskedJson(*value);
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
