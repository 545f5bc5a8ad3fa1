/*
 * Exercises reading, writing and recovering the bencoded settings file in a real temporary folder,
 * along with the global values it fills. Most tests load first, allow saving, change values, save,
 * and then read the bytes back or load again into a reset table. The values, the storage path and
 * the report hooks are process-wide, so the fixture sets them up before a test and puts most of
 * them back afterwards. Reports on whether the file is usable go through a task poster; the
 * fixture installs one that counts each task and runs it on the spot, and a few tests swap it to
 * check the route itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "settings/SettingIds.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "core/MessageThreadFixture.h"
#include "logging/DebugOptions.h"
#include "logging/LogSettings.h"
#include "logging/LogTestLines.h"
#include "net/util/InterfaceBindings.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "util/codec/Base64.h"
#include "util/bencode/BencodedFile.h"
#include "util/path/FolderPathMacros.h"
#include "util/i18n/Localizer.h"
#include "util/process/ProcessState.h"
#include "util/bencode/bencoding.h"

namespace {

using testsupport::ReadFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ScopedUmask;
using testsupport::TempDir;
using testsupport::WriteFile;

// Availability reports handed to the core thread so far. Without a core
// object an available file is reported silently and an unusable one logged.
int g_availabilityReports = 0;
// Matched as a substring, so text around it does not matter. It must stay in step with the logged
// message: if the two drift apart, checks that expect no such line pass without testing anything.
constexpr char kUnusableSettingsLine[] = "Can't load/save the settings file. Restart required settings.dat";

// Goes through TakeNewLogTexts, so a call uses up the pending lines, including those that do not
// match. Two calls in a row therefore do not see the same line twice.
std::vector<std::string> UnusableSettingsLines() {
    std::vector<std::string> out;
    for (std::string& line : TakeNewLogTexts())
        if (line.find(kUnusableSettingsLine) != std::string::npos) out.push_back(std::move(line));
    return out;
}

// Gives each test its own storage folder, default values and empty log. Tests that need saved data
// must still load and call AllowSettingsSave themselves.
class SettingsFileTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes the test framework skip the test body, so no test runs against a
    // wrong storage path. TearDown still runs.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        InitGlobalSettingsTable();
        ResetSettingsFileForTesting();
        // As in the agent: bind_interface is checked by the network layer's parser.
        SetBindInterfaceChecker(&IsAcceptableBindInterface);
        g_availabilityReports = 0;
        CreateDebugOptions();
        // All bits are set so that no log category is filtered out; otherwise a check that a line
        // is absent could pass merely because the line was masked.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        // Drops what earlier tests or the setup logged, so later checks see only lines from this
        // test.
        TakeNewLogTexts();
        // The report runs where it is posted; one test covers the default route.
        SetSettingsTaskPoster([](std::function<void()>&& task) {
            ++g_availabilityReports;
            task();
        });
        ASSERT_TRUE(SetStoragePath(dir_.path()));
    }
    // The globals outlive the fixture object, so they are reset here. dir_ is a member and is
    // destroyed only after this body, when the storage path no longer points into it.
    void TearDown() override {
        ResetSettingsFileForTesting();
        SetBindInterfaceChecker(nullptr);
        InitGlobalSettingsTable();
        SetStoragePath("");
    }

    std::string SettingsPath() const { return dir_ / "settings.dat"; }

    // The dictionary as it is on disk.
    BencodedDict ReadBack() const {
        BencodedDict dict;
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
        // failed load the caller goes on with whatever the dictionary holds.
        EXPECT_EQ(LoadBencodedFile(SettingsPath(), dict), 0);
        return dict;
    }

    // Bypasses SaveSettingsFile, so a test can plant values and companion files of its choice. The
    // string is built from pointer and size to keep zero bytes. A failed ASSERT leaves only this
    // helper; the calling test continues.
    void WriteDict(const BencodedDict& dict, const std::string& path) {
        const ByteVector bytes = dict.SerializeToByteVector();
        ASSERT_TRUE(WriteFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }

    // Resets the table first, so a value seen after the load comes from the file or the defaults
    // and not from what the test set earlier.
    int LoadFresh() {
        InitGlobalSettingsTable();
        return LoadSettingsFile();
    }

    TempDir dir_{"settings-file-"};
};

// Every record's value printed, with the raw forms that have no text.
std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        // Each table ends with an entry whose name is null, so the loop needs no count.
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const uint32_t id = MakeSettingId(table, index);
            const SettingsTableEntry& e = *GetSettingEntry(id);
            std::string value = FormatSettingValue(id);
            const void* raw = GetSettingValuePtr(id);
            // A blob has no length of its own; the record's extra field gives its size in bytes.
            if (e.Type() == kSettingBlob) value.assign(static_cast<const char*>(raw), e.extra);
            if (e.Type() == kSettingBytes) {
                const auto* bytes = static_cast<const SettingBytes*>(raw);
                value.assign(reinterpret_cast<const char*>(bytes->data), bytes->length);
            }
            if (e.Type() == kSettingString) value = *static_cast<const std::string*>(raw);
            // Keyed by name so that a mismatch between two snapshots names the setting.
            out[e.name] = value;
        }
    }
    return out;
}

// A valid text for the record that differs from its default.
std::string OtherValidText(const SettingsTableEntry& e, const std::string& def) {
    // Candidates are tried in order, and the first that differs from the default and passes the
    // validator wins. For share_file_ttl, with default 3, "7" is tried first.
    std::vector<std::string> candidates;
    switch (e.Type()) {
        case kSettingBool:
            // Defaults are formatted as "true", while the text handed back is a digit, so the two
            // spellings are mapped here instead of being compared.
            return def == "true" ? "0" : "1";
        case kSettingByte:
            return def == "1" ? "0" : "1";
        case kSettingInt32:
        case kSettingInt64:
            candidates = {"7", "1025", "150", "-5", "2"};
            break;
        default:
            candidates = {std::string("v-") + e.name, "ha", "cubic", "127.0.0.1"};
            break;
    }
    // A record without a validator accepts the first candidate that differs from the default.
    for (const std::string& c : candidates)
        if (c != def && (!e.validator || e.validator(c.c_str()) == kSettingValid)) return c;
    // Fails the test by name, so a new record with a strict validator needs a fitting candidate in
    // the lists above.
    ADD_FAILURE() << "no other valid text for " << e.name;
    return def;
}

// The field owns a malloc buffer. The old one is released first, and free accepts null, so a field
// that was never set works too. The new one comes from malloc so that a later free matches it.
void SetBytes(SettingBytes& field, const std::string& bytes) {
    std::free(field.data);
    field.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(field.data, bytes.data(), bytes.size());
    field.length = bytes.size();
}

// Changes every record to a value other than its default.
void ChangeEverySetting() {
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const uint32_t id = MakeSettingId(table, index);
            const SettingsTableEntry& e = *GetSettingEntry(id);
            if (std::strcmp(e.name, "webui.password") == 0) continue;  // kept only as a digest
            // A stored 0 reads back as its default 1.
            if (std::strcmp(e.name, "net.disable_ipv6") == 0) continue;
            switch (e.Type()) {
                case kSettingBlob:
                    // Copies exactly 16 bytes, without the literal's terminator, so each blob
                    // record must have room for 16.
                    std::memcpy(GetSettingValuePtr(id), "0123456789ABCDEF", 16);
                    break;
                case kSettingBytes:
                    // The explicit length 7 keeps the zero byte after "b" in the value. A save or
                    // load that stopped at the first zero would lose the rest and fail the round
                    // trip.
                    SetBytes(*static_cast<SettingBytes*>(GetSettingValuePtr(id)), std::string("b\0ytes-", 7) + e.name);
                    break;
                case kSettingString:
                    *static_cast<std::string*>(GetSettingValuePtr(id)) = std::string("s-") + e.name;
                    break;
                default: {
                    const std::string text = OtherValidText(e, FormatSettingDefault(id));
                    // ASSERT returns from this helper only, leaving the remaining settings at
                    // their defaults while the calling test goes on.
                    ASSERT_TRUE(SetSettingFromText(id, text.c_str())) << e.name;
                }
            }
        }
    }
}

// Walks the tables instead of naming settings, so a newly added record is covered without a change
// here. Comparing formatted texts lets one check serve all types.
TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
    EXPECT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const uint32_t id = MakeSettingId(table, index);
            EXPECT_EQ(FormatSettingValue(id), FormatSettingDefault(id)) << GetSettingEntry(id)->name;
        }
    }
    // Texts are never null once the file has been read.
    EXPECT_NE(g_coreSettings.share_link_server, nullptr);
    EXPECT_NE(g_coreSettings.computer_id, nullptr);
    EXPECT_NE(g_webUiSettings.webui_update_message, nullptr);
    EXPECT_EQ(g_coreSettings.language, -1);
    EXPECT_EQ(g_coreSettings.logger_mask, -1);
    // A missing file is a first start, not an unusable one.
    EXPECT_EQ(g_availabilityReports, 1);
    EXPECT_THAT(UnusableSettingsLines(), IsEmpty());
}

// Without a core object an unusable file is logged; a first start (load of
// a missing file, then a save) logs nothing of the kind.
TEST_F(SettingsFileTest, FirstStartLogsNoUnavailableSettings) {
    // Loading comes before AllowSettingsSave, as at a real start; the missing file is an expected
    // result and not an error.
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    ASSERT_TRUE(SaveSettingsFile());
    EXPECT_THAT(TakeNewLogTexts(), Not(Contains(HasSubstr("Can't load/save the settings file"))));

    // Two folder levels are missing here. A save creates the storage folder itself but not its
    // parent, so this one must fail, which shows that the log check above can detect the message.
    ASSERT_TRUE(SetStoragePath(dir_ / "missing/deeper"));
    EXPECT_FALSE(SaveSettingsFile());
    EXPECT_THAT(TakeNewLogTexts(), Contains(HasSubstr("Can't load/save the settings file")));
}

TEST_F(SettingsFileTest, SaveCreatesOwnerOnlyFolderAndFile) {
    // With a zero umask, the modes seen below come from the code under test. A stricter umask
    // could turn a loose create mode into 0600 and hide it.
    ScopedUmask umask(0);
    const std::string storage = dir_ / "storage";
    ASSERT_TRUE(SetStoragePath(storage));
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    ASSERT_TRUE(SaveSettingsFile());
    struct stat st {};
    ASSERT_EQ(::stat(storage.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((storage + "/settings.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The second save moves the first file aside; both stay owner-only.
    ASSERT_TRUE(SaveSettingsFile());
    ASSERT_EQ(::stat((storage + "/settings.dat.old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((storage + "/settings.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // One report from the load and one from each of the two saves make 3.
    EXPECT_EQ(g_availabilityReports, 3);
    EXPECT_THAT(UnusableSettingsLines(), IsEmpty());
}

TEST_F(SettingsFileTest, LooseFileFromEarlierInstallIsTightened) {
    ScopedUmask umask(0);
    // The planted text is a dictionary with one key of 14 characters and the integer 9, written
    // with mode 0644 so that group and others can read it.
    ASSERT_TRUE(WriteFile(SettingsPath(), "d14:share_file_ttli9ee", 0644));
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    AllowSettingsSave();
    ASSERT_TRUE(SaveSettingsFile());
    // After the save the planted file is the ".old" one. Checking it as well shows that an
    // existing file's mode is tightened, not just that new files start out tight.
    for (const std::string& path : {SettingsPath(), SettingsPath() + ".old"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// Saving is refused until AllowSettingsSave has been called, and the refused save leaves no
// partial or companion file in the folder. The same call then succeeds once allowed.
TEST_F(SettingsFileTest, SaveBeforeAllowedWritesNothing) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    EXPECT_FALSE(SaveSettingsFile());
    EXPECT_TRUE(testsupport::ListDir(dir_.path()).empty());
    AllowSettingsSave();
    EXPECT_TRUE(SaveSettingsFile());
}

TEST_F(SettingsFileTest, EverySettingRoundTrips) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    // Taken after the load and before any change, so it holds the defaults that the later check
    // compares against.
    const std::map<std::string, std::string> defaults = Snapshot();
    AllowSettingsSave();
    ChangeEverySetting();
    ASSERT_TRUE(SaveSettingsFile());
    std::map<std::string, std::string> saved = Snapshot();
    for (const auto& [name, value] : saved) {
        // ChangeEverySetting skips these two, so they may still equal their defaults. The
        // exemptions here and there must be kept in step.
        if (name != "webui.password" && name != "net.disable_ipv6") {
            EXPECT_NE(value, defaults.at(name)) << name << " was changed";
        }
    }

    // The table is reset before this load, so equal snapshots prove that the values travelled
    // through the file.
    ASSERT_EQ(LoadFresh(), kSettingsLoadedFile);
    std::map<std::string, std::string> loaded = Snapshot();
    // The time of the save is stored after the bytes are made.
    saved.erase("settings_saved_systime");
    loaded.erase("settings_saved_systime");
    EXPECT_EQ(loaded, saved);
}

TEST_F(SettingsFileTest, FileHoldsOnlyWhatDiffersFromDefaults) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    ASSERT_TRUE(SetSettingFromText(Id("share_file_ttl"), "7"));
    ASSERT_TRUE(SaveSettingsFile());
    BencodedDict file = ReadBack();
    EXPECT_EQ(file.GetInt("share_file_ttl"), 7);
    // int64 and blob always, check_update_beta always.
    ASSERT_NE(file.Get("install_time"), nullptr);
    // The fallback -1 tells a stored 0 from a missing key, which would otherwise look alike. The
    // check_update_beta line below relies on the same trick.
    EXPECT_EQ(file.GetInt64("install_time", -1), 0);
    EXPECT_EQ(file.GetString("mainWndLocation").size(), 16u);
    ASSERT_NE(file.Get("check_update_beta"), nullptr);
    EXPECT_EQ(file.GetInt("check_update_beta", -1), 0);
    ASSERT_NE(file.Get("webui.listen"), nullptr);
    for (const char* absent : {"tracker_mode", "language", "share_link_server", "computer_id", "peer_id", "selfcert",
                               "upnp_cached_host", "webui.port", "webui.username", "webui.hashword", "webui.password"})
        EXPECT_EQ(file.Get(absent), nullptr) << absent;

    // Back at its default, the value leaves the file.
    ASSERT_TRUE(SetSettingFromText(Id("share_file_ttl"), "3"));
    ASSERT_TRUE(SaveSettingsFile());
    // The earlier save stored 7, so this shows that a save removes the key and does not merely
    // skip writing it.
    EXPECT_EQ(ReadBack().Get("share_file_ttl"), nullptr);
}

// A save must carry keys it has no record for, here my.extra, through to the new file, while the
// two guard keys are dropped. Losing unknown keys would silently discard data.
TEST_F(SettingsFileTest, UnknownKeysStayLegacyKeysGo) {
    // Written unguarded, as an older version may have left it.
    ASSERT_TRUE(WriteFile(SettingsPath(),
                          "d10:.fileguard3:abc10:file_guard3:xyz8:my.extrai5e14:share_file_ttli9e"
                          "12:webui.listen13:0.0.0.0:12345e"));
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    EXPECT_EQ(g_coreSettings.share_file_ttl, 9);
    EXPECT_EQ(GetWebuiListenAddress(), "0.0.0.0:12345");
    AllowSettingsSave();
    ASSERT_TRUE(SaveSettingsFile());
    BencodedDict file = ReadBack();
    EXPECT_EQ(file.GetInt("my.extra"), 5);
    EXPECT_EQ(file.GetInt("share_file_ttl"), 9);
    EXPECT_EQ(file.GetString("webui.listen"), "0.0.0.0:12345");
    EXPECT_EQ(file.Get("file_guard"), nullptr);
    EXPECT_EQ(file.Get(".fileguard"), nullptr);
    // The unknown key stays in the dictionary held in memory too, not just on disk.
    EXPECT_EQ(GetSettingsDict().GetInt("my.extra"), 5);
}

TEST_F(SettingsFileTest, DamagedFileFallsBackToOld) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    // Two saves with different values make the source of a later load visible: the second moves
    // the file with 7 to ".old" and writes 8 to settings.dat.
    ASSERT_TRUE(SetSettingFromText(Id("share_file_ttl"), "7"));
    ASSERT_TRUE(SaveSettingsFile());
    ASSERT_TRUE(SetSettingFromText(Id("share_file_ttl"), "8"));
    ASSERT_TRUE(SaveSettingsFile());
    // A torn write: the guard no longer matches.
    std::string bytes = ReadFile(SettingsPath());
    ASSERT_GT(bytes.size(), 80u);
    bytes.resize(bytes.size() - 5);
    ASSERT_TRUE(WriteFile(SettingsPath(), bytes));

    // Clears the counter and the log so that the checks below cover the reload alone.
    g_availabilityReports = 0;
    TakeNewLogTexts();
    EXPECT_EQ(LoadFresh(), kSettingsLoadedCompanion);
    // 7 is the value of the first save, so it came from ".old"; 8 would mean the damaged file had
    // been used.
    EXPECT_EQ(g_coreSettings.share_file_ttl, 7);
    // Falling back to a companion counts as a usable file: it is reported once and nothing is
    // logged.
    EXPECT_EQ(g_availabilityReports, 1);
    EXPECT_THAT(UnusableSettingsLines(), IsEmpty());
}

// A ".new" companion is preferred even when settings.dat is readable, hence 6 and not 5. This is
// why a failed save must not leave a ".new" behind: it would hide the good file at the next load.
TEST_F(SettingsFileTest, LeftoverNewFileWins) {
    BencodedDict current, leftover;
    current.InsertInt("share_file_ttl", 5);
    leftover.InsertInt("share_file_ttl", 6);
    WriteDict(current, SettingsPath());
    WriteDict(leftover, SettingsPath() + ".new");
    EXPECT_EQ(LoadSettingsFile(), kSettingsLoadedCompanion);
    EXPECT_EQ(g_coreSettings.share_file_ttl, 6);
}

// The bytes are valid bencoding, so the load counts as done, but a list has no keys to read. All
// that remains are the defaults, such as 3 for share_file_ttl, and an empty dictionary.
TEST_F(SettingsFileTest, ListAtTopLevelGivesDefaults) {
    ASSERT_TRUE(WriteFile(SettingsPath(), "l14:share_file_ttli9ee"));
    EXPECT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    EXPECT_EQ(g_coreSettings.share_file_ttl, 3);
    EXPECT_TRUE(GetSettingsDict().GetDictMap().empty());
}

TEST_F(SettingsFileTest, UnreadableFileEndsTheProcess) {
    // In this style the child process runs the test again from its start instead of only forking,
    // which is the dependable choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(WriteFile(SettingsPath(), "this is not bencoding"));
    // No companion file exists to fall back on, so the load ends the process with status 1. The
    // text is a pattern matched against what the child writes to stderr.
    EXPECT_EXIT(LoadSettingsFile(), ::testing::ExitedWithCode(1), "Failed to load .*settings.dat file. Error - ");
}

TEST_F(SettingsFileTest, ZeroReadsAsDefaultWhereMarked) {
    BencodedDict dict;
    dict.InsertInt("net.disable_ipv4", 0);
    dict.InsertInt("net.disable_ipv6", 0);
    dict.InsertInt("net.disable_incoming_ipv6", 0);
    dict.InsertInt("upnp", 0);
    WriteDict(dict, SettingsPath());
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    EXPECT_EQ(g_coreSettings.net_disable_ipv4, 0);
    // The stored 0 becomes the default 1, so a 0 for this record does not survive a save and load.
    // The ipv4 record beside it keeps its 0.
    EXPECT_EQ(g_coreSettings.net_disable_ipv6, 1);
    EXPECT_EQ(g_coreSettings.upnp, 0) << "only marked records read 0 as the default";
}

TEST_F(SettingsFileTest, StoredValuesByType) {
    BencodedDict dict;
    dict.InsertInt("upnp", 5);                         // bool: any non-zero is 1
    // 4294967296 is 2 to the power 32, so the low 32 bits of this sum are 80.
    dict.InsertInt64("bind_port", 4294967296LL + 80);  // int32: low bits
    dict.InsertString("vendor", "");                   // text: empty gives the default
    dict.InsertString("tracker_mode", "");
    dict.InsertString("webui.username", "");           // exact text: empty is kept
    dict.InsertString("language", "en");               // not an integer: default
    dict.InsertString("upnp.external_ip", "198.51.100.7");
    dict.InsertString("peer_id", std::string("\x01\x00\x02", 3).c_str(), 3);
    WriteDict(dict, SettingsPath());
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    EXPECT_EQ(g_coreSettings.upnp, 1);
    EXPECT_EQ(g_coreSettings.bind_port, 80);
    // The default for vendor is itself empty, so this line alone cannot show the fallback;
    // tracker_mode, which turns from empty into "lb", does.
    EXPECT_STREQ(g_coreSettings.vendor, "");
    EXPECT_STREQ(g_coreSettings.tracker_mode, "lb");
    EXPECT_STREQ(g_webUiSettings.webui_username, "");
    EXPECT_EQ(g_coreSettings.language, -1);
    EXPECT_EQ(g_coreSettings.upnp_external_ip, "198.51.100.7");
    // The length is asserted first because the memcmp below reads three bytes from the buffer.
    ASSERT_EQ(g_coreSettings.peer_id.length, 3u);
    EXPECT_EQ(std::memcmp(g_coreSettings.peer_id.data, "\x01\x00\x02", 3), 0);
}

TEST_F(SettingsFileTest, BlobTakenOnlyAtItsSize) {
    for (size_t size : {15u, 17u, 16u}) {
        SCOPED_TRACE(size);
        InitGlobalSettingsTable();
        // A filler pattern shows whether the load touched the blob. LoadFresh cannot be used in
        // this test, since its table reset comes right before the load and would leave no place to
        // put the filler.
        std::memset(g_coreSettings.mainWndLocation, 0xEE, 16);
        BencodedDict dict;
        const std::string blob(size, 'w');
        dict.InsertString("mainWndLocation", blob.data(), int64_t(size));
        WriteDict(dict, SettingsPath());
        ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
        // Sizes 15 and 17 must leave all filler bytes in place, with no partial copy or cut; only
        // 16 replaces them.
        const uint8_t want = size == 16 ? 'w' : 0xEE;
        for (uint8_t b : g_coreSettings.mainWndLocation) EXPECT_EQ(b, want);
    }
}

TEST_F(SettingsFileTest, ComputerIdFromLegacyCid) {
    std::string cid(24, '\0');
    // The bytes run from 0xF0 to 0xFF and then on from 0xF0 to 0xF7. Such high values make both
    // '+' and '/' appear in the Base64 text, so both replacements below are exercised.
    for (size_t i = 0; i < cid.size(); ++i) cid[i] = char(0xF0 + i % 16);
    BencodedDict dict;
    dict.InsertString("cid", cid.data(), int64_t(cid.size()));
    WriteDict(dict, SettingsPath());
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);
    // The id is made from the 12 bytes after the first 4, here 0xF4 to 0xFF. 12 bytes give 16
    // Base64 characters with no padding.
    std::string want = Base64Encode(cid.data() + 4, 12);
    for (char& c : want) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(FormatSettingValue(Id("computer_id")), want);
    EXPECT_EQ(want.size(), 16u);

    // A short cid is ignored; a stored computer_id wins.
    BencodedDict shortCid;
    // 23 bytes is one short of the full 24, which is enough for the whole value to be ignored and
    // the id left empty.
    shortCid.InsertString("cid", cid.data(), 23);
    WriteDict(shortCid, SettingsPath());
    ASSERT_EQ(LoadFresh(), kSettingsLoadedFile);
    EXPECT_EQ(FormatSettingValue(Id("computer_id")), "");

    BencodedDict both;
    both.InsertString("cid", cid.data(), 24);
    both.InsertString("computer_id", "kept");
    WriteDict(both, SettingsPath());
    ASSERT_EQ(LoadFresh(), kSettingsLoadedFile);
    EXPECT_EQ(FormatSettingValue(Id("computer_id")), "kept");
}

TEST_F(SettingsFileTest, PasswordNeverReachesTheFile) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    // The field is a malloc-owned C string, so the old text is freed and strdup supplies the new
    // one. Writing it directly leaves the clear text in memory until the save.
    std::free(g_webUiSettings.webui_password);
    g_webUiSettings.webui_password = strdup("hunter2-clear");
    ASSERT_TRUE(SaveSettingsFile());
    const std::string bytes = ReadFile(SettingsPath());
    // Searches the raw bytes, so the clear text would be found under whatever key it was stored.
    EXPECT_EQ(bytes.find("hunter2-clear"), std::string::npos);
    BencodedDict file = ReadBack();
    EXPECT_EQ(file.GetString("webui.hashword").size(), kWebUiDigestSize);
    EXPECT_TRUE(CheckWebUIPassword("hunter2-clear"));
    EXPECT_FALSE(file.GetString("webui.salt").empty());
    EXPECT_EQ(file.Get("webui.password"), nullptr);
    // The save also empties the clear text in memory; from then on the password can be checked
    // only against the digest.
    EXPECT_STREQ(g_webUiSettings.webui_password, "");
}

TEST_F(SettingsFileTest, WriteSettingsToDictByMask) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    ASSERT_TRUE(SetSettingFromText(Id("share_file_ttl"), "9"));   // advanced
    ASSERT_TRUE(SetSettingFromText(Id("tracker_mode"), "ha"));    // managed
    ASSERT_TRUE(SetSettingFromText(Id("bind_port"), "2000"));     // neither
    BencodedDict out;
    out.InsertString("tracker_mode", "existing");
    // A record is written if it carries either flag: share_file_ttl gets in as advanced, and
    // bind_port, with neither, stays out.
    WriteSettingsToDict(out, kSettingManaged | kSettingAdvanced);
    EXPECT_EQ(out.GetInt("share_file_ttl"), 9);
    EXPECT_EQ(out.GetString("tracker_mode"), "existing") << "keys already there keep their values";
    EXPECT_EQ(out.Get("bind_port"), nullptr);
    EXPECT_NE(out.Get("diskio_cache_limit"), nullptr) << "int64 always";
    EXPECT_EQ(out.Get("install_time"), nullptr) << "not managed";
    EXPECT_EQ(out.Get("webui.listen"), nullptr);

    BencodedDict all;
    // A mask of 0 means no filter, not no records, so bind_port and install_time now appear.
    WriteSettingsToDict(all, 0);
    EXPECT_EQ(all.GetInt("bind_port"), 2000);
    EXPECT_NE(all.Get("install_time"), nullptr);
}

// No test line calls SaveSettingsFile: each setter writes the file itself, provided that saving
// has been allowed.
TEST_F(SettingsFileTest, PathSettersSaveAtOnce) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    SetFoldersStoragePath("/data/folders");
    EXPECT_EQ(ReadBack().GetString("folders_storage_path"), "/data/folders");
    SetFilesDefaultPath("/data/files");
    EXPECT_EQ(ReadBack().GetString("files_default_path"), "/data/files");
}

TEST_F(SettingsFileTest, FailedWriteIsReported) {
    ASSERT_TRUE(SetStoragePath(dir_ / "missing/deeper"));
    // A missing storage folder reads as a missing file, so a load there still gives a normal first
    // start; the trouble shows up only at the save.
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    g_availabilityReports = 0;
    TakeNewLogTexts();
    EXPECT_FALSE(SaveSettingsFile());
    EXPECT_EQ(g_availabilityReports, 1);
    EXPECT_EQ(UnusableSettingsLines().size(), 1u);
}

// The storage folder on a small volume that another program fills, to the
// last byte or to all but a page: a save that does not fit leaves the file
// as the last good save wrote it, with no companion to shadow it, and says
// it failed until a save fits again.
TEST_F(SettingsFileTest, AFullVolumeLeavesTheFileWholeUntilASaveFits) {
    constexpr uint64_t kVolumeBytes = 1u << 20;
    constexpr off_t kPage = 4096;
    // With 0 bytes free nothing more can be written; with one page free a write can begin and then
    // run out of space partway.
    for (const off_t leftFree : {off_t{0}, kPage}) {
        SCOPED_TRACE(leftFree);
        const std::string volume = dir_ / ("volume-" + std::to_string(leftFree));
        ASSERT_EQ(::mkdir(volume.c_str(), 0700), 0);
        ASSERT_TRUE(testsupport::MountTmpfs(volume, kVolumeBytes, false));
        struct Unmount {
            std::string at;
            // Runs at the end of each round and also when an ASSERT returns early. MNT_DETACH lets
            // the unmount work while the filler descriptor is still open, where a plain one would
            // fail as busy.
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{volume};
        ASSERT_TRUE(SetStoragePath(volume));
        ASSERT_EQ(LoadFresh(), kSettingsFileMissing);
        AllowSettingsSave();
        SetFilesDefaultPath("/data/before");
        const std::string path = volume + "/settings.dat";
        const std::string saved = ReadFile(path);
        ASSERT_FALSE(saved.empty());
        EXPECT_FALSE(LastSettingsSaveFailed());

        const int filler = testsupport::FillVolume(volume + "/filler");
        ASSERT_GE(filler, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(filler, &st), 0);
        // Cutting the filler by leftFree gives back exactly that much room, either nothing or 4096
        // bytes.
        ASSERT_EQ(::ftruncate(filler, st.st_size - leftFree), 0);
        // 8192 characters cannot fit into one free page of 4096, so the save fails in both rounds.
        // The test learns the outcome from LastSettingsSaveFailed.
        SetFilesDefaultPath(std::string(2 * kPage, 'a').c_str());
        EXPECT_TRUE(LastSettingsSaveFailed());
        EXPECT_EQ(ReadFile(path), saved);
        EXPECT_THAT(testsupport::ListDir(volume), Not(Contains(std::string("settings.dat.new"))));
        BencodedDict stored;
        ASSERT_EQ(LoadBencodedFile(path, stored), kGuardedLoaded);
        EXPECT_EQ(stored.GetString("files_default_path"), "/data/before");

        // Truncating the filler to nothing frees the space at once.
        ASSERT_EQ(::ftruncate(filler, 0), 0);
        ::close(filler);
        // The long path stayed in memory although its save failed, so a plain save is enough to
        // store it.
        EXPECT_TRUE(SaveSettingsFile());
        EXPECT_FALSE(LastSettingsSaveFailed());
        ASSERT_EQ(LoadBencodedFile(path, stored), kGuardedLoaded);
        EXPECT_EQ(stored.GetString("files_default_path"), std::string(2 * kPage, 'a'));
    }
}

// Kept at namespace scope so that the poster lambda can reach it without a capture. Tasks wait
// here until the test runs them.
std::vector<std::function<void()>> g_posted;

TEST_F(SettingsFileTest, AvailabilityIsPostedToTheCoreThread) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    ASSERT_TRUE(SetStoragePath(dir_ / "missing/deeper"));
    SetSettingsTaskPoster([](std::function<void()>&& task) { g_posted.push_back(std::move(task)); });
    g_posted.clear();
    TakeNewLogTexts();
    EXPECT_FALSE(SaveSettingsFile());
    // With the task held back nothing may be logged yet; the line appears only after g_posted[0]
    // has run below.
    EXPECT_THAT(UnusableSettingsLines(), IsEmpty()) << "reported only where the task runs";
    ASSERT_EQ(g_posted.size(), 1u);
    g_posted[0]();
    EXPECT_EQ(UnusableSettingsLines().size(), 1u);
    // Destroys the held task so that it does not outlive the test.
    g_posted.clear();
}

TEST_F(SettingsFileTest, AvailabilityGoesThroughTheMessageThreadByDefault) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    AllowSettingsSave();
    ASSERT_TRUE(SetStoragePath(dir_ / "missing/deeper"));
    // A null poster selects the built-in route in place of the fixture's counting one.
    SetSettingsTaskPoster(nullptr);
    TakeNewLogTexts();
    // On the core thread the message thread's work runs at once.
    RunAsCoreThread([] { EXPECT_FALSE(SaveSettingsFile()); });
    EXPECT_EQ(UnusableSettingsLines().size(), 1u);
}

int g_loadedCalls = 0;

// The hook fires once even when the file is missing, and only after the defaults are in place, so
// a listener may read the settings directly.
TEST_F(SettingsFileTest, LoadedHookRunsUnderTheLock) {
    g_loadedCalls = 0;
    SetSettingsLoadedHook([] {
        // The values are in place when listeners hear of the load.
        EXPECT_EQ(g_coreSettings.share_file_ttl, 3);
        ++g_loadedCalls;
    });
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    EXPECT_EQ(g_loadedCalls, 1);
}

TEST_F(SettingsFileTest, TooLongStoragePathIsRefused) {
    // Copies the path into a string of its own, so the later comparison does not read back the
    // very storage that the call might have changed.
    const std::string before = GetStoragePath();
    // With the leading slash this is one character over the limit. The longest path below, a slash
    // plus one character less, is exactly at the limit and accepted.
    const std::string tooLong = "/" + std::string(kMaxStoragePathLength, 'a');
    errno = 0;
    EXPECT_FALSE(SetStoragePath(tooLong));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(std::string(GetStoragePath()), before);
    const std::string longest = "/" + std::string(kMaxStoragePathLength - 1, 'b');
    EXPECT_TRUE(SetStoragePath(longest));
    EXPECT_EQ(std::string(GetStoragePath()), longest);
    EXPECT_EQ(MakeStoragePath("settings.dat"), longest + "/settings.dat");
    // The explicit length 4 keeps the zero byte inside the path. C calls would stop there and use
    // "/a", so such a path is refused and the previous one stays.
    EXPECT_FALSE(SetStoragePath(std::string("/a\0b", 4)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(GetStoragePath()), longest);
}

TEST_F(SettingsFileTest, MakeStoragePathJoins) {
    ASSERT_TRUE(SetStoragePath("/var/lib/agent"));
    EXPECT_EQ(MakeStoragePath("settings.dat"), "/var/lib/agent/settings.dat");
    // The second argument limits the name to its first 8 characters, "sync.dat".
    EXPECT_EQ(MakeStoragePath("sync.dat.extra", 8), "/var/lib/agent/sync.dat");
    EXPECT_EQ(MakeStoragePath(""), "/var/lib/agent");
    ASSERT_TRUE(SetStoragePath("/var/lib/agent/"));
    EXPECT_EQ(MakeStoragePath("settings.dat"), "/var/lib/agent/settings.dat");
    ASSERT_TRUE(SetStoragePath(""));
    // An empty storage path gives the bare name with no leading slash, which would otherwise point
    // at the root folder.
    EXPECT_EQ(MakeStoragePath("settings.dat"), "settings.dat");
    ASSERT_TRUE(SetStoragePath(dir_.path() + "/./sub/.."));
    // The dot segments are resolved although "sub" does not exist in the folder.
    EXPECT_EQ(MakeCanonicalStoragePath("settings.dat"), dir_ / "settings.dat");
}

TEST_F(SettingsFileTest, DefaultStorageFolderIsCreatedOwnerOnly) {
    ScopedUmask umask(0);
    const std::string dataHome = dir_ / "xdg/data";
    testsupport::ScopedEnv env("XDG_DATA_HOME", dataHome.c_str());
    const std::string folder = dataHome + "/Orvanti Quorbel Agent";
    EXPECT_EQ(DefaultStoragePath(true), folder);
    EXPECT_EQ(DefaultStoragePath(false), dataHome);
    EXPECT_EQ(CreateDefaultStoragePath(false), folder);
    // Called with false, the function only works out the path; not even the topmost folder has
    // been made.
    EXPECT_FALSE(testsupport::ListDir(dir_.path()).count("xdg"));
    EXPECT_EQ(CreateDefaultStoragePath(true), folder);
    // All three levels were missing, and each must be created with mode 0700, not just the last
    // one.
    for (const std::string& path : {dir_ / "xdg", dataHome, folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    }
    // An existing folder is fine.
    EXPECT_EQ(CreateDefaultStoragePath(true), folder);
}

TEST_F(SettingsFileTest, HelpersReadTheLoadedSettings) {
    BencodedDict dict;
    dict.InsertString("folders_storage_path", "/srv/folders");
    dict.InsertString("home_folder_path", "/srv/home");
    dict.InsertInt("language", 0x6564);  // "de"
    dict.InsertInt("log_ttl", 5);
    // A negative count is not usable and makes the getter below return its default.
    dict.InsertInt("max_compressed_logs", -3);
    dict.InsertInt64("log_size", 7);
    WriteDict(dict, SettingsPath());
    ASSERT_EQ(LoadSettingsFile(), kSettingsLoadedFile);

    EXPECT_EQ(GetFoldersStoragePath(), "/srv/folders");
    EXPECT_EQ(ExpandPathMacros("%FOLDERS_STORAGE%/a"), "/srv/folders/a");
    EXPECT_EQ(GetLanguageSetting(), 0x6564);
    // Following the "de" example above, the first letter sits in the low byte: 0x65 is 'e' and
    // 0x6E is 'n', so this is "en".
    SetLanguageSetting(0x6E65);
    EXPECT_EQ(g_coreSettings.language, 0x6E65);
    EXPECT_EQ(LogSettings::GetLogTtl(), 5u);
    EXPECT_EQ(LogSettings::GetLogSize(), 7u);
    EXPECT_EQ(LogSettings::GetMaxCompressedLogs(), LogSettings::kDefaultMaxCompressedLogs);

    // Saving has not been allowed in this test, yet the new value takes effect in memory at once.
    SetFoldersStoragePath("/srv/other");
    EXPECT_EQ(GetFoldersStoragePath(), "/srv/other") << "read at every use";

    ResetSettingsFileForTesting();
    EXPECT_EQ(GetFoldersStoragePath(), "") << "readers unregistered";
}

TEST_F(SettingsFileTest, InstallTimeIsSetOnce) {
    ASSERT_EQ(LoadSettingsFile(), kSettingsFileMissing);
    const int64_t saved = CoreWallNow.load();
    CoreWallNow.store(1700000000);
    // install_time is still 0, so the first call takes the clock and remembers it; moving the
    // clock on does not change the answer afterwards.
    EXPECT_EQ(GetInstallTime(), 1700000000);
    CoreWallNow.store(1800000000);
    EXPECT_EQ(GetInstallTime(), 1700000000);
    // The clock is shared by the whole process, so it is put back for the tests that follow.
    CoreWallNow.store(saved);
    g_coreSettings.install_time = 12345;
    EXPECT_EQ(GetInstallTime(), 12345);
}

TEST_F(SettingsFileTest, QuitFlag) {
    EXPECT_FALSE(IsShuttingDown());
    SetShuttingDown(true);
    EXPECT_TRUE(IsShuttingDown());
    // The flag is process-wide, so it must end up cleared or later tests would run as if shutting
    // down.
    SetShuttingDown(false);
    EXPECT_FALSE(IsShuttingDown());
}

// One thread takes the lock twice and then loads, which takes it again. With a plain mutex this
// test would hang instead of failing.
TEST_F(SettingsFileTest, SettingsLockIsRecursive) {
    SettingsLockGuard outer(GetSettingsLock());
    SettingsLockGuard inner(GetSettingsLock());
    EXPECT_EQ(LoadSettingsFile(), kSettingsFileMissing) << "a load inside a held lock";
}

}  // namespace
