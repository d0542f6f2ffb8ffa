/*
 * Starts and watches other programs through GLib and opens addresses through GIO's default
 * handlers. start() passes the optional exit callback to a child watch as a heap-allocated
 * std::function, and on_child_exit takes ownership of it and deletes it. after() hands its task to
 * a one-shot GLib timeout, whose destroy notify frees the task. Both callbacks therefore run on
 * the GLib main loop. own_executable() and own_arguments() read this process's /proc entries.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/wait.h>

#include <gio/gio.h>

#include "platform/processes.hpp"

namespace quorvane::platform {

namespace {

void on_child_exit(GPid pid, gint wait_status, gpointer data) {
  // Owning the callback here frees it after its single run, because a child watch fires once.
  std::unique_ptr<std::function<void(int)>> exited(static_cast<std::function<void(int)>*>(data));
  g_spawn_close_pid(pid);
  // A normal exit gives its exit code, and a signal gives 128 plus the signal number, so SIGKILL
  // (9) gives 137. Any other wait status is passed through raw.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
               : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                          : wait_status;
  (*exited)(status);
}

class SystemProcesses : public Processes {
 public:
  Result<> open_with_desktop_handler(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error != nullptr ? error->message : "cannot open the address";
    // GIO says only "Operation not supported" when no desktop entry handles the scheme.
    const bool no_handler = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    g_clear_error(&error);
    return fail(no_handler ? "no program is set to open web links: " + text : text);
  }

  std::optional<std::string> find_program(std::string_view name) override {
    gchar* path = g_find_program_in_path(std::string(name).c_str());
    if (path == nullptr) return std::nullopt;
    std::string found = path;
    g_free(path);
    return found;
  }

  Result<> start(const std::vector<std::string>& argv, std::function<void(int)> exited) override {
    if (argv.empty()) return fail("no program to start");
    std::vector<gchar*> args;
    // g_spawn_async takes non-const argv pointers. The strings stay owned by `argv`, which
    // outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    // Without a watch GLib reaps the program through an intermediate child, so none is left a zombie.
    const auto flags = exited ? G_SPAWN_DO_NOT_REAP_CHILD : G_SPAWN_DEFAULT;
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &pid, &error)) {
      std::string text = error != nullptr ? error->message : "cannot start " + argv.front();
      g_clear_error(&error);
      return fail(text);
    }
    if (exited) g_child_watch_add(pid, on_child_exit, new std::function<void(int)>(std::move(exited)));
    return {};
  }

  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Runs the task once. Removing the source then calls the destroy notify below, which
          // deletes the task.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The kernel marks the link of an executable that was replaced while running (an update, a
  // reinstall) with " (deleted)"; the path without the mark names the replacement, the one to start.
  Result<std::string> own_executable() override {
    constexpr std::string_view kReplaced = " (deleted)";
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return fail("cannot find the running program: " + ec.message());
    // The existence check keeps a path whose file really ends in " (deleted)". Otherwise
    // "/opt/p/bin/prog (deleted)" becomes "/opt/p/bin/prog".
    if (path.ends_with(kReplaced) && !std::filesystem::exists(path, ec)) path.resize(path.size() - kReplaced.size());
    return path;
  }

  std::vector<std::string> own_arguments() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    size_t begin = 0;
    // Arguments are NUL-separated. A trailing NUL ends the loop without adding an empty argument,
    // but empty arguments in the middle are kept: "prog\0-a\0\0b\0" gives prog, -a, "", b. An
    // unreadable file gives no arguments.
    while (begin < all.size()) {
      size_t end = all.find('\0', begin);
      if (end == std::string::npos) end = all.size();
      args.emplace_back(all.substr(begin, end - begin));
      begin = end + 1;
    }
    // Drops the program path, leaving only the arguments after it.
    if (!args.empty()) args.erase(args.begin());
    return args;
  }
};

}  // namespace

Processes& system_processes() {
  // Built on first use. The same instance is returned to every caller.
  static SystemProcesses processes;
  return processes;
}

}  // namespace quorvane::platform
