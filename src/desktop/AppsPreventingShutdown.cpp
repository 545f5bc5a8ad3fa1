/*
 * Finds the programs that hold files of mounted volumes and asks the user, through a desktop
 * notification, whether to quit anyway. Check queues a callback and StartCheck scans on a detached
 * thread, which posts the result back to the loop. OnChecked then either finishes or asks and sets
 * a timer for another scan, until an answer, a dismissal or an empty complete scan leads to
 * Finish. Apart from the scan and the Link it shares, all state belongs to the loop, and run_
 * tells results of a settled question from current ones.
 */
#include "desktop/AppsPreventingShutdown.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "util/print/LogPrint.h"

namespace holders {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Quorbel Agent";
constexpr const char* kTitle = "Force Quit Agent";
constexpr const char* kInformative =
    "These apps are preventing the Orvanti Quorbel Agent from shutting down. Please close all the apps listed here "
    "and shut down the Agent again.";
constexpr const char* kUnknown =
    "The Orvanti Quorbel Agent could not find out which apps use the files of its volumes. Please close the apps "
    "that use them and shut down the Agent again.";
constexpr const char* kWarning = "If you force quit the Agent, any unsaved changes will be lost.";
constexpr const char* kForceQuitLabel = "Force Quit";
constexpr const char* kKeepRunningLabel = "Keep running";
constexpr const char* kUnknownApp = "(unknown)";
// NotificationClosed's reason when CloseNotification closed it.
constexpr uint32_t kClosedByCall = 3;
// Critical: the server keeps it until the user answers.
constexpr uint8_t kUrgencyCritical = 2;

FuseVolume::AppsAccessingResult EveryMountedVolume() { return FuseVolume::GetAppsAccessingToFuse(std::string()); }

}  // namespace holders

// The checks' way back to the loop: cleared when the object goes, so that a
// check that ends later posts to no bus.
struct AppsPreventingShutdown::Link {
    // Held by the check thread across its test of bus and the Post, and by the destructor while it
    // clears bus, so the bus cannot be dropped between the two.
    std::mutex mutex;
    DesktopBus* bus = nullptr;
};

// ---------------------------------------------------------------- check thread

std::vector<std::string> AppsPreventingShutdown::AppPaths(const FuseVolume::AppsAccessing& apps) {
    // Gives one entry for each process in the scan, so two processes of the same program appear
    // twice.
    std::vector<std::string> paths;
    paths.reserve(apps.size());
    for (const auto& [pid, name] : apps) {
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        char buffer[PATH_MAX];
        // readlink does not end the text with a null byte, so the path is built from the returned
        // length.
        const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
        if (n > 0) {
            paths.emplace_back(buffer, static_cast<size_t>(n));
        } else {
            // Another user's process, or one that ended since the scan.
            paths.push_back(name.empty() ? holders::kUnknownApp : name);
        }
    }
    return paths;
}

// ---------------------------------------------------------------- the loop

AppsPreventingShutdown::AppsPreventingShutdown(DesktopBus& bus, AppsCheck check)
    : bus_(bus),
      check_(check ? std::move(check) : AppsCheck(&holders::EveryMountedVolume)),
      link_(std::make_shared<Link>()),
      alive_(std::make_shared<AppsPreventingShutdown*>(this)) {
    link_->bus = &bus_;
    actionMatch_ = bus_.MatchSignal(holders::kPath, holders::kInterface, "ActionInvoked",
                                    [this](sd_bus_message* signal) { OnActionInvoked(signal); });
    closedMatch_ = bus_.MatchSignal(holders::kPath, holders::kInterface, "NotificationClosed",
                                    [this](sd_bus_message* signal) { OnClosed(signal); });
}

AppsPreventingShutdown::~AppsPreventingShutdown() {
    {
        // Waits for a check thread that is posting right now. Callbacks already posted find alive_
        // expired and do nothing.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->bus = nullptr;
    }
    // timer_ is null when no recheck was ever scheduled, and sd-event accepts that.
    sd_event_source_disable_unref(timer_);
}

void AppsPreventingShutdown::Check(Done done) {
    // Only the first caller starts a scan; later ones join the open question and get the same
    // answer from Finish.
    const bool first = waiting_.empty();
    waiting_.push_back(std::move(done));
    if (first) StartCheck();
}

