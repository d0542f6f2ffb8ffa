#include "window/island_tracker.hpp"

#include <algorithm>
#include <cmath>

#include "core/thread_start.hpp"
#include "shell/app.hpp"
#include "window/helpers.hpp"
#include "window/placement.hpp"
#include "window/states.hpp"

namespace quorvane::window {
namespace {

IslandTrackerState& tracker_state(shell::AppHandle& app) { return app.states().state<IslandTrackerState>(); }

// For changes outside the record that still alter what a test decides: the island shown, hidden or
// switched between taking the mouse and letting it pass.
void touch(shell::AppHandle& app) {
  auto& state = tracker_state(app);
  std::lock_guard lock(state.mutex);
  ++state.generation;
}

// The island's shell morphs between pill and panel for this long after it opens or closes: its longest
// transition (0.46 s, web/src/styles/IslandApp.css) and the frames that start it late. Meanwhile each
// frame is followed by a whole repaint, so the shrinking shell leaves no copies of itself on a
// compositor. A pill or panel that only changes size moves little: the usual cycles serve it.
constexpr std::chrono::milliseconds kShellMoves{650};

void shell_moves(shell::AppHandle& app) { (void)app.repaint_whole_for(kIslandLabel, kShellMoves); }

std::unique_ptr<IslandTracker>& process_tracker() {
  static std::unique_ptr<IslandTracker> tracker;
  return tracker;
}

}  // namespace

uint32_t clamp_pill_width(uint32_t width) { return std::clamp(width, kMinPillWidth, kMaxPillWidth); }
uint32_t clamp_panel_height(uint32_t height) { return std::clamp(height, kMinPanelHeight, kMaxPanelHeight); }

IslandChange island_decision(double cx, double cy, const IslandFrame& frame, uint32_t pill_width,
                             uint32_t panel_height, bool locked, bool expanded) {
  const double s = frame.scale;
  const double x = cx / s, y = cy / s;
  const double left = frame.position.x / s, top = frame.position.y / s, width = frame.width / s;
  const double g = clamp_pill_width(pill_width);
  const double h = clamp_panel_height(panel_height);

  // The pill is g x 38, centred, 10 below the window's top, grown by 6 on every side.
  const double l = left + (width - g) * 0.5 - 6;
  const double t = top + 10 - 6;
  const bool on_pill = l <= x && x <= l + g + 12 && t <= y && y <= t + 50;
  if (!expanded) return on_pill ? IslandChange::Expand : IslandChange::None;
  if (locked) return IslandChange::None;
  const double p = left + (width - kPanelWidth) * 0.5;
  const bool on_panel = p <= x && x <= p + kPanelWidth && top <= y && y <= top + h;
  // A pill wider than the panel would otherwise open the panel where the panel then closes, every tick.
  return on_panel || on_pill ? IslandChange::None : IslandChange::Collapse;
}

namespace {

// A box of the page's drawing, which may sit on half pixels, grown outward to whole ones.
platform::Rect outward(double left, double top, double width, double height) {
  const double x0 = std::floor(left), y0 = std::floor(top);
  const double x1 = std::ceil(left + width), y1 = std::ceil(top + height);
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
          static_cast<int32_t>(y1 - y0)};
}

}  // namespace

std::vector<platform::Rect> island_input_region(double window_width, uint32_t pill_width, uint32_t panel_height,
                                                bool expanded) {
  // The pill morphs into the panel: one shape is drawn at a time, never both.
  if (expanded) {
    const double height = std::max<double>(clamp_panel_height(panel_height), kPanelMinDrawnHeight);
    return {outward((window_width - kPanelWidth) * 0.5, 0, kPanelWidth, height)};
  }
  const double g = clamp_pill_width(pill_width);
  return {outward((window_width - g) * 0.5, kPillTop, g, kPillHeight)};
}

bool is_interactable(shell::AppHandle& app) {
  auto& input = app.states().state<OverlayInputState>();
  std::lock_guard lock(input.mutex);
  return input.interactable;
}

void set_island_click_through(shell::AppHandle& app, bool ignore) {
  auto& windows = app.windows();
  if (!windows.has_window(kIslandLabel)) return;
  (void)windows.set_ignore_cursor_events(kIslandLabel, ignore);
  // Every showing, hiding and change of interactability of the island passes through here.
  touch(app);
}

