// The generation tests compare numbers only; the running system's numbers
// are the platform's release numbers.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shell/MacInfo.h"

namespace {

TEST(MacInfoTest, GenerationTestsCompareTheVersionNumbers) {
    using MacInfo::Version;
    const struct {
        Version v;
        bool leopard, snowLeopard, lion, mountainLion, yosemite, elCapitan, highSierra, mojave, bigSur;
    } cases[] = {
        {{10, 3, 9}, false, false, false, false, false, false, false, false, false},
        {{10, 5, 0}, true, false, false, false, false, false, false, false, false},
        {{10, 8, 0}, true, true, true, true, false, false, false, false, false},
        {{10, 9, 5}, true, true, true, true, false, false, false, false, false},
        {{10, 10, 0}, true, true, true, true, true, false, false, false, false},
        {{10, 13, 6}, true, true, true, true, true, true, true, false, false},
        {{10, 15, 7}, true, true, true, true, true, true, true, true, false},
        {{11, 0, 0}, true, true, true, true, true, true, true, true, true},
        {{12, 4, 0}, true, true, true, true, true, true, true, true, true},
        {{9, 20, 0}, false, false, false, false, false, false, false, false, false},
        {{0, 0, 0}, false, false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.v.major) + "." + std::to_string(c.v.minor) + "." + std::to_string(c.v.patch));
        EXPECT_EQ(MacInfo::isLeopardOrBetter(c.v), c.leopard);
        EXPECT_EQ(MacInfo::isSnowLeopardOrBetter(c.v), c.snowLeopard);
        EXPECT_EQ(MacInfo::isLionOrBetter(c.v), c.lion);
        EXPECT_EQ(MacInfo::isMountainLionOrBetter(c.v), c.mountainLion);
        EXPECT_EQ(MacInfo::isYosemiteOrBetter(c.v), c.yosemite);
        EXPECT_EQ(MacInfo::isElCapitanOrBetter(c.v), c.elCapitan);
        EXPECT_EQ(MacInfo::isHighSierraOrBetter(c.v), c.highSierra);
        EXPECT_EQ(MacInfo::isMojaveOrBetter(c.v), c.mojave);
        EXPECT_EQ(MacInfo::isBigSurOrBetter(c.v), c.bigSur);
    }
}

// This machine's release, read here from os-release on its own.
TEST(MacInfoTest, RunningVersionIsTheDistributionRelease) {
    std::ifstream in("/etc/os-release");
    ASSERT_TRUE(in) << "/etc/os-release";
    std::string line;
    std::string id;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) == 0) id = line.substr(11);
    }
    ASSERT_FALSE(id.empty()) << "no VERSION_ID";
    if (id.front() == '"') id = id.substr(1, id.size() - 2);
    const MacInfo::Version v = MacInfo::macVersion();
    EXPECT_EQ(std::to_string(v.major), id.substr(0, id.find('.')));
}

}  // namespace
