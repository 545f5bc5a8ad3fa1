// Two files in one folder whose names are the composed (NFC) and decomposed
// (NFD) forms of one word. With normalize_unicode_paths on (the default) the
// folder takes both forms for one name: the file it holds first keeps
// syncing with its own bytes, the other is refused and named in the folder's
// warnings, and the rest of the folder still syncs. With the setting off the
// two names are two files.

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/CurlReply.h"
#include "support/LoopbackConnect.h"
#include "support/TestFiles.h"
#include "support/ToolRun.h"
#include "util/codec/TextForms.h"

namespace e2e {
namespace {

constexpr const char* kNamesCurl = "/usr/bin/curl";
constexpr const char* kNamesUser = "admin";
constexpr const char* kNamesPassword = "composed-names-pw";
const std::string kComposed = "caf\xc3\xa9.txt";
const std::string kDecomposed = "cafe\xcc\x81.txt";
// The folder warning of a file whose normalised name is taken.
constexpr const char* kNameTakenWarning = "\"warning_type\":35";
// A new file after the pair reaches the peer within this.
constexpr std::chrono::seconds kPromptly{20};
// A job that meets its entry outdated again and again says so in the log;
// a few lines are ordinary, thousands are a loop.
constexpr size_t kOutdatedLinesBound = 20;
// A download placed nowhere while the user's file under the other form of
// its name waits to be looked at is tried again after a growing pause.
constexpr size_t kHeldBackBound = 10;
// Long enough for the download retries' back-off to have run a few rounds.
constexpr std::chrono::seconds kClashStands{25};

struct NamesCase {
    const char* what;
    bool normalize;
    // The decomposed file is indexed and synced before the composed one
    // is written.
    bool decomposedFirst;
};

// Two agents, B's local API on a port of the test's.
class AgentsWithApiTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        testsupport::HeldLoopbackPort api;
        apiPort_ = api.port();
        ASSERT_NE(apiPort_, 0);
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent != nullptr && agent->Process() != nullptr) agent->Stop(SIGKILL);
    }

    uint16_t apiPort_ = 0;
};

class ComposedNamesTest : public AgentsWithApiTest, public ::testing::WithParamInterface<NamesCase> {
protected:

    void ConfigureAndStart(bool normalize) {
        const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                                 {a_->Storage(), kNamesUser, kNamesPassword});
        ASSERT_EQ(writer.exit, 0) << writer.output;
        const std::string setting =
            std::string("\"normalize_unicode_paths\": ") + (normalize ? "true" : "false") + ",\n  ";
        ConfigureBoth(false,
                      setting + "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) +
                          ",\n  ",
                      setting);
        StartBoth();
        ASSERT_TRUE(PollUntil([&] { return testsupport::ConnectsToLoopback(apiPort_); })) << LogTails();
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(a_->Storage() + "/client_api.token").size() == 26u; }))
            << LogTails();
    }

    // The folders of A as its get_folders lists them, warnings included.
    std::string FoldersOfA() {
        const std::vector<std::string> args{
            "-s", "-i", "--max-time", "30", "-G", "--data-urlencode", "method=get_folders", "-u",
            std::string(kNamesUser) + ":" + kNamesPassword, "--data-urlencode",
            "token=" + testsupport::ReadFile(a_->Storage() + "/client_api.token"),
            "http://127.0.0.1:" + std::to_string(apiPort_) + "/api"};
        return testsupport::ParseCurlReply(testsupport::RunTool(kNamesCurl, root_.path(), args).output).body;
    }
    // A's folder lists the warning of files refused for a taken name.
    bool AShowsRefusal() { return FoldersOfA().find(kNameTakenWarning) != std::string::npos; }
    // The lines of A's log that say the file is refused.
    size_t RefusalLines(const std::string& name) {
        return LinesWith(a_->LogSinceStart(), "File \"" + name + "\" is not synced: once Unicode is normalised").size();
    }
};

TEST_P(ComposedNamesTest, TheTwoFormsOfOneNameNeverShareBytes) {
    const NamesCase& c = GetParam();
    const std::string composedBytes = RandomBytes(111, 1);
    const std::string decomposedBytes = RandomBytes(112, 2);
    if (!c.decomposedFirst) {
        ASSERT_TRUE(PutFile(InA(kComposed), composedBytes));
    }
    ASSERT_TRUE(PutFile(InA(kDecomposed), decomposedBytes));
    ASSERT_NO_FATAL_FAILURE(ConfigureAndStart(c.normalize));
    if (c.decomposedFirst) {
        // B names the file in its composed form when the folder normalises.
        const std::string arrived = c.normalize ? kComposed : kDecomposed;
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(arrived)) == decomposedBytes; })) << LogTails();
        ASSERT_TRUE(PutFile(InA(kComposed), composedBytes));
    }

    if (c.normalize) {
        // The file the folder held first: the decomposed one when it came
        // first, else the composed one.
        const std::string& keptBytes = c.decomposedFirst ? decomposedBytes : composedBytes;
        ASSERT_TRUE(PollUntil([&] { return AShowsRefusal(); })) << FoldersOfA() << LogTails();
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(kComposed)) == keptBytes; })) << LogTails();
    }
    // A later ordinary file still reaches B promptly.
    ASSERT_TRUE(PutFile(InA("after.txt"), "written after the pair"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("after.txt")) == "written after the pair"; },
                          kPromptly))
        << LogTails();

    if (c.normalize) {
        const Tree tree = ReadTree(folderB_, true);
        EXPECT_EQ(tree.size(), 2u) << "B holds one of the pair and after.txt";
        EXPECT_EQ(tree.count(kDecomposed), 0u);
        const std::string& keptBytes = c.decomposedFirst ? decomposedBytes : composedBytes;
        ASSERT_EQ(tree.count(kComposed), 1u);
        EXPECT_TRUE(tree.at(kComposed).content == keptBytes) << "B's file holds the other file's bytes";
        // The warning stays one entry, however many scans meet the pair.
        const std::string& refused = c.decomposedFirst ? kComposed : kDecomposed;
        const std::string folders = FoldersOfA();
        EXPECT_EQ(LinesWith(std::regex_replace(folders, std::regex("\\{"), "\n"), kNameTakenWarning).size(), 1u)
            << folders;
        EXPECT_EQ(RefusalLines(refused), 1u) << LogTails();
    } else {
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        EXPECT_TRUE(testsupport::ReadFile(InB(kDecomposed)) == decomposedBytes);
    }
    // A's files keep their own bytes.
    EXPECT_TRUE(testsupport::ReadFile(InA(kComposed)) == composedBytes);
    EXPECT_TRUE(testsupport::ReadFile(InA(kDecomposed)) == decomposedBytes);
    EXPECT_LE(LinesWith(a_->LogSinceStart(), "is outdated, skip").size(), kOutdatedLinesBound);
    StopBoth(SIGTERM);
}

