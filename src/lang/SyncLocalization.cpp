#include "lang/SyncLocalization.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "lang/BuiltinTexts.h"
#include "lang/LocalizedFormat.h"
#include "logging/Log.h"
#include "util/memory/ByteVector.h"
#include "util/memory/DataSource.h"
#include "util/i18n/Localizer.h"
#include "util/time/MonotonicClock.h"
#include "util/archive/ZipArchive.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr const char* kUnknownHeader = "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
constexpr const char* kNotFoundHeader = "*******\r\nList of strings not found in the language file:\r\n*******\r\n";

// ---- Built-in tables (made once, read-only afterwards) ----

const char* g_builtinText[kLanguageTextCount];
uint16_t g_builtinLength[kLanguageTextCount];
std::once_flag g_builtinOnce;

void BuildBuiltinTables() {
    char* p = g_builtinLanguageBlock;
    char* const end = g_builtinLanguageBlock + g_builtinLanguageBlockSize;
    // Lengths first: 0x01 still stands for the embedded NULs here.
    for (int id = 0; id < kLanguageTextCount; ++id) {
        const size_t len = p < end ? std::strlen(p) : 0;
        g_builtinText[id] = p < end ? p : "";
        g_builtinLength[id] = static_cast<uint16_t>(len);
        for (size_t i = 0; i < len; ++i) {
            if (p[i] == '\x01') p[i] = '\0';
        }
        p += len + 1;
    }
}

void EnsureBuiltin() { std::call_once(g_builtinOnce, BuildBuiltinTables); }

void ReplacePlaceholders(std::string& text) {
    StringReplaceAll(text, "%APPNAME%", "Orvanti Quorbel Agent");
    StringReplaceAll(text, "%APPSHORTNAME%", "Quorbel Agent");
}

// The built-in text up to its first NUL, placeholders replaced.
std::string BuiltinCurrent(int id) {
    std::string text(g_builtinText[id]);
    ReplacePlaceholders(text);
    return text;
}

bool MatchesBuiltin(int id, const std::string& english) {
    return g_builtinLength[id] == english.size() && std::memcmp(g_builtinText[id], english.data(), english.size()) == 0;
}

// A translation takes the place of a text only when it asks for the same
// arguments; otherwise printing it could read arguments that are not there.
std::string CheckedTranslation(int id, std::string translation) {
    std::string builtin = BuiltinCurrent(id);
    if (!FormatConversionsMatch(builtin.c_str(), translation.c_str())) return builtin;
    return translation;
}

std::string UpToNul(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

// ---- Process-wide state ----

struct LanguageState {
    std::mutex loadLock;     // one load or reset at a time
    std::mutex publishLock;  // the published pointer, list, codes and paths
    std::shared_ptr<const LanguageTexts> current;
    std::vector<LanguageRecord> list;
    int32_t currentCode = -1;
    int32_t packVersion = 0;
    std::string storageFolder;
    std::string executablePath;
};

LanguageState& State() {
    static LanguageState* state = new LanguageState();  // outlives static destructors
    return *state;
}

std::shared_ptr<LanguageTexts> MakeBuiltinTexts() {
    auto texts = std::make_shared<LanguageTexts>();
    for (int id = 0; id < kLanguageTextCount; ++id) texts->texts[id] = BuiltinCurrent(id);
    return texts;
}

void Publish(std::shared_ptr<const LanguageTexts> texts) {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    s.current = std::move(texts);
}

std::shared_ptr<const LanguageTexts> CurrentTexts() {
    EnsureBuiltin();
    LanguageState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.publishLock);
        if (s.current) return s.current;
    }
    std::shared_ptr<const LanguageTexts> builtin = MakeBuiltinTexts();
    std::lock_guard<std::mutex> guard(s.publishLock);
    if (!s.current) s.current = std::move(builtin);
    return s.current;
}

std::string StorageFile(const char* name) {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    if (s.storageFolder.empty()) return name;
    return s.storageFolder.back() == '/' ? s.storageFolder + name : s.storageFolder + "/" + name;
}

