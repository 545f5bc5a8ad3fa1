// The interface localizer against small language archives written here.

#include "util/i18n/Localizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "support/ZipBytes.h"

namespace {

using testsupport::TempDir;
using testsupport::Rewrite;
using testsupport::WriteFile;


// (name, text) pairs as deflated entries with UTF-8 names.
std::string BuildTextZip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<testsupport::ZipEntry> entries;
    for (const auto& [name, text] : files) {
        entries.emplace_back(name, text);
        entries.back().flags = 0x800;
    }
    return testsupport::ZipArchive(entries);
}

const char* const kEnglishLines[] = {
    "Low disk space",
    "%APPNAME% is running",
    "First line\\nSecond line\\tindented",
    "Downloads",
    "en",
};

std::string Join(const std::vector<std::string>& lines, const char* eol = "\n") {
    std::string out;
    for (const std::string& line : lines) out += line + eol;
    return out;
}

std::string EnglishFile() { return Join({std::begin(kEnglishLines), std::end(kEnglishLines)}); }

// Every further language translates a line into "[code] line".
std::string TaggedFile(const std::string& code) {
    std::vector<std::string> lines;
    for (const char* line : kEnglishLines) lines.push_back(std::string(line) == "en" ? code : "[" + code + "] " + line);
    return Join(lines);
}

const char* const kGermanLines[] = {
    "Wenig Speicherplatz",
    "%APPNAME% l\xC3\xA4uft (%APPSHORTNAME%)",
    "Erste Zeile\\nZweite Zeile\\teinger\xC3\xBC" "ckt",
    "Downloads",
    "de",
};

std::string GermanFile() { return Join({std::begin(kGermanLines), std::end(kGermanLines)}); }

std::vector<std::pair<std::string, std::string>> StandardFiles() {
    return {
        {"english.txt", EnglishFile()},
        {"Deutsch!de.txt", GermanFile()},
        {"Fran\xC3\xA7" "ais!fr.txt", TaggedFile("fr")},
        {"Espa\xC3\xB1ol!esES.lng.txt", TaggedFile("esES")},
        {"Portugu\xC3\xAAs (Brasil)!ptBR.txt", TaggedFile("ptBR")},
        {"Chinese (Traditional)!zhTW.txt", TaggedFile("zhTW")},
        {"Chinese (Simplified)!zhCN.txt", TaggedFile("zhCN")},
        {"readme", "not a language"},
        {"Broken!xx", "no dot after the code"},
    };
}

const char* const kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG", "TROVEL_LOCALIZE_BUILD"};

class LocalizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kLocaleVariables) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        SetLanguageSettingAccessors(nullptr, nullptr);
        SetLanguageSetting(-1);
        SetLocalizeBuildDefault(true);
        RemoveAppleLanguagesDefault();
        ASSERT_FALSE(dir_.path().empty());
        archive_ = dir_ / "trovel.lng";
        ASSERT_TRUE(WriteFile(archive_, BuildTextZip(StandardFiles())));
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        SetLanguageSettingAccessors(nullptr, nullptr);
        SetLanguageSetting(-1);
        RemoveAppleLanguagesDefault();
    }

    static std::string Text(Localizer& localizer, const char* english) {
        const char* text = localizer.localizedUTF8StringForString(english);
        return text ? text : "(null)";
    }

    TempDir dir_{"localizer"};
    std::string archive_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LocalizerTest, TranslatesByEnglishWording) {
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer localizer(archive_);
    EXPECT_EQ(localizer.langCode(), "de");
    EXPECT_EQ(localizer.currentLanguage(), "Deutsch");
    EXPECT_EQ(Text(localizer, "Low disk space"), "Wenig Speicherplatz");
    EXPECT_EQ(Text(localizer, "%APPNAME% is running"), "Orvanti Quorbel Agent l\xC3\xA4uft (Quorbel Agent)");
    // Escapes in both files: looked up with real control characters.
    EXPECT_EQ(Text(localizer, "First line\nSecond line\tindented"), "Erste Zeile\nZweite Zeile\teinger\xC3\xBC" "ckt");
    EXPECT_EQ(Text(localizer, "First line\\nSecond line\\tindented"), "First line\\nSecond line\\tindented");
    EXPECT_EQ(Text(localizer, "en"), "de");
    EXPECT_EQ(localizer.localizedStringForString("Low disk space"), "Wenig Speicherplatz");
}