void update_island_input_region(shell::AppHandle& app) {
  auto& windows = app.windows();
  if (!windows.has_window(kIslandLabel)) return;
  // The page lays out in the window's content area; until that can be read, the size it is made with.
  double width = kIslandWidth;
  if (auto inner = windows.inner_size(kIslandLabel); inner && inner->width > 0) {
    auto scale = windows.scale_factor(kIslandLabel);
    width = inner->width / (scale && *scale > 0 ? *scale : 1.0);
  }
  uint32_t pill_width, panel_height;
  bool expanded;
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    pill_width = state.pill_width;
    panel_height = state.panel_height;
    expanded = state.expanded;
  }
  (void)windows.set_input_region(kIslandLabel, island_input_region(width, pill_width, panel_height, expanded));
}

Result<> bring_island_to_front(shell::AppHandle& app) {
  if (!overlay_active(app)) return {};
  if (auto found = window_by_label(app, kIslandLabel); !found) return fail(found.error());
  touch(app);
  auto& windows = app.windows();
  if (auto shown = windows.show(kIslandLabel); !shown) return shown;
  if (auto on_top = windows.set_always_on_top(kIslandLabel, true); !on_top) return on_top;
  return windows.raise(kIslandLabel);
}

void update_island_expanded(shell::AppHandle& app, bool expand) {
  // Expanding is refused while the overlay lets the mouse through.
  if (expand && !is_interactable(app)) return;
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    if (state.expanded == expand) return;
    state.expanded = expand;
    ++state.generation;
  }
  shell_moves(app);
  // The area first: the island never takes the mouse outside what it draws, not even for a moment.
  update_island_input_region(app);
  set_island_click_through(app, !expand);
  (void)app.emit("island:expanded", expand);
  if (expand) (void)bring_island_to_front(app);
}

void collapse_island(shell::AppHandle& app) {
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.locked = false;
    ++state.generation;
  }
  update_island_expanded(app, false);
  set_island_click_through(app, true);
}

void island_hit_test(shell::AppHandle& app, double cx, double cy) {
  if (!is_interactable(app)) return;
  auto& windows = app.windows();
  if (!windows.has_window(kIslandLabel)) return;
  auto visible = windows.is_visible(kIslandLabel);
  if (!visible || !*visible) return;

  std::optional<IslandFrame> known;
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    known = state.frame;
  }
  if (!known) {
    IslandFrame read;
    if (auto scale = windows.scale_factor(kIslandLabel); scale && *scale > 0) read.scale = *scale;
    auto position = windows.outer_position(kIslandLabel);
    if (!position) return;
    auto size = windows.outer_size(kIslandLabel);
    if (!size) return;
    read.position = *position;
    read.width = size->width;
    known = read;
  }
  const IslandFrame frame = *known;

  uint32_t pill_width, panel_height;
  bool locked, expanded;
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.frame = frame;
    pill_width = state.pill_width;
    panel_height = state.panel_height;
    locked = state.locked;
    expanded = state.expanded;
  }
  switch (island_decision(cx, cy, frame, pill_width, panel_height, locked, expanded)) {
    case IslandChange::Expand:
      update_island_expanded(app, true);
      break;
    case IslandChange::Collapse:
      update_island_expanded(app, false);
      break;
    case IslandChange::None:
      break;
  }
}

void forget_island_frame(shell::AppHandle& app, std::string_view label, const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  if (label != kIslandLabel || (event.kind != Kind::Moved && event.kind != Kind::Resized)) return;
  auto& state = tracker_state(app);
  std::lock_guard lock(state.mutex);
  state.frame.reset();
  ++state.generation;
}

uint64_t island_generation(shell::AppHandle& app) {
  auto& state = tracker_state(app);
  std::lock_guard lock(state.mutex);
  return state.generation;
}

void island_tick(shell::AppHandle& app) {
  // The tests that stop the hit test first, so that a click-through or hidden island costs the tick a
  // flag read and no trip to the X server for the cursor.
  if (!is_interactable(app)) return;
  auto& windows = app.windows();
  if (!windows.has_window(kIslandLabel)) return;
  if (auto visible = windows.is_visible(kIslandLabel); !visible || !*visible) return;
  // An unreadable cursor says nothing about where the pointer is: skip the tick rather than test (0, 0).
  auto cursor = windows.cursor_position();
  if (!cursor) return;
  island_hit_test(app, cursor->x, cursor->y);
}

