#pragma once
// The gate's two shared flags and the sign-out guard. Each lock is held for one read, one assignment
// or one inversion and released before any window is touched.
#include <atomic>
#include <mutex>

namespace quorvane::window {

// Which gate the host last entered: true from the start of enter_overlay until a gate operation
// that leaves the overlay begins. It says nothing about whether the windows are visible.
struct GateState {
  std::mutex mutex;
  bool overlay_active = false;
  // The user hid the overlay windows (the hide/show shortcut or command) while the overlay is the
  // gate; cleared when they show them again or another gate operation begins. Entering the overlay
  // again keeps them hidden.
  bool hidden = false;
};

// False while the overlay lets mouse input pass to the windows below. Survives leaving the overlay.
struct OverlayInputState {
  std::mutex mutex;
  bool interactable = true;
};

// Set while one sign_out runs; a second one returns at once instead of waiting.
inline std::atomic<bool> SIGN_OUT_IN_PROGRESS{false};

}  // namespace quorvane::window