TEST_F(LocalizerTest, UntranslatedTextsAreTheirOwnTranslation) {
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer localizer(archive_);
    EXPECT_EQ(Text(localizer, "Not in the archive"), "Not in the archive");
    EXPECT_EQ(Text(localizer, "low disk space"), "low disk space");  // case matters
    EXPECT_EQ(Text(localizer, "%APPSHORTNAME% needs %APPNAME%"), "Quorbel Agent needs Orvanti Quorbel Agent");
    EXPECT_EQ(Text(localizer, ""), "");

    // The same element both times, so handed-out texts stay put.
    const LocalizerStringElement* first = localizer.localizedElementForString("Not in the archive");
    EXPECT_EQ(localizer.localizedElementForString(std::string_view("Not in the archive")), first);
    EXPECT_EQ(localizer.localizedElementForString("Low disk space"),
              localizer.localizedElementForString("Low disk space"));
}

TEST_F(LocalizerTest, NullAndInvalidUtf8AreGivenBackAsTheyAre) {
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer localizer(archive_);
    EXPECT_EQ(localizer.localizedElementForString(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(localizer.localizedUTF8StringForString(nullptr), nullptr);
    const char invalid[] = "caf\xE9";
    EXPECT_EQ(localizer.localizedUTF8StringForString(invalid), nullptr);
    EXPECT_EQ(localizer.localizedStringForString(invalid), invalid);

    EXPECT_EQ(localizer.localizedStringForString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(LocalizeString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(LocalizeUtf8(nullptr), nullptr);
    EXPECT_EQ(LocalizeUtf8(invalid), invalid);
}

TEST_F(LocalizerTest, SystemLanguageChoosesTheFile) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* code;
    };
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de"},  // deDE falls back to de
        {nullptr, nullptr, "de", "de"},
        {nullptr, nullptr, "zh_TW.UTF-8", "zhTW"},
        {nullptr, nullptr, "zh_Hant_TW", "zhTW"},
        {nullptr, nullptr, "zh_Hant", "zhTW"},
        {nullptr, nullptr, "zh_CN.GB2312", "zhCN"},
        {nullptr, nullptr, "zh_Hans", "zhCN"},
        {nullptr, nullptr, "es_MX.UTF-8", "esES"},
        {nullptr, nullptr, "es", "esES"},
        {nullptr, nullptr, "pt", "ptBR"},
        {nullptr, nullptr, "pt_BR.UTF-8", "ptBR"},
        {nullptr, nullptr, "pt_PT.UTF-8", "en"},  // no ptPT, no pt
        {nullptr, nullptr, "ja_JP.UTF-8", "en"},
        {nullptr, nullptr, "fr_FR@euro", "fr"},
        {"fr_FR.UTF-8", "de_DE", "de_DE", "fr"},
        {"", "fr_CA", "de_DE", "fr"},
        {"C.UTF-8", nullptr, "de_DE", "en"},
        {"POSIX", nullptr, nullptr, "en"},
        {nullptr, nullptr, nullptr, "en"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.lcAll, c.lcMessages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) {
                ::setenv(kLocaleVariables[i], values[i], 1);
            } else {
                ::unsetenv(kLocaleVariables[i]);
            }
        }
        SetLanguageSetting(-1);
        Localizer localizer(archive_);
        const std::string label = std::string(c.lcAll ? c.lcAll : "-") + "/" + (c.lcMessages ? c.lcMessages : "-") +
                                  "/" + (c.lang ? c.lang : "-");
        EXPECT_EQ(localizer.langCode(), c.code) << label;
        EXPECT_EQ(localizer.currentLanguage(), std::nullopt) << label;
        const std::string code = c.code;
        const std::string downloads = code == "en" || code == "de" ? "Downloads" : "[" + code + "] Downloads";
        EXPECT_EQ(Text(localizer, "Downloads"), downloads) << label;
        EXPECT_EQ(Text(localizer, "en"), c.code) << label;
    }
}

