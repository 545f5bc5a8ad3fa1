#pragma once
// The global settings tables: process-wide preferences held in two static
// values blocks (the core's and the web UI's), each described by an array of
// typed records. Everything that reads, writes, lists, validates or prints a
// global preference by name or id goes through here; owners of a value read
// and write its field in the values block directly (GlobalSettingsValues.h).
//
// Ids are (table << 16) | index and live only inside the process; files and
// messages use names. An id or name that names no record is a programming
// error: the functions then report a non-fatal assertion and answer their
// failure value (null, -1, empty text, false).
//
// Threads: the functions take no lock of their own. Callers that read or
// change groups of values hold the settings lock (SettingsFile.h).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Value types, bits 0-3 of SettingsTableEntry::flags.
enum SettingType : uint32_t {
    kSettingText = 0,       // heap C string, never null once the settings file was read
    kSettingInt32 = 1,      // int32_t
    kSettingByte = 2,       // uint8_t
    kSettingBool = 3,       // uint8_t, 0 or 1
    kSettingBlob = 4,       // `extra` bytes inline
    kSettingBytes = 5,      // SettingBytes
    kSettingInt64 = 6,      // int64_t
    kSettingExactText = 7,  // heap C string, may be null
    kSettingString = 11,    // std::string
};

constexpr uint32_t kSettingTypeMask = 0xF;
// The management console manages the value (a policy that omits it resets it).
constexpr uint32_t kSettingManaged = 0x40;
// Listed among the advanced settings; also managed by the console.
constexpr uint32_t kSettingAdvanced = 0x80;
// A change takes effect after a core restart.
constexpr uint32_t kSettingRestart = 0x100;
// CollectSettingIds looks only at these bits of its mask.
constexpr uint32_t kSettingCollectMask = 0x1F0;

// `extra` bit for int32, byte, bool and int64 records: a stored 0 reads as the default.
constexpr uint64_t kSettingZeroReadsAsDefault = 1;

// Validator answers.
enum SettingCheck : int {
    kSettingValid = 0,
    kSettingMalformed = 1,
    kSettingOutOfRange = 2,
    kSettingNotAccepted = 4,
};
using SettingValidator = int (*)(const char* text);

// The held form of a bytes value: a malloc'd buffer, null and 0 when empty.
struct SettingBytes {
    uint8_t* data;
    uint64_t length;
};

union SettingDefault {
    int64_t number;    // int32, byte, bool (0 or 1), int64
    const char* text;  // text types; null: no default
    constexpr SettingDefault(int64_t n) : number(n) {}
    constexpr SettingDefault(const char* t) : text(t) {}
};

struct SettingsTableEntry {
    const char* name;  // null ends the table
    uint64_t offset;   // of the value in the table's values block
    uint32_t flags;    // type | kSettingManaged | kSettingAdvanced | kSettingRestart
    uint64_t extra;    // blob: its size; numbers: kSettingZeroReadsAsDefault
    SettingDefault defaultValue;
    SettingValidator validator;  // null: any text is accepted
    uint8_t read_only;           // fixed by the command line or configuration file

    SettingType Type() const { return static_cast<SettingType>(flags & kSettingTypeMask); }
};

struct SettingsTable {
    void* values;                 // the values block
    SettingsTableEntry* entries;  // ended by a record whose name is null
};

constexpr uint32_t kCoreSettingsTable = 0;
constexpr uint32_t kWebUiSettingsTable = 1;
constexpr uint32_t kSettingsTableCount = 2;
constexpr uint32_t kCoreSettingCount = 151;
constexpr uint32_t kWebUiSettingCount = 10;
constexpr uint32_t kInvalidSettingId = 0xFFFFFFFFu;

constexpr uint32_t MakeSettingId(uint32_t table, uint32_t index) { return (table << 16) | index; }

// The fixed list of tables: the core table, then the web UI table.
extern SettingsTable g_settingsTables[kSettingsTableCount];

// The records are built by constant initialisation, before any code runs;
// every value starts as zero or null. This returns both tables to that start:
// every record writable, every value zero or null (heap values freed).
void InitGlobalSettingsTable();

