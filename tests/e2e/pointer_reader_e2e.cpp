// The pointer reader against a real Xvfb: it follows mouse motion (XTEST, which the server reports as
// raw motion), a warp by another program (which it reports as nothing), and a move made while the
// reader was suspended.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_windows.hpp"
#include "xvfb.hpp"

namespace quorvane {
namespace {

using platform::PhysicalPosition;

using e2e::Xvfb;

// Reads until the reader reports `want`; the interval is only the polling rate.
bool reads_until(platform::PointerReader& reader, PhysicalPosition want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto read = reader.position();
    if (read && *read == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return false;
}

TEST(PointerReader, FollowsMotionWarpsAndMovesWhileSuspended) {
  Xvfb server("1280x800x24", {"-noreset"});
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", server.name().c_str(), 1);
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Display* mover = XOpenDisplay(server.name().c_str());
  ASSERT_NE(mover, nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(mover, &event, &error, &major, &minor));

  platform::X11Windows windows(nullptr);
  auto reader = windows.pointer_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->position().has_value());

  XTestFakeMotionEvent(mover, -1, 300, 200, 0);
  XSync(mover, False);
  EXPECT_TRUE(reads_until(*reader, {300, 200})) << "mouse motion";

  XWarpPointer(mover, None, DefaultRootWindow(mover), 0, 0, 0, 0, 50, 60);
  XSync(mover, False);
  EXPECT_TRUE(reads_until(*reader, {50, 60})) << "a warp";

  // The server has handled the motion before the reader asks, and the first read after a suspension
  // asks whatever arrived.
  reader->suspend();
  reader->suspend();
  XTestFakeMotionEvent(mover, -1, 700, 500, 0);
  XSync(mover, False);
  auto resumed = reader->position();
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(*resumed, (PhysicalPosition{700, 500}));

  XTestFakeMotionEvent(mover, -1, 710, 505, 0);
  XSync(mover, False);
  EXPECT_TRUE(reads_until(*reader, {710, 505})) << "mouse motion after resuming";

  reader.reset();
  XCloseDisplay(mover);
}

}  // namespace
}  // namespace quorvane
