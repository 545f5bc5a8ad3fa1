// The console's history event filter: levels, category masks, kind bits,
// the error-type map, and how a folder's settings override the agent's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "jqv/HistoryEventFilter.h"
#include "jqv/HistoryEventHandler.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace history_filter_test {

HistoryEvent MakeEvent(uint32_t kind, int32_t type, uint64_t code) {
    return HistoryEvent(kind, Timestamp::FromSeconds(1700000000), type, code, "text", "App", ByteVector(), "");
}

HistoryFilterSettings Settings(int32_t level, std::string filter = {}, std::string errors = {}) {
    HistoryFilterSettings settings;
    settings.level = level;
    settings.filter = std::move(filter);
    settings.errorsFilter = std::move(errors);
    return settings;
}

struct CheckCase {
    const char* what;
    HistoryFilterSettings agent;
    HistoryFilterSettings folder;
    uint32_t kind;
    int32_t type;
    uint64_t code;
    int32_t expected;  // as the folder's filter sends it
};

constexpr int kDefault = HistoryFilterSettings::kDefaultLevel;

const std::vector<CheckCase>& CheckCases() {
    static const std::vector<CheckCase> cases = {
        // The default level is information at both levels.
        {"default error passes", Settings(kDefault), Settings(kDefault), 6, kHistoryError, SE_NO_NETWORK, 1},
        {"default warning passes", Settings(kDefault), Settings(kDefault), 17, kHistoryWarning, 0, 2},
        {"default information passes", Settings(kDefault), Settings(kDefault), 12, kHistoryInfo, 1, 3},
        {"default trace suppressed", Settings(kDefault), Settings(kDefault), 20, kHistoryTrace, 4, 0},
        {"default file event suppressed", Settings(kDefault), Settings(kDefault), 32, kHistoryFile, 1, 0},
        {"folder level 0 suppresses errors", Settings(5), Settings(0), 6, kHistoryError, SE_NO_NETWORK, 0},
        {"folder level 5 passes file events", Settings(kDefault), Settings(5), 32, kHistoryFile, 1, 5},
        {"folder default takes the agent's 5", Settings(5), Settings(kDefault), 32, kHistoryFile, 1, 5},
        {"agent level 2 drops information", Settings(2), Settings(kDefault), 12, kHistoryInfo, 1, 0},
        // Category masks of the type list.
        {"0,0,8 mutes information bit 1", Settings(5, "0,0,8;"), Settings(kDefault), 27, kHistoryInfo, 2, 0},
        {"0,0,8 keeps information bit 0", Settings(5, "0,0,8;"), Settings(kDefault), 12, kHistoryInfo, 1, 3},
        {"0,0,8 leaves code 0 alone", Settings(5, "0,0,8;"), Settings(kDefault), 12, kHistoryInfo, 0, 3},
        {"0,0,4 mutes nothing", Settings(5, "0,0,4;"), Settings(kDefault), 27, kHistoryInfo, 2, 3},
        {"0x8 reads as 8", Settings(5, "0,0,0x8;"), Settings(kDefault), 27, kHistoryInfo, 2, 0},
        {"trace word 3 bit 2", Settings(5, "0,0,0,32;"), Settings(kDefault), 20, kHistoryTrace, 4, 0},
        {"file word 4 bit 0", Settings(5, "0,0,0,0,2;"), Settings(kDefault), 32, kHistoryFile, 1, 0},
        {"error word masks nothing", Settings(5, "3;"), Settings(kDefault), 6, kHistoryError, SE_NO_NETWORK, 1},
        // Kind bits.
        {"kinds 0,2 mute kind 15", Settings(5, ";0,2"), Settings(kDefault), 15, kHistoryInfo, 1, 0},
        {"kinds 0,2 keep kind 14", Settings(5, ";0,2"), Settings(kDefault), 14, kHistoryInfo, 1, 3},
        {"kinds 0,2 keep kind 16", Settings(5, ";0,2"), Settings(kDefault), 16, kHistoryInfo, 1, 3},
        {"agent kind 1 on", Settings(5, ";8"), Settings(kDefault), 1, kHistoryInfo, 1, 0},
        {"folder turns kind 1 off", Settings(5, ";8"), Settings(kDefault, ";4"), 1, kHistoryInfo, 1, 3},
        {"folder 0 leaves kind 1 on", Settings(5, ";8"), Settings(kDefault, ";0"), 1, kHistoryInfo, 1, 0},
        {"folder turns kind 2 on", Settings(5, ";8"), Settings(kDefault, ";32"), 2, kHistoryInfo, 1, 0},
        {"agent off is off", Settings(5, ";4"), Settings(kDefault, ";0"), 1, kHistoryInfo, 1, 3},
        // Rejected texts mask nothing; the level still applies.
        {"three pieces rejected", Settings(5, "0,0,8;;"), Settings(kDefault), 27, kHistoryInfo, 2, 3},
        {"no separator rejected", Settings(5, "0,0,8"), Settings(kDefault), 27, kHistoryInfo, 2, 3},
        {"word of 2^30 rejected", Settings(5, "0,0,8;1073741824"), Settings(kDefault), 27, kHistoryInfo, 2, 3},
        {"garbled word rejected", Settings(5, "0,0,8x;"), Settings(kDefault), 27, kHistoryInfo, 2, 3},
        {"rejected level holds", Settings(2, "0,0,8"), Settings(kDefault), 12, kHistoryInfo, 1, 0},
        // Error-type map.
        {"mapped error without t is muted", Settings(5, "", R"([{"e":"SE_NO_NETWORK"}])"), Settings(kDefault), 56,
         kHistoryError, SE_NO_NETWORK, 0},
        {"other error stays", Settings(5, "", R"([{"e":"SE_NO_NETWORK"}])"), Settings(kDefault), 6, kHistoryError,
         SE_NOT_ENOUGH_MEMORY, 1},
        {"error sent as warning", Settings(5, "", R"([{"e":"SE_NO_NETWORK","t":2}])"), Settings(kDefault), 56,
         kHistoryError, SE_NO_NETWORK, 2},
        {"as warning, level 1 drops it", Settings(1, "", R"([{"e":"SE_NO_NETWORK","t":2}])"), Settings(kDefault),
         56, kHistoryError, SE_NO_NETWORK, 0},
        {"folder list wins", Settings(5, "", R"([{"e":"SE_NO_NETWORK","t":0}])"),
         Settings(kDefault, "", R"([{"e":"SE_NO_NETWORK","t":2}])"), 56, kHistoryError, SE_NO_NETWORK, 2},
        {"SE_NO_ERROR ignored", Settings(5, "", R"([{"e":"SE_NO_ERROR","t":0}])"), Settings(kDefault), 6,
         kHistoryError, 0, 1},
        {"unknown name ignored", Settings(5, "", R"([{"e":"SE_NOT_A_NAME","t":0}])"), Settings(kDefault), 6,
         kHistoryError, SE_NO_NETWORK, 1},
        {"type 3 in the list ignored", Settings(5, "", R"([{"e":"SE_NO_NETWORK","t":3}])"), Settings(kDefault), 56,
         kHistoryError, SE_NO_NETWORK, 1},
        {"not a list ignored", Settings(5, "", R"({"e":"SE_NO_NETWORK"})"), Settings(kDefault), 56, kHistoryError,
         SE_NO_NETWORK, 1},
        {"not JSON ignored", Settings(5, "", "[{"), Settings(kDefault), 56, kHistoryError, SE_NO_NETWORK, 1},
        {"code 0 error never remapped", Settings(5, "", R"([{"e":"SE_NO_NETWORK","t":0}])"), Settings(kDefault), 6,
         kHistoryError, 0, 1},
    };
    return cases;
}

