// The tray item on a private session bus, read the way a panel reads it: the
// item's properties and signals, and its menu through the dbusmenu calls, by
// a client connection of the test; a status notifier watcher written here.
// The status arrives through the item's own entry, or from the real core
// controller on a running core where the menu's commands must reach it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/base/SuspendState.h"
#include "core/state/config/SyncConfig.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "desktop/CoreController.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/DesktopBus.h"
#include "desktop/SessionBus.h"
#include "desktop/TrayItem.h"
#include "fs/LineCapture.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"

namespace tray_item_test {

// Bound on every wait that should succeed; a passing run does not come near it.
constexpr auto kStall = std::chrono::seconds(30);
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
const std::string kAppName = "Orvanti Quorbel Agent";

// The agent's side: its bus served on a thread of the test, the controller
// posting to that loop as the shell's does, the tray item made on the loop.
class TraySide {
public:
    explicit TraySide(const PrivateSessionBus& session, TrayCommands commands = {})
        : bus_(session.Address()) {
        EXPECT_TRUE(bus_.Connected());
        // Both post functions capture this and use bus_, so bus_ is declared before the objects
        // that hold them and outlives them.
        center_ = std::make_unique<CoreEventCenter>([this](std::function<void()> fn) { bus_.Post(std::move(fn)); });
        controller_ =
            std::make_unique<CoreController>(*center_, [this](std::function<void()> fn) { bus_.Post(std::move(fn)); });
        loop_ = std::thread([this] { bus_.Run(); });
        OnLoop([&] {
            // OnLoop blocks until this has run, so once the constructor returns tray_ exists and
            // unique_ is filled, and both can be used from the test thread.
            tray_ = std::make_unique<TrayItem>(bus_, *controller_, std::move(commands));
            unique_ = sd_bus_get_unique_name(bus_.Bus(), &uniqueName_) >= 0 ? uniqueName_ : "";
        });
    }
    ~TraySide() {
        // The tray goes first, on the loop it lives on and while that loop still runs, because it
        // refers to the controller. The controller goes next, as it posts to the bus; only then
        // may the loop stop. The event center, which the controller refers to, follows with the
        // members.
        OnLoop([this] { tray_.reset(); });
        controller_.reset();
        bus_.Stop();
        loop_.join();
    }

    // Runs fn on the loop and hands its result, or an exception it throws, back to the test
    // thread. The posted lambda refers to the local task, so this must not return before the task
    // ran: after a reported stall, get() still waits. Called from the loop thread it would wait
    // for itself. Since work runs in the order it was posted, an empty fn serves as a barrier for
    // what was posted earlier.
    template <class F>
    auto OnLoop(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        bus_.Post([&task] { task(); });
        EXPECT_EQ(result.wait_for(kStall), std::future_status::ready) << "loop stalled";
        return result.get();
    }

    // The status as the controller's observers hand it over.
    void Feed(const CoreStatus& status) {
        // Goes straight to the tray and past the controller, so the controller still reports a
        // core that has not started, whatever the status says.
        OnLoop([&] { tray_->OnStatus(status); });
    }
    void SetCount(int64_t count) {
        // The change reaches the tray on the loop, before the next posted work.
        controller_->SetNotificationsCount(count);
        OnLoop([] {});
    }

    CoreController& Controller() { return *controller_; }
    // The connection's own name, by which a panel reaches the item without the name it registers.
    const std::string& Unique() const { return unique_; }
    // The name handed to the watcher: with process id 4321 it is
    // "org.kde.StatusNotifierItem-4321-1".
    std::string BusName() {
        return OnLoop([this] { return tray_->BusName(); });
    }

private:
    DesktopBus bus_;
    std::unique_ptr<CoreEventCenter> center_;
    std::unique_ptr<CoreController> controller_;
    std::unique_ptr<TrayItem> tray_;
    std::thread loop_;
    // Belongs to the bus connection, hence the copy in unique_.
    const char* uniqueName_ = nullptr;
    std::string unique_;
};

// One menu item as the panel sees it: every property as text ("true",
// "false", numbers, a shortcut as "Control+q").
struct MenuItem {
    int32_t id = 0;
    std::map<std::string, std::string> props;
    // An absent property and an empty one both give "". A separator without a label therefore
    // reads the same as a line whose text is empty; where the difference counts, look in props.
    std::string Get(const std::string& name) const {
        const auto it = props.find(name);
        return it == props.end() ? std::string() : it->second;
    }
    bool Separator() const { return Get("type") == "separator"; }
    // The protocol's defaults: a property left out is true.
    bool Visible() const { return Get("visible") != "false"; }
    bool Enabled() const { return Get("enabled") != "false"; }
};

// The panel: a connection of its own, calls answered synchronously, the
// item's and the menu's signals recorded by member name.
class Panel {
public:
    // The rules name a path and no sender, so signals at these paths are recorded from any
    // connection on the private bus. The callbacks get this as their user data, so a Panel must
    // stay where it was constructed.
    Panel(const PrivateSessionBus& session, std::string destination)
        : bus_(session.Connect()), destination_(std::move(destination)) {
        EXPECT_NE(bus_, nullptr);
        for (const char* path : {TrayItem::kItemPath, TrayItem::kMenuPath}) {
            const std::string rule = std::string("type='signal',path='") + path + "'";
            EXPECT_GE(sd_bus_add_match(bus_, nullptr, rule.c_str(), &Panel::OnSignal, this), 0);
        }
        // The match is in place at the daemon before anything is changed.
        Settle();
    }
    // The match rules end with the connection, so no callback can reach a Panel that is gone.
    ~Panel() { sd_bus_flush_close_unref(bus_); }

