#include "platform/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::platform {
namespace {

// A grab matches the modifier state exactly, so every combination is grabbed once per lock-key state:
// without locks, with Caps Lock, with Num Lock, and with both.
struct LockVariant {
  bool caps;
  bool num;
  std::string_view name;
};
constexpr std::array<LockVariant, 4> kLockVariants{{
    {false, false, ""},                          // plain
    {true, false, " with Caps Lock"},            // Caps Lock on
    {false, true, " with Num Lock"},             // Num Lock on
    {true, true, " with Caps Lock and Num Lock"},  // both on
}};

constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::optional<KeySym> keysym_for(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int number = 0;
    for (char c : code.substr(1)) number = number * 10 + (c - '0');
    if (number >= 1 && number <= 24) return XK_F1 + (number - 1);
  }
  struct Name {
    std::string_view code;
    KeySym keysym;
  };
  static constexpr std::array<Name, 25> kNames{{
      {"ArrowUp", XK_Up},       {"ArrowDown", XK_Down},     {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right}, {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},
      {"Insert", XK_Insert},    {"Enter", XK_Return},       {"Space", XK_space},
      {"Tab", XK_Tab},          {"Home", XK_Home},          {"End", XK_End},
      {"PageUp", XK_Prior},     {"PageDown", XK_Next},      {"Escape", XK_Escape},
      {"Comma", XK_comma},      {"Period", XK_period},      {"Minus", XK_minus},
      {"Equal", XK_equal},      {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe},
      {"Slash", XK_slash},      {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
  }};
  for (const Name& name : kNames) {
    if (name.code == code) return name.keysym;
  }
  if (code == "Backquote") return XK_grave;
  return std::nullopt;
}

unsigned modifier_mask(uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier bit Num Lock sets in this keymap; Mod2 is the usual one.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  if (map != nullptr && num_lock != 0) {
    for (int mod = 0; mod < 8 && mask == 0; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
          mask = 1u << mod;
          break;
        }
      }
    }
  }
  if (map != nullptr) XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

