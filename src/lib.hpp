#pragma once

namespace quorvane {

// The host's single entry: configures the shell, builds the application context and runs the event
// loop. It ends only by ending the process.
[[noreturn]] void run();

}  // namespace quorvane
