#include "audio/audio.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::audio {

void register_audio_commands(shell::CommandTable& table) {
  table.add("start_recording", [](shell::AppHandle& app, const shell::Args&) {
    return shell::null_or_error(start_recording(app, app.states().state<AudioState>()));
  });
  table.add("stop_recording", [](shell::AppHandle& app, const shell::Args&) {
    return shell::null_or_error(stop_recording(app, app.states().state<AudioState>()));
  });
}

}  // namespace quorvane::audio
