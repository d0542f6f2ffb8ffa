#pragma once
// The global-shortcut facility: system-wide key combinations for the process, each with a handler.
// The X11 backend sits in x11_shortcuts.*; unit tests use a recording fake.
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace quorvane::platform {

// Modifier bits of a key combination.
enum Modifier : uint8_t {
  kAlt = 1 << 0,
  kControl = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,  // the meta/logo key
};

// A parsed key combination: a modifier set and one key, named by its canonical code ("KeyA",
// "Digit2", "ArrowUp", "Enter", "F5", "Slash", ...). Two combinations are the same when both are equal.
struct Shortcut {
  uint8_t modifiers = 0;
  std::string key;
  auto operator<=>(const Shortcut&) const = default;
};

// Readable form for messages, modifiers first: "Control+Alt+KeyQ".
inline std::string describe(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kSuper) text += "Super+";
  if (shortcut.modifiers & kControl) text += "Control+";
  if (shortcut.modifiers & kAlt) text += "Alt+";
  if (shortcut.modifiers & kShift) text += "Shift+";
  return text + shortcut.key;
}

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~GlobalShortcuts() = default;

  // Asks the system for the combination and remembers the handler. Fails with the facility's text
  // when the key does not exist on this keyboard or another program holds the combination; a
  // combination this process holds already fails with "HotKey already registered: …". Handlers run
  // on the main loop. Callable from any thread: the work itself runs on the main loop.
  virtual Result<> register_shortcut(const Shortcut& shortcut, Handler handler) = 0;
  virtual Result<> unregister(const Shortcut& shortcut) = 0;
  // Releases every combination this process holds and forgets their handlers.
  virtual Result<> unregister_all() = 0;
};

}  // namespace quorvane::platform