    std::string ItemString(const char* property) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // sd-bus allocates the string and the caller frees it. It stays null when the call fails,
        // which gives "" besides the failed expectation.
        char* value = nullptr;
        const int r = sd_bus_get_property_string(bus_, destination_.c_str(), TrayItem::kItemPath,
                                                 TrayItem::kItemInterface, property, &error, &value);
        EXPECT_GE(r, 0) << property << ": " << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        std::string out = value ? value : "";
        free(value);
        return out;
    }

    std::string ItemObjectPath(const char* property) {
        sd_bus_message* reply = nullptr;
        // Points into the reply, so the text is copied before the reply is released. The "o" makes
        // a property of plain string type fail, which is why ItemString is not used for paths.
        const char* value = nullptr;
        EXPECT_GE(sd_bus_get_property(bus_, destination_.c_str(), TrayItem::kItemPath, TrayItem::kItemInterface,
                                      property, nullptr, &reply, "o"),
                  0);
        if (reply) {
            EXPECT_GE(sd_bus_message_read(reply, "o", &value), 0);
        }
        std::string out = value ? value : "";
        sd_bus_message_unref(reply);
        return out;
    }

    bool AboutToShow(int32_t id = 0) {
        sd_bus_message* reply = nullptr;
        if (!CallMenu("AboutToShow", &reply, "i", id)) return false;
        // sd-bus writes a D-Bus boolean as an int; a bool would be too small for it. True tells
        // the panel to read the layout again, while false can also mean that the call failed.
        int update = 0;
        EXPECT_GE(sd_bus_message_read(reply, "b", &update), 0);
        sd_bus_message_unref(reply);
        return update != 0;
    }
    // The root's children, as GetLayout answers them.
    std::vector<MenuItem> Layout() {
        std::vector<MenuItem> items;
        sd_bus_message* m = nullptr;
        // Parent 0 is the root, depth -1 asks for all levels, and the final 0 is the length of an
        // empty list of names, which asks for every property.
        if (!CallMenu("GetLayout", &m, "iias", 0, -1, 0)) return items;
        uint32_t revision = 0;
        EXPECT_GE(sd_bus_message_read(m, "u", &revision), 0);
        // The reply is a revision followed by one struct for the root: its id, its properties and
        // its children.
        EXPECT_GT(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), 0);
        int32_t root = -1;
        EXPECT_GE(sd_bus_message_read(m, "i", &root), 0);
        EXPECT_EQ(root, 0);
        EXPECT_EQ(ReadProps(m)["children-display"], "submenu");
        EXPECT_GT(sd_bus_message_enter_container(m, 'a', "v"), 0);
        // Each child is a struct of the same shape wrapped in a variant. Entering returns 0 at the
        // end of the array, which ends the loop.
        while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            MenuItem item;
            EXPECT_GT(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), 0);
            EXPECT_GE(sd_bus_message_read(m, "i", &item.id), 0);
            item.props = ReadProps(m);
            // The child's own children are not looked at but have to be consumed, as sd-bus does
            // not leave a container with unread content. The two exits then leave the struct and
            // the variant, in that order.
            EXPECT_GE(sd_bus_message_skip(m, "av"), 0);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            items.push_back(std::move(item));
        }
        sd_bus_message_unref(m);
        return items;
    }
    // The menu after the panel's opening steps.
    std::vector<MenuItem> Open() {
        // The item brings texts and visibility up to date in this call, so a layout read without
        // it can show the state of the previous opening. Tests that want exactly that call
        // Layout() alone.
        AboutToShow();
        return Layout();
    }
    std::map<std::string, std::string> GroupProperties(int32_t id) {
        sd_bus_message* m = nullptr;
        std::map<std::string, std::string> props;
        sd_bus_message* call = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_, &call, destination_.c_str(), TrayItem::kMenuPath,
                                                 TrayItem::kMenuInterface, "GetGroupProperties"),
                  0);
        // The size is in bytes: 4 for the single id. The empty list of names after it asks for all
        // properties.
        EXPECT_GE(sd_bus_message_append_array(call, 'i', &id, sizeof id), 0);
        EXPECT_GE(sd_bus_message_append(call, "as", 0), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        EXPECT_GE(sd_bus_call(bus_, call, 0, &error, &m), 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
        if (!m) return props;
        EXPECT_GT(sd_bus_message_enter_container(m, 'a', "(ia{sv})"), 0);
        // If the item leaves the id out of its answer there is no struct to enter, and the result
        // is empty.
        if (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
            int32_t got = 0;
            EXPECT_GE(sd_bus_message_read(m, "i", &got), 0);
            EXPECT_EQ(got, id);
            props = ReadProps(m);
        }
        sd_bus_message_unref(m);
        return props;
    }
    // False when the item refused the event.
    bool Click(int32_t id) {
        sd_bus_message* reply = nullptr;
        const bool ok = CallMenu("Event", &reply, "isvu", id, "clicked", "s", "", 0u);
        sd_bus_message_unref(reply);
        return ok;
    }
    // Used with id 0, the root, to tell the item that its menu was opened or closed.
    bool MenuEvent(int32_t id, const char* event) {
        sd_bus_message* reply = nullptr;
        const bool ok = CallMenu("Event", &reply, "isvu", id, event, "i", 0, 0u);
        sd_bus_message_unref(reply);
        return ok;
    }

    // Everything the item sent before now has been received and recorded.
    void Settle() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (!destination_.empty()) {
            // D-Bus keeps the order of messages from one sender, so when the answer to the ping is
            // here, every signal the item sent before it is here too. sd_bus_call only queues
            // those; the loop below hands them to OnSignal until nothing is left.
            EXPECT_GE(sd_bus_call_method(bus_, destination_.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &error,
                                         nullptr, ""),
                      0);
        }
        sd_bus_error_free(&error);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }
    // The signals received since the last call.
    std::vector<std::string> TakeSignals() {
        Settle();
        std::vector<std::string> out;
        // The swap empties the record. Tests also call this for that effect alone, so that the
        // next call shows just what their own step caused.
        out.swap(signals_);
        return out;
    }
    sd_bus* Bus() { return bus_; }

