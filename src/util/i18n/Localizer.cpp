#include "util/i18n/Localizer.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/i18n/LanguageBundle.h"
#include "util/time/MonotonicClock.h"
#include "util/string/Utf8.h"

namespace {

constexpr const char* kEnglishEntry = "english.txt";
constexpr const char* kEnglishName = "English";
constexpr const char* kEnglishCode = "en";
constexpr const char* kArchiveSubpath = "/resources/trovel.lng";
constexpr const char* kBuildDefaultName = "TROVEL_LOCALIZE_BUILD";

// ---- Setting and defaults ----

std::atomic<LanguageSettingReader> gSettingReader{nullptr};
std::atomic<LanguageSettingWriter> gSettingWriter{nullptr};
std::atomic<int32_t> gLanguageSetting{-1};

// -1 while nothing was written: the environment decides.
std::atomic<int> gBuildDefault{-1};

std::mutex gAppleLanguagesLock;
std::optional<std::vector<std::string>> gAppleLanguages;

std::mutex gSharedPathLock;
std::optional<std::string> gSharedPath;

bool ParseBool(const char* text) {
    if (!text || !*text) return false;
    if (::strcasecmp(text, "true") == 0 || ::strcasecmp(text, "yes") == 0) return true;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value != 0;
}

// The language of the process locale as an identifier like "de-DE".
std::string SystemLocaleLanguage() {
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value && *value) break;
        value = nullptr;
    }
    if (!value) return kEnglishCode;
    std::string language(value, std::strcspn(value, ".@"));
    if (language.empty() || language == "C" || language == "POSIX") return kEnglishCode;
    for (char& c : language) {
        if (c == '_') c = '-';
    }
    return language;
}

// ---- Texts ----

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Backslash-n, -r and -t stand for a line feed, a carriage return and a tab.
std::string Unescape(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            const char real = next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : 0;
            if (real) {
                out.push_back(real);
                ++i;
                continue;
            }
        }
        out.push_back(line[i]);
    }
    return out;
}

// Lines end with LF or CRLF; a last line without a line break counts too.
bool SplitLines(const char* data, size_t length, std::vector<std::string>* lines) {
    int32_t validity = 0;
    const std::string text = DecodeUtf8(data, static_cast<ptrdiff_t>(length), &validity);
    if (validity != 0) return false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        size_t stop = lf == std::string::npos ? text.size() : lf;
        if (lf != std::string::npos && stop > start && text[stop - 1] == '\r') --stop;
        lines->push_back(Unescape(std::string_view(text).substr(start, stop - start)));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return true;
}

// The system's code as the archive names its files.
std::string ArchiveCodeForSystemLanguage(std::string code) {
    auto startsWith = [&code](std::string_view prefix) { return std::string_view(code).substr(0, prefix.size()) == prefix; };
    if (code == "pt") {
        code = "ptBR";
    } else if (startsWith("es")) {
        code = "esES";
    } else if (startsWith("zh-Hant") || startsWith("zhHant")) {
        code = "zhTW";
    } else if (startsWith("zh-Hans") || startsWith("zhHans")) {
        code = "zhCN";
    }
    std::erase(code, '-');
    return code;
}

struct ReaderGuard {
    ArchiveReader* reader;
    ~ReaderGuard() { ArchiveReader::Destroy(reader); }
};

struct FreeGuard {
    char* data;
    ~FreeGuard() { std::free(data); }
};

}  // namespace

// ---- Setting and defaults ----

void SetLanguageSettingAccessors(LanguageSettingReader reader, LanguageSettingWriter writer) {
    gSettingReader.store(reader);
    gSettingWriter.store(writer);
}

int32_t GetLanguageSetting() {
    if (LanguageSettingReader reader = gSettingReader.load()) return reader();
    return gLanguageSetting.load();
}

void SetLanguageSetting(int32_t value) {
    if (LanguageSettingWriter writer = gSettingWriter.load()) {
        writer(value);
        return;
    }
    gLanguageSetting.store(value);
}

int32_t PackLanguageCode(std::string_view code) {
    uint32_t value = 0;
    for (size_t i = 0; i < code.size() && i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(code[i])) << (8 * i);
    return static_cast<int32_t>(value);
}

std::string UnpackLanguageCode(int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    const int count = bits < 0x10000 ? 2 : 4;
    std::string code;
    for (int i = 0; i < count; ++i) {
        const char c = static_cast<char>((bits >> (8 * i)) & 0xFF);
        if (!c) break;
        code.push_back(c);
    }
    return code;
}

bool GetLocalizeBuildDefault() {
    const int written = gBuildDefault.load();
    if (written >= 0) return written != 0;
    // Nothing keeps this flag across runs here, so an unset flag must not make
    // every start a first run that resets the user's chosen language.
    const char* env = std::getenv(kBuildDefaultName);
    return env == nullptr || ParseBool(env);
}

void SetLocalizeBuildDefault(bool value) { gBuildDefault.store(value ? 1 : 0); }