TEST_F(LocalizerTest, SystemLanguageCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "deDE"}, {"pt", "ptBR"},        {"pt_BR", "ptBR"},     {"es", "esES"},
        {"es_419", "es419"},     {"zh_Hant", "zhTW"},   {"zh_Hans", "zhCN"},   {"zh_Hant_TW", "zhHantTW"},
        {"sr_RS@latin", "srRS"}, {"C", "en"},           {"", "en"},
    };
    for (const auto& [lang, code] : cases) {
        ::setenv("LANG", lang, 1);
        EXPECT_EQ(GetSystemLanguage(), code) << lang;
    }
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(GetAppleLanguagesDefault(), std::vector<std::string>{"de-DE"});
}

TEST_F(LocalizerTest, ChosenCodeFallsBackToItsFirstTwoLetters) {
    struct Case {
        const char* setting;
        const char* code;
        std::optional<std::string> name;
        const char* downloads;
    };
    const Case cases[] = {
        {"de", "de", "Deutsch", "Downloads"},
        {"deAT", "de", std::nullopt, "Downloads"},
        {"frCA", "fr", std::nullopt, "[fr] Downloads"},
        {"zhTW", "zhTW", "Chinese (Traditional)", "[zhTW] Downloads"},
        {"zhHK", "en", std::nullopt, "Downloads"},  // no "zh" file
        {"ja", "en", std::nullopt, "Downloads"},
        {"en", "en", "English", "Downloads"},
        {"enGB", "en", std::nullopt, "Downloads"},
    };
    for (const Case& c : cases) {
        SetLanguageSetting(PackLanguageCode(c.setting));
        Localizer localizer(archive_);
        EXPECT_EQ(localizer.langCode(), c.code) << c.setting;
        EXPECT_EQ(localizer.currentLanguage(), c.name) << c.setting;
        EXPECT_EQ(Text(localizer, "Downloads"), c.downloads) << c.setting;
    }
}

TEST_F(LocalizerTest, LanguageCodesPackIntoTheSetting) {
    EXPECT_EQ(PackLanguageCode("en"), 0x6E65);
    EXPECT_EQ(PackLanguageCode("ptBR"), 0x52427470);
    EXPECT_EQ(PackLanguageCode("ptBRx"), 0x52427470);
    EXPECT_EQ(PackLanguageCode(""), 0);
    EXPECT_EQ(UnpackLanguageCode(0x6E65), "en");
    EXPECT_EQ(UnpackLanguageCode(0x52427470), "ptBR");
    EXPECT_EQ(UnpackLanguageCode(0x0000FFFF), "\xFF\xFF");
    EXPECT_EQ(UnpackLanguageCode(0x00436E65), "enC");  // four bytes read, stops at the zero
    EXPECT_EQ(UnpackLanguageCode(0), "");
}

TEST_F(LocalizerTest, OffersTheArchivesLanguages) {
    Localizer localizer(archive_);
    EXPECT_EQ(localizer.supportedLanguages(),
              (std::vector<std::string>{"Chinese (Simplified)", "Chinese (Traditional)", "Deutsch", "English",
                                        "Espa\xC3\xB1ol", "Fran\xC3\xA7" "ais", "Portugu\xC3\xAAs (Brasil)"}));
}

TEST_F(LocalizerTest, ChoosingALanguageAppliesToLaterLocalizers) {
    ::setenv("LANG", "ja_JP.UTF-8", 1);
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer german(archive_);
    const char* before = german.localizedUTF8StringForString("Low disk space");
    ASSERT_STREQ(before, "Wenig Speicherplatz");

    german.setCurrentLanguage("Fran\xC3\xA7" "ais");
    EXPECT_EQ(GetLanguageSetting(), PackLanguageCode("fr"));
    EXPECT_EQ(german.currentLanguage(), "Fran\xC3\xA7" "ais");
    EXPECT_EQ(GetAppleLanguagesDefault(), (std::vector<std::string>{"fr", "ja-JP"}));
    EXPECT_TRUE(GetLocalizeBuildDefault());
    // This localizer keeps its table, and what it handed out stays valid.
    EXPECT_EQ(german.localizedUTF8StringForString("Low disk space"), before);
    EXPECT_STREQ(before, "Wenig Speicherplatz");

    Localizer french(archive_);
    EXPECT_EQ(Text(french, "Low disk space"), "[fr] Low disk space");

    // A second choice replaces the first in front of the system's list.
    french.setCurrentLanguage("Deutsch");
    EXPECT_EQ(GetAppleLanguagesDefault(), (std::vector<std::string>{"de", "ja-JP"}));

    // An unknown name, or none, goes back to the system's language.
    french.setCurrentLanguage("Klingon");
    EXPECT_EQ(GetLanguageSetting(), -1);
    EXPECT_EQ(french.currentLanguage(), std::nullopt);
    EXPECT_EQ(GetAppleLanguagesDefault(), std::vector<std::string>{"ja-JP"});
    french.setCurrentLanguage("Deutsch");
    french.setCurrentLanguage(nullptr);
    EXPECT_EQ(GetLanguageSetting(), -1);

    Localizer system(archive_);
    EXPECT_EQ(system.langCode(), "en");
    EXPECT_EQ(Text(system, "Low disk space"), "Low disk space");
}