private:
    // The arguments go on to a C function with variable arguments, which trusts the signature:
    // each must have the very type its letter names, hence 0u for "u" and a plain int for "i" in
    // the calls.
    template <class... Args>
    bool CallMenu(const char* member, sd_bus_message** reply, const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_, destination_.c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface,
                                         member, &error, reply, types, args...);
        // Written on each call, so it is empty again after a success and refers to the latest call
        // alone.
        lastError_ = error.name ? error.name : "";
        sd_bus_error_free(&error);
        return r >= 0;
    }

    // Reads one dictionary and leaves the message right behind it, so callers must go on with the
    // fields in the order of the signature.
    static std::map<std::string, std::string> ReadProps(sd_bus_message* m) {
        std::map<std::string, std::string> props;
        EXPECT_GT(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            EXPECT_GE(sd_bus_message_read(m, "s", &name), 0);
            const std::string key = name;
            char type = 0;
            const char* contents = nullptr;
            // The type inside the variant has to be known before it can be entered; it then
            // selects the branch that turns the value into text.
            EXPECT_GT(sd_bus_message_peek_type(m, &type, &contents), 0);
            const std::string sig = contents ? contents : "";
            EXPECT_GT(sd_bus_message_enter_container(m, 'v', contents), 0);
            if (sig == "s") {
                const char* s = nullptr;
                sd_bus_message_read(m, "s", &s);
                props[key] = s;
            } else if (sig == "b") {
                int b = 0;
                sd_bus_message_read(m, "b", &b);
                props[key] = b ? "true" : "false";
            } else if (sig == "i") {
                int32_t i = 0;
                sd_bus_message_read(m, "i", &i);
                props[key] = std::to_string(i);
            } else if (sig == "aas") {
                // A shortcut is a list of key presses, each a list of keys. {{"Control", "q"}}
                // becomes "Control+q": the first key gets no plus sign, the later ones do.
                std::string text;
                sd_bus_message_enter_container(m, 'a', "as");
                while (sd_bus_message_enter_container(m, 'a', "s") > 0) {
                    const char* k = nullptr;
                    while (sd_bus_message_read(m, "s", &k) > 0) text += (text.empty() ? "" : "+") + std::string(k);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
                props[key] = text;
            } else {
                // An unexpected type fails the test, yet its value is skipped so that the exits
                // below still work and the rest of the menu can be read.
                ADD_FAILURE() << key << " has type " << sig;
                sd_bus_message_skip(m, contents);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return props;
    }

    // Runs within sd_bus_process on the test thread, so signals_ needs no lock. Returning 0 lets
    // sd-bus go on to other handlers.
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<Panel*>(userdata)->signals_.emplace_back(sd_bus_message_get_member(m) ?: "");
        return 0;
    }

public:
    std::string lastError_;

private:
    sd_bus* bus_ = nullptr;
    std::string destination_;
    std::vector<std::string> signals_;
};

// A watcher that accepts every item.
FakeService::Handler AcceptItems() {
    return [](const FakeService::Call&, sd_bus_message*) { return 0; };
}

SyncCoreError Entry(int32_t type, int64_t code) { return SyncCoreError{type, code, "entry"}; }

// The item's menu in order: what a panel draws of each item.
struct Row {
    bool separator;
    std::string label;
    bool visible;
    bool operator==(const Row&) const = default;
};
// GoogleTest finds this through the namespace of Row and prints rows with it when a comparison
// fails: 'Pause' (hidden) for a hidden item, ---- for a separator.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << (r.separator ? "----" : "'" + r.label + "'") << (r.visible ? "" : " (hidden)");
}
std::vector<Row> Rows(const std::vector<MenuItem>& items) {
    std::vector<Row> rows;
    for (const MenuItem& item : items) rows.push_back({item.Separator(), item.Get("label"), item.Visible()});
    return rows;
}
const MenuItem* ByLabel(const std::vector<MenuItem>& items, const std::string& label) {
    for (const MenuItem& item : items)
        if (item.Get("label") == label) return &item;
    return nullptr;
}

