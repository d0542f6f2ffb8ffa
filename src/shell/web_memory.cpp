#include "shell/web_memory.hpp"

#include <webkit2/webkit2.h>

namespace quorvane::shell {

namespace {

// Measured with bench/cold_start.py: the tree holds about 170 MiB PSS with the pages loaded and the
// web process grows by about 35 MiB over one streamed answer. Past the conservative threshold the
// web process drops its caches; past the strict one it also collects garbage and frees compiled code.
constexpr guint kMemoryLimitMiB = 160;
constexpr double kConservative = 0.5;
constexpr double kStrict = 0.7;
constexpr double kPollSeconds = 10;

}  // namespace

WebKitWebContext* make_web_context(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kConservative);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kStrict);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

}  // namespace quorvane::shell
