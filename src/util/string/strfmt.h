#pragma once
// The system's printf dialect. 'l' or no modifier means a 32-bit
// integer argument, 'L' a 64-bit one (the other way round for %Z); floating
// point has only the fixed form; output always stops at the sink's limit. The
// format checker of the compiler does not know these conversions, so the
// functions carry no format attribute.
//
// Thread safety: every function here is re-entrant and may run on any thread;
// StrFormatThreadBuf touches only the calling thread's ThreadScratch.
// Ownership: every heap result is a NUL-terminated string from the C
// allocator; release it with free().
//
// Argument types of the system's own conversions:
//   %B, %R  const ByteVector*            %O  const StringSerializable*
//   %D      const uint8_t*, int count    %H, %h  const uint8_t* (20 bytes)
//   %w, %W  const StrFormatCountedText*  %m  const char* (exactly precision bytes)
//   %V      a 16-byte address by value (in6_addr)
//   %a, %A  const SockAddr*              %I  unsigned (host order)
//   %t, %z, %Y  uint64_t                 %Z  uint64_t ('l': unsigned)

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Largest heap result of the allocating entry points, without the NUL.
constexpr size_t kStrFormatAllocLimit = 0x100000;
// Smallest thread stack; the formatter's stack scratch stays below half of it.
constexpr size_t kMinThreadStackSize = 500000;

// Common head of every output sink. `out` appends exactly `count` characters
// and advances `pos`; the engine never asks for more than `limit - pos`.
struct StrFormatSink {
    void (*out)(StrFormatSink* sink, const char* chars, int32_t count);
    // Wide form: each wide character is stored as its low 8 bits. The engine
    // itself never calls it.
    void (*outw)(StrFormatSink* sink, const wchar_t* chars, int32_t count);
    uint64_t pos = 0;
    uint64_t limit = 0;
};

// Writes into a caller's fixed buffer (which must hold `lim` characters).
struct StringOutput : StrFormatSink {
    char* cur = nullptr;
    StringOutput(char* buf, uint64_t lim);
    static void Out(StrFormatSink* sink, const char* chars, int32_t count);
    static void OutW(StrFormatSink* sink, const wchar_t* chars, int32_t count);
};

// Growable character array; storage from realloc, handed to the caller on Finish.
struct StringBuffer {
    char* items = nullptr;
    uint64_t capacity = 0;
    uint64_t count = 0;
    bool borrowed = false;  // storage not owned: growth copies, the destructor leaves it

    StringBuffer() = default;
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;
    ~StringBuffer();
    // Throws std::bad_alloc when the C allocator fails.
    void Append(const char* chars, size_t n);
    // Grows to at least n characters: max(2 * capacity, n, 16).
    void Reserve(size_t n);
    // Appends a NUL and hands the storage to the caller (free it with free()).
    char* Finish();
    void Reset();

    // Character helpers of the growable array (util/GrowArray.cpp).
    void AppendBytes(const void* bytes, size_t n);
    void AppendChar(char c);
    void AppendCString(const char* text);  // null appends nothing
    // Formats into a 32,768-byte stack buffer: at most 32,767 characters per call.
    void AppendFormat(const char* fmt, ...);
    // NUL-terminates the text without counting the NUL; returns items.
    char* CStr();
};

// Writes into an optional caller buffer first, then spills into a StringBuffer.
// A write goes into the caller buffer while used + count < capacity (so a NUL
// always fits); the first write that does not fit moves the caller buffer's
// characters into `buf`, drops the caller buffer and appends there from then on.
struct StringOutputAlloc : StrFormatSink {
    StringBuffer buf;
    char* callerBuf = nullptr;
    uint64_t callerUsed = 0;
    uint64_t callerCap = 0;
    // When set, `buf`'s storage is released if the sink is destroyed without
    // Finish (an exception unwinding through an entry point).
    bool releaseOnUnwind = true;
    StringOutputAlloc(char* caller, uint64_t cap, uint64_t lim);
    ~StringOutputAlloc();
    static void Out(StrFormatSink* sink, const char* chars, int32_t count);
    static void OutW(StrFormatSink* sink, const wchar_t* chars, int32_t count);
};

// The argument of %w and %W; only the low 32 bits of the length are used.
struct StrFormatCountedText {
    const char* chars;
    uint64_t length;
};

void StrFormatEngine(StrFormatSink* sink, const char* fmt, va_list ap);

// Limit size - 1, always NUL-terminates, returns the characters written.
size_t StrFormatBuf(char* buf, size_t size, const char* fmt, ...);
size_t StrFormatBufV(char* buf, size_t size, const char* fmt, va_list ap);
char* StrFormatAlloc(const char* fmt, ...);
char* StrFormatAllocV(const char* fmt, va_list ap);
char* StrFormatAllocLen(size_t* len, const char* fmt, ...);
char* StrFormatAllocLenV(const char* fmt, size_t* len, va_list ap);
// Returns buf when the whole text fitted (NUL-terminated there), else a heap
// text (limit kStrFormatAllocLimit). Stores the character count in *len.
char* StrFormatBufOrAllocV(char* buf, size_t cap, const char* fmt, size_t* len, va_list ap);
std::string StrFormat(const char* fmt, ...);
std::string StrFormatV(const char* fmt, va_list ap);
// Valid until the next call on the same thread.
const char* StrFormatThreadBuf(const char* fmt, ...);
void PrintToStdout(const char* fmt, ...);

// Per-thread slots holding the last heap result (from the C allocator) of
// helpers; every slot is freed when its thread exits.
struct ThreadScratch {
    static constexpr int kSlots = 8;
    void* slots[kSlots] = {};
    static void Release(ThreadScratch* s);
};
// The calling thread's record; the first call registers the thread-exit clean-up.
ThreadScratch* GetThreadScratch();
enum ThreadScratchSlot { kScratchStrFormat = 2 };
