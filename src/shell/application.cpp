#include "shell/application.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge_script.hpp"
#include "shell/internals.hpp"
#include "shell/paths.hpp"
#include "shell/settings_store.hpp"

namespace quorvane::shell {
namespace {

constexpr size_t kBlockingThreads = 4;

}  // namespace

App::App() : pool_(kBlockingThreads), main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

// Before any thread starts: a thread reading the environment (Xlib reads DISPLAY, libpulse its
// server) while another writes it is a data race.
void App::set_process_environment() {
  // Window placement and keeping windows above others need X11; Wayland allows neither.
  ::setenv("GDK_BACKEND", "x11", 1);
  // The web process inherits these. Its optimizing compilers pay off for long-running script, not for
  // pages that render an answer for a few seconds: without them an answer costs about 13 MiB less
  // memory in the web process (mostly compiler memory and compiled code kept afterwards) and about a
  // quarter less CPU, measured with bench/cold_start.py. With answers rendered block by block they
  // still do not pay: bench/stream_render.py (an 8.7 KB answer in 40 and in 2,000 pieces, medians of
  // three, one run each way on an idle machine) gave 0.33 s and 2.7 s of web process CPU without them,
  // 0.40 s and 3.4 s with them, and 84 MiB against 98 MiB of anonymous memory after the streams.
  // Set only when the user has not set them.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  g_setenv("JSC_useFTLJIT", "false", FALSE);
}

Result<> App::build(config::ApplicationContext context) {
  context_ = std::move(context);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("cannot open display {}", display != nullptr ? display : "(DISPLAY is not set)"));
  }
  // Local storage lives under the data folder and is shared by the four pages; without its folders
  // it lasts for this run only, and start-up goes on.
  auto storage = web_storage_dirs(context_.identifier);
  if (!storage) log_line(fmt::format("web storage is kept in memory only: {}", storage.error()));
  auto* manager = !storage ? webkit_website_data_manager_new_ephemeral()
                           : WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
                                 WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", storage->data.c_str(),
                                 "base-cache-directory", storage->cache.c_str(), nullptr));
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), Internals::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  web_context_ = web;

  if (const char* dev = std::getenv("QUORVANE_DEV_SCRIPT"); dev != nullptr && dev[0] != '\0') {
    std::ifstream in(dev, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read the developer script {}", dev));
    dev_script_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    log_line(fmt::format("developer script {} runs in every page", dev));
  }
  auto service_url = developer_service_url(std::getenv("QUORVANE_DEV_SERVICE_URL"));
  if (!service_url) return fail(service_url.error());
  dev_service_url_ = *service_url;
  if (!dev_service_url_.empty()) log_line(fmt::format("the pages use the service at {}", dev_service_url_));

  WebKitSettings* settings = webkit_settings_new();
  // Composited rendering (ALWAYS) is software GL on machines without a GPU: about 100 MiB more PSS
  // for the four views (four bare views: 229 MiB against 124-127) and about twice the CPU while an
  // answer streams. Without it the engine leaves stale pixels where a page turns transparent; the
  // repainter (repaint.hpp) removes them by a one-row size change a moment after each paint.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, !dev_script_.empty());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, !dev_script_.empty());
  settings_ = settings;

  invoke_key_ = generate_invoke_key();
  // The plugin table is a function-local static: built here, on the main thread before any page
  // exists, the first page call finds it ready instead of building it in the middle of a message,
  // and a failure to build it ends start-up rather than a command.
  (void)Internals::plugins();

  if (context_.icon) {
    const auto& icon = *context_.icon;
    auto* pixels = new std::vector<uint8_t>(icon.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
        pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return {};
}

void App::run() {
  main_thread_ = std::this_thread::get_id();
  for (const auto& cfg : context_.windows) {
    if (!cfg.create) continue;
    if (auto made = Internals::create_window(*this, cfg); !made) {
      log_line(made.error());
      finish(1);
    }
  }
  if (setup_hook_) {
    if (auto ready = setup_hook_(*this); !ready) {
      log_line(ready.error());
      finish(1);
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, Internals::on_signal, new Internals::SignalExit{this, sig});
  }
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  finish(exit_code_);
}

void App::finish(int code) {
  flush_stores();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void App::flush_stores() {
  std::lock_guard lock(stores_mutex_);
  for (auto& [name, store] : stores_) {
    if (auto flushed = store->flush(); !flushed) log_line(flushed.error());
  }
}

GtkWindow* App::gtk_window(std::string_view label) const {
  for (const auto& view : views_) {
    if (view->label == label) return GTK_WINDOW(view->window);
  }
  return nullptr;
}

std::vector<std::string> App::labels() const {
  std::vector<std::string> out;
  for (const auto& view : views_) out.push_back(view->label);
  return out;
}

bool App::deliver(const std::string& event, const std::string& payload, const View* only, Offer* offer) {
  std::string script;
  for (const auto& view : views_) {
    if (only != nullptr && view.get() != only) continue;
    if (!Internals::listens(*view, event)) continue;
    if (script.empty()) script = dispatch_script(event, payload);
    if (offer == nullptr) {
      webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    ++offer->waiting;
    // The answer names the view and the document the script was handed to.
    auto* asked = new std::pair<Offer*, uint64_t>(offer, view->documents);
    webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, Internals::on_offered, asked);
  }
  const bool heard = !script.empty();
  if (only != nullptr) return heard;
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    if (auto it = host_listeners_.find(event); it != host_listeners_.end()) handlers = it->second;
  }
  if (handlers.empty()) return heard;
  const Json value = Json::parse(payload, nullptr, false);
  for (auto& handler : handlers) handler(value);
  return heard;
}

bool App::Internals::listens(const View& view, std::string_view event) {
  return std::ranges::any_of(view.listeners, [event](const auto& listener) { return listener.second == event; });
}

void App::Internals::on_offered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::pair<Offer*, uint64_t>> asked(static_cast<std::pair<Offer*, uint64_t>*>(data));
  Offer* offer = asked->first;
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(value);
    offer->ran = true;
  } else if (error != nullptr) {
    g_error_free(error);
    for (const auto& view : offer->app->views_) {
      if (G_OBJECT(view->webview) == source) offer->failed.emplace_back(view.get(), asked->second);
    }
  } else {
    offer->ran = true;
  }
  settle(offer);
}