TEST_F(LocalizerTest, FirstRunChoosesEnglish) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    SetLocalizeBuildDefault(false);
    Localizer localizer(archive_);
    EXPECT_EQ(localizer.langCode(), "en");
    EXPECT_EQ(localizer.currentLanguage(), "English");
    EXPECT_EQ(Text(localizer, "Low disk space"), "Low disk space");
    EXPECT_EQ(GetLanguageSetting(), 0x6E65);
    EXPECT_TRUE(GetLocalizeBuildDefault());
    EXPECT_EQ(GetAppleLanguagesDefault(), (std::vector<std::string>{"en", "de-DE"}));

    // Later runs keep what the setting holds.
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer later(archive_);
    EXPECT_EQ(Text(later, "Low disk space"), "Wenig Speicherplatz");
}

int32_t gHookedSetting = 0;
int gHookWrites = 0;
int32_t ReadHookedSetting() { return gHookedSetting; }
void WriteHookedSetting(int32_t value) {
    gHookedSetting = value;
    ++gHookWrites;
}

TEST_F(LocalizerTest, SettingGoesThroughTheRegisteredAccessors) {
    gHookedSetting = PackLanguageCode("zhCN");
    gHookWrites = 0;
    SetLanguageSettingAccessors(ReadHookedSetting, WriteHookedSetting);
    Localizer chinese(archive_);
    EXPECT_EQ(chinese.langCode(), "zhCN");
    chinese.setCurrentLanguage("Deutsch");
    EXPECT_EQ(gHookedSetting, PackLanguageCode("de"));
    EXPECT_EQ(gHookWrites, 1);
    EXPECT_EQ(GetLanguageSetting(), PackLanguageCode("de"));

    SetLanguageSettingAccessors(nullptr, nullptr);
    EXPECT_EQ(GetLanguageSetting(), -1);  // the process value was never touched
}

TEST_F(LocalizerTest, LineEndingsAndLastLines) {
    struct Case {
        const char* what;
        std::string english;
        std::string german;
        bool translated;
    };
    const Case cases[] = {
        {"no final line break", "One\nTwo", "Eins\nZwei", true},
        {"final break on one side only", "One\nTwo\n", "Eins\nZwei", true},
        {"CRLF", "One\r\nTwo\r\n", "Eins\r\nZwei\r\n", true},
        {"mixed", "One\nTwo\n", "Eins\r\nZwei", true},
        {"one line more", "One\nTwo\n", "Eins\nZwei\nDrei\n", false},
        {"one line less", "One\nTwo\n", "Eins\n", false},
        {"empty line counts", "One\n\nTwo\n", "Eins\n\nZwei\n", true},
        {"empty translation", "One\nTwo\n", "", false},
        {"empty English", "", "Eins\nZwei\n", false},
        {"invalid UTF-8", "One\nTwo\n", "Eins\nZw\xFF" "ei\n", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(archive_, BuildTextZip({{"english.txt", c.english}, {"Deutsch!de.txt", c.german}})));
        SetLanguageSetting(PackLanguageCode("de"));
        Localizer localizer(archive_);
        EXPECT_EQ(Text(localizer, "One"), c.translated ? "Eins" : "One") << c.what;
        EXPECT_EQ(Text(localizer, "Two"), c.translated ? "Zwei" : "Two") << c.what;
    }
}

TEST_F(LocalizerTest, RepeatedEnglishLineKeepsTheLastTranslation) {
    ASSERT_TRUE(WriteFile(archive_, BuildTextZip({{"english.txt", "Open\nOpen\n"}, {"Deutsch!de.txt", "Offen\n\xC3\x96" "ffnen\n"}})));
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer localizer(archive_);
    EXPECT_EQ(Text(localizer, "Open"), "\xC3\x96" "ffnen");
}