class TrayItemTest : public ::testing::Test {
protected:
    PrivateSessionBus session_;
    // Declared after the session it connects to. It is on the bus before a test makes its tray
    // item, so the item finds a watcher at once.
    FakeService watcher_{session_, kWatcherName, kWatcherPath, AcceptItems()};
};

// ---------------------------------------------------------------- the icon

TEST_F(TrayItemTest, RegistersItsNameWithTheWatcher) {
    TraySide tray(session_);
    ASSERT_TRUE(watcher_.WaitForCalls(1));
    const FakeService::Call call = watcher_.Calls().at(0);
    EXPECT_EQ(call.member, "RegisterStatusNotifierItem");
    EXPECT_EQ(call.strings,
              (std::vector<std::string>{"org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"}));
    // Addressed by the registered name and not by the unique one, so the checks below also show
    // that this name leads to the item.
    Panel panel(session_, tray.BusName());
    EXPECT_EQ(panel.ItemString("IconName"), "tray_default");
    EXPECT_EQ(panel.ItemString("Status"), "Active");
    EXPECT_EQ(panel.ItemObjectPath("Menu"), TrayItem::kMenuPath);
    EXPECT_EQ(panel.ItemString("IconThemePath"), PlatformApi::GetSyncBundle() + "/icons");
    EXPECT_EQ(panel.ItemString("Title"), kAppName);
}

// Each state over the ones below it: error, warning, notifications, paused,
// syncing, then the default.
TEST_F(TrayItemTest, IconNameFollowsThePrecedenceOfTheStates) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    struct Case {
        const char* what;
        bool error, warning;
        int64_t notifications;
        bool paused, syncing;
        const char* icon;
    };
    // From the top each row takes away the state that won the row before, so the next in rank must
    // appear: with errors gone and two notifications waiting, the warning still wins. The rows
    // share one tray, so a state that was not cleared would show in the next row.
    const std::vector<Case> cases = {
        {"all at once", true, true, 2, true, true, "tray_error"},
        {"errors cleared, warnings stay", false, true, 2, true, true, "tray_warning"},
        {"paused with notifications", false, false, 2, true, true, "tray_notification"},
        {"paused", false, false, 0, true, true, "tray_paused"},
        {"syncing", false, false, 0, false, true, "tray_syncing"},
        {"nothing", false, false, 0, false, false, "tray_default"},
        {"an error alone", true, false, 0, false, false, "tray_error"},
    };
    for (const Case& c : cases) {
        CoreStatus s;
        if (c.error) s.errors = {Entry(1, 11)};
        if (c.warning) s.warnings = {Entry(2, 21)};
        s.paused = c.paused;
        s.activeTransfer = c.syncing;
        tray.Feed(s);
        // The count reaches the tray through the controller; it is not part of the status fed
        // above.
        tray.SetCount(c.notifications);
        EXPECT_EQ(panel.ItemString("IconName"), c.icon) << c.what;
        // The state is shown by the main icon alone.
        EXPECT_EQ(panel.ItemString("OverlayIconName"), "") << c.what;
    }
}