void AppsPreventingShutdown::StartCheck() {
    const uint64_t run = run_;
    std::weak_ptr<AppsPreventingShutdown*> alive = alive_;
    std::shared_ptr<Link> link = link_;
    // Builds the callback that the loop will run. It holds a weak reference and the run number
    // instead of this, so it can arrive after the object is gone or the question is settled.
    const auto deliver = [alive, run](std::vector<std::string> apps, bool complete) {
        return [alive, run, apps = std::move(apps), complete]() mutable {
            if (const auto self = alive.lock()) (*self)->OnChecked(run, std::move(apps), complete);
        };
    };
    try {
        // Detached, so the destructor need not wait for a slow scan. The thread therefore works on
        // copies of check_ and link_ and never touches the object.
        std::thread([check = check_, link, deliver] {
            std::vector<std::string> apps;
            // Stays false when the check throws, so a failure reaches OnChecked as an incomplete
            // scan and the user is asked.
            bool complete = false;
            try {
                const FuseVolume::AppsAccessingResult found = check();
                apps = AppPaths(found.apps);
                complete = found.complete;
            } catch (const std::exception& e) {
                LogPrint(LOG_UI, "[UI] The check for apps holding files failed: %s", e.what());
            }
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->bus) link->bus->Post(deliver(std::move(apps), complete));
        }).detach();
    } catch (const std::system_error& e) {
        LogPrint(LOG_UI, "[UI] The check for apps holding files did not start: %s", e.what());
        // Posted instead of called directly, so Check returns before any callback can run, as it
        // does after a normal scan.
        bus_.Post(deliver({}, false));
    }
}

void AppsPreventingShutdown::OnChecked(uint64_t run, std::vector<std::string> apps, bool complete) {
    // Drops the result of a scan begun for an earlier question. If a scan started with run_ at 4
    // and Finish has since made it 5, its list no longer matters, even when a new question is
    // open.
    if (run != run_ || waiting_.empty()) return;
    // An empty list alone is not enough: an incomplete scan may have missed a program, so that
    // case asks too.
    if (complete && apps.empty()) {
        Finish(true);
        return;
    }
    Ask(apps, complete);
    // Scheduled even when Ask shows nothing, so the quit can still go on once the programs are
    // closed.
    ScheduleRecheck();
}

void AppsPreventingShutdown::Ask(const std::vector<std::string>& apps, bool complete) {
    // One Notify at a time: a second one before the first is answered would
    // show a second notification instead of replacing the first.
    if (notifyInFlight_) return;
    // Two programs give the text, a blank line, one program on each line, another blank line and
    // the warning.
    std::string body = complete ? holders::kInformative : holders::kUnknown;
    if (!apps.empty()) body += "\n";
    for (const std::string& app : apps) body += "\n" + app;
    body += "\n\n";
    body += holders::kWarning;
    const std::string quitKey = std::to_string(kQuit);
    const std::string keepKey = std::to_string(kKeepRunning);
    // Passing the id already shown makes the server update that notification in place; 0 asks for
    // a new one.
    const uint32_t replaces = shownId_.value_or(0);
    const uint64_t run = run_;
    std::weak_ptr<AppsPreventingShutdown*> alive = alive_;
    notifyInFlight_ = bus_.Call(
        holders::kService, holders::kPath, holders::kInterface, "Notify",
        [&](sd_bus_message* call) {
            // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (0: never)
            int r =
                sd_bus_message_append(call, "susss", holders::kAppName, replaces, "", holders::kTitle, body.c_str());
            // The array holds pairs of key and label, so the 4 strings make two buttons; the keys
            // come back in ActionInvoked.
            if (r >= 0)
                r = sd_bus_message_append(call, "as", 4, quitKey.c_str(), holders::kForceQuitLabel, keepKey.c_str(),
                                          holders::kKeepRunningLabel);
            if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "urgency", "y", holders::kUrgencyCritical);
            if (r >= 0) r = sd_bus_message_append(call, "i", 0);
            return r;
        },
        [alive, run](sd_bus_message* reply, const sd_bus_error* error) {
            if (const auto self = alive.lock()) (*self)->OnNotifyReply(run, reply, error);
        });
    // No reply will come when the call could not be made. The flag keeps the message from being
    // logged again at each recheck.
    if (!notifyInFlight_ && !noServerSaid_) {
        noServerSaid_ = true;
        LogPrintAlways(
            "[UI] Apps hold files of a volume; without a connection to the session bus the agent quits "
            "once they are closed");
    }
}

