#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../logging/LogTestLines.h"
#include "lang/SyncLocalization.h"
#include "logging/DebugOptions.h"
#include "util/string/StringHelpers.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr int32_t kDe = 0x6564;  // "de"
constexpr int32_t kFr = 0x7266;  // "fr"

const char* const kUnknownHeader = "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
const char* const kNotFoundHeader = "*******\r\nList of strings not found in the language file:\r\n*******\r\n";

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Every test gets its own storage folder and executable path; the table is
// reset to the built-in texts around each.
class LanguageTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/langtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SetLanguageStorageFolder(dir_);
        SetLanguageExecutablePath(dir_ + "/agent");
        CreateDebugOptions();
        InitLanguageTable();
        TakeNewLogTexts();
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        SetLanguageExecutablePath(std::string());
        ResetLanguageTable();
    }
    std::string Lng() const { return dir_ + "/sync.lng"; }
    std::string OverridePath() const { return dir_ + "/agent.lang.txt"; }
    std::string ReportPath() const { return dir_ + "/agent.log"; }
    void Load(int32_t setting) { LoadLanguageFile(&setting); }

    std::string dir_;
};

TEST(LanguageCodeTest, FromText) {
    const struct {
        const char* text;
        int32_t code;
    } cases[] = {
        {nullptr, -1},
        {"", -1},
        {"en", 0x6E65},
        {"de.txt", 0x6564},
        {"enus", 0x73756E65},
        {".txt", 0},
        // A fifth letter wraps into the lowest byte again.
        {"abcde", static_cast<int32_t>(0x64636261u + 0x65u)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageCodeFromText(c.text), c.code) << (c.text ? c.text : "(null)");
    }
}

TEST(LanguageCodeTest, ToText) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "en"}, {-5, ""}, {-1, ""}, {0x6E65, "en"}, {0x73756E65, "enus"}, {0x6564, "de"}, {0xE4, "d"},
    };
    for (const auto& c : cases) {
        char buf[5] = {'x', 'x', 'x', 'x', 'x'};
        LanguageCodeToText(c.code, buf);
        EXPECT_STREQ(buf, c.text) << std::hex << c.code;
    }
}

TEST(StringReplaceAllTest, ReplacesEveryOccurrenceWithoutRescanningInsertedText) {
    const struct {
        const char* text;
        const char* find;
        const char* with;
        bool replaced;
        const char* result;
    } cases[] = {
        {"%A% and %A%", "%A%", "x", true, "x and x"},
        {"aaa", "a", "aa", true, "aaaaaa"},  // inserted text is not searched again
        {"abab", "ab", "", true, ""},
        {"nothing", "zz", "y", false, "nothing"},
        {"text", "", "y", false, "text"},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        EXPECT_EQ(StringReplaceAll(s, c.find, c.with), c.replaced) << c.text;
        EXPECT_EQ(s, c.result) << c.text;
    }
}

TEST_F(LanguageTableTest, BuiltinTextsAndPlaceholders) {
    auto texts = GetLanguageTexts();
    EXPECT_EQ(texts->Get(0), "B");
    EXPECT_EQ(texts->Get(8), "Cancel");
    EXPECT_EQ(texts->Get(9), "Downloading Quorbel Agent %d.%d.%d...");
    EXPECT_EQ(texts->Get(15), "Orvanti Quorbel Agent Upgrade");
    EXPECT_EQ(texts->Get(134),
              "To continue installing Quorbel Agent %d.%d.%d, Quorbel Agent will now shut down.");
    EXPECT_EQ(texts->Get(236), "%ds");
    EXPECT_EQ(texts->Get(270), "Client version is up to date");
    EXPECT_EQ(texts->Get(271), "");
    EXPECT_EQ(texts->Get(-1), "");
    // Id 10 holds two embedded NULs; the current text stops at the first.
    EXPECT_EQ(GetBuiltinLanguageText(10), std::string("All files (*.*)\0*.*\0", 20));
    EXPECT_EQ(texts->Get(10), "All files (*.*)");
    EXPECT_EQ(GetBuiltinLanguageText(7).substr(0, 39), "Could not update because it seems like ");
}

TEST_F(LanguageTableTest, SystemLanguageWithoutMatchUsesBuiltinTexts) {
    WriteZip(Lng(), {{"version", "7"},
                     {"english.txt", "Cancel\n"},
                     {"Deutsch!de.txt", "Abbrechen\n"}});
    Load(-1);
    EXPECT_EQ(GetCurrentLanguageCode(), -1);
    EXPECT_EQ(GetLanguageText(8), "Cancel");
    EXPECT_EQ(GetLanguagePackVersion(), 7);
    auto list = GetLanguageList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name, "Deutsch");
    EXPECT_EQ(list[0].code, kDe);
    EXPECT_EQ(list[0].entryName, "Deutsch!de.txt");
    EXPECT_STREQ(list[1].name, "English");
    EXPECT_EQ(list[1].code, 0);
}

