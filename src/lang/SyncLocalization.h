#pragma once
// The core's language table: 271 texts identified by id. The built-in
// English texts are replaced by the translations of the language chosen in
// the `language` setting, read from "sync.lng" (a ZIP archive in the storage
// folder with one text file per language), and by an optional override file
// next to the executable ("<executable>.lang.txt"), whose unmatched lines are
// reported in "<executable>.log".
//
// Thread safety: a published set of texts never changes. A load builds a new
// set and swaps it in whole; readers keep the set they took alive for as long
// as they hold it. Loads are serialised among themselves.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr int kLanguageTextCount = 271;
// "There were errors loading the language file. ..."
constexpr int kLanguageLoadErrorsTextId = 178;

// One published set of current texts, placeholders already replaced.
struct LanguageTexts {
    std::array<std::string, kLanguageTextCount> texts;

    // The shared empty string for an id out of range.
    const std::string& Get(int id) const;
};

// One language of the archive; the built-in English has code 0 and no entry.
struct LanguageRecord {
    char name[32] = {};
    int32_t code = -1;
    std::string entryName;
};

// Builds the built-in tables and makes the built-in texts current. Called
// once at start-up; later calls (and every other function here) find the
// tables made.
void InitLanguageTable();
// Every current text becomes its built-in text.
void ResetLanguageTable();
// Reloads from "sync.lng" for the language setting (null or negative: the
// system's language), then applies the override file.
void LoadLanguageFile(const int32_t* languageSetting);

// Where "sync.lng" lives; start-up sets it once the storage folder is known.
void SetLanguageStorageFolder(const std::string& folder);
// The path the override and report file names are made from; empty (the
// default) means the running executable.
void SetLanguageExecutablePath(const std::string& path);

// The current set; never null.
std::shared_ptr<const LanguageTexts> GetLanguageTexts();
// A copy of one current text; empty for an id out of range.
std::string GetLanguageText(int id);
// The built-in English text of an id with its embedded NULs and unreplaced
// placeholders; empty for an id out of range.
std::string_view GetBuiltinLanguageText(int id);

// The languages of the last load, sorted by name; "English" always among them.
std::vector<LanguageRecord> GetLanguageList();
// Code of the language chosen by the last load, -1 when none matched.
int32_t GetCurrentLanguageCode();
// The archive's "version", 0 until one was read.
int32_t GetLanguagePackVersion();

// Up to four letters packed low byte first ("en" is 0x6E65), read up to the
// first '.'; -1 for a null or empty text.
int32_t LanguageCodeFromText(const char* text);
// The letters of a packed code into buffer (5 bytes at least): "" for a
// negative code, "en" for 0.
void LanguageCodeToText(int32_t code, char* buffer);
// The interface's translation of "en": the user's language code as text.
std::string GetUserLanguageCode();
