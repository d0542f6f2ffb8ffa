// Screenshot cost at 1080p, 1440p and 4K on Xvfb: our whole capture (grab, fit, JPEG, thumbnail,
// file) against two references measured in the same run: libjpeg-turbo encoding the same grabbed
// frame at the same settings (the floor), and ImageMagick doing the same fit and encodes as a user
// would script it. Goal: at most 1.5 x the floor and at least 3 x faster than ImageMagick.
// Then a desktop with a handful of windows, two of them ours, at 1080p without and with a
// compositing manager (picom), where the frame is built from the windows' own contents. Goal: the
// composited capture takes at most 1.25 x the uncomposited grab. Last, the cost of the plain read
// where the server cannot attach our shared memory, against the shared-memory grab.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "capture/screenshot.hpp"
#include "platform/x11_capture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

struct Resolution {
  const char* name;
  int width;
  int height;
};
constexpr Resolution kResolutions[] = {{"1080p", 1920, 1080}, {"1440p", 2560, 1440}, {"4K", 3840, 2160}};

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A screen of desktop-like content: smooth gradients, sharp-edged blocks and fine text-like
// stripes, so the encoder works as hard as on a real screen.
std::vector<uint8_t> desktop_pixels(int w, int h) {
  std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * w + x) * 4;
      int r = static_cast<int>(128 + 100 * std::sin(x * 0.004) * std::cos(y * 0.003));
      int g = (x / 97 + y / 61) % 3 == 0 ? 230 : 60 + (y * 120) / h;
      int b = ((y / 14) % 4 == 1 && (x * 7 + y * 3) % 11 < 5) ? 20 : 200 - (x * 150) / w;
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = 0;
    }
  }
  return bgrx;
}

// Windows on the bench desktop: x, y, width, height, colour, 32-bit, ours.
struct BenchWindow {
  int x, y, w, h;
  unsigned long colour;
  bool argb;
  bool own;
};
constexpr BenchWindow kDesktopWindows[] = {
    {40, 30, 1500, 900, 0xf0f0f0, false, false},    // a browser
    {900, 500, 900, 520, 0x202830, false, false},   // a terminal
    {200, 700, 500, 300, 0x3060a0, false, false},   // a chat program
    {1400, 100, 420, 320, 0x80ffffff, true, false}, // a translucent panel
    {600, 10, 720, 610, 0x00000000, true, true},    // our island
    {1204, 48, 700, 200, 0xf00b1220, true, true},   // our chat window
};

