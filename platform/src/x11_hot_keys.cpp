#include "platform/x11_hot_keys.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
// Last: it defines min and max as macros. Only the display's flags are
// read from it.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace vorlith_platform {
namespace {

// The desktop's virtual key codes (US ANSI layout) and the X keysyms of
// the same keys.
struct KeyPair {
  std::uint32_t code;
  KeySym keysym;
};

constexpr KeyPair kKeysyms[] = {
    {0, XK_a},           {1, XK_s},          {2, XK_d},           {3, XK_f},           {4, XK_h},
    {5, XK_g},           {6, XK_z},          {7, XK_x},           {8, XK_c},           {9, XK_v},
    {11, XK_b},          {12, XK_q},         {13, XK_w},          {14, XK_e},          {15, XK_r},
    {16, XK_y},          {17, XK_t},         {18, XK_1},          {19, XK_2},          {20, XK_3},
    {21, XK_4},          {22, XK_6},         {23, XK_5},          {24, XK_equal},      {25, XK_9},
    {26, XK_7},          {27, XK_minus},     {28, XK_8},          {29, XK_0},          {30, XK_bracketright},
    {31, XK_o},          {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},         {35, XK_p},
    {36, XK_Return},     {37, XK_l},         {38, XK_j},          {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},      {44, XK_slash},      {45, XK_n},
    {46, XK_m},          {47, XK_period},    {48, XK_Tab},        {49, XK_space},      {50, XK_grave},
    {51, XK_BackSpace},  {53, XK_Escape},    {64, XK_F17},        {79, XK_F18},        {80, XK_F19},
    {90, XK_F20},        {96, XK_F5},        {97, XK_F6},         {98, XK_F7},         {99, XK_F3},
    {100, XK_F8},        {101, XK_F9},       {103, XK_F11},       {105, XK_F13},       {106, XK_F16},
    {107, XK_F14},       {109, XK_F10},      {111, XK_F12},       {113, XK_F15},       {114, XK_Insert},
    {115, XK_Home},      {116, XK_Prior},    {117, XK_Delete},    {118, XK_F4},        {119, XK_End},
    {120, XK_F2},        {121, XK_Next},     {122, XK_F1},        {123, XK_Left},      {124, XK_Right},
    {125, XK_Down},      {126, XK_Up},
};

std::optional<KeySym> keysym_of(std::uint32_t code) {
  for (const auto& k : kKeysyms)
    if (k.code == code) return k.keysym;
  return std::nullopt;
}

unsigned x_modifiers(std::uint32_t modifiers) {
  unsigned mask = 0;
  if (modifiers & 0x0100) mask |= Mod4Mask;
  if (modifiers & 0x0200) mask |= ShiftMask;
  if (modifiers & 0x0800) mask |= Mod1Mask;
  if (modifiers & 0x1000) mask |= ControlMask;
  return mask;
}

constexpr unsigned kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not defeat a shortcut: each grab is made
// with every combination of the two.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Xlib reports protocol errors to one process-wide handler. It records the
// first error of the request being checked on this thread and never ends
// the process (the default handler does).
thread_local Display* t_checked = nullptr;
thread_local int t_error = 0;

int record_x_error(Display* display, XErrorEvent* error) {
  if (display == t_checked && t_error == 0) t_error = error->error_code;
  return 0;
}

// The default I/O error handler prints and the default exit handler ends
// the process; the backend only marks itself gone.
int quiet_io_error(Display*) { return 0; }

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(&record_x_error);
    XSetIOErrorHandler(&quiet_io_error);
  });
}