// A file and a folder renamed on one side to the decomposed spelling of their
// names and back, then to new names: the peer keeps them all along, nothing
// is archived on either side (a file; a folder moved away may leave its
// empty folder there), and both end byte for byte the same.
TEST_F(TwoAgentsTest, RenamesBetweenTheFormsOfANameAndToNewNamesLoseNothing) {
    const std::string file = "r\xc3\xa9sum\xc3\xa9.txt", fileOnDisk = "re\xcc\x81sume\xcc\x81.txt";
    const std::string folder = "\xc3\x9c" "ber", folderOnDisk = "U\xcc\x88" "ber";
    const std::string fileBytes = RandomBytes(17000, 21), insideBytes = RandomBytes(13000, 22);
    ASSERT_TRUE(PutFile(InA(file), fileBytes));
    ASSERT_TRUE(PutFile(InA(folder + "/inside"), insideBytes));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
    const auto onlyNameOnDisk = [&](size_t lines) {
        return PollUntil([&] { return LinesWith(a_->LogSinceStart(), "its path stays").size() >= lines; });
    };
    const auto renameBoth = [&](const std::string& from, const std::string& to, const std::string& folderFrom,
                                const std::string& folderTo) {
        return ::rename(InA(from).c_str(), InA(to).c_str()) == 0 &&
               ::rename(InA(folderFrom).c_str(), InA(folderTo).c_str()) == 0;
    };
    const auto nothingArchived = [&] {
        for (const std::string& f : {folderA_, folderB_})
            for (const auto& [path, item] : ReadTree(f + "/.sync/Archive", false))
                if (!item.directory) ADD_FAILURE() << f << " archived " << path;
    };
    const struct {
        const char* what;
        std::string file, folder;  // where B holds them then
    } checks[] = {{"back to composed", file, folder}, {"to new names", "plain.txt", "Other"}};

    ASSERT_TRUE(renameBoth(file, fileOnDisk, folder, folderOnDisk));
    ASSERT_TRUE(onlyNameOnDisk(2)) << LogTails();
    ASSERT_TRUE(renameBoth(fileOnDisk, file, folderOnDisk, folder));
    ASSERT_TRUE(onlyNameOnDisk(4)) << LogTails();
    for (const auto& c : checks) {
        SCOPED_TRACE(c.what);
        // A file written after the renames: once it is on B, so are they.
        const std::string marker = std::string(c.what) + ".txt";
        ASSERT_TRUE(PutFile(InA(marker), c.what));
        ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(marker)) == c.what; })) << LogTails();
        ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();
        EXPECT_TRUE(testsupport::ReadFile(InB(c.file)) == fileBytes);
        EXPECT_TRUE(testsupport::ReadFile(InB(c.folder + "/inside")) == insideBytes);
        nothingArchived();
        if (c.file != file) break;
        // Held under the decomposed names again, then renamed to new ones.
        ASSERT_TRUE(renameBoth(file, fileOnDisk, folder, folderOnDisk));
        ASSERT_TRUE(onlyNameOnDisk(6)) << LogTails();
        ASSERT_TRUE(renameBoth(fileOnDisk, "plain.txt", folderOnDisk, "Other"));
    }
    StopBoth(SIGTERM);
}

// A's user swaps, replaces and re-spells names in the two forms of one word
// while B may edit: both end with A's layout (B names the files in their
// composed form) and nothing A's user kept is archived on A.
// The names, sizes and first bytes a folder holds, for failure messages:
// files of one size are told apart.
std::string Names(const std::string& folder) {
    std::string names;
    for (const auto& [path, item] : ReadTree(folder, true)) {
        char first[8] = "";
        if (!item.content.empty()) std::snprintf(first, sizeof first, " %02x", static_cast<unsigned char>(item.content[0]));
        names += path + " (" + std::to_string(item.size) + first + ") ";
    }
    return names;
}

// The folder's files (their bytes) and folders ("/") by their paths
// composed: as a peer that names them composed holds them.
std::map<std::string, std::string> ComposedTree(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [path, item] : ReadTree(folder, true)) out[NormalizeNfc(path)] = item.directory ? "/" : item.content;
    return out;
}

