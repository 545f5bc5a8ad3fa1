#include "logging/MemLog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "util/string/strfmt.h"

namespace {

// Entries shorter than this carry no information worth the ring space.
constexpr size_t kMemLogMinEntry = 3;

struct MemLogState {
    std::mutex lock;
    char* header = nullptr;  // unaligned inside the caller's buffer
    char* ring = nullptr;
    uint32_t capacity = 0;
};

MemLogState& State() {
    static MemLogState* const state = new MemLogState();
    return *state;
}

MemLogHeader ReadHeader(const char* at) {
    MemLogHeader header;
    std::memcpy(&header, at, sizeof header);
    return header;
}

void WriteHeader(char* at, const MemLogHeader& header) { std::memcpy(at, &header, sizeof header); }

}  // namespace

void MemLogStart(char* buffer, size_t size) {
    MemLogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.header = nullptr;
    state.ring = nullptr;
    state.capacity = 0;
    if (buffer == nullptr || size == 0) return;
    size_t n = StrFormatBuf(buffer, size, MEM_LOG_MARKER_FORMAT, QUORBEL_VERSION_MAJOR, QUORBEL_VERSION_MINOR,
                            QUORBEL_VERSION_PATCH, QUORBEL_VERSION_BUILD);
    // A buffer without room for the header stays a bare marker and takes no entries.
    if (size < n + sizeof(MemLogHeader)) return;
    MemLogHeader header{};
    state.header = buffer + n;
    WriteHeader(state.header, header);
    state.ring = state.header + sizeof(MemLogHeader);
    size_t capacity = size - n - sizeof(MemLogHeader);
    state.capacity = static_cast<uint32_t>(
        capacity < std::numeric_limits<int32_t>::max() ? capacity : std::numeric_limits<int32_t>::max());
    header.startTime = static_cast<int64_t>(time(nullptr));
    WriteHeader(state.header, header);
}

void MemLogAppend(const void* bytes, size_t length) {
    MemLogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.ring == nullptr || bytes == nullptr) return;
    if (length < kMemLogMinEntry || length + 1 >= state.capacity) return;
    MemLogHeader header = ReadHeader(state.header);
    size_t position = header.position;
    // The region sits in ordinary memory that a fault may have scribbled on.
    if (header.position < 0 || position > state.capacity) position = 0;
    if (state.capacity - position <= length) position = 0;
    std::memcpy(state.ring + position, bytes, length);
    state.ring[position + length] = '\0';
    header.position = static_cast<int32_t>(position + length + 1);
    header.lastWriteTime = static_cast<int64_t>(time(nullptr));
    WriteHeader(state.header, header);
}

void MemLogAppendString(const std::string& text) { MemLogAppend(text.data(), text.size()); }

void MemLogPrintV(const char* fmt, va_list ap) {
    char* text = StrFormatAllocV(fmt, ap);
    if (text == nullptr) return;
    size_t length = 0;
    char* entry = StrFormatAllocLen(&length, "%d %s", static_cast<int32_t>(CachedWallClock.load()), text);
    std::free(text);
    if (entry == nullptr) return;
    MemLogAppend(entry, length);
    std::free(entry);
}

void MemLogPrint(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    MemLogPrintV(fmt, ap);
    va_end(ap);
}