void island_report_pill_width(shell::AppHandle& app, uint32_t width) {
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.pill_width = clamp_pill_width(width);
    ++state.generation;
  }
  update_island_input_region(app);
}

void island_report_panel_height(shell::AppHandle& app, uint32_t height) {
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.panel_height = clamp_panel_height(height);
    ++state.generation;
  }
  update_island_input_region(app);
}

void island_set_locked(shell::AppHandle& app, bool locked) {
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.locked = locked;
    ++state.generation;
  }
  if (locked && is_interactable(app)) set_island_click_through(app, false);
}

void island_expand(shell::AppHandle& app) { update_island_expanded(app, true); }

void island_collapse(shell::AppHandle& app) {
  bool locked;
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    locked = state.locked;
  }
  if (!locked) update_island_expanded(app, false);
}

IslandTracker::IslandTracker(shell::AppHandle& app, std::chrono::milliseconds period)
    : app_(app), period_(period), reader_(app.windows().pointer_reader()), queued_(std::make_shared<Queued>()) {}

Result<std::unique_ptr<IslandTracker>> IslandTracker::start(shell::AppHandle& app, std::chrono::milliseconds period) {
  std::unique_ptr<IslandTracker> tracker(new IslandTracker(app, period));
  auto thread = start_thread([t = tracker.get()] { t->loop(); });
  if (!thread) return fail(thread.error());
  tracker->thread_ = std::move(*thread);
  return tracker;
}

IslandTracker::~IslandTracker() { stop(); }

void IslandTracker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IslandTracker::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, period_, [this] { return stopping_; })) break;
    }
    run_period();
    periods_.fetch_add(1);
  }
  // The reader's connection is closed on the thread that used it.
  reader_.reset();
}

void IslandTracker::run_period() {
  // The hit test does nothing while the overlay lets the mouse through, so the flag is read here:
  // waking the main loop costs far more than the tick itself (it polls every source it has).
  if (!is_interactable(app_)) {
    posted_.reset();
    if (reader_) reader_->suspend();
    return;
  }
  // The generation is read before the cursor and before the tick can run, so a change made after
  // this read is seen by that tick or makes the next period post again; none goes unseen.
  const uint64_t generation = island_generation(app_);
  std::optional<platform::PhysicalPosition> position;
  if (reader_) {
    if (auto read = reader_->position()) position = *read;
  }
  if (!position) {
    // The main loop reads the cursor itself, every period, as nothing here tells whether it moved.
    posted_.reset();
    post(std::nullopt);
    return;
  }
  const Posted now{*position, generation};
  if (posted_ == now) return;
  posted_ = now;
  post(position);
}

void IslandTracker::post(std::optional<platform::PhysicalPosition> position) {
  {
    std::lock_guard lock(queued_->mutex);
    queued_->position = position;
    // One tick in the queue at most: a busy main loop gets the latest position, not a backlog.
    if (queued_->waiting) return;
    queued_->waiting = true;
  }
  app_.run_on_main([queued = queued_, &app = app_] {
    std::optional<platform::PhysicalPosition> at;
    {
      std::lock_guard lock(queued->mutex);
      queued->waiting = false;
      at = queued->position;
    }
    if (at)
      island_hit_test(app, at->x, at->y);
    else
      island_tick(app);
  });
}

Result<> start_island_tracker(shell::AppHandle& app) {
  {
    auto& state = tracker_state(app);
    std::lock_guard lock(state.mutex);
    state.pill_width = kDefaultPillWidth;
    state.panel_height = kDefaultPanelHeight;
    state.locked = false;
    state.expanded = false;
    ++state.generation;
  }
  update_island_input_region(app);
  set_island_click_through(app, true);
  auto tracker = IslandTracker::start(app, kTrackerPeriod);
  if (!tracker) return fail("cannot start the island tracker: " + tracker.error());
  process_tracker() = std::move(*tracker);
  return {};
}

void stop_island_tracker() { process_tracker().reset(); }

}  // namespace quorvane::window