TEST_F(TwoAgentsTest, ChangesBetweenTheFormsOfANameEndWithTheUsersLayout) {
    using Layout = std::map<std::string, std::string>;
    struct FormsCase {
        const char* what;
        Layout before, beforeB;  // A's files, and B's once it holds them
        // What A's user does, then what B's does at once.
        std::function<bool()> onA, onB;
        Layout afterA, afterB;
    };
    const std::string x = RandomBytes(7000, 41), y = RandomBytes(7000, 42), z = RandomBytes(3000, 43),
                      w = RandomBytes(5000, 44);
    const std::string cafe = "caf\xc3\xa9", cafeOnDisk = "cafe\xcc\x81";
    const std::string naive = "na\xc3\xafve", naiveOnDisk = "nai\xcc\x88ve";
    const std::string resume = "r\xc3\xa9sum\xc3\xa9", resumeOnDisk = "re\xcc\x81sume\xcc\x81";
    const std::string creme = "cr\xc3\xa8me", cremeOnDisk = "cre\xcc\x80me";
    const std::string noel = "no\xc3\xabl", noelOnDisk = "noe\xcc\x88l";
    const std::string uber = "\xc3\xbc" "ber", uberOnDisk = "u\xcc\x88" "ber";
    const std::string eleve = "\xc3\xa9l\xc3\xa8ve", eleveOnDisk = "e\xcc\x81le\xcc\x80ve";
    const std::string facade = "fa\xc3\xa7" "ade", facadeOnDisk = "fac\xcc\xa7" "ade";
    const auto renamed = [&](const std::string& from, const std::string& to) {
        return ::rename(InA(from).c_str(), InA(to).c_str()) == 0;
    };
    const auto removed = [&](const std::string& folder) {
        std::error_code error;
        return std::filesystem::remove_all(InA(folder), error) > 0;
    };
    // A's log says the item is not taken in: its name is another's.
    const auto refused = [&](const std::string& name) {
        return PollUntil([&] { return !LinesWith(a_->LogSinceStart(), "File \"" + name + "\" is not synced").empty(); });
    };
    const FormsCase cases[] = {
        {"swap through a third name, one name decomposed",
         {{cafe, x}, {"other", y}},
         {{cafe, x}, {"other", y}},
         [&] { return renamed(cafe, "tmp") && renamed("other", cafeOnDisk) && renamed("tmp", "other"); },
         nullptr,
         {{cafeOnDisk, y}, {"other", x}},
         {{cafe, y}, {"other", x}}},
        {"composed file deleted and a decomposed one written",
         {{naive, x}},
         {{naive, x}},
         [&] { return ::unlink(InA(naive).c_str()) == 0 && PutFile(InA(naiveOnDisk), z); },
         nullptr,
         {{naiveOnDisk, z}},
         {{naive, z}}},
        {"decomposed renamed to composed while B edits it",
         {{resumeOnDisk, x}},
         {{resume, x}},
         [&] { return renamed(resumeOnDisk, resume); },
         [&] { return PutFile(InB(resume), w); },
         {{resume, w}},
         {{resume, w}}},
        {"composed renamed to decomposed and written at once",
         {{facade, x}},
         {{facade, x}},
         [&] { return renamed(facade, facadeOnDisk) && PutFile(InA(facadeOnDisk), w); },
         nullptr,
         {{facadeOnDisk, w}},
         {{facade, w}}},
        {"decomposed file refused beside the composed one, then the composed one deleted",
         {{creme, x}},
         {{creme, x}},
         [&] { return PutFile(InA(cremeOnDisk), z) && refused(cremeOnDisk) && ::unlink(InA(creme).c_str()) == 0; },
         nullptr,
         {{cremeOnDisk, z}},
         {{creme, z}}},
        {"decomposed folder refused beside the composed one, then the composed one deleted",
         {{noel + "/kept", y}},
         {{noel + "/kept", y}},
         [&] { return PutFile(InA(noelOnDisk + "/new"), w) && refused(noelOnDisk) && removed(noel); },
         nullptr,
         {{noelOnDisk + "/new", w}},
         {{noel + "/new", w}}},
        // Sizes differ: a file renamed onto a known path with the size and
        // times of the one it replaced is not told apart inside a folder.
        {"folders swapped through a third name, one name decomposed",
         {{uber + "/in", x}, {"three/in", z}},
         {{uber + "/in", x}, {"three/in", z}},
         [&] { return renamed(uber, "tmpd") && renamed("three", uberOnDisk) && renamed("tmpd", "three"); },
         nullptr,
         {{uberOnDisk + "/in", z}, {"three/in", x}},
         {{uber + "/in", z}, {"three/in", x}}},
        {"composed folder deleted and a decomposed one written",
         {{eleve + "/in", z}},
         {{eleve + "/in", z}},
         [&] { return removed(eleve) && PutFile(InA(eleveOnDisk + "/in"), x); },
         nullptr,
         {{eleveOnDisk + "/in", x}},
         {{eleve + "/in", x}}},
    };
    const auto holds = [](const std::string& folder, const Layout& layout) {
        const Tree tree = ReadTree(folder, true);
        for (const auto& [path, bytes] : layout) {
            const auto it = tree.find(path);
            if (it == tree.end() || it->second.content != bytes) return false;
        }
        return true;
    };
    for (const FormsCase& c : cases) {
        for (const auto& [path, bytes] : c.before) ASSERT_TRUE(PutFile(InA(path), bytes)) << c.what;
    }
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(PollUntil([&] {
        for (const FormsCase& c : cases)
            if (!holds(folderB_, c.beforeB)) return false;
        return true;
    })) << LogTails();

    for (const FormsCase& c : cases) {
        ASSERT_TRUE(c.onA()) << c.what;
        if (c.onB) {
            ASSERT_TRUE(c.onB()) << c.what;
        }
    }
    for (const FormsCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(PollUntil([&] { return holds(folderA_, c.afterA) && holds(folderB_, c.afterB); }))
            << "A: " << Names(folderA_) << "\nB: " << Names(folderB_) << "\n"
            << LogTails();
    }
    // Every file either holds is one of the layouts'.
    Layout allA, allB;
    for (const FormsCase& c : cases) {
        allA.insert(c.afterA.begin(), c.afterA.end());
        allB.insert(c.afterB.begin(), c.afterB.end());
    }
    for (const auto& [folder, all] : {std::pair{folderA_, allA}, std::pair{folderB_, allB}})
        for (const auto& [path, item] : ReadTree(folder, false))
            if (!item.directory) {
                EXPECT_EQ(all.count(path), 1u) << folder << " holds " << path;
            }
    for (const auto& [path, item] : ReadTree(folderA_ + "/.sync/Archive", false))
        if (!item.directory && path.find(resume) == std::string::npos) {
            ADD_FAILURE() << "A archived " << path;
        }
    StopBoth(SIGTERM);
}

