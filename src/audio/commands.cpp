#include "audio/audio.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::audio {

namespace {

Result<Json> null_or_error(Result<> result) {
  if (!result) return fail(result.error());
  return Json(nullptr);
}

}  // namespace

void register_audio_commands(shell::CommandTable& table) {
  table.add("start_recording", [](shell::AppHandle& app, const shell::Args&) {
    return null_or_error(start_recording(app, app.states().state<AudioState>()));
  });
  table.add("stop_recording", [](shell::AppHandle& app, const shell::Args&) {
    return null_or_error(stop_recording(app, app.states().state<AudioState>()));
  });
}

}  // namespace quorvane::audio