TEST(HistoryEventFilter, FolderFilterOverAgentSettings) {
    for (const CheckCase& c : CheckCases()) {
        const HistoryEventFilter agent = HistoryEventFilter::ForAgent(c.agent);
        const HistoryEventFilter folder = HistoryEventFilter::ForFolder(agent, c.agent, c.folder);
        EXPECT_EQ(folder.Check(MakeEvent(c.kind, c.type, c.code)), c.expected) << c.what;
    }
}

TEST(HistoryEventFilter, AgentFilterLevelAndTexts) {
    const HistoryEventFilter byDefault = HistoryEventFilter::ForAgent(Settings(kDefault));
    EXPECT_EQ(byDefault.Level(), kHistoryInfo);
    EXPECT_EQ(HistoryEventFilter::ForAgent(Settings(0)).Level(), 0);
    EXPECT_EQ(HistoryEventFilter::ForAgent(Settings(5)).Level(), 5);

    const HistoryEventFilter masked = HistoryEventFilter::ForAgent(Settings(5, "0,0,8,0x20,2;0,2"));
    EXPECT_EQ(masked.InformationMask(), 2u);
    EXPECT_EQ(masked.TraceMask(), 4u);
    EXPECT_EQ(masked.FileEventMask(), 1u);
    EXPECT_EQ(masked.KindBits(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(masked.Check(MakeEvent(15, kHistoryError, SE_NO_NETWORK)), 0);
}

TEST(HistoryEventFilter, FreshFilterPassesEveryTypeAsItIs) {
    const HistoryEventFilter fresh;
    for (int32_t type = kHistoryError; type <= kHistoryFile; ++type)
        EXPECT_EQ(fresh.Check(MakeEvent(90, type, 7)), type);
}

TEST(HistoryEventFilter, RejectedTextLeavesTheFilterAsItWas) {
    HistoryEventFilter filter;
    filter.SetFilterText("", "0,0,8;0,2");
    ASSERT_EQ(filter.InformationMask(), 2u);
    for (const char* bad : {"0,0,4", "0,0,4;;", "0,0,4;x", "0,0,-1;", "0,0,4;0,0x40000000"}) {
        filter.SetFilterText("", bad);
        EXPECT_EQ(filter.InformationMask(), 2u) << bad;
        EXPECT_EQ(filter.KindBits(), (std::vector<uint32_t>{0, 1})) << bad;
    }
    // A bad base text rejects the pair as well.
    filter.SetFilterText("1;2;3", "0,0,4;");
    EXPECT_EQ(filter.InformationMask(), 2u);
}

TEST(HistoryEventFilter, WordsAndMerging) {
    struct WordsCase {
        const char* text;
        bool ok;
        std::vector<uint64_t> words;
    };
    const WordsCase wordsCases[] = {
        {"", true, {}},
        {",", true, {0, 0}},
        {"1,0x10,010", true, {1, 16, 8}},
        {"1073741823", true, {1073741823}},
        {"1073741824", false, {}},
        {"1 ", false, {}},
        {"a", false, {}},
    };
    for (const WordsCase& c : wordsCases) {
        std::vector<uint64_t> words{99};
        EXPECT_EQ(ParseFilterWords(c.text, words), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.text;
        }
    }

    struct MergeCase {
        uint64_t base, override;
        uint32_t merged;
    };
    const MergeCase mergeCases[] = {
        {0, 0, 0},
        {2, 0, 1},                          // base on, override not set
        {1, 0, 0},                          // base off
        {3, 1, 0},                          // override off wins
        {0, 3, 1},                          // override on (3) wins
        {0b10'00'10, 0b01'00'00, 0b001},    // field 2 off, field 0 from base
        {uint64_t(2) << 28, 0, 1u << 14},   // last field
    };
    for (const MergeCase& c : mergeCases) EXPECT_EQ(MergeFilterWord(c.base, c.override), c.merged) << c.base;
    EXPECT_EQ(MergeFilterWords({2}, {0, 0, 8}), (std::vector<uint32_t>{1, 0, 2}));
}

TEST(HistoryEventFilter, ErrorTypesLaterEntryWins) {
    std::map<int64_t, int32_t> types;
    const BencodedList list = BencJson::FromJsonList(
        R"([{"e":"SE_NO_NETWORK","t":1},5,{"e":"SE_NO_NETWORK","t":2},{"e":"SE_NOT_ENOUGH_MEMORY","t":-1}])");
    AddErrorTypes(list, types);
    EXPECT_EQ(types, (std::map<int64_t, int32_t>{{SE_NO_NETWORK, 2}}));
}

}  // namespace history_filter_test