TEST_F(LanguageTableTest, ChosenLanguageReplacesEveryIdWithThatEnglishText) {
    WriteZip(Lng(), {{"english.txt", "Cancel\r\n\r\nRemote peer\r\nAll files (*.*)||*.*||\r\n"},
                     {"Deutsch!de.txt", "Abbrechen\r\nEntfernter Peer\nAlle Dateien||*.*||\n"},
                     {"readme.txt", "not a language"}});
    Load(kDe);
    EXPECT_EQ(GetCurrentLanguageCode(), kDe);
    auto texts = GetLanguageTexts();
    EXPECT_EQ(texts->Get(8), "Abbrechen");
    EXPECT_EQ(texts->Get(137), "Abbrechen");
    EXPECT_EQ(texts->Get(30), "Entfernter Peer");
    EXPECT_EQ(texts->Get(10), "Alle Dateien");
    EXPECT_EQ(texts->Get(17), "Added file %s");
    EXPECT_EQ(GetLanguageList().size(), 2u);
}

TEST_F(LanguageTableTest, LineFormatEscapesAndProtectingStar) {
    WriteZip(Lng(), {{"english.txt", "Error\nValue:\nLast synced: %s\n\\n\\nPlease press OK to upgrade.\n"},
                     {"Deutsch!de.txt", "Fehler \t*\nWert\\:|x\nZuletzt: %s\n\\n\\nBitte OK\\\\druecken||Rest\n"}});
    Load(kDe);
    auto texts = GetLanguageTexts();
    EXPECT_EQ(texts->Get(187), "Fehler \t");
    EXPECT_EQ(texts->Get(140), "Wert:|x");
    EXPECT_EQ(texts->Get(148), "Zuletzt: %s");
    EXPECT_EQ(texts->Get(13), "\n\nBitte OK\\druecken");
}

TEST_F(LanguageTableTest, TranslationWithOtherConversionsFallsBackToBuiltin) {
    WriteZip(Lng(), {{"english.txt",
                      "Added file %s\nRemoved file %s\nFinish script (code: %d, script: %s)\n"
                      "Downloading %APPSHORTNAME% %d.%d.%d...\n%dh %dm\nunsupported piece size (%z)\n"},
                     {"Deutsch!de.txt",
                      "Datei %d hinzugefuegt\nDatei %s entfernt\nSkript beendet (%s, Code %d)\n"
                      "Lade %APPSHORTNAME% %d.%d.%d herunter\n%d Std %d Min\nStueckgroesse (%Lu)\n"}});
    Load(kDe);
    auto texts = GetLanguageTexts();
    EXPECT_EQ(texts->Get(17), "Added file %s");
    EXPECT_EQ(texts->Get(94), "Datei %s entfernt");
    EXPECT_EQ(texts->Get(47), "Finish script (code: %d, script: %s)");
    EXPECT_EQ(texts->Get(9), "Lade Quorbel Agent %d.%d.%d herunter");
    EXPECT_EQ(texts->Get(234), "%d Std %d Min");
    EXPECT_EQ(texts->Get(147), "unsupported piece size (%z)");
}

TEST_F(LanguageTableTest, SwitchingLanguageKeepsEarlierTranslationOfMissingLine) {
    WriteZip(Lng(), {{"english.txt", "Cancel\nPaused\n"},
                     {"Deutsch!de.txt", "Abbrechen\nPausiert\n"},
                     {"Francais!fr.txt", "Annuler\n"}});
    Load(kDe);
    EXPECT_EQ(GetLanguageText(156), "Pausiert");
    Load(kFr);
    EXPECT_EQ(GetCurrentLanguageCode(), kFr);
    EXPECT_EQ(GetLanguageText(8), "Annuler");
    EXPECT_EQ(GetLanguageText(156), "Pausiert");
    // English (code 0) has no entry: back to the built-in texts.
    Load(0);
    EXPECT_EQ(GetCurrentLanguageCode(), 0);
    EXPECT_EQ(GetLanguageText(8), "Cancel");
    EXPECT_EQ(GetLanguageText(156), "Paused");
}

TEST_F(LanguageTableTest, MissingOrBrokenArchiveKeepsBuiltinTexts) {
    Load(kDe);
    EXPECT_EQ(GetCurrentLanguageCode(), -1);
    EXPECT_EQ(GetLanguageList().size(), 1u);
    WriteFile(Lng(), "this is not a zip archive");
    Load(kDe);
    EXPECT_EQ(GetLanguageText(8), "Cancel");
    // A language whose entry cannot be read leaves the texts as they are.
    WriteZip(Lng(), {{"Deutsch!de.txt", "Abbrechen\n"}});
    Load(kDe);
    EXPECT_EQ(GetCurrentLanguageCode(), kDe);
    EXPECT_EQ(GetLanguageText(8), "Cancel");
}

