#pragma once
// What the shell asks before it quits on the desktop road: whether other
// programs keep files of a mounted on-demand volume open, since quitting
// would pull the files from under them.
//
// Entry point: the shell calls Check at quit, on the loop, and quits when
// the completion answers true; false keeps the agent running. When nobody
// holds a file the completion runs at once (on the loop, after a check) and
// no notification is shown. Otherwise one notification, "Force Quit Agent",
// lists the programs, one line per process (two processes of one program are
// two lines), with the actions "Force Quit" (100: quit) and "Keep running"
// (0). The list is read again every 2 s and the notification replaced in
// place (replaces_id); once a check finds nobody, the notification is closed
// and the quit goes on, as with 100. Closing the notification otherwise
// keeps the agent running, as closing the window would.
//
// A check that fails or cannot finish is never taken for "nobody holds a
// file": the user is asked all the same (the text says the programs could
// not be found out) and the checks go on. Without a notification server the
// question cannot be asked: one line, and the quit waits until a check finds
// nobody.
//
// Only the connection that answered Notify can answer the question: any
// program on the session bus can send the notification signals.
//
// Threads: every call, and the completion, on the bus's loop. Each check runs
// on a thread of its own (it may take seconds; see
// FuseVolume::GetAppsAccessingToFuse) and hands its list to the loop. The
// bus must outlive the object; a check still running when the object goes
// finds nobody to tell.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/strategy/FuseVolume.h"
#include "desktop/DesktopBus.h"

class AppsPreventingShutdown {
public:
    static constexpr int32_t kQuit = 100;
    static constexpr int32_t kKeepRunning = 0;
    static constexpr std::chrono::milliseconds kRecheck{2000};

    // Runs on a thread of its own; may block for seconds and may throw.
    using AppsCheck = std::function<FuseVolume::AppsAccessingResult()>;
    using Done = std::function<void(bool quit)>;

    // check: the processes that hold files; by default those of every
    // mounted volume. Watches the notification server's signals.
    explicit AppsPreventingShutdown(DesktopBus& bus, AppsCheck check = AppsCheck());
    ~AppsPreventingShutdown();
    AppsPreventingShutdown(const AppsPreventingShutdown&) = delete;
    AppsPreventingShutdown& operator=(const AppsPreventingShutdown&) = delete;

    // Starts a check at once; a call while one question is open is answered
    // with it.
    void Check(Done done);
    bool Asking() const { return !waiting_.empty(); }

    // The executable of each process in the list's order (ascending process
    // id): its /proc link, else the list's name, else "(unknown)".
    static std::vector<std::string> AppPaths(const FuseVolume::AppsAccessing& apps);

private:
    struct Link;

    void StartCheck();
    void OnChecked(uint64_t run, std::vector<std::string> apps, bool complete);
    void Ask(const std::vector<std::string>& apps, bool complete);
    void OnNotifyReply(uint64_t run, sd_bus_message* reply, const sd_bus_error* error);
    void OnActionInvoked(sd_bus_message* signal);
    void OnClosed(sd_bus_message* signal);
    bool FromServer(sd_bus_message* signal, uint32_t id) const;
    void ScheduleRecheck();
    static int OnTimer(sd_event_source* source, uint64_t usec, void* self);
    void Finish(bool quit);

    DesktopBus& bus_;
    AppsCheck check_;
    std::vector<Done> waiting_;
    // Bumped by every finished question: late answers of its checks and its
    // notification find another run.
    uint64_t run_ = 0;
    std::optional<uint32_t> shownId_;
    std::string server_;  // unique name of the connection that answered Notify
    bool notifyInFlight_ = false;
    bool noServerSaid_ = false;
    sd_event_source* timer_ = nullptr;
    BusSlot actionMatch_;
    BusSlot closedMatch_;
    std::shared_ptr<Link> link_;
    // Replies and posted answers that arrive after the object is gone find
    // it no more.
    std::shared_ptr<AppsPreventingShutdown*> alive_;
};