std::vector<std::string> GetAppleLanguagesDefault() {
    {
        std::lock_guard<std::mutex> lock(gAppleLanguagesLock);
        if (gAppleLanguages) return *gAppleLanguages;
    }
    return {SystemLocaleLanguage()};
}

void SetAppleLanguagesDefault(std::vector<std::string> languages) {
    std::lock_guard<std::mutex> lock(gAppleLanguagesLock);
    gAppleLanguages = std::move(languages);
}

void RemoveAppleLanguagesDefault() {
    std::lock_guard<std::mutex> lock(gAppleLanguagesLock);
    gAppleLanguages.reset();
}

std::string GetSystemLanguage() {
    // The system's list, not the application's own: a chosen language must
    // not pass for the system's.
    std::string language = SystemLocaleLanguage();
    if (language == "pt") {
        language = "ptBR";
    } else if (language == "es") {
        language = "esES";
    } else if (language == "zh-Hant") {
        language = "zhTW";
    } else if (language == "zh-Hans") {
        language = "zhCN";
    }
    std::erase(language, '-');
    return language;
}

// ---- Localizer ----

struct Localizer::Impl {
    // Nested, not file-local: the class has linkage, so its members' types need it too.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using ElementTable =
        std::unordered_map<std::string, std::unique_ptr<LocalizerStringElement>, TextHash, std::equal_to<>>;

    // Built by the constructor and only read afterwards, so lookups need no lock.
    ElementTable translations;
    // Texts without a translation, added on first lookup and kept.
    std::shared_mutex cacheLock;
    ElementTable cache;

    mutable std::mutex stateLock;
    std::optional<std::string> currentLanguage;
    std::string langCode = kEnglishCode;
    std::map<std::string, std::string> languageCodes;  // name -> code

    const LocalizerStringElement* Find(std::string_view text) {
        const auto hit = translations.find(text);
        if (hit != translations.end()) return hit->second.get();
        std::shared_lock<std::shared_mutex> lock(cacheLock);
        const auto cached = cache.find(text);
        return cached != cache.end() ? cached->second.get() : nullptr;
    }

    // The caller has checked that the text is valid UTF-8.
    const LocalizerStringElement* Insert(std::string_view text) {
        auto element = std::make_unique<LocalizerStringElement>(LocalizerStringElement{replaceSpecialNames(text)});
        std::unique_lock<std::shared_mutex> lock(cacheLock);
        const auto result = cache.try_emplace(std::string(text), std::move(element));
        return result.first->second.get();
    }
};

Localizer::Localizer(std::string archivePath) : impl_(std::make_unique<Impl>()) {
    impl_->currentLanguage = kEnglishName;
    impl_->languageCodes = {{kEnglishName, kEnglishCode}};
    if (!GetLocalizeBuildDefault()) setCurrentLanguage(kEnglishName);
    createDictionary(archivePath);
}

Localizer::~Localizer() = default;

Localizer& Localizer::sharedInstance() {
    // Lives for the whole process: its texts are handed to every thread.
    static Localizer* const instance = new Localizer(SharedArchivePath());
    return *instance;
}

std::string Localizer::SharedArchivePath() {
    {
        std::lock_guard<std::mutex> lock(gSharedPathLock);
        if (gSharedPath) return *gSharedPath;
    }
    char path[PATH_MAX];
    const uint32_t length = GetExecutablePath(nullptr, path, sizeof path);
    // A cut path would name some other folder.
    if (length == 0 || length >= sizeof path - 1) return std::string();
    const char* slash = std::strrchr(path, '/');
    if (!slash) return std::string();
    return std::string(path, static_cast<size_t>(slash - path)) + kArchiveSubpath;
}

void Localizer::SetSharedArchivePath(std::string path) {
    std::lock_guard<std::mutex> lock(gSharedPathLock);
    gSharedPath = std::move(path);
}