TEST_F(LocalizerTest, MissingOrDamagedArchiveGivesEnglish) {
    SetLanguageSetting(PackLanguageCode("de"));
    {
        Localizer none(dir_ / "absent.lng");
        EXPECT_EQ(none.langCode(), "en");
        EXPECT_EQ(none.currentLanguage(), "English");
        EXPECT_EQ(none.supportedLanguages(), std::vector<std::string>{"English"});
        EXPECT_EQ(Text(none, "Low disk space"), "Low disk space");
        EXPECT_EQ(Text(none, "%APPNAME% is running"), "Orvanti Quorbel Agent is running");
    }
    {
        Localizer unnamed("");
        EXPECT_EQ(Text(unnamed, "Low disk space"), "Low disk space");
    }

    // Without "english.txt" nothing can be paired.
    ASSERT_TRUE(WriteFile(archive_, BuildTextZip({{"Deutsch!de.txt", GermanFile()}})));
    Localizer noEnglish(archive_);
    EXPECT_EQ(Text(noEnglish, "Low disk space"), "Low disk space");

    // Damaged copies of the standard archive: English or German, never anything else.
    const std::string zip = BuildTextZip({{"english.txt", EnglishFile()}, {"Deutsch!de.txt", GermanFile()}});
    std::mt19937 random(99);
    for (int round = 0; round < 400; ++round) {
        std::string damaged = zip;
        if (round % 2 == 0) {
            damaged.resize(random() % zip.size());
        } else {
            for (int n = 0; n < 3; ++n) damaged[random() % damaged.size()] = static_cast<char>(random());
        }
        ASSERT_TRUE(Rewrite(archive_, damaged));
        Localizer localizer(archive_);
        const std::string text = Text(localizer, "Low disk space");
        EXPECT_TRUE(text == "Low disk space" || text == "Wenig Speicherplatz") << round << ": " << text;
        EXPECT_EQ(Text(localizer, "Never translated"), "Never translated");
    }
}

TEST_F(LocalizerTest, LookupsFromManyThreadsAgree) {
    SetLanguageSetting(PackLanguageCode("de"));
    Localizer localizer(archive_);
    std::vector<std::string> texts = {"Low disk space", "Downloads", "en"};
    for (int i = 0; i < 40; ++i) texts.push_back("Untranslated text " + std::to_string(i));

    constexpr int kThreads = 6;
    std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(texts.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    // Each thread walks the texts from a different place.
                    const size_t at = (i + static_cast<size_t>(t) * 7) % texts.size();
                    const char* text = localizer.localizedUTF8StringForString(texts[at].c_str());
                    if (round == 0) seen[t][at] = text;
                    if (text != seen[t][at]) seen[t][at] = nullptr;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_NE(seen[0][i], nullptr) << texts[i];
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << texts[i];
    }
    EXPECT_STREQ(seen[0][0], "Wenig Speicherplatz");
    EXPECT_STREQ(seen[0][2], "de");
    EXPECT_STREQ(seen[0][3], "Untranslated text 0");
}

TEST_F(LocalizerTest, SharedLocalizerWithoutArchiveSpeaksEnglish) {
    // Only applies when nothing has used the shared localizer yet; the
    // default place next to the test binary holds no archive either.
    Localizer::SetSharedArchivePath(dir_ / "absent.lng");
    EXPECT_STREQ(LocalizeUtf8("Low disk space"), "Low disk space");
    EXPECT_STREQ(LocalizeUtf8("%APPNAME% is running"), "Orvanti Quorbel Agent is running");
    EXPECT_EQ(LocalizeUtf8("Remote peer"), LocalizeUtf8("Remote peer"));
    EXPECT_EQ(LocalizeString("Downloads"), "Downloads");
    EXPECT_EQ(&Localizer::sharedInstance(), &Localizer::sharedInstance());

    std::vector<std::thread> threads;
    std::vector<const char*> results(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&results, t] { results[t] = LocalizeUtf8("Shared from a thread"); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const char* result : results) EXPECT_EQ(result, results[0]);
    EXPECT_STREQ(results[0], "Shared from a thread");
}

}  // namespace
