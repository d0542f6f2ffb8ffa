// Drives the listening module through the real sound server for tests/e2e/test_audio_capture.py.
// Reads one command a line on stdin: probe, start (answered once it ends; later commands are read
// meanwhile), stop, exit (ends the process while whatever runs keeps running), quit. Writes one JSON object a line on stdout: {"event": name, "payload": …}
// for every event and {"reply": command, "ok": bool, "error": text} for every command.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio.hpp"
#include "platform/pulse_capture.hpp"
#include "shell/app.hpp"

namespace {

using namespace quorvane;

std::mutex output_mutex;

void print_line(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

// Just enough of the shell: events go to stdout.
class PrintingApp : public shell::AppHandle {
 public:
  Result<> emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    print_line(line);
    return {};
  }
  void listen(std::string, std::function<void(const Json&)>) override {}
  void run_on_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  void request_exit(int code) override { std::exit(code); }
  Result<std::filesystem::path> app_data_dir() override { return fail("no data folder"); }
  Result<shell::SettingsStore*> store(std::string_view, std::chrono::milliseconds) override {
    return fail("no settings store");
  }
  shell::StateRegistry& states() override { return states_; }
  platform::Windows& windows() override { std::abort(); }
  platform::GlobalShortcuts& shortcuts() override { std::abort(); }
  platform::Processes& processes() override { std::abort(); }

 private:
  shell::StateRegistry states_;
};

// Static, as the shell's would be: destroyed by exit() while captures and segmenters still run.
PrintingApp app;

void reply(const std::string& command, const Result<>& result) {
  Json line = Json::object();
  line["reply"] = command;
  line["ok"] = result.has_value();
  line["error"] = result ? "" : result.error();
  print_line(line);
}

}  // namespace

int main() {
  std::shared_ptr<platform::AudioInput> input = platform::make_pulse_audio_input();
  app.states().manage(std::make_shared<audio::AudioState>(input));
  auto& state = app.states().state<audio::AudioState>();

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "probe") {
      audio::probe_audio_inputs(*input);
      std::fflush(stderr);
      reply(command, {});
    } else if (command == "start") {
      // Answered when the start ends, so a stop can be sent while it waits for the sound server.
      audio::start_recording(app, state, [command](Result<> result) { reply(command, result); });
    } else if (command == "stop") {
      reply(command, audio::stop_all_captures(app, state));
    } else if (command == "exit") {
      app.request_exit(0);
    } else if (command == "quit") {
      break;
    } else {
      reply(command, fail("unknown command"));
    }
  }
  return 0;
}
