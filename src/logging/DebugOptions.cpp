#include "logging/DebugOptions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/time/CachedClock.h"
#include "logging/Log.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/ReplaceFile.h"
#include "util/bencode/bencoding.h"
#include "util/string/Utf8.h"
#include "util/string/strfmt.h"

std::atomic<uint32_t> LogHttpAuthHeaderErrors{0};

namespace {

constexpr uint32_t kMaskBitOnlyForDebugLogging = 0x10;
constexpr uint32_t kMaskBitHttpAuthHeaderErrors = 0x20;
constexpr uint32_t kAllCategoriesMask = 0xFFFFFFFFu;
constexpr const char* kDebugFileName = "debug.txt";
constexpr const char* kDefaultUpdateServer = "https://update.orvanti.example";
// debug.txt holds a few dozen bytes; anything this large is not ours.
constexpr off_t kMaxDebugFileSize = 1 << 20;
constexpr int64_t kReloadPeriodSeconds = 5;

std::atomic<DebugOptions*> g_debugOptions{nullptr};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one hexadecimal number at *p after white space, with an optional
// "0x"; stops at the first non-digit. False when no digit is there. Values
// beyond 32 bits read as all ones.
bool ReadHexNumber(const char*& p, const char* end, uint32_t* out) {
    while (p != end && IsSpace(*p)) ++p;
    const char* digits = p;
    if (end - digits >= 3 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && HexDigit(digits[2]) >= 0)
        digits += 2;
    uint64_t value = 0;
    const char* q = digits;
    for (; q != end && HexDigit(*q) >= 0; ++q) {
        value = (value << 4) | static_cast<uint64_t>(HexDigit(*q));
        if (value > 0xFFFFFFFFu) value = uint64_t{1} << 32;  // stays saturated
    }
    if (q == digits) return false;
    p = q;
    *out = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    return true;
}

uint32_t HexOrZero(const std::string& text) {
    const char* p = text.data();
    uint32_t value = 0;
    return ReadHexNumber(p, p + text.size(), &value) ? value : 0;
}

// The whole file; false when it cannot be opened or read.
bool ReadWholeTextFile(const std::string& path, std::string* out) {
    if (path.empty()) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxDebugFileSize;
    out->clear();
    char buffer[4096];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            out->append(buffer, static_cast<size_t>(n));
            ok = out->size() <= static_cast<size_t>(kMaxDebugFileSize);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// Owner-only, and atomic: readers see the old file or the new one, never a
// part; a failed write leaves the old file in place.
bool WriteFileAtomically(const std::string& path, std::string_view data) {
    return !path.empty() && ReplaceFile(path, data.data(), data.size()) == 0;
}

bool GetModificationTime(const std::string& path, int64_t* out) {
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) return false;
    // Nanoseconds, so that a change within the second of the last check is
    // still seen.
    *out = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

// "127.x.y.z:port" or "[::1]:port" with a port of 1 to 65535: a test double
// on this machine, never a name the system would resolve.
bool IsLoopbackHostPort(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return false;
    const std::string host = text.substr(0, colon);
    if (host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

void DebugOptions::SetStorageFolder(const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kDebugFileName;
    std::lock_guard<std::mutex> lock(textMutex_);
    filePath_ = std::move(path);
}

std::string DebugOptions::GetFilePath() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return filePath_;
}

std::string DebugOptions::GetUpdateServer() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return updateServer_;
}

void DebugOptions::SetLoopbackNames(std::vector<std::string> names) {
    for (std::string& name : names)
        for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::erase(names, std::string());
    std::lock_guard<std::mutex> lock(textMutex_);
    loopbackNames_ = std::move(names);
}

std::string DebugOptions::GetODIdentityEndpoint() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return odIdentityEndpoint_;
}

std::string DebugOptions::GetSharedLocksScript() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return sharedLocksScript_;
}

