// The X11 screen grab against a real Xvfb: a known pattern on a 2560 x 1440 screen comes back as a
// 1920 x 1080 JPEG with the pattern's colours, also where a window of this process covers it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/screenshot.hpp"
#include "platform/x11_capture.hpp"
#include "../unit/support/jpeg_reader.hpp"
#include "xvfb.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using e2e::Xvfb;

// The screen every capture test runs on.
constexpr const char* kScreen = "2560x1440x24";

using Rgb = std::array<int, 3>;

// A 4 x 4 grid of distinct colours, 640 x 360 each on the 2560 x 1440 screen.
Rgb cell_colour(int col, int row) {
  return Rgb{40 + col * 60, 220 - row * 60, (col + row) % 2 ? 230 : 30};
}

unsigned long pixel_of(Rgb c) { return (static_cast<unsigned long>(c[0]) << 16) | (c[1] << 8) | c[2]; }

Pixmap pattern_pixmap(Display* d) {
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), 2560, 1440, DefaultDepth(d, DefaultScreen(d)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      XSetForeground(d, gc, pixel_of(cell_colour(col, row)));
      XFillRectangle(d, pm, gc, col * 640, row * 360, 640, 360);
    }
  }
  XFreeGC(d, gc);
  return pm;
}

void draw_pattern_on_root(Display* d) {
  Window root = DefaultRootWindow(d);
  Pixmap pm = pattern_pixmap(d);
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  XFreePixmap(d, pm);
  XSync(d, False);
}

// A window of one colour, carrying `pid` as its _NET_WM_PID, shown and painted. The server paints a
// window's background itself; a `client_drawn` window has none and is filled once by the client, as
// an application draws its contents, so nothing repaints it when it is uncovered.
Window solid_window(Display* d, int x, int y, int w, int h, Rgb colour, long pid, bool client_drawn = false) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = pixel_of(colour);
  attrs.background_pixmap = None;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask | (client_drawn ? CWBackPixmap : CWBackPixel), &attrs);
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  XChangeProperty(d, win, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, win);
  XEvent ev;
  XWindowEvent(d, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify) XWindowEvent(d, win, StructureNotifyMask, &ev);
  if (client_drawn) {
    GC gc = XCreateGC(d, win, 0, nullptr);
    XSetForeground(d, gc, pixel_of(colour));
    XFillRectangle(d, win, gc, 0, 0, w, h);
    XFreeGC(d, gc);
  }
  XSync(d, False);
  return win;
}

using Picture = test::DecodedJpeg;

Picture decode_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return test::decode_jpeg(std::string((std::istreambuf_iterator<char>(in)), {}));
}

testing::AssertionResult near(Rgb got, Rgb want) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c]) > 12) {
      return testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2] << ") want ("
                                         << want[0] << "," << want[1] << "," << want[2] << ")";
    }
  }
  return testing::AssertionSuccess();
}

struct Mode {
  const char* name;
  std::vector<std::string> server_args;
  bool composite;
  bool shm;
};

class ScreenGrab : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<Xvfb>(kScreen, GetParam().server_args);
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
    dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
    char templ[] = "/tmp/quorvane-capture-e2e-XXXXXX";
    data_dir = ::mkdtemp(templ);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
    fs::remove_all(data_dir);
  }

  Picture take(pid_t own_pid) {
    platform::X11ScreenCapture screen(xvfb->name());
    screen.set_own_pid(own_pid);
    screen.set_use_composite(GetParam().composite);
    screen.set_use_shm(GetParam().shm);
    auto info = capture::capture_screenshot(capture::CaptureDeps{screen, [this] { return Result<fs::path>(data_dir); }});
    EXPECT_TRUE(info) << info.error();
    if (!info) return {};
    EXPECT_EQ(info->width, 1920u);
    EXPECT_EQ(info->height, 1080u);
    return decode_file(info->file_path);
  }

  // Centre of grid cell (col,row) in the fitted picture.
  static std::pair<int, int> centre(int col, int row) { return {col * 480 + 240, row * 270 + 135}; }

  std::unique_ptr<Xvfb> xvfb;
  Display* dpy = nullptr;
  fs::path data_dir;
};