// Items whose user spelled their names decomposed, removed or renamed while
// their agent was stopped: the start's scan looks for them under their own
// spelling, and the peers lose them or see them renamed; one left alone
// keeps its spelling.
TEST_F(TwoAgentsTest, ADecomposedNameRemovedOrRenamedWhileItsAgentIsDownLeavesThePeer) {
    const std::string x = RandomBytes(6000, 51), y = RandomBytes(7000, 52), z = RandomBytes(8000, 53),
                      w = RandomBytes(9000, 54);
    const std::string kept = "na\xc3\xafve", keptOnDisk = "nai\xcc\x88ve";
    const std::string gone = "gon\xc3\xa9", goneOnDisk = "gone\xcc\x81";
    const std::string moved = "d\xc3\xa9j\xc3\xa0", movedOnDisk = "de\xcc\x81ja\xcc\x80";
    const std::string folder = "cr\xc3\xa8me", folderOnDisk = "cre\xcc\x80me";
    ASSERT_TRUE(PutFile(InA(goneOnDisk), x));
    ASSERT_TRUE(PutFile(InA(movedOnDisk), y));
    ASSERT_TRUE(PutFile(InA(folderOnDisk + "/in"), z));
    ASSERT_TRUE(PutFile(InA(keptOnDisk), w));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(PollUntil([&] {
        return testsupport::ReadFile(InB(gone)) == x && testsupport::ReadFile(InB(moved)) == y &&
               testsupport::ReadFile(InB(folder + "/in")) == z && testsupport::ReadFile(InB(kept)) == w;
    })) << LogTails();
    ASSERT_TRUE(a_->Stop(SIGTERM));
    ASSERT_EQ(::unlink(InA(goneOnDisk).c_str()), 0);
    ASSERT_EQ(::rename(InA(movedOnDisk).c_str(), InA("moved").c_str()), 0);
    std::error_code error;
    ASSERT_GT(std::filesystem::remove_all(InA(folderOnDisk), error), 0u);
    ASSERT_TRUE(a_->Start());
    EXPECT_TRUE(PollUntil([&] {
        return testsupport::ReadFile(InB("moved")) == y && !std::filesystem::exists(InB(gone)) &&
               !std::filesystem::exists(InB(moved)) && !std::filesystem::exists(InB(folder));
    })) << "B: " << Names(folderB_) << "\n" << LogTails();
    EXPECT_EQ(testsupport::ReadFile(InA(keptOnDisk)), w) << "A: " << Names(folderA_);
    EXPECT_EQ(testsupport::ReadFile(InB(kept)), w);
    StopBoth(SIGTERM);
}

