#pragma once
// A small fixed pool for the screenshot commands' blocking work (screen grabs, encoding, disk), so
// the main loop never waits on them.
#include <functional>

namespace quorvane::capture {

// Runs `job` on one of the pool's threads. The threads start on first use and live as long as the
// process; jobs still queued when it exits are dropped.
void run_blocking(std::function<void()> job);

}  // namespace quorvane::capture
