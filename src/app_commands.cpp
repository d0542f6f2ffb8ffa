#include "app_commands.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "shell/app.hpp"
#include "shell/paths.hpp"
#include "window/helpers.hpp"

extern char** environ;

namespace quorvane {
namespace {

// The running program's arguments after the program path, exactly as it was started with them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The kernel marks the link of an executable that was replaced while running (an update, a
// reinstall) with " (deleted)"; the path without the mark names the replacement, the one to start.
std::optional<std::string> running_executable() {
  constexpr std::string_view kReplaced = " (deleted)";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  if (path.ends_with(kReplaced) && !std::filesystem::exists(path, ec)) path.resize(path.size() - kReplaced.size());
  return path;
}

// Starts the executable again with an argument vector (never through a shell) and does not wait.
void start_new_instance() {
  std::optional<std::string> exe = running_executable();
  if (!exe) return;
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  std::string program = *exe;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The new instance starts from the user's file modes, as this one did, and makes its own private.
  (void)shell::with_users_file_modes(
      [&] { return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); });
}

}  // namespace

Json permissions_status_value() { return Json{{"screen", "granted"}, {"microphone", "granted"}}; }

void register_app_commands(shell::CommandTable& table) {
  table.add("dispatch_app_action", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto action = args.text("action");
    if (!action) return fail(action.error());
    if (auto sent = app.emit("app-action", *action); !sent) return fail(sent.error());
    return nullptr;
  });
  table.add("quit_app", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    app.request_exit(0);
    return nullptr;
  });
  table.add("restart_app", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    start_new_instance();
    app.request_exit(0);
    return nullptr;
  });
  table.add("permissions_status", [](shell::AppHandle&, const shell::Args&) -> Result<Json> {
    return permissions_status_value();
  });
  for (const char* name : {"permissions_request_microphone", "permissions_request_screen"}) {
    table.add(name, [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
      window::unpin_gate_windows(app);
      return permissions_status_value();
    });
  }
  table.add("permissions_open_settings", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto pane = args.text("pane");
    if (!pane) return fail(pane.error());
    window::unpin_gate_windows(app);
    // There is no system page for microphone privacy here; say so instead of pretending.
    if (*pane == "microphone") return fail("this system has no microphone privacy settings page to open");
    return nullptr;
  });
  table.add("permissions_needs_setup", [](shell::AppHandle&, const shell::Args&) -> Result<Json> { return false; });
}

}  // namespace quorvane
