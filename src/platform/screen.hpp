#pragma once
// Screen capture for the screenshot commands: the display listing and a grab of one display as RGBA.
// The grab never shows this program's own windows; it shows what lies beneath them, as a capture
// on a system with display affinity would.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace quorvane::platform {

struct ScreenDisplay {
  std::string name;
  Rect bounds;  // physical pixels on the screen
  bool primary = false;
};

// RGBA, 4 bytes a pixel, rows top to bottom, no padding.
struct CapturedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One capture session; it may hold a connection to the display server, so use it on one thread and
// drop it when the capture is done. Never use it on the main loop: a grab of a large screen takes
// tens of milliseconds.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // In the system's order; fails with the backend's text when the display server is unreachable.
  virtual Result<std::vector<ScreenDisplay>> list_displays() = 0;
  virtual Result<CapturedFrame> capture(const ScreenDisplay& display) = 0;
};

// The backend of this build (X11).
std::unique_ptr<ScreenCapture> open_screen_capture();

// Lets later captures show what lies beneath this program's windows even where other windows
// were covered by them. Call once early, off the main loop; without a display it does nothing.
void prepare_screen_capture();

}  // namespace quorvane::platform