// Names that mix the composed and decomposed forms, as a user's keyboard or a
// copy from another system may leave them: neither the composed nor the
// decomposed spelling of the name, yet one name once normalised. A peer's
// version of the name is that item's version, wherever A's user put it:
// made here and not indexed yet, respelled on disk while A runs or while it
// is killed. Each folder ends holding one item under its user's spelling,
// byte for byte the same on both sides, and nothing of the user's is lost.
TEST_F(TwoAgentsTest, NamesMixingTheFormsAreOneNameWithTheirOtherSpellings) {
    // "été" in four spellings: composed, decomposed and two mixes.
    const auto ete = [](const char* prefix, int form) {
        static const char* const kForms[] = {"\xc3\xa9t\xc3\xa9", "e\xcc\x81te\xcc\x81", "e\xcc\x81t\xc3\xa9",
                                             "\xc3\xa9te\xcc\x81"};
        return std::string(prefix) + kForms[form];
    };
    enum Form { kNfc, kNfd, kMixed, kOtherMixed };
    enum class Step {
        // A's user makes the item (a file, or an empty folder) under aForm
        // while A holds new items back; B's user at once writes the name's
        // file (or a file into the folder) under bForm.
        kBothNew,
        // The item, synced, is respelled by A's user to aForm while A runs,
        // or while it is killed; then B's user rewrites it.
        kRespelled,
        kRespelledWhileKilled,
    };
    struct MixedCase {
        const char* what;
        Step step;
        bool folder;
        Form aForm, bForm;  // kRespelled*: bForm is the spelling the item had
    };
    const MixedCase cases[] = {
        {"new file mixed, peer's composed", Step::kBothNew, false, kMixed, kNfc},
        {"new file mixed, peer's decomposed", Step::kBothNew, false, kMixed, kNfd},
        {"new file mixed, peer's other mix", Step::kBothNew, false, kMixed, kOtherMixed},
        {"new folder mixed, peer's composed", Step::kBothNew, true, kMixed, kNfc},
        {"new folder mixed, peer's other mix", Step::kBothNew, true, kMixed, kOtherMixed},
        {"file respelled composed to mixed", Step::kRespelled, false, kMixed, kNfc},
        {"file respelled decomposed to mixed", Step::kRespelled, false, kOtherMixed, kNfd},
        {"folder respelled composed to mixed", Step::kRespelled, true, kMixed, kNfc},
        {"file respelled while killed", Step::kRespelledWhileKilled, false, kMixed, kNfc},
        {"folder respelled while killed", Step::kRespelledWhileKilled, true, kOtherMixed, kNfd},
    };
    const size_t n = std::size(cases);
    const auto prefix = [&](size_t i) {
        return (cases[i].step == Step::kBothNew ? "mx-held-" : "mx-") + std::to_string(i) + "-";
    };
    const auto item = [&](size_t i, Form form) { return ete(prefix(i).c_str(), form); };
    // The file of a row, under the spellings of the item.
    const auto file = [&](size_t i, Form form, const char* inside) {
        return cases[i].folder ? item(i, form) + "/" + inside : item(i, form);
    };
    std::vector<std::string> first(n), mine(n), theirs(n);
    for (size_t i = 0; i < n; ++i) {
        first[i] = RandomBytes(4000 + i, 200 + i);
        mine[i] = RandomBytes(5000 + i, 300 + i);
        theirs[i] = RandomBytes(6000 + i, 400 + i);
        if (cases[i].step != Step::kBothNew) {
            ASSERT_TRUE(PutFile(InA(file(i, cases[i].bForm, "in")), first[i]));
        }
    }
    // A holds its user's new items back for longer than B's take to come.
    ASSERT_TRUE(PutFile(a_->Storage() + "/FileDelayConfig", "{\"mx-held-*\": 10}"));
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return ComposedTree(folderA_) == ComposedTree(folderB_); }))
        << "A: " << Names(folderA_) << "\nB: " << Names(folderB_) << "\n" << LogTails();

    for (size_t i = 0; i < n; ++i) {
        const MixedCase& c = cases[i];
        if (c.step == Step::kRespelled) {
            ASSERT_EQ(::rename(InA(item(i, c.bForm)).c_str(), InA(item(i, c.aForm)).c_str()), 0) << c.what;
        }
    }
    // A has taken the respellings in before it is killed.
    const size_t respelled = std::count_if(std::begin(cases), std::end(cases),
                                           [](const MixedCase& c) { return c.step == Step::kRespelled; });
    EXPECT_TRUE(PollUntil([&] { return LinesWith(a_->LogSinceStart(), "its path stays").size() >= respelled; }))
        << LogTails();
    ASSERT_TRUE(a_->Stop(SIGKILL));
    for (size_t i = 0; i < n; ++i) {
        const MixedCase& c = cases[i];
        if (c.step == Step::kRespelledWhileKilled) {
            ASSERT_EQ(::rename(InA(item(i, c.bForm)).c_str(), InA(item(i, c.aForm)).c_str()), 0) << c.what;
        }
    }
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(PutFile(InA("ready.txt"), "ready"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("ready.txt")) == "ready"; })) << LogTails();
    ASSERT_TRUE(NextSecond());
    for (size_t i = 0; i < n; ++i) {
        const MixedCase& c = cases[i];
        if (c.step == Step::kBothNew) {
            if (c.folder) {
                ASSERT_TRUE(std::filesystem::create_directory(InA(item(i, c.aForm)))) << c.what;
            } else {
                ASSERT_TRUE(PutFile(InA(item(i, c.aForm)), mine[i])) << c.what;
            }
            ASSERT_TRUE(PutFile(InB(file(i, c.bForm, "theirs")), theirs[i])) << c.what;
        } else {
            // B holds the item composed.
            ASSERT_TRUE(PutFile(InB(file(i, kNfc, "in")), theirs[i])) << c.what;
        }
    }
    // One item per row on each side, under its user's spelling, with the
    // same bytes.
    const auto settled = [&](size_t i) {
        const MixedCase& c = cases[i];
        const std::set<std::string> onA = testsupport::ListDirHolding(folderA_, prefix(i)),
                                    onB = testsupport::ListDirHolding(folderB_, prefix(i));
        if (onA != std::set<std::string>{item(i, c.aForm)} || onB.size() != 1 ||
            NormalizeNfc(*onB.begin()) != item(i, kNfc))
            return false;
        const std::string inA = item(i, c.aForm), inB = *onB.begin();
        if (!c.folder) {
            const std::string bytes = testsupport::ReadFile(InA(inA));
            return (bytes == theirs[i] || (c.step == Step::kBothNew && bytes == mine[i])) &&
                   bytes == testsupport::ReadFile(InB(inB));
        }
        const char* inside = c.step == Step::kBothNew ? "theirs" : "in";
        return testsupport::ReadFile(InA(inA + "/" + inside)) == theirs[i] &&
               testsupport::ReadFile(InB(inB + "/" + inside)) == theirs[i];
    };
    const auto allSettled = [&] {
        for (size_t i = 0; i < n; ++i)
            if (!settled(i)) return false;
        return true;
    };
    EXPECT_TRUE(PollUntil(allSettled)) << "A: " << Names(folderA_) << "\nB: " << Names(folderB_) << "\n" << LogTails();
    const std::set<std::string> archivedA = ArchivedContents(folderA_), archivedB = ArchivedContents(folderB_);
    for (size_t i = 0; i < n; ++i) {
        const MixedCase& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(settled(i));
        if (c.step != Step::kBothNew || c.folder) continue;
        // Of two new files of one name the older one lies in an archive.
        const std::string kept = testsupport::ReadFile(InA(item(i, c.aForm)));
        const std::string& lost = kept == mine[i] ? theirs[i] : mine[i];
        EXPECT_TRUE(archivedA.count(lost) || archivedB.count(lost));
    }
    StopBoth(SIGTERM);
}

