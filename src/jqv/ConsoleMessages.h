#pragma once
// The building blocks of the console message layer: the client's connection
// states and the send gate over them, the JSON writer with its masked copy
// for the log, the outgoing frame with room for the length word, the strict
// reading of an incoming frame into a message, and the book of delivery
// confirmations.
//
// Threads: everything here runs on the core thread "mt" of the client that
// owns it; nothing is shared. The gate and the classification are pure and
// run anywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"

// ---------------------------------------------------------------- states

// The connection states of the management client (ManagedClient::State).
enum class ManagedClientState : int32_t {
    NOT_CONFIGURED = 0,
    NOT_CONNECTED = 1,
    WAITING_FOR_INCOMING_CONNECTION = 2,
    CONNECTING = 3,
    CONNECTED = 4,
    PENDING_APPROVAL = 5,
    DECLINED = 6,
    STOPPED = 7,
};

// Whether a message of type `type` ("m", empty when absent) may go out in
// `state`; pendingApproval is the client's IsPendingApproval(). A connected
// agent sends everything; one awaiting approval only "ping" and "id"; one
// still connecting only "id", and "ping" too when it awaits approval.
bool ConsoleSendAllowed(ManagedClientState state, bool pendingApproval, std::string_view type);

// ---------------------------------------------------------------- incoming

// The routes of incoming messages; kUnsupported for any other "m".
enum class ConsoleMessageKind : uint8_t {
    kUnsupported = 0,
    kPolicy,
    kAction,
    kActionCancel,
    kStatus,
    kEvent,
    kPing,
    kConfirm,
    kQuorbelCpu,
};

// By exact comparison of the type text.
ConsoleMessageKind ClassifyConsoleMessage(std::string_view type);

struct ConsoleIncoming {
    enum class Status : uint8_t {
        kMessage,   // a dictionary with a non-empty "m"
        kNotJson,   // the bytes are not one well-formed JSON value, or hold a null
        kInvalid,   // JSON, but not a dictionary or without a type
    };
    Status status = Status::kInvalid;
    ConsoleMessageKind kind = ConsoleMessageKind::kUnsupported;
    // kMessage: "m". kNotJson: "m" of the dictionary as far as it was read
    // before the fault (a broken "policy" is told by it), else empty.
    std::string type;
    // kMessage: the message; otherwise empty.
    BencodedDict message;
    // kNotJson: the reader's error ("null value for 'x'" for a null);
    // kInvalid: why the value is no message.
    std::string reason;
    // kNotJson: masked JSON of the dictionary read before the fault; empty
    // when the text did not start with an object.
    std::string partialJson;
};

// Reads one frame's bytes strictly: a JSON null anywhere, trailing bytes or
// anything but one complete value is kNotJson; an array, a scalar or a
// dictionary whose "m" is not a non-empty text is kInvalid.
ConsoleIncoming ParseConsoleMessage(const void* data, size_t len);

// ---------------------------------------------------------------- writer

// Writes a value as compact JSON and keeps, beside it, a copy for the log in
// which the value of every key the filter names is "***". The copy stays
// empty until the first such key; the written text is never changed.
//
// Strings: '"' and '\\' escaped, 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r,
// every other byte below 0x20 as \u00XX in lower-case hex; all else copied
// (UTF-8 passes through). Integers signed decimal, booleans true/false, null
// null, references followed; other kinds write nothing.
class MaskingJsonWriter {
public:
    // What the writer does with a dictionary entry.
    enum class KeyRule : uint8_t {
        kPlain,            // written as it is
        kMask,             // the log copy shows "***" for the whole value
        kMaskTokenValues,  // written, and below it every "v" is masked
    };
    // Asked with the key and whether its value is a list or dictionary; the
    // answer may be remembered for the rest of the value being written.
    using KeyFilter = KeyRule (*)(std::string_view key, bool container);

    // Outgoing console messages: "bootstrap_token" and "client_token".
    static KeyRule SentMessageKeys(std::string_view key, bool container);
    // Received console messages: every key the log rules call secret (its
    // scalars; containers are walked), and "v" below "key_tokens".
    static KeyRule ReceivedMessageKeys(std::string_view key, bool container);

    // Room kept before the text for the headers of the pipes below.
    static constexpr uint64_t kHeaderRoom = 40;
    static constexpr uint64_t kFirstChunk = 1024;

    // alloc: where the text goes (for example the connection's send arena
    // with kHeaderRoom in front); empty: heap blocks with kHeaderRoom in front.
    explicit MaskingJsonWriter(KeyFilter filter = &SentMessageKeys, ArenaWriteBuffer::AllocFn alloc = {});
    ~MaskingJsonWriter();
    MaskingJsonWriter(const MaskingJsonWriter&) = delete;
    MaskingJsonWriter& operator=(const MaskingJsonWriter&) = delete;

    // Appends the value's text.
    void Write(const BencEntity& value);