TEST_F(LanguageTableTest, OverrideQuestionMarkKeepsTextAndMovesToNextMatch) {
    WriteFile(OverridePath(), "Cancel\n?\nCancel\nAbbruch\n\nPaused\r\nAngehalten\r\n");
    Load(0);
    auto texts = GetLanguageTexts();
    EXPECT_EQ(texts->Get(8), "Cancel");
    EXPECT_EQ(texts->Get(137), "Abbruch");
    EXPECT_EQ(texts->Get(156), "Angehalten");
    // Id 8 kept its built-in text, so it is listed once among the texts not
    // found; id 137 was translated.
    const std::string report = ReadFile(ReportPath());
    EXPECT_THAT(report, StartsWith(kNotFoundHeader));
    const size_t first = report.find("\r\nCancel\r\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(report.find("\r\nCancel\r\n", first + 1), std::string::npos);
    EXPECT_THAT(report, Not(HasSubstr("\r\nPaused\r\n")));
    EXPECT_THAT(report, HasSubstr("\r\nB\r\nEB\r\n"));
    EXPECT_THAT(report, HasSubstr("\r\nAll files (*.*)||*.*||\r\n"));
    EXPECT_THAT(report, HasSubstr("\r\n\\n\\nPlease press OK to upgrade.\r\n"));
}

TEST_F(LanguageTableTest, OverrideUnknownStringsAreReportedAndLoggedThroughPlainText) {
    // Id 178's translation is logged as text: "%%" must stay two characters.
    WriteFile(OverridePath(),
              "No such English text\nGibt es nicht\n"
              "Trailing blank \nX\n"
              "Two\\nlines\nY\n"
              "There were errors loading the language file. Please see the file Orvanti Quorbel Agent.exe.log in "
              "the application directory.\n"
              "Fehler 100%% beim Laden der Sprachdatei\n");
    Load(0);
    EXPECT_EQ(GetLanguageText(178), "Fehler 100%% beim Laden der Sprachdatei");
    const std::string report = ReadFile(ReportPath());
    const std::string expectedStart = std::string(kUnknownHeader) +
                                      "No such English text\r\n"
                                      "Trailing blank *\r\n"
                                      "Two\\nlines\r\n"
                                      "\r\n\r\n" +
                                      kNotFoundHeader + "B\r\n";
    EXPECT_EQ(report.substr(0, expectedStart.size()), expectedStart);
    EXPECT_THAT(TakeNewLogTexts(), Contains("Fehler 100%% beim Laden der Sprachdatei"));
}

TEST_F(LanguageTableTest, OverrideDoesNotTrustTranslationWithOtherConversions) {
    WriteFile(OverridePath(), "Added file %s\nDatei %d%s\nRemoved file %s\nEntfernt: %s\n");
    Load(0);
    EXPECT_EQ(GetLanguageText(17), "Added file %s");
    EXPECT_EQ(GetLanguageText(94), "Entfernt: %s");
    // The rejected id still equals its built-in text and is reported as missing.
    EXPECT_THAT(ReadFile(ReportPath()), HasSubstr("\r\nAdded file %s\r\n"));
}

TEST_F(LanguageTableTest, NoOverrideFileWritesNoReport) {
    Load(0);
    EXPECT_FALSE(std::filesystem::exists(ReportPath()));
    EXPECT_THAT(TakeNewLogTexts(), Not(Contains(GetLanguageText(178))));
}

TEST_F(LanguageTableTest, ReadersNeverSeeAHalfReplacedText) {
    WriteZip(Lng(), {{"english.txt", "Cancel\nPaused\n"},
                     {"Deutsch!de.txt", std::string(4000, 'D') + "\n" + std::string(3000, 'P') + "\n"},
                     {"Francais!fr.txt", std::string(5000, 'F') + "\n" + std::string(2000, 'p') + "\n"}});
    const std::string de(4000, 'D');
    const std::string fr(5000, 'F');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            started.fetch_add(1);
            while (!stop.load()) {
                auto texts = GetLanguageTexts();
                const std::string& text = texts->Get(8);
                if (text != "Cancel" && text != de && text != fr) bad.fetch_add(1);
                const std::string copy = GetLanguageText(137);
                if (copy != "Cancel" && copy != de && copy != fr) bad.fetch_add(1);
            }
        });
    }
    // Loads start once both readers run (bounded wait, no fixed sleep).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int i = 0; i < 60; ++i) Load(i % 3 == 0 ? kDe : i % 3 == 1 ? kFr : 0);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
