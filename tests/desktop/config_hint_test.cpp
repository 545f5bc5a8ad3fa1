// The configuration hint of the desktop road on a private session bus with a
// notification server written here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/state/SettingsFile.h"
#include "desktop/ConfigHint.h"
#include "desktop/DesktopBus.h"
#include "desktop/SessionBus.h"
#include "fs/LineCapture.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"

namespace config_hint_test {

// The bus name and object path on which desktop clients look for a notification server; the fake
// server of the first test takes both, so the hint's call lands there.
constexpr char kNotifications[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

class ConfigHintTest : public ::testing::Test {
protected:
    // Built from the hint's own summary and body, so a new wording leaves the tests valid; only
    // the prefix and the separator are fixed here.
    std::string ExpectedLine() const { return "[UI] " + ConfigHintSummary() + ": " + ConfigHintBody(); }

    // Must stay above home_, whose initializer reads this path: members are built in declaration
    // order.
    testsupport::TempDir data_{"config_hint_"};
    // The default storage folder lies in the test's folder.
    testsupport::ScopedEnv home_{"XDG_DATA_HOME", data_.path().c_str()};
    PrivateSessionBus session_;
    LineCapture lines_;
};

TEST_F(ConfigHintTest, TheHintSaysWhereSyncConfGoesInANotificationAndALine) {
    const std::string body = ConfigHintBody();
    EXPECT_NE(body.find(DefaultStoragePath(true) + "/sync.conf"), std::string::npos) << body;
    EXPECT_NE(body.find("--config"), std::string::npos) << body;

    FakeService server(session_, kNotifications, kNotificationsPath,
                       [](const FakeService::Call&, sd_bus_message* reply) {
                           // Notify answers with one unsigned 32-bit id, hence type "u" and an
                           // unsigned literal for the variadic call.
                           return sd_bus_message_append(reply, "u", 7u);
                       });
    DesktopBus bus(session_.Address());
    ASSERT_TRUE(bus.Connected());
    ShowConfigHint(bus);
    // Waited for: the server has the call when the hint returns.
    const std::vector<FakeService::Call> calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "Notify");
    // Two single numbers are among the arguments: the "u" after the first string and the closing
    // "i".
    EXPECT_EQ(calls[0].signature, "susssasa{sv}i");
    // app name, icon, summary, body and no action.
    EXPECT_EQ(calls[0].strings, (std::vector<std::string>{"Quorbel Agent", "", ConfigHintSummary(), body}));
    // 0 replaces no earlier notification, and -1 leaves the display time to the server.
    EXPECT_EQ(calls[0].numbers, (std::vector<int64_t>{0, -1}));
    EXPECT_TRUE(lines_.Contains(ExpectedLine())) << ::testing::PrintToString(lines_.Lines());
}

TEST_F(ConfigHintTest, WithoutANotificationServerOrABusOnlyTheLinesRemain) {
    {
        SCOPED_TRACE("no desktop session: no connection");
        DesktopBus bus(false);
        ASSERT_FALSE(bus.Connected());
        ShowConfigHint(bus);
        // The whole list is compared, so a second line about a failed notification would fail
        // here.
        EXPECT_EQ(lines_.Take(), std::vector<std::string>{ExpectedLine()});
    }
    {
        SCOPED_TRACE("a bus without a notification server");
        DesktopBus bus(session_.Address());
        ASSERT_TRUE(bus.Connected());
        ShowConfigHint(bus);
        const std::vector<std::string> lines = lines_.Take();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], ExpectedLine());
        // rfind from position 0 can match only at the start, so this is a prefix test; the reason
        // that follows is left open.
        EXPECT_EQ(lines[1].rfind("[UI] Configuration hint not shown: ", 0), 0u) << lines[1];
    }
}

}  // namespace config_hint_test