    // Whether a key was masked: then MaskedCopy() is what the log shows.
    bool HasMaskedCopy() const { return maskedStarted_; }
    // The log copy of everything written; empty when nothing was masked.
    const std::string& MaskedCopy();
    // The text written, trimmed to its length, with the room before it.
    Memory::ArenaSpan TakeText();

    // The log copy alone, with no wire text: "***" in place of every masked
    // value. For logging received messages; sizeHint (the frame's length)
    // spares the text its growth.
    static std::string MaskedJson(const BencEntity& value, KeyFilter filter = &ReceivedMessageKeys,
                                  size_t sizeHint = 0);

private:
    template <class Out, bool kLogOnly>
    friend struct MaskingJsonEmit;
    friend struct MaskingJsonOut;

    // Room for need more bytes after the written ones, which move along.
    void GrowWire(uint64_t need);
    uint64_t Written() const { return uint64_t(pos_ - block_.data); }
    // Wire offset where masking began and where the log copy resumes.
    void BeginMasked(uint64_t keyOffset, std::string_view key);
    void EndMasked(uint64_t resumeOffset);

    KeyFilter filter_;
    ArenaWriteBuffer::AllocFn alloc_;
    Memory::ArenaSpan block_;  // the text; length is the block's capacity
    uint8_t* pos_ = nullptr;
    std::string masked_;
    uint64_t copiedUpTo_ = 0;  // wire bytes already in masked_
    bool maskedStarted_ = false;
};

// ---------------------------------------------------------------- frames

// The frame of the console connection: the JSON text led by its length, four
// bytes big-endian; SyncMessageSocket::SendPacket writes the length into the
// room before the text, and reads incoming frames up to max_packet_size
// mebibytes (32 by default: 33,554,432 bytes pass, one more closes).
namespace ConsoleFrame {

// An outgoing message: the dictionary with "ts" and, when confirmId is not
// empty, "confirmId" added, written by MaskingJsonWriter (SentMessageKeys).
struct Written {
    Memory::ArenaSpan text;  // kHeaderRoom bytes of room before it
    std::string maskedCopy;  // empty when no key was masked
    // What the log shows: the masked copy, else the text itself.
    std::string_view LogText() const {
        return maskedCopy.empty() ? std::string_view(text.chars(), text.length) : std::string_view(maskedCopy);
    }
};
Written WriteMessage(BencodedDict&& message, int64_t ts, std::string_view confirmId,
                     ArenaWriteBuffer::AllocFn alloc = {});

// A message already written by its sender (a complete JSON object), reopened
// to append "ts" (unsigned decimal) and, when confirmId is not empty,
// "confirmId"; the result is copied once into a block from alloc.
Memory::ArenaSpan AppendEnvelope(ByteVector&& json, int64_t ts, std::string_view confirmId,
                                 ArenaWriteBuffer::AllocFn alloc = {});

}  // namespace ConsoleFrame

// ---------------------------------------------------------------- confirmations

// Messages sent with "confirmId" and what to do when the console confirms
// them, or does not within kTimeoutSeconds, or the client changes state.
// Callbacks run after their entry is gone, so they may register again.
class ConsoleConfirmations {
public:
    using OnConfirmed = std::function<void(const BencodedDict* data)>;
    using OnFailed = std::function<void()>;

    static constexpr int64_t kTimeoutSeconds = 30;

    enum class ConfirmResult : uint8_t {
        kConfirmed,
        kInvalid,    // the "confirm" has no "id"
        kNoHandler,  // nothing waits under that id
    };

    // owner: the client, for its log lines; seed: the first id (random).
    ConsoleConfirmations(const void* owner, uint64_t seed);
    ~ConsoleConfirmations();
    ConsoleConfirmations(const ConsoleConfirmations&) = delete;
    ConsoleConfirmations& operator=(const ConsoleConfirmations&) = delete;

    // The decimal text of the counter, which then advances (modulo 2^64).
    std::string NextId();

    // After a send with confirmation: an empty id (nothing was sent) runs
    // onFailed at once and registers nothing. Otherwise the entry waits until
    // now + kTimeoutSeconds (coarse seconds); an entry already under the id
    // is failed first (an assertion report: ids never repeat).
    void Register(const std::string& id, int64_t now, OnConfirmed onConfirmed, OnFailed onFailed);

    // An incoming "confirm": the waiting entry's onConfirmed gets "data", or
    // null when that is absent or no dictionary.
    ConfirmResult Confirm(const BencodedDict& confirm);

    // Fails the entries whose deadline is at or before now (the tick).
    void Expire(int64_t now);
    // Fails every entry (a state change).
    void FailAll();

    size_t size() const { return pending_.size(); }
    bool Waiting(const std::string& id) const { return pending_.count(id) != 0; }

private:
    struct Pending {
        int64_t deadline = 0;
        OnConfirmed onConfirmed;
        OnFailed onFailed;
    };

    const void* owner_;
    uint64_t counter_;
    std::map<std::string, Pending> pending_;
};
