#pragma once
// The test's own client of an X server: it presses keys through XTEST as a
// user would, gives keysyms a key where the server's keymap has none, and
// grabs keys of its own. Its users link Xlib and libXtst.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

namespace vorlith_testkit {

class XKeyboard {
 public:
  explicit XKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XKeyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  bool opened() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Puts `keysym` on key `keycode` (the server's default keymap has no F13
  // and up), for clients that read the keymap afterwards.
  void map_key(KeyCode keycode, KeySym keysym) {
    KeySym syms[] = {keysym};
    XChangeKeyboardMapping(display_, keycode, 1, syms, 1);
    XSync(display_, False);
  }

  KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }

  // Holds the modifier keys, then presses and (unless `hold`) releases the
  // key; the modifiers are let go after the key.
  void down(KeySym keysym) { fake(keysym, true); }
  void up(KeySym keysym) { fake(keysym, false); }
  void tap(const std::vector<KeySym>& modifiers, KeySym keysym) {
    for (auto m : modifiers) down(m);
    down(keysym);
    up(keysym);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) up(*it);
  }

  // A passive grab of this client's on the root window; the X error code of
  // the grab, 0 when it was granted.
  int grab(KeySym keysym, unsigned modifiers) {
    static thread_local int error = 0;
    error = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error = e->error_code;
      return 0;
    });
    XGrabKey(display_, keycode(keysym), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return error;
  }

 private:
  void fake(KeySym keysym, bool press) {
    XTestFakeKeyEvent(display_, keycode(keysym), press ? True : False, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
};

}  // namespace vorlith_testkit
