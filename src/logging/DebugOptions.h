#pragma once
// The process-wide debug-options record: the debug-log mask that decides which
// masked lines are written, the features mask, and developer overrides. It is
// filled from the environment or from "debug.txt" in the storage folder and
// re-read when that file changes. Print functions of every thread read the
// mask words without a lock; writers replace them whole.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kInitialLogMask = 0x80000000u;

struct DebugOptions {
    std::atomic<uint32_t> featuresMask{0};
    std::atomic<uint32_t> logMask{kInitialLogMask};
    // Seconds since 1970 that notifications use instead of the clock; 0: none.
    std::atomic<int64_t> notificationsTime{0};
    // Seconds added to the time stamp of messages to the management console.
    std::atomic<int64_t> managementServerTimeAdj{0};
    // Modification time (ns) of debug.txt seen by the last reload check; core
    // thread only.
    int64_t debugFileTime = 0;

    // Where debug.txt lives; start-up sets it once the storage folder is known.
    void SetStorageFolder(const std::string& folder);
    std::string GetFilePath() const;

    // Start-up load: the two environment variables when the first is set,
    // else debug.txt.
    void LoadFromEnvironment();
    // Applies debug.txt; a missing, unreadable or empty file turns every log
    // category on and is written anew.
    void Load();
    // Applies a text in either form of debug.txt (two hexadecimal numbers, or
    // a JSON object). False, changing nothing, for an empty text or a text
    // that starts with '{' but is not a JSON object.
    bool Parse(const std::string& text);
    // Writes both masks to debug.txt ("%X\n%X\n"), owner-only and atomically.
    // False (and logged) when the file cannot be written.
    bool Save();
    // Called once a second: every five seconds of CachedWallClock, reloads
    // debug.txt when its modification time changed. A zero log mask stops it.
    void ReloadIfChanged();

    // Stores the value with bit 0x10 cleared (that bit only comes with debug
    // logging switched fully on) and logs the value passed in.
    void SetLogMask(uint32_t value);
    uint32_t GetLogMask() const { return logMask.load(std::memory_order_relaxed); }
    void SetFeaturesMask(uint32_t value);
    uint32_t GetFeaturesMask() const { return featuresMask.load(std::memory_order_relaxed); }
    // On: every bit of the log mask; off: normal logging. Not logged.
    void SetDebugLogging(bool on);
    // Any of bits 0 to 30 of the log mask.
    bool IsDebugLoggingEnabled() const { return (GetLogMask() & 0x7FFFFFFFu) != 0; }
    // Any of the bits set in the features mask.
    bool IsFeatureEnabled(uint32_t bits) const { return (GetFeaturesMask() & bits) != 0; }

    int64_t GetManagementServerTimeAdj() const { return managementServerTimeAdj.load(std::memory_order_relaxed); }
    // Empty: the built-in default applies.
    std::string GetUpdateServer() const;
    // For tests that address servers by name on loopback: the host names
    // ("loopback_names" in the JSON form of debug.txt, a list) that, with
    // every name below them, resolve to 127.0.0.1 without asking the system.
    // Each load replaces the list. Compared without regard to case.
    void SetLoopbackNames(std::vector<std::string> names);
    bool IsLoopbackName(std::string_view host) const;
    // For tests with an identity-platform double: "od_identity_endpoint" in
    // the JSON form of debug.txt, "127.x.y.z:port" or "[::1]:port", where the
    // OneDrive token requests go over plain HTTP. Any other text is refused
    // (logged, none kept); each load replaces it. Empty: none.
    std::string GetODIdentityEndpoint() const;
    // For tests with agents as processes: "sl_script" in the JSON form of
    // debug.txt, a file of "sl" messages each folder plays to its
    // shared-locks server peer (transfer/SharedLocksScript.h). Empty: none.
    std::string GetSharedLocksScript() const;

private:
    mutable std::mutex textMutex_;  // guards the texts below
    std::string updateServer_;
    std::string filePath_;
    std::vector<std::string> loopbackNames_;  // lower case
    std::string odIdentityEndpoint_;
    std::string sharedLocksScript_;
};

// Creates the record with its initial values; later calls do nothing.
void CreateDebugOptions();
// The record, or null before CreateDebugOptions.
DebugOptions* GetDebugOptions();

// All ones while the last load of debug.txt had bit 0x20 of the log mask set:
// the HTTP server then logs malformed authentication headers.
extern std::atomic<uint32_t> LogHttpAuthHeaderErrors;

// The debug-log mask is not 0.
bool IsLogMaskNonZero();
// The notifications time override when set, else CachedWallClock.
int64_t GetNotificationsTime();
// The update server's base address: the override from debug.txt, else the
// built-in default.
std::string GetUpdateServerSetting();
// The e-mail subscription address on the update server; both values are
// URL-encoded, so '@', '+', '/', '=' and '&' in them arrive as given.
std::string MakeSubscribeUrl(std::string_view email, std::string_view target);