// Only whether notifications wait is drawn: a count that stays above zero
// sends nothing.
TEST_F(TrayItemTest, ANotificationCountSignalsOnlyWhenItCrossesZero) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    // From 0 to 3 crosses zero and gives one signal; 3 to 5 and 5 to 1 do not; 1 to 0 crosses
    // back. The exact lists also rule out a second signal for one change.
    tray.SetCount(3);
    EXPECT_EQ(panel.TakeSignals(), (std::vector<std::string>{"NewIcon"}));
    tray.SetCount(5);
    EXPECT_TRUE(panel.TakeSignals().empty());
    tray.SetCount(1);
    EXPECT_TRUE(panel.TakeSignals().empty());
    tray.SetCount(0);
    EXPECT_EQ(panel.TakeSignals(), (std::vector<std::string>{"NewIcon"}));
    EXPECT_EQ(panel.ItemString("IconName"), "tray_default");
}

// ---------------------------------------------------------------- the menu

TEST_F(TrayItemTest, TheMenuTable) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    CoreStatus s;
    s.errorString = "2 errors";
    s.activityState = "Paused by user";
    s.activityUp = "up line";
    s.activityDown = "down line";
    s.paused = true;
    tray.Feed(s);
    // The positions are the same in every test below: 0 is the error line, 2 and 3 the transfers,
    // 4 the state line, 6 Open, 7 Pause and 9 Quit, with separators at 1, 5 and 8. Hidden items
    // keep their place, so the count stays at ten.
    const std::vector<MenuItem> items = panel.Open();
    const std::string open = "Open " + kAppName;
    const std::string quit = "Quit " + kAppName;
    // Paused: the state line instead of the transfer lines; pausing is not
    // allowed by default.
    EXPECT_EQ(Rows(items), (std::vector<Row>{{false, "2 errors", true},
                                             {true, "", true},
                                             {false, "up line", false},
                                             {false, "down line", false},
                                             {false, "Paused by user", true},
                                             {true, "", true},
                                             {false, open, true},
                                             {false, "Pause", false},
                                             {true, "", true},
                                             {false, quit, true}}));
    // Stops the test here if the count is off, since the next lines index up to 9.
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[7].Get("toggle-type"), "checkmark");
    EXPECT_EQ(items[9].Get("shortcut"), "Control+q");

    // Syncing: the transfer lines instead of the state line.
    s.paused = false;
    s.activeTransfer = true;
    tray.Feed(s);
    const std::vector<MenuItem> syncing = panel.Open();
    ASSERT_EQ(syncing.size(), 10u);
    EXPECT_TRUE(syncing[2].Visible());
    EXPECT_TRUE(syncing[3].Visible());
    EXPECT_FALSE(syncing[4].Visible());
    // An empty transfer line is hidden as well.
    s.activityUp.clear();
    tray.Feed(s);
    EXPECT_FALSE(panel.Open()[2].Visible());
}

TEST_F(TrayItemTest, BeforeTheCoreStartedOnlyQuitMayBeChosen) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    CoreStatus s;
    s.errorString = "1 errors";
    s.activityState = "Last synced now";
    tray.Feed(s);
    // The fed status has texts like that of a running core, but what counts for the menu is the
    // controller, which has seen no core.
    ASSERT_FALSE(tray.Controller().IsCoreStarted());
    const std::vector<MenuItem> items = panel.Open();
    ASSERT_EQ(items.size(), 10u);
    for (const MenuItem& item : items) {
        if (item.Separator()) continue;
        EXPECT_EQ(item.Enabled(), item.Get("label") == "Quit " + kAppName) << item.Get("label");
    }
    // The same answer item by item.
    EXPECT_EQ(panel.GroupProperties(items[0].id)["enabled"], "false");
    EXPECT_EQ(panel.GroupProperties(items[9].id)["enabled"], "true");

    // While the core shuts down nothing may be chosen, and the item says so.
    s.shuttingDown = true;
    // Discards the signals of the steps so far, so that the list below belongs to the shutdown
    // alone.
    panel.TakeSignals();
    tray.Feed(s);
    const std::vector<std::string> signals = panel.TakeSignals();
    // Looks for the two signals without fixing their order or ruling out others.
    EXPECT_NE(std::find(signals.begin(), signals.end(), "NewStatus"), signals.end());
    EXPECT_NE(std::find(signals.begin(), signals.end(), "ItemsPropertiesUpdated"), signals.end());
    EXPECT_EQ(panel.ItemString("Status"), "Passive");
    // Quit, the one item that could be chosen before, is disabled now as well.
    EXPECT_FALSE(panel.Open()[9].Enabled());
}