class Server {
 public:
  Server(const Resolution& res, bool windows, bool compositor, bool picture) : res_(res) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(res.width) + "x" + std::to_string(res.height) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    paint(picture);
    if (windows) open_windows();
    if (compositor && !start_compositor()) name_.clear();
  }
  ~Server() {
    if (compositor_ > 0) {
      kill(compositor_, SIGTERM);
      waitpid(compositor_, nullptr, 0);
    }
    if (dpy_) XCloseDisplay(dpy_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  void paint(bool picture) {
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) return;
    Window root = DefaultRootWindow(dpy_);
    int screen = DefaultScreen(dpy_);
    auto pixels = desktop_pixels(res_.width, res_.height);
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               res_.width, res_.height, 32, 0);
    Pixmap pm = XCreatePixmap(dpy_, root, res_.width, res_.height, 24);
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, res_.width, res_.height);
    img->data = nullptr;
    XDestroyImage(img);
    XSetWindowBackgroundPixmap(dpy_, root, pm);
    XClearWindow(dpy_, root);
    XFreeGC(dpy_, gc);
    // Published as the desktop picture, which a compositing manager paints the root from; it lives
    // as long as this connection.
    if (picture)
      XChangeProperty(dpy_, root, XInternAtom(dpy_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pm), 1);
    XSync(dpy_, False);
  }

  void open_windows() {
    XVisualInfo argb{};
    const bool has_argb = XMatchVisualInfo(dpy_, DefaultScreen(dpy_), 32, TrueColor, &argb);
    for (const BenchWindow& b : kDesktopWindows) {
      if (b.argb && !has_argb) continue;
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = b.colour;
      attrs.border_pixel = 0;
      unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel;
      Visual* visual = CopyFromParent;
      int depth = CopyFromParent;
      if (b.argb) {
        attrs.colormap = XCreateColormap(dpy_, DefaultRootWindow(dpy_), argb.visual, AllocNone);
        mask |= CWColormap;
        visual = argb.visual;
        depth = 32;
      }
      Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), b.x, b.y, b.w, b.h, 0, depth, InputOutput, visual, mask,
                               &attrs);
      long pid = b.own ? getpid() : 1;
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      XMapRaised(dpy_, w);
    }
    XSync(dpy_, False);
  }

  bool start_compositor() {
    compositor_ = fork();
    if (compositor_ == 0) {
      setenv("DISPLAY", name_.c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("picom", "picom", "--backend", "xrender", "--no-fading-openclose", "--config", "/dev/null", nullptr);
      _exit(127);
    }
    Atom cm = XInternAtom(dpy_, "_NET_WM_CM_S0", False);
    for (int i = 0; i < 750; ++i) {
      if (XGetSelectionOwner(dpy_, cm) != None) return true;
      if (waitpid(compositor_, nullptr, WNOHANG) == compositor_) {
        compositor_ = -1;
        return false;
      }
      usleep(20'000);
    }
    return false;
  }

  Resolution res_;
  pid_t pid_ = -1;
  pid_t compositor_ = -1;
  std::string name_;
  Display* dpy_ = nullptr;
};

std::map<std::string, std::unique_ptr<Server>>& servers() {
  static std::map<std::string, std::unique_ptr<Server>> s;
  return s;
}

// The plain servers publish no desktop picture, so their captures take the grab path, as these
// figures always have.
const std::string& server_for(const Resolution& res, bool windows = false, bool compositor = false,
                              bool picture = false, bool second = false) {
  auto& slot = servers()[std::string(res.name) + (windows ? "+windows" : "") + (compositor ? "+picom" : "") +
                         (picture ? "" : "-picture") + (second ? "#2" : "")];
  if (!slot) slot = std::make_unique<Server>(res, windows, compositor, picture);
  return slot->name();
}

fs::path scratch() {
  static fs::path dir = [] {
    char templ[] = "/tmp/quorvane-capture-bench-XXXXXX";
    return fs::path(mkdtemp(templ));
  }();
  return dir;
}

platform::CapturedFrame grab_frame(const std::string& display) {
  platform::X11ScreenCapture screen(display);
  auto displays = screen.list_displays();
  return displays ? screen.capture(displays->front()).value_or(platform::CapturedFrame{}) : platform::CapturedFrame{};
}

// libjpeg-turbo on its own: the grabbed frame, quality 80, 4:4:4, read directly as RGBX.
size_t libjpeg_encode(const platform::CapturedFrame& frame) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = frame.width;
  cinfo.image_height = frame.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(frame.rgba.data() + static_cast<size_t>(cinfo.next_scanline) * frame.width * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return size;
}

void BM_Capture(benchmark::State& state, Resolution res) {
  const std::string& display = server_for(res);
  if (display.empty()) return state.SkipWithError("Xvfb did not start");
  platform::keep_window_contents(display);
  fs::path dir = scratch() / res.name;
  for (auto _ : state) {
    platform::X11ScreenCapture screen(display);
    auto info = capture::capture_screenshot(capture::CaptureDeps{screen, [&] { return Result<fs::path>(dir); }});
    if (!info) return state.SkipWithError(info.error().c_str());
    fs::remove(info->file_path);
  }
}

// A desktop with windows, ours among them, in three kinds: no compositing manager and no published
// desktop picture (our windows are taken off the screen for the grab), no compositing manager with
// the picture, and picom (both build the frame from the windows' own contents). The captures
// alternate, so that the load of a shared machine weighs on all alike; the medians are reported.
bool leaves_our_windows_out(const std::string& display) {
  // Beneath our chat window lie the browser and the translucent panel, both light.
  platform::CapturedFrame check = grab_frame(display);
  return !check.rgba.empty() && check.rgba[(150 * static_cast<size_t>(check.width) + 1500) * 4] >= 128;
}

void BM_DesktopSideBySide(benchmark::State& state, Resolution res) {
  const std::string displays[3] = {server_for(res, true, false, false), server_for(res, true, false, true),
                                   server_for(res, true, true, true)};
  for (const std::string& display : displays) {
    if (display.empty()) return state.SkipWithError("Xvfb or picom did not start");
    platform::keep_window_contents(display);
    if (!leaves_our_windows_out(display)) return state.SkipWithError("our windows show in the frame");
  }
  fs::path dir = scratch() / (std::string(res.name) + "-desktop");
  std::vector<double> times[3];
  for (auto _ : state) {
    for (int kind = 0; kind < 3; ++kind) {
      platform::X11ScreenCapture screen(displays[kind]);
      auto start = std::chrono::steady_clock::now();
      auto info = capture::capture_screenshot(capture::CaptureDeps{screen, [&] { return Result<fs::path>(dir); }});
      times[kind].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!info) return state.SkipWithError(info.error().c_str());
      fs::remove(info->file_path);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
  };
  state.counters["grab_ms"] = median(times[0]);
  state.counters["assembled_ms"] = median(times[1]);
  state.counters["composited_ms"] = median(times[2]);
  state.counters["ratio"] = median(times[2]) / median(times[0]);
}

// Where the server cannot attach our shared memory (ssh, a container without the server's IPC
// namespace) the capture falls back to the plain read. The grab and the whole capture are timed
// both ways at the same resolution: with shared memory on one server, and from a thread in an IPC
// namespace of its own on a second one, in blocks that alternate so that the machine's load weighs
// on both alike (the first capture of each block, which opens the connection, is left out); the
// medians are reported. Needs the right to make an IPC namespace (root).
class TimedGrab : public platform::ScreenCapture {
 public:
  explicit TimedGrab(const std::string& display, std::vector<double>& times) : screen_(display), times_(times) {}
  Result<std::vector<platform::ScreenDisplay>> list_displays() override { return screen_.list_displays(); }
  Result<platform::CapturedFrame> capture(const platform::ScreenDisplay& display) override {
    auto start = std::chrono::steady_clock::now();
    auto frame = screen_.capture(display);
    if (record_) times_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return frame;
  }
  bool record_ = true;

 private:
  platform::X11ScreenCapture screen_;
  std::vector<double>& times_;
};

void BM_WithoutSharedMemory(benchmark::State& state, Resolution res) {
  const std::string shm_display = server_for(res), plain_display = server_for(res, false, false, false, true);
  if (shm_display.empty() || plain_display.empty()) return state.SkipWithError("Xvfb did not start");
  fs::path dir = scratch() / (std::string(res.name) + "-noshm");
  std::vector<double> grab[2], whole[2];
  std::string error;
  // One block of captures on `display`; kind 1 runs in an IPC namespace of its own.
  auto block = [&](int kind, const std::string& display) {
    for (int i = 0; i < 6 && error.empty(); ++i) {
      TimedGrab screen(display, grab[kind]);
      screen.record_ = i > 0;
      auto start = std::chrono::steady_clock::now();
      auto info = capture::capture_screenshot(capture::CaptureDeps{screen, [&] { return Result<fs::path>(dir); }});
      if (i > 0) whole[kind].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!info) error = info.error();
      else fs::remove(info->file_path);
    }
  };
  for (auto _ : state) {
    block(0, shm_display);
    std::thread([&] {
      if (unshare(CLONE_NEWIPC) != 0) error = std::string("unshare(CLONE_NEWIPC): ") + std::strerror(errno);
      else block(1, plain_display);
    }).join();
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
  };
  state.counters["shm_grab_ms"] = median(grab[0]);
  state.counters["plain_grab_ms"] = median(grab[1]);
  state.counters["shm_capture_ms"] = median(whole[0]);
  state.counters["plain_capture_ms"] = median(whole[1]);
  state.counters["noshm_ratio"] = median(grab[1]) / median(grab[0]);
}