void Localizer::createDictionary(const std::string& archivePath) {
    // Every early return leaves the tables empty: English.
    if (archivePath.empty()) return;
    ReaderGuard guard{ArchiveReader::Create(archivePath.c_str(), 0)};
    if (!guard.reader || !ArchiveReader::Open(guard.reader)) return;

    std::map<std::string, std::string> entryForCode;
    std::map<std::string, std::string> codeForName;
    for (uint64_t i = 0; i < guard.reader->EntryCount(); ++i) {
        const std::string_view entry = guard.reader->EntryName(i);
        std::string name;
        std::string code;
        if (entry == kEnglishEntry) {
            name = kEnglishName;
            code = kEnglishCode;
        } else {
            const size_t bang = entry.find('!');
            if (bang == std::string_view::npos) continue;
            const size_t dot = entry.find('.', bang + 1);
            if (dot == std::string_view::npos) continue;
            name = entry.substr(0, bang);
            code = entry.substr(bang + 1, dot - bang - 1);
        }
        entryForCode[code] = entry;
        codeForName[name] = code;
    }

    std::string code;
    {
        std::lock_guard<std::mutex> lock(impl_->stateLock);
        impl_->languageCodes = codeForName;
        impl_->currentLanguage.reset();
        const int32_t setting = GetLanguageSetting();
        if (setting < 0) {
            code = ArchiveCodeForSystemLanguage(GetSystemLanguage());
        } else {
            code = UnpackLanguageCode(setting);
            for (const auto& [name, nameCode] : codeForName) {
                if (nameCode == code) {
                    impl_->currentLanguage = name;
                    break;
                }
            }
        }
        if (code == kEnglishCode || !entryForCode.count(code)) {
            if (code.size() <= 2 || !entryForCode.count(code.substr(0, 2))) return;
            code.resize(2);
        }
        impl_->langCode = code;
    }
    // English is what the empty table gives already.
    if (code == kEnglishCode) return;

    const auto english = entryForCode.find(kEnglishCode);
    if (english == entryForCode.end()) return;
    size_t englishLength = 0;
    size_t translatedLength = 0;
    FreeGuard englishData{ArchiveReader::ReadEntry(guard.reader, english->second.c_str(), &englishLength)};
    FreeGuard translatedData{ArchiveReader::ReadEntry(guard.reader, entryForCode[code].c_str(), &translatedLength)};
    if (!englishData.data || !translatedData.data || englishLength == 0 || translatedLength == 0) return;

    std::vector<std::string> englishLines;
    std::vector<std::string> translatedLines;
    if (!SplitLines(englishData.data, englishLength, &englishLines) ||
        !SplitLines(translatedData.data, translatedLength, &translatedLines) ||
        englishLines.size() != translatedLines.size()) {
        return;
    }

    Impl::ElementTable table;
    table.reserve(englishLines.size());
    for (size_t n = 0; n < englishLines.size(); ++n) {
        auto element = std::make_unique<LocalizerStringElement>(
            LocalizerStringElement{replaceSpecialNames(translatedLines[n])});
        table.insert_or_assign(std::move(englishLines[n]), std::move(element));
    }
    impl_->translations = std::move(table);
}

const LocalizerStringElement* Localizer::localizedElementForString(const char* text) {
    if (!text) return nullptr;
    const std::string_view view(text);
    if (const LocalizerStringElement* found = impl_->Find(view)) return found;
    if (!IsValidUtf8(text, SIZE_MAX)) return nullptr;
    return impl_->Insert(view);
}

const LocalizerStringElement* Localizer::localizedElementForString(std::string_view text) {
    if (const LocalizerStringElement* found = impl_->Find(text)) return found;
    int32_t validity = 0;
    DecodeUtf8(text.data(), static_cast<ptrdiff_t>(text.size()), &validity);
    if (validity != 0) return nullptr;
    return impl_->Insert(text);
}

const char* Localizer::localizedUTF8StringForString(const char* text) {
    const LocalizerStringElement* element = localizedElementForString(text);
    return element ? element->str.c_str() : nullptr;
}

std::string Localizer::localizedStringForString(std::string_view text) {
    const LocalizerStringElement* element = localizedElementForString(text);
    return element ? element->str : std::string(text);
}

std::string Localizer::localizedStringForString(const char* text) {
    return text ? localizedStringForString(std::string_view(text)) : std::string();
}

std::string Localizer::replaceSpecialNames(std::string_view text) {
    std::string out(text);
    if (out.find('%') == std::string::npos) return out;
    ReplaceAll(out, "%APPSHORTNAME%", "Quorbel Agent");
    ReplaceAll(out, "%APPNAME%", "Orvanti Quorbel Agent");
    return out;
}

void Localizer::setCurrentLanguage(const char* name) {
    int32_t value = -1;
    {
        std::lock_guard<std::mutex> lock(impl_->stateLock);
        impl_->currentLanguage.reset();
        RemoveAppleLanguagesDefault();
        const auto found = name ? impl_->languageCodes.find(name) : impl_->languageCodes.end();
        if (found != impl_->languageCodes.end()) {
            value = PackLanguageCode(found->second);
            impl_->currentLanguage = found->first;
            std::vector<std::string> languages = GetAppleLanguagesDefault();
            languages.insert(languages.begin(), found->second);
            SetAppleLanguagesDefault(std::move(languages));
        }
    }
    SetLanguageSetting(value);
    SetLocalizeBuildDefault(true);
}

std::optional<std::string> Localizer::currentLanguage() const {
    std::lock_guard<std::mutex> lock(impl_->stateLock);
    return impl_->currentLanguage;
}

std::string Localizer::langCode() const {
    std::lock_guard<std::mutex> lock(impl_->stateLock);
    return impl_->langCode;
}

std::vector<std::string> Localizer::supportedLanguages() const {
    std::lock_guard<std::mutex> lock(impl_->stateLock);
    std::vector<std::string> names;
    names.reserve(impl_->languageCodes.size());
    for (const auto& entry : impl_->languageCodes) names.push_back(entry.first);
    return names;
}

const char* LocalizeUtf8(const char* text) {
    const char* translated = Localizer::sharedInstance().localizedUTF8StringForString(text);
    return translated ? translated : text;
}

std::string LocalizeString(std::string_view text) {
    return Localizer::sharedInstance().localizedStringForString(text);
}

std::string LocalizeString(const char* text) { return Localizer::sharedInstance().localizedStringForString(text); }
