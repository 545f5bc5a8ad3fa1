#include "support/XKeyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testsupport {

namespace {

Display* D(void* display) { return static_cast<Display*>(display); }

// The viewable top-level windows.
std::vector<Window> Viewable(Display* display) {
    std::vector<Window> out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            out.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return out;
}

// A window listed a moment ago may be gone when it is asked about (a dialog
// closing on OK): its BadWindow must not end the test, whose calls then see
// the failure in their return values. Other errors end it as Xlib would.
int IgnoreGoneWindows(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadMatch) return 0;
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text));
    std::fprintf(stderr, "X error: %s (request %d)\n", text, int(error->request_code));
    std::abort();
}

void KeyEvent(Display* display, KeySym key, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, CurrentTime);
}

}  // namespace

XKeyboard::XKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler(IgnoreGoneWindows);
}

XKeyboard::~XKeyboard() {
    if (display_ != nullptr) XCloseDisplay(D(display_));
}

XKeyboard::WindowId XKeyboard::FindWindow(const std::string& title) {
    if (display_ == nullptr) return 0;
    for (const Window window : Viewable(D(display_))) {
        char* name = nullptr;
        if (XFetchName(D(display_), window, &name) == 0 || name == nullptr) continue;
        const bool same = title == name;
        XFree(name);
        if (same) return window;
    }
    return 0;
}

int XKeyboard::ViewableWindows() { return display_ == nullptr ? 0 : static_cast<int>(Viewable(D(display_)).size()); }

void XKeyboard::Focus(WindowId window) {
    XSetInputFocus(D(display_), window, RevertToParent, CurrentTime);
    XSync(D(display_), False);
}

void XKeyboard::Press(Key key, bool alt, bool shift) {
    Display* display = D(display_);
    if (alt) KeyEvent(display, XK_Alt_L, true);
    if (shift) KeyEvent(display, XK_Shift_L, true);
    KeyEvent(display, key, true);
    KeyEvent(display, key, false);
    if (shift) KeyEvent(display, XK_Shift_L, false);
    if (alt) KeyEvent(display, XK_Alt_L, false);
    XSync(display, False);
}

void XKeyboard::Type(const std::string& text) {
    for (const char c : text) {
        if (c == '\n') {
            Press(XK_Return);
            continue;
        }
        const KeySym key = static_cast<unsigned char>(c);
        const KeyCode code = XKeysymToKeycode(D(display_), key);
        // The unshifted symbol of the key tells whether Shift is needed.
        Press(key, false, XkbKeycodeToKeysym(D(display_), code, 0, 0) != key);
    }
}

}  // namespace testsupport