void BM_LibjpegFloor(benchmark::State& state, Resolution res) {
  const std::string& display = server_for(res);
  if (display.empty()) return state.SkipWithError("Xvfb did not start");
  platform::CapturedFrame frame = grab_frame(display);
  if (frame.rgba.empty()) return state.SkipWithError("grab failed");
  for (auto _ : state) benchmark::DoNotOptimize(libjpeg_encode(frame));
}

void BM_ImageMagick(benchmark::State& state, Resolution res) {
  const std::string& display = server_for(res);
  if (display.empty()) return state.SkipWithError("Xvfb did not start");
  platform::CapturedFrame frame = grab_frame(display);
  fs::path raw = scratch() / (std::string(res.name) + ".rgba");
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.rgba.data()),
                                             static_cast<std::streamsize>(frame.rgba.size()));
  const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
  for (auto _ : state) {
    int rc = run({"convert", "-size", size, "-depth", "8", "rgba:" + raw.string(), "-alpha", "off", "-filter", "Triangle",
                  "-resize", "1920x1080>", "-sampling-factor", "1x1", "-quality", "80", "-write",
                  (scratch() / "im.jpg").string(), "-resize", "220x", "-quality", "60", (scratch() / "im_thumb.jpg").string()});
    if (rc != 0) return state.SkipWithError("convert failed");
  }
}

// Where the time of one capture goes.
void BM_StepGrab(benchmark::State& state, Resolution res) {
  const std::string& display = server_for(res);
  for (auto _ : state) benchmark::DoNotOptimize(grab_frame(display));
}

void BM_StepFit(benchmark::State& state, Resolution res) {
  platform::CapturedFrame frame = grab_frame(server_for(res));
  capture::RgbaImage image{frame.width, frame.height, frame.rgba};
  capture::Size fitted = capture::fit_size(image.width, image.height);
  for (auto _ : state) benchmark::DoNotOptimize(capture::resize(image, fitted.width, fitted.height));
}

void BM_StepEncode(benchmark::State& state, Resolution res) {
  platform::CapturedFrame frame = grab_frame(server_for(res));
  capture::RgbaImage image{frame.width, frame.height, frame.rgba};
  capture::Size fitted = capture::fit_size(image.width, image.height);
  image = capture::resize(image, fitted.width, fitted.height);
  for (auto _ : state) benchmark::DoNotOptimize(capture::encode_jpeg(image, 80));
}

