#include "audio/audio.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::audio {

void register_audio_commands(shell::CommandTable& table) {
  // Off the main loop: a sound server that stops answering must not freeze the windows and shortcuts.
  table.add_deferred("start_recording", [](shell::AppHandle& app, const shell::Args&, shell::Reply reply) {
    start_recording(app, app.states().state<AudioState>(),
                    [reply = std::move(reply)](Result<> started) { reply(shell::null_or_error(std::move(started))); });
  });
  table.add("stop_recording", [](shell::AppHandle& app, const shell::Args&) {
    return shell::null_or_error(stop_all_captures(app, app.states().state<AudioState>()));
  });
}

}  // namespace quorvane::audio