std::string ExecutablePath() {
    {
        LanguageState& s = State();
        std::lock_guard<std::mutex> guard(s.publishLock);
        if (!s.executablePath.empty()) return s.executablePath;
    }
    char buf[4096];
    const uint32_t n = GetExecutablePath(nullptr, buf, sizeof buf);
    return n ? std::string(buf, n) : std::string();
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// ---- Line formats ----

// Decodes "\n", "\r", "\<c>", "||" (a NUL byte); a single '|' stays.
std::string DecodeLine(const char* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            const char e = p[++i];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else if (c == '|' && i + 1 < n && p[i + 1] == '|') {
            out += '\0';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Lines of a language file or "english.txt": a line ends at LF, CR or NUL
// and the run of CR and LF after it is skipped, so no line is empty. The
// text ends at its first NUL.
class LineReader {
public:
    explicit LineReader(const std::string& text) : p_(text.c_str()), end_(text.c_str() + std::strlen(text.c_str())) {
        SkipBreaks();
    }
    bool HasMore() const { return p_ < end_; }
    // A '*' ending the raw line is dropped: it protects trailing spaces.
    std::string Next() {
        const char* start = p_;
        while (p_ < end_ && *p_ != '\n' && *p_ != '\r') ++p_;
        size_t n = static_cast<size_t>(p_ - start);
        if (n > 0 && start[n - 1] == '*') --n;
        SkipBreaks();
        return DecodeLine(start, n);
    }

private:
    void SkipBreaks() {
        while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) ++p_;
    }
    const char* p_;
    const char* end_;
};

// Lines of the override file: every line break ends one line (LF, CR LF or
// CR), so empty lines separate groups; '*' is dropped after decoding.
std::vector<std::string> OverrideLines(const std::string& text) {
    std::vector<std::string> lines;
    const char* p = text.c_str();
    const char* const end = p + std::strlen(p);
    while (p < end) {
        const char* start = p;
        while (p < end && *p != '\n' && *p != '\r') ++p;
        std::string line = DecodeLine(start, static_cast<size_t>(p - start));
        if (!line.empty() && line.back() == '*') line.pop_back();
        lines.push_back(std::move(line));
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
    }
    return lines;
}

// ---- The report of the override file ----

class Report {
public:
    void Add(int section, const char* header, std::string_view entry) {
        if (section != section_) {
            if (!text_.empty()) text_ += "\r\n\r\n";
            text_ += header;
            section_ = section;
        }
        char last = 0;
        for (char c : entry) {
            if (c == '\r') {
                text_ += "\\r";
            } else if (c == '\n') {
                text_ += "\\n";
            } else if (c == '\0') {
                text_ += "||";
            } else {
                text_ += c;
                last = c;
            }
        }
        // The star keeps trailing blanks (and empty texts) visible.
        if (last == 0 || last == ' ' || last == '\t') text_ += '*';
        text_ += "\r\n";
    }
    bool Empty() const { return text_.empty(); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    int section_ = -1;
};

bool WriteReport(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

void ApplyOverrideFile(LanguageTexts& texts) {
    const std::string exe = ExecutablePath();
    if (exe.empty()) return;
    std::string content;
    if (!ReadWholeFile(exe + ".lang.txt", content)) return;

    bool found[kLanguageTextCount] = {};
    bool expectEnglish = true;
    int currentId = -1;
    Report report;
    for (const std::string& line : OverrideLines(content)) {
        if (line.empty()) {
            expectEnglish = true;
            continue;
        }
        if (expectEnglish) {
            currentId = -1;
            for (int id = 0; id < kLanguageTextCount; ++id) {
                if (!found[id] && MatchesBuiltin(id, line)) {
                    found[id] = true;
                    currentId = id;
                    break;
                }
            }
            if (currentId < 0) report.Add(0, kUnknownHeader, line);
            expectEnglish = false;
        } else {
            std::string translation = UpToNul(line);
            if (currentId >= 0 && translation != "?") {
                texts.texts[currentId] = CheckedTranslation(currentId, std::move(translation));
            }
            expectEnglish = true;
        }
    }
    for (int id = 0; id < kLanguageTextCount; ++id) {
        if (g_builtinLength[id] != 0 && std::strcmp(texts.texts[id].c_str(), g_builtinText[id]) == 0) {
            report.Add(1, kNotFoundHeader, std::string_view(g_builtinText[id], g_builtinLength[id]));
        }
    }
    if (report.Empty()) return;
    const std::string reportPath = exe + ".log";
    if (!WriteReport(reportPath, report.Text())) {
        LogPrint(LOG_ERROR, "Can't write %s - %d", reportPath.c_str(), errno);
    }
    // A translated text is never used as a format here.
    LogPrintAlways("%s", texts.texts[kLanguageLoadErrorsTextId].c_str());
}

// ---- The archive ----

void LoadLanguageFromArchive(LanguageTexts& texts, ZipReader& archive, const std::string& entryName) {
    ByteVector langBytes;
    ByteVector englishBytes;
    if (!archive.ReadFile(entryName, langBytes) || !archive.ReadFile("english.txt", englishBytes)) return;
    const std::string lang(reinterpret_cast<const char*>(langBytes.data()), langBytes.size());
    const std::string english(reinterpret_cast<const char*>(englishBytes.data()), englishBytes.size());

    bool found[kLanguageTextCount] = {};
    LineReader langLines(lang);
    LineReader englishLines(english);
    while (langLines.HasMore() && englishLines.HasMore()) {
        std::string translation = UpToNul(langLines.Next());
        ReplacePlaceholders(translation);
        const std::string englishLine = englishLines.Next();
        // Every id with the same English text takes the translation.
        for (int id = 0; id < kLanguageTextCount; ++id) {
            if (!found[id] && MatchesBuiltin(id, englishLine)) {
                found[id] = true;
                texts.texts[id] = CheckedTranslation(id, translation);
            }
        }
    }
}

LanguageRecord MakeRecord(const char* name, int32_t code, std::string entry) {
    LanguageRecord record;
    std::strncpy(record.name, name, sizeof record.name - 1);
    record.code = code;
    record.entryName = std::move(entry);
    return record;
}

}  // namespace

const std::string& LanguageTexts::Get(int id) const {
    static const std::string kEmpty;
    return id >= 0 && id < kLanguageTextCount ? texts[id] : kEmpty;
}

void InitLanguageTable() {
    EnsureBuiltin();
    std::lock_guard<std::mutex> load(State().loadLock);
    Publish(MakeBuiltinTexts());
}

void ResetLanguageTable() {
    EnsureBuiltin();
    std::lock_guard<std::mutex> load(State().loadLock);
    Publish(MakeBuiltinTexts());
}

void LoadLanguageFile(const int32_t* languageSetting) {
    EnsureBuiltin();
    LanguageState& s = State();
    std::lock_guard<std::mutex> load(s.loadLock);

    const int32_t m = languageSetting ? *languageSetting : -1;
    int32_t fullCode = m;
    int32_t shortCode = m;
    if (m < 0) {
        shortCode = LanguageCodeFromText(GetDefaultLanguage().c_str());
        const int32_t country = LanguageCodeFromText(GetDefaultCountry().c_str());
        fullCode = static_cast<int32_t>(static_cast<uint32_t>(shortCode) + (static_cast<uint32_t>(country) << 16));
    }

    std::vector<LanguageRecord> list;
    list.push_back(MakeRecord("English", 0, std::string()));
    ZipReader archive;
    archive.Open(std::make_shared<FileData>(StorageFile("sync.lng")));
    for (const std::string& name : archive.names) {
        const size_t bang = name.find('!');
        if (bang == std::string::npos) continue;
        const std::string display = name.substr(0, std::min<size_t>(bang, 31));
        const std::string letters = name.substr(bang + 1);
        list.push_back(MakeRecord(display.c_str(), LanguageCodeFromText(letters.c_str()), name));
    }
    std::stable_sort(list.begin(), list.end(), [](const LanguageRecord& a, const LanguageRecord& b) {
        return std::strcmp(a.name, b.name) < 0;
    });

    int32_t version = -1;
    bool haveVersion = false;
    if (!archive.names.empty()) {
        ByteVector bytes;
        if (archive.ReadFile("version", bytes)) {
            const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            version = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
            haveVersion = true;
        }
    }

    const LanguageRecord* chosen = nullptr;
    for (const LanguageRecord& r : list) {
        if (r.code == fullCode) {
            chosen = &r;
            break;
        }
    }
    if (chosen == nullptr) {
        for (const LanguageRecord& r : list) {
            if (r.code == shortCode) {
                chosen = &r;
                break;
            }
        }
    }

    // Work on a private copy; readers see the old set until the swap below.
    std::shared_ptr<LanguageTexts> texts;
    if (chosen != nullptr && !chosen->entryName.empty()) {
        texts = std::make_shared<LanguageTexts>(*CurrentTexts());
        LoadLanguageFromArchive(*texts, archive, chosen->entryName);
    } else {
        texts = MakeBuiltinTexts();
    }
    ApplyOverrideFile(*texts);

    const int32_t chosenCode = chosen ? chosen->code : -1;
    std::lock_guard<std::mutex> guard(s.publishLock);
    s.current = std::move(texts);
    s.list = std::move(list);
    s.currentCode = chosenCode;
    if (haveVersion) s.packVersion = version;
}

void SetLanguageStorageFolder(const std::string& folder) {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    s.storageFolder = folder;
}

void SetLanguageExecutablePath(const std::string& path) {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    s.executablePath = path;
}

std::shared_ptr<const LanguageTexts> GetLanguageTexts() { return CurrentTexts(); }

std::string GetLanguageText(int id) { return CurrentTexts()->Get(id); }

std::string_view GetBuiltinLanguageText(int id) {
    EnsureBuiltin();
    if (id < 0 || id >= kLanguageTextCount) return std::string_view();
    return std::string_view(g_builtinText[id], g_builtinLength[id]);
}

std::vector<LanguageRecord> GetLanguageList() {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    if (s.list.empty()) return {MakeRecord("English", 0, std::string())};
    return s.list;
}

int32_t GetCurrentLanguageCode() {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    return s.currentCode;
}

int32_t GetLanguagePackVersion() {
    LanguageState& s = State();
    std::lock_guard<std::mutex> guard(s.publishLock);
    return s.packVersion;
}

int32_t LanguageCodeFromText(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    uint32_t code = 0;
    for (uint32_t i = 0; text[i] != '\0' && text[i] != '.'; ++i) {
        code += static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << ((8 * i) % 32);
    }
    return static_cast<int32_t>(code);
}

void LanguageCodeToText(int32_t code, char* buffer) {
    char* p = buffer;
    if (code == 0) {
        *p++ = 'e';
        *p++ = 'n';
    } else if (code > 0) {
        uint32_t rest = static_cast<uint32_t>(code);
        for (;;) {
            *p++ = static_cast<char>(rest & 0x7F);
            if (rest <= 255) break;
            rest >>= 8;
        }
    }
    *p = '\0';
}

std::string GetUserLanguageCode() { return LocalizeUtf8("en"); }
