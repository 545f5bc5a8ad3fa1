#pragma once
// A user's keyboard on an X display of the test's: finds a top-level window
// by its title, gives it the input focus (there is no window manager) and
// types into it through XTest, as real key presses reach it. The X headers
// stay in XKeyboard.cpp: their macros would reach the tests batched after.
//
// Threads: one test thread owns the object.

#include <X11/keysym.h>

#include <string>

namespace testsupport {

class XKeyboard {
public:
    // An X window and a key symbol, as Xlib numbers them.
    using WindowId = unsigned long;
    using Key = unsigned long;

    explicit XKeyboard(const std::string& display);
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    bool Connected() const { return display_ != nullptr; }
    // A viewable top-level window whose title is title; 0 when none.
    WindowId FindWindow(const std::string& title);
    // The number of viewable top-level windows.
    int ViewableWindows();
    void Focus(WindowId window);
    // One key, with Alt or Shift held when asked.
    void Press(Key key, bool alt = false, bool shift = false);
    // Printable ASCII and new lines.
    void Type(const std::string& text);

private:
    void* display_;
};

}  // namespace testsupport
