#pragma once
// Screen capture on X11: RandR monitors, MIT-SHM grab with a plain GetImage fallback, and the
// program's own windows left out of the grab: taken off the screen's contents for the grab without a
// compositing manager, and with one the frame is built from the other windows' own contents.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/screen.hpp"

typedef struct _XDisplay Display;

namespace quorvane::platform {

class X11ScreenCapture : public ScreenCapture {
 public:
  // An empty name means $DISPLAY. The connection opens on first use; it is kept for the next
  // capture unless another capture holds the kept one, in which case it closes with the object.
  explicit X11ScreenCapture(std::string display_name = {});
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedFrame> capture(const ScreenDisplay& display) override;

  // Windows whose _NET_WM_PID is this process id are left out; the default is getpid().
  void set_own_pid(pid_t pid) { own_pid_ = pid; }
  // Tests force the path used without the Composite extension.
  void set_use_composite(bool on) { use_composite_ = on; }
  // Tests force the GetImage path used where MIT-SHM is missing (a remote display).
  void set_use_shm(bool on) { use_shm_ = on; }
  // Tests change the screen while a frame is being built from the windows' contents: `hook` runs
  // after the windows are listed, before any of them is read.
  void set_windows_listed_hook(std::function<void()> hook) { windows_listed_ = std::move(hook); }

 private:
  Result<Display*> connection();

  struct Session;
  std::string display_name_;
  std::unique_ptr<Session> session_;
  pid_t own_pid_;
  bool use_composite_ = true;
  bool use_shm_ = true;
  std::function<void()> windows_listed_;
};

// Keeps every top-level window's contents in the server while the program runs, so that a later
// capture can show what lies beneath the program's own windows. Safe to call more than once and
// from any thread but the main loop; does nothing without a display or the Composite extension.
void keep_window_contents(const std::string& display_name = {});

}  // namespace quorvane::platform