TEST_P(ScreenGrab, PatternComesBackFittedWithItsColours) {
  draw_pattern_on_root(dpy);
  Picture pic = take(getpid());
  ASSERT_EQ(pic.width, 1920);
  ASSERT_EQ(pic.height, 1080);
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      auto [x, y] = centre(col, row);
      EXPECT_TRUE(near(pic.at(x, y), cell_colour(col, row))) << "cell " << col << "," << row;
    }
  }
}

TEST_P(ScreenGrab, OwnWindowIsLeftOutAndOthersStay) {
  if (GetParam().composite) platform::keep_window_contents(xvfb->name());
  draw_pattern_on_root(dpy);
  const Rgb magenta{255, 0, 255}, grey{128, 128, 128};
  // Someone else's window over cell (0,0) and this process's window over cells (1,1) and (2,1).
  solid_window(dpy, 100, 50, 400, 250, grey, 1);
  Window own = solid_window(dpy, 700, 400, 1200, 300, magenta, getpid());
  (void)own;

  // Counted as someone else's, the window shows: it really is on the screen.
  Picture seen = take(getpid() + 100000);
  auto [x1, y1] = centre(1, 1);
  EXPECT_TRUE(near(seen.at(x1, y1), magenta));

  Picture pic = take(getpid());
  auto [x2, y2] = centre(2, 1);
  EXPECT_TRUE(near(pic.at(x1, y1), cell_colour(1, 1)));
  EXPECT_TRUE(near(pic.at(x2, y2), cell_colour(2, 1)));
  EXPECT_TRUE(near(pic.at(200, 100), grey)) << "other programs' windows stay in the picture";
  EXPECT_TRUE(near(pic.at(centre(3, 3).first, centre(3, 3).second), cell_colour(3, 3)));

  // The window is back on the screen after the grab.
  Picture after = take(getpid() + 100000);
  EXPECT_TRUE(near(after.at(x1, y1), magenta));
}

// Without Composite a covered window must repaint itself first, so these run with it only.
class CompositeScreenGrab : public ScreenGrab {};

TEST_P(CompositeScreenGrab, WhatOwnWindowCoversOfAnotherWindowIsShown) {
  platform::keep_window_contents(xvfb->name());
  draw_pattern_on_root(dpy);
  const Rgb teal{0, 128, 128};
  solid_window(dpy, 960, 540, 800, 400, teal, 1, true);
  solid_window(dpy, 1000, 560, 600, 300, Rgb{255, 0, 255}, getpid());
  Picture pic = take(getpid());
  // Screen (1300, 700) lies under both windows: at 0.75 scale that is (975, 525).
  EXPECT_TRUE(near(pic.at(975, 525), teal));
}

const Mode kCompositeShm{"CompositeShm", {}, true, true};
const Mode kCompositePlainGetImage{"CompositePlainGetImage", {}, true, false};
const Mode kNoComposite{"NoComposite", {"-extension", "Composite"}, false, true};
std::string mode_name(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Capture, ScreenGrab, testing::Values(kCompositeShm, kCompositePlainGetImage, kNoComposite),
                         mode_name);
INSTANTIATE_TEST_SUITE_P(Capture, CompositeScreenGrab, testing::Values(kCompositeShm, kCompositePlainGetImage),
                         mode_name);

TEST(CaptureDisplayLost, UnreachableDisplayIsAnErrorText) {
  platform::X11ScreenCapture screen(":4095");
  auto listed = screen.list_displays();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "cannot open display ':4095'");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(CaptureDisplayLost, ServerGoneMidSessionIsAnErrorTextNotAnExit) {
  auto xvfb = std::make_unique<Xvfb>(kScreen);
  ASSERT_FALSE(xvfb->name().empty());
  platform::X11ScreenCapture screen(xvfb->name());
  auto listed = screen.list_displays();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_FALSE(listed->empty());
  xvfb.reset();
  auto frame = screen.capture(listed->front());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "lost the connection to the display");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(CaptureDisplays, XvfbMarksNoPrimaryAndWithoutRandrTheWholeScreenIsOneDisplay) {
  Xvfb with_randr(kScreen);
  ASSERT_FALSE(with_randr.name().empty());
  platform::X11ScreenCapture screen(with_randr.name());
  auto listed = screen.list_displays();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().primary);
  EXPECT_EQ(listed->front().bounds, (platform::Rect{0, 0, 2560, 1440}));

  Xvfb without_randr(kScreen, {"-extension", "RANDR"});
  ASSERT_FALSE(without_randr.name().empty());
  platform::X11ScreenCapture plain(without_randr.name());
  auto whole = plain.list_displays();
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().name, "screen");
  EXPECT_EQ(whole->front().bounds, (platform::Rect{0, 0, 2560, 1440}));
  auto frame = plain.capture(whole->front());
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 2560u);
  EXPECT_EQ(frame->height, 1440u);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A compositing manager on the test's server, as on most desktops.