struct X11Shortcuts::Impl {
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned mask;
    Handler handler;
    bool held = false;
  };

  GdkDisplay* gdk_display = nullptr;
  Display* display = nullptr;
  GdkWindow* root = nullptr;
  Window root_xid = 0;
  unsigned num_lock = Mod2Mask;
  std::vector<Grab> grabs;

  // Connects on first use, so the facility can be made before GTK has opened the display.
  Result<> open() {
    if (display != nullptr) return {};
    gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) return fail("no X11 display for global shortcuts");
    display = GDK_DISPLAY_XDISPLAY(gdk_display);
    root = gdk_get_default_root_window();
    root_xid = GDK_WINDOW_XID(root);
    num_lock = num_lock_mask(display);
    // Without detectable auto-repeat a held key sends release/press pairs and would act repeatedly.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    gdk_window_add_filter(root, &Impl::filter, this);
    return {};
  }

  unsigned lock_mask(const LockVariant& variant) const {
    return (variant.caps ? LockMask : 0u) | (variant.num ? num_lock : 0u);
  }

  void ungrab(const Grab& grab, size_t variants) {
    gdk_x11_display_error_trap_push(gdk_display);
    for (size_t i = 0; i < variants; ++i) {
      XUngrabKey(display, grab.keycode, grab.mask | lock_mask(kLockVariants[i]), root_xid);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }

  Result<> add(const Shortcut& shortcut, Handler handler) {
    if (auto opened = open(); !opened) return opened;
    for (const Grab& grab : grabs) {
      if (grab.shortcut == shortcut) return fail("HotKey already registered: " + describe(shortcut));
    }
    const auto keysym = keysym_for(shortcut.key);
    if (!keysym) return fail("Unknown key " + shortcut.key);
    // Keycode 0 would grab every key without a code: a key missing from the keymap cannot be grabbed.
    const KeyCode keycode = XKeysymToKeycode(display, *keysym);
    if (keycode == 0) return fail("No key for " + describe(shortcut) + " on this keyboard");

    Grab grab{shortcut, keycode, modifier_mask(shortcut.modifiers), std::move(handler)};
    for (size_t i = 0; i < kLockVariants.size(); ++i) {
      gdk_x11_display_error_trap_push(gdk_display);
      XGrabKey(display, keycode, grab.mask | lock_mask(kLockVariants[i]), root_xid, False, GrabModeAsync,
               GrabModeAsync);
      // The server refuses a grab another client holds with BadAccess; the pop syncs to learn of it now.
      const int error = gdk_x11_display_error_trap_pop(gdk_display);
      if (error != 0) {
        ungrab(grab, i);
        if (error == BadAccess) {
          return fail("HotKey already registered: " + describe(shortcut) + std::string(kLockVariants[i].name) +
                      " (another program holds it)");
        }
        char text[256] = {};
        XGetErrorText(display, error, text, sizeof text);
        return fail("Couldn't grab " + describe(shortcut) + std::string(kLockVariants[i].name) + ": " + text);
      }
    }
    grabs.push_back(std::move(grab));
    return {};
  }

  Result<> remove(const Shortcut& shortcut) {
    if (display == nullptr) return fail("HotKey not registered: " + describe(shortcut));
    for (auto it = grabs.begin(); it != grabs.end(); ++it) {
      if (it->shortcut == shortcut) {
        ungrab(*it, kLockVariants.size());
        grabs.erase(it);
        return {};
      }
    }
    return fail("HotKey not registered: " + describe(shortcut));
  }

  Result<> clear() {
    if (display == nullptr) return {};
    for (const Grab& grab : grabs) ungrab(grab, kLockVariants.size());
    grabs.clear();
    return {};
  }

  void on_key(const XKeyEvent& event, bool pressed) {
    const unsigned mods = event.state & kRelevantMods;
    for (Grab& grab : grabs) {
      if (grab.keycode != event.keycode) continue;
      // The modifiers may be let go before the key, so a release matches the held grab of its key.
      if (pressed ? grab.mask != mods : !grab.held) continue;
      // Auto-repeat sends more presses while the key is held; a held combination acts once.
      if (pressed && grab.held) return;
      grab.held = pressed;
      // A handler may change the table, so it runs from a copy.
      Handler handler = grab.handler;
      const Shortcut shortcut = grab.shortcut;
      handler(shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released);
      return;
    }
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != self->root_xid) return GDK_FILTER_CONTINUE;
    self->on_key(event->xkey, event->type == KeyPress);
    return GDK_FILTER_REMOVE;
  }
};

namespace {

// Registration runs on the main loop: a caller on another thread posts it there and waits.
template <class Work>
Result<> on_main_loop(Work work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return work();
  // Before the loop runs nobody owns the context, and the caller is the start-up thread.
  if (g_main_context_acquire(context)) {
    Result<> result = work();
    g_main_context_release(context);
    return result;
  }
  struct Call {
    Work work;
    std::promise<Result<>> done;
    bool answered = false;
  };
  auto* call = new Call{std::move(work), {}};
  auto future = call->done.get_future();
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->done.set_value(call->work());
        call->answered = true;
        return G_SOURCE_REMOVE;
      },
      call,
      [](gpointer data) {
        auto* call = static_cast<Call*>(data);
        // The loop went away with the request still queued.
        if (!call->answered) call->done.set_value(fail("receiving on a closed channel"));
        delete call;
      });
  return future.get();
}

}  // namespace

X11Shortcuts::X11Shortcuts() : impl_(std::make_unique<Impl>()) {}

X11Shortcuts::~X11Shortcuts() {
  if (impl_->display == nullptr) return;
  gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
  (void)impl_->clear();
}

Result<> X11Shortcuts::register_shortcut(const Shortcut& shortcut, Handler handler) {
  return on_main_loop([&] { return impl_->add(shortcut, std::move(handler)); });
}

Result<> X11Shortcuts::unregister(const Shortcut& shortcut) {
  return on_main_loop([&] { return impl_->remove(shortcut); });
}

Result<> X11Shortcuts::unregister_all() {
  return on_main_loop([&] { return impl_->clear(); });
}

}  // namespace quorvane::platform