// Two users make one new name at once, each in another Unicode form, and A
// has not looked at its file yet when B's arrives: A's file is a version of
// the name as B's is, not a second file beside the one A's agent places.
struct BothFormsCase {
    const char* what;
    // A's user writes after B's, and A's agent downloads B's version while
    // it still holds back its own user's file: the newer file, A's, wins.
    bool downloadedWhileHeld;
};

class BothFormsTest : public TwoAgentsTest, public ::testing::WithParamInterface<BothFormsCase> {};

TEST_P(BothFormsTest, ANameMadeAtOnceInBothFormsOnTwoSidesIsOneFile) {
    const BothFormsCase& c = GetParam();
    const std::string composed = "sim-caf\xc3\xa9", decomposed = "sim-cafe\xcc\x81";
    // A holds its user's file back for longer than B's version takes to
    // arrive, be downloaded and placed; B holds its own until A's is written.
    ASSERT_TRUE(PutFile(a_->Storage() + "/FileDelayConfig",
                        c.downloadedWhileHeld ? "{\"sim-*\": 40}" : "{\"sim-*\": 8}"));
    if (c.downloadedWhileHeld) {
        ASSERT_TRUE(PutFile(b_->Storage() + "/FileDelayConfig", "{\"sim-*\": 4}"));
    }
    ConfigureBoth();
    StartBoth();
    ASSERT_TRUE(WaitTreesEqual(false));
    const std::string onA = RandomBytes(5000, 61), onB = RandomBytes(7000, 62);
    if (c.downloadedWhileHeld) {
        ASSERT_TRUE(PutFile(InB(composed), onB));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(PutFile(InA(decomposed), onA));
        // A puts B's version aside for its user's file; B, started again,
        // is asked for every file A still lacks, B's among them.
        ASSERT_TRUE(PollUntil([&] {
            return !LinesWith(a_->LogSinceStart(), "another spelling of its name, is on disk").empty();
        })) << LogTails();
        ASSERT_TRUE(b_->Stop(SIGTERM));
        ASSERT_TRUE(b_->Start());
        ASSERT_TRUE(PollUntil([&] {
            return !LinesWith(a_->LogSinceStart(), "torrent finished").empty();
        })) << LogTails();
    } else {
        ASSERT_TRUE(PutFile(InA(decomposed), onA));
        ASSERT_TRUE(PutFile(InB(composed), onB));
    }
    const auto names = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const std::string& name : testsupport::ListDir(folder))
            if (name.rfind("sim-", 0) == 0) found.push_back(name);
        return found;
    };
    EXPECT_TRUE(PollUntil([&] {
        const std::vector<std::string> a = names(folderA_), b = names(folderB_);
        if (a.size() != 1 || b.size() != 1) return false;
        const std::string bytes = testsupport::ReadFile(InA(a[0]));
        return (bytes == onA || (bytes == onB && !c.downloadedWhileHeld)) && bytes == testsupport::ReadFile(InB(b[0]));
    })) << "A: " << Names(folderA_) << "\nB: " << Names(folderB_) << "\n" << LogTails();
    const std::vector<std::string> a = names(folderA_);
    ASSERT_EQ(a.size(), 1u);
    const bool aWon = testsupport::ReadFile(InA(a[0])) == onA;
    EXPECT_TRUE(ArchivedContents(aWon ? folderB_ : folderA_).count(aWon ? onB : onA)) << LogTails();
    // Held back for the user's file, the placement waits longer each time.
    EXPECT_LT(LinesWith(a_->LogSinceStart(), "found original file while trying to fix suffix").size(), kHeldBackBound)
        << LogTails();
    StopBoth(SIGTERM);
}

// B's user has just made a folder, under either spelling of its name, that
// B's agent holds back from its index for a while, when A's user writes a
// file into a folder of that name spelled composed: the file lands in B's
// folder, under the spelling B's user gave it, once B has indexed it, not
// when the retry of failed disk steps comes minutes later. No folder of A's
// spelling is made beside it, and nothing is archived.
struct UnindexedFolderCase {
    const char* what;
    bool decomposedOnB;
    // B's user had made the folder decomposed and A's user removed it once
    // both held it: B's record keeps that spelling for the folder it removed.
    // B's user makes it again with a file of its own, which reaches A.
    bool removedDecomposedBefore = false;
};

