#pragma once
// The island's cursor tracker: while collapsed the island lets the mouse pass, so the host watches the
// pointer itself, expands the island when it reaches the pill and collapses it when it leaves the panel.
// The geometry and the decision are pure; a pacing thread reads the cursor every 16 ms while the overlay
// takes the mouse and asks the main loop for a test only when the cursor moved or the island's state
// changed since the last one, so a still pointer never wakes the main loop.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::window {

// The island window as the hit test sees it: outer position and width in physical pixels.
struct IslandFrame {
  double scale = 1.0;
  platform::PhysicalPosition position;
  uint32_t width = 0;
};

struct IslandTrackerState {
  std::mutex mutex;
  uint32_t pill_width = 0;    // logical pixels, as last reported by the page
  uint32_t panel_height = 0;  // logical pixels, as last reported by the page
  bool locked = false;        // the open panel stays open whatever the cursor does
  bool expanded = false;
  // The island window's frame as the hit test last read it, kept until the window reports a move or
  // a resize: reading it costs several trips to the X server, sixty times a second.
  std::optional<IslandFrame> frame;
  // Counts every change that can alter what a test at an unchanged cursor decides (sizes, lock,
  // expansion, the frame forgotten, the island shown, hidden or made to take the mouse). The pacing
  // thread posts a test only when this or the cursor differs from what its last test was posted with.
  uint64_t generation = 0;
};

inline constexpr uint32_t kDefaultPillWidth = 380;
inline constexpr uint32_t kDefaultPanelHeight = 320;
// The page clamps its reports to these pill widths and panel maximum (tests/fixtures/page-limits.json).
inline constexpr uint32_t kMinPillWidth = 260;
inline constexpr uint32_t kMaxPillWidth = 660;
inline constexpr uint32_t kMinPanelHeight = 38;
inline constexpr uint32_t kMaxPanelHeight = 460;
inline constexpr double kPanelWidth = 460;
inline constexpr double kPillTop = 10;
inline constexpr double kPillHeight = 38;
// The page draws the open panel at least this high, whatever height it reports.
inline constexpr double kPanelMinDrawnHeight = 280;
inline constexpr std::chrono::milliseconds kTrackerPeriod{16};

uint32_t clamp_pill_width(uint32_t width);
uint32_t clamp_panel_height(uint32_t height);

enum class IslandChange { None, Expand, Collapse };

// What a cursor at physical (cx, cy) does to an island in the given state. Box edges are inclusive.
IslandChange island_decision(double cx, double cy, const IslandFrame& frame, uint32_t pill_width,
                             uint32_t panel_height, bool locked, bool expanded);

// What the island page draws, as the island's input area in logical pixels from the window's top-left
// corner: collapsed, the pill (the reported width by 38, centred, 10 below the top); expanded, the panel
// (460 wide, as high as the reported height but at least 280, centred at the top). The shadow and the
// transparent rest of the window are left out, so clicks there reach the windows below.
std::vector<platform::Rect> island_input_region(double window_width, uint32_t pill_width, uint32_t panel_height,
                                                bool expanded);

// Main-loop operations.
bool is_interactable(shell::AppHandle& app);
void set_island_click_through(shell::AppHandle& app, bool ignore);
// Sets the island's input area to what its page draws in the current state and sizes. Click-through
// still empties it; the area applies whenever the island takes the mouse.
void update_island_input_region(shell::AppHandle& app);
Result<> bring_island_to_front(shell::AppHandle& app);
void update_island_expanded(shell::AppHandle& app, bool expand);
void collapse_island(shell::AppHandle& app);
void island_hit_test(shell::AppHandle& app, double cx, double cy);
// One tracker tick: reads the cursor and runs the hit test; an unreadable cursor skips the tick. Used
// where the pacing thread cannot read the pointer itself.
void island_tick(shell::AppHandle& app);
uint64_t island_generation(shell::AppHandle& app);
// The hit test keeps the island window's frame between ticks; a move or resize of the window makes it
// read the frame again. Installed as part of the window-event hook.
void forget_island_frame(shell::AppHandle& app, std::string_view label, const platform::WindowEvent& event);

// Command bodies.
void island_report_pill_width(shell::AppHandle& app, uint32_t width);
void island_report_panel_height(shell::AppHandle& app, uint32_t height);
void island_set_locked(shell::AppHandle& app, bool locked);
void island_expand(shell::AppHandle& app);
void island_collapse(shell::AppHandle& app);

// Reads the pointer every period while the overlay takes the mouse and posts a tick to the main loop
// when the cursor or the island's generation differs from what the last tick was posted with; never
// more than one tick waits in the queue, and it tests the latest position. Where the pointer cannot be
// read off the main loop, every period posts a tick that reads it there.
class IslandTracker {
 public:
  // Starts the pacing thread, or says why it would not start.
  static Result<std::unique_ptr<IslandTracker>> start(shell::AppHandle& app, std::chrono::milliseconds period);
  ~IslandTracker();
  IslandTracker(const IslandTracker&) = delete;
  IslandTracker& operator=(const IslandTracker&) = delete;

  // Ends the pacing thread and waits for it; ticks already posted still run harmlessly.
  void stop();

  // Periods the pacing thread has gone through so far, each one's tick posted or skipped.
  uint64_t periods() const { return periods_.load(); }

 private:
  // The tick waiting in the main loop's queue, if any, and the position it will test (none: it reads
  // the cursor itself). The thread updates the position while the tick waits.
  struct Queued {
    std::mutex mutex;
    bool waiting = false;
    std::optional<platform::PhysicalPosition> position;
  };
  // What the last tick was posted with.
  struct Posted {
    platform::PhysicalPosition position;
    uint64_t generation = 0;
    bool operator==(const Posted&) const = default;
  };

  IslandTracker(shell::AppHandle& app, std::chrono::milliseconds period);
  void loop();
  void run_period();
  void post(std::optional<platform::PhysicalPosition> position);

  shell::AppHandle& app_;
  std::chrono::milliseconds period_;
  // Used by the pacing thread alone.
  std::unique_ptr<platform::PointerReader> reader_;
  std::optional<Posted> posted_;
  std::shared_ptr<Queued> queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<uint64_t> periods_{0};
  std::thread thread_;
};

// Set-up's last step: resets IslandTrackerState to its defaults, makes the island click-through and
// starts the process-wide tracker. stop_island_tracker() ends it before the application goes away.
// Fails when its thread cannot start, which ends start-up.
Result<> start_island_tracker(shell::AppHandle& app);
void stop_island_tracker();

}  // namespace quorvane::window