class Picom {
 public:
  Picom(const std::string& display, Display* watch) : watch_(watch) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("picom", "picom", "--backend", "xrender", "--no-fading-openclose", "--config", "/dev/null", nullptr);
      ::_exit(127);
    }
    owns_ = wait_for_owner(true);
  }
  ~Picom() { stop(); }

  bool running() const { return owns_; }

  // Ends it at once, as a crash would, and waits until the server has seen it go.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    wait_for_owner(false);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    wait_for_owner(false);
  }

  bool wait_for_owner(bool present) {
    Atom cm = XInternAtom(watch_, "_NET_WM_CM_S0", False);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if ((XGetSelectionOwner(watch_, cm) != None) == present) return true;
      if (present && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      ::usleep(20'000);  // polls an observable condition; nothing to wait on from here
    }
    return false;
  }

  Display* watch_;
  pid_t pid_ = -1;
  bool owns_ = false;
};

// The pattern as the desktop picture a desktop-setting tool publishes, which compositing managers
// paint the root from. The pixmap lives as long as the connection that made it.
void publish_desktop_pattern(Display* d) {
  Window root = DefaultRootWindow(d);
  Pixmap pm = pattern_pixmap(d);
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  Atom id = XInternAtom(d, "_XROOTPMAP_ID", False);
  XChangeProperty(d, root, id, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pm), 1);
  XSync(d, False);
}

// A 32-bit window whose every pixel is `colour` at alpha 128 (premultiplied), as a translucent panel.
Window translucent_window(Display* d, int x, int y, int w, int h, Rgb colour) {
  XVisualInfo info{};
  if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info)) return None;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.colormap = XCreateColormap(d, DefaultRootWindow(d), info.visual, AllocNone);
  attrs.border_pixel = 0;
  attrs.background_pixmap = None;
  attrs.event_mask = StructureNotifyMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 32, InputOutput, info.visual,
                             CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask, &attrs);
  long pid = 1;
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapRaised(d, win);
  XEvent ev;
  do XWindowEvent(d, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, 0x80000000ul | (static_cast<unsigned long>(colour[0] / 2) << 16) | ((colour[1] / 2) << 8) |
                            (colour[2] / 2));
  XFillRectangle(d, win, gc, 0, 0, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
  return win;
}

Rgb frame_at(const platform::CapturedFrame& f, int x, int y) {
  const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
  return Rgb{p[0], p[1], p[2]};
}

// What can go wrong while a frame is built from the windows' own contents.
enum class Trouble { Nothing, WindowDestroyed, WindowUnmapped, DesktopPixmapStale, CompositorDies };

struct Composited {
  const char* name;
  Trouble trouble;
  bool keep_contents;  // the program redirects every window itself at start-up
  bool compositor = true;
};

Rgb screen_at(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return Rgb{-1, -1, -1};
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// Polls the screen, which a compositing manager repaints in its own time.
bool screen_shows(Display* d, int x, int y, Rgb colour) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (near(screen_at(d, x, y), colour)) return true;
    ::usleep(10'000);
  }
  return false;
}

class CompositedGrab : public testing::TestWithParam<Composited> {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<Xvfb>(kScreen);
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
    dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    picom.reset();
    if (dpy) XCloseDisplay(dpy);
  }

  std::unique_ptr<Xvfb> xvfb;
  Display* dpy = nullptr;
  std::unique_ptr<Picom> picom;
};

const Rgb kMagenta{255, 0, 255}, kGrey{128, 128, 128}, kTeal{0, 128, 128};

