#pragma once
// Translator of the interface texts. Every user-visible text is written in
// English in the code and looked up here by its English wording when shown.
// The translations come from the language archive shipped with the program
// ("trovel.lng", a ZIP of "english.txt" and one "<Name>!<code>.<ext>" file
// per language, line n of a language file translating line n of
// "english.txt"). Without a usable archive every text is its own translation,
// with "%APPNAME%" and "%APPSHORTNAME%" filled in.
//
// A Localizer's translation table is built once, when it is created, for the
// language the `language` setting names (or the system's). Choosing another
// language stores it in the setting; it applies to localizers created later.
// Elements are only ever added, never freed or changed while the localizer
// lives, so texts handed out stay valid (the shared instance lives for the
// whole process).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The translation of `text`, or `text` itself when it is null or not valid
// UTF-8. The result stays valid for the rest of the process. Any thread.
const char* LocalizeUtf8(const char* text);
// The translation of an interface string ("" for null). Any thread.
std::string LocalizeString(std::string_view text);
std::string LocalizeString(const char* text);

// ---- The `language` setting ----
// Packed code: ASCII letters as bytes, first letter in the lowest byte
// ("en" is 0x6E65); negative for the system's language.

using LanguageSettingReader = int32_t (*)();
using LanguageSettingWriter = void (*)(int32_t value);
// Routes the setting to the settings layer. Until that is done (or after
// null is given) a process-wide value is used, initially -1.
void SetLanguageSettingAccessors(LanguageSettingReader reader, LanguageSettingWriter writer);
int32_t GetLanguageSetting();
void SetLanguageSetting(int32_t value);

// At most the first four characters, zero-filled.
int32_t PackLanguageCode(std::string_view code);
// Two characters when the value is below 0x10000, else four; stops at a zero byte.
std::string UnpackLanguageCode(int32_t value);

// ---- Application defaults ----
// "TROVEL_LOCALIZE_BUILD": false until a language has been chosen once. Read
// from the environment variable of that name (a non-zero number, "true" or
// "yes" is true); a write is kept for the rest of the process, which has no
// store that outlives it.
bool GetLocalizeBuildDefault();
void SetLocalizeBuildDefault(bool value);
// "AppleLanguages": the application's own list when one was set, else the
// system's: the language of the locale in LC_ALL, LC_MESSAGES or LANG (the
// first one set) as an identifier like "de-DE"; "en" for C, POSIX or none.
std::vector<std::string> GetAppleLanguagesDefault();
void SetAppleLanguagesDefault(std::vector<std::string> languages);
void RemoveAppleLanguagesDefault();

// The user's preferred language as a code without '-': "deDE", "ptBR",
// "zhTW" ("pt", "es", "zh-Hant" and "zh-Hans" alone become "ptBR", "esES",
// "zhTW" and "zhCN").
std::string GetSystemLanguage();

// One translation. `str` never changes once the element is in a table.
struct LocalizerStringElement {
    std::string str;
};

class Localizer {
public:
    // Loads the archive at `archivePath` (missing or damaged: English). On the
    // first run (the build default false) English is chosen first.
    explicit Localizer(std::string archivePath);
    ~Localizer();
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // Created on first use from SharedArchivePath(); never destroyed.
    static Localizer& sharedInstance();
    // "resources/trovel.lng" in the executable's folder unless overridden.
    static std::string SharedArchivePath();
    // Takes effect only before the shared instance is created.
    static void SetSharedArchivePath(std::string path);

    // Null for null. An untranslated text gets a cached element of its own.
    const LocalizerStringElement* localizedElementForString(const char* text);
    const LocalizerStringElement* localizedElementForString(std::string_view text);
    // Null for null or text that is not valid UTF-8.
    const char* localizedUTF8StringForString(const char* text);
    std::string localizedStringForString(std::string_view text);
    std::string localizedStringForString(const char* text);

    // "%APPSHORTNAME%" then "%APPNAME%" replaced by the program's names.
    static std::string replaceSpecialNames(std::string_view text);

    // Chooses a language by its name in the archive for later runs: stores
    // its code in `language` (-1 for an unknown name or null) and puts the
    // code in front of the preferred languages.
    void setCurrentLanguage(const char* name);
    // The chosen language's name; none while the system's language is used.
    std::optional<std::string> currentLanguage() const;
    // The code of the loaded translation, "en" when none is loaded.
    std::string langCode() const;
    // Names of the languages the archive offers, sorted.
    std::vector<std::string> supportedLanguages() const;

private:
    struct Impl;
    void createDictionary(const std::string& archivePath);

    std::unique_ptr<Impl> impl_;
};