bool DebugOptions::IsLoopbackName(std::string_view host) const {
    std::string lower(host);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // A fully qualified name's root dot changes nothing.
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    std::lock_guard<std::mutex> lock(textMutex_);
    for (const std::string& name : loopbackNames_) {
        if (lower == name) return true;
        if (lower.size() > name.size() + 1 && lower.compare(lower.size() - name.size(), name.size(), name) == 0 &&
            lower[lower.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

void DebugOptions::LoadFromEnvironment() {
    const char* logText = std::getenv("ORVANTI_SYNC_DEBUG_LOG");
    const char* featuresText = std::getenv("ORVANTI_SYNC_DEBUG_FEATURES");
    if (logText == nullptr || *logText == '\0') {
        Load();
        return;
    }
    const std::string text = StrFormat("%s\n%s", logText, featuresText != nullptr ? featuresText : "");
    Parse(DecodeUtf8(text.data(), static_cast<ptrdiff_t>(text.size())));
}

void DebugOptions::Load() {
    std::string text;
    if (ReadWholeTextFile(GetFilePath(), &text) && !text.empty()) {
        Parse(text);
    } else {
        // A new installation starts with every category on.
        logMask.store(kAllCategoriesMask, std::memory_order_relaxed);
        Save();
    }
    const uint32_t mask = logMask.fetch_and(~kMaskBitOnlyForDebugLogging, std::memory_order_relaxed) &
                          ~kMaskBitOnlyForDebugLogging;
    LogHttpAuthHeaderErrors.store((mask & kMaskBitHttpAuthHeaderErrors) != 0 ? 0xFFFFFFFFu : 0,
                                  std::memory_order_relaxed);
}

bool DebugOptions::Parse(const std::string& text) {
    if (text.empty()) return false;
    uint32_t mask = 0;
    uint32_t features = 0;
    if (text[0] == '{') {
        const BencEntity document = BencJson::FromJson(text);
        if (document.GetType() != BENC_DICT) return false;
        const auto& dict = static_cast<const BencodedDict&>(document);
        const int64_t notifications = dict.GetInt64("notifications_time_adj", 0);
        const int64_t adjustment = dict.GetInt64("management_server_time_adj", 0);
        notificationsTime.store(notifications > 0 ? notifications : 0, std::memory_order_relaxed);
        managementServerTimeAdj.store(adjustment > 0 ? adjustment : 0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            updateServer_ = dict.GetString("update_server");
        }
        std::vector<std::string> loopback;
        const BencEntity* names = dict.Get("loopback_names");
        if (names != nullptr && names->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*names);
            for (size_t i = 0; i < list.GetCount(); ++i) loopback.push_back(list.GetStringCopy(i));
        }
        SetLoopbackNames(std::move(loopback));
        std::string identity = dict.GetStringCopy("od_identity_endpoint");
        if (!identity.empty() && !IsLoopbackHostPort(identity)) {
            LogPrint(LOG_GENERAL, "Debug option od_identity_endpoint refused: not a loopback address and port");
            identity.clear();
        }
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            odIdentityEndpoint_ = std::move(identity);
            sharedLocksScript_ = dict.GetStringCopy("sl_script");
        }
        const std::string& maskText = dict.GetString("log_mask");
        mask = maskText.empty() ? kInitialLogMask : HexOrZero(maskText);
        features = HexOrZero(dict.GetString("features_mask"));
    } else {
        SetLoopbackNames({});
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            odIdentityEndpoint_.clear();
            sharedLocksScript_.clear();
        }
        const char* p = text.data();
        const char* end = p + text.size();
        if (ReadHexNumber(p, end, &mask)) ReadHexNumber(p, end, &features);
    }
    SetLogMask(mask);
    SetFeaturesMask(features);
    return true;
}

bool DebugOptions::Save() {
    const std::string path = GetFilePath();
    const std::string text = StrFormat("%X\n%X\n", GetLogMask(), GetFeaturesMask());
    if (WriteFileAtomically(path, text)) return true;
    LogPrintMasked(LOG_GENERAL, "Can't save debug options to file %s", path.c_str());
    return false;
}

void DebugOptions::ReloadIfChanged() {
    if (GetLogMask() == 0) return;
    if (CachedWallClock.load(std::memory_order_relaxed) % kReloadPeriodSeconds != 0) return;
    int64_t modified = 0;
    if (!GetModificationTime(GetFilePath(), &modified) || modified == debugFileTime) return;
    debugFileTime = modified;
    Load();
}

void DebugOptions::SetLogMask(uint32_t value) {
    logMask.store(value & ~kMaskBitOnlyForDebugLogging, std::memory_order_relaxed);
    LogPrint(LOG_GENERAL, "Debug log mask has been set to %X", value);
}

void DebugOptions::SetFeaturesMask(uint32_t value) {
    featuresMask.store(value, std::memory_order_relaxed);
    LogPrint(LOG_GENERAL, "Features mask has been set to %X", value);
}

void DebugOptions::SetDebugLogging(bool on) {
    logMask.store(on ? kAllCategoriesMask : kInitialLogMask, std::memory_order_relaxed);
}

void CreateDebugOptions() {
    if (g_debugOptions.load(std::memory_order_acquire) != nullptr) return;
    auto* created = new DebugOptions();
    DebugOptions* expected = nullptr;
    // Lives until the process ends; a racing second creator gives up its copy.
    if (!g_debugOptions.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) delete created;
}

DebugOptions* GetDebugOptions() { return g_debugOptions.load(std::memory_order_acquire); }

bool IsLogMaskNonZero() {
    const DebugOptions* options = GetDebugOptions();
    return options != nullptr && options->GetLogMask() != 0;
}

int64_t GetNotificationsTime() {
    const DebugOptions* options = GetDebugOptions();
    if (options != nullptr) {
        const int64_t overridden = options->notificationsTime.load(std::memory_order_relaxed);
        if (overridden != 0) return overridden;
    }
    return CachedWallClock.load(std::memory_order_relaxed);
}

std::string GetUpdateServerSetting() {
    if (const DebugOptions* options = GetDebugOptions()) {
        std::string server = options->GetUpdateServer();
        if (!server.empty()) return server;
    }
    static const std::string* const kDefault = new std::string(kDefaultUpdateServer);
    return *kDefault;
}

std::string MakeSubscribeUrl(std::string_view email, std::string_view target) {
    std::string url = GetUpdateServerSetting();
    url += "/subscribe.php?email=";
    url += UrlEncode(email);
    url += "&target=";
    url += UrlEncode(target);
    return url;
}
