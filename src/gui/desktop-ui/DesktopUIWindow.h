#pragma once
// A window of the desktop UI, as the platform's window opener makes it
// (PlatformApi::ShowDesktopWindow), and the listener that hears it close.
//
// Lifetime: the opener owns its windows. A window stays a valid object after
// it closed until its opener goes, so that a caller who copied the pointer
// under the desktop UI's lock may still call it; a closed window does nothing.
//
// Threads: every operation may run on any thread; a window serialises itself.

#include <cstdint>
#include <string>

#include "util/SyncPlatformApi.h"

class SyncUIEventCallbackListener;
class DesktopUIWindow;

class DesktopUIWindowListener {
public:
    // The window is about to close; called once, before Close returns.
    virtual void OnWindowClosed(DesktopUIWindow* window) = 0;
    virtual ~DesktopUIWindowListener() = default;
};

class DesktopUIWindow {
public:
    virtual ~DesktopUIWindow() = default;
    // Brings the window to the user.
    virtual void Activate() = 0;
    // The page's receiver of events (OnEvent); never null.
    virtual SyncUIEventCallbackListener* GetJSApi() = 0;
    // Tells the listener, then closes; nothing once closed.
    virtual void Close() = 0;
    // Zero width and height when the window has no frame of its own.
    virtual void GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) = 0;
};

// What every opener's window keeps: its description as opened and the
// listener it tells when it closes.
class SyncWindowController : public DesktopUIWindow {
public:
    SyncWindowController(const DesktopWindowInfo& info, DesktopUIWindowListener* listener)
        : info_(info), listener_(listener) {}

    const DesktopWindowInfo& GetInfo() const { return info_; }

protected:
    DesktopUIWindowListener* Listener() const { return listener_; }

private:
    const DesktopWindowInfo info_;
    DesktopUIWindowListener* const listener_;
};