TEST_P(CompositedGrab, OwnWindowsStayOnScreenButOutOfTheFrame) {
  const Composited& c = GetParam();
  if (c.keep_contents) platform::keep_window_contents(xvfb->name());
  publish_desktop_pattern(dpy);
  if (c.compositor) {
    picom = std::make_unique<Picom>(xvfb->name(), dpy);
    ASSERT_TRUE(picom->running()) << "picom did not take _NET_WM_CM_S0";
  }

  // Someone else's window over cell (0,0), another under ours at cell (1,1), ours over cells (1,1)
  // and (2,1), and someone else's translucent panel over cell (3,2).
  Window grey = solid_window(dpy, 100, 50, 400, 250, kGrey, 1);
  solid_window(dpy, 700, 400, 300, 200, kTeal, 1);
  solid_window(dpy, 660, 380, 1200, 300, kMagenta, getpid());
  Window glass = translucent_window(dpy, 1950, 750, 400, 300, Rgb{255, 255, 255});
  ASSERT_NE(glass, None);

  ASSERT_TRUE(screen_shows(dpy, 1500, 500, kMagenta)) << "our window is on the screen";

  platform::X11ScreenCapture screen(xvfb->name());
  bool stayed = false;
  screen.set_windows_listed_hook([&] {
    // Mid-capture our window is still on the screen.
    stayed = near(screen_at(dpy, 1500, 500), kMagenta);
    switch (c.trouble) {
      case Trouble::Nothing: break;
      case Trouble::WindowDestroyed: XDestroyWindow(dpy, grey); break;
      case Trouble::WindowUnmapped: XUnmapWindow(dpy, grey); break;
      case Trouble::DesktopPixmapStale: break;
      case Trouble::CompositorDies:
        if (picom) picom->kill();
        break;
    }
    XSync(dpy, False);
  });
  if (c.trouble == Trouble::DesktopPixmapStale) {
    Pixmap gone = 0x7ffffff;  // an id no client holds
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&gone), 1);
    XSync(dpy, False);
  }
  auto displays = screen.list_displays();
  ASSERT_TRUE(displays) << displays.error();
  auto frame = screen.capture(displays->front());
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->width, 2560u);
  ASSERT_EQ(frame->height, 1440u);
  EXPECT_TRUE(stayed) << "our window left the screen during the capture";

  // Nowhere does our window show, whatever happened during the capture.
  for (int y = 380; y < 680; y += 20) {
    for (int x = 660; x < 1860; x += 40) {
      ASSERT_FALSE(near(frame_at(*frame, x, y), kMagenta)) << "own window at " << x << "," << y;
    }
  }
  // What lies beneath it shows: the other window and the desktop.
  EXPECT_TRUE(near(frame_at(*frame, 850, 500), kTeal));
  if (c.trouble == Trouble::Nothing || c.trouble == Trouble::CompositorDies) {
    EXPECT_TRUE(near(frame_at(*frame, 200, 100), kGrey)) << "other programs' windows stay in the picture";
  }
  // Without the desktop's picture nothing tells what lies beneath our window alone; the rest of the
  // frame is what the screen shows.
  if (c.trouble == Trouble::DesktopPixmapStale) return;
  EXPECT_TRUE(near(frame_at(*frame, 1500, 500), cell_colour(2, 1)));
  EXPECT_TRUE(near(frame_at(*frame, 2400, 1300), cell_colour(3, 3)));
  // The translucent panel is blended over the desktop by its own alpha.
  Rgb under = cell_colour(3, 2), blended{};
  for (int i = 0; i < 3; ++i) blended[i] = 128 + under[i] * 127 / 255;
  EXPECT_TRUE(near(frame_at(*frame, 2100, 900), blended));
}

INSTANTIATE_TEST_SUITE_P(
    Capture, CompositedGrab,
    testing::Values(Composited{"Plain", Trouble::Nothing, true},
                    Composited{"WithoutOwnRedirection", Trouble::Nothing, false},
                    Composited{"WindowDestroyedMidCapture", Trouble::WindowDestroyed, true},
                    Composited{"WindowUnmappedMidCapture", Trouble::WindowUnmapped, true},
                    Composited{"DesktopPixmapStale", Trouble::DesktopPixmapStale, true},
                    Composited{"CompositorDiesMidCapture", Trouble::CompositorDies, true},
                    Composited{"CompositorDiesWithoutOwnRedirection", Trouble::CompositorDies, false},
                    Composited{"NoCompositorWithDesktopPicture", Trouble::Nothing, true, false},
                    Composited{"NoCompositorWindowDestroyedMidCapture", Trouble::WindowDestroyed, true, false}),
    [](const testing::TestParamInfo<Composited>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