class RespelledFolderTest : public TwoAgentsTest, public ::testing::WithParamInterface<UnindexedFolderCase> {};

TEST_P(RespelledFolderTest, APeersFileLandsInTheUsersFolderNotIndexedYet) {
    const UnindexedFolderCase& c = GetParam();
    const std::string composed = "uf-dcaf\xc3\xa9r", decomposed = "uf-dcafe\xcc\x81r";
    const std::string onB = c.decomposedOnB ? decomposed : composed;
    // Well below the five minutes of the retry, and above B's hold.
    constexpr std::chrono::seconds kBeforeTheRetry{120};
    ASSERT_TRUE(PutFile(b_->Storage() + "/FileDelayConfig", "{\"uf-*\": 20}"));
    if (c.removedDecomposedBefore) {
        ASSERT_TRUE(std::filesystem::create_directories(InB(decomposed)));
    }
    ConfigureBoth();
    StartBoth();
    if (c.removedDecomposedBefore) {
        ASSERT_TRUE(PollUntil([&] { return std::filesystem::is_directory(InA(composed)); })) << LogTails();
        ASSERT_TRUE(std::filesystem::remove(InA(composed)));
        ASSERT_TRUE(PollUntil([&] { return !std::filesystem::exists(InB(decomposed)); })) << LogTails();
    }
    // Both agents run and are in touch: B's watcher sees the folder made.
    ASSERT_TRUE(PutFile(InA("ready.txt"), "ready"));
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB("ready.txt")) == "ready"; })) << LogTails();
    const std::string bytes = RandomBytes(9000, 71), mine = RandomBytes(4000, 72);
    if (c.removedDecomposedBefore) {
        ASSERT_TRUE(PutFile(InB(onB + "/mine.bin"), mine));
    } else {
        ASSERT_TRUE(std::filesystem::create_directory(InB(onB)));
    }
    ASSERT_TRUE(PutFile(InA(composed + "/theirs.bin"), bytes));
    EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(onB + "/theirs.bin")) == bytes; }, kBeforeTheRetry))
        << "B: " << Names(folderB_) << "\n" << LogTails();
    const auto names = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const std::string& name : testsupport::ListDir(folder))
            if (name.rfind("uf-", 0) == 0) found.push_back(name);
        return found;
    };
    EXPECT_EQ(names(folderB_), std::vector<std::string>{onB});
    EXPECT_EQ(names(folderA_), std::vector<std::string>{composed});
    EXPECT_EQ(testsupport::ReadFile(InA(composed + "/theirs.bin")), bytes);
    if (c.removedDecomposedBefore) {
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InA(composed + "/mine.bin")) == mine; }))
            << "A: " << Names(folderA_) << "\n" << LogTails();
        EXPECT_EQ(testsupport::ReadFile(InB(onB + "/mine.bin")), mine);
    }
    for (const std::string& folder : {folderA_, folderB_})
        for (const auto& [path, item] : ReadTree(folder + "/.sync/Archive", false))
            if (!item.directory) ADD_FAILURE() << folder << " archived " << path;
    StopBoth(SIGTERM);
}

// B's user holds the two spellings of a name a peer syncs, as two files of
// different bytes or as a file and a folder, for good: B keeps both, tells its
// user, keeps placing the peer's versions under the spelling it holds, never
// spins on the clash, and once its user removes one spelling the warning goes
// and both folders end as one tree.
class LastingClashTest : public AgentsWithApiTest {
protected:
    // B's folder warnings, one per line.
    std::string WarningsOfB() {
        return std::regex_replace(b_->FoldersListing(apiPort_, kNamesUser, kNamesPassword, root_.path()),
                                  std::regex("\\{"), "\n");
    }
    // B names the path in a warning that its name is taken.
    bool BWarnsOf(const std::string& path) {
        const std::string warnings = WarningsOfB();
        return warnings.find(kNameTakenWarning) != std::string::npos && warnings.find(path) != std::string::npos;
    }
};