void BM_StepThumbnail(benchmark::State& state, Resolution res) {
  platform::CapturedFrame frame = grab_frame(server_for(res));
  capture::RgbaImage image{frame.width, frame.height, frame.rgba};
  capture::Size fitted = capture::fit_size(image.width, image.height);
  image = capture::resize(image, fitted.width, fitted.height);
  for (auto _ : state) {
    auto small = capture::resize(image, 220, capture::thumb_height(image.width, image.height));
    benchmark::DoNotOptimize(capture::encode_jpeg(small, 60));
  }
}

// Collects each run's mean wall time so the summary can give the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) means[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (!r.error_occurred && r.counters.contains("ratio")) side_by_side = r.counters;
      if (!r.error_occurred && r.counters.contains("noshm_ratio")) without_shm[r.benchmark_name()] = r.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> means;
  benchmark::UserCounters side_by_side;
  std::map<std::string, benchmark::UserCounters> without_shm;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& res : kResolutions) {
    benchmark::RegisterBenchmark((std::string("capture/") + res.name).c_str(), BM_Capture, res)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("libjpeg_floor/") + res.name).c_str(), BM_LibjpegFloor, res)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("imagemagick/") + res.name).c_str(), BM_ImageMagick, res)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("desktop_side_by_side/1080p", BM_DesktopSideBySide, kResolutions[0])
      ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
  for (const auto& res : kResolutions) {
    benchmark::RegisterBenchmark((std::string("without_shared_memory/") + res.name).c_str(), BM_WithoutSharedMemory, res)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
  }
  for (const auto& res : kResolutions) {
    benchmark::RegisterBenchmark((std::string("step_grab/") + res.name).c_str(), BM_StepGrab, res)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("step_fit/") + res.name).c_str(), BM_StepFit, res)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("step_encode/") + res.name).c_str(), BM_StepEncode, res)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("step_thumbnail/") + res.name).c_str(), BM_StepThumbnail, res)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The capture logs one line per screenshot; keep the table readable.
  std::fflush(stderr);
  FILE* quiet = std::freopen("/dev/null", "w", stderr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  (void)quiet;
  std::printf("\n%-8s %12s %12s %12s %12s %14s\n", "screen", "ours ms", "floor ms", "magick ms", "ours/floor",
              "magick/ours");
  bool met = true;
  for (const auto& res : kResolutions) {
    auto get = [&](const char* kind) {
      auto it = reporter.means.find(std::string(kind) + "/" + res.name + "/min_time:2.000/real_time");
      return it == reporter.means.end() ? NAN : it->second;
    };
    double ours = get("capture"), floor = get("libjpeg_floor"), magick = get("imagemagick");
    std::printf("%-8s %12.2f %12.2f %12.2f %12.2f %14.2f\n", res.name, ours, floor, magick, ours / floor, magick / ours);
    met = met && ours / floor <= 1.5 && magick / ours >= 3.0;
  }
  std::printf("goal (ours <= 1.5 x floor, >= 3 x faster than ImageMagick): %s\n", met ? "met" : "NOT met");
  auto counter = [&](const char* name) {
    auto it = reporter.side_by_side.find(name);
    return it == reporter.side_by_side.end() ? NAN : static_cast<double>(it->second);
  };
  const double grab = counter("grab_ms"), assembled = counter("assembled_ms"), composited = counter("composited_ms");
  std::printf("\n1080p desktop with %zu windows, medians: uncomposited %.2f ms (grab), %.2f ms (built from the "
              "windows, desktop picture published); composited %.2f ms; composited / uncomposited grab %.2f\n",
              std::size(kDesktopWindows), grab, assembled, composited, composited / grab);
  std::printf("goal (composited <= 1.25 x uncomposited): %s\n", composited / grab <= 1.25 ? "met" : "NOT met");
  std::printf("\nwhere the server cannot attach our shared memory (plain read), medians:\n%-8s %12s %12s %8s %14s %14s\n",
              "screen", "shm grab", "plain grab", "ratio", "shm capture", "plain capture");
  for (const auto& res : kResolutions) {
    for (const auto& [name, c] : reporter.without_shm) {
      if (name.find(std::string("/") + res.name + "/") == std::string::npos) continue;
      auto get = [&](const char* key) { return c.contains(key) ? static_cast<double>(c.at(key)) : NAN; };
      std::printf("%-8s %9.2f ms %9.2f ms %8.2f %11.2f ms %11.2f ms\n", res.name, get("shm_grab_ms"),
                  get("plain_grab_ms"), get("noshm_ratio"), get("shm_capture_ms"), get("plain_capture_ms"));
    }
  }
  servers().clear();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