// The first line goes, its separator stays: the menu begins with a separator.
// The line comes back with the next error.
TEST_F(TrayItemTest, AnEmptyErrorTextHidesTheFirstItemNotItsSeparator) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    CoreStatus s;
    s.activityState = "Last synced now";
    tray.Feed(s);
    std::vector<MenuItem> items = panel.Open();
    ASSERT_EQ(items.size(), 10u);
    EXPECT_FALSE(items[0].Visible());
    EXPECT_TRUE(items[1].Separator());
    EXPECT_TRUE(items[1].Visible());

    s.errorString = "1 errors";
    tray.Feed(s);
    // The opening above had the line hidden, so this one finds a visibility that differs from what
    // the panel last read and answers true. The second call below compares with this one and
    // answers false.
    EXPECT_TRUE(panel.AboutToShow());  // visibility changed: the panel reloads
    items = panel.Layout();
    EXPECT_TRUE(items[0].Visible());
    EXPECT_EQ(items[0].Get("label"), "1 errors");
    EXPECT_FALSE(panel.AboutToShow());  // nothing changed since
}

// While the menu is open the live lines change in place; their visibility
// waits for the next opening.
TEST_F(TrayItemTest, LiveLinesUpdateWhileTheMenuIsOpen) {
    TraySide tray(session_);
    Panel panel(session_, tray.Unique());
    CoreStatus s;
    s.activeTransfer = true;
    s.activityUp = "up 1";
    s.activityDown = "down 1";
    tray.Feed(s);
    panel.Open();
    // From this event on the item treats its menu as being on screen and announces changed texts
    // by itself.
    ASSERT_TRUE(panel.MenuEvent(0, "opened"));
    panel.TakeSignals();
    s.activityUp = "up 2";
    s.activityDown.clear();
    tray.Feed(s);
    // A single signal for both changed lines and none for the layout: the panel redraws the texts
    // and keeps the menu's shape.
    EXPECT_EQ(panel.TakeSignals(), (std::vector<std::string>{"ItemsPropertiesUpdated"}));
    // Layout() and not Open(), because AboutToShow would bring the visibility up to date and hide
    // the emptied line that the checks below expect to see.
    std::vector<MenuItem> items = panel.Layout();
    EXPECT_EQ(items[2].Get("label"), "up 2");
    EXPECT_EQ(items[3].Get("label"), "");
    EXPECT_TRUE(items[3].Visible());

    ASSERT_TRUE(panel.MenuEvent(0, "closed"));
    s.activityUp = "up 3";
    tray.Feed(s);
    // With the menu closed a new status is kept back: no signal is sent and the layout still gives
    // the old text until the next AboutToShow.
    EXPECT_TRUE(panel.TakeSignals().empty());
    EXPECT_EQ(panel.Layout()[2].Get("label"), "up 2");
    items = panel.Open();
    EXPECT_EQ(items[2].Get("label"), "up 3");
    EXPECT_FALSE(items[3].Visible());
}

TEST_F(TrayItemTest, QuitRunsTheShellsCommandAndDisabledItemsRunNothing) {
    int quits = 0;
    int opens = 0;
    TrayCommands commands;
    // The commands run on the loop thread and write to locals of the test. The locals are declared
    // before the tray and so outlive it, and they are read only after a barrier on the loop.
    commands.quit = [&] { ++quits; };
    commands.openUI = [&] { ++opens; };
    TraySide tray(session_, commands);
    Panel panel(session_, tray.Unique());
    const std::vector<MenuItem> items = panel.Open();
    ASSERT_EQ(items.size(), 10u);
    // The call succeeds although the item is disabled; that nothing ran shows in the counter
    // below.
    EXPECT_TRUE(panel.Click(items[6].id));  // "Open": not before the core started
    EXPECT_TRUE(panel.Click(items[9].id));
    tray.OnLoop([] {});  // the commands run after the reply
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(opens, 0);
}

