// Captures where the X server cannot attach our shared memory, as over ssh or from a container that
// shares the X socket but not the IPC namespace: the capture reads the plain way and the picture is
// right, also where the server finds another program's segment under our segment's id, and also
// when the toolkit installs its own X error handler after our first connection; a foreign segment the
// server attached is detached again. Each capture runs on a thread of an IPC namespace of its own;
// where that is refused (not root) the tests skip.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_capture.hpp"
#include "platform/x11_error_trap.hpp"
#include "xvfb.hpp"

namespace quorvane {
namespace {

constexpr const char* kScreen = "640x480x24";
constexpr unsigned long kColour = 0x3c8cd2;

// The server keeps the colour after this connection closes because it runs with -noreset.
void paint_root(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr) << display;
  XSetWindowBackground(d, DefaultRootWindow(d), kColour);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  XCloseDisplay(d);
}

// An Xvfb in an IPC namespace whose first segment ids belong to another program, as on a host whose
// segments a container's ids happen to name.
class XvfbAmongForeignSegments {
 public:
  XvfbAmongForeignSegments() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::unshare(CLONE_NEWIPC) != 0) ::_exit(126);
      // Not marked for removal: they stay while the namespace lives, that is while Xvfb runs.
      for (int i = 0; i < 4; ++i) ::shmget(IPC_PRIVATE, 4 << 20, IPC_CREAT | 0600);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", kScreen, "-nolisten", "tcp", "-noreset",
                   nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number_.push_back(c);
    ::close(fds[0]);
  }
  ~XvfbAmongForeignSegments() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string name() const { return number_.empty() ? std::string() : ":" + number_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

struct Attachments {
  int ever = 0;  // segments that someone attached at some time
  int now = 0;   // attachments that still hold
};

// The segments of the IPC namespace of process `pid`, read from a thread that joins it; nullopt when
// it cannot.
std::optional<Attachments> attachments_in_namespace_of(pid_t pid) {
  std::optional<Attachments> found;
  std::thread([&] {
    const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool joined = ::setns(ns, CLONE_NEWIPC) == 0;
    ::close(ns);
    if (!joined) return;
    shm_info info{};
    const int highest = ::shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
    if (highest < 0) return;
    found.emplace();
    for (int index = 0; index <= highest; ++index) {
      shmid_ds ds{};
      if (::shmctl(index, SHM_STAT, &ds) < 0) continue;
      if (ds.shm_atime != 0) ++found->ever;
      found->now += static_cast<int>(ds.shm_nattch);
    }
  }).join();
  return found;
}

// Runs `f` on a thread in an IPC namespace of its own; the reason when the namespace is refused.
std::optional<std::string> in_own_ipc_namespace(const std::function<void()>& f) {
  std::optional<std::string> refused;
  std::thread([&] {
    if (::unshare(CLONE_NEWIPC) != 0) {
      refused = std::strerror(errno);
      return;
    }
    f();
  }).join();
  return refused;
}

// The whole screen from a thread of another IPC namespace: every pixel must be the root's colour.
void expect_capture_from_elsewhere(const std::string& display) {
  std::string outcome;
  auto refused = in_own_ipc_namespace([&] {
    platform::X11ScreenCapture screen(display);
    auto listed = screen.list_displays();
    if (!listed || listed->empty()) {
      outcome = "no display listed";
      return;
    }
    auto frame = screen.capture(listed->front());
    if (!frame) {
      outcome = frame.error();
      return;
    }
    for (size_t i = 0; i + 3 < frame->rgba.size(); i += 4) {
      const unsigned long rgb = (static_cast<unsigned long>(frame->rgba[i]) << 16) | (frame->rgba[i + 1] << 8) | frame->rgba[i + 2];
      if (rgb != kColour) {
        outcome = "pixel " + std::to_string(i / 4) + " is " + std::to_string(rgb);
        return;
      }
    }
    outcome = "ok";
  });
  if (refused) GTEST_SKIP() << "unshare(CLONE_NEWIPC) refused: " << *refused;
  EXPECT_EQ(outcome, "ok");
}

struct Row {
  const char* name;
  std::function<std::string()> start_server;  // the display's name, empty when it did not start
};

std::vector<std::shared_ptr<void>> g_servers;

class WithoutSharedMemory : public testing::TestWithParam<Row> {
 protected:
  void TearDown() override { g_servers.clear(); }
};

TEST_P(WithoutSharedMemory, TheCaptureReadsThePlainWay) {
  if (auto refused = in_own_ipc_namespace([] {})) GTEST_SKIP() << "unshare(CLONE_NEWIPC) refused: " << *refused;
  const std::string display = GetParam().start_server();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  paint_root(display);
  expect_capture_from_elsewhere(display);
}

std::string ordinary_server() {
  auto xvfb = std::make_shared<e2e::Xvfb>(kScreen, std::vector<std::string>{"-noreset"});
  g_servers.push_back(xvfb);
  return xvfb->name();
}

std::string server_among_foreign_segments() {
  auto xvfb = std::make_shared<XvfbAmongForeignSegments>();
  g_servers.push_back(xvfb);
  return xvfb->name();
}

INSTANTIATE_TEST_SUITE_P(Capture, WithoutSharedMemory,
                         testing::Values(Row{"ServerInAnotherNamespace", ordinary_server},
                                         Row{"ServerFindsAnotherProgramsSegment", server_among_foreign_segments}),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The server attached another program's segment under our segment's id; the capture, which keeps
// its connection, detaches it again instead of leaving it attached for as long as it is connected.
TEST(AmongForeignSegments, TheSegmentThatIsNotOursIsDetachedFromTheServer) {
  if (auto refused = in_own_ipc_namespace([] {})) GTEST_SKIP() << "unshare(CLONE_NEWIPC) refused: " << *refused;
  XvfbAmongForeignSegments xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  paint_root(xvfb.name());
  expect_capture_from_elsewhere(xvfb.name());
  auto segments = attachments_in_namespace_of(xvfb.pid());
  ASSERT_TRUE(segments) << "cannot join the server's IPC namespace";
  EXPECT_GE(segments->ever, 1) << "the server never attached a foreign segment";
  EXPECT_EQ(segments->now, 0);
}

// The program's own order: our first connection opens before the toolkit's, which then sets the
// process-wide X error handler without handing anything on, and swaps it for the length of each of
// its own traps. Our connections still see their errors, and the capture falls back as it should.
TEST(AfterTheToolkit, OurConnectionsStillSeeTheirErrors) {
  if (auto refused = in_own_ipc_namespace([] {})) GTEST_SKIP() << "unshare(CLONE_NEWIPC) refused: " << *refused;
  e2e::Xvfb xvfb(kScreen, {"-noreset"});
  ASSERT_FALSE(xvfb.name().empty());
  paint_root(xvfb.name());
  platform::keep_window_contents(xvfb.name());
  // Set before the toolkit starts any thread of its own.
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  Display* d = platform::open_trapped(xvfb.name());
  ASSERT_NE(d, nullptr);
  const Window no_such_window = 0x1fffff;
  for (bool toolkit_trap : {true, false}) {
    if (toolkit_trap) gdk_x11_display_error_trap_push(gdk_display_get_default());
    XMapWindow(d, no_such_window);
    XSync(d, False);
    EXPECT_EQ(platform::take_error(d).rfind("X error: BadWindow", 0), 0u) << toolkit_trap;
    if (toolkit_trap) gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }
  platform::close_trapped(d);

  expect_capture_from_elsewhere(xvfb.name());
}

}  // namespace
}  // namespace quorvane
