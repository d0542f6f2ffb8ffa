#pragma once
// Global shortcuts on X11: a passive key grab on the root window for every lock-key variant of the
// combination, presses received through a GDK filter on the root window, on the main loop.
#include <map>
#include <memory>
#include <mutex>

#include "platform/shortcuts.hpp"

namespace quorvane::platform {

class X11Shortcuts final : public GlobalShortcuts {
 public:
  // Opens nothing: the default GDK display is taken at the first registration.
  X11Shortcuts();
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  Result<> register_shortcut(const Shortcut& shortcut, Handler handler) override;
  Result<> unregister(const Shortcut& shortcut) override;
  Result<> unregister_all() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::platform