void App::Internals::settle(Offer* offer) {
  if (--offer->waiting > 0) return;
  std::unique_ptr<Offer> done(offer);
  App& app = *done->app;
  if (done->ran || app.kept_.stale(done->epoch)) return;
  // The dispatch script never throws: where it did not run, the page had lost its web process, maybe
  // before the host heard of it. Pages that listen now get it, but not the documents where it failed;
  // with none, it waits for the next page that listens.
  bool heard = false;
  for (const auto& view : app.views_) {
    if (std::ranges::find(done->failed, std::pair<const View*, uint64_t>(view.get(), view->documents)) !=
        done->failed.end()) {
      continue;
    }
    heard = app.deliver(done->event, done->payload, view.get()) || heard;
  }
  if (!heard) app.kept_.keep(std::move(done->event), std::move(done->payload));
}

void App::deliver_kept(const View& view, const std::string& event) {
  for (const auto& payload : kept_.take(event)) deliver(event, payload, &view);
}

Result<> App::emit(std::string_view event, const Json& payload) {
  run_on_main([this, event = std::string(event), text = to_json_text(payload)] { deliver(event, text, nullptr); });
  return {};
}

Result<> App::emit_until_heard(std::string_view event, const Json& payload) {
  run_on_main([this, epoch = kept_.epoch(), event = std::string(event), text = to_json_text(payload)]() mutable {
    // Released shortcuts take their presses with them, also those still on the way here.
    if (kept_.stale(epoch)) return;
    auto* offer = new Offer;
    offer->app = this;
    offer->epoch = epoch;
    offer->event = std::move(event);
    offer->payload = std::move(text);
    deliver(offer->event, offer->payload, nullptr, offer);
    Internals::settle(offer);
  });
  return {};
}

void App::forget_kept_events() { kept_.forget_all(); }

void App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  host_listeners_[std::move(event)].push_back(std::move(handler));
}

void App::run_on_main(std::function<void()> task) {
  // Always queued, never run inline, so a caller on the main loop keeps its own ordering.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<> App::spawn_blocking(std::function<void()> task) { return pool_.spawn(std::move(task)); }

void App::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  if (!loop_running_) finish(code);
  run_on_main([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

Result<std::filesystem::path> App::app_data_dir() {
  if (context_.identifier.empty()) return fail("the application has no identifier yet");
  return resolve_data_dir(context_.identifier);
}

Result<SettingsStore*> App::store(std::string_view file_name, std::chrono::milliseconds autosave) {
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos) {
    return fail(fmt::format("invalid store name {}", file_name));
  }
  std::lock_guard lock(stores_mutex_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second.get();
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  auto store = SettingsStore::open(*dir / file_name, autosave);
  if (!store) return fail(store.error());
  SettingsStore* raw = store->get();
  stores_.emplace(std::string(file_name), std::move(*store));
  return raw;
}

platform::Windows& App::windows() {
  if (!windows_) {
    log_line("no window layer installed");
    std::abort();
  }
  return *windows_;
}

platform::GlobalShortcuts& App::shortcuts() {
  if (!shortcuts_) {
    log_line("no global shortcut layer installed");
    std::abort();
  }
  return *shortcuts_;
}

}  // namespace quorvane::shell