void AppsPreventingShutdown::OnNotifyReply(uint64_t run, sd_bus_message* reply, const sd_bus_error* error) {
    // Cleared before anything else, whatever the reply holds or whichever question it belongs to;
    // otherwise Ask would never notify again.
    notifyInFlight_ = false;
    uint32_t id = 0;
    if (!reply || sd_bus_message_read(reply, "u", &id) < 0) {
        if (!noServerSaid_) {
            noServerSaid_ = true;
            LogPrintAlways(
                "[UI] Apps hold files of a volume; no notification server asks whether to force the "
                "quit (%s): the agent quits once they are closed",
                error && error->name ? error->name : "unreadable reply");
        }
        return;
    }
    const char* sender = sd_bus_message_get_sender(reply);
    // Finish could not close this notification because its id was not known yet.
    if (run != run_ || waiting_.empty()) {
        // The question was settled meanwhile: take the late notification away.
        bus_.Call(
            holders::kService, holders::kPath, holders::kInterface, "CloseNotification",
            [id](sd_bus_message* call) { return sd_bus_message_append(call, "u", id); }, nullptr);
        return;
    }
    shownId_ = id;
    // Remembers the connection that answered, since FromServer accepts signals from that sender
    // alone. With no sender the field is empty and every signal is refused.
    server_ = sender ? sender : "";
}

bool AppsPreventingShutdown::FromServer(sd_bus_message* signal, uint32_t id) const {
    // Signals reach every listener on the session bus, including those about other programs'
    // notifications, so the id must match the one shown for an open question.
    if (waiting_.empty() || !shownId_ || *shownId_ != id || server_.empty()) return false;
    const char* sender = sd_bus_message_get_sender(signal);
    return sender && server_ == sender;
}

void AppsPreventingShutdown::OnActionInvoked(sd_bus_message* signal) {
    // Checked before reading, so a signal of another shape is ignored; a null signature counts as
    // empty.
    if (strcmp(sd_bus_message_get_signature(signal, 1) ?: "", "us") != 0) return;
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(signal, "us", &id, &action) < 0 || !action) return;
    if (!FromServer(signal, id)) return;
    // The keys are the decimal numbers that Ask sent. Another key leaves the question open.
    if (std::to_string(kQuit) == action) {
        Finish(true);
    } else if (std::to_string(kKeepRunning) == action) {
        Finish(false);
    }
}

void AppsPreventingShutdown::OnClosed(sd_bus_message* signal) {
    if (strcmp(sd_bus_message_get_signature(signal, 1) ?: "", "uu") != 0) return;
    uint32_t id = 0;
    uint32_t reason = 0;
    if (sd_bus_message_read(signal, "uu", &id, &reason) < 0) return;
    // A close made through CloseNotification is not the user's answer and must not cancel the
    // quit.
    if (!FromServer(signal, id) || reason == holders::kClosedByCall) return;
    // Dismissed (or expired) without an answer: as closing the window.
    shownId_.reset();
    // With shownId_ already empty, Finish does not ask the server to close a notification that is
    // gone.
    Finish(false);
}

void AppsPreventingShutdown::ScheduleRecheck() {
    const uint64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(kRecheck).count();
    // The one-shot source is reused: after firing it is off, so it needs both a new time and
    // enabling again.
    if (timer_) {
        uint64_t now = 0;
        sd_event_now(bus_.Event(), CLOCK_MONOTONIC, &now);
        sd_event_source_set_time(timer_, now + usec);
        sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
        return;
    }
    if (sd_event_add_time_relative(bus_.Event(), &timer_, CLOCK_MONOTONIC, usec, 0, &OnTimer, this) < 0) {
        // Without a timer the question stays open, but only the user's answer or a scan already
        // running can settle it.
        timer_ = nullptr;
        LogPrintAlways("[UI] The check for apps holding files cannot be repeated: no timer");
    }
}

int AppsPreventingShutdown::OnTimer(sd_event_source* /*source*/, uint64_t /*usec*/, void* self) {
    auto* me = static_cast<AppsPreventingShutdown*>(self);
    // Returns nothing to sd-event but 0, as a negative value would disable the source.
    if (!me->waiting_.empty()) me->StartCheck();
    return 0;
}

// Settles the question for all waiting callers. The state is reset before the callbacks run, so
// one that calls Check again opens a fresh question.
void AppsPreventingShutdown::Finish(bool quit) {
    if (timer_) sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
    if (shownId_) {
        const uint32_t id = *shownId_;
        bus_.Call(
            holders::kService, holders::kPath, holders::kInterface, "CloseNotification",
            [id](sd_bus_message* call) { return sd_bus_message_append(call, "u", id); }, nullptr);
    }
    shownId_.reset();
    server_.clear();
    // Makes scans and Notify replies still under way count as late.
    ++run_;
    // Moved to a local list, so a callback that adds to waiting_ does not disturb the loop below.
    std::vector<Done> done = std::move(waiting_);
    waiting_.clear();
    LogPrint(LOG_UI, "[UI] Apps preventing shutdown: %d", quit ? kQuit : kKeepRunning);
    for (Done& fn : done) {
        if (fn) fn(quit);
    }
}