class X11HotKeyBackend final : public HotKeyBackend {
 public:
  explicit X11HotKeyBackend(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &X11HotKeyBackend::display_lost, this);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    root_ = DefaultRootWindow(display_);
  }

  // Xlib frees a connection it found broken without touching the socket.
  ~X11HotKeyBackend() override { XCloseDisplay(display_); }

  HotKeyRegistration register_hot_key(std::uint32_t signature, std::uint32_t id, std::uint32_t key_code,
                                      std::uint32_t modifiers) override {
    std::lock_guard lock(mutex_);
    notice_closed_connection();
    if (gone_) return HotKeyRegistration{0, nullptr, true};
    auto keysym = keysym_of(key_code);
    KeyCode keycode = keysym ? XKeysymToKeycode(display_, *keysym) : 0;
    // A key the server's keymap lacks cannot be grabbed; the server would
    // refuse the grab of key code 0 with BadValue.
    if (keycode == 0) return HotKeyRegistration{BadValue, nullptr};
    auto grab = std::make_unique<Grab>(Grab{signature, id, keycode, x_modifiers(modifiers), false});
    t_checked = display_;
    t_error = 0;
    for (unsigned lock_mask : kLockVariants)
      XGrabKey(display_, keycode, grab->modifiers | lock_mask, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    const int error = t_error;
    t_checked = nullptr;
    if (gone_) return HotKeyRegistration{0, nullptr, true};
    if (error != 0) {
      // Some variants may have been granted before the refusal.
      ungrab(*grab);
      return HotKeyRegistration{error, nullptr};
    }
    const void* ref = grab.get();
    grabs_.push_back(std::move(grab));
    return HotKeyRegistration{0, ref};
  }

  int unregister_hot_key(const void* ref) override {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const auto& g) { return g.get() == ref; });
    if (it == grabs_.end()) return 0;
    auto grab = std::move(*it);
    grabs_.erase(it);
    notice_closed_connection();
    if (gone_) return 0;
    t_checked = display_;
    t_error = 0;
    ungrab(*grab);
    XSync(display_, False);
    const int error = gone_ ? 0 : t_error;
    t_checked = nullptr;
    return error;
  }

  void drain_events() override {
    std::vector<HotKeyEvent> events;
    {
      std::lock_guard lock(mutex_);
      notice_closed_connection();
      while (!gone_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (gone_) break;
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const auto& key = event.xkey;
        const bool press = event.type == KeyPress;
        for (auto& grab : grabs_) {
          if (grab->keycode != key.keycode) continue;
          // The modifiers may be let go before the key: a release belongs
          // to the grab its press went to.
          if (press ? grab->modifiers != (key.state & kShortcutMask) : !grab->down) continue;
          // A held key repeats its press; only the first one counts.
          if (press && grab->down) break;
          grab->down = press;
          events.push_back(HotKeyEvent{press ? HotKeyEventKind::Pressed : HotKeyEventKind::Released,
                                       grab->signature, grab->id});
          break;
        }
      }
    }
    for (const auto& e : events) inject_hot_key_event(e);
  }

  bool available() const override { return !gone_.load(std::memory_order_acquire); }

 private:
  struct Grab {
    std::uint32_t signature;
    std::uint32_t id;
    KeyCode keycode;
    unsigned modifiers;
    bool down;
  };

  void ungrab(const Grab& grab) {
    for (unsigned lock_mask : kLockVariants) XUngrabKey(display_, grab.keycode, grab.modifiers | lock_mask, root_);
  }

  // A server that went away is noticed from the socket itself, before an
  // Xlib call would: Xlib's own path for a broken connection releases the
  // display's lock once more than it took when its exit handler returns.
  // That path stays as the fallback for a server lost during a call.
  void notice_closed_connection() {
    if (gone_) return;
    pollfd watched{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0) return;
    bool closed = (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (!closed) {
      char byte = 0;
      const auto got = ::recv(watched.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (!closed) return;
    // Marked as Xlib marks a connection it found broken, so that no later
    // call, closing the display included, writes to or waits on it.
    display_->flags = display_->flags | XlibDisplayIOError;
    gone_.store(true, std::memory_order_release);
    grabs_.clear();
  }

  // Called inside an Xlib call that found the connection broken, with the
  // display mutex held by that call's caller.
  static void display_lost(Display*, void* self) {
    auto* backend = static_cast<X11HotKeyBackend*>(self);
    backend->gone_.store(true, std::memory_order_release);
    backend->grabs_.clear();
  }

  std::mutex mutex_;
  Display* display_;
  Window root_ = 0;
  std::atomic<bool> gone_{false};
  std::vector<std::unique_ptr<Grab>> grabs_;
};

}  // namespace

std::shared_ptr<HotKeyBackend> open_x11_hot_key_backend(const std::string& display_name) {
  static const bool threads = XInitThreads() != 0;
  if (!threads || display_name.empty()) return nullptr;
  install_error_handlers();
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return nullptr;
  return std::make_shared<X11HotKeyBackend>(display);
}

}  // namespace vorlith_platform
