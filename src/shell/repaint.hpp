#pragma once

// Non-composited web views keep stale pixels where a transparent page turns transparent again (a
// collapsed panel, a shortened answer, a hidden element): the engine blends each update over its own
// backing store instead of replacing it. Any change of the view's allocated size makes the engine
// start a fresh backing store and paint the whole view, so a short while after the view paints, the
// repainter grows the view by one pixel row and shrinks it back. The view sits in a GtkLayout that
// clips the extra row, so nothing of it shows. A piece of the page drawn just as the fresh frame
// comes blends into it again, so a cycle counts only when the page drew nothing of its own from
// just before the grow on. Remove this once the engine clears transparent areas in its
// non-composited mode.

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace quorvane::shell {

// Where a page paints opaque pixels only: the view less `inset` on every side, and less `top` at the
// top when that is more (something drawn above the card), corners rounded by `radius`. An update
// there replaces what the backing store held, so it leaves nothing stale.
struct OpaqueArea {
  int inset = 0;
  int radius = 0;
  int top = 0;
};

// True when the rectangle (x, y, width, height) of a view of `view_width` x `view_height` lies wholly
// inside `area`. The zero area (none declared) holds nothing.
bool inside_opaque_area(int x, int y, int width, int height, int view_width, int view_height, OpaqueArea area);

// What a repainter has done.
struct RepaintCounters {
  uint64_t draws = 0;    // draws of the view seen
  uint64_t cycles = 0;   // grow-and-shrink cycles run
  uint64_t chained = 0;  // cycles run because the view drew again right after a cycle
  uint64_t late = 0;     // chains cut short, answered by one last cycle once the view was quiet
  uint64_t resizes = 0;  // new sizes of the view, each standing in for a cycle
};

// Puts `view` into a new GtkLayout that keeps it at the layout's size and repaints it as described
// above; returns the layout, to be added to the window in place of the view.
GtkWidget* wrap_with_repainter(GtkWidget* view);

// The page of `view` says where it is opaque; draws wholly inside start no cycle. A page whose every
// update lands inside (a streaming answer in an opaque card) then costs one paint per update instead
// of three. Fails when `view` has no repainter or the area is not one.
bool set_opaque_area(GtkWidget* view, OpaqueArea area);

// For `ms` from now, every draw of `view` that leaves part of it as it was (not the whole view) is
// followed at once by a new size of the view instead of a cycle a while later: the engine's answer
// repaints it whole, a frame later. A page whose drawing moves across much of its view (the island's
// shell opening and closing) then leaves stale pixels for one frame, not for the whole movement,
// which keeps cycles chained to its end. Fails when `view` has no repainter.
bool repaint_whole_for(GtkWidget* view, int ms);

// The scheduling rules, apart from GTK so they can be tested. A cycle: kDelayMs after a draw, grow
// the view; on its full repaint shrink it back; on that full repaint settle for kSettleMs. A draw in
// between, while waiting for the delay or a piece while grown or shrunk, is the page still
// changing; so is a draw while settling, or the page's answer to the size change. Either chains
// one more cycle, at most kMaxChain in a row.
// A chain cut short ends with one more cycle once the view has been quiet for kQuietMs, and the
// draws that follow that one are taken as the page's answer: a page that re-lays out on every
// resize settles, and a real change that came at the very end still leaves no stale pixels.
class RepaintSchedule {
 public:
  // None: nothing to do. Wait: (re)start the timer. Grow, Shrink: set the view's size (grow() tells
  // the extra rows), then (re)start the timer. Stop: cancel the timer.
  enum class Step { None, Wait, Grow, Shrink, Stop };

  static constexpr int kDelayMs = 16;
  // How long a grown or shrunk view may wait for its full repaint before the cycle goes on anyway.
  static constexpr int kRepaintWaitMs = 150;
  static constexpr int kSettleMs = 50;
  static constexpr int kMaxChain = 6;
  static constexpr int kQuietMs = 30;

  // A draw of the view; `full` when it covered the whole view. Returns what to do now.
  Step on_draw(bool full);
  // The timer ran out. Returns what to do now.
  Step on_timer();
  // The view got a new size of its own (the window was resized): the engine repaints it whole as after
  // a cycle's shrink, so that repaint ends the cycle under way or stands in for one. A window that grows
  // with its page then costs one full repaint per step instead of three. Draws while it settles are
  // taken as the page's answer to its new size, as after the cycle that ends a chain.
  Step on_resize();

  enum class Phase { Idle, Scheduled, Grown, Shrunk, Settling, Pending };
  Phase phase() const { return phase_; }
  int grow() const { return phase_ == Phase::Grown ? 1 : 0; }
  // How long the timer to start with the step just returned runs, in milliseconds.
  int timer_ms() const;
  const RepaintCounters& counters() const { return counters_; }

 private:
  Phase phase_ = Phase::Idle;
  bool dirty_ = false;
  bool last_ = false;  // the cycle under way ends a chain cut short
  int chain_ = 0;
  RepaintCounters counters_;
};

}  // namespace quorvane::shell
