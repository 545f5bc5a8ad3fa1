#pragma once
// What the tray item shows, as an icon name of the shipped icon theme: one
// image per state, the first that holds of error, warning, pending
// notifications, paused, syncing. The tray item feeds the core's state in
// through the setters and republishes the name when it changes.
//
// Threads: the shell's loop only (the tray item owns it there).

#include <cstdint>
#include <string>

class TrayIcon {
public:
    void SetPaused(bool paused) { paused_ = paused; }
    void SetError(bool error) { error_ = error; }
    void SetWarning(bool warning) { warning_ = warning; }
    void SetSyncing(bool syncing) { syncing_ = syncing; }
    // Only whether notifications wait matters: 3 and 5 show the same image.
    void SetNotificationsCount(int64_t count) { notification_ = count > 0; }
    std::string IconName() const;

private:
    bool paused_ = false;
    bool error_ = false;
    bool warning_ = false;
    bool notification_ = false;
    bool syncing_ = false;
};