// The record of an id; null for an id that names none.
SettingsTableEntry* GetSettingEntry(uint32_t id);
// Address of the record's value in its values block; null for a bad id.
void* GetSettingValuePtr(uint32_t id);
// The id of a name (byte-wise, core table first); kInvalidSettingId when none.
// Quiet: an unknown name is an ordinary answer here.
uint32_t FindSettingId(const char* name);
// The type code; -1 for a bad id.
int32_t GetSettingType(uint32_t id);
// A number held at value in the form of its type (int32, byte, bool or
// int64); a bool is stored as 0 or 1.
int64_t ReadSettingNumber(SettingType type, const uint8_t* value);
void StoreSettingNumber(SettingType type, uint8_t* value, int64_t number);
// 0 or 1 for a bool record, -1 for any other.
int32_t GetBoolSetting(uint32_t id);

bool IsSettingReadOnlyByName(const char* name);
void SetSettingReadOnlyByName(const char* name, bool readOnly);
bool SettingNeedsRestartByName(const char* name);

// Appends the id of every record whose flags share a bit with mask & 0x1F0,
// core table first. The list is expected to be empty (assertion otherwise).
void CollectSettingIds(std::vector<uint32_t>& ids, uint32_t mask);

// Text of the current value: texts as held (null: empty), numbers in
// decimal, bools "true"/"false"; blob, bytes and string give empty text.
std::string FormatSettingValue(uint32_t id);
// Text of the default in the same forms.
std::string FormatSettingDefault(uint32_t id);
// What FormatSettingValue would print after the text was set: a bool is
// "true" only for "true" or "1"; other types keep the text.
std::string NormalizeSettingText(uint32_t id, const char* text);
// Runs the validator, then stores the text by type. False when the
// validator refuses (value unchanged). Blob, bytes and string records cannot
// be set from text: false, value unchanged. A new log_size, log_ttl or
// max_compressed_logs reaches the log writer at once (PushLogLimits).
bool SetSettingFromText(uint32_t id, const char* text);
// Hands log_size, log_ttl and max_compressed_logs to the log writer, which
// sits below the settings and keeps copies of its own.
void PushLogLimits();
// Whether SetSettingFromText would store the text as it is meant: the
// validator passes, and a number record's text is a whole number (base 0) of
// the record's range ("true" and "false" too for a bool). Blob, bytes and
// string records: false.
bool IsSettingTextAcceptable(uint32_t id, const char* text);

// Whether the record's value is a secret that must never reach a log
// (passwords, digests and salts, tokens, keys, the certificate).
bool IsSecretSetting(uint32_t id);
// What a log line may show of a value text: "***" for a secret record, the
// text otherwise.
std::string MaskSettingTextForLog(uint32_t id, const std::string& text);
// FormatSettingValue for log lines.
std::string FormatSettingValueForLog(uint32_t id);

// ---- Validators (also used by the web UI's own checks) ----
int ValidateShareFileTtl(const char* text);
int ValidateUpdateRate(const char* text);
int ValidateNonNegative(const char* text);
int ValidateByteRange(const char* text);
int ValidatePort(const char* text);
int ValidateInt32(const char* text);
int ValidatePositive(const char* text);
int ValidateZeroOrOne(const char* text);
int ValidateTrackerMode(const char* text);
int ValidateCongestion(const char* text);
int ValidateBindInterface(const char* text);
int ValidateUserName(const char* text);
int ValidateAddressList(const char* text);

// The network layer's binding-expression parser decides which non-empty
// bind_interface texts are accepted; it is installed at start-up, before the
// settings are read. Without it every non-empty text is refused.
using BindInterfaceChecker = bool (*)(const char* expression);
void SetBindInterfaceChecker(BindInterfaceChecker checker);

// The web UI password. SetWebUIPassword puts a fresh salt into webui.salt
// and the password's digest into webui.hashword (none for an empty password)
// and clears webui.password; the password may be the held webui.password
// itself. CheckWebUIPassword tells whether a candidate is the password (with
// no digest set, only the empty candidate is); an old SHA-1 digest that
// matches is replaced by the current form. Any thread; both take the
// settings lock only briefly, the digest is made outside it.
constexpr size_t kWebUiDigestSize = 32;
constexpr uint32_t kWebUiDigestRounds = 100000;
void SetWebUIPassword(const char* password);
bool CheckWebUIPassword(const char* candidate);

// ---- The settings lock ----
// Process-wide and recursive. Guards the global setting values and the
// settings dictionary; taken before the network layer's spin lock where both
// are needed.
std::recursive_mutex& GetSettingsLock();
using SettingsLockGuard = std::lock_guard<std::recursive_mutex>;