TEST_F(LastingClashTest, BothSpellingsKeptUntilTheUserRemovesOne) {
    struct ClashCase {
        const char* what;
        std::string composed, decomposed;
        bool folder;        // B's user's decomposed item is a folder
        bool removeHeld;    // the user then removes the spelling B holds, else the other
    };
    const ClashCase cases[] = {
        {"two files, the other one removed", "lc-caf\xc3\xa9", "lc-cafe\xcc\x81", false, false},
        {"two files, the held one removed", "lc-na\xc3\xafve", "lc-nai\xcc\x88ve", false, true},
        {"a file and a folder, the folder removed", "lc-cr\xc3\xa8me", "lc-cre\xcc\x80me", true, false},
        {"a file and a folder, the file removed", "lc-no\xc3\xabl", "lc-noe\xcc\x88l", true, true},
        // The user's spelling mixes both forms: neither pure form finds it.
        {"two files, one mixed, the held one removed", "lc-\xc3\xa9t\xc3\xa9", "lc-e\xcc\x81t\xc3\xa9", false, true},
        {"a file and a mixed folder, the file removed", "lc-d\xc3\xa9j\xc3\xa0", "lc-de\xcc\x81j\xc3\xa0", true, true},
    };
    const size_t n = std::size(cases);
    std::vector<std::string> peers(n), users(n), rewrites(n);
    for (size_t i = 0; i < n; ++i) {
        peers[i] = RandomBytes(6000 + i, 81 + i);
        users[i] = RandomBytes(7000 + i, 91 + i);
        rewrites[i] = RandomBytes(8000 + i, 101 + i);
        ASSERT_TRUE(PutFile(InA(cases[i].composed), peers[i]));
    }
    const testsupport::ToolRun writer = testsupport::RunTool(QUORBEL_WEBUI_PASSWORD_WRITER, root_.path(),
                                                             {b_->Storage(), kNamesUser, kNamesPassword});
    ASSERT_EQ(writer.exit, 0) << writer.output;
    ConfigureBoth(false, "",
                  "\"client_api_enabled\": true,\n  \"client_api_port\": " + std::to_string(apiPort_) + ",\n  ");
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadFile(b_->Storage() + "/client_api.token").size() == 26u; }))
        << LogTails();
    ASSERT_TRUE(WaitTreesEqual(false)) << LogTails();

    // B's user makes the other spelling beside the peer's file.
    for (size_t i = 0; i < n; ++i) {
        const ClashCase& c = cases[i];
        ASSERT_TRUE(PutFile(InB(c.folder ? c.decomposed + "/in" : c.decomposed), users[i])) << c.what;
    }
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(PollUntil([&] { return BWarnsOf(c.decomposed); })) << WarningsOfB() << LogTails();
    }
    // The peer rewrites its file: B places it where it holds the name.
    ASSERT_TRUE(NextSecond());
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(PutFile(InA(cases[i].composed), rewrites[i]));
    for (size_t i = 0; i < n; ++i) {
        const ClashCase& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(PollUntil([&] { return testsupport::ReadFile(InB(c.composed)) == rewrites[i]; }))
            << "B: " << Names(folderB_) << "\n" << LogTails();
        EXPECT_EQ(testsupport::ReadFile(InB(c.folder ? c.decomposed + "/in" : c.decomposed)), users[i]);
        EXPECT_FALSE(std::filesystem::exists(InA(c.decomposed)));
        EXPECT_EQ(testsupport::ReadFile(InA(c.composed)), rewrites[i]);
    }
    // The clash stands for a while: nothing is tried over and over.
    std::this_thread::sleep_for(kClashStands);
    EXPECT_LE(LinesWith(b_->LogSinceStart(), "Error downloading file").size(), kHeldBackBound) << LogTails();
    EXPECT_LE(LinesWith(b_->LogSinceStart(), "is outdated, skip").size(), kOutdatedLinesBound) << LogTails();
    EXPECT_LE(LinesWith(b_->LogSinceStart(), "found original file").size(), kHeldBackBound) << LogTails();

    // The user removes one spelling.
    for (const ClashCase& c : cases) {
        std::error_code error;
        ASSERT_GT(std::filesystem::remove_all(InB(c.removeHeld ? c.composed : c.decomposed), error), 0u) << c.what;
    }
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(PollUntil([&] { return !BWarnsOf(c.decomposed); }, kPromptly)) << WarningsOfB() << LogTails();
    }
    // One tree, B's names composed.
    ASSERT_TRUE(PollUntil([&] { return ComposedTree(folderA_) == ComposedTree(folderB_); }))
        << "A: " << Names(folderA_) << "\nB: " << Names(folderB_) << "\n" << LogTails();
    for (size_t i = 0; i < n; ++i) {
        const ClashCase& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::set<std::string> archived = ArchivedContents(folderA_), archivedB = ArchivedContents(folderB_);
        if (c.removeHeld) {
            // The user's item holds the name now, and the peer's last version
            // lies in an archive.
            const std::string item = c.folder ? c.composed + "/in" : c.composed;
            EXPECT_EQ(testsupport::ReadFile(InA(item)), users[i]) << "A: " << Names(folderA_);
            EXPECT_EQ(testsupport::ReadFile(InB(c.folder ? c.decomposed + "/in" : c.decomposed)), users[i]);
            EXPECT_TRUE(archived.count(rewrites[i]) || archivedB.count(rewrites[i])) << LogTails();
        } else {
            EXPECT_EQ(testsupport::ReadFile(InA(c.composed)), rewrites[i]) << "A: " << Names(folderA_);
            EXPECT_EQ(testsupport::ReadFile(InB(c.composed)), rewrites[i]) << "B: " << Names(folderB_);
        }
    }
    StopBoth(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Cases, RespelledFolderTest,
                         ::testing::Values(UnindexedFolderCase{"Decomposed", true},
                                           UnindexedFolderCase{"Composed", false},
                                           UnindexedFolderCase{"ComposedWhereTheRemovedOneWasDecomposed", false, true}),
                         [](const ::testing::TestParamInfo<UnindexedFolderCase>& info) { return info.param.what; });

INSTANTIATE_TEST_SUITE_P(Cases, BothFormsTest,
                         ::testing::Values(BothFormsCase{"HeldUntilThePeersVersionArrives", false},
                                           BothFormsCase{"DownloadedWhileTheUsersFileIsHeld", true}),
                         [](const ::testing::TestParamInfo<BothFormsCase>& info) { return info.param.what; });

INSTANTIATE_TEST_SUITE_P(Cases, ComposedNamesTest,
                         ::testing::Values(NamesCase{"NormalisedBothNew", true, false},
                                           NamesCase{"NormalisedDecomposedFirst", true, true},
                                           NamesCase{"NotNormalisedBothNew", false, false},
                                           NamesCase{"NotNormalisedDecomposedFirst", false, true}),
                         [](const ::testing::TestParamInfo<NamesCase>& info) { return info.param.what; });

}  // namespace
}  // namespace e2e