// The group forms of Event and AboutToShow: the known ids are handled, the
// unknown ones answered back.
TEST_F(TrayItemTest, GroupCallsHandleTheKnownIdsAndReportTheOthers) {
    int quits = 0;
    TrayCommands commands;
    commands.quit = [&] { ++quits; };
    TraySide tray(session_, commands);
    Panel panel(session_, tray.Unique());
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Each of the two entries is an id, an event name, a variant given as type and value, and a
    // time stamp. 77 is unknown; 10 is Quit, since ids start at 1 and are one more than the
    // position in the layout.
    ASSERT_GE(sd_bus_call_method(panel.Bus(), tray.Unique().c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface,
                                 "EventGroup", &error, &reply, "a(isvu)", 2, 77, "clicked", "s", "", 0u, 10, "clicked",
                                 "s", "", 0u),
              0)
        << (error.message ? error.message : "");
    const void* ids = nullptr;
    size_t size = 0;
    ASSERT_GE(sd_bus_message_read_array(reply, 'i', &ids, &size), 0);
    // The size is in bytes, so 4 bytes make one id. The array lies inside the reply and is copied
    // before the reply is released.
    EXPECT_EQ(std::vector<int32_t>(static_cast<const int32_t*>(ids), static_cast<const int32_t*>(ids) + size / 4),
              (std::vector<int32_t>{77}));
    sd_bus_message_unref(reply);
    tray.OnLoop([] {});
    EXPECT_EQ(quits, 1);

    // Only unknown ids: refused as a whole.
    EXPECT_LT(sd_bus_call_method(panel.Bus(), tray.Unique().c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface,
                                 "EventGroup", &error, nullptr, "a(isvu)", 1, 77, "clicked", "s", "", 0u),
              0);
    sd_bus_error_free(&error);

    reply = nullptr;
    ASSERT_GE(sd_bus_call_method(panel.Bus(), tray.Unique().c_str(), TrayItem::kMenuPath, TrayItem::kMenuInterface,
                                 "AboutToShowGroup", &error, &reply, "ai", 2, 0, 99),
              0);
    std::vector<std::vector<int32_t>> lists;
    // The answer holds two arrays one after the other: first the ids that need an update, then the
    // ids the item does not know.
    for (int i = 0; i < 2; ++i) {
        ASSERT_GE(sd_bus_message_read_array(reply, 'i', &ids, &size), 0);
        lists.emplace_back(static_cast<const int32_t*>(ids), static_cast<const int32_t*>(ids) + size / 4);
    }
    sd_bus_message_unref(reply);
    // The first opening computes the visibility: an update for the root.
    EXPECT_EQ(lists, (std::vector<std::vector<int32_t>>{{0}, {99}}));
    // The group call has already computed the visibility, so the plain call right after it has
    // nothing to report.
    EXPECT_FALSE(panel.AboutToShow());
    EXPECT_EQ(quits, 1);
}

// ---------------------------------------------------------------- the watcher

TEST(TrayWatcherTest, WithoutAWatcherOnlyTheLineThenAWatcherThatComesGetsTheItem) {
    PrivateSessionBus session;
    LineCapture log;
    TraySide tray(session);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !log.Matching("[UI] No status notifier watcher").empty(); }, kStall));
    Panel panel(session, tray.Unique());
    panel.Settle();
    // The exact list shows that the missing watcher is reported once and that nothing else was
    // logged under this tag.
    EXPECT_EQ(
        log.Matching("[UI]"),
        (std::vector<std::string>{"[UI] No status notifier watcher on the session bus: no tray item until one comes"}));
    // The item holds its name on the bus even while nobody has it registered.
    EXPECT_TRUE(NameHasOwner(panel.Bus(), tray.BusName()));

    FakeService watcher(session, kWatcherName, kWatcherPath, AcceptItems());
    // The test does nothing to the tray in between: the appearance of the watcher's name alone
    // must cause the registration.
    ASSERT_TRUE(watcher.WaitForCalls(1));
    EXPECT_EQ(watcher.Calls().at(0).strings, (std::vector<std::string>{tray.BusName()}));
}

TEST(TrayWatcherTest, AWatcherThatLeavesAndReturnsGetsTheItemAgain) {
    PrivateSessionBus session;
    auto watcher = std::make_unique<FakeService>(session, kWatcherName, kWatcherPath, AcceptItems());
    TraySide tray(session);
    ASSERT_TRUE(watcher->WaitForCalls(1));
    // Gives up the watcher's name. The next service starts with an empty list of calls, so the
    // call it waits for is a new registration and not the first one.
    watcher.reset();
    FakeService returned(session, kWatcherName, kWatcherPath, AcceptItems());
    ASSERT_TRUE(returned.WaitForCalls(1));
    EXPECT_EQ(returned.Calls().at(0).member, "RegisterStatusNotifierItem");
    EXPECT_EQ(returned.Calls().at(0).strings, (std::vector<std::string>{tray.BusName()}));
}

// ---------------------------------------------------------------- on a running core

class TrayOnCoreTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The storage path is shared by the whole process, so the old value is kept and put back
        // in TearDown for the tests that follow.
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        // Borrowed: the core is created and destroyed through SyncManager, and this pointer only
        // tells TearDown that there is one.
        core_ = SyncManager::syncManager;
        ASSERT_TRUE(core_->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(SyncManager::IsStarted());
    }
    void TearDown() override {
        // The tray's controller works with the core, so it has to go while the core still exists.
        tray_.reset();
        // GoogleTest calls TearDown even after a failed assertion in SetUp, which can happen
        // before the core was created.
        if (core_ != nullptr) SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    // Read under the core lock: the core thread changes it.
    bool PausedBy(SuspendState::Source source) {
        CoreLockGuard lock;
        return core_->GetPauseState().Has(source);
    }
    void AllowPause() {
        CoreLockGuard lock;
        // The controller learns of the changed setting later and on its own, so tests wait for
        // CanPause() after this.
        core_->GetCoreSettings()->Set<bool>(tsid::allow_pause_from_ui, true);
    }
    // The menu once the status shows what pred asks for.
    std::vector<MenuItem> OpenWhen(Panel& panel, const std::function<bool(const std::vector<MenuItem>&)>& pred) {
        std::vector<MenuItem> items;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                // Each try opens the menu anew, because toggle state and visibility are brought up
                // to date on opening. After a time-out the last menu read is returned and the
                // failure is already recorded.
                items = panel.Open();
                return pred(items);
            },
            kStall));
        return items;
    }

    testsupport::TempDir storage_{"tray-core-storage-"};
    std::string previousStorage_;
    SyncManager* core_ = nullptr;
    PrivateSessionBus session_;
    // Declared after the session, so that the tray's connection goes before the bus it is on.
    std::unique_ptr<TraySide> tray_;
};

TEST_F(TrayOnCoreTest, PauseIsAbsentUntilAllowedAndAClickPausesFromTheUserInterface) {
    tray_ = std::make_unique<TraySide>(session_);
    Panel panel(session_, tray_->Unique());
    // One more than the item's position, 7, as the assertion below confirms.
    const int32_t pauseId = 8;
    std::vector<MenuItem> items = panel.Open();
    ASSERT_EQ(items.size(), 10u);
    ASSERT_EQ(items[7].id, pauseId);
    EXPECT_FALSE(items[7].Visible());
    // A hidden item is not chosen, whoever sends the click.
    EXPECT_TRUE(panel.Click(pauseId));
    tray_->OnLoop([] {});
    EXPECT_FALSE(PausedBy(SuspendState::kAnySource));

    AllowPause();
    // Only when the controller has noticed the setting does the next opening show the item.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return tray_->Controller().CanPause(); }, kStall));
    items = panel.Open();
    EXPECT_TRUE(items[7].Visible());
    EXPECT_TRUE(items[7].Enabled());
    EXPECT_EQ(items[7].Get("toggle-state"), "0");

    ASSERT_TRUE(panel.Click(pauseId));
    // The click is answered before the core has paused: the command still has to pass from the bus
    // loop through the controller to the core, so the result is waited for.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PausedBy(SuspendState::kUserPause); }, kStall));
    // The way back: the paused core's status has to reach the tray before the check mark appears.
    OpenWhen(panel, [](const std::vector<MenuItem>& m) { return m[7].Get("toggle-state") == "1"; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return panel.ItemString("IconName") == "tray_paused"; }, kStall));

    // Paused from the user interface, the same item resumes.
    ASSERT_TRUE(panel.Click(pauseId));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !PausedBy(SuspendState::kAnySource); }, kStall));
    OpenWhen(panel, [](const std::vector<MenuItem>& m) { return m[7].Get("toggle-state") == "0"; });
}

TEST_F(TrayOnCoreTest, AnEventForAnUnknownItemChangesNothing) {
    // With pausing allowed, a click that wrongly landed on the Pause item would have an effect;
    // otherwise it would be ignored and the test would prove little.
    AllowPause();
    tray_ = std::make_unique<TraySide>(session_);
    Panel panel(session_, tray_->Unique());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return tray_->Controller().CanPause(); }, kStall));
    const std::vector<MenuItem> before = panel.Open();
    panel.TakeSignals();
    // 11 is the first id after the last item, whose id is 10; the others are a negative id and one
    // far out of range.
    for (int32_t id : {11, -1, 1000}) {
        EXPECT_FALSE(panel.Click(id)) << id;
        EXPECT_EQ(panel.lastError_, "org.freedesktop.DBus.Error.InvalidArgs") << id;
    }
    tray_->OnLoop([] {});
    EXPECT_FALSE(PausedBy(SuspendState::kAnySource));
    EXPECT_TRUE(panel.TakeSignals().empty());
    // Read without AboutToShow, so that the comparison shows what the refused events left behind
    // and not the result of a new opening.
    const std::vector<MenuItem> after = panel.Layout();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].props, before[i].props) << i;
}

}  // namespace tray_item_test
